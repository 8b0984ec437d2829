// Session resumption of `zel-host-agent update -dry-run` against the
// control-plane simulator over real QUIC on loopback: the first run stores
// the session ticket in the state directory, the next one sends the plan
// request in 0-RTT data, and every way a ticket can fail to apply (a
// restarted server, a damaged or loosely permitted file, another pin) still
// gives the same plan, silently, or the same refusal as without a ticket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "mesh/fabric_resumption.h"
#include "sign/signing.h"
#include "sim/control_sim.h"
#include "support/sim_harness.h"
#include "testfabric/test_fabric_server.h"

namespace zel {
namespace {

using testsupport::SimHarness;

std::string TicketFile(const SimHarness& h) { return base::JoinPath(h.StateDir(), mesh::kFabricResumptionFileName); }

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

struct Stored {
  std::string Address, Pin, Ticket;
  base::Time ExpiresAt;
};

// StoredTicket reads the file as written, whatever its mode.
Stored StoredTicket(const std::string& path) {
  Stored t;
  auto text = base::ReadFile(path);
  if (!text.ok()) return t;
  auto doc = base::json::Parse(*text);
  if (!doc.ok()) return t;
  base::json::ObjectReader r(*doc);
  r.String("address", &t.Address);
  r.String("peer_cert_sha256", &t.Pin);
  r.Time("expires_at", &t.ExpiresAt);
  r.String("ticket", &t.Ticket);
  return r.Finish() ? Stored{} : t;
}

TEST(UpdateResumption, TheSecondPlanFetchGoesInEarlyDataAndEveryFallbackIsSilent) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  hostagent::NodeUpdatePlan plan = h.SamplePlan();
  ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
  h.PutPlan(plan);
  const std::string file = TicketFile(h);
  const std::string pin = h.sim().CertSHA256();

  auto otherCert = testfabric::GenerateSelfSignedCert();
  ASSERT_TRUE(otherCert.ok());
  auto otherPin = controlsim::SimRecords(h.key(), testsupport::kSimCluster, h.sim().Addr(), otherCert->SHA256Hex);
  ASSERT_TRUE(otherPin.ok());
  auto otherPinRecords = sign::EncodeRegistryRecords(*otherPin);
  ASSERT_TRUE(otherPinRecords.ok());

  // The plan the first run prints is the one every later run must print.
  auto first = h.DryRun();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(first.err, "");
  const std::string planOut = first.out;
  ASSERT_EQ(h.sim().EarlyDataStreams(), 0u);
  {
    SCOPED_TRACE("a full handshake stores one ticket, 0600, bound to the address and the pin");
    EXPECT_EQ(ModeOf(file), 0600);
    auto stored = StoredTicket(file);
    EXPECT_EQ(stored.Address, h.sim().Addr());
    EXPECT_EQ(stored.Pin, pin);
    EXPECT_TRUE(stored.ExpiresAt.After(base::Time::Now()));
    EXPECT_FALSE(stored.Ticket.empty());
  }
  auto goodFile = base::ReadFile(file);
  ASSERT_TRUE(goodFile.ok());

  struct Case {
    const char* name;
    std::function<void()> prepare;
    int early;  // plan requests the server took in 0-RTT data
    std::optional<std::string> records{};
    // A refusal: the end of the error line; the file is left as it was.
    std::string errTail{};
  };
  auto restore = [&](int mode) {
    ASSERT_FALSE(base::WriteFileAtomic(file, *goodFile, 0600));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  const std::vector<Case> cases = {
      {.name = "the stored ticket resumes and the plan request goes in 0-RTT", .prepare = [] {}, .early = 1},
      {.name = "the same ticket once more resumes again", .prepare = [&] { restore(0600); }, .early = 1},
      {.name = "a ticket under this address with another pin is never offered: the certificate is checked",
       .prepare = [&] { restore(0600); },
       .early = 0,
       .records = *otherPinRecords,
       .errTail = ": quic peer certificate fingerprint mismatch\n"},
      {.name = "a file that is not JSON counts as no ticket",
       .prepare = [&] { ASSERT_FALSE(base::WriteFileAtomic(file, "{\"address\": not json", 0600)); },
       .early = 0},
      {.name = "a ticket that does not decode counts as none",
       .prepare =
           [&] {
             std::string broken = *goodFile;
             const size_t at = broken.find("\"ticket\": \"");
             ASSERT_NE(at, std::string::npos);
             broken.insert(at + 11, "!");
             ASSERT_FALSE(base::WriteFileAtomic(file, broken, 0600));
           },
       .early = 0},
      {.name = "a file others may read counts as no ticket", .prepare = [&] { restore(0644); }, .early = 0},
      {.name = "an expired ticket counts as none",
       .prepare =
           [&] {
             std::string text = *goodFile;
             const size_t at = text.find("\"expires_at\": \"") + 15;
             text.replace(at, text.find('"', at) - at, "2001-01-01T00:00:00Z");
             ASSERT_FALSE(base::WriteFileAtomic(file, text, 0600));
           },
       .early = 0},
      {.name = "a restarted server refuses the ticket: the plan is fetched after a full handshake",
       .prepare =
           [&] {
             restore(0600);
             h.Restart();
             ASSERT_TRUE(h.ok());
             ASSERT_EQ(h.sim().CertSHA256(), pin);
           },
       .early = 0},
      {.name = "the restarted server's own ticket resumes", .prepare = [] {}, .early = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = base::ReadFile(file);
    const size_t plans = h.sim().PlanRequests();
    const size_t early = h.sim().EarlyDataStreams();
    auto r = h.DryRun(c.records);
    EXPECT_EQ(h.sim().EarlyDataStreams() - early, static_cast<size_t>(c.early));
    if (!c.errTail.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("update failed: fabric service control-api at quic://" + h.sim().Addr(), 0), 0u) << r.err;
      EXPECT_TRUE(r.err.size() > c.errTail.size() &&
                  r.err.compare(r.err.size() - c.errTail.size(), c.errTail.size(), c.errTail) == 0)
          << r.err;
      EXPECT_EQ(h.sim().PlanRequests(), plans);
      auto after = base::ReadFile(file);
      EXPECT_TRUE(before.ok() && after.ok() && *before == *after);
      continue;
    }
    // Early or not, the control API answered one request and the output is
    // that of a run without tickets, with nothing on stderr.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, planOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(h.sim().PlanRequests(), plans + 1);
    // Whatever the run found, it leaves a good ticket for this peer.
    EXPECT_EQ(ModeOf(file), 0600);
    auto stored = StoredTicket(file);
    EXPECT_EQ(stored.Address, h.sim().Addr());
    EXPECT_EQ(stored.Pin, pin);
    EXPECT_TRUE(stored.ExpiresAt.After(base::Time::Now()));
  }
}

}  // namespace
}  // namespace zel
