/*
 * Runs QUIC connections over UDP, using ngtcp2 for the protocol and GnuTLS for the handshake, with
 * a client dialer and a server listener. A client connection owns its socket and a loop thread
 * (RunClientLoop) that polls the socket and an eventfd Waker. A server has one loop (Run) that
 * routes datagrams by destination connection ID to its QuicConns, and those connections share the
 * server's Waker. All connection and stream state is guarded by the connection's mu_, and library
 * callbacks run with it held. Caller-facing stream methods take that lock, queue work in
 * send_queue_ or return flow-control credit, then wake the loop, whose FlushLocked builds and
 * sends every packet.
 */
#include "mesh/quic_conn.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zel::mesh {

using base::Clock;
using base::Error;
using base::Result;

namespace {

// TLS 1.3 only, with the groups and ciphers QUIC allows.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Bytes a writer may have queued and unacknowledged before Write waits.
constexpr uint64_t kSendBufferLimit = 1u << 20;
// Size of every packet buffer handed to ngtcp2, and the max_tx_udp_payload_size in
// DefaultSettings, so the library never builds a datagram larger than this.
constexpr size_t kMaxPacket = 1452;
// Waits that depend on a Context re-check it this often (Context has no
// cheap wake-up hook without a watcher thread).
constexpr auto kCtxPoll = std::chrono::milliseconds(20);

// Converts a clock time to ngtcp2's timestamp unit, nanoseconds since the clock's epoch; FromTs is
// the inverse and NowTs reads the clock, so every timestamp passed to the library shares one base.
uint64_t TsOf(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
uint64_t NowTs() { return TsOf(Clock::now()); }
Clock::time_point FromTs(uint64_t ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}
// Clamps negative durations to zero so they cannot wrap into a huge unsigned count; the raw count
// is what callers feed to ngtcp2's nanosecond fields.
uint64_t Ns(base::Duration d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }

// Source for connection IDs, stateless reset tokens and ngtcp2's rand callback; the GnuTLS return
// code is discarded.
void Random(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// in6_addr is large enough to receive either an IPv4 or an IPv6 parse result; Dial uses this to
// leave IP literals out of SNI.
bool IsIPLiteral(const std::string& host) {
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// Joins the caller's context text with ngtcp2's text for the error code.
Error LibError(std::string_view what, int rv) { return Error::New(std::string(what) + ": " + ngtcp2_strerror(rv)); }

// The system trust store is loaded once per process: it costs ~20 ms.
gnutls_certificate_credentials_t SharedCreds(bool system_roots) {
  static std::once_flag once;
  static gnutls_certificate_credentials_t with_roots = nullptr;
  static gnutls_certificate_credentials_t bare = nullptr;
  // call_once makes both allocations happen exactly once even when several dials race; the two
  // credential sets live for the process, and bare has no trust anchors, for dials that skip
  // verification.
  std::call_once(once, [] {
    gnutls_certificate_allocate_credentials(&bare);
    gnutls_certificate_allocate_credentials(&with_roots);
    gnutls_certificate_set_x509_system_trust(with_roots);
  });
  return system_roots ? with_roots : bare;
}

}  // namespace

// Per-connection TLS glue: the ref GnuTLS hands back to ngtcp2, and
// credentials owned by this connection (extra roots) if any.
struct QuicConn::Tls {
  // GnuTLS's session pointer points at ref: ngtcp2's crypto glue calls ref.get_conn to reach the
  // ngtcp2 handle, and VerifyPeer reads ref.user_data as the QuicConn.
  ngtcp2_crypto_conn_ref ref{};
  gnutls_certificate_credentials_t own_creds = nullptr;
  // Only own_creds is freed here; credentials from SharedCreds and the server's Creds are owned
  // elsewhere.
  ~Tls() {
    if (own_creds) gnutls_certificate_free_credentials(own_creds);
  }
};

// Non-blocking eventfd counter: Wake adds one so a poll on fd sees it readable, and Drain reads
// it, which resets the counter to zero; non-blocking keeps both calls from ever stalling the
// caller.
Waker::Waker() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd >= 0) ::close(fd);
}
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
// ngtcp2 callbacks. They run on the loop thread with the connection's mutex
// held.

struct QuicConn::Callbacks {
  // ud is the QuicConn pointer passed as user data to ngtcp2_conn_client_new or
  // ngtcp2_conn_server_new.
  static QuicConn* Self(void* user_data) { return static_cast<QuicConn*>(user_data); }
  // The TLS glue reaches the ngtcp2 handle through our object, so that the
  // certificate hook can find our configuration through the same pointer.
  static ngtcp2_conn* ConnOfRef(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    // Appends received bytes for Read; credit goes back to the peer only as Read consumes them, so
    // an unread buffer throttles the sender. Data for a stream no longer in streams_ is dropped
    // without credit.
    auto* self = Self(ud);
    auto s = self->StreamLocked(id);
    if (!s) return 0;
    if (s->read_canceled_) {
      // Nobody will read it: give the credit straight back.
      self->ConsumedLocked(*s, len);
    } else {
      s->rbuf_.append(reinterpret_cast<const char*>(data), len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
    // Wakes a Read blocked on this stream so it sees the new data or the FIN.
    s->cv_.notify_all();
    return 0;
  }

  // Runs for peer-initiated streams: the stream is registered and queued for AcceptStream; it
  // holds only a weak reference to the connection, so streams never keep the connection alive.
  static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    auto* self = Self(ud);
    auto s = std::shared_ptr<QuicStream>(new QuicStream(self->weak_from_this(), id));
    self->AddStreamLocked(s);
    self->accept_queue_.push_back(s);
    self->cv_.notify_all();
    return 0;
  }

  // Marks the stream closed, gives waiting Read or Write an error unless that side had finished
  // cleanly, and forgets it; callers holding the QuicStream keep the object alive after the erase.
  static int StreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    auto* self = Self(ud);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      auto& s = *it->second;
      s.closed_ = true;
      if (!s.fin_received_ && !s.read_err_) s.read_err_ = Error::New("quic stream closed");
      if (!s.fin_sent_ && !s.write_err_) s.write_err_ = Error::New("quic stream closed");
      s.cv_.notify_all();
      self->streams_.erase(it);
    }
    // Client-initiated stream IDs have low bit 0 and server-initiated ones low bit 1. Example: on
    // a client, id 5 was opened by the peer and returns a stream credit; id 4 does not.
    bool peer_opened = (id & 1) == (self->role_ == Role::Client ? 1 : 0);
    // The library never returns stream credit by itself.
    if (peer_opened) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    // A reset ends only the read side; the stream stays registered until StreamClose.
    auto s = Self(ud)->StreamLocked(id);
    if (s) {
      s->read_err_ = Error::New("quic stream reset by peer with code " + std::to_string(code));
      s->cv_.notify_all();
    }
    return 0;
  }

  static int StreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
    // The peer asked us to stop sending: Write returns write_err_ and FlushLocked skips the
    // stream.
    auto s = Self(ud)->StreamLocked(id);
    if (s) {
      s->write_err_ = Error::New("quic stream stopped by peer with code " + std::to_string(code));
      s->cv_.notify_all();
    }
    return 0;
  }

  // Tracks the highest acknowledged offset and frees chunks lying wholly below it; chunks_base_ is
  // the stream offset of chunks_.front(). Example: chunks of 100 and 50 bytes at base 0, acked to
  // 120: the first chunk is freed and base becomes 100, and the second stays since 150 > 120. The
  // notify lets a Write waiting on the buffer limit continue.
  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    auto s = Self(ud)->StreamLocked(id);
    if (!s) return 0;
    s->acked_ = std::max(s->acked_, offset + len);
    while (!s->chunks_.empty() && s->chunks_base_ + s->chunks_.front().size() <= s->acked_) {
      s->chunks_base_ += s->chunks_.front().size();
      s->chunks_.pop_front();
    }
    s->cv_.notify_all();
    return 0;
  }

  // The peer granted more bidirectional streams; OpenStream, waiting on cv_, retries.
  static int ExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
    Self(ud)->cv_.notify_all();
    return 0;
  }

  // A stream that FlushLocked parked after STREAM_DATA_BLOCKED is re-queued once the peer raises
  // its window; both loops flush after feeding packets in, so no Wake is needed.
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    auto* self = Self(ud);
    auto s = self->StreamLocked(id);
    if (s && s->blocked_) {
      s->blocked_ = false;
      self->send_queue_.push_back(id);
    }
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* self = Self(ud);
    // With NextProtos set, the client fails the handshake unless the server selected one of them;
    // verify_error_ then becomes the close message through FailLocked.
    if (self->role_ == Role::Client && !self->tlscfg_.NextProtos.empty()) {
      gnutls_datum_t alpn{};
      bool ok = gnutls_alpn_get_selected_protocol(self->session_, &alpn) == 0;
      if (ok) {
        std::string got(reinterpret_cast<const char*>(alpn.data), alpn.size);
        ok = std::find(self->tlscfg_.NextProtos.begin(), self->tlscfg_.NextProtos.end(), got) !=
             self->tlscfg_.NextProtos.end();
      }
      if (!ok) {
        self->verify_error_ = "quic application protocol not negotiated";
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    // The server loop reads handshake_completed_ to decide when to hand a connection to Accept.
    self->handshake_completed_ = true;
    self->cv_.notify_all();
    return 0;
  }

  static int HandshakeConfirmed(ngtcp2_conn*, void* ud) {
    // Dial waits for confirmation, not only completion, before returning the connection.
    Self(ud)->handshake_confirmed_ = true;
    Self(ud)->cv_.notify_all();
    return 0;
  }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

  // Issues a random connection ID and stateless reset token; on the server, cid_hook_ registers
  // the new ID in by_cid_ so packets addressed to it reach this connection. Clients have no hook.
  static int GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto* self = Self(ud);
    if (self->cid_hook_) self->cid_hook_(std::string(reinterpret_cast<char*>(cid->data), cidlen), true);
    return 0;
  }

  // Mirror of GetNewConnectionID: the server drops the retired ID from by_cid_.
  static int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* self = Self(ud);
    if (self->cid_hook_) self->cid_hook_(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen), false);
    return 0;
  }

  // Builds the callback table; client and server differ only in the initial and retry hooks, and
  // packet protection comes from ngtcp2's crypto helpers.
  static ngtcp2_callbacks Make(Role role) {
    ngtcp2_callbacks cb{};
    if (role == Role::Client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = GetNewConnectionID;
    cb.remove_connection_id = RemoveConnectionID;
    cb.recv_stream_data = RecvStreamData;
    cb.stream_open = StreamOpen;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.stream_stop_sending = StreamStopSending;
    cb.acked_stream_data_offset = AckedStreamDataOffset;
    cb.extend_max_local_streams_bidi = ExtendMaxLocalStreams;
    cb.extend_max_stream_data = ExtendMaxStreamData;
    cb.handshake_completed = HandshakeCompleted;
    cb.handshake_confirmed = HandshakeConfirmed;
    return cb;
  }

  // VerifyPeer is GnuTLS's certificate hook on the client; it records why it
  // refused because the QUIC glue only reports a TLS alert.
  static int VerifyPeer(gnutls_session_t session) {
    // Dial set the session pointer to &tls_->ref, so user_data is the QuicConn.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<QuicConn*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    // The raw DER chain is collected first so VerifyPeerCertificate sees it even when
    // InsecureSkipVerify skips the standard check.
    std::vector<std::string> raw;
    for (unsigned i = 0; certs && i < n; i++)
      raw.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    if (!self->tlscfg_.InsecureSkipVerify) {
      unsigned status = 0;
      // Checks the chain against the session's credentials and verify_host_, which is ServerName
      // or the dialed host.
      int rv = gnutls_certificate_verify_peers3(session, self->verify_host_.c_str(), &status);
      if (rv < 0 || status != 0) {
        // why starts as "no certificate" and is replaced by the GnuTLS error text or the printed
        // status whenever either is available.
        std::string why = "no certificate";
        if (rv < 0) {
          why = gnutls_strerror(rv);
        } else {
          gnutls_datum_t out{};
          if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            why.assign(reinterpret_cast<const char*>(out.data), out.size);
            gnutls_free(out.data);
          }
        }
        self->verify_error_ = "quic peer certificate verification failed: " + why;
        return -1;
      }
    }
    // The caller's hook runs after standard verification, or alone when that is skipped; its error
    // aborts the handshake and its message becomes the close error.
    if (self->tlscfg_.VerifyPeerCertificate) {
      Error err = self->tlscfg_.VerifyPeerCertificate(raw);
      if (err) {
        self->verify_error_ = err.message();
        return -1;
      }
    }
    return 0;
  }

  // ServerAlpnHook refuses a ClientHello that selected none of our protocols
  // (GnuTLS alone would carry on without ALPN).
  static int ServerAlpnHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t alpn{};
    // An error from this post-ClientHello hook aborts the handshake when no protocol was agreed.
    if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Streams.

namespace {
const Error& ErrStreamDeadline() {
  // Built once on first use and returned by reference for every stream deadline expiry.
  static const Error e = base::ErrDeadlineExceeded.WithText("quic stream deadline exceeded");
  return e;
}
}  // namespace

// Waits once on cv with lk held and reports whether the caller may go on: true after any wake-up
// when there is no deadline, false once the deadline has passed, checked both before and after the
// wait. Callers re-check their own condition, so spurious wake-ups only cost a loop pass.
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

// Copies from rbuf_ at rpos_ and may return fewer than n bytes; errors and EOF are reported only
// once the buffer is empty, so data that arrived before a reset or FIN is still read.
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
      // Returns credit for exactly the bytes handed to the caller, which is what lets the peer
      // send more.
      c->ConsumedLocked(*this, k);
      return k;
    }
    if (read_err_) return read_err_;
    if (fin_received_) return fabric::ErrEOF;
    if (c->closed_) return c->close_err_;
    // Timing out changes no stream state, so a later Read with a new deadline carries on.
    if (!c->WaitLocked(lk, cv_, read_deadline_)) return ErrStreamDeadline();
  }
}

// Copies the bytes into a new chunk and queues the stream for the loop. It blocks only while
// kSendBufferLimit or more bytes are queued and unacknowledged, so one call may push past the
// limit. Returning n means queued, not sent.
Result<size_t> QuicStream::Write(const char* data, size_t n) {
  auto c = conn_.lock();
  if (!c) return Error::New("quic connection is gone");
  std::unique_lock lk(c->mu_);
  for (;;) {
    if (c->closed_) return c->close_err_;
    if (write_err_) return write_err_;
    if (fin_requested_) return Error::New("quic stream send side is closed");
    if (queued_end_ - acked_ < kSendBufferLimit || queued_end_ == acked_) break;
    if (!c->WaitLocked(lk, cv_, write_deadline_)) return ErrStreamDeadline();
  }
  // A zero-length write still checks errors and the buffer limit, but queues nothing.
  if (n == 0) return size_t{0};
  chunks_.emplace_back(data, n);
  queued_end_ += n;
  // The same id may sit in send_queue_ several times; FlushLocked drops entries with nothing left
  // to send.
  c->send_queue_.push_back(id_);
  lk.unlock();
  // Waking after unlocking keeps the loop thread from immediately blocking on mu_.
  c->Wake();
  return n;
}

void QuicStream::SetReadDeadline(std::optional<TimePoint> deadline) {
  auto c = conn_.lock();
  if (!c) return;
  std::lock_guard lk(c->mu_);
  read_deadline_ = deadline;
  // Notifying cv_ makes a waiting Read re-evaluate against the new deadline at once.
  cv_.notify_all();
}

void QuicStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  auto c = conn_.lock();
  if (!c) return;
  std::lock_guard lk(c->mu_);
  write_deadline_ = deadline;
  cv_.notify_all();
}

// Requests a FIN, which FlushLocked sends with the last queued bytes or as an empty frame. A
// second call succeeds without effect; on a closed stream or connection the flag is set but
// nothing is queued.
Error QuicStream::CloseWrite() {
  auto c = conn_.lock();
  if (!c) return Error::New("quic connection is gone");
  {
    std::lock_guard lk(c->mu_);
    if (fin_requested_) return {};
    fin_requested_ = true;
    if (closed_ || c->closed_) return {};
    c->send_queue_.push_back(id_);
  }
  c->Wake();
  return {};
}

// Discards unread data and returns its credit, then asks the peer to stop sending with code unless
// the stream already finished. Data arriving later is credited back in RecvStreamData, and Read
// fails from now on.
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

// ---------------------------------------------------------------------------
// Connection.

std::shared_ptr<QuicStream> QuicConn::StreamLocked(int64_t id) {
  // Null for unknown or already closed streams.
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void QuicConn::AddStreamLocked(const std::shared_ptr<QuicStream>& s) { streams_[s->id_] = s; }

// Extends the stream and connection receive windows by n, then wakes the loop; once the stream is
// closed only the connection window grows, which still counts the consumed bytes.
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

// Sends an application close if still open, then stops the loop. Dropping the last reference on
// the loop thread itself would make join deadlock, so that thread detaches instead; the ngtcp2 and
// GnuTLS handles are freed last.
QuicConn::~QuicConn() {
  {
    std::lock_guard lk(mu_);
    // Code 0 and no reason; the close packet waits in pending_close_, which the loop still sends
    // after stop_ is set.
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

// Polls the context every kCtxPoll, or until its deadline, because the Context cannot signal cv_;
// returns false only when the context ends first.
bool QuicConn::WaitClosed(const base::Context& ctx) const {
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (ctx.Done()) return false;
    auto until = Clock::now() + kCtxPoll;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    cv_.wait_until(lk, until);
  }
  return true;
}

void QuicConn::SetClosedLocked(Error err) {
  // Only the first close counts: later failures never overwrite close_err_. Notifying every
  // stream's cv_ and the connection's cv_ lets blocked Read, Write, OpenStream, AcceptStream and
  // Dial see closed_.
  if (closed_) return;
  closed_ = true;
  close_err_ = std::move(err);
  for (auto& [id, s] : streams_) s->cv_.notify_all();
  cv_.notify_all();
}

// Builds a CONNECTION_CLOSE packet now and keeps it in pending_close_ for the next flush; none is
// built while the library is already closing or draining. The connection counts as closed at once,
// before the packet leaves.
void QuicConn::CloseLocked(uint64_t code, std::string_view reason, bool app) {
  if (closed_) return;
  // Set even for an empty reason, so LocalCloseReason has a value exactly when the close was
  // local.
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
    // The path written here goes unused; FlushLocked sends pending_close_ on the connection's
    // current path.
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf, &ccerr, NowTs());
    if (n > 0) pending_close_.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  std::string text = "quic connection closed (local)";
  if (!reason.empty()) text += ": " + std::string(reason);
  SetClosedLocked(Error::New(text));
}

void QuicConn::CloseWithError(uint64_t code, std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    // Applies the close under the lock, then wakes the loop so the close packet goes out.
    CloseLocked(code, reason, true);
  }
  Wake();
}

// FailLocked ends the connection after a fatal library error, telling the
// peer why when the protocol allows it.
void QuicConn::FailLocked(int liberr) {
  if (closed_) return;
  // Closing or draining means the peer closed: its code and reason come from ngtcp2, and nothing
  // is sent back. A recorded certificate or ALPN failure takes priority as the message.
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    std::string text;
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      // Only application-level peer reasons are exposed through PeerCloseReason.
      peer_reason_ = reason;
      text = "quic connection closed by peer: application error " + std::to_string(ccerr.error_code);
    } else {
      text = "quic connection closed by peer: transport error " + std::to_string(ccerr.error_code);
    }
    if (!reason.empty()) text += ": " + reason;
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
  // For other errors the message is verify_error_ when a TLS hook set one, otherwise the library
  // text.
  std::string text = verify_error_;
  if (text.empty()) {
    text = liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "quic handshake timed out"
                                                  : std::string("quic connection failed: ") + ngtcp2_strerror(liberr);
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A TLS alert goes out as a crypto error so the peer learns the TLS reason; otherwise the
  // library error is mapped to a transport code.
  uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  // After a handshake timeout no close packet is built; the connection is only marked closed.
  if (liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf, &ccerr, NowTs());
    if (n > 0) pending_close_.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  SetClosedLocked(Error::New(text));
}

// Server path: feeds one datagram to the connection, and replies go out when the server loop next
// flushes.
void QuicConn::OnDatagram(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  std::lock_guard lk(mu_);
  if (closed_ || !conn_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, NowTs());
  if (rv != 0) FailLocked(rv);
}

// Earliest ngtcp2 timer, capped at one hour ahead; closed connections report that far time so they
// never shorten the server's poll.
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
  // Returns early when no timer is due, since both loops call this on every pass, not only at
  // expiry.
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) FailLocked(rv);
}

// A closed connection is done only once its close packet has been handed to send.
bool QuicConn::Finished() {
  std::lock_guard lk(mu_);
  return closed_ && pending_close_.empty();
}

void QuicConn::Flush(const SendFn& send) {
  std::lock_guard lk(mu_);
  FlushLocked(send);
}

// Writes packets until ngtcp2 has nothing more, at most 512 per call. Each pass takes the first
// stream in send_queue_ with unsent bytes or an unsent FIN, dropping entries that have neither;
// with no such stream it writes a packet of acks, control frames and retransmissions. On a closed
// connection it only sends the pending close packet, once.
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
      // Points vec at the unsent tail of the chunk holding sent_, one chunk per call. Example:
      // chunks of 100 and 50 at base 0 with sent_ 120 give the second chunk, offset 20, length 30.
      // With everything sent, vec stays empty and only a FIN goes.
      ngtcp2_vec vec{nullptr, 0};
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
      // The FIN flag is set only when this vec reaches queued_end_, so it rides with the last
      // chunk.
      bool last = off + vec.len == s->queued_end_;
      uint32_t flags = (s->fin_requested_ && last) ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, buf, sizeof buf, &datalen, flags, s->id_, &vec,
                                    vec.len ? 1 : 0, ts);
      if (n < 0) {
        // Flow-control blocked: the stream stays parked until ExtendMaxStreamData re-queues it.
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
        // FailLocked sets closed_ and may queue a close packet, which the recursive call sends
        // before returning.
        FailLocked(static_cast<int>(n));
        FlushLocked(send);
        return;
      }
      if (datalen >= 0) {
        // datalen is how many stream bytes fit in the packet, possibly fewer than vec.len; the
        // entry stays at the front of send_queue_, so the next pass continues this stream.
        s->sent_ += static_cast<uint64_t>(datalen);
        // The FIN counts as sent only when every queued byte went out in a FIN-flagged write.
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
    // Zero means nothing more to send this round.
    if (n == 0) break;
    send(ps.path, buf, static_cast<size_t>(n));
  }
  // Records when packets were last sent, for ngtcp2's pacing.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// Opens a local bidirectional stream, waiting while the peer's stream limit is used up;
// ExtendMaxLocalStreams notifies cv_ when it grows, and kCtxPoll bounds each wait so ctx is
// re-checked.
Result<std::shared_ptr<QuicStream>> QuicConn::OpenStream(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return close_err_;
    if (Error err = ctx.Err()) return err;
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::shared_ptr<QuicStream>(new QuicStream(weak_from_this(), id));
      AddStreamLocked(s);
      return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return LibError("quic open stream", rv);
    auto until = Clock::now() + kCtxPoll;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    cv_.wait_until(lk, until);
  }
}

// Hands out peer-opened streams in arrival order; queued streams are still returned after a close,
// and the close error comes only once the queue is empty.
Result<std::shared_ptr<QuicStream>> QuicConn::AcceptStream(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!accept_queue_.empty()) {
      auto s = accept_queue_.front();
      accept_queue_.pop_front();
      return s;
    }
    if (closed_) return close_err_;
    if (Error err = ctx.Err()) return err;
    auto until = Clock::now() + kCtxPoll;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    cv_.wait_until(lk, until);
  }
}

// Client thread: each pass waits in ppoll for the socket, the waker, or the next ngtcp2 timer (at
// most one second), reads every pending datagram, handles timers, then flushes. It exits once
// stop_ is set and the close packet is gone, or when Finished; send retries only on EINTR.
void QuicConn::RunClientLoop() {
  auto send = [this](const ngtcp2_path&, const uint8_t* data, size_t len) {
    ssize_t rv;
    do {
      rv = ::send(fd_, data, len, 0);
    } while (rv < 0 && errno == EINTR);
  };
  uint8_t buf[65536];
  Flush(send);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // After the destructor sets stop_, one more pass may be needed to send the close packet.
      if (stop_ && pending_close_.empty()) break;
    }
    if (Finished()) break;
    auto expiry = NextExpiry();
    auto now = Clock::now();
    auto wait =
        expiry > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - now) : std::chrono::nanoseconds(0);
    wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1));
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {waker_->fd, POLLIN, 0}};
    int pr = ppoll(pfd, 2, &ts, nullptr);
    if (pr < 0 && errno != EINTR) break;
    if (pfd[1].revents & POLLIN) waker_->Drain();
    if (pfd[0].revents & (POLLIN | POLLERR)) {
      for (;;) {
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
          if (errno == EINTR) continue;
          // On a connected UDP socket an ICMP port-unreachable shows up as ECONNREFUSED, which
          // ends the connection with a dial error naming the remote address.
          if (errno == ECONNREFUSED) {
            std::lock_guard lk(mu_);
            SetClosedLocked(Error::New("quic dial " + remote_text_ + ": connection refused"));
          }
          break;
        }
        std::lock_guard lk(mu_);
        if (closed_ || !conn_) break;
        // Packets come from the connected peer, so the connection's current path is used as is.
        ngtcp2_path path = *ngtcp2_conn_get_path(conn_);
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, static_cast<size_t>(n), NowTs());
        if (rv != 0) FailLocked(rv);
      }
    }
    HandleExpiry();
    Flush(send);
  }
}

// Splits host:port; a bracketed host may contain colons, otherwise exactly one colon is allowed.
// Examples: "[::1]:443" gives ("::1", "443"); "a:b:c" fails with too many colons; ":80" gives ("",
// "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string a(address);
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    if (end == std::string::npos || end + 1 >= a.size() || a[end + 1] != ':')
      return Error::New("address " + a + ": missing port in address");
    return std::make_pair(a.substr(1, end - 1), a.substr(end + 2));
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return Error::New("address " + a + ": missing port in address");
  if (a.find(':') != colon) return Error::New("address " + a + ": too many colons in address");
  return std::make_pair(a.substr(0, colon), a.substr(colon + 1));
}

namespace {
void DefaultParams(ngtcp2_transport_params& params, const QUICConfig& cfg) {
  ngtcp2_transport_params_default(&params);
  // The peer may open only bidirectional streams, and the same receive window applies to streams
  // either side opens.
  params.initial_max_streams_bidi = cfg.MaxIncomingStreams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = cfg.StreamReceiveWindow;
  params.initial_max_stream_data_bidi_remote = cfg.StreamReceiveWindow;
  params.initial_max_data = cfg.ConnectionReceiveWindow;
  params.max_idle_timeout = Ns(cfg.MaxIdleTimeout);
}

void DefaultSettings(ngtcp2_settings& settings, const QUICConfig& cfg) {
  ngtcp2_settings_default(&settings);
  // initial_ts uses NowTs so library times share one base; zero or negative RTT and handshake
  // timeout keep ngtcp2's defaults.
  settings.initial_ts = NowTs();
  if (cfg.InitialRTT.count() > 0) settings.initial_rtt = Ns(cfg.InitialRTT);
  if (cfg.HandshakeTimeout.count() > 0) settings.handshake_timeout = Ns(cfg.HandshakeTimeout);
  settings.max_tx_udp_payload_size = kMaxPacket;
}
}  // namespace

// Resolves address, connects a UDP socket to it, sets up ngtcp2 and GnuTLS under the lock, starts
// the loop thread, then blocks until the handshake is confirmed, the connection closes, or ctx
// ends. On a ctx error it closes locally and returns that error.
Result<std::shared_ptr<QuicConn>> QuicConn::Dial(const base::Context& ctx, const std::string& address,
                                                 const QUICTLSConfig& tls, const QUICConfig& cfg) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error().Wrap("quic dial");
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Error::New("quic dial " + address + ": " + gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);

  auto c = std::shared_ptr<QuicConn>(new QuicConn());
  c->role_ = Role::Client;
  // Only the first getaddrinfo result is tried.
  c->fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c->fd_ < 0) return Error::New("quic dial " + address + ": socket: " + std::strerror(errno));
  // connect fixes the peer, so RunClientLoop can use send and the kernel reports ICMP errors on
  // the socket.
  if (::connect(c->fd_, res->ai_addr, res->ai_addrlen) != 0)
    return Error::New("quic dial " + address + ": " + std::strerror(errno));
  // The local address chosen by connect becomes the local side of the ngtcp2 path.
  sockaddr_storage local{};
  socklen_t locallen = sizeof local;
  if (::getsockname(c->fd_, reinterpret_cast<sockaddr*>(&local), &locallen) != 0)
    return Error::New("quic dial " + address + ": " + std::strerror(errno));
  c->waker_ = std::make_shared<Waker>();
  if (c->waker_->fd < 0) return Error::New(std::string("quic dial: eventfd: ") + std::strerror(errno));
  c->remote_text_ = AddrText(res->ai_addr);
  c->tlscfg_ = tls;
  c->verify_host_ = tls.ServerName.empty() ? host : tls.ServerName;
  c->tls_ = std::make_unique<Tls>();

  {
    std::lock_guard lk(c->mu_);
    ngtcp2_cid dcid, scid;
    // The client picks a random 18-byte destination ID and 16-byte source ID.
    dcid.datalen = 18;
    Random(dcid.data, dcid.datalen);
    scid.datalen = 16;
    Random(scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), locallen},
                     {res->ai_addr, static_cast<ngtcp2_socklen>(res->ai_addrlen)},
                     nullptr};
    ngtcp2_settings settings;
    DefaultSettings(settings, cfg);
    ngtcp2_transport_params params;
    DefaultParams(params, cfg);
    ngtcp2_callbacks cb = Callbacks::Make(Role::Client);
    int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, c.get());
    if (rv != 0) return LibError("quic dial", rv);
    if (cfg.KeepAlivePeriod.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn_, Ns(cfg.KeepAlivePeriod));

    gnutls_session_t session;
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
      return Error::New("quic dial: tls init failed");
    c->session_ = session;
    if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
      return Error::New("quic dial: tls configuration failed");
    c->tls_->ref.get_conn = Callbacks::ConnOfRef;
    // user_data points at this QuicConn so ConnOfRef and VerifyPeer can reach it.
    c->tls_->ref.user_data = c.get();
    gnutls_session_set_ptr(session, &c->tls_->ref);
    gnutls_certificate_credentials_t creds;
    // Extra roots replace the system store; without them SharedCreds gives the system roots, or an
    // empty store when verification is skipped.
    if (!tls.RootCAsPEM.empty()) {
      gnutls_certificate_allocate_credentials(&c->tls_->own_creds);
      gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.RootCAsPEM.data())),
                         static_cast<unsigned>(tls.RootCAsPEM.size())};
      if (gnutls_certificate_set_x509_trust_mem(c->tls_->own_creds, &pem, GNUTLS_X509_FMT_PEM) < 0)
        return Error::New("quic dial: invalid root certificates");
      creds = c->tls_->own_creds;
    } else {
      creds = SharedCreds(!tls.InsecureSkipVerify);
    }
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
    if (!tls.NextProtos.empty()) {
      std::vector<gnutls_datum_t> protos;
      for (auto& p : tls.NextProtos)
        protos.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
      // GNUTLS_ALPN_MANDATORY makes GnuTLS fail the handshake when no offered protocol is agreed;
      // HandshakeCompleted checks the selection again.
      gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    }
    // SNI carries only host names, never IP literals.
    if (!c->verify_host_.empty() && !IsIPLiteral(c->verify_host_))
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, c->verify_host_.data(), c->verify_host_.size());
    gnutls_session_set_verify_function(session, Callbacks::VerifyPeer);
    ngtcp2_conn_set_tls_native_handle(c->conn_, session);
  }
  // The loop starts only after setup and gets a raw pointer, so the destructor must stop it before
  // c is freed.
  c->loop_ = std::thread(&QuicConn::RunClientLoop, c.get());

  std::unique_lock lk(c->mu_);
  // Callbacks notify cv_ on confirmation and close; kCtxPoll bounds each wait so ctx is
  // re-checked.
  while (!c->handshake_confirmed_ && !c->closed_) {
    if (Error err = ctx.Err()) {
      // The local close marks closed_; returning drops c, and its destructor lets the loop send
      // the close packet before joining it.
      c->CloseLocked(0, "", true);
      lk.unlock();
      c->Wake();
      return err;
    }
    auto until = Clock::now() + kCtxPoll;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    c->cv_.wait_until(lk, until);
  }
  if (c->closed_) {
    Error err = c->close_err_;
    lk.unlock();
    return err;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Server.

struct QuicServer::Creds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Loads the certificate and key, binds a UDP socket on ListenAddr, records the bound address (port
// 0 yields the real port in addr_), and starts Run. All accepted connections share this socket,
// creds_ and waker_.
Result<std::unique_ptr<QuicServer>> QuicServer::Listen(QuicServerConfig cfg) {
  auto srv = std::unique_ptr<QuicServer>(new QuicServer());
  srv->cfg_ = std::move(cfg);
  srv->creds_ = std::make_unique<Creds>();
  gnutls_certificate_allocate_credentials(&srv->creds_->cred);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(srv->cfg_.CertPEM.data()),
                      static_cast<unsigned>(srv->cfg_.CertPEM.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(srv->cfg_.KeyPEM.data()),
                     static_cast<unsigned>(srv->cfg_.KeyPEM.size())};
  int rv = gnutls_certificate_set_x509_key_mem(srv->creds_->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Error::New(std::string("quic listen: certificate: ") + gnutls_strerror(rv));

  auto hp = SplitHostPort(srv->cfg_.ListenAddr);
  if (!hp.ok()) return hp.error().Wrap("quic listen");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return Error::New("quic listen " + srv->cfg_.ListenAddr + ": " + gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  srv->fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (srv->fd_ < 0 || ::bind(srv->fd_, res->ai_addr, res->ai_addrlen) != 0)
    return Error::New("quic listen " + srv->cfg_.ListenAddr + ": " + std::strerror(errno));
  sockaddr_storage local{};
  socklen_t locallen = sizeof local;
  ::getsockname(srv->fd_, reinterpret_cast<sockaddr*>(&local), &locallen);
  // HandlePacket uses these raw bytes as the local side of each connection's path.
  srv->local_sa_.assign(reinterpret_cast<uint8_t*>(&local), reinterpret_cast<uint8_t*>(&local) + locallen);
  srv->addr_ = AddrText(reinterpret_cast<sockaddr*>(&local));
  srv->waker_ = std::make_shared<Waker>();
  srv->loop_ = std::thread(&QuicServer::Run, srv.get());
  return srv;
}

QuicServer::~QuicServer() {
  // Close joins the loop before the socket is closed.
  Close();
  if (fd_ >= 0) ::close(fd_);
}

// Sends every connection an application close, then stops and joins Run, which flushes those
// packets once on exit. A second call returns at once. Afterwards the tables are emptied and each
// cid_hook_ cleared, since the hook captures this server.
void QuicServer::Close() {
  std::vector<std::shared_ptr<QuicConn>> conns;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    conns = conns_;
  }
  // Tell the clients first; the loop sends these on its way out.
  for (auto& c : conns) c->CloseWithError(0, "server closed");
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  waker_->Wake();
  if (loop_.joinable()) loop_.join();
  // Connections are dropped outside our mutex: their destructor takes their
  // own, and the loop takes the two the other way round.
  std::map<std::string, std::shared_ptr<QuicConn>> byCid;
  std::deque<std::shared_ptr<QuicConn>> ready;
  std::vector<std::shared_ptr<QuicConn>> announced;
  conns.clear();
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
    byCid.swap(by_cid_);
    ready.swap(ready_);
    announced.swap(announced_);
  }
  // Clearing the hook under the connection mutex means no callback can later reach this server
  // through it.
  for (auto& c : conns) {
    std::lock_guard lk(c->mu_);
    c->cid_hook_ = nullptr;
  }
}

// Returns connections whose handshake completed, in the order Run announced them; queued ones are
// handed out before stop_ is reported.
Result<std::shared_ptr<QuicConn>> QuicServer::Accept(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!ready_.empty()) {
      auto c = ready_.front();
      ready_.pop_front();
      return c;
    }
    if (stop_) return Error::New("quic server closed");
    if (Error err = ctx.Err()) return err;
    auto until = Clock::now() + kCtxPoll;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    cv_.wait_until(lk, until);
  }
}

// Routes a datagram by its destination connection ID: known IDs go to their connection, and a
// valid Initial for an unknown ID creates a server connection. Other packets are dropped silently.
void QuicServer::HandlePacket(const uint8_t* data, size_t len, const sockaddr* from, unsigned fromlen) {
  ngtcp2_version_cid vc;
  // 16 is the length taken for short-header IDs, matching the 16-byte scid this server generates
  // below.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, 16);
  if (rv != 0) return;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<QuicConn> c;
  {
    std::lock_guard lk(mu_);
    auto it = by_cid_.find(dcid);
    if (it != by_cid_.end()) c = it->second;
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(local_sa_.data()), static_cast<ngtcp2_socklen>(local_sa_.size())},
                   {const_cast<sockaddr*>(from), static_cast<ngtcp2_socklen>(fromlen)},
                   nullptr};
  if (c) {
    c->OnDatagram(path, data, len);
    return;
  }
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept rejects anything that is not a usable client Initial.
  if (ngtcp2_accept(&hd, data, len) != 0) return;

  c = std::shared_ptr<QuicConn>(new QuicConn());
  c->role_ = QuicConn::Role::Server;
  // Sharing the server's waker means stream activity on c wakes Run.
  c->waker_ = waker_;
  c->remote_text_ = AddrText(from);
  c->tls_ = std::make_unique<QuicConn::Tls>();
  // The hook keeps only a weak pointer, so the function stored inside c never holds c alive
  // through itself.
  c->cid_hook_ = [this, w = std::weak_ptr<QuicConn>(c)](const std::string& cid, bool add) {
    std::lock_guard lk(mu_);
    if (!add) {
      by_cid_.erase(cid);
    } else if (auto sc = w.lock()) {
      by_cid_[cid] = sc;
    }
  };
  // c's mutex is held through setup and the first read so callbacks run under it as they do
  // elsewhere; the server mutex is taken inside it, the same order Run uses. Any setup failure
  // drops c before it is registered.
  std::lock_guard clk(c->mu_);
  ngtcp2_cid scid;
  scid.datalen = 16;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  DefaultSettings(settings, cfg_.Quic);
  ngtcp2_transport_params params;
  DefaultParams(params, cfg_.Quic);
  // original_dcid and the reset token are server-only transport parameters; the client checks
  // original_dcid against the ID it sent.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_callbacks cb = QuicConn::Callbacks::Make(QuicConn::Role::Server);
  // The client's source ID becomes our destination ID.
  rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get());
  if (rv != 0) return;
  gnutls_session_t session;
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return;
  c->session_ = session;
  if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
    return;
  c->tls_->ref.get_conn = QuicConn::Callbacks::ConnOfRef;
  c->tls_->ref.user_data = c.get();
  gnutls_session_set_ptr(session, &c->tls_->ref);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds_->cred);
  std::vector<gnutls_datum_t> protos;
  for (auto& p : cfg_.NextProtos)
    protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  if (!protos.empty()) {
    gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE);
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       QuicConn::Callbacks::ServerAlpnHook);
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, session);
  {
    std::lock_guard lk(mu_);
    // Both the client-chosen dcid and our scid route to c, since the client switches to our scid
    // after the first reply.
    by_cid_[dcid] = c;
    by_cid_[std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)] = c;
    conns_.push_back(c);
  }
  ngtcp2_pkt_info pi{};
  // The first Initial is fed in here; replies go out on the loop's next flush.
  rv = ngtcp2_conn_read_pkt(c->conn_, &path, &pi, data, len, NowTs());
  if (rv != 0) c->FailLocked(rv);
}

// Server loop: each pass handles timers and flushes every connection, announces each newly
// completed handshake to Accept once, and drops finished connections from all tables. It then
// polls for up to a second or until the earliest timer. On stop it flushes once so the close
// packets queued by Close go out.
void QuicServer::Run() {
  uint8_t buf[65536];
  auto send = [this](const ngtcp2_path& path, const uint8_t* data, size_t len) {
    ssize_t rv;
    do {
      rv = ::sendto(fd_, data, len, 0, path.remote.addr, path.remote.addrlen);
    } while (rv < 0 && errno == EINTR);
  };
  for (;;) {
    std::vector<std::shared_ptr<QuicConn>> conns;
    bool stopping;
    {
      std::lock_guard lk(mu_);
      stopping = stop_;
      conns = conns_;
    }
    if (stopping) {
      for (auto& c : conns) c->Flush(send);
      break;
    }
    // Flush, announce handshakes, and drop finished connections.
    auto next = Clock::now() + std::chrono::seconds(1);
    std::vector<std::shared_ptr<QuicConn>> done;
    for (auto& c : conns) {
      c->HandleExpiry();
      c->Flush(send);
      bool ready;
      {
        std::lock_guard clk(c->mu_);
        ready = c->handshake_completed_;
      }
      // Finished means closed with the close packet already sent.
      if (c->Finished()) {
        done.push_back(c);
        continue;
      }
      next = std::min(next, c->NextExpiry());
      std::lock_guard lk(mu_);
      // announced_ keeps a connection from reaching Accept twice across passes.
      if (ready && std::find(announced_.begin(), announced_.end(), c) == announced_.end()) {
        announced_.push_back(c);
        ready_.push_back(c);
        cv_.notify_all();
      }
    }
    if (!done.empty()) {
      std::lock_guard lk(mu_);
      for (auto& c : done) {
        conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
        announced_.erase(std::remove(announced_.begin(), announced_.end(), c), announced_.end());
        // Removes every ID mapped to c, including ones the hook registered later.
        for (auto it = by_cid_.begin(); it != by_cid_.end();) {
          it = it->second == c ? by_cid_.erase(it) : std::next(it);
        }
      }
    }
    // Hooks are cleared outside the server mutex, keeping the lock order noted in Close.
    for (auto& c : done) {
      std::lock_guard clk(c->mu_);
      c->cid_hook_ = nullptr;
    }
    auto now = Clock::now();
    auto wait =
        next > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(next - now) : std::chrono::nanoseconds(0);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {waker_->fd, POLLIN, 0}};
    int pr = ppoll(pfd, 2, &ts, nullptr);
    if (pr < 0 && errno != EINTR) break;
    if (pfd[1].revents & POLLIN) waker_->Drain();
    if (pfd[0].revents & POLLIN) {
      // At most 256 datagrams per pass, so timers and flushing still get a turn under heavy input.
      for (int i = 0; i < 256; i++) {
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) break;
        HandlePacket(buf, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from), fromlen);
      }
    }
  }
}

}  // namespace zel::mesh
