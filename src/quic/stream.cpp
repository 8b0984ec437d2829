// Streams: blocking, deadline-aware reads and writes on the connection's state.
#include <algorithm>
#include <cstring>

#include "quic/internal.h"

namespace zel::quic {

using base::Clock;
using base::Error;
using base::Result;
using namespace internal;

// ---------------------------------------------------------------------------
// Streams.

namespace {
// Built once, from base::ErrDeadlineExceeded with this text, and the same object is returned to
// every caller.
const Error& ErrStreamDeadline() {
  static const Error e = base::ErrDeadlineExceeded.WithText("quic stream deadline exceeded");
  return e;
}
}  // namespace

// Without a deadline it waits for one notification and reports true; callers loop and recheck
// their state, so spurious wake-ups are harmless. With a deadline it reports false if the time has
// already passed, and otherwise true only if time remains after the wait.
bool QuicConn::WaitLocked(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    cv.wait(lk);
    return true;
  }
  if (Clock::now() >= *deadline) return false;
  cv.wait_until(lk, *deadline);
  return Clock::now() < *deadline;
}

// Buffered bytes are returned first, even after a fin, an error or a connection close; only an
// empty buffer reports, in this order, the read error, EOF, and the connection's close error, and
// otherwise blocks.
Result<size_t> QuicStream::Read(char* buf, size_t n) {
  auto c = conn_.lock();
  if (!c) return Error::New("quic connection is gone");
  std::unique_lock lk(c->mu_);
  for (;;) {
    if (read_canceled_) return Error::New("quic stream read canceled");
    if (rpos_ < rbuf_.size()) {
      size_t k = std::min(n, rbuf_.size() - rpos_);
      std::memcpy(buf, rbuf_.data() + rpos_, k);
      rpos_ += k;
      if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        rpos_ = 0;
      } else if (rpos_ > (64u << 10) && rpos_ * 2 > rbuf_.size()) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
      }
      c->ConsumedLocked(*this, k);
      return k;
    }
    if (read_err_) return read_err_;
    if (fin_received_) return fabric::ErrEOF;
    if (c->closed_) return c->close_err_;
    if (!c->WaitLocked(lk, cv_, read_deadline_)) return ErrStreamDeadline();
  }
}

Result<size_t> QuicStream::Write(const char* data, size_t n) {
  auto c = conn_.lock();
  if (!c) return Error::New("quic connection is gone");
  std::unique_lock lk(c->mu_);
  for (;;) {
    if (c->closed_) return c->close_err_;
    if (write_err_) return write_err_;
    if (fin_requested_) return Error::New("quic stream send side is closed");
    // Admits a write while unacknowledged bytes stay under kSendBufferLimit, with no cap on this
    // write's own size: a write larger than the limit is taken whole, and later writes wait until
    // acknowledgements bring the total back under.
    if (queued_end_ - acked_ < kSendBufferLimit || queued_end_ == acked_) break;
    if (!c->WaitLocked(lk, cv_, write_deadline_)) return ErrStreamDeadline();
  }
  // A zero-length write returns only after the checks above, so it still reports a closed
  // connection, an error or a closed send side.
  if (n == 0) return size_t{0};
  chunks_.emplace_back(data, n);
  queued_end_ += n;
  c->send_queue_.push_back(id_);
  // Sent from here, the request does not wait for the loop's thread to
  // wake; the wake-up below still lets the loop take up the new timers.
  c->FlushWrittenLocked();
  lk.unlock();
  c->Wake();
  return n;
}

void QuicStream::SetReadDeadline(std::optional<TimePoint> deadline) {
  auto c = conn_.lock();
  if (!c) return;
  std::lock_guard lk(c->mu_);
  read_deadline_ = deadline;
  cv_.notify_all();
}

void QuicStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  auto c = conn_.lock();
  if (!c) return;
  std::lock_guard lk(c->mu_);
  write_deadline_ = deadline;
  cv_.notify_all();
}

Error QuicStream::CloseWrite() {
  auto c = conn_.lock();
  if (!c) return Error::New("quic connection is gone");
  {
    std::lock_guard lk(c->mu_);
    // Repeated calls succeed and do nothing; the fin is queued only while both the stream and the
    // connection are open.
    if (fin_requested_) return {};
    fin_requested_ = true;
    if (closed_ || c->closed_) return {};
    c->send_queue_.push_back(id_);
  }
  c->Wake();
  return {};
}

// Discards unread bytes but still passes them to ConsumedLocked, as a Read would. It shuts the
// read side in ngtcp2 with code only while the stream is open and no fin has arrived. Readers are
// woken and return "quic stream read canceled".
void QuicStream::CancelRead(uint64_t code) {
  auto c = conn_.lock();
  if (!c) return;
  {
    std::lock_guard lk(c->mu_);
    if (read_canceled_) return;
    read_canceled_ = true;
    size_t unread = rbuf_.size() - rpos_;
    rbuf_.clear();
    rpos_ = 0;
    if (!c->closed_ && c->conn_) {
      if (unread) c->ConsumedLocked(*this, unread);
      if (!closed_ && !fin_received_) ngtcp2_conn_shutdown_stream_read(c->conn_, id_, code);
    }
    cv_.notify_all();
  }
  c->Wake();
}

}  // namespace zel::quic
