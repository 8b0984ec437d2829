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
  // SessionTicket resumes a session with a ticket this server issued before
  // (QuicConn::SessionTicket). A resumed handshake shows no certificate, so
  // no check above runs on it: give only a ticket obtained from a handshake
  // those checks passed for the same peer. A ticket the server refuses
  // means a full handshake, checked as always.
  std::string SessionTicket;
  // OnSessionTicket, when set, is given each ticket the server issues, as
  // SessionTicket would give it, with its expiry (Unix seconds), as it
  // arrives: on the connection's thread, with the connection locked, so it
  // must neither block nor call back into the connection.
  std::function<void(const std::string& ticket, int64_t expires)> OnSessionTicket;
  // EarlyData, with a ticket, makes Dial return at once, the first flight
  // held for the first data written: what a stream opened for early data
  // (OpenStream) carries before the handshake completes goes as 0-RTT data,
  // which an eavesdropper can replay to the server, and is sent again after
  // the handshake if the server refuses it. Only for requests that are safe
  // to repeat.
  bool EarlyData = false;
};

}  // namespace zel::quic
