// The QUIC layer on its own against the test fabric server: handshake with a
// pin check, frames both ways, flow control on large frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/encoding.h"
#include "fabric/frame.h"
#include "quic/pinned_tls.h"
#include "quic/quic.h"
#include "testfabric/test_fabric_server.h"

namespace zel::quic {
namespace {

using namespace std::chrono_literals;

TEST(QuicConn, PingPongAndLargeFrames) {
  auto srv = testfabric::TestFabricServer::Start();
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto conn = QuicConn::Dial(ctx, (*srv)->Addr(), PinnedTLS((*srv)->CertSHA256()), QUICConfig{});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto s = (*conn)->OpenStream(ctx);
  ASSERT_TRUE(s.ok()) << s.error().message();
  (*s)->SetReadDeadline(base::Clock::now() + 20s);
  for (uint64_t seq = 1; seq <= 3; seq++) {
    // 1 MiB pings cross several flow-control windows.
    fabric::Frame ping{
        .Type = fabric::FramePing, .Sequence = seq, .Payload = std::string(seq == 2 ? 1 << 20 : 26, 'p')};
    ASSERT_FALSE(fabric::WriteFrame(**s, ping));
    auto pong = fabric::ReadFrame(**s);
    ASSERT_TRUE(pong.ok()) << pong.error().message();
    EXPECT_EQ(pong->Type, fabric::FramePong);
    EXPECT_EQ(pong->Sequence, seq);
    EXPECT_EQ(pong->Payload, ping.Payload);
  }
}

TEST(QuicConn, PinMismatchFailsHandshakeWithVerifierText) {
  auto srv = testfabric::TestFabricServer::Start();
  ASSERT_TRUE(srv.ok());
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto conn = QuicConn::Dial(ctx, (*srv)->Addr(), PinnedTLS(std::string(64, '0')), QUICConfig{});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "pin mismatch");
}

TEST(QuicConn, OpeningAStreamAPeerDoesNotGrantEndsWithTheContext) {
  // A peer that completes the handshake but grants no stream: the open waits
  // for credit, and only its context ends the wait.
  testfabric::ServerOptions opts;
  opts.Quic.MaxIncomingStreams = 0;
  auto srv = testfabric::TestFabricServer::Start(opts);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto conn = QuicConn::Dial(ctx, (*srv)->Addr(), PinnedTLS((*srv)->CertSHA256()), QUICConfig{});
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  auto s = (*conn)->OpenStream(base::Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().message();
  EXPECT_NE(s.error().message().find("no stream credit"), std::string::npos) << s.error().message();

  // Without a deadline a cancel must end it: nothing else would.
  auto cancel = base::Context::Background().WithCancel();
  auto open = std::async(std::launch::async, [&] { return (*conn)->OpenStream(cancel); });
  auto accept = std::async(std::launch::async, [&] { return (*conn)->AcceptStream(cancel); });
  std::this_thread::sleep_for(5ms);
  cancel.Cancel();
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(accept.wait_for(20s), std::future_status::ready);
  auto opened = open.get();
  auto accepted = accept.get();
  ASSERT_FALSE(opened.ok());
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(base::Is(opened.error(), base::ErrCanceled)) << opened.error().message();
  EXPECT_TRUE(base::Is(accepted.error(), base::ErrCanceled)) << accepted.error().message();
}

TEST(QuicConn, CancelEndsADialWithoutDeadline) {
  // A UDP socket that never answers: the handshake cannot complete, and the
  // dial has no deadline but its handshake timeout (an hour here).
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  QUICConfig cfg;
  cfg.HandshakeTimeout = std::chrono::hours(1);
  auto cancel = base::Context::Background().WithCancel();
  auto dial = std::async(std::launch::async, [&] { return QuicConn::Dial(cancel, addr, PinnedTLS("x"), cfg); });
  std::this_thread::sleep_for(20ms);
  cancel.Cancel();
  ASSERT_EQ(dial.wait_for(20s), std::future_status::ready);
  auto got = dial.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
  ::close(fd);
}

}  // namespace
}  // namespace zel::quic
