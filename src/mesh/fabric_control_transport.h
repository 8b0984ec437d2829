// Control forwarding over the fabric: one control request travels in one
// data frame on stream 3 to a registry endpoint, and the answer comes back on
// the same QUIC stream in a data frame with the request's sequence number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "fabric/frame.h"
#include "mesh/fabric_quic_transport.h"
#include "mesh/registry_gossip.h"

namespace zel::mesh {

inline constexpr uint64_t kFabricControlStreamID = 3;
inline constexpr auto kFabricControlDefaultTimeout = std::chrono::seconds(5);

struct FabricControlForwardResult {
  std::string Payload{};   // the answer frame's payload, byte for byte
  int64_t LatencyMs = 0;   // from sending to the answer, set-up not included
  std::string Endpoint{};  // the registry endpoint's address as advertised
};

// SendFabricControlForward sends payload (a RawControlRequest as JSON) to the
// endpoint and waits up to timeout (below 1: 5 s), bounded also by ctx, for
// the data frame on stream 3 that carries the request's sequence number;
// other frames are dropped. Connect and send errors come back unchanged; a
// silent peer gives the deadline error. With earlyData the request (one
// that is safe to repeat) may go in 0-RTT data (FabricTransportTarget).
base::Result<FabricControlForwardResult> SendFabricControlForward(const base::Context& ctx, FabricTransport* transport,
                                                                  const FabricRegistryEndpoint& endpoint,
                                                                  std::string_view payload, base::Duration timeout,
                                                                  bool earlyData = false);

// FabricTransportTargetFromRegistryEndpoint makes the transport target of an
// endpoint: its id doubles as peer id, its metadata's "maps_to" may redirect
// the address dialled, and sessions get a 5 s deadline and small queues.
FabricTransportTarget FabricTransportTargetFromRegistryEndpoint(const FabricRegistryEndpoint& endpoint);

// fabricControlEndpointAddress is the address actually dialled: "maps_to"
// from the endpoint metadata (with "quic://" added when it has no scheme),
// else the advertised address.
std::string fabricControlEndpointAddress(const FabricRegistryEndpoint& endpoint);
// fabricControlMetadataString is the trimmed string under key in a JSON
// object, empty in every other case.
std::string fabricControlMetadataString(std::string_view raw, std::string_view key);

// nextFabricControlSequence numbers forwarded requests process-wide: 1 for
// the first forward, then 2, 3, ...
uint64_t nextFabricControlSequence();

// FabricSessionEvent is what a session delivered: a frame, or an error from
// its error queue.
struct FabricSessionEvent {
  bool HasFrame = false;
  fabric::Frame Frame{};
  base::Error Err{};
};

// waitFabricSessionEvent waits for the session's next inbound frame or queued
// error until ctx ends (then ctx's error). A frame already queued is taken
// before an error, so an answer that arrived ahead of a read failure is seen.
base::Result<FabricSessionEvent> waitFabricSessionEvent(const base::Context& ctx, FabricTransportSession& session);

}  // namespace zel::mesh
