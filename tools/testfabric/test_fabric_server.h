// A fabric peer for tests and demos: a QUIC server on loopback with a
// self-signed certificate made at start-up. It answers pings, forwards
// control requests on stream 3 to a pluggable handler, can open streams
// toward its clients (reverse hello, forwarded requests), and misbehaves on
// request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fabric/frame.h"
#include "quic/quic.h"

namespace zel::testfabric {

inline constexpr const char* kFabricALPN = "zel-fabric-data-session-v1";
inline constexpr const char* kReverseHelloPrefix = "zel-fabric-reverse-hello-v1:";

// SelfSignedCert is an ECDSA P-256 certificate valid for "localhost",
// 127.0.0.1 and ::1.
struct SelfSignedCert {
  std::string CertPEM;
  std::string KeyPEM;
  std::string DER;
  std::string SHA256Hex;  // pin form: 64 lower-case hex digits
};
base::Result<SelfSignedCert> GenerateSelfSignedCert(const std::string& commonName = "localhost");

// Mode is how the server answers frames on the streams clients open.
enum class Mode {
  Normal,         // pongs for pings, control answers on stream 3
  Silent,         // reads everything, answers nothing
  WrongSequence,  // answers carry the request's sequence + 1
  Garbage,        // answers with bytes that are not a frame
  Oversized,      // answers with a header announcing a 2 GiB payload
};

struct ServerOptions {
  std::string ListenAddr = "127.0.0.1:0";
  std::vector<std::string> ALPN = {kFabricALPN};
  quic::QUICConfig Quic{};
  // Cert is the certificate to serve; unset: a fresh one. A restart with the
  // same certificate and address keeps its pin but not its ticket key.
  std::optional<SelfSignedCert> Cert{};
};

class TestFabricServer {
 public:
  // ControlHandler answers one control request (the data frame on stream 3)
  // with the answer's payload.
  using ControlHandler = std::function<std::string(const fabric::Frame& request)>;

  static base::Result<std::unique_ptr<TestFabricServer>> Start(ServerOptions opts = {});
  ~TestFabricServer();

  std::string Addr() const;  // "127.0.0.1:port"
  const SelfSignedCert& Cert() const { return cert_; }
  std::string CertSHA256() const { return cert_.SHA256Hex; }

  void SetMode(Mode mode) { mode_.store(mode); }
  void SetControlHandler(ControlHandler handler);

  // Connections accepted so far, in order.
  std::vector<std::shared_ptr<quic::QuicConn>> Connections() const;
  // WaitConnections waits until at least n connections were accepted.
  bool WaitConnections(size_t n, base::Duration timeout) const;
  // Peer ids announced by clients' reverse hellos, in arrival order.
  std::vector<std::string> ReverseHellos() const;
  bool WaitReverseHellos(size_t n, base::Duration timeout) const;
  // Streams clients opened and frames they sent, over all connections.
  size_t StreamsAccepted() const { return streams_accepted_.load(); }
  size_t FramesReceived() const { return frames_received_.load(); }
  // EarlyDataStreams counts the streams clients opened in 0-RTT data.
  size_t EarlyDataStreams() const;

  // Exchange opens a stream toward the client on conn, sends the frames,
  // and reads one answer frame, all within timeout.
  base::Result<fabric::Frame> Exchange(const std::shared_ptr<quic::QuicConn>& conn,
                                       const std::vector<fabric::Frame>& frames, base::Duration timeout);
  // SendReverseHello sends a reverse hello for peerID toward the client and
  // returns its answer.
  base::Result<fabric::Frame> SendReverseHello(const std::shared_ptr<quic::QuicConn>& conn, const std::string& peerID,
                                               base::Duration timeout);

  // Close stops serving, closes every connection and joins every thread.
  void Close();

 private:
  TestFabricServer() = default;
  void AcceptConns();
  void ServeConn(std::shared_ptr<quic::QuicConn> conn);
  void ServeStream(std::shared_ptr<quic::QuicStream> stream);
  void Spawn(std::function<void()> fn);
  base::Error Answer(quic::QuicStream& stream, fabric::Frame answer);

  SelfSignedCert cert_;
  std::unique_ptr<quic::QuicServer> server_;
  std::atomic<Mode> mode_{Mode::Normal};
  std::atomic<size_t> streams_accepted_{0};
  std::atomic<size_t> frames_received_{0};
  base::Context ctx_ = base::Context::Background().WithCancel();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  ControlHandler control_;
  std::vector<std::shared_ptr<quic::QuicConn>> conns_;
  std::vector<std::string> hellos_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace zel::testfabric
