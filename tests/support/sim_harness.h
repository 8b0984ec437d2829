// A control-plane simulator run in-process for one test, with the node's
// state directory it prepared, and the built agent run against it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "hostagent/update/update_plan.h"
#include "sign/signing.h"
#include "sim/control_sim.h"
#include "support/process.h"

namespace zel::testsupport {

inline constexpr char kSimCluster[] = "cluster-e2e";
inline constexpr char kSimNode[] = "node-1";

class SimHarness {
 public:
  // Starts the simulator in a fresh work directory for node-1 of
  // cluster-e2e, without a sample plan; ok() tells whether it runs.
  SimHarness();
  bool ok() const { return sim_ != nullptr; }
  // Restart stops the simulator and starts it again at the same address
  // with the same certificate (so the same pin): only its session ticket
  // key is new. ok() tells whether it runs again.
  void Restart();
  controlsim::ControlSim& sim() { return *sim_; }
  const controlsim::ControlSim& sim() const { return *sim_; }
  const sign::AuthorityKey& key() const { return sim_->Key(); }
  std::string StateDir() const { return sim_->Paths().StateDir; }
  std::string Dir(const std::string& name) const { return dir_.File(name); }

  // SamplePlan is an "update" plan for the node whose artifact (bytes in
  // *artifact) sits in the simulator's artifact directory; unsigned.
  hostagent::NodeUpdatePlan SamplePlan(std::string* artifact = nullptr);
  // HostAgentPlan is an "update" of zel-host-agent from 1.0.0 to 1.1.0 whose
  // artifact (bytes, id "host-agent-1.1.0", the given install type) sits in
  // the artifact directory; signed by the simulator's authority.
  hostagent::NodeUpdatePlan HostAgentPlan(const std::string& bytes, const std::string& installType = "linux_binary");
  // PutPlan stores the plan the simulator serves to the node.
  void PutPlan(const hostagent::NodeUpdatePlan& plan);
  // PutProductPlan stores the plan served to the node for plan.Product only.
  void PutProductPlan(const hostagent::NodeUpdatePlan& plan);
  // PutArtifact stores bytes under an artifact id.
  void PutArtifact(const std::string& id, const std::string& bytes);
  // StatusBodies are the bodies of the status reports received, in order.
  std::vector<base::json::Value> StatusBodies() const;
  // PinIdentity rewrites the node's identity.json.
  void PinIdentity(const sign::IdentityParams& params);

  // PlanQueryValues are the values of key in the query of every plan request
  // answered so far, in order ("" where the query has no such key).
  std::vector<std::string> PlanQueryValues(const std::string& key) const;

  // DryRun runs `zel-host-agent update -dry-run` with the state directory
  // and the simulator's records (or the records given).
  ProcessResult DryRun(const std::optional<std::string>& records = std::nullopt,
                       const std::vector<std::string>& extraArgs = {});

 private:
  struct RequestLog {
    std::mutex mu;
    std::vector<std::string> planPaths;
  };
  void start();

  TempDir dir_;
  controlsim::SimOptions opts_;
  std::shared_ptr<RequestLog> requests_ = std::make_shared<RequestLog>();
  std::unique_ptr<controlsim::ControlSim> sim_;
};

// NodeAgentPlanOptions are what a test's node agent plan says; the defaults
// make an "update" of zel-node-agent to 2.0.0 that allows a rollback.
struct NodeAgentPlanOptions {
  std::string product = "zel-node-agent";
  std::string action = "update";
  std::string reason = "release";
  std::string currentVersion{};  // empty: the plan names none
  std::string targetVersion = "2.0.0";
  bool rollbackAllowed = true;
  std::optional<std::string> records{};  // unset: the simulator's
  // The artifact is made from these bytes for product and targetVersion;
  // unset: the plan has none.
  std::optional<std::string> artifact{};
  std::string artifactID{};
  std::string installType = "docker";
};

// NodeAgentUpdatePlan is the plan for the simulator's node; unsigned, and
// its artifact is not stored.
hostagent::NodeUpdatePlan NodeAgentUpdatePlan(const SimHarness& h, const NodeAgentPlanOptions& options = {});

// NodeAgentArchiveAsHostAgentPlan is the host agent's plan for bytes (stored)
// made over into the node agent's Docker archive plan and signed, its install
// type then emptied: what a host agent must refuse before it downloads.
hostagent::NodeUpdatePlan NodeAgentArchiveAsHostAgentPlan(SimHarness& h, const std::string& bytes);

// ToolBinary is a built tool (zel-sign, zel-control-sim).
std::string ToolBinary(const std::string& name);

}  // namespace zel::testsupport
