/*
 * Runs a control-plane simulator in-process for one test and drives it from the test thread. The
 * constructor fills the simulator options in a temporary directory and installs a log callback
 * that keeps the path of every plan request. Plan builders write artifact bytes into the
 * simulator's artifact directory and sign with its authority key. The Put* methods store plans and
 * artifacts for the simulator to serve, StatusBodies reads back what the agent reported, and
 * DryRun runs the built agent against the simulator's state directory. Most methods dereference
 * sim_, so they need a started simulator (ok() true).
 */
#include "support/sim_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"

namespace zel::testsupport {

SimHarness::SimHarness() {
  controlsim::SimOptions& opts = opts_;
  opts.WorkDir = dir_.File("sim");
  opts.ClusterID = kSimCluster;
  opts.NodeID = kSimNode;
  opts.DemoPlan = false;
  // The callback captures its own copy of the shared_ptr to the request log rather than this, so
  // the log stays alive as long as the simulator holds the callback. The mutex guards the vector
  // against PlanQueryValues reading it concurrently.
  opts.Log = [log = requests_](const std::string& line) {
    // "request method=GET path=/clusters/C/nodes/N/updates/plan?QUERY status=200"
    const std::string kPath = " path=";
    // Trace for "request method=GET path=/clusters/C/nodes/N/updates/plan?a=1 status=200": start
    // is the index of " path=", end is the space before "status", so path is
    // "/clusters/C/nodes/N/updates/plan?a=1". If no space follows, end is npos and substr takes
    // the rest of the line.
    const size_t start = line.find(kPath);
    if (start == std::string::npos) return;
    const size_t end = line.find(' ', start + kPath.size());
    std::string path = line.substr(start + kPath.size(), end - start - kPath.size());
    // Only plan requests are kept, and their query string stays attached for PlanQueryValues to
    // parse.
    if (path.find("/updates/plan") == std::string::npos) return;
    std::lock_guard lock(log->mu);
    log->planPaths.push_back(std::move(path));
  };
  // A failed start is recorded with ADD_FAILURE and leaves sim_ null; the constructor itself never
  // aborts the test, so callers check ok().
  start();
}

void SimHarness::start() {
  auto sim = controlsim::ControlSim::Start(opts_);
  if (!sim.ok()) {
    ADD_FAILURE() << "control simulator: " << sim.error().message();
    return;
  }
  sim_ = std::move(*sim);
}

void SimHarness::Restart() {
  // With no running simulator there is no address or certificate to carry over, so nothing happens
  // and ok() stays false.
  if (!sim_) return;
  opts_.ListenAddr = sim_->Addr();
  opts_.Cert = sim_->Cert();
  // The old instance is destroyed before start() runs, so only one simulator exists for the reused
  // address at a time.
  sim_.reset();
  start();
}

// The paths are copied under the lock and parsed afterwards, so the simulator's logging is not
// held up by the parsing.
std::vector<std::string> SimHarness::PlanQueryValues(const std::string& key) const {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(requests_->mu);
    paths = requests_->planPaths;
  }
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    // value stays empty when the path has no query or no pair with this key, so the result always
    // has one entry per recorded request.
    std::string value;
    const size_t q = path.find('?');
    if (q != std::string::npos) {
      std::string_view query = std::string_view(path).substr(q + 1);
      while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        // Pairs without '=' are skipped; when a key repeats in one query the last pair wins, e.g.
        // "?a=1&b=2&a=3" with key "a" yields "3".
        if (eq == std::string_view::npos || pair.substr(0, eq) != key) continue;
        // A value that fails to unescape is reported as "?", which keeps it distinct from an
        // absent key.
        value = controlsim::UnescapeQueryComponent(pair.substr(eq + 1)).value_or("?");
      }
    }
    out.push_back(value);
  }
  return out;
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
  // The artifact file is named by the id ArtifactFor put in the descriptor; base file helpers
  // return an error value that is false on success, hence EXPECT_FALSE.
  EXPECT_FALSE(base::WriteFile(sim_->Paths().ArtifactFile(plan.Artifact->ID), bytes, 0644));
  if (artifact) *artifact = bytes;
  return plan;
}

hostagent::NodeUpdatePlan SimHarness::HostAgentPlan(const std::string& bytes, const std::string& installType) {
  hostagent::NodeUpdatePlan plan;
  plan.SchemaVersion = "zel.node_update_plan.v1";
  plan.ClusterID = kSimCluster;
  plan.NodeID = kSimNode;
  plan.Product = "zel-host-agent";
  plan.CurrentVersion = "1.0.0";
  plan.Action = "update";
  plan.Reason = "security_fix";
  plan.TargetVersion = "1.1.0";
  plan.Channel = "stable";
  // The artifact descriptor is built from the bytes, the id, product and target version;
  // InstallType and Kind are set on it afterwards.
  plan.Artifact = sign::ArtifactFor(bytes, "host-agent-1.1.0", plan.Product, plan.TargetVersion);
  plan.Artifact->InstallType = installType;
  plan.Artifact->Kind = "executable";
  PutArtifact(plan.Artifact->ID, bytes);
  // Signing comes last, after the artifact fields are set and the bytes stored, so the payload is
  // built from the finished plan.
  EXPECT_FALSE(sign::SignPlan(&plan, sim_->Key()));
  return plan;
}

void SimHarness::PutPlan(const hostagent::NodeUpdatePlan& plan) {
  // ASSERT_FALSE inside a helper returns only from this helper on failure; the calling test goes
  // on unless it checks for fatal failures.
  ASSERT_FALSE(
      base::WriteFileAtomic(sim_->Paths().PlanFile(kSimNode), base::json::EncodeIndent(hostagent::ToJSON(plan)), 0644));
}

void SimHarness::PutProductPlan(const hostagent::NodeUpdatePlan& plan) {
  // The file is keyed by node and plan.Product, so plans for different products of one node sit
  // side by side.
  ASSERT_FALSE(base::WriteFileAtomic(sim_->Paths().ProductPlanFile(kSimNode, plan.Product),
                                     base::json::EncodeIndent(hostagent::ToJSON(plan)), 0644));
}

void SimHarness::PutArtifact(const std::string& id, const std::string& bytes) {
  ASSERT_FALSE(base::WriteFileAtomic(sim_->Paths().ArtifactFile(id), bytes, 0644));
}

// Each status log line is a JSON object with a "body" member. A missing log yields an empty list;
// a last line without a newline is reported and stops reading; a line that fails to parse or lacks
// a body is reported and skipped, so the list keeps only good bodies in file order.
std::vector<base::json::Value> SimHarness::StatusBodies() const {
  std::vector<base::json::Value> bodies;
  auto log = base::ReadFile(sim_->Paths().StatusLog);
  if (!log.ok()) return bodies;
  size_t start = 0;
  while (start < log->size()) {
    size_t nl = log->find('\n', start);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "unterminated status log line";
      break;
    }
    auto line = base::json::Parse(std::string_view(*log).substr(start, nl - start));
    const base::json::Value* body = line.ok() ? line->Find("body") : nullptr;
    if (body == nullptr) {
      ADD_FAILURE() << "status log line without a body: " << log->substr(start, nl - start);
    } else {
      bodies.push_back(*body);
    }
    start = nl + 1;
  }
  return bodies;
}

void SimHarness::PinIdentity(const sign::IdentityParams& params) {
  // The identity file is written with mode 0600.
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
  // Caller arguments come after the fixed ones, so they are read after the state directory and
  // records flags.
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // Nothing from the caller's environment may stand in for what the state
  // directory and the records say.
  return RunProcess(argv, {"ZEL_CLUSTER_ID=", "ZEL_NODE_ID=", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=",
                           "ZEL_FABRIC_REGISTRY_RECORDS_JSON=", "ZEL_MESH_REGION=", "ZEL_NODE_STATE_DIR="});
}

hostagent::NodeUpdatePlan NodeAgentUpdatePlan(const SimHarness& h, const NodeAgentPlanOptions& options) {
  hostagent::NodeUpdatePlan plan;
  plan.SchemaVersion = "zel.node_update_plan.v1";
  plan.ClusterID = kSimCluster;
  plan.NodeID = kSimNode;
  plan.Product = options.product;
  plan.CurrentVersion = options.currentVersion;
  plan.Action = options.action;
  plan.Reason = options.reason;
  plan.TargetVersion = options.targetVersion;
  plan.RollbackAllowed = options.rollbackAllowed;
  // Unset records fall back to the simulator's own records; the artifact bytes are only used to
  // build the descriptor, never stored.
  plan.FabricRegistryRecords = options.records.value_or(h.sim().RecordsJSON());
  if (options.artifact) {
    plan.Artifact = sign::ArtifactFor(*options.artifact, options.artifactID, plan.Product, plan.TargetVersion);
    plan.Artifact->InstallType = options.installType;
  }
  return plan;
}

hostagent::NodeUpdatePlan NodeAgentArchiveAsHostAgentPlan(SimHarness& h, const std::string& bytes) {
  // Starts from the signed host-agent plan, then swaps product and artifact, stores the new bytes
  // under the new id and signs again. InstallType is cleared only after that signing, so the
  // signed payload was built from the value it had before.
  hostagent::NodeUpdatePlan p = h.HostAgentPlan(bytes);
  p.Product = "zel-node-agent";
  p.Artifact = sign::ArtifactFor(bytes, "img-1.1.0", p.Product, p.TargetVersion);
  h.PutArtifact(p.Artifact->ID, bytes);
  EXPECT_FALSE(sign::SignPlan(&p, h.key()));
  p.Artifact->InstallType = "";
  return p;
}

std::string ToolBinary(const std::string& name) {
  // A non-empty ZEL_TOOLS_BIN overrides the build-time ZEL_TOOLS_BIN_DIR; an empty value counts as
  // unset.
  if (const char* dir = std::getenv("ZEL_TOOLS_BIN"); dir != nullptr && *dir != '\0')
    return std::string(dir) + "/" + name;
  return std::string(ZEL_TOOLS_BIN_DIR) + "/" + name;
}

}  // namespace zel::testsupport
