/*
 * Parses and writes fleet.json and rollout.json, and keeps the rollout's course as FleetState.
 * SetRollout picks the canaries and resets member results; PlanFor answers plan requests and marks
 * a member "updating"; OnStatus records each report, marks members succeeded or failed and may
 * stop the rollout; advance moves the stage from Canary to All to Done once results allow.
 * StateJSON exports all of it for fleet-state.json. Nothing here reads files or the clock: every
 * time comes in as a `now` argument.
 */
#include "sim/fleet.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/strings.h"
#include "hostagent/update/update_request.h"

namespace zel::controlsim {

using base::Error;
using base::Result;
using base::json::Kind;
using base::json::ObjectReader;
using base::json::Value;

namespace {

// A lease runs from the plan request that grants it, so each plan request issues a new ten-minute
// lease.
constexpr std::chrono::minutes kLeaseLifetime{10};
// An intent expires six hours after the rollout's CreatedAt, not after the request, so a plan
// fetched late in a rollout carries a nearly spent intent.
constexpr std::chrono::hours kIntentLifetime{6};

}  // namespace

Result<std::vector<FleetNode>> ParseFleet(std::string_view text, std::string* clusterID) {
  auto v = base::json::Parse(text);
  if (!v.ok()) return v.error().Wrap("fleet");
  std::vector<FleetNode> nodes;
  ObjectReader r(*v);
  std::string cluster;
  r.String("cluster_id", &cluster);
  // The cluster id is copied out before Finish runs, so the caller's string is set even when the
  // nodes list later fails to parse.
  if (clusterID != nullptr) *clusterID = cluster;
  r.Nested("nodes", [&nodes](const Value& list) -> Error {
    if (list.kind() != Kind::kArray) return Error::New("fleet: nodes is not a list");
    for (const Value& n : list.Items()) {
      FleetNode node;
      ObjectReader nr(n);
      nr.String("node_id", &node.NodeID);
      nr.String("state_dir", &node.StateDir);
      if (Error e = nr.Finish()) return e;
      // An id of only whitespace is rejected but the id is kept untrimmed; duplicate ids are not
      // rejected here.
      if (base::TrimSpace(node.NodeID).empty()) return Error::New("fleet: a node without node_id");
      nodes.push_back(std::move(node));
    }
    return {};
  });
  if (Error e = r.Finish()) return e;
  return nodes;
}

// Writes a schema_version that ParseFleet does not read back; the trailing newline ends the file.
std::string EncodeFleet(const std::string& clusterID, const std::vector<FleetNode>& nodes) {
  Value list = Value::Array();
  for (const auto& n : nodes) {
    Value o = Value::Object();
    o.Set("node_id", Value::String(n.NodeID));
    o.Set("state_dir", Value::String(n.StateDir));
    list.Push(std::move(o));
  }
  Value root = Value::Object();
  root.Set("schema_version", Value::String(kFleetSchema));
  root.Set("cluster_id", Value::String(clusterID));
  root.Set("nodes", std::move(list));
  return base::json::EncodeIndent(root) + "\n";
}

Result<RolloutTerms> ParseRollout(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v.ok()) return v.error().Wrap("rollout");
  RolloutTerms s;
  ObjectReader r(*v);
  r.String("rollout_id", &s.ID);
  r.String("product", &s.Product);
  r.String("target_version", &s.TargetVersion);
  r.Int64("canary_percent", &s.CanaryPercent);
  r.Int64("health_window_seconds", &s.HealthWindowSeconds);
  r.Time("created_at", &s.CreatedAt);
  r.Nested("artifact", [&s](const Value& a) { return hostagent::FromJSON(a, &s.Artifact); });
  if (Error e = r.Finish()) return e.Wrap("rollout");
  // Blank means empty after trimming, so "  " fails like an absent field.
  if (base::TrimSpace(s.ID).empty() || base::TrimSpace(s.TargetVersion).empty()) {
    return Error::New("rollout needs rollout_id and target_version");
  }
  // The percent feeds the canary count in SetRollout; ParseRollout is the only place its range is
  // enforced.
  if (s.CanaryPercent < 0 || s.CanaryPercent > 100) return Error::New("rollout canary_percent must be 0 to 100");
  return s;
}

// Emits every field ParseRollout reads, so the output parses back to the same terms; the rollout
// command relies on this to validate before writing.
std::string EncodeRollout(const RolloutTerms& s) {
  Value o = Value::Object();
  o.Set("schema_version", Value::String(kRolloutSchema));
  o.Set("rollout_id", Value::String(s.ID));
  o.Set("product", Value::String(s.Product));
  o.Set("target_version", Value::String(s.TargetVersion));
  o.Set("canary_percent", Value::Int(s.CanaryPercent));
  o.Set("health_window_seconds", Value::Int(s.HealthWindowSeconds));
  o.Set("created_at", Value::Timestamp(s.CreatedAt));
  o.Set("artifact", hostagent::ToJSON(s.Artifact));
  return base::json::EncodeIndent(o) + "\n";
}

std::string_view StageName(RolloutStage stage) {
  switch (stage) {
    case RolloutStage::Canary:
      return "canary";
    case RolloutStage::All:
      return "all";
    case RolloutStage::Stopped:
      return "stopped";
    case RolloutStage::Done:
      return "done";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

void FleetState::SetNodes(std::vector<FleetNode> nodes) { nodes_ = std::move(nodes); }

bool FleetState::Knows(std::string_view nodeID) const {
  return std::any_of(nodes_.begin(), nodes_.end(), [nodeID](const FleetNode& n) { return n.NodeID == nodeID; });
}

// Every line goes into eventLog_, which StateJSON exports as "events", and then to the callback
// when one was given.
void FleetState::say(const std::string& line) {
  eventLog_.push_back(line);
  if (events_) events_(line);
}

void FleetState::SetRollout(const RolloutTerms& terms, base::Time now) {
  // Rereading an unchanged rollout.json therefore keeps all progress; only a new id resets the
  // members, canaries and stop reason below.
  if (rollout_ && rollout_->ID == terms.ID) return;
  rollout_ = terms;
  members_.clear();
  canaries_.clear();
  stopReason_.clear();
  publishedAt_ = now;
  stageAt_ = now;
  doneAt_ = {};
  // The canaries: the nodes whose digest with the rollout id comes first.
  std::vector<std::pair<std::string, std::string>> order;
  // Members are taken from nodes_ as it is now; a node added by a later SetNodes is not a member
  // and gets a "current" plan until a rollout with a new id starts.
  for (const auto& n : nodes_) order.emplace_back(base::Sha256Hex(terms.ID + "/" + n.NodeID), n.NodeID);
  std::sort(order.begin(), order.end());
  size_t want = 0;
  if (terms.CanaryPercent > 0 && !nodes_.empty()) {
    // This rounds up, with at least one canary whenever the percent is above zero. For example 25
    // nodes at 10% give (250 + 99) / 100 = 3 canaries, and 5 nodes at 10% give (50 + 99) / 100 =
    // 1.
    want = std::max<size_t>(1, (nodes_.size() * static_cast<size_t>(terms.CanaryPercent) + 99) / 100);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    Member m;
    m.Canary = i < want;
    if (m.Canary) canaries_.push_back(order[i].second);
    members_[order[i].second] = m;
  }
  // Sorted by node id only for output; the choice itself was made in digest order above.
  std::sort(canaries_.begin(), canaries_.end());
  // With a zero percent or an empty fleet there is no canary stage. For an empty fleet advance
  // then finds every member succeeded, since there are none, and the rollout is Done at once.
  stage_ = want > 0 ? RolloutStage::Canary : RolloutStage::All;
  say("rollout=" + terms.ID + " stage=" + std::string(StageName(stage_)) + " target=" + terms.TargetVersion +
      " nodes=" + std::to_string(nodes_.size()) + " canaries=" + base::Join(canaries_, ","));
  // Nodes already at the target count as converged from the start.
  for (const auto& [id, view] : views_) {
    // converged ignores ids that are not members, so reports from nodes outside the fleet do not
    // count.
    if (view.Version == terms.TargetVersion) converged(id, now);
  }
  advance(now);
}

// Dereferences rollout_, so it must only be called while a rollout is set.
std::string FleetState::attemptID(const std::string& nodeID) const {
  // The agent's attempt id: node, product, target version and artifact id.
  return nodeID + ":" + rollout_->Product + ":" + rollout_->TargetVersion + ":" + rollout_->Artifact.ID;
}

bool FleetState::inStage(const std::string& nodeID) const {
  auto it = members_.find(nodeID);
  if (it == members_.end()) return false;
  // Outside the Canary and All stages (Stopped, Done) no node is in stage.
  if (stage_ == RolloutStage::Canary) return it->second.Canary;
  return stage_ == RolloutStage::All;
}

hostagent::NodeUpdatePlan FleetState::PlanFor(const std::string& clusterID, const std::string& nodeID,
                                              const std::string& current, base::Time now) {
  hostagent::NodeUpdatePlan plan;
  plan.SchemaVersion = "zel.node_update_plan.v1";
  plan.ClusterID = clusterID;
  plan.NodeID = nodeID;
  plan.Product = rollout_ ? rollout_->Product : std::string(hostagent::kNodeAgentProduct);
  // What the node says it runs is what the plan is signed for.
  plan.CurrentVersion = current;
  plan.Action = "none";
  // The checks run in this order: not a member, already at target, stopped, not in stage. A node
  // at the target therefore gets "current" even when the rollout is stopped. In Done, a member not
  // at the target gets "waiting_for_canaries".
  if (!rollout_ || members_.count(nodeID) == 0) {
    plan.Reason = "current";
    return plan;
  }
  const RolloutTerms& r = *rollout_;
  if (current == r.TargetVersion) {
    plan.Reason = "current";
    return plan;
  }
  if (stage_ == RolloutStage::Stopped) {
    plan.Reason = "rollout_stopped";
    return plan;
  }
  if (!inStage(nodeID)) {
    plan.Reason = "waiting_for_canaries";
    return plan;
  }
  Member& m = members_[nodeID];
  // A member that already has a result keeps it; only the first plan request moves it from "" to
  // "updating".
  if (m.Result.empty()) m.Result = "updating";
  int64_t active = 0, stageSize = 0;
  // stageSize counts the canaries in the Canary stage and every member otherwise; active counts
  // those already "updating", including this node. For example, the first of three canaries to ask
  // gets MaxParallel 3 and ActiveUpdateCount 1.
  for (const auto& [id, member] : members_) {
    if (stage_ == RolloutStage::Canary && !member.Canary) continue;
    stageSize++;
    if (member.Result == "updating") active++;
  }
  plan.Action = "update";
  plan.Reason = stage_ == RolloutStage::Canary ? "canary_release" : "release";
  plan.TargetVersion = r.TargetVersion;
  plan.Strategy = "canary";
  plan.Channel = "stable";
  plan.RollbackAllowed = true;
  plan.HealthWindowSeconds = r.HealthWindowSeconds;
  plan.Artifact = r.Artifact;
  // Empty unless SetRecords was called before.
  plan.FabricRegistryRecords = records_;
  plan.UpdateIntent = hostagent::NodeUpdateIntent{
      .SchemaVersion = "zel.node_update_intent.v1",
      .IntentID = r.ID,
      .ClusterID = clusterID,
      .NodeID = nodeID,
      .Product = r.Product,
      .TargetVersion = r.TargetVersion,
      .Strategy = "canary",
      .Generation = r.ID + "/" + std::string(StageName(stage_)),
      .CreatedAt = r.CreatedAt,
      .ExpiresAt = r.CreatedAt.Add(kIntentLifetime),
      .RollbackAllowed = true,
      .HealthWindowSeconds = r.HealthWindowSeconds,
      .RequiredLease = true,
  };
  plan.RolloutLease = hostagent::NodeUpdateLease{
      .SchemaVersion = "zel.node_update_lease.v1",
      .LeaseID = r.ID + ":" + nodeID,
      .IntentID = r.ID,
      .ClusterID = clusterID,
      .NodeID = nodeID,
      .Product = r.Product,
      .TargetVersion = r.TargetVersion,
      .Strategy = "canary",
      .Status = "granted",
      .Reason = std::string(StageName(stage_)),
      .MaxParallel = stageSize,
      .ActiveUpdateCount = active,
      .AcquiredAt = now,
      .ExpiresAt = now.Add(kLeaseLifetime),
  };
  return plan;
}

// Idempotent: a member already succeeded is left alone, and non-members are ignored. The time is
// taken but not used.
void FleetState::converged(const std::string& nodeID, base::Time now) {
  (void)now;
  auto it = members_.find(nodeID);
  if (it == members_.end() || it->second.Result == "succeeded") return;
  it->second.Result = "succeeded";
}

void FleetState::advance(base::Time now) {
  if (!rollout_) return;
  auto all = [this](bool canariesOnly) {
    return std::all_of(members_.begin(), members_.end(), [canariesOnly](const auto& kv) {
      // With canariesOnly, non-canaries pass, so the test is whether every canary succeeded;
      // without it every member must have.
      return (canariesOnly && !kv.second.Canary) || kv.second.Result == "succeeded";
    });
  };
  // Both steps are checked in one call, so when every member has already succeeded the stage goes
  // from Canary to All to Done at once. Stopped is never left here.
  if (stage_ == RolloutStage::Canary && all(true)) {
    stage_ = RolloutStage::All;
    stageAt_ = now;
    // The count is written twice because this branch runs only when every canary succeeded.
    say("rollout=" + rollout_->ID + " stage=all canaries=" + std::to_string(canaries_.size()) + "/" +
        std::to_string(canaries_.size()) + " succeeded; rolling out to every node");
  }
  if (stage_ == RolloutStage::All && all(false)) {
    stage_ = RolloutStage::Done;
    stageAt_ = now;
    doneAt_ = now;
    say("rollout=" + rollout_->ID + " stage=done nodes=" + std::to_string(members_.size()) + " at " +
        rollout_->TargetVersion);
  }
}

void FleetState::OnStatus(const std::string& nodeID, const Value& body, base::Time now) {
  // A view is made for any node id that reports, fleet member or not; StateJSON lists only fleet
  // nodes.
  NodeView& v = views_[nodeID];
  ObjectReader r(body);
  std::string attempt;
  // Cleared first, so a report without error_message drops the previous error.
  v.Error.clear();
  r.String("phase", &v.Phase);
  r.String("status", &v.Status);
  r.String("current_version", &v.CurrentVersion);
  r.String("target_version", &v.TargetVersion);
  r.String("attempt_id", &attempt);
  r.String("error_message", &v.Error);
  v.ReportedAt = now;
  v.Reports++;
  const bool healthy = v.Phase == "health_check" && v.Status == "succeeded";
  // For example, a report with phase health_check, status succeeded and target_version 0.3.0 sets
  // Version to 0.3.0; any other report uses current_version.
  v.Version = healthy ? v.TargetVersion : v.CurrentVersion;
  if (!rollout_ || members_.count(nodeID) == 0) return;
  // A member that failed before and later reports the target becomes succeeded, but a stopped
  // rollout stays stopped.
  if (v.Version == rollout_->TargetVersion) {
    converged(nodeID, now);
  } else if (v.Status == "failed" && attempt == attemptID(nodeID)) {
    members_[nodeID].Result = "failed";
    // A failure in Done or while already stopped marks the member failed but changes neither the
    // stage nor the stop reason.
    if (stage_ == RolloutStage::Canary || stage_ == RolloutStage::All) {
      const bool canary = members_[nodeID].Canary;
      stage_ = RolloutStage::Stopped;
      stageAt_ = now;
      stopReason_ = std::string(canary ? "canary" : "node") + " " + nodeID + " failed at " + v.Phase + ": " + v.Error;
      say("rollout=" + rollout_->ID + " stage=stopped reason=" + (canary ? "canary_failed" : "node_failed") +
          " node=" + nodeID + " phase=" + v.Phase + " error=" + base::QuoteGo(v.Error));
    }
  }
  // Runs after every member report, so the report that makes the last canary succeed also opens
  // the all stage.
  advance(now);
}

Value FleetState::StateJSON() const {
  Value root = Value::Object();
  root.Set("schema_version", Value::String("zel.control_sim_fleet_state.v1"));
  if (rollout_) {
    Value r = Value::Object();
    r.Set("rollout_id", Value::String(rollout_->ID));
    r.Set("target_version", Value::String(rollout_->TargetVersion));
    r.Set("stage", Value::String(std::string(StageName(stage_))));
    r.Set("stop_reason", Value::String(stopReason_));
    r.Set("canaries", Value::StringArray(canaries_));
    r.Set("created_at", Value::Timestamp(rollout_->CreatedAt));
    r.Set("published_at", Value::Timestamp(publishedAt_));
    r.Set("stage_at", Value::Timestamp(stageAt_));
    // done_at is written only once the rollout reached Done.
    if (!doneAt_.IsZero()) r.Set("done_at", Value::Timestamp(doneAt_));
    Value results = Value::Object();
    for (const auto& [id, m] : members_) results.Set(id, Value::String(m.Result));
    r.Set("results", std::move(results));
    root.Set("rollout", std::move(r));
  } else {
    root.Set("rollout", Value::Null());
  }
  Value nodes = Value::Object();
  for (const auto& n : nodes_) {
    Value o = Value::Object();
    auto it = views_.find(n.NodeID);
    // A fleet node that never reported is listed as an empty object.
    if (it != views_.end()) {
      const NodeView& v = it->second;
      o.Set("phase", Value::String(v.Phase));
      o.Set("status", Value::String(v.Status));
      o.Set("current_version", Value::String(v.CurrentVersion));
      o.Set("target_version", Value::String(v.TargetVersion));
      o.Set("version", Value::String(v.Version));
      o.Set("error", Value::String(v.Error));
      o.Set("reported_at", Value::Timestamp(v.ReportedAt));
      o.Set("reports", Value::Int(static_cast<int64_t>(v.Reports)));
    }
    nodes.Set(n.NodeID, std::move(o));
  }
  root.Set("nodes", std::move(nodes));
  root.Set("events", Value::StringArray(eventLog_));
  return root;
}

}  // namespace zel::controlsim
