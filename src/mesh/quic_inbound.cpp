// Reverse connections and the streams peers open on our connections: the
// reverse hello, forwarded requests to the local handlers, and plain fabric
// sessions served on an inbound stream.
#include "base/json.h"
#include "base/strings.h"
#include "fabric/session.h"
#include "mesh/fabric_quic_transport.h"
#include "mesh/quic_transport_internal.h"

namespace zel::mesh {

using base::Clock;
using base::Error;
using base::Result;
using namespace quic_transport_internal;
namespace json = base::json;

// ---------------------------------------------------------------------------
// Reverse connections and the streams peers open.

void QUICFabricTransport::RegisterReverseConn(const std::string& peerID, const std::shared_ptr<QuicConn>& conn) {
  // The id is trimmed first, so " a " and "a" share one map slot. A null connection or a blank id
  // registers nothing and counts nothing.
  std::string peer = base::TrimSpace(peerID);
  if (!conn || peer.empty()) return;
  std::lock_guard lk(mu_);
  auto it = reverseConns_.find(peer);
  // An older connection for the same peer is closed with code 0 only if it is still open and
  // differs from the new one; re-registering the same connection closes nothing. The entry is
  // overwritten either way, with its time reset to now.
  if (it != reverseConns_.end() && it->second.conn && it->second.conn != conn && !it->second.conn->Closed())
    it->second.conn->CloseWithError(0, "reverse connection replaced");
  reverseConns_[peer] = ConnEntry{conn, Clock::now(), 0};
  stats_.ReverseRegisters++;
}

// Starts the per-connection work: the reverse hello when we have a peer id, and the accept loop in
// every case. Each task holds a shared pointer to the transport, which keeps the transport alive
// while the task runs.
void QUICFabricTransport::startConnTasks(const std::shared_ptr<QuicConn>& conn) {
  auto self = shared_from_this();
  // Without a peer id of our own there is no hello to send: no task for it.
  if (localPeerID().empty()) {
    // A hello that is skipped is still counted as failed, so the stats show connections that never
    // announced us.
    std::lock_guard lk(mu_);
    stats_.ReverseHelloFailed++;
  } else {
    Go([self, conn] { self->sendReverseHello(conn); });
  }
  Go([self, conn] { self->acceptInboundStreams(conn); });
}

// Announces our peer id on a new stream as a ping with sequence 1 and payload prefix plus id; the
// far side's registerReverseHelloFrame maps this connection under that id. Each early exit bumps
// ReverseHelloFailed once.
void QUICFabricTransport::sendReverseHello(const std::shared_ptr<QuicConn>& conn) {
  if (!conn) return;
  std::string peer = localPeerID();
  auto fail = [this] {
    std::lock_guard lk(mu_);
    stats_.ReverseHelloFailed++;
  };
  if (peer.empty()) return fail();
  // Opening the stream is bounded by kReverseHelloOpenTimeout, three seconds, under the tasks
  // context.
  auto ctx = tasksContext().WithTimeout(kReverseHelloOpenTimeout);
  // The hello's stream waits for the handshake: only a request safe to
  // repeat may go in 0-RTT data.
  auto stream = conn->OpenStream(ctx);
  if (!stream.ok()) return fail();
  fabric::Frame hello{.Type = fabric::FramePing, .Sequence = 1, .Payload = kReverseHelloPrefix + peer};
  // WriteFrame yields an Error that is true on failure, so this branch handles a failed write.
  if (fabric::WriteFrame(**stream, hello)) {
    fail();
    (void)(*stream)->CloseWrite();
    return;
  }
  {
    std::lock_guard lk(mu_);
    // The hello counts as sent once written. The peer's answer is then read only to wait for it,
    // with any read error ignored, before our write side is closed.
    stats_.ReverseHelloSent++;
  }
  (void)fabric::ReadFrame(**stream, fabric::MaxFramePayload);
  (void)(*stream)->CloseWrite();
}

// Loops until AcceptStream fails, for instance when the connection or the tasks context ends. Each
// stream gets its own task, so a slow stream does not hold up the next accept.
void QUICFabricTransport::acceptInboundStreams(const std::shared_ptr<QuicConn>& conn) {
  if (!conn) return;
  auto ctx = tasksContext();
  auto self = shared_from_this();
  for (;;) {
    auto stream = conn->AcceptStream(ctx);
    if (!stream.ok()) return;
    Go([self, conn, s = *stream] { self->handleInboundStream(conn, s); });
  }
}

// The logger is copied under mu_ and called after the lock is released, so a logger that calls
// back into the transport cannot block on mu_. An unset logger drops the entry.
void QUICFabricTransport::logFabricSession(const FabricSessionEventLogEntry& entry) {
  FabricSessionEventLogger logger;
  {
    std::lock_guard lk(mu_);
    logger = logger_;
  }
  if (logger) logger(entry);
}

// Every inbound frame passes through here. Only a ping whose payload starts with the hello prefix
// registers the connection, under the rest of the payload; for example, prefix plus " n1 "
// registers "n1", because RegisterReverseConn trims.
void QUICFabricTransport::registerReverseHelloFrame(const std::shared_ptr<QuicConn>& conn, const fabric::Frame& frame) {
  std::string_view prefix = kReverseHelloPrefix;
  if (frame.Type != fabric::FramePing || frame.Payload.size() < prefix.size() ||
      std::string_view(frame.Payload).substr(0, prefix.size()) != prefix)
    return;
  // An empty remainder is ignored by RegisterReverseConn, but the log entry below is still
  // written.
  std::string peer = frame.Payload.substr(prefix.size());
  RegisterReverseConn(peer, conn);
  logFabricSession({.Event = "fabric_session_quic_reverse_registered",
                    .PeerID = base::TrimSpace(peer),
                    .AcceptedBy = "quic_reverse_hello",
                    .RemoteAddr = conn->RemoteAddr()});
}

namespace {

// Wraps a message as {"error":"..."}, with the text escaped by the JSON encoder.
std::string ErrorEnvelope(const std::string& error) {
  auto v = json::Value::Object();
  v.Set("error", json::Value::String(error));
  return json::Encode(v);
}

// PayloadEnvelope writes {"payload":...,"error":...}; a payload that is not
// JSON cannot be written.
Result<std::string> PayloadEnvelope(const std::string& payload, const std::string& error) {
  // An empty payload leaves out the "payload" key. Compacting also checks that the handler's bytes
  // are JSON, and a compact failure becomes this Result's error.
  auto v = json::Value::Object();
  if (!payload.empty()) {
    auto compact = json::Compact(payload);
    if (!compact.ok()) return compact.error();
    v.Set("payload", json::Value::Raw(*compact));
  }
  if (!error.empty()) v.Set("error", json::Value::String(error));
  return json::Encode(v);
}

}  // namespace

// Returns true for a data frame on any of the four forward stream ids, whether or not a reply is
// written; false leaves the frame to the fabric session. The handlers are copied under mu_, so
// handler calls run without the lock.
bool QUICFabricTransport::handleInboundForwardFrame(const base::Context& ctx, QuicStream& stream,
                                                    const fabric::Frame& frame) {
  if (frame.Type != fabric::FrameData) return false;
  uint64_t id = frame.StreamID;
  if (id != kStreamProduction && id != kStreamWebIngress && id != kStreamFabricControl && id != kStreamSynthetic)
    return false;
  Handlers h;
  {
    std::lock_guard lk(mu_);
    h = handlers_;
  }
  Result<std::string> answer = std::string();
  // Both the production and the synthetic branch always reply with a result object, default-built
  // if anything failed, plus an "error" key. For example, a payload that does not decode gives
  // {"result":<empty result>,"error":"invalid production mesh envelope"}.
  if (id == kStreamProduction) {
    std::string err;
    ProductionForwardResult result;
    if (!h.production) {
      err = ErrForwardRuntimeUnavailable.message();
    } else if (auto env = DecodeProductionEnvelope(frame.Payload); !env.ok()) {
      err = "invalid production mesh envelope";
    } else if (auto r = h.production(ctx, *env); !r.ok()) {
      err = r.error().message();
    } else {
      result = *r;
    }
    std::string out = R"({"result":)" + EncodeProductionForwardResult(result);
    if (!err.empty()) out += R"(,"error":)" + json::Quote(err);
    answer = out + "}";
  } else if (id == kStreamSynthetic) {
    std::string err;
    SyntheticEnvelope result;
    if (!h.synthetic) {
      err = ErrMeshRuntimeDisabled.message();
    } else if (auto env = DecodeSyntheticEnvelope(frame.Payload); !env.ok()) {
      err = "invalid synthetic mesh envelope";
    } else if (auto r = h.synthetic(ctx, *env); !r.ok()) {
      err = r.error().message();
    } else {
      result = *r;
    }
    std::string out = R"({"envelope":)" + EncodeSyntheticEnvelope(result);
    if (!err.empty()) out += R"(,"error":)" + json::Quote(err);
    answer = out + "}";
  } else {
    // Web ingress (id 2) and fabric control (id 3) share this path and differ only in the handler
    // chosen.
    const BytesForwardHandler& handler = id == kStreamWebIngress ? h.webIngress : h.fabricControl;
    if (!handler) {
      answer = ErrorEnvelope(ErrForwardRuntimeUnavailable.message());
    } else if (auto r = handler(ctx, std::string(frame.Payload)); !r.ok()) {
      answer = ErrorEnvelope(r.error().message());
    } else {
      answer = PayloadEnvelope(*r, "");
    }
  }
  // Only PayloadEnvelope can fail, when the handler's output is not JSON. The frame still counts
  // as handled, so the requester gets no reply at all.
  if (!answer.ok()) return true;  // not encodable: nothing is sent
  // The reply carries the request's stream id and sequence so the sender can match it; a failed
  // write is ignored.
  fabric::Frame reply{.Type = fabric::FrameData,
                      .TrafficClass = fabric::TrafficClassControl,
                      .StreamID = id,
                      .Sequence = frame.Sequence,
                      .Payload = std::move(*answer)};
  (void)fabric::WriteFrame(stream, reply);
  return true;
}

// Serves one peer-opened stream until a read fails, the session rejects a frame, or a reply cannot
// be written. Each frame is checked for a reverse hello, then for a forward request; only
// otherwise does the session handle it, and its replies are written back in order.
void QUICFabricTransport::handleInboundStream(const std::shared_ptr<QuicConn>& conn,
                                              const std::shared_ptr<QuicStream>& stream) {
  const auto ctx = tasksContext();
  // A fresh session per stream, with 32 initial stream credits; no session state carries over
  // between streams.
  fabric::Session session(fabric::SessionConfig{.InitialStreamCredit = 32});
  const std::string remote = conn->RemoteAddr();
  logFabricSession(
      {.Event = "fabric_session_quic_reverse_stream_opened", .AcceptedBy = "quic_reverse", .RemoteAddr = remote});
  for (;;) {
    auto f = fabric::ReadFrame(*stream, fabric::MaxFramePayload);
    if (!f.ok()) break;
    // A hello is a ping, so after registering it is not a forward request and goes on to the
    // session like any other frame.
    registerReverseHelloFrame(conn, *f);
    if (handleInboundForwardFrame(ctx, *stream, *f)) continue;
    auto handled = session.HandleFrame(*f);
    if (!handled.ok()) break;
    const fabric::SessionEvent& ev = handled->Event;
    logFabricSession({.Event = "fabric_session_reverse_event",
                      .AcceptedBy = "quic_reverse",
                      .SessionEvent = std::string(fabric::SessionEventTypeName(ev.Type)),
                      .StreamID = ev.StreamID,
                      .Sequence = ev.Sequence,
                      .TrafficClass = ev.TrafficClass,
                      .RemoteAddr = remote});
    // The first failed write drops the remaining replies and ends the loop, which then closes the
    // stream.
    bool writeFailed = false;
    for (const auto& reply : handled->Replies) {
      if (fabric::WriteFrame(*stream, reply)) {
        writeFailed = true;
        break;
      }
    }
    if (writeFailed) break;
  }
  (void)stream->CloseWrite();
  // Whatever the peer still sends on this stream is not wanted any more.
  stream->CancelRead(0);
  logFabricSession(
      {.Event = "fabric_session_quic_reverse_stream_closed", .AcceptedBy = "quic_reverse", .RemoteAddr = remote});
}

}  // namespace zel::mesh
