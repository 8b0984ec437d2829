#include "mesh/fabric_quic_transport.h"

#include <algorithm>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "fabric/session.h"

namespace zel::mesh {

using base::Clock;
using base::Error;
using base::Result;
namespace json = base::json;

const Error ErrForwardRuntimeUnavailable =
    Error::New("production mesh forwarding runtime is unavailable for this route or stage");
const Error ErrMeshRuntimeDisabled = Error::New("mesh synthetic runtime is disabled");

namespace {

constexpr const char* kReverseKeyPrefix = "reverse";
constexpr uint64_t kStreamProduction = 1;
constexpr uint64_t kStreamWebIngress = 2;
constexpr uint64_t kStreamFabricControl = 3;
constexpr uint64_t kStreamSynthetic = 1001;
constexpr auto kReverseHelloOpenTimeout = std::chrono::seconds(3);

std::string StripQUICScheme(const std::string& endpoint) {
  std::string e = base::TrimSpace(endpoint);
  if (base::HasPrefix(e, "quic://")) e = e.substr(7);
  return e;
}

std::string ReverseKey(const std::string& peerID) { return std::string(kReverseKeyPrefix) + '\0' + peerID; }

// Deadline of one read or write: the context's, else now + timeout.
std::optional<Clock::time_point> IODeadline(const base::Context& ctx, base::Duration timeout) {
  if (auto d = ctx.Deadline()) return d;
  if (timeout.count() > 0) return Clock::now() + timeout;
  return std::nullopt;
}

// Background tasks are detached: they end when their connection or stream
// does, and hold what they use by shared pointer.
void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace

std::string normalizeCertSHA256(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  for (size_t pos; (pos = v.find("sha256:")) != std::string::npos;) v.erase(pos, 7);
  v.erase(std::remove(v.begin(), v.end(), ':'), v.end());
  return v;
}

std::string quicFabricConnKey(const FabricTransportTarget& target) {
  std::string peer = base::TrimSpace(target.PeerID);
  std::string endpoint = StripQUICScheme(target.Endpoint);
  if (peer.empty() || endpoint.empty()) return "";
  return peer + '\0' + endpoint + '\0' + normalizeCertSHA256(target.PeerCertSHA256);
}

bool isQUICOnlyCandidateTransport(std::string_view label) {
  std::string l = base::ToLower(base::TrimSpace(label));
  for (const char* c :
       {"quic", "ice_quic", "lan_quic", "quic_udp", "udp_quic", "relay_quic", "direct_quic", "reverse_quic"})
    if (l == c) return true;
  return false;
}

bool fabricTransportPrefersReverseConn(std::string_view label) {
  std::string l = base::ToLower(base::TrimSpace(label));
  return l == "reverse_quic" || l == "relay_quic";
}

std::string EncodeQUICFabricTransportStats(const QUICFabricTransportStats& s) {
  auto v = json::Value::Object();
  auto u = [](uint64_t n) { return json::Value::NumberText(std::to_string(n)); };
  v.Set("opens", u(s.Opens));
  v.Set("reuses", u(s.Reuses));
  v.Set("reverse_hello_sent", u(s.ReverseHelloSent));
  v.Set("reverse_hello_failed", u(s.ReverseHelloFailed));
  v.Set("reverse_registers", u(s.ReverseRegisters));
  v.Set("reverse_reuses", u(s.ReverseReuses));
  v.Set("open_failures", u(s.OpenFailures));
  v.Set("closed_evicted", u(s.ClosedEvicted));
  v.Set("close_all_calls", u(s.CloseAllCalls));
  v.Set("idle_evicted", u(s.IdleEvicted));
  v.Set("stream_opens", u(s.StreamOpens));
  v.Set("stream_closes", u(s.StreamCloses));
  v.Set("stream_limit_rejects", u(s.StreamLimitRejects));
  return json::Encode(v);
}

std::shared_ptr<QUICFabricTransport> NewQUICFabricTransport(std::optional<QUICConfig> config) {
  auto t = std::shared_ptr<QUICFabricTransport>(new QUICFabricTransport());
  t->Config = std::move(config);
  return t;
}

// ---------------------------------------------------------------------------
// Session.

class QuicFabricSession final : public FabricTransportSession, public std::enable_shared_from_this<QuicFabricSession> {
 public:
  QuicFabricSession(std::shared_ptr<QUICFabricTransport> owner, std::shared_ptr<QuicConn> conn,
                    std::shared_ptr<QuicStream> stream, const FabricTransportTarget& target, bool closeConn,
                    std::string key)
      : owner_(std::move(owner)),
        conn_(std::move(conn)),
        stream_(std::move(stream)),
        frames_(target.InboundBuffer < 1 ? 64 : static_cast<size_t>(target.InboundBuffer)),
        errors_(target.ErrorBuffer < 1 ? 8 : static_cast<size_t>(target.ErrorBuffer)),
        maxPayload_(target.MaxPayload < 1 ? fabric::MaxFramePayload : target.MaxPayload),
        timeout_(target.Timeout),
        closeConn_(closeConn),
        key_(std::move(key)) {}

  void Start() {
    auto self = shared_from_this();
    Go([self] { self->readLoop(); });
  }

  Error Close() override {
    bool first = false;
    std::call_once(closeOnce_, [&] { first = true; });
    if (!first) return {};
    done_.store(true);
    frames_.Interrupt();
    Error err;
    if (stream_) {
      stream_->CancelRead(0);
      err = stream_->CloseWrite();
    }
    owner_->releaseStream(key_);
    if (closeConn_ && conn_) conn_->CloseWithError(0, "closed");
    return err;
  }

  bool Closed() const override { return done_.load(); }
  QueueReader<Error>& Errors() override { return errors_; }
  QueueReader<fabric::Frame>& Frames() override { return frames_; }

  Error Send(const base::Context& ctx, const fabric::Frame& frame) override {
    if (!stream_ || done_.load()) return Error::New("quic fabric session is closed");
    std::lock_guard lk(writeMu_);
    stream_->SetWriteDeadline(IODeadline(ctx, timeout_));
    return fabric::WriteFrame(*stream_, frame);
  }

 private:
  void readLoop() {
    // The loop's context never ends; the timeout alone bounds each read.
    const base::Context ctx = base::Context::Background();
    for (;;) {
      stream_->SetReadDeadline(IODeadline(ctx, timeout_));
      auto f = fabric::ReadFrame(*stream_, maxPayload_);
      if (!f.ok()) {
        (void)errors_.TryPush(f.error());
        break;
      }
      if (!frames_.Push(std::move(*f), [this] { return done_.load(); })) break;
    }
    (void)Close();
  }

  std::shared_ptr<QUICFabricTransport> owner_;
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<QuicStream> stream_;
  BoundedQueue<fabric::Frame> frames_;
  BoundedQueue<Error> errors_;
  std::atomic<bool> done_{false};
  std::once_flag closeOnce_;
  std::mutex writeMu_;
  int64_t maxPayload_;
  base::Duration timeout_;
  bool closeConn_;
  std::string key_;
};

// ---------------------------------------------------------------------------
// Transport.

void QUICFabricTransport::SetLocalPeerID(const std::string& peerID) {
  std::lock_guard lk(mu_);
  localPeerID_ = base::TrimSpace(peerID);
}

std::string QUICFabricTransport::localPeerID() const {
  std::lock_guard lk(mu_);
  return base::TrimSpace(localPeerID_);
}

QUICFabricTransportStats QUICFabricTransport::Stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

void QUICFabricTransport::SetProductionForwardHandler(ProductionForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.production = std::move(h);
}
void QUICFabricTransport::SetWebIngressForwardHandler(BytesForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.webIngress = std::move(h);
}
void QUICFabricTransport::SetFabricControlForwardHandler(BytesForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.fabricControl = std::move(h);
}
void QUICFabricTransport::SetSyntheticForwardHandler(SyntheticForwardHandler h) {
  std::lock_guard lk(mu_);
  handlers_.synthetic = std::move(h);
}
void QUICFabricTransport::SetSessionEventLogger(FabricSessionEventLogger logger) {
  std::lock_guard lk(mu_);
  logger_ = std::move(logger);
}

QUICTLSConfig QUICFabricTransport::quicTLSConfigForTarget(const FabricTransportTarget& target) const {
  if (target.TLSConfig) {
    QUICTLSConfig cfg = *target.TLSConfig;
    if (cfg.NextProtos.empty()) cfg.NextProtos = {kFabricALPN};
    return cfg;
  }
  QUICTLSConfig cfg;
  cfg.NextProtos = {kFabricALPN};
  std::string pin = normalizeCertSHA256(target.PeerCertSHA256);
  if (!pin.empty()) {
    // The pin replaces the chain check: a self-signed peer is fine when its
    // certificate is exactly the pinned one.
    cfg.InsecureSkipVerify = true;
    cfg.VerifyPeerCertificate = [pin](const std::vector<std::string>& rawCerts) -> Error {
      if (rawCerts.empty()) return Error::New("quic peer certificate missing");
      if (base::Sha256Hex(rawCerts[0]) != pin) return Error::New("quic peer certificate fingerprint mismatch");
      return {};
    };
  }
  return cfg;
}

Result<std::shared_ptr<QuicConn>> QUICFabricTransport::dialAddr(const base::Context& ctx, const std::string& address,
                                                                const QUICTLSConfig& tls) {
  if (DialAddr) return DialAddr(ctx, address, tls, Config);
  return QuicConn::Dial(ctx, address, tls, Config.value_or(QUICConfig{}));
}

void QUICFabricTransport::pruneIdleLocked(Clock::time_point now) {
  if (conns_.empty()) return;
  auto ttl = IdleTTL.count() < 1 ? base::Duration(std::chrono::seconds(300)) : IdleTTL;
  auto prune = [&](std::map<std::string, ConnEntry>& table, const char* reason) {
    for (auto it = table.begin(); it != table.end();) {
      ConnEntry& e = it->second;
      if (!e.conn) {
        it = table.erase(it);
        continue;
      }
      if (e.lastUsed != Clock::time_point{} && now - e.lastUsed > ttl && e.activeStreams == 0) {
        e.conn->CloseWithError(0, reason);
        it = table.erase(it);
        stats_.IdleEvicted++;
        continue;
      }
      ++it;
    }
  };
  prune(conns_, "idle");
  prune(reverseConns_, "idle reverse");
}

std::optional<QUICFabricTransport::Obtained> QUICFabricTransport::reverseConnForTarget(
    const FabricTransportTarget& target) {
  std::string peer = base::TrimSpace(target.PeerID);
  if (peer.empty() || !fabricTransportPrefersReverseConn(target.Transport)) return std::nullopt;
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  pruneIdleLocked(now);
  auto it = reverseConns_.find(peer);
  if (it == reverseConns_.end() || !it->second.conn) return std::nullopt;
  if (it->second.conn->Closed()) {
    reverseConns_.erase(it);
    stats_.ClosedEvicted++;
    return std::nullopt;
  }
  it->second.lastUsed = now;
  stats_.ReverseReuses++;
  return Obtained{it->second.conn, ReverseKey(peer), false};
}

Result<QUICFabricTransport::Obtained> QUICFabricTransport::connectConn(const base::Context& ctx,
                                                                       const FabricTransportTarget& target,
                                                                       const QUICTLSConfig& tls) {
  if (auto rev = reverseConnForTarget(target)) return *rev;
  std::string address = StripQUICScheme(target.Endpoint);
  std::string key = quicFabricConnKey(target);
  if (key.empty()) {
    auto conn = dialAddr(ctx, address, tls);
    if (!conn.ok()) return conn.error();
    return Obtained{*conn, "", true};
  }
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    pruneIdleLocked(now);
    auto it = conns_.find(key);
    if (it != conns_.end() && it->second.conn) {
      if (!it->second.conn->Closed()) {
        it->second.lastUsed = now;
        stats_.Reuses++;
        return Obtained{it->second.conn, key, false};
      }
      conns_.erase(it);
      stats_.ClosedEvicted++;
    }
  }
  auto dialed = dialAddr(ctx, address, tls);
  if (!dialed.ok()) {
    std::lock_guard lk(mu_);
    stats_.OpenFailures++;
    return dialed.error();
  }
  std::shared_ptr<QuicConn> conn = *dialed;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    pruneIdleLocked(now);
    auto it = conns_.find(key);
    if (it != conns_.end() && it->second.conn) {
      if (!it->second.conn->Closed()) {
        // Another Connect won the race; ours goes.
        it->second.lastUsed = now;
        stats_.Reuses++;
        conn->CloseWithError(0, "duplicate connection");
        return Obtained{it->second.conn, key, false};
      }
      conns_.erase(it);
      stats_.ClosedEvicted++;
    }
    conns_[key] = ConnEntry{conn, now, 0};
    stats_.Opens++;
  }
  startConnTasks(conn);
  return Obtained{conn, key, false};
}

std::map<std::string, QUICFabricTransport::ConnEntry>* QUICFabricTransport::tableForKeyLocked(const std::string& key,
                                                                                              std::string* entryKey) {
  std::string prefix = std::string(kReverseKeyPrefix) + '\0';
  if (base::HasPrefix(key, prefix)) {
    *entryKey = key.substr(prefix.size());
    return &reverseConns_;
  }
  *entryKey = key;
  return &conns_;
}

Error QUICFabricTransport::reserveStream(const std::string& key, const std::shared_ptr<QuicConn>& conn) {
  if (key.empty()) return {};
  std::lock_guard lk(mu_);
  std::string k;
  auto* table = tableForKeyLocked(key, &k);
  auto it = table->find(k);
  if (it == table->end() || it->second.conn != conn) return Error::New("quic fabric connection is not cached");
  int limit = MaxStreamsPerConn < 1 ? 64 : MaxStreamsPerConn;
  if (it->second.activeStreams >= limit) {
    stats_.StreamLimitRejects++;
    return Error::New("quic fabric stream limit reached");
  }
  it->second.activeStreams++;
  it->second.lastUsed = Clock::now();
  stats_.StreamOpens++;
  return {};
}

void QUICFabricTransport::releaseStream(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  std::string k;
  auto* table = tableForKeyLocked(key, &k);
  auto it = table->find(k);
  if (it != table->end()) {
    it->second.activeStreams = std::max(0, it->second.activeStreams - 1);
    it->second.lastUsed = Clock::now();
  }
  stats_.StreamCloses++;
}

void QUICFabricTransport::evictConn(const FabricTransportTarget& target, const std::shared_ptr<QuicConn>& conn) {
  std::string key = quicFabricConnKey(target);
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  auto it = conns_.find(key);
  if (it != conns_.end() && it->second.conn == conn) {
    conns_.erase(it);
    stats_.ClosedEvicted++;
  }
}

Result<std::shared_ptr<FabricTransportSession>> QUICFabricTransport::Connect(const base::Context& ctx,
                                                                             const FabricTransportTarget& target) {
  if (base::TrimSpace(target.Endpoint).empty()) return Error::New("quic fabric endpoint is required");
  QUICTLSConfig tls = quicTLSConfigForTarget(target);
  auto got = connectConn(ctx, target, tls);
  if (!got.ok()) return got.error();
  if (Error err = reserveStream(got->key, got->conn)) {
    if (got->owned) got->conn->CloseWithError(0, "closed");
    return err;
  }
  auto stream = got->conn->OpenStream(ctx);
  if (!stream.ok()) {
    releaseStream(got->key);
    evictConn(target, got->conn);
    if (got->owned) got->conn->CloseWithError(1, "open stream failed");
    return stream.error();
  }
  auto s = std::make_shared<QuicFabricSession>(shared_from_this(), got->conn, *stream, target, got->owned, got->key);
  s->Start();
  return std::shared_ptr<FabricTransportSession>(s);
}

Error QUICFabricTransport::Close() {
  std::map<std::string, ConnEntry> conns, reverse;
  {
    std::lock_guard lk(mu_);
    stats_.CloseAllCalls++;
    conns.swap(conns_);
    reverse.swap(reverseConns_);
  }
  for (auto* table : {&conns, &reverse})
    for (auto& [k, e] : *table)
      if (e.conn) e.conn->CloseWithError(0, "closed");
  return {};
}

// ---------------------------------------------------------------------------
// Reverse connections and the streams peers open.

void QUICFabricTransport::RegisterReverseConn(const std::string& peerID, const std::shared_ptr<QuicConn>& conn) {
  std::string peer = base::TrimSpace(peerID);
  if (!conn || peer.empty()) return;
  std::lock_guard lk(mu_);
  auto it = reverseConns_.find(peer);
  if (it != reverseConns_.end() && it->second.conn && it->second.conn != conn && !it->second.conn->Closed())
    it->second.conn->CloseWithError(0, "reverse connection replaced");
  reverseConns_[peer] = ConnEntry{conn, Clock::now(), 0};
  stats_.ReverseRegisters++;
}

void QUICFabricTransport::startConnTasks(const std::shared_ptr<QuicConn>& conn) {
  auto self = shared_from_this();
  Go([self, conn] { self->sendReverseHello(conn); });
  Go([self, conn] { self->acceptInboundStreams(conn); });
}

void QUICFabricTransport::sendReverseHello(const std::shared_ptr<QuicConn>& conn) {
  if (!conn) return;
  std::string peer = localPeerID();
  auto fail = [this] {
    std::lock_guard lk(mu_);
    stats_.ReverseHelloFailed++;
  };
  if (peer.empty()) return fail();
  auto ctx = base::Context::Background().WithTimeout(kReverseHelloOpenTimeout);
  auto stream = conn->OpenStream(ctx);
  if (!stream.ok()) return fail();
  fabric::Frame hello{.Type = fabric::FramePing, .Sequence = 1, .Payload = kReverseHelloPrefix + peer};
  if (fabric::WriteFrame(**stream, hello)) {
    fail();
    (void)(*stream)->CloseWrite();
    return;
  }
  {
    std::lock_guard lk(mu_);
    stats_.ReverseHelloSent++;
  }
  (void)fabric::ReadFrame(**stream, fabric::MaxFramePayload);
  (void)(*stream)->CloseWrite();
}

void QUICFabricTransport::acceptInboundStreams(const std::shared_ptr<QuicConn>& conn) {
  if (!conn) return;
  auto ctx = base::Context::Background();
  auto self = shared_from_this();
  for (;;) {
    auto stream = conn->AcceptStream(ctx);
    if (!stream.ok()) return;
    Go([self, conn, s = *stream] { self->handleInboundStream(conn, s); });
  }
}

void QUICFabricTransport::logFabricSession(const FabricSessionEventLogEntry& entry) {
  FabricSessionEventLogger logger;
  {
    std::lock_guard lk(mu_);
    logger = logger_;
  }
  if (logger) logger(entry);
}

void QUICFabricTransport::registerReverseHelloFrame(const std::shared_ptr<QuicConn>& conn, const fabric::Frame& frame) {
  std::string_view prefix = kReverseHelloPrefix;
  if (frame.Type != fabric::FramePing || frame.Payload.size() < prefix.size() ||
      std::string_view(frame.Payload).substr(0, prefix.size()) != prefix)
    return;
  std::string peer = frame.Payload.substr(prefix.size());
  RegisterReverseConn(peer, conn);
  logFabricSession({.Event = "fabric_session_quic_reverse_registered",
                    .PeerID = base::TrimSpace(peer),
                    .AcceptedBy = "quic_reverse_hello",
                    .RemoteAddr = conn->RemoteAddr()});
}

namespace {

std::string ErrorEnvelope(const std::string& error) {
  auto v = json::Value::Object();
  v.Set("error", json::Value::String(error));
  return json::Encode(v);
}

// PayloadEnvelope writes {"payload":...,"error":...}; a payload that is not
// JSON cannot be written.
Result<std::string> PayloadEnvelope(const std::string& payload, const std::string& error) {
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
    const BytesForwardHandler& handler = id == kStreamWebIngress ? h.webIngress : h.fabricControl;
    if (!handler) {
      answer = ErrorEnvelope(ErrForwardRuntimeUnavailable.message());
    } else if (auto r = handler(ctx, std::string(frame.Payload)); !r.ok()) {
      answer = ErrorEnvelope(r.error().message());
    } else {
      answer = PayloadEnvelope(*r, "");
    }
  }
  if (!answer.ok()) return true;  // not encodable: nothing is sent
  fabric::Frame reply{.Type = fabric::FrameData,
                      .TrafficClass = fabric::TrafficClassControl,
                      .StreamID = id,
                      .Sequence = frame.Sequence,
                      .Payload = std::move(*answer)};
  (void)fabric::WriteFrame(stream, reply);
  return true;
}

void QUICFabricTransport::handleInboundStream(const std::shared_ptr<QuicConn>& conn,
                                              const std::shared_ptr<QuicStream>& stream) {
  const auto ctx = base::Context::Background();
  fabric::Session session(fabric::SessionConfig{.InitialStreamCredit = 32});
  const std::string remote = conn->RemoteAddr();
  logFabricSession(
      {.Event = "fabric_session_quic_reverse_stream_opened", .AcceptedBy = "quic_reverse", .RemoteAddr = remote});
  for (;;) {
    auto f = fabric::ReadFrame(*stream, fabric::MaxFramePayload);
    if (!f.ok()) break;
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
