// A session of the QUIC fabric transport: one bidirectional stream carrying
// fabric frames, read by a task of the transport into a bounded queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "mesh/fabric_quic_transport.h"

namespace zel::mesh {

class QuicFabricSession final : public FabricTransportSession, public std::enable_shared_from_this<QuicFabricSession> {
 public:
  QuicFabricSession(std::shared_ptr<QUICFabricTransport> owner, std::shared_ptr<QuicConn> conn,
                    std::shared_ptr<QuicStream> stream, const FabricTransportTarget& target, bool closeConn,
                    std::string key);

  // Start runs the reader as a task of the owning transport.
  void Start();

  base::Error Close() override;
  bool Closed() const override { return done_.load(); }
  QueueReader<base::Error>& Errors() override { return errors_; }
  QueueReader<fabric::Frame>& Frames() override { return frames_; }
  base::Error Send(const base::Context& ctx, const fabric::Frame& frame) override;

 private:
  void readLoop();

  std::shared_ptr<QUICFabricTransport> owner_;
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<QuicStream> stream_;
  BoundedQueue<fabric::Frame> frames_;
  BoundedQueue<base::Error> errors_;
  std::atomic<bool> done_{false};
  std::once_flag closeOnce_;
  std::mutex writeMu_;
  int64_t maxPayload_;
  base::Duration timeout_;
  bool closeConn_;
  std::string key_;
};

}  // namespace zel::mesh
