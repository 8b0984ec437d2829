// A session of the QUIC fabric transport: one bidirectional stream carrying
// fabric frames. There is no reader thread: whoever waits for a frame or an
// error reads the stream itself, one caller at a time, so a request and its
// answer need no hand-off between threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mesh/fabric_quic_transport.h"

namespace zel::mesh {

class QuicFabricSession final : public FabricTransportSession, public std::enable_shared_from_this<QuicFabricSession> {
 public:
  QuicFabricSession(std::shared_ptr<QUICFabricTransport> owner, std::shared_ptr<QuicConn> conn,
                    std::shared_ptr<QuicStream> stream, const FabricTransportTarget& target, bool closeConn,
                    std::string key);

  // Start registers the session with the owning transport, which closes it
  // when it closes.
  void Start();

  base::Error Close() override;
  bool Closed() const override { return done_.load(); }
  QueueReader<base::Error>& Errors() override { return errorReader_; }
  QueueReader<fabric::Frame>& Frames() override { return frameReader_; }
  base::Error Send(const base::Context& ctx, const fabric::Frame& frame) override;

 private:
  class FrameReader final : public QueueReader<fabric::Frame> {
   public:
    explicit FrameReader(QuicFabricSession& s) : s_(s) {}
    base::Error Pop(const base::Context& ctx, fabric::Frame* out) override { return s_.popFrame(ctx, out); }
    std::optional<fabric::Frame> TryPop() override { return s_.tryPopFrame(); }
    size_t Size() const override;

   private:
    QuicFabricSession& s_;
  };
  class ErrorReader final : public QueueReader<base::Error> {
   public:
    explicit ErrorReader(QuicFabricSession& s) : s_(s) {}
    base::Error Pop(const base::Context& ctx, base::Error* out) override { return s_.popError(ctx, out); }
    std::optional<base::Error> TryPop() override { return s_.tryPopError(); }
    size_t Size() const override;

   private:
    QuicFabricSession& s_;
  };

  // The bytes of the frame being read are kept until it is complete, so a
  // read interrupted by its caller's context (or a poll that found half a
  // frame) starts over from them later instead of losing the frame.
  class ReplayReader final : public fabric::ByteReader {
   public:
    explicit ReplayReader(QuicStream* stream) : stream_(stream) {}
    base::Result<size_t> Read(char* buf, size_t n) override;
    void Commit();
    void Rewind() { pos_ = 0; }

   private:
    QuicStream* stream_;
    std::string data_;
    size_t pos_ = 0;
  };

  enum class Pulled { kFrame, kInterrupted, kFailed };
  // pull reads one frame into frames_. Only the caller that set reading_
  // calls it, without mu_. A null ctx polls: only what has already arrived.
  Pulled pull(const base::Context* ctx);
  // becomeReader runs pull as the reader and wakes the other waiters.
  Pulled becomeReader(std::unique_lock<std::mutex>& lk, const base::Context* ctx);

  base::Error popFrame(const base::Context& ctx, fabric::Frame* out);
  std::optional<fabric::Frame> tryPopFrame();
  base::Error popError(const base::Context& ctx, base::Error* out);
  std::optional<base::Error> tryPopError();

  std::shared_ptr<QUICFabricTransport> owner_;
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<QuicStream> stream_;
  FrameReader frameReader_{*this};
  ErrorReader errorReader_{*this};
  std::atomic<bool> done_{false};
  std::once_flag closeOnce_;
  std::mutex writeMu_;
  int64_t maxPayload_;
  base::Duration timeout_;
  bool closeConn_;
  std::string key_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<fabric::Frame> frames_;
  std::deque<base::Error> errors_;
  size_t frameLimit_;
  size_t errorLimit_;
  bool reading_ = false;     // a caller is reading the stream
  bool readFailed_ = false;  // the stream's read side has ended for good
  // Owned by the reader of the moment.
  ReplayReader replay_;
  base::Clock::time_point lastFrameAt_;
};

}  // namespace zel::mesh
