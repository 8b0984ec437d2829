// `update -dry-run` ends within its budget: a pinned peer that completes the
// handshake but never grants a stream, and endpoints that swallow every
// datagram, cannot hold it. The failure names the service and every endpoint
// tried.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sign/signing.h"
#include "sim/control_sim.h"
#include "support/sim_harness.h"
#include "testfabric/test_fabric_server.h"

namespace zel {
namespace {

using testsupport::SimHarness;

// Blackhole is a bound UDP socket nobody reads: datagrams to it vanish.
struct Blackhole {
  // fd stays -1 if socket fails; addr is the loopback address with the port the kernel chose.
  int fd = -1;
  std::string addr;
  Blackhole() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The zeroed sockaddr leaves port 0, so bind picks a free port, which getsockname then reads
    // back.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  // Closing the socket releases the port when the Blackhole goes away.
  ~Blackhole() { ::close(fd); }
};

std::string ControlRecords(const SimHarness& h, const std::vector<std::string>& addrs, const std::string& pin) {
  sign::RegistryRecordParams params;
  params.cluster_id = testsupport::kSimCluster;
  params.service = "control-api";
  for (size_t i = 0; i < addrs.size(); i++)
    params.endpoints.push_back(sign::RegistryEndpointParams{
        .endpoint_id = "control-" + std::to_string(i), .address = "quic://" + addrs[i], .cert_pin = pin});
  auto rec = sign::MakeSignedRegistryRecord(h.key(), params);
  EXPECT_TRUE(rec.ok()) << rec.error().message();
  if (!rec.ok()) return "";
  auto text = sign::EncodeRegistryRecords({*rec});
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(UpdateDryRunBudget, PeerGrantingNoStreamEndsWithinTheBudget) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  testfabric::ServerOptions opts;
  // Allowing zero incoming streams gives a peer that completes the handshake but never grants a
  // stream.
  opts.Quic.MaxIncomingStreams = 0;
  auto peer = testfabric::TestFabricServer::Start(opts);
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  const std::string records = ControlRecords(h, {(*peer)->Addr()}, (*peer)->CertSHA256());
  {
    SCOPED_TRACE("the budget ends it");
    auto r = h.DryRun(records, {"-timeout-seconds", "2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind(prefix, 0) == 0 checks that stderr starts with this text; anything after the closing
    // parenthesis is allowed.
    EXPECT_EQ(r.err.rfind("update failed: fabric service control-api gave no answer within 2s (endpoints "
                          "tried: quic://" +
                              (*peer)->Addr() + ")",
                          0),
              0u)
        << r.err;
  }
  {
    SCOPED_TRACE("without a small budget the forward's own deadline ends the open");
    // With no -timeout-seconds the run still ends, with the stream-credit error instead of the
    // budget message.
    auto r = h.DryRun(records);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no stream credit from the peer"), std::string::npos) << r.err;
  }
}

// Four endpoints that never answer must not outlast a 3s budget. The message is only checked up to
// the first address tried.
TEST(UpdateDryRunBudget, FourBlackholedEndpointsEndWithinTheBudget) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  Blackhole holes[4];
  std::vector<std::string> addrs;
  for (auto& b : holes) addrs.push_back(b.addr);
  // The records pin the simulator's certificate, but none of the endpoints is the simulator.
  auto r = h.DryRun(ControlRecords(h, addrs, h.sim().CertSHA256()), {"-timeout-seconds", "3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("fabric service control-api gave no answer within 3s (endpoints tried: quic://" + addrs[0]),
            std::string::npos)
      << r.err;
}

TEST(UpdateDryRunBudget, TheBudgetMustBePositive) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  // A zero budget is refused, and no plan request ever reaches the simulator.
  auto r = h.DryRun(std::nullopt, {"-timeout-seconds", "0"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("-timeout-seconds"), std::string::npos) << r.err;
  EXPECT_EQ(h.sim().PlanRequests(), 0u);
}

}  // namespace
}  // namespace zel
