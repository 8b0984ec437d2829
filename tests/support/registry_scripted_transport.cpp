/*
 * Fake fabric transport whose peers are scripts keyed by endpoint. Connect records the target,
 * copies that endpoint's PeerScript and builds a session. The session's callbacks report sent
 * frames and closes back to the transport's counters under the transport's mutex. Each Send passes
 * the frame to the recorder and then the responder, which may Deliver frames or errors into the
 * session's bounded queues for the code under test to read.
 */
#include "support/registry_scripted_transport.h"

namespace zel::testsupport {

using base::Error;

Error ScriptedFabricSession::Close() {
  // The callback is copied under the session lock and run after the lock is released, because it
  // takes the transport's mutex. Only the first Close sets closed_ and runs it, and repeated
  // closes return no error.
  std::function<void()> onClose;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    onClose = onClose_;
  }
  if (onClose) onClose();
  return {};
}

bool ScriptedFabricSession::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error ScriptedFabricSession::Send(const base::Context& ctx, const fabric::Frame& frame) {
  // Frames sent after Close are refused and are not recorded.
  if (Closed()) return Error::New("quic fabric session is closed");
  if (Error err = ctx.Err()) return err;
  // The frame is recorded before the responder runs, so it appears in Sent even when the responder
  // then fails the Send.
  if (record_) record_(frame);
  if (onSend_) return onSend_(frame, *this);
  return {};
}

PeerScript AnswerPings() {
  return PeerScript{.respond = [](const fabric::Frame& f, ScriptedFabricSession& s) -> Error {
    if (f.Type == fabric::FramePing) {
      s.Deliver(fabric::Frame{.Type = fabric::FramePong, .Sequence = f.Sequence, .Payload = f.Payload});
    }
    return {};
  }};
}

PeerScript AnswerControl(std::string payload) {
  // The payload is captured by value and reused for every reply.
  return PeerScript{.respond = [payload](const fabric::Frame& f, ScriptedFabricSession& s) -> Error {
    if (f.Type == fabric::FrameData) {
      s.Deliver(fabric::Frame{.Type = fabric::FrameData,
                              .TrafficClass = fabric::TrafficClassControl,
                              .StreamID = f.StreamID,
                              .Sequence = f.Sequence,
                              .Payload = payload});
    }
    return {};
  }};
}

PeerScript Silent() {
  return PeerScript{.respond = [](const fabric::Frame&, ScriptedFabricSession&) -> Error { return {}; }};
}

void ScriptedFabricTransport::Script(const std::string& endpoint, PeerScript script) {
  std::lock_guard lk(mu_);
  scripts_[endpoint] = std::move(script);
}

base::Result<std::shared_ptr<mesh::FabricTransportSession>> ScriptedFabricTransport::Connect(
    const base::Context& ctx, const mesh::FabricTransportTarget& target) {
  PeerScript script;
  {
    std::lock_guard lk(mu_);
    // The target is recorded before the lookup, so failed dials also appear in Targets.
    targets_.push_back(target);
    auto it = scripts_.find(target.Endpoint);
    if (it == scripts_.end()) return Error::New("scripted transport: no peer at " + target.Endpoint);
    // The script is copied so the transport lock is not held while the session is built.
    script = it->second;
  }
  if (Error err = ctx.Err()) return err;
  if (script.connectErr) return script.connectErr;
  // Buffer sizes below 1 fall back to 64 inbound frames and 8 errors.
  auto session = std::make_shared<ScriptedFabricSession>(target.InboundBuffer < 1 ? 64 : target.InboundBuffer,
                                                         target.ErrorBuffer < 1 ? 8 : target.ErrorBuffer);
  session->onSend_ = script.respond;
  // These callbacks capture this, so the transport must outlive every session it opens.
  session->record_ = [this](const fabric::Frame& f) {
    std::lock_guard lk(mu_);
    sent_.push_back(f);
  };
  session->onClose_ = [this] {
    std::lock_guard lk(mu_);
    ++closed_;
  };
  // Only successful connects reach this point, so opened_ counts sessions actually created.
  std::lock_guard lk(mu_);
  ++opened_;
  return std::shared_ptr<mesh::FabricTransportSession>(session);
}

std::vector<mesh::FabricTransportTarget> ScriptedFabricTransport::Targets() const {
  std::lock_guard lk(mu_);
  return targets_;
}

std::vector<fabric::Frame> ScriptedFabricTransport::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

int ScriptedFabricTransport::SessionsOpened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

int ScriptedFabricTransport::SessionsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace zel::testsupport
