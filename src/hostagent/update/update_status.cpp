/*
 * Builds the status reports that describe an update attempt, and annotates the stored hint files
 * when the update loop itself fails. Every report for one plan shares an attempt ID made from the
 * node, product, target version and, when present, the artifact. The plan's reason, strategy,
 * channel, intent and lease go into the report payload. The two report builders take the product
 * and current version from the request, the target version from the plan, and stamp the report
 * with the current UTC time. saveUpdateLoopRescueState only rewrites a trigger or rescue intent
 * that still loads and verifies.
 */
#include "hostagent/update/update_status.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

using base::json::Value;

// Optional fields become keys only when set, so a report without an error has no error_message
// key. Payload is a std::map, so its keys come out sorted.
Value ToJSON(const NodeUpdateStatusRequest& s) {
  Value v = Value::Object();
  v.Set("product", Value::String(s.Product));
  if (!s.CurrentVersion.empty()) v.Set("current_version", Value::String(s.CurrentVersion));
  if (!s.TargetVersion.empty()) v.Set("target_version", Value::String(s.TargetVersion));
  v.Set("phase", Value::String(s.Phase));
  v.Set("status", Value::String(s.Status));
  if (!s.AttemptID.empty()) v.Set("attempt_id", Value::String(s.AttemptID));
  if (s.ErrorMessage) v.Set("error_message", Value::String(*s.ErrorMessage));
  if (s.RollbackVersion) v.Set("rollback_version", Value::String(*s.RollbackVersion));
  if (!s.Payload.empty()) {
    Value payload = Value::Object();
    for (const auto& [key, value] : s.Payload) payload.Set(key, value);
    v.Set("payload", std::move(payload));
  }
  // The time is formatted as given; both report builders in this file stamp it in UTC.
  v.Set("observed_at", Value::String(s.ObservedAt.FormatRFC3339Nano()));
  return v;
}

// For example, node "n1", product "agent", target "1.2.0" and artifact "a7" give
// "n1:agent:1.2.0:a7"; without an artifact the ID stops after the version.
std::string updateAttemptID(const NodeUpdatePlan& plan) {
  std::string id = plan.NodeID + ":" + plan.Product + ":" + plan.TargetVersion;
  if (plan.Artifact) id += ":" + plan.Artifact->ID;
  return id;
}

// reason, strategy and channel are always present, even when empty; the intent and lease keys
// appear only when the plan carries them.
std::map<std::string, Value> updatePlanStatusPayload(const NodeUpdatePlan& plan) {
  std::map<std::string, Value> payload{
      {"reason", Value::String(plan.Reason)},
      {"strategy", Value::String(plan.Strategy)},
      {"channel", Value::String(plan.Channel)},
  };
  if (plan.UpdateIntent) {
    payload["update_intent_id"] = Value::String(plan.UpdateIntent->IntentID);
    payload["update_intent_generation"] = Value::String(plan.UpdateIntent->Generation);
    payload["update_intent_required_lease"] = Value::Bool(plan.UpdateIntent->RequiredLease);
  }
  if (plan.RolloutLease) {
    const NodeUpdateLease& lease = *plan.RolloutLease;
    payload["rollout_lease_id"] = Value::String(lease.LeaseID);
    payload["rollout_lease_status"] = Value::String(lease.Status);
    payload["rollout_lease_reason"] = Value::String(lease.Reason);
    // The lease expiry is converted to UTC before formatting, so every report uses the same zone
    // whatever the lease's own time carries.
    payload["rollout_lease_expires_at"] = Value::String(lease.ExpiresAt.UTC().FormatRFC3339Nano());
    payload["rollout_lease_max_parallel"] = Value::Int(lease.MaxParallel);
    payload["rollout_lease_active_update_count"] = Value::Int(lease.ActiveUpdateCount);
  }
  return payload;
}

// ErrorMessage is always set, even to an empty message, so the report always has an error_message
// key; the payload stays empty.
NodeUpdateStatusRequest statusFromError(std::string_view phase, std::string_view status, const base::Error& err,
                                        const UpdateRequest& request, const NodeUpdatePlan& plan) {
  return NodeUpdateStatusRequest{
      .Product = request.Product,
      .CurrentVersion = request.CurrentVersion,
      .TargetVersion = plan.TargetVersion,
      .Phase = std::string(phase),
      .Status = std::string(status),
      .AttemptID = updateAttemptID(plan),
      .ErrorMessage = err.message(),
      .ObservedAt = base::Time::Now().UTC(),
  };
}

// The report carries the shared plan payload plus the plan's action under "action".
NodeUpdateStatusRequest statusFromNoopPlan(const UpdateRequest& request, const NodeUpdatePlan& plan) {
  std::map<std::string, Value> payload = updatePlanStatusPayload(plan);
  payload["action"] = Value::String(plan.Action);
  return NodeUpdateStatusRequest{
      .Product = request.Product,
      .CurrentVersion = request.CurrentVersion,
      .TargetVersion = plan.TargetVersion,
      .Phase = "plan",
      .Status = "noop",
      .AttemptID = updateAttemptID(plan),
      .Payload = std::move(payload),
      .ObservedAt = base::Time::Now().UTC(),
  };
}

// Without a state directory nothing is stored, so the function returns at once. A file that is
// missing, unreadable or no longer verifies is left as it is; only a verified file is rewritten.
void saveUpdateLoopRescueState(std::string_view reason, const base::Error& err, const UpdateRequest& request) {
  UpdateRequest normalized = request.Normalize();
  if (normalized.StateDir.empty()) return;
  const base::Time now = base::Time::Now().UTC();
  const std::string text = base::TrimSpace(err.message());
  // The wake and local-launch fields are not among those compared with the signed payload, so the
  // annotated trigger still verifies on its next load.
  if (auto trigger = loadUpdateTrigger(normalized.StateDir); trigger.ok()) {
    trigger->ObservedAt = now;
    trigger->WakeStatus = "started";
    trigger->WakeError = text;
    trigger->LocalLaunchStatus = "failed";
    trigger->LocalLaunchError = text;
    // Best effort: an annotation never changes the loop's course.
    (void)SaveUpdateTrigger(normalized.StateDir, std::move(trigger).value());
  }
  if (auto intent = loadUpdateRescueIntent(normalized.StateDir); intent.ok()) {
    intent->ObservedAt = now;
    // An existing reason is kept; the given reason, trimmed, only fills a blank one.
    if (base::TrimSpace(intent->Reason).empty()) intent->Reason = base::TrimSpace(reason);
    (void)SaveUpdateRescueIntent(normalized.StateDir, std::move(intent).value());
  }
}

}  // namespace zel::hostagent
