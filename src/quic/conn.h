// QUIC connections and streams over ngtcp2 + GnuTLS. A QuicConn is driven by
// an event loop (its own thread for a dialled connection, the server's thread
// for an accepted one); every other thread talks to it through blocking,
// deadline-aware stream calls. One mutex per connection guards the library's
// state; the library's callbacks run under it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "fabric/frame.h"
#include "quic/config.h"

struct ngtcp2_conn;
struct ngtcp2_path;
struct gnutls_session_int;
struct sockaddr;

namespace zel::quic {

class QuicConn;

// Waker is an eventfd that lets other threads interrupt a loop's poll. It is
// shared so that a connection can still poke it after its server stopped.
struct Waker {
  int fd = -1;
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake() const;
  void Drain() const;
};

class QuicStream : public fabric::ByteReader, public fabric::ByteWriter {
 public:
  using TimePoint = base::Clock::time_point;

  int64_t ID() const { return id_; }

  // Read waits for data until the read deadline; end of stream is ErrEOF.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Write queues all of data, waiting for buffer room until the write
  // deadline; it reports n or an error, never a partial count.
  base::Result<size_t> Write(const char* data, size_t n) override;

  // Deadlines apply to calls already waiting too; nullopt means none.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  void SetWriteDeadline(std::optional<TimePoint> deadline);

  // CloseWrite ends the send side (FIN after the queued data).
  base::Error CloseWrite();
  // CancelRead tells the peer to stop sending (STOP_SENDING) and fails
  // pending and later reads.
  void CancelRead(uint64_t code);

  ~QuicStream() override = default;

 private:
  friend class QuicConn;
  QuicStream(std::weak_ptr<QuicConn> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}

  std::weak_ptr<QuicConn> conn_;
  int64_t id_;
  // Everything below is guarded by the connection's mutex.
  std::condition_variable cv_;
  std::string rbuf_;
  size_t rpos_ = 0;
  bool fin_received_ = false;
  bool read_canceled_ = false;
  base::Error read_err_;  // peer reset
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
  // Send buffer: chunks stay put until acknowledged (the library keeps
  // pointers into them). Offsets count from the stream's start.
  std::deque<std::string> chunks_;
  uint64_t chunks_base_ = 0;  // offset of chunks_.front()
  uint64_t queued_end_ = 0;   // offset after the last queued byte
  uint64_t sent_ = 0;         // bytes handed to the library
  uint64_t acked_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool blocked_ = false;   // flow-control blocked until the peer extends credit
  base::Error write_err_;  // peer stop-sending
  bool closed_ = false;    // the library is done with the stream
};

// QuicConn is one QUIC connection, client or server side.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // OpenStream opens a bidirectional stream, waiting for the handshake and
  // the peer's stream credit until ctx ends. With early, on a connection
  // dialled with early data, it does not wait for the handshake: what the
  // stream carries until then goes in 0-RTT data.
  base::Result<std::shared_ptr<QuicStream>> OpenStream(const base::Context& ctx, bool early = false);
  // AcceptStream waits for a stream opened by the peer; it fails once the
  // connection has closed or ctx ends.
  base::Result<std::shared_ptr<QuicStream>> AcceptStream(const base::Context& ctx);

  // CloseWithError closes with an application error code and reason; later
  // calls do nothing.
  void CloseWithError(uint64_t code, std::string_view reason);

  bool Closed() const;
  // CloseError is why the connection ended (empty while open).
  base::Error CloseError() const;
  // LocalCloseReason is the reason of our own application close, if any.
  std::optional<std::string> LocalCloseReason() const;
  // PeerCloseReason is the reason of the peer's application close, if any.
  std::optional<std::string> PeerCloseReason() const;
  std::string RemoteAddr() const { return remote_text_; }
  // WaitClosed waits until the connection has closed or ctx ends.
  bool WaitClosed(const base::Context& ctx) const;
  // SessionTicket is the newest ticket the server issued on this connection
  // (empty when none), with the limits early data must keep to, and sets
  // *expires (Unix seconds) to when the server stops taking it. It resumes
  // the session: a secret, never to be logged.
  std::string SessionTicket(int64_t* expires) const;
  // EarlyDataStreams counts, on the server side, the streams the client
  // opened in 0-RTT data.
  size_t EarlyDataStreams() const;

  // Dial connects to host:port and completes the handshake, bounded by ctx
  // and cfg.HandshakeTimeout. Verification failures carry the verifier's
  // text, e.g. "quic peer certificate fingerprint mismatch".
  static base::Result<std::shared_ptr<QuicConn>> Dial(const base::Context& ctx, const std::string& address,
                                                      const QUICTLSConfig& tls, const QUICConfig& cfg);

 private:
  friend class QuicStream;
  friend class QuicServer;
  struct Callbacks;
  struct Events;
  struct TlsHooks;
  struct Tls;
  QuicConn() = default;

  using SendFn = std::function<void(const ngtcp2_path& path, const uint8_t* data, size_t len)>;
  enum class Role { Client, Server };

  // Loop side.
  void OnDatagram(const ngtcp2_path& path, const uint8_t* data, size_t len);
  void Flush(const SendFn& send);
  base::Clock::time_point NextExpiry();
  void HandleExpiry();
  bool Finished();  // closed and nothing left to send
  void Wake() const;
  void RunClientLoop();
  // SendClientDatagram sends on the client's connected socket.
  void SendClientDatagram(const ngtcp2_path& path, const uint8_t* data, size_t len);

  // All below run with mu_ held.
  void FlushLocked(const SendFn& send);
  // FlushWrittenLocked sends what a writer just queued from the writer's
  // own thread on a client connection (the loop still learns the new
  // timers from its wake-up); a server's connections leave it to the loop.
  void FlushWrittenLocked();
  void SetClosedLocked(base::Error err);
  void CloseLocked(uint64_t code, std::string_view reason, bool app);
  void FailLocked(int liberr);
  // WaitHandshake waits until the handshake has completed; it fails with
  // the connection's close error or ctx's error.
  base::Error WaitHandshake(const base::Context& ctx) const;
  // EarlyDoneLocked settles a client's early data when the handshake
  // completes: refused data is queued again on fresh streams.
  int EarlyDoneLocked();
  std::shared_ptr<QuicStream> StreamLocked(int64_t id);
  void AddStreamLocked(const std::shared_ptr<QuicStream>& s);
  void ConsumedLocked(QuicStream& s, size_t n);
  bool WaitLocked(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  std::optional<base::Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // handshake, accept queue, stream credit, close
  Role role_ = Role::Client;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* session_ = nullptr;
  std::unique_ptr<Tls> tls_;
  QUICTLSConfig tlscfg_;
  std::string verify_host_;
  std::string verify_error_;  // set by the certificate check when it refuses
  bool handshake_completed_ = false;
  // Early data: the server's limits it was sent under (client), the
  // streams opened with it (server), the library dropping refused streams.
  bool early_ = false;
  std::array<uint64_t, 7> early_params_{};
  size_t early_streams_ = 0;
  bool dropping_early_ = false;
  std::string ticket_;
  int64_t ticket_expires_ = 0;
  uint32_t ticket_lifetime_ = 0;  // of the ticket being read
  bool closed_ = false;
  base::Error close_err_;
  std::optional<std::string> local_reason_;
  std::optional<std::string> peer_reason_;
  std::string pending_close_;  // the CONNECTION_CLOSE datagram still to send
  std::map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::deque<std::shared_ptr<QuicStream>> accept_queue_;
  std::deque<int64_t> send_queue_;  // streams with data or a FIN to send
  std::string remote_text_;
  std::function<void(const std::string& cid, bool add)> cid_hook_;  // server routing

  // Client loop: a connected UDP socket, its thread. The waker is the
  // client loop's own or the server's.
  int fd_ = -1;
  std::shared_ptr<Waker> waker_;
  bool stop_ = false;
  std::thread loop_;
};

// SystemTrustLoads counts the times this process read the system's trusted
// roots: at most once, and only when a dial verified a chain against them.
int SystemTrustLoads();

// OpenLibraries opens the QUIC and TLS libraries now rather than at the first
// dial or listen; once per process, the same error every time it fails.
base::Error OpenLibraries();

}  // namespace zel::quic
