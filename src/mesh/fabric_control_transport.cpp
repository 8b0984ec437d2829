/*
 * Sends one control payload to a fabric peer named by a registry endpoint and waits for the reply
 * that matches it. The endpoint becomes a transport target, whose address a "maps_to" metadata
 * string may replace, and a session is connected under the forward's timeout. One data frame is
 * sent on the control stream with a sequence number unique in this process, and frames are read
 * until one with the same stream and sequence arrives. closeOnExit closes the session on every
 * return, and waitFabricSessionEvent merges the session's frame and error queues into one wait.
 */
#include "mesh/fabric_control_transport.h"

#include <atomic>

#include "base/json.h"
#include "base/strings.h"

namespace zel::mesh {

using base::Error;
using base::Result;
using base::TrimSpace;

namespace {

// Shared by every forward in the process; fetch_add keeps concurrent forwards on distinct
// sequences.
std::atomic<uint64_t> fabricControlSequence{0};

// closeOnExit closes a session however the function that opened it returns.
struct closeOnExit {
  std::shared_ptr<FabricTransportSession> session;
  ~closeOnExit() {
    if (session) (void)session->Close();
  }
};

}  // namespace

// The first call returns 1.
uint64_t nextFabricControlSequence() { return fabricControlSequence.fetch_add(1) + 1; }

// Returns empty for empty input, unparsable JSON, a non-object, a missing key or a non-string
// value; a string value is trimmed.
std::string fabricControlMetadataString(std::string_view raw, std::string_view key) {
  if (raw.empty()) return "";
  auto parsed = base::json::Parse(raw, {.keep_raw = false});
  if (!parsed.ok() || parsed->kind() != base::json::Kind::kObject) return "";
  const base::json::Value* v = parsed->Find(key);
  if (!v || v->kind() != base::json::Kind::kString) return "";
  return TrimSpace(v->Text());
}

std::string fabricControlEndpointAddress(const FabricRegistryEndpoint& endpoint) {
  std::string mapped = fabricControlMetadataString(endpoint.Metadata, "maps_to");
  if (mapped.empty()) return TrimSpace(endpoint.Address);
  if (mapped.find("://") != std::string::npos) return mapped;
  return "quic://" + mapped;
}

// The peer ID reuses the endpoint ID. Both buffers hold 4 entries, and the timeout is the default
// until the caller overrides it.
FabricTransportTarget FabricTransportTargetFromRegistryEndpoint(const FabricRegistryEndpoint& endpoint) {
  FabricTransportTarget t;
  t.EndpointID = TrimSpace(endpoint.EndpointID);
  t.PeerID = t.EndpointID;
  t.Endpoint = fabricControlEndpointAddress(endpoint);
  t.Transport = TrimSpace(endpoint.Transport);
  t.PeerCertSHA256 = TrimSpace(endpoint.PeerCertSHA256);
  t.Timeout = kFabricControlDefaultTimeout;
  t.InboundBuffer = 4;
  t.ErrorBuffer = 4;
  return t;
}

Result<FabricSessionEvent> waitFabricSessionEvent(const base::Context& ctx, FabricTransportSession& session) {
  // Items already queued are taken without blocking, a frame before an error.
  if (auto f = session.Frames().TryPop()) return FabricSessionEvent{.HasFrame = true, .Frame = std::move(*f)};
  if (auto e = session.Errors().TryPop()) return FabricSessionEvent{.Err = std::move(*e)};
  // A session queues its read error before it closes its frame queue, so a
  // frame wakes this wait at once and an error at the close right after it.
  fabric::Frame f;
  Error err = session.Frames().Pop(ctx, &f);
  if (!err) return FabricSessionEvent{.HasFrame = true, .Frame = std::move(f)};
  // An error other than a closed queue, such as the wait's deadline, is returned as the failure.
  if (!Is(err, base::ErrQueueClosed)) return err;
  Error queued;
  if (Error popErr = session.Errors().Pop(ctx, &queued)) return popErr;
  return FabricSessionEvent{.Err = std::move(queued)};
}

Result<FabricControlForwardResult> SendFabricControlForward(const base::Context& ctx, FabricTransport* transport,
                                                            const FabricRegistryEndpoint& endpoint,
                                                            std::string_view payload, base::Duration timeout,
                                                            bool earlyData) {
  if (!transport) return Error::New("fabric control transport is unavailable");
  if (payload.empty()) return Error::New("fabric control payload is empty");
  FabricTransportTarget target = FabricTransportTargetFromRegistryEndpoint(endpoint);
  // A timeout below one tick falls back to the default.
  if (timeout.count() < 1) timeout = kFabricControlDefaultTimeout;
  target.Timeout = timeout;
  target.EarlyData = earlyData;

  // Connecting (a handshake, a stream the peer must grant) gets the
  // forward's deadline too: a peer that never grants a stream cannot hold
  // the caller.
  base::Context connectCtx = ctx.WithTimeout(timeout);
  auto connected = transport->Connect(connectCtx, target);
  // Cancelled as soon as Connect returns, releasing that context's deadline.
  connectCtx.Cancel();
  if (!connected.ok()) return connected.error();
  closeOnExit guard{*connected};
  if (!guard.session) return Error::New("fabric control session closed");
  FabricTransportSession& session = *guard.session;

  uint64_t seq = nextFabricControlSequence();
  fabric::Frame request{.Type = fabric::FrameData,
                        .Flags = 0,
                        .TrafficClass = fabric::TrafficClassControl,
                        .StreamID = kFabricControlStreamID,
                        .Sequence = seq,
                        .Payload = std::string(payload)};
  // The send runs under the caller's context. The reply wait below gets a fresh timeout, so
  // connecting and waiting can each take a full timeout.
  if (Error err = session.Send(ctx, request)) return err;

  base::Context wait = ctx.WithTimeout(timeout);
  auto start = base::Clock::now();
  for (;;) {
    auto ev = waitFabricSessionEvent(wait, session);
    if (!ev.ok()) {
      wait.Cancel();
      return ev.error();
    }
    if (!ev->HasFrame) {
      if (ev->Err) {
        wait.Cancel();
        return ev->Err;
      }
      // An event with neither a frame nor an error just waits again.
      continue;
    }
    const fabric::Frame& f = ev->Frame;
    // Frames for other streams or sequences, such as a late reply to an earlier forward, are
    // dropped.
    if (f.Type != fabric::FrameData || f.StreamID != kFabricControlStreamID || f.Sequence != seq) continue;
    FabricControlForwardResult result;
    result.Payload = f.Payload;
    // Latency counts from just after the send, so connecting is not included.
    result.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
    // Reports the registry address, not the mapped one.
    result.Endpoint = endpoint.Address;
    wait.Cancel();
    return result;
  }
}

}  // namespace zel::mesh
