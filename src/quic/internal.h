// Shared pieces of the QUIC module's sources: library headers, constants,
// time stamps and the TLS glue's types. Not for use outside src/quic.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quic/config.h"
#include "quic/conn.h"
#include "quic/lib.h"

namespace zel::quic {
namespace internal {

// TLS 1.3 only, with the groups and ciphers QUIC allows. X25519 leads: it is
// the share a client sends.
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// A client sends one key share, for the first group: GnuTLS would add one for
// P-256 too, a key generation on every dial that peers hardly ever use (one
// that wants another group asks for it in a retry).
inline constexpr unsigned kClientInitFlags = GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_KEY_SHARE_TOP;

// Bytes a writer may have queued and unacknowledged before Write waits.
inline constexpr uint64_t kSendBufferLimit = 1u << 20;
inline constexpr size_t kMaxPacket = 1452;

inline uint64_t TsOf(base::Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline uint64_t NowTs() { return TsOf(base::Clock::now()); }
inline base::Clock::time_point FromTs(uint64_t ts) {
  return base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(std::chrono::nanoseconds(ts)));
}
inline uint64_t Ns(base::Duration d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }

inline void Random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

inline base::Error LibError(std::string_view what, int rv) {
  return base::Error::New(std::string(what) + ": " + ngtcp2_strerror(rv));
}

// AddrText writes a socket address as "host:port" or "[v6]:port".
std::string AddrText(const sockaddr* sa);
bool IsIPLiteral(const std::string& host);

// SharedCreds are the process-wide client credentials, with or without the
// system's roots; each set is made once, on first use (the roots cost ~20 ms).
gnutls_certificate_credentials_t SharedCreds(bool system_roots);

// A session ticket as QuicConn::SessionTicket gives it: the server's limits
// that early data must keep to (TicketLimits, as this host stores 64-bit
// numbers: the ticket never leaves it), then GnuTLS's session data.
using TicketLimits = std::array<uint64_t, 7>;
TicketLimits TicketParams(const ngtcp2_transport_params& p);

// Transport parameters and settings both sides start from.
void DefaultParams(ngtcp2_transport_params& params, const QUICConfig& cfg);
void DefaultSettings(ngtcp2_settings& settings, const QUICConfig& cfg);

}  // namespace internal

// Per-connection TLS glue: the ref GnuTLS hands back to ngtcp2, and
// credentials owned by this connection (extra roots) if any.
struct QuicConn::Tls {
  ngtcp2_crypto_conn_ref ref{};
  gnutls_certificate_credentials_t own_creds = nullptr;
  ~Tls() {
    if (own_creds) gnutls_certificate_free_credentials(own_creds);
  }
};

// Callbacks is the callback table a connection hands to the library.
struct QuicConn::Callbacks {
  static ngtcp2_callbacks Make(Role role);
  // The TLS glue reaches the library's handle through our object, so that
  // the certificate hook can find our configuration through the same pointer.
  static ngtcp2_conn* ConnOfRef(ngtcp2_crypto_conn_ref* ref);
};

// TlsHooks are GnuTLS's hooks into a connection.
struct QuicConn::TlsHooks {
  // VerifyPeer is the certificate hook on the client; it records why it
  // refused because the QUIC glue only reports a TLS alert.
  static int VerifyPeer(gnutls_session_t session);
  // ServerAlpnHook refuses a ClientHello that selected none of our protocols
  // (GnuTLS alone would carry on without ALPN).
  static int ServerAlpnHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*);
  // ClientTicketHook keeps each ticket the server sends, with its lifetime.
  static int ClientTicketHook(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                              const gnutls_datum_t* msg);
};

}  // namespace zel::quic
