// TLS glue: shared client credentials and GnuTLS's hooks into a connection.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "quic/internal.h"

namespace zel::quic {

using base::Error;

namespace internal {

namespace {
// Counts loads of the system roots; the static initialiser below runs once, so the count stays at
// 0 or 1.
std::atomic<int> system_trust_loads{0};
}  // namespace

// Returns one of two process-wide credentials, each built on first request by thread-safe static
// initialisation and never freed; client connections share them.
gnutls_certificate_credentials_t SharedCreds(bool system_roots) {
  // Reading the system's roots costs several milliseconds and megabytes of
  // heap, and pinned peers never need them: each set is made on first use.
  if (!system_roots) {
    static gnutls_certificate_credentials_t bare = [] {
      gnutls_certificate_credentials_t c = nullptr;
      gnutls_certificate_allocate_credentials(&c);
      return c;
    }();
    return bare;
  }
  static gnutls_certificate_credentials_t with_roots = [] {
    gnutls_certificate_credentials_t c = nullptr;
    gnutls_certificate_allocate_credentials(&c);
    gnutls_certificate_set_x509_system_trust(c);
    system_trust_loads.fetch_add(1);
    return c;
  }();
  return with_roots;
}

}  // namespace internal

int SystemTrustLoads() { return internal::system_trust_loads.load(); }

// Copies the peer's chain first, so the configured callback receives it even when library
// verification is skipped. Unless InsecureSkipVerify is set, GnuTLS checks the chain against
// verify_host_. A failure of either check stores the reason in verify_error_ and returns -1, which
// fails the handshake.
int QuicConn::TlsHooks::VerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<std::string> raw;
  for (unsigned i = 0; certs && i < n; i++)
    raw.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  if (!self->tlscfg_.InsecureSkipVerify) {
    unsigned status = 0;
    int rv = gnutls_certificate_verify_peers3(session, self->verify_host_.c_str(), &status);
    if (rv < 0 || status != 0) {
      // Kept when the status is nonzero but cannot be printed.
      std::string why = "no certificate";
      if (rv < 0) {
        why = gnutls_strerror(rv);
      } else {
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
          why.assign(reinterpret_cast<const char*>(out.data), out.size);
          gnutls_free(out.data);
        }
      }
      self->verify_error_ = "quic peer certificate verification failed: " + why;
      return -1;
    }
  }
  if (self->tlscfg_.VerifyPeerCertificate) {
    Error err = self->tlscfg_.VerifyPeerCertificate(raw);
    if (err) {
      self->verify_error_ = err.message();
      return -1;
    }
  }
  return 0;
}

// Runs before and after each incoming ticket message: before, to take its lifetime; after, to
// store the ticket.
int QuicConn::TlsHooks::ClientTicketHook(gnutls_session_t session, unsigned, unsigned when, unsigned incoming,
                                         const gnutls_datum_t* msg) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConn*>(ref->user_data);
  if (!incoming) return 0;
  if (when == GNUTLS_HOOK_PRE) {
    // The message, before GnuTLS takes it, starts with the ticket's
    // lifetime in seconds, big-endian (a week at most).
    uint32_t lifetime = 0;
    if (msg && msg->size >= 4) std::memcpy(&lifetime, msg->data, 4);
    // A lifetime of 1000000 seconds is cut to 604800.
    self->ticket_lifetime_ = std::min<uint32_t>(ntohl(lifetime), 604800);
    return 0;
  }
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(self->conn_);
  gnutls_datum_t data{};
  // A zero lifetime, missing transport parameters or unavailable session data leave no ticket.
  if (!params || self->ticket_lifetime_ == 0 || gnutls_session_get_data2(session, &data) != 0) return 0;
  const internal::TicketLimits limits = internal::TicketParams(*params);
  // The stored ticket is the TicketLimits bytes followed by the GnuTLS session data, and expires
  // lifetime seconds from now.
  std::string ticket(reinterpret_cast<const char*>(limits.data()), sizeof limits);
  ticket.append(reinterpret_cast<const char*>(data.data), data.size);
  gnutls_free(data.data);
  self->ticket_ = std::move(ticket);
  self->ticket_expires_ = static_cast<int64_t>(std::time(nullptr)) + self->ticket_lifetime_;
  if (self->tlscfg_.OnSessionTicket) self->tlscfg_.OnSessionTicket(self->ticket_, self->ticket_expires_);
  return 0;
}

// Fails the handshake with GNUTLS_E_NO_APPLICATION_PROTOCOL when no protocol was selected from the
// server's list.
int QuicConn::TlsHooks::ServerAlpnHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace zel::quic
