// Session tickets through the QUIC fabric transport: only a target marked
// EarlyData, pinned and without a TLS configuration of its own, resumes with
// the stored ticket and sends its first frame in 0-RTT data; the tickets
// such a connection receives are stored as they arrive, while it is still
// open. Nothing else (the reverse hello on the same connection, a later
// session on it, other targets) goes early.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "mesh/fabric_quic_transport.h"
#include "mesh/fabric_resumption.h"
#include "mesh/quic_test_util.h"
#include "support/process.h"

namespace zel::mesh {
namespace {

using testing::Ctx;
using testing::PingOnce;

TEST(QuicTransportResumption, OnlyEarlyTargetsOfPinnedPeersResumeInEarlyData) {
  auto srv = testing::StartServer();
  ASSERT_TRUE(srv);
  testsupport::TempDir dir;
  const std::string file = dir.File(kFabricResumptionFileName);
  auto ticket = [&] { return LoadFabricSessionTicket(file, srv->Addr(), srv->CertSHA256(), base::Time::Now()); };

  struct Case {
    const char* name;
    bool earlyData;
    bool withFile = true;
    bool ownTLS = false;
    size_t wantEarly;     // streams the server took in 0-RTT
    bool wantSaved;       // Close stored a (new) ticket
    bool second = false;  // a later session on the same connection, not early
  };
  const std::vector<Case> cases = {
      {.name = "the first early target makes a full handshake and keeps its ticket",
       .earlyData = true,
       .wantEarly = 0,
       .wantSaved = true},
      {.name = "the next one resumes: its first frame alone goes in 0-RTT",
       .earlyData = true,
       .wantEarly = 1,
       .wantSaved = true,
       .second = true},
      {.name = "a target that does not ask for early data neither resumes nor keeps a ticket",
       .earlyData = false,
       .wantEarly = 0,
       .wantSaved = false},
      {.name = "without a ticket file nothing is resumed or kept",
       .earlyData = true,
       .withFile = false,
       .wantEarly = 0,
       .wantSaved = false},
      {.name = "a target with its own TLS configuration is never resumed",
       .earlyData = true,
       .ownTLS = true,
       .wantEarly = 0,
       .wantSaved = false},
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = base::ReadFile(file).value_or("");
    const size_t early = srv->EarlyDataStreams();
    auto transport = NewQUICFabricTransport();
    // The reverse hello opens a stream of its own on every new connection.
    transport->SetLocalPeerID("node-1");
    if (c.withFile) transport->ResumptionFile = file;
    FabricTransportTarget target = testing::TargetFor(*srv);
    target.EarlyData = c.earlyData;
    if (c.ownTLS) {
      const std::string pin = srv->CertSHA256();
      QUICTLSConfig tls;
      tls.InsecureSkipVerify = true;
      tls.VerifyPeerCertificate = [pin](const std::vector<std::string>& certs) -> base::Error {
        if (certs.empty() || base::Sha256Hex(certs[0]) != pin) return base::Error::New("pin mismatch");
        return {};
      };
      target.TLSConfig = tls;
    }
    auto s = transport->Connect(Ctx(), target);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto pong = PingOnce(**s, ++seq);
    ASSERT_TRUE(pong.ok()) << pong.error().message();
    EXPECT_EQ(pong->Sequence, seq);
    if (c.second) {
      target.EarlyData = false;
      auto again = transport->Connect(Ctx(), target);
      ASSERT_TRUE(again.ok()) << again.error().message();
      auto pong2 = PingOnce(**again, ++seq);
      ASSERT_TRUE(pong2.ok()) << pong2.error().message();
      EXPECT_EQ(transport->Stats().Reuses, 1u);
    }
    // The server sends its ticket once it has the client's Finished: before
    // the answer to a full handshake's first frame, before the answer to a
    // second frame after a resumed one.
    ASSERT_TRUE(testing::Eventually([&] { return srv->ReverseHellos().size() > 0; }));
    if (c.wantSaved) {
      // Written beside the request, not at the end of the run.
      EXPECT_TRUE(testing::Eventually([&] { return base::ReadFile(file).value_or("") != before; }))
          << "the ticket was not stored while the connection was open";
    }
    (void)transport->Close();
    EXPECT_EQ(srv->EarlyDataStreams() - early, c.wantEarly);
    const std::string after = base::ReadFile(file).value_or("");
    EXPECT_EQ(after != before, c.wantSaved);
    // A ticket once kept stays good for this peer.
    if (!after.empty()) {
      EXPECT_FALSE(ticket().empty());
    }
  }
}

}  // namespace
}  // namespace zel::mesh
