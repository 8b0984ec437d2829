// The Windows install type from the command line, against the
// control-plane simulator over real QUIC: a dry run only fetches and prints
// the plan, whatever would apply it; applying on this host, where schtasks
// and powershell do not exist, replaces the executable and fails at the
// task start, reported as such.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "sign/signing.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

using testsupport::SimHarness;

std::vector<std::string> Phases(SimHarness& h) {
  std::vector<std::string> out;
  auto text = base::ReadFile(h.sim().Paths().StatusLog);
  if (!text.ok()) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    auto v = base::json::Parse(text->substr(start, nl - start));
    start = nl + 1;
    if (!v.ok() || v->Find("body") == nullptr) continue;
    const base::json::Value* phase = v->Find("body")->Find("phase");
    const base::json::Value* status = v->Find("body")->Find("status");
    out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
  }
  return out;
}

TEST(WindowsUpdateCommand, DryRunOnlyFetchesAndPrints) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  std::string bytes;
  hostagent::NodeUpdatePlan plan = h.SamplePlan(&bytes);
  plan.Artifact->InstallType = "windows_service";
  ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
  h.PutPlan(plan);
  testsupport::TempDir dir;
  const std::string exe = dir.File("zel-node-agent.exe");
  ASSERT_FALSE(base::WriteFile(exe, "old", 0755));
  ASSERT_FALSE(base::WriteFile(h.sim().Paths().StatusLog, "", 0644));

  auto r = h.DryRun(std::nullopt, {"--install-type", "windows_service", "--binary-path", exe, "--windows-task-name",
                                   "ZEL Node Agent edge-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "action=update reason=security_fix target=1.1.0 production_forwarding=false\n"
            "artifact_id=artifact-1.1.0 sha256=" +
                base::Sha256Hex(bytes) + " size=" + std::to_string(bytes.size()) + " transport=quic_fabric\n");
  EXPECT_EQ(base::ReadFile(exe).value_or(""), "old");
  EXPECT_EQ(Phases(h), std::vector<std::string>{});
  EXPECT_FALSE(base::FileExists(base::JoinPath(h.StateDir(), "host-update-state.json")));
}

// Off Windows there is no schtasks: the task never starts on the new
// executable, and the previous one is put back.
TEST(WindowsUpdateCommand, ApplyingHereCannotStartTheTaskAndPutsThePreviousExecutableBack) {
  SimHarness h;
  ASSERT_TRUE(h.ok());
  std::string bytes;
  hostagent::NodeUpdatePlan plan = h.SamplePlan(&bytes);
  plan.Artifact->InstallType = "windows_service";
  ASSERT_FALSE(sign::SignPlan(&plan, h.key()));
  h.PutPlan(plan);
  testsupport::TempDir dir;
  const std::string exe = dir.File("zel-node-agent.exe");
  ASSERT_FALSE(base::WriteFile(exe, "old", 0755));
  ASSERT_FALSE(base::WriteFile(h.sim().Paths().StatusLog, "", 0644));

  auto r = testsupport::RunProcess(
      {testsupport::AgentBinary(), "update", "-state-dir", h.StateDir(), "-fabric-registry-records-json",
       h.sim().RecordsJSON(), "-install-type", "windows_service", "-binary-path", exe, "-windows-task-name",
       "ZEL Node Agent edge-1", "-current-version", "1.0.0"},
      {"ZEL_CLUSTER_ID=", "ZEL_NODE_ID=", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=", "ZEL_MESH_REGION=",
       "PATH=/nonexistent"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("update failed: schtasks /Run /TN ZEL Node Agent edge-1: ", 0), 0u) << r.err;
  ASSERT_TRUE(plan.RollbackAllowed);
  EXPECT_EQ(base::ReadFile(exe).value_or(""), "old");
  EXPECT_FALSE(base::FileExists(exe + ".zel-previous"));
  EXPECT_EQ(Phases(h),
            (std::vector<std::string>{"planned/accepted", "download/started", "download/succeeded", "restart/failed"}));
}

}  // namespace
}  // namespace zel
