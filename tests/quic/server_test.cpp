// The server's life cycle where it can go wrong: a failed Listen, Close
// twice, Accept released by Close and by a cancel.
#include "quic/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testfabric/test_fabric_server.h"

namespace zel::quic {
namespace {

using namespace std::chrono_literals;
constexpr auto kGenerous = 20s;

QuicServerConfig ConfigWithCert() {
  auto cert = testfabric::GenerateSelfSignedCert();
  EXPECT_TRUE(cert.ok());
  QuicServerConfig cfg;
  cfg.CertPEM = cert->CertPEM;
  cfg.KeyPEM = cert->KeyPEM;
  cfg.NextProtos = {testfabric::kFabricALPN};
  return cfg;
}

TEST(QuicServer, BusyAddressIsAnErrorNotACrash) {
  QuicServerConfig cfg = ConfigWithCert();
  auto first = QuicServer::Listen(cfg);
  ASSERT_TRUE(first.ok()) << first.error().message();
  cfg.ListenAddr = (*first)->Addr();
  // The failed server is destroyed inside Listen; that used to crash.
  auto second = QuicServer::Listen(cfg);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find(cfg.ListenAddr), std::string::npos) << second.error().message();
  // The tools' server on the same busy address: an error, not a crash in
  // its Close.
  testfabric::ServerOptions opts;
  opts.ListenAddr = cfg.ListenAddr;
  auto tool = testfabric::TestFabricServer::Start(opts);
  ASSERT_FALSE(tool.ok());
  EXPECT_NE(tool.error().message().find("quic listen " + cfg.ListenAddr), std::string::npos) << tool.error().message();
  opts.ListenAddr = "127.0.0.1:99999";
  tool = testfabric::TestFabricServer::Start(opts);
  ASSERT_FALSE(tool.ok());
  EXPECT_NE(tool.error().message().find("invalid port 99999"), std::string::npos) << tool.error().message();
  (*first)->Close();
  (*first)->Close();
}

TEST(QuicServer, AcceptIsReleasedByCloseAndByCancel) {
  auto srv = QuicServer::Listen(ConfigWithCert());
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto ctx = base::Context::Background().WithCancel();
  auto cancelled = std::async(std::launch::async, [&] { return (*srv)->Accept(ctx).ok(); });
  std::this_thread::sleep_for(5ms);
  ctx.Cancel();
  ASSERT_EQ(cancelled.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  auto closed = std::async(std::launch::async, [&] { return (*srv)->Accept(base::Context::Background()); });
  std::this_thread::sleep_for(5ms);
  (*srv)->Close();
  ASSERT_EQ(closed.wait_for(kGenerous), std::future_status::ready);
  auto got = closed.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "quic server closed");
}

}  // namespace
}  // namespace zel::quic
