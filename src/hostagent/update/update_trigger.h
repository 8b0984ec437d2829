// Signed update hints placed in the state directory by an outside writer:
// the update trigger that cuts a loop's sleep short and names the update
// services to try first, and the rescue intent. Also the loops' sleeping and
// jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "client/update_records.h"

namespace zel::hostagent {

inline constexpr char kUpdateTriggerSchema[] = "zel.node_update_trigger.v1";
inline constexpr char kUpdateRescueIntentSchema[] = "zel.node_update_rescue_intent.v1";

struct UpdateTrigger {
  std::string SchemaVersion{};                                 // schema_version
  std::string Generation{};                                    // generation
  std::vector<std::string> Products{};                         // products, omitted when empty
  std::string Reason{};                                        // reason, omitted when empty
  std::string DeliveryMode{};                                  // delivery_mode, omitted when empty
  std::string SubscriptionStatus{};                            // subscription_status, omitted when empty
  std::string UpdateServiceNodeID{};                           // update_service_node_id, omitted when empty
  std::string UpdateServiceStatus{};                           // update_service_status, omitted when empty
  std::vector<std::string> UpdateServiceCandidateNodeIDs{};    // omitted when empty
  std::vector<std::string> UpdateServiceCandidateEndpoints{};  // omitted when empty
  int64_t RescuePollSeconds = 0;                               // rescue_poll_seconds, omitted when zero
  std::string WakeStatus{};                                    // wake_status, omitted when empty
  std::string WakeError{};                                     // wake_error, omitted when empty
  std::string LocalLaunchStatus{};                             // local_launch_status, omitted when empty
  std::string LocalLaunchError{};                              // local_launch_error, omitted when empty
  std::string AuthorityPayload{};                              // authority_payload: raw JSON, omitted when empty
  std::optional<authority::Signature> AuthoritySignature{};    // authority_signature, omitted when absent
  base::Time ObservedAt{};                                     // observed_at
};

struct UpdateRescueIntent {
  std::string SchemaVersion{};                               // schema_version
  std::string Generation{};                                  // generation
  std::string ClusterID{};                                   // cluster_id, omitted when empty
  std::string NodeID{};                                      // node_id, omitted when empty
  std::string NodeName{};                                    // node_name, omitted when empty
  std::string StateDir{};                                    // state_dir, omitted when empty
  std::vector<std::string> Products{};                       // products, omitted when empty
  std::map<std::string, std::string> TargetVersions{};       // target_versions, omitted when empty
  std::string Reason{};                                      // reason, omitted when empty
  std::string AuthorityPayload{};                            // authority_payload: raw JSON, omitted when empty
  std::optional<authority::Signature> AuthoritySignature{};  // authority_signature, omitted when absent
  base::Time ObservedAt{};                                   // observed_at
};

// The signed hint behind both files.
struct nodeUpdateHintAuthorityPayload {
  std::string SchemaVersion{};                                         // schema_version
  std::string ClusterID{};                                             // cluster_id
  std::string NodeID{};                                                // node_id
  std::string Generation{};                                            // generation
  bool CheckNow = false;                                               // check_now
  std::vector<std::string> Products{};                                 // products, omitted when empty
  std::map<std::string, std::string> TargetVersions{};                 // target_versions, omitted when empty
  std::string Reason{};                                                // reason, omitted when empty
  std::string DeliveryMode{};                                          // delivery_mode, omitted when empty
  std::string SubscriptionStatus{};                                    // subscription_status, omitted when empty
  std::optional<client::NodeUpdateServiceAssignment> UpdateService{};  // update_service
  std::vector<client::NodeUpdateServiceAssignment> UpdateServiceCandidates{};  // omitted when empty
  int64_t RescuePollSeconds = 0;                                               // rescue_poll_seconds, omitted when zero
  bool ControlPlaneOnly = false;                                               // control_plane_only
  bool ProductionForwarding = false;                                           // production_forwarding
};

base::Error FromJSON(const base::json::Value& v, UpdateTrigger* out);
base::Error FromJSON(const base::json::Value& v, UpdateRescueIntent* out);
base::Error FromJSON(const base::json::Value& v, nodeUpdateHintAuthorityPayload* out);
base::json::Value ToJSON(const UpdateTrigger& t);
base::json::Value ToJSON(const UpdateRescueIntent& i);
base::json::Value ToJSON(const nodeUpdateHintAuthorityPayload& p);

std::string UpdateTriggerPath(std::string_view stateDir);
std::string UpdateRescueIntentPath(std::string_view stateDir);

// The savers write nothing for a blank state directory or generation and
// neither add nor check a signature.
base::Error SaveUpdateTrigger(std::string_view stateDir, UpdateTrigger trigger);
base::Error SaveUpdateRescueIntent(std::string_view stateDir, UpdateRescueIntent intent);

// The loaders read, decode and verify; callers treat any error as "no
// usable file". A blank state directory reads as a missing file.
base::Result<UpdateTrigger> loadUpdateTrigger(std::string_view stateDir);
base::Result<UpdateRescueIntent> loadUpdateRescueIntent(std::string_view stateDir);
base::Error verifyStoredUpdateTrigger(std::string_view stateDir, const UpdateTrigger& trigger);
base::Error verifyStoredUpdateRescueIntent(std::string_view stateDir, const UpdateRescueIntent& intent);

// The collectors keep the first occurrence of each non-blank trimmed value.
std::vector<std::string> collectUpdateServiceNodeIDs(
    const std::vector<client::NodeUpdateServiceAssignment>& assignments);
std::vector<std::string> collectUpdateServiceEndpoints(
    const std::vector<client::NodeUpdateServiceAssignment>& assignments);

// The clock seam lives in base next to Context.
using base::SystemWaitClock;
using base::WaitClock;

// sleepContext waits d (nothing for d <= 0) or until ctx ends, then returns
// ctx's error.
base::Error sleepContext(const base::Context& ctx, std::chrono::nanoseconds d, WaitClock& clock = SystemWaitClock());

// JitterSource returns a uniform integer in [0, n) for n >= 1.
using JitterSource = std::function<int64_t(int64_t n)>;

}  // namespace zel::hostagent
