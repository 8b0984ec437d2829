// The connection: closing, failing, reading packets, timers and the writer.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/escape.h"
#include "base/wait.h"
#include "quic/internal.h"

namespace zel::quic {

using base::Clock;
using base::Error;
using base::Result;
using namespace internal;

// The eventfd is nonblocking. If creation fails, fd is negative, which Dial checks.
Waker::Waker() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd >= 0) ::close(fd);
}
// Each write adds 1 to the counter. Errors are ignored, since any nonzero count already wakes the
// poller.
void Waker::Wake() const {
  uint64_t one = 1;
  ssize_t rv = ::write(fd, &one, sizeof one);
  (void)rv;
}
void Waker::Drain() const {
  uint64_t v;
  ssize_t rv = ::read(fd, &v, sizeof v);
  (void)rv;
}

// ---------------------------------------------------------------------------
// Connection.

std::shared_ptr<QuicStream> QuicConn::StreamLocked(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void QuicConn::AddStreamLocked(const std::shared_ptr<QuicStream>& s) { streams_[s->id_] = s; }

// Returns read credit after the application takes n bytes: to the stream's window only while the
// stream is open, and to the connection's window always. Example: reading 4096 bytes raises both
// limits by 4096.
void QuicConn::ConsumedLocked(QuicStream& s, size_t n) {
  if (closed_ || !conn_ || n == 0) return;
  if (!s.closed_) ngtcp2_conn_extend_max_stream_offset(conn_, s.id_, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  // Credit updates go out with the next flush.
  Wake();
}

void QuicConn::Wake() const {
  if (waker_) waker_->Wake();
}

// Closes with application code 0 if still open, then sets stop and wakes the loop. A thread cannot
// join itself, so the loop thread detaches instead. The library objects are freed after the join.
QuicConn::~QuicConn() {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && conn_) CloseLocked(0, "", true);
    stop_ = true;
  }
  Wake();
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (fd_ >= 0) ::close(fd_);
}

bool QuicConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error QuicConn::CloseError() const {
  std::lock_guard lk(mu_);
  return close_err_;
}

std::optional<std::string> QuicConn::LocalCloseReason() const {
  std::lock_guard lk(mu_);
  return local_reason_;
}

std::optional<std::string> QuicConn::PeerCloseReason() const {
  std::lock_guard lk(mu_);
  return peer_reason_;
}

// True once closed; false if ctx ends first.
bool QuicConn::WaitClosed(const base::Context& ctx) const {
  std::unique_lock lk(mu_);
  return base::WaitUntil(lk, cv_, ctx, [&] { return closed_; }) == base::WaitStatus::kReady;
}

// Returns the context's error if the context ends first, the close error if the connection has
// closed, and an empty Error once the handshake has completed.
Error QuicConn::WaitHandshake(const base::Context& ctx) const {
  std::unique_lock lk(mu_);
  if (base::WaitUntil(lk, cv_, ctx, [&] { return handshake_completed_ || closed_; }) != base::WaitStatus::kReady)
    return ctx.Err();
  return closed_ ? close_err_ : Error();
}

std::string QuicConn::SessionTicket(int64_t* expires) const {
  std::lock_guard lk(mu_);
  *expires = ticket_expires_;
  return ticket_;
}

// Counts streams the peer opened before the server's handshake completed.
size_t QuicConn::EarlyDataStreams() const {
  std::lock_guard lk(mu_);
  return early_streams_;
}

// Runs when the client's handshake completes. If early data was accepted, every limit the server
// now grants must be at least what the ticket recorded. For example, a ticket with 128 streams
// against a server now granting 100 fails the handshake.
int QuicConn::EarlyDoneLocked() {
  if (!early_) return 0;
  if (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) {
    // The server took the early data, so it must still grant what the
    // ticket promised.
    const TicketLimits now = TicketParams(*ngtcp2_conn_get_remote_transport_params(conn_));
    for (size_t i = 0; i < now.size(); i++) {
      if (now[i] < early_params_[i]) {
        verify_error_ = "quic peer lowered its limits below those of its session ticket";
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }
  // Refused (or never offered): the library forgets the streams, and each
  // goes again on a new one from its first byte (nothing sent in 0-RTT can
  // have been acknowledged). A server that now grants fewer streams fails
  // the connection.
  dropping_early_ = true;
  int rv = ngtcp2_conn_early_data_rejected(conn_);
  dropping_early_ = false;
  if (rv != 0) return rv;
  std::map<int64_t, std::shared_ptr<QuicStream>> early;
  // The streams move out and come back under new ids in ascending old-id order. Each is rewound to
  // offset 0 and requeued, while its data stays in chunks_ to be sent again from the first byte.
  early.swap(streams_);
  send_queue_.clear();
  for (auto& [id, s] : early) {
    int64_t fresh = -1;
    // If the server now grants fewer streams than were opened early, the connection fails here.
    if (ngtcp2_conn_open_bidi_stream(conn_, &fresh, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    s->id_ = fresh;
    s->sent_ = 0;
    s->fin_sent_ = false;
    s->blocked_ = false;
    AddStreamLocked(s);
    send_queue_.push_back(fresh);
  }
  return 0;
}

// The first close wins: close_err_ keeps the first error, and all stream and connection waiters
// are woken to see it.
void QuicConn::SetClosedLocked(Error err) {
  if (closed_) return;
  closed_ = true;
  close_err_ = std::move(err);
  for (auto& [id, s] : streams_) s->cv_.notify_all();
  cv_.notify_all();
}

// Marks the connection closed once and builds a CONNECTION_CLOSE packet into pending_close_ for
// the next flush. No packet is built during the closing or draining period. app chooses between an
// application and a transport error code.
void QuicConn::CloseLocked(uint64_t code, std::string_view reason, bool app) {
  if (closed_) return;
  local_reason_ = std::string(reason);
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (app) {
      ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                          reason.size());
    } else {
      ngtcp2_connection_close_error_set_transport_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    }
    uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf, &ccerr, NowTs());
    if (n > 0) pending_close_.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  std::string text = "quic connection closed (local)";
  if (!reason.empty()) text += ": " + std::string(reason);
  SetClosedLocked(Error::New(text));
}

// Waking the loop lets the pending close packet go out promptly.
void QuicConn::CloseWithError(uint64_t code, std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    CloseLocked(code, reason, true);
  }
  Wake();
}

// FailLocked ends the connection after a fatal library error, telling the
// peer why when the protocol allows it.
void QuicConn::FailLocked(int liberr) {
  // A close by the peer, an idle timeout and a dropped connection send nothing. Any other error
  // sends a CONNECTION_CLOSE carrying the TLS alert if there is one, and otherwise the library
  // error.
  if (closed_) return;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    std::string text;
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      peer_reason_ = reason;
      text = "quic connection closed by peer: application error " + std::to_string(ccerr.error_code);
    } else {
      text = "quic connection closed by peer: transport error " + std::to_string(ccerr.error_code);
    }
    // The reason is the peer's text: control characters are escaped before
    // it reaches an error line (and from there a terminal).
    if (!reason.empty()) text += ": " + base::EscapeControlChars(reason);
    // A certificate or ALPN failure recorded by our own callbacks replaces the peer's text.
    if (!verify_error_.empty()) text = verify_error_;
    SetClosedLocked(Error::New(text));
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    SetClosedLocked(Error::New("quic connection timed out: no recent network activity"));
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    SetClosedLocked(Error::New("quic connection dropped"));
    return;
  }
  std::string text = verify_error_;
  if (text.empty()) {
    text = liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "quic handshake timed out"
                                                  : std::string("quic connection failed: ") + ngtcp2_strerror(liberr);
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  if (liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf, &ccerr, NowTs());
    if (n > 0) pending_close_.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  SetClosedLocked(Error::New(text));
}

void QuicConn::OnDatagram(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  std::lock_guard lk(mu_);
  if (closed_ || !conn_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, NowTs());
  if (rv != 0) FailLocked(rv);
}

// Returns the next library timer as a Clock time, capped one hour ahead. The cap is also returned
// once the connection is closed.
Clock::time_point QuicConn::NextExpiry() {
  std::lock_guard lk(mu_);
  auto far = Clock::now() + std::chrono::hours(1);
  if (closed_ || !conn_) return far;
  uint64_t e = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means no timer; it would wrap as a signed duration.
  if (e >= TsOf(far)) return far;
  return FromTs(e);
}

void QuicConn::HandleExpiry() {
  std::lock_guard lk(mu_);
  if (closed_ || !conn_) return;
  uint64_t now = NowTs();
  // The expiry is checked again under the lock, since the loop computed its wait earlier.
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) FailLocked(rv);
}

// Finished only when the connection is closed and any close packet has been sent.
bool QuicConn::Finished() {
  std::lock_guard lk(mu_);
  return closed_ && pending_close_.empty();
}

void QuicConn::Flush(const SendFn& send) {
  std::lock_guard lk(mu_);
  FlushLocked(send);
}

// Writes at most 512 packets per call: stream data from send_queue_ first, then connection-level
// packets once no stream can send. Once closed, it only sends the pending close packet, a single
// time.
void QuicConn::FlushLocked(const SendFn& send) {
  if (!conn_) return;
  if (closed_) {
    if (!pending_close_.empty()) {
      send(*ngtcp2_conn_get_path(conn_), reinterpret_cast<const uint8_t*>(pending_close_.data()),
           pending_close_.size());
      pending_close_.clear();
    }
    return;
  }
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  uint64_t ts = NowTs();
  // Streams that cannot take more this round (flow control, nothing left).
  for (int packets = 0; packets < 512; packets++) {
    std::shared_ptr<QuicStream> s;
    // The front stream stays queued while it has unsent data or an unsent FIN. Any other entry is
    // popped.
    while (!send_queue_.empty() && !s) {
      auto cand = StreamLocked(send_queue_.front());
      if (cand && !cand->blocked_ && !cand->write_err_ &&
          (cand->sent_ < cand->queued_end_ || (cand->fin_requested_ && !cand->fin_sent_))) {
        s = cand;
      } else {
        send_queue_.pop_front();
      }
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n;
    if (s) {
      ngtcp2_vec vec{nullptr, 0};
      // Finds the chunk holding offset sent_, where chunks_base_ is the first chunk's offset.
      // Example: base 100, chunks of 50 and 80, and sent_ 170 give the second chunk from its 20th
      // byte, 60 bytes long.
      uint64_t off = s->sent_;
      uint64_t base = s->chunks_base_;
      for (auto& ch : s->chunks_) {
        if (off < base + ch.size()) {
          vec.base = reinterpret_cast<uint8_t*>(ch.data()) + (off - base);
          vec.len = ch.size() - (off - base);
          break;
        }
        base += ch.size();
      }
      // FIN is set only with the final bytes, or alone when everything is already sent and vec is
      // empty.
      bool last = off + vec.len == s->queued_end_;
      uint32_t flags = (s->fin_requested_ && last) ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf, sizeof buf, &datalen, flags, s->id_, &vec,
                                    vec.len ? 1 : 0, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked_ = true;
          send_queue_.pop_front();
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (!s->write_err_) s->write_err_ = Error::New("quic stream send side is closed");
          s->cv_.notify_all();
          send_queue_.pop_front();
          continue;
        }
        // Any other error fails the connection. The recursive call then only sends the close
        // packet that FailLocked built.
        FailLocked(static_cast<int>(n));
        FlushLocked(send);
        return;
      }
      if (datalen >= 0) {
        s->sent_ += static_cast<uint64_t>(datalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->queued_end_) s->fin_sent_ = true;
      }
    } else {
      n = ngtcp2_conn_write_pkt(conn_, &ps.path, nullptr, buf, sizeof buf, ts);
      if (n < 0) {
        FailLocked(static_cast<int>(n));
        FlushLocked(send);
        return;
      }
    }
    // Zero means the library has no packet to write now.
    if (n == 0) break;
    send(ps.path, buf, static_cast<size_t>(n));
  }
  // Records when this burst was sent, for the library's pacing.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// early lets a client dialled for 0-RTT open a stream before the handshake. The library limits the
// stream ids by the peer's stream credit.
Result<std::shared_ptr<QuicStream>> QuicConn::OpenStream(const base::Context& ctx, bool early) {
  std::unique_lock lk(mu_);
  // Before the handshake completes, a stream carries 0-RTT data: only the
  // caller that asks for it, on a connection dialled for it, gets one then.
  auto ready = [&] { return handshake_completed_ || (early && early_); };
  for (;;) {
    if (closed_) return close_err_;
    if (ready()) {
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto s = std::shared_ptr<QuicStream>(new QuicStream(weak_from_this(), id));
        AddStreamLocked(s);
        return s;
      }
      // STREAM_ID_BLOCKED means no credit yet, so the code waits below. Any other error is
      // returned.
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return LibError("quic open stream", rv);
    }
    // Woken by the handshake, new stream credit or the close; the credit may
    // go to another opener, so the loop tries again.
    if (base::WaitUntil(lk, cv_, ctx, [&] {
          return closed_ || (ready() && ngtcp2_conn_get_streams_bidi_left(conn_) > 0);
        }) != base::WaitStatus::kReady) {
      if (closed_) return close_err_;
      // The error text says whether the wait was for the handshake or for stream credit.
      return ctx.Err().Wrap(ready() ? "quic open stream (no stream credit from the peer)"
                                    : "quic open stream (handshake not complete)");
    }
  }
}

// Hands out peer-opened streams in arrival order, still returning queued streams after a close.
// When none are queued, it returns the close error, or else the context's error.
Result<std::shared_ptr<QuicStream>> QuicConn::AcceptStream(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  base::WaitUntil(lk, cv_, ctx, [&] { return !accept_queue_.empty() || closed_; });
  if (!accept_queue_.empty()) {
    auto s = accept_queue_.front();
    accept_queue_.pop_front();
    return s;
  }
  if (closed_) return close_err_;
  return ctx.Err();
}
}  // namespace zel::quic
