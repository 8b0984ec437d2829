// The fabric transport seen from its users: a target says where to connect
// and how, a session carries fabric frames both ways. Implementations live
// beside it (QUIC in fabric_quic_transport.h); nothing here names a QUIC or
// TLS library type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "fabric/frame.h"
#include "quic/config.h"

namespace zel::mesh {

using base::BoundedQueue;
using base::QueueReader;
using quic::QUICConfig;
using quic::QUICTLSConfig;

// FabricTransportSession: Frames() and Errors() are what the peer sent and
// what went wrong. A session that fails queues its error first and then
// closes its frame queue, so a reader blocked on frames learns of the error
// at once.
class FabricTransportSession {
 public:
  virtual ~FabricTransportSession() = default;
  virtual base::Error Close() = 0;
  virtual bool Closed() const = 0;
  virtual QueueReader<base::Error>& Errors() = 0;
  virtual QueueReader<fabric::Frame>& Frames() = 0;
  virtual base::Error Send(const base::Context& ctx, const fabric::Frame& frame) = 0;
};

// FabricTransportTarget says where to connect and how; strings are trimmed
// where used.
struct FabricTransportTarget {
  std::string EndpointID;                  // informative
  std::string PeerID;                      // needed for caching; key of reverse connections
  std::string Endpoint;                    // host:port, optionally "quic://host:port"
  std::string Transport;                   // transport label
  std::string Token;                       // not used by QUIC
  std::optional<QUICTLSConfig> TLSConfig;  // used instead of the pin when set
  std::string PeerCertSHA256;              // pin, any accepted form
  base::Duration Timeout{0};               // per read/write when the context has no deadline
  int64_t MaxPayload = 0;                  // below 1: 1 MiB
  int OutboundBuffer = 0;                  // not used by QUIC
  int InboundBuffer = 0;                   // below 1: 64
  int ErrorBuffer = 0;                     // below 1: 8
  // EarlyData marks a request that is safe to repeat: on a new connection
  // to a pinned peer with a stored ticket it goes in 0-RTT data.
  bool EarlyData = false;
};

class FabricTransport {
 public:
  virtual ~FabricTransport() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<std::shared_ptr<FabricTransportSession>> Connect(const base::Context& ctx,
                                                                        const FabricTransportTarget& target) = 0;
};

}  // namespace zel::mesh
