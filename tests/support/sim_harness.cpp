#include "support/sim_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"

namespace zel::testsupport {

SimHarness::SimHarness() {
  controlsim::SimOptions opts;
  opts.WorkDir = dir_.File("sim");
  opts.ClusterID = kSimCluster;
  opts.NodeID = kSimNode;
  opts.DemoPlan = false;
  auto sim = controlsim::ControlSim::Start(opts);
  if (!sim.ok()) {
    ADD_FAILURE() << "control simulator: " << sim.error().message();
    return;
  }
  sim_ = std::move(*sim);
}

hostagent::NodeUpdatePlan SimHarness::SamplePlan(std::string* artifact) {
  const std::string bytes = "node agent image archive 1.1.0";
  hostagent::NodeUpdatePlan plan;
  plan.SchemaVersion = "zel.node_update_plan.v1";
  plan.ClusterID = kSimCluster;
  plan.NodeID = kSimNode;
  plan.Product = "zel-node-agent";
  plan.CurrentVersion = "1.0.0";
  plan.Action = "update";
  plan.Reason = "security_fix";
  plan.TargetVersion = "1.1.0";
  plan.RollbackAllowed = true;
  plan.Artifact = sign::ArtifactFor(bytes, "artifact-1.1.0", plan.Product, plan.TargetVersion);
  EXPECT_FALSE(base::WriteFile(sim_->Paths().ArtifactFile(plan.Artifact->ID), bytes, 0644));
  if (artifact) *artifact = bytes;
  return plan;
}

void SimHarness::PutPlan(const hostagent::NodeUpdatePlan& plan) {
  ASSERT_FALSE(
      base::WriteFileAtomic(sim_->Paths().PlanFile(kSimNode), base::json::EncodeIndent(hostagent::ToJSON(plan)), 0644));
}

void SimHarness::PinIdentity(const sign::IdentityParams& params) {
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(StateDir(), "identity.json"), sign::IdentityJSON(params), 0600));
}

ProcessResult SimHarness::DryRun(const std::optional<std::string>& records, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {AgentBinary(),
                                   "update",
                                   "-dry-run",
                                   "-state-dir",
                                   StateDir(),
                                   "-fabric-registry-records-json",
                                   records.value_or(sim_->RecordsJSON())};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // Nothing from the caller's environment may stand in for what the state
  // directory and the records say.
  return RunProcess(argv, {"ZEL_CLUSTER_ID=", "ZEL_NODE_ID=", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=",
                           "ZEL_FABRIC_REGISTRY_RECORDS_JSON=", "ZEL_MESH_REGION=", "ZEL_NODE_STATE_DIR="});
}

std::string ToolBinary(const std::string& name) {
  if (const char* dir = std::getenv("ZEL_TOOLS_BIN"); dir != nullptr && *dir != '\0')
    return std::string(dir) + "/" + name;
  return std::string(ZEL_TOOLS_BIN_DIR) + "/" + name;
}

}  // namespace zel::testsupport
