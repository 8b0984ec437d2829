// Live probing against the test fabric server over real QUIC on loopback.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "mesh/registry_store.h"
#include "quic_test_util.h"
#include "support/registry_test_records.h"

namespace zel::mesh {
namespace {

using namespace std::chrono_literals;
using testing::StartServer;
using testsupport::MakeRegistryRecord;
using testsupport::RegistryIssuer;
using testsupport::RegistryPolicy;
using testsupport::RegistryTestNow;

// Fingerprint pinned on endpoints that are meant to fail the certificate check against the test
// server's real certificate.
constexpr const char* kWrongPin = "0000000000000000000000000000000000000000000000000000000000000000";

// Fixture holding one registry, one signing issuer and one real QUIC transport; each test calls
// Seed before Probe, so the probe has a candidate to work on.
class RegistryProbeQUICTest : public ::testing::Test {
 protected:
  // Signs one record carrying the given endpoints and applies it with live verification off, so it
  // lands as a candidate that Probe can promote; cluster, service and scope come from
  // MakeRegistryRecord's defaults, which the tests read back as cluster-1, control-api and
  // cluster.
  void Seed(std::vector<FabricRegistryEndpoint> endpoints) {
    auto rec = MakeRegistryRecord({.endpoints = std::move(endpoints)});
    issuer_.SignInto(rec);
    // The policy trusts only this fixture's issuer, so the record's single signature is enough for
    // it to be taken in.
    auto applied = reg_.ApplyGossipRecord(rec, RegistryPolicy({issuer_.Trusted()}), false);
    ASSERT_TRUE(applied.ok()) << applied.error().message();
  }
  // Probes every candidate over the shared transport; Now is the fixed test clock, so expiry is
  // judged the same way as in the lookups the tests make afterwards.
  std::vector<FabricRegistryLiveProbeResult> Probe(base::Duration timeout) {
    return reg_.VerifyCandidates(base::Context::Background(), transport_.get(),
                                 {.Timeout = timeout, .Now = RegistryTestNow()});
  }
  // The result of Close is discarded, so a failing close does not fail the test.
  void TearDown() override { (void)transport_->Close(); }

  RegistryIssuer issuer_ = RegistryIssuer::New();
  FabricRegistry reg_{};
  std::shared_ptr<QUICFabricTransport> transport_ = NewQUICFabricTransport();
};

TEST_F(RegistryProbeQUICTest, SecondEndpointAnswersAfterFirstFailsAndIsPromoted) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  // Same server twice: the first entry pins another certificate, the second
  // the right one, written with a prefix, colons and upper case.
  std::string pin = srv->CertSHA256();
  std::string spelled = "SHA256:";
  // Builds the prefixed, colon-separated, upper-case spelling two characters at a time, so a pin
  // starting "ab12" becomes "SHA256:AB:12..."; reading pin[i + 1] needs the pin to have an even
  // length.
  for (size_t i = 0; i < pin.size(); i += 2) {
    if (i) spelled += ':';
    spelled += static_cast<char>(std::toupper(static_cast<unsigned char>(pin[i])));
    spelled += static_cast<char>(std::toupper(static_cast<unsigned char>(pin[i + 1])));
  }
  Seed({{.EndpointID = "ep-wrong-pin",
         .Address = srv->Addr(),
         .Transport = "quic",
         .Priority = 1,
         .PeerCertSHA256 = kWrongPin},
        {.EndpointID = "ep-good",
         .Address = "quic://" + srv->Addr(),
         .Transport = "quic",
         .Priority = 2,
         .PeerCertSHA256 = spelled}});

  // One result comes back per candidate record, describing the endpoint that settled it rather
  // than each endpoint tried.
  auto results = Probe(testing::kWait);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "reachable");
  EXPECT_EQ(results[0].EndpointID, "ep-good");
  EXPECT_EQ(results[0].Address, "quic://" + srv->Addr());
  EXPECT_TRUE(results[0].Promoted);
  EXPECT_EQ(results[0].Error, "");
  EXPECT_GE(results[0].LatencyMs, 0);
  // A reachable endpoint promotes the record: it leaves the candidate table, enters the active
  // one, and resolution then finds it with an empty reason.
  EXPECT_TRUE(reg_.Active("cluster-1", "control-api", "cluster", "", RegistryTestNow()).has_value());
  EXPECT_FALSE(reg_.Candidate("cluster-1", "control-api", "cluster", "", RegistryTestNow()).has_value());
  auto resolved = reg_.ResolveService(
      {.ClusterID = "cluster-1", .Service = "control-api", .Scope = "cluster", .Now = RegistryTestNow()});
  EXPECT_TRUE(resolved.Found);
  EXPECT_EQ(resolved.Reason, "");
}

TEST_F(RegistryProbeQUICTest, AllEndpointsFailingLeavesCandidateWithLastError) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  auto silent = StartServer();
  ASSERT_TRUE(silent);
  // In silent mode the server receives frames but never answers, so the probe to it can only end
  // by its timeout.
  silent->SetMode(testfabric::Mode::Silent);
  Seed({{.EndpointID = "ep-wrong-pin",
         .Address = srv->Addr(),
         .Transport = "quic",
         .Priority = 1,
         .PeerCertSHA256 = kWrongPin},
        {.EndpointID = "ep-silent",
         .Address = silent->Addr(),
         .Transport = "quic",
         .Priority = 2,
         .PeerCertSHA256 = silent->CertSHA256()}});

  // The short timeout bounds the wait on the silent server; the result names the last endpoint
  // tried, and its error ends in "deadline exceeded".
  auto results = Probe(400ms);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "unreachable");
  EXPECT_FALSE(results[0].Promoted);
  EXPECT_EQ(results[0].EndpointID, "ep-silent");
  EXPECT_EQ(results[0].Address, silent->Addr());
  EXPECT_TRUE(base::HasSuffix(results[0].Error, "deadline exceeded")) << results[0].Error;
  EXPECT_TRUE(reg_.Candidate("cluster-1", "control-api", "cluster", "", RegistryTestNow()).has_value());
  EXPECT_FALSE(reg_.Active("cluster-1", "control-api", "cluster", "", RegistryTestNow()).has_value());
  // The silent server did receive the probe.
  EXPECT_TRUE(testing::Eventually([&] { return silent->FramesReceived() >= 1; }));
}

// Probing one endpoint directly surfaces the fingerprint mismatch as the returned error, which
// VerifyCandidates would only report if no later endpoint answered.
TEST_F(RegistryProbeQUICTest, WrongPinAloneReportsTheHandshakeFailure) {
  auto srv = StartServer();
  ASSERT_TRUE(srv);
  FabricRegistryEndpoint ep{
      .EndpointID = "ep", .Address = srv->Addr(), .Transport = "quic", .PeerCertSHA256 = kWrongPin};
  // Both the context deadline and the probe timeout are kWait.
  auto got = probeFabricRegistryEndpoint(base::Context::Background().WithTimeout(testing::kWait), transport_.get(), ep,
                                         testing::kWait);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("quic peer certificate fingerprint mismatch"), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace zel::mesh
