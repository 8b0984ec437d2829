// The simulator's fleet: the nodes it knows (fleet.json), a staged rollout
// of one signed release to them (rollout.json), and what every node last
// told it. A rollout goes to a share of the nodes first, the canaries, and
// to all of them only once every canary has reported its new version
// healthy; any failure of an update to the rollout's version stops it.
// Nodes outside the current stage are told that nothing is to be done.
//
// FleetState holds no I/O and no clock of its own: ControlSim feeds it the
// files, the requests and the time, and writes what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "hostagent/update/update_plan.h"

namespace zel::controlsim {

inline constexpr char kFleetSchema[] = "zel.control_sim_fleet.v1";
inline constexpr char kRolloutSchema[] = "zel.control_sim_rollout.v1";

struct FleetNode {
  std::string NodeID{};
  std::string StateDir{};
};

// fleet.json: {"schema_version", "cluster_id", "nodes": [{"node_id", "state_dir"}]}.
base::Result<std::vector<FleetNode>> ParseFleet(std::string_view text, std::string* clusterID = nullptr);
std::string EncodeFleet(const std::string& clusterID, const std::vector<FleetNode>& nodes);

// rollout.json, written by `zel-control-sim rollout`.
struct RolloutTerms {
  std::string ID{};
  std::string Product = "zel-node-agent";
  std::string TargetVersion{};
  hostagent::ReleaseArtifact Artifact{};
  int64_t CanaryPercent = 10;  // 0: no canary stage
  int64_t HealthWindowSeconds = 0;
  base::Time CreatedAt{};
};
base::Result<RolloutTerms> ParseRollout(std::string_view text);
std::string EncodeRollout(const RolloutTerms& terms);

// What the simulator last heard from one node.
struct NodeView {
  std::string Phase{}, Status{};
  std::string CurrentVersion{}, TargetVersion{};
  std::string Error{};
  base::Time ReportedAt{};
  // Version is the one the node's last report says runs: the target after
  // a passed health check, else the version it reported as current.
  std::string Version{};
  size_t Reports = 0;
};

enum class RolloutStage { Canary, All, Stopped, Done };
std::string_view StageName(RolloutStage stage);

class FleetState {
 public:
  // Events receives one line for every change of a rollout's course.
  explicit FleetState(std::function<void(const std::string&)> events = {}) : events_(std::move(events)) {}

  void SetNodes(std::vector<FleetNode> nodes);
  // SetRecords gives the signed registry records that every update plan
  // carries: the container an update creates is configured from them.
  void SetRecords(std::string records) { records_ = std::move(records); }
  bool Knows(std::string_view nodeID) const;
  const std::vector<FleetNode>& Nodes() const { return nodes_; }

  // SetRollout starts the rollout when its id is new; the same id again
  // changes nothing.
  void SetRollout(const RolloutTerms& terms, base::Time now);
  bool HasRollout() const { return rollout_.has_value(); }
  RolloutStage Stage() const { return stage_; }
  // Canaries are the nodes the rollout goes to first, chosen from the
  // rollout id so that another rollout picks others.
  const std::vector<std::string>& Canaries() const { return canaries_; }

  // PlanFor is the unsigned plan for a fleet node that reports current as
  // its running version: the rollout's update when the node is in the
  // stage and not at the target yet, else an action "none" plan saying why.
  hostagent::NodeUpdatePlan PlanFor(const std::string& clusterID, const std::string& nodeID, const std::string& current,
                                    base::Time now);

  // OnStatus takes one status report body (NodeUpdateStatusRequest JSON).
  void OnStatus(const std::string& nodeID, const base::json::Value& body, base::Time now);

  // StateJSON is fleet-state.json: the rollout's course and every node's view.
  base::json::Value StateJSON() const;

 private:
  struct Member {
    bool Canary = false;
    std::string Result{};  // "", "updating", "succeeded", "failed"
  };
  std::string attemptID(const std::string& nodeID) const;
  bool inStage(const std::string& nodeID) const;
  void converged(const std::string& nodeID, base::Time now);
  void advance(base::Time now);
  void say(const std::string& line);

  std::function<void(const std::string&)> events_;
  std::vector<FleetNode> nodes_;
  std::string records_{};
  std::map<std::string, NodeView, std::less<>> views_;
  std::optional<RolloutTerms> rollout_;
  RolloutStage stage_ = RolloutStage::Done;
  std::string stopReason_{};
  std::vector<std::string> canaries_;
  std::map<std::string, Member, std::less<>> members_;
  base::Time stageAt_{}, publishedAt_{}, doneAt_{};
  std::vector<std::string> eventLog_;
};

}  // namespace zel::controlsim
