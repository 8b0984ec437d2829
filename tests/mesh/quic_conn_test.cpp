// The QUIC layer on its own against the test fabric server: handshake with a
// pin check, frames both ways, flow control on large frames.
#include "mesh/quic_conn.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "fabric/frame.h"
#include "testfabric/test_fabric_server.h"

namespace zel::mesh {
namespace {

using namespace std::chrono_literals;

// Builds a TLS config whose only server check is the pin. InsecureSkipVerify turns off chain
// verification, and the callback hashes the first certificate presented and compares the hex
// digest with pin, returning any mismatch as an error.
QUICTLSConfig PinnedTLS(const std::string& pin) {
  QUICTLSConfig tls;
  tls.NextProtos = {testfabric::kFabricALPN};
  tls.InsecureSkipVerify = true;
  tls.VerifyPeerCertificate = [pin](const std::vector<std::string>& certs) -> base::Error {
    if (certs.empty()) return base::Error::New("no cert");
    if (base::Sha256Hex(certs[0]) != pin) return base::Error::New("pin mismatch");
    return {};
  };
  return tls;
}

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
    // The pong echoes the payload byte for byte, so the large frame must arrive whole.
    EXPECT_EQ(pong->Payload, ping.Payload);
  }
}

TEST(QuicConn, PinMismatchFailsHandshakeWithVerifierText) {
  auto srv = testfabric::TestFabricServer::Start();
  ASSERT_TRUE(srv.ok());
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto conn = QuicConn::Dial(ctx, (*srv)->Addr(), PinnedTLS(std::string(64, '0')), QUICConfig{});
  ASSERT_FALSE(conn.ok());
  // The verifier's error text comes back unchanged as the Dial error message.
  EXPECT_EQ(conn.error().message(), "pin mismatch");
}

}  // namespace
}  // namespace zel::mesh
