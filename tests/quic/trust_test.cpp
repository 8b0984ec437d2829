// The system's trusted roots: read only when a dial verifies a chain against
// them, and then once per process however many dials need them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "base/encoding.h"
#include "quic/pinned_tls.h"
#include "quic/quic.h"
#include "testfabric/test_fabric_server.h"

namespace zel::quic {
namespace {

using namespace std::chrono_literals;

TEST(SystemTrust, PinnedDialsNeverReadTheSystemRoots) {
  // The count is process-wide and another test may have loaded the roots
  // already: the dials run in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto srv = testfabric::TestFabricServer::Start();
        if (!srv.ok()) std::_Exit(2);
        auto ctx = base::Context::Background().WithTimeout(20s);
        auto good = QuicConn::Dial(ctx, (*srv)->Addr(), PinnedTLS((*srv)->CertSHA256()), QUICConfig{});
        auto bad = QuicConn::Dial(ctx, (*srv)->Addr(), PinnedTLS(std::string(64, '0')), QUICConfig{});
        std::fprintf(stderr, "good=%s bad=%s loads=%d\n", good.ok() ? "ok" : good.error().message().c_str(),
                     bad.ok() ? "ok" : bad.error().message().c_str(), SystemTrustLoads());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "good=ok bad=pin mismatch loads=0");
}

TEST(SystemTrust, ChainChecksLoadTheRootsOnceForAllDials) {
  auto srv = testfabric::TestFabricServer::Start();
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  QUICTLSConfig platform;
  platform.NextProtos = {testfabric::kFabricALPN};
  platform.ServerName = "localhost";
  // Concurrent first dials: one load between them.
  std::vector<std::future<base::Result<std::shared_ptr<QuicConn>>>> dials;
  for (int i = 0; i < 4; i++)
    dials.push_back(std::async(std::launch::async, [&] {
      return QuicConn::Dial(base::Context::Background().WithTimeout(20s), (*srv)->Addr(), platform, QUICConfig{});
    }));
  for (auto& d : dials) {
    auto got = d.get();
    // The test server's certificate is self-signed: no system root vouches for it.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind("quic peer certificate verification failed: ", 0), 0u)
        << got.error().message();
  }
  EXPECT_EQ(SystemTrustLoads(), 1);
}

}  // namespace
}  // namespace zel::quic
