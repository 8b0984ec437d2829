// The status records that every host manager reports for an update attempt,
// and the annotation of the stored trigger and rescue intent after a failed
// attempt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"

namespace zel::hostagent {

inline constexpr char kRescueReasonNodeAgentUpdateFailed[] = "node_agent_update_failed";
inline constexpr char kRescueReasonHostAgentUpdateFailed[] = "host_agent_update_failed";

// NodeUpdateStatusRequest is the body of one status report.
struct NodeUpdateStatusRequest {
  std::string Product{};                         // product
  std::string CurrentVersion{};                  // current_version, omitted when empty
  std::string TargetVersion{};                   // target_version, omitted when empty
  std::string Phase{};                           // phase
  std::string Status{};                          // status
  std::string AttemptID{};                       // attempt_id, omitted when empty
  std::optional<std::string> ErrorMessage{};     // error_message, omitted when absent
  std::optional<std::string> RollbackVersion{};  // rollback_version, omitted when absent
  // payload, omitted when empty; a generic object, so written in key order.
  std::map<std::string, base::json::Value> Payload{};
  base::Time ObservedAt{};  // observed_at
};

base::json::Value ToJSON(const NodeUpdateStatusRequest& s);

// updateAttemptID joins node, product, target version and (with an artifact)
// the artifact id with ":".
std::string updateAttemptID(const NodeUpdatePlan& plan);
std::map<std::string, base::json::Value> updatePlanStatusPayload(const NodeUpdatePlan& plan);

NodeUpdateStatusRequest statusFromError(std::string_view phase, std::string_view status, const base::Error& err,
                                        const UpdateRequest& request, const NodeUpdatePlan& plan);
NodeUpdateStatusRequest statusFromNoopPlan(const UpdateRequest& request, const NodeUpdatePlan& plan);

// saveUpdateLoopRescueState records a failed attempt in the stored trigger
// and rescue intent when they verify; it never creates either file, and its
// write failures are ignored.
void saveUpdateLoopRescueState(std::string_view reason, const base::Error& err, const UpdateRequest& request);

}  // namespace zel::hostagent
