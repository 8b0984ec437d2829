// A FabricTransport whose peers are scripts: per dialled address, a connect
// error or a responder that sees every frame sent and decides what the
// session delivers back (frames, errors, nothing). It records the targets
// dialled, the frames sent and the sessions closed, so exact sequences and
// failure paths can be checked without a network.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/fabric_quic_transport.h"

namespace zel::testsupport {

class ScriptedFabricSession final : public mesh::FabricTransportSession {
 public:
  ScriptedFabricSession(size_t inbound, size_t errors) : frames_(inbound), errors_(errors) {}

  base::Error Close() override;
  bool Closed() const override;
  mesh::QueueReader<base::Error>& Errors() override { return errors_; }
  mesh::QueueReader<fabric::Frame>& Frames() override { return frames_; }
  base::Error Send(const base::Context& ctx, const fabric::Frame& frame) override;

  // Deliver queues a frame or an error for the reader of the session.
  void Deliver(fabric::Frame frame) { (void)frames_.TryPush(std::move(frame)); }
  void DeliverError(base::Error err) { (void)errors_.TryPush(std::move(err)); }

 private:
  friend class ScriptedFabricTransport;
  mesh::BoundedQueue<fabric::Frame> frames_;
  mesh::BoundedQueue<base::Error> errors_;
  std::function<base::Error(const fabric::Frame&, ScriptedFabricSession&)> onSend_{};
  std::function<void(const fabric::Frame&)> record_{};
  mutable std::mutex mu_;
  bool closed_ = false;
  std::function<void()> onClose_{};
};

// PeerScript is how one address behaves. A responder returning an error
// makes Send fail with it.
struct PeerScript {
  base::Error connectErr{};
  std::function<base::Error(const fabric::Frame& sent, ScriptedFabricSession& session)> respond{};
};

// Responders for common peers.
// AnswerPings answers each ping with a pong of the same sequence and payload.
PeerScript AnswerPings();
// AnswerControl answers each data frame with a data frame on the same stream
// and sequence carrying payload.
PeerScript AnswerControl(std::string payload);
// Silent reads everything and answers nothing.
PeerScript Silent();

class ScriptedFabricTransport final : public mesh::FabricTransport {
 public:
  // Script sets the behaviour of an address (the target's Endpoint as given).
  void Script(const std::string& endpoint, PeerScript script);

  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<mesh::FabricTransportSession>> Connect(
      const base::Context& ctx, const mesh::FabricTransportTarget& target) override;

  std::vector<mesh::FabricTransportTarget> Targets() const;
  std::vector<fabric::Frame> Sent() const;
  int SessionsOpened() const;
  int SessionsClosed() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PeerScript> scripts_;
  std::vector<mesh::FabricTransportTarget> targets_{};
  std::vector<fabric::Frame> sent_{};
  int opened_ = 0;
  int closed_ = 0;
};

}  // namespace zel::testsupport
