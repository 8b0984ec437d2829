// Sessions are read by their callers, not by a thread of their own: a wait
// that ends early must not lose or tear the frame it was reading, and
// concurrent waiters must share the stream without mixing its bytes.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "quic/server.h"
#include "quic_test_util.h"

namespace zel::mesh {
namespace {

using namespace testing;

// ScriptedPeer accepts one connection and its first stream and then runs
// script on that stream.
class ScriptedPeer {
 public:
  using Script = std::function<void(quic::QuicStream&)>;

  static std::unique_ptr<ScriptedPeer> Start(Script script) {
    auto peer = std::unique_ptr<ScriptedPeer>(new ScriptedPeer());
    auto cert = testfabric::GenerateSelfSignedCert();
    EXPECT_TRUE(cert.ok());
    if (!cert.ok()) return nullptr;
    peer->pin_ = cert->SHA256Hex;
    quic::QuicServerConfig cfg;
    cfg.CertPEM = cert->CertPEM;
    cfg.KeyPEM = cert->KeyPEM;
    cfg.NextProtos = {testfabric::kFabricALPN};
    auto srv = quic::QuicServer::Listen(cfg);
    EXPECT_TRUE(srv.ok()) << srv.error().message();
    if (!srv.ok()) return nullptr;
    peer->server_ = std::move(*srv);
    peer->thread_ = std::thread([p = peer.get(), script = std::move(script)] {
      auto conn = p->server_->Accept(p->ctx_);
      if (!conn.ok()) return;
      auto stream = (*conn)->AcceptStream(p->ctx_);
      if (!stream.ok()) return;
      script(**stream);
      // Stay connected until the test ends.
      (void)(*conn)->WaitClosed(p->ctx_);
    });
    return peer;
  }
  ~ScriptedPeer() {
    ctx_.Cancel();
    server_->Close();
    thread_.join();
  }

  FabricTransportTarget Target() const {
    FabricTransportTarget t;
    t.PeerID = "scripted";
    t.Endpoint = server_->Addr();
    t.Transport = "quic";
    t.PeerCertSHA256 = pin_;
    return t;
  }

 private:
  ScriptedPeer() = default;
  std::unique_ptr<quic::QuicServer> server_;
  std::string pin_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::thread thread_;
};

fabric::Frame Pong(uint64_t seq, std::string payload) {
  return {.Type = fabric::FramePong, .Sequence = seq, .Payload = std::move(payload)};
}

void WriteRaw(quic::QuicStream& s, std::string_view bytes) { ASSERT_TRUE(s.Write(bytes.data(), bytes.size()).ok()); }

TEST(QuicSessionRead, EarlyEndedWaitsKeepTheFrameWhole) {
  const std::string payload(3000, 'p');
  const std::string first = fabric::EncodeFrame(Pong(1, payload)).value();
  std::latch rest(1);
  auto peer = ScriptedPeer::Start([&](quic::QuicStream& s) {
    // A frame cut inside its header and again inside its payload, with
    // pauses the client's waits run into.
    WriteRaw(s, first.substr(0, 5));
    rest.wait();
    WriteRaw(s, first.substr(5, 1000));
    std::this_thread::sleep_for(50ms);
    WriteRaw(s, first.substr(1005) + fabric::EncodeFrame(Pong(2, "two")).value() +
                    fabric::EncodeFrame(Pong(3, "three")).value());
  });
  ASSERT_TRUE(peer);
  auto tr = NewQUICFabricTransport();
  auto s = tr->Connect(Ctx(), peer->Target());
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE((*s)->Send(Ctx(), {.Type = fabric::FramePing, .Sequence = 1}));
  fabric::Frame got;

  // The caller's deadline passes with five bytes read.
  base::Error err = (*s)->Frames().Pop(base::Context::Background().WithTimeout(150ms), &got);
  EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded)) << err.message();
  // A poll finds no whole frame.
  EXPECT_FALSE((*s)->Frames().TryPop().has_value());
  EXPECT_FALSE((*s)->Errors().TryPop().has_value());
  // Cancelling the caller's context ends a wait at once, however long its
  // deadline.
  base::Context cancellable = Ctx().WithCancel();
  auto waiting = std::async(std::launch::async, [&] {
    fabric::Frame f;
    return (*s)->Frames().Pop(cancellable, &f);
  });
  std::this_thread::sleep_for(50ms);
  cancellable.Cancel();
  err = waiting.get();
  EXPECT_TRUE(Is(err, base::ErrCanceled)) << err.message();

  rest.count_down();
  // The second piece arrives, the wait ends before the third.
  err = (*s)->Frames().Pop(base::Context::Background().WithTimeout(20ms), &got);
  EXPECT_TRUE(Is(err, base::ErrDeadlineExceeded)) << err.message();

  ASSERT_FALSE((*s)->Frames().Pop(Ctx(), &got));
  EXPECT_EQ(got.Type, fabric::FramePong);
  EXPECT_EQ(got.Sequence, 1u);
  EXPECT_EQ(got.Payload, payload);
  std::optional<fabric::Frame> polled;
  ASSERT_TRUE(Eventually([&] { return (polled = (*s)->Frames().TryPop()).has_value(); }));
  EXPECT_EQ(polled->Sequence, 2u);
  EXPECT_EQ(polled->Payload, "two");
  ASSERT_FALSE((*s)->Frames().Pop(Ctx(), &got));
  EXPECT_EQ(got.Sequence, 3u);
  EXPECT_EQ(got.Payload, "three");
  EXPECT_FALSE((*s)->Closed());
  EXPECT_EQ((*s)->Errors().Size(), 0u);
  (void)(*s)->Close();
  (void)tr->Close();
}

TEST(QuicSessionRead, ConcurrentWaitersShareTheStream) {
  constexpr int kFrames = 40;
  std::latch go(1);
  auto peer = ScriptedPeer::Start([&](quic::QuicStream& s) {
    go.wait();
    for (int i = 1; i <= kFrames; ++i) {
      auto f = fabric::EncodeFrame(Pong(static_cast<uint64_t>(i), std::string(static_cast<size_t>(i) * 100, 'x')));
      WriteRaw(s, *f);
    }
    // The end of the stream reaches the waiter for errors.
    ASSERT_FALSE(s.CloseWrite());
  });
  ASSERT_TRUE(peer);
  auto tr = NewQUICFabricTransport();
  auto target = peer->Target();
  target.InboundBuffer = 4;
  auto s = tr->Connect(Ctx(), target);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE((*s)->Send(Ctx(), {.Type = fabric::FramePing, .Sequence = 1}));

  // Two frame waiters and an error waiter, all blocked before anything arrives.
  auto popAll = [&] {
    std::vector<uint64_t> seqs;
    for (;;) {
      fabric::Frame f;
      if ((*s)->Frames().Pop(Ctx(), &f)) return seqs;
      EXPECT_EQ(f.Payload, std::string(f.Sequence * 100, 'x'));
      seqs.push_back(f.Sequence);
    }
  };
  auto a = std::async(std::launch::async, popAll);
  auto b = std::async(std::launch::async, popAll);
  auto e = std::async(std::launch::async, [&] { return PopError(**s); });
  std::this_thread::sleep_for(50ms);
  go.count_down();

  std::vector<uint64_t> seqs = a.get();
  std::vector<uint64_t> more = b.get();
  seqs.insert(seqs.end(), more.begin(), more.end());
  std::sort(seqs.begin(), seqs.end());
  std::vector<uint64_t> want;
  for (int i = 1; i <= kFrames; ++i) want.push_back(static_cast<uint64_t>(i));
  EXPECT_EQ(seqs, want);
  auto endErr = e.get();
  ASSERT_TRUE(endErr.has_value());
  EXPECT_TRUE(Is(*endErr, fabric::ErrEOF)) << endErr->message();
  EXPECT_TRUE((*s)->Closed());
  (void)tr->Close();
}

}  // namespace
}  // namespace zel::mesh
