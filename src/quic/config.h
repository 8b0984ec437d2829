// Settings of a QUIC connection and of the TLS side of a dial. Plain data:
// no QUIC or TLS library types, so that callers configure a dial without
// seeing either library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zel::quic {

// QUICConfig tunes a connection; the defaults suit a LAN or loopback peer and
// stay safe on slower paths (a low initial RTT only costs a spurious probe).
struct QUICConfig {
  base::Duration HandshakeTimeout = std::chrono::seconds(10);
  // MaxIdleTimeout 0 disables the idle timeout (the peer's value still applies).
  base::Duration MaxIdleTimeout = std::chrono::seconds(30);
  // KeepAlivePeriod above 0 sends pings so that an idle connection stays up.
  base::Duration KeepAlivePeriod{0};
  base::Duration InitialRTT = std::chrono::milliseconds(10);
  // Streams the peer may open concurrently toward us.
  uint64_t MaxIncomingStreams = 128;
  uint64_t StreamReceiveWindow = 2u << 20;
  uint64_t ConnectionReceiveWindow = 16u << 20;
};

// QUICTLSConfig is the TLS side of a dial, in the shape callers know from
// other TLS stacks.
struct QUICTLSConfig {
  std::vector<std::string> NextProtos;  // ALPN; the server must select one
  std::string ServerName;               // SNI and host-name check; empty = host of the address
  bool InsecureSkipVerify = false;      // skip the chain and host-name check
  std::string RootCAsPEM;               // trust these roots instead of the system's
  // VerifyPeerCertificate runs after the chain check (or instead of it with
  // InsecureSkipVerify) with the DER bytes of the peer's certificates, leaf
  // first; an error aborts the handshake and becomes the dial's error.
  std::function<base::Error(const std::vector<std::string>& rawCerts)> VerifyPeerCertificate;
};

}  // namespace zel::quic
