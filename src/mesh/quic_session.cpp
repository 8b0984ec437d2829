#include "mesh/quic_session.h"

#include <algorithm>
#include <cstring>

#include "base/wait.h"
#include "mesh/quic_transport_internal.h"

namespace zel::mesh {

using base::Clock;
using base::Error;
using namespace quic_transport_internal;

QuicFabricSession::QuicFabricSession(std::shared_ptr<QUICFabricTransport> owner, std::shared_ptr<QuicConn> conn,
                                     std::shared_ptr<QuicStream> stream, const FabricTransportTarget& target,
                                     bool closeConn, std::string key)
    : owner_(std::move(owner)),
      conn_(std::move(conn)),
      stream_(std::move(stream)),
      maxPayload_(target.MaxPayload < 1 ? fabric::MaxFramePayload : target.MaxPayload),
      timeout_(target.Timeout),
      closeConn_(closeConn),
      key_(std::move(key)),
      frameLimit_(target.InboundBuffer < 1 ? 64 : static_cast<size_t>(target.InboundBuffer)),
      errorLimit_(target.ErrorBuffer < 1 ? 8 : static_cast<size_t>(target.ErrorBuffer)),
      replay_(stream_.get()),
      lastFrameAt_(Clock::now()) {}

void QuicFabricSession::Start() { owner_->trackSession(shared_from_this()); }

Error QuicFabricSession::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] { first = true; });
  if (!first) return {};
  done_.store(true);
  // Waiting readers drain what is queued and then see the frames end; a read
  // in progress fails at once and queues its error.
  {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  Error err;
  if (stream_) {
    stream_->CancelRead(0);
    err = stream_->CloseWrite();
  }
  owner_->releaseStream(key_);
  if (closeConn_ && conn_) conn_->CloseWithError(0, "closed");
  return err;
}

Error QuicFabricSession::Send(const base::Context& ctx, const fabric::Frame& frame) {
  if (!stream_ || done_.load()) return Error::New("quic fabric session is closed");
  std::lock_guard lk(writeMu_);
  stream_->SetWriteDeadline(IODeadline(ctx, timeout_));
  return fabric::WriteFrame(*stream_, frame);
}

// ---------------------------------------------------------------------------
// Reading.

base::Result<size_t> QuicFabricSession::ReplayReader::Read(char* buf, size_t n) {
  if (pos_ < data_.size()) {
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  if (stream_ == nullptr) return Error::New("quic fabric session has no stream");
  // Straight into the frame, and a copy kept until the frame is whole.
  auto got = stream_->Read(buf, n);
  if (!got.ok()) return got.error();
  data_.append(buf, *got);
  pos_ += *got;
  return got;
}

void QuicFabricSession::ReplayReader::Commit() {
  data_.erase(0, pos_);
  pos_ = 0;
}

QuicFabricSession::Pulled QuicFabricSession::pull(const base::Context* ctx) {
  // The timeout bounds the silence since the last frame, as a read loop
  // would see it; the caller's context only bounds this call.
  std::optional<Clock::time_point> idle;
  if (timeout_.count() > 0) idle = lastFrameAt_ + timeout_;
  std::optional<Clock::time_point> deadline = idle;
  uint64_t hook = 0;
  if (ctx == nullptr) {
    deadline = Clock::time_point{};  // already passed: take only what is there
  } else {
    if (auto d = ctx->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
    // Cancelling the caller's context ends the read at once.
    std::shared_ptr<QuicStream> stream = stream_;
    hook = ctx->OnCancel([stream] {
      if (stream) stream->SetReadDeadline(Clock::time_point{});
    });
  }
  if (stream_) stream_->SetReadDeadline(deadline);
  base::Result<fabric::Frame> f = base::ErrCanceled;  // stands for "not read" below
  const bool ended = ctx != nullptr && ctx->Done();
  if (!ended) f = fabric::ReadFrame(replay_, maxPayload_);
  if (hook != 0) ctx->RemoveOnDone(hook);

  if (f.ok()) {
    replay_.Commit();
    lastFrameAt_ = Clock::now();
    std::lock_guard lk(mu_);
    frames_.push_back(std::move(*f));
    return Pulled::kFrame;
  }
  // A deadline that is not the session's own is the caller's (its context,
  // a poll, or a cancellation hook that fired late): the frame is read again
  // from its first byte next time.
  const bool idlePassed = idle && Clock::now() >= *idle;
  if (ended || (Is(f.error(), base::ErrDeadlineExceeded) && !idlePassed)) {
    replay_.Rewind();
    return Pulled::kInterrupted;
  }
  {
    std::lock_guard lk(mu_);
    readFailed_ = true;
    if (errors_.size() < errorLimit_) errors_.push_back(f.error());
  }
  (void)Close();
  return Pulled::kFailed;
}

QuicFabricSession::Pulled QuicFabricSession::becomeReader(std::unique_lock<std::mutex>& lk, const base::Context* ctx) {
  reading_ = true;
  lk.unlock();
  Pulled got = pull(ctx);
  lk.lock();
  reading_ = false;
  cv_.notify_all();
  return got;
}

Error QuicFabricSession::popFrame(const base::Context& ctx, fabric::Frame* out) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!frames_.empty()) {
      *out = std::move(frames_.front());
      frames_.pop_front();
      cv_.notify_all();  // room for a reader that fills the queue
      return {};
    }
    if (done_.load()) return base::ErrQueueClosed;
    if (Error err = ctx.Err()) return err;
    if (!reading_ && !readFailed_) {
      becomeReader(lk, &ctx);
      continue;
    }
    base::WaitUntil(lk, cv_, ctx, std::nullopt,
                    [&] { return !frames_.empty() || done_.load() || (!reading_ && !readFailed_); });
  }
}

std::optional<fabric::Frame> QuicFabricSession::tryPopFrame() {
  std::unique_lock lk(mu_);
  if (frames_.empty() && !reading_ && !readFailed_ && !done_.load()) becomeReader(lk, nullptr);
  if (frames_.empty()) return std::nullopt;
  fabric::Frame f = std::move(frames_.front());
  frames_.pop_front();
  cv_.notify_all();
  return f;
}

Error QuicFabricSession::popError(const base::Context& ctx, Error* out) {
  std::unique_lock lk(mu_);
  // Frames read while waiting for an error are kept for Frames(), up to its
  // limit; a full queue stops the reading until a frame is taken.
  auto canRead = [&] { return !reading_ && !readFailed_ && frames_.size() < frameLimit_; };
  for (;;) {
    if (!errors_.empty()) {
      *out = std::move(errors_.front());
      errors_.pop_front();
      return {};
    }
    if (Error err = ctx.Err()) return err;
    if (canRead()) {
      becomeReader(lk, &ctx);
      continue;
    }
    base::WaitUntil(lk, cv_, ctx, std::nullopt, [&] { return !errors_.empty() || canRead(); });
  }
}

std::optional<Error> QuicFabricSession::tryPopError() {
  std::unique_lock lk(mu_);
  while (errors_.empty() && !reading_ && !readFailed_ && frames_.size() < frameLimit_) {
    if (becomeReader(lk, nullptr) != Pulled::kFrame) break;
  }
  if (errors_.empty()) return std::nullopt;
  Error e = std::move(errors_.front());
  errors_.pop_front();
  return e;
}

size_t QuicFabricSession::FrameReader::Size() const {
  std::lock_guard lk(s_.mu_);
  return s_.frames_.size();
}

size_t QuicFabricSession::ErrorReader::Size() const {
  std::lock_guard lk(s_.mu_);
  return s_.errors_.size();
}

}  // namespace zel::mesh
