// The status records that every host manager reports for an update attempt,
// and the reasons a failed attempt leaves in the stored trigger and rescue
// intent.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"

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

}  // namespace zel::hostagent
