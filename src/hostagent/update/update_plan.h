// The update plan that the control API hands out, its parts, and the check
// that the pinned cluster authority signed what the plan says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "hostagent/update/update_request.h"
#include "state/state.h"

namespace zel::hostagent {

inline constexpr char kNodeUpdatePlanAuthoritySchema[] = "zel.node_update_plan_authority.v1";

struct ReleaseArtifact {
  std::string ID{};                        // id
  std::string ReleaseID{};                 // release_id
  std::string ClusterID{};                 // cluster_id
  std::string Product{};                   // product
  std::string Version{};                   // version
  std::string OS{};                        // os
  std::string Arch{};                      // arch
  std::string InstallType{};               // install_type
  std::string Kind{};                      // kind
  std::string URL{};                       // url: bound by signature, never fetched
  std::vector<std::string> URLs{};         // urls, omitted when empty
  std::string SHA256{};                    // sha256
  int64_t SizeBytes = 0;                   // size_bytes
  std::optional<std::string> Signature{};  // signature, omitted when absent
  std::string Metadata{};                  // metadata: raw JSON ("null" when empty)
  base::Time CreatedAt{};                  // created_at
};

struct NodeUpdateIntent {
  std::string SchemaVersion{};                // schema_version
  std::string IntentID{};                     // intent_id
  std::string ClusterID{};                    // cluster_id
  std::string NodeID{};                       // node_id, omitted when empty
  std::string Product{};                      // product
  std::string TargetVersion{};                // target_version
  std::string Strategy{};                     // strategy
  std::string Generation{};                   // generation
  base::Time CreatedAt{};                     // created_at
  base::Time ExpiresAt{};                     // expires_at
  bool RollbackAllowed = false;               // rollback_allowed
  int64_t HealthWindowSeconds = 0;            // health_window_seconds, omitted when zero
  bool RequiredLease = false;                 // required_lease
  std::vector<std::string> AllowedMirrors{};  // allowed_mirrors, omitted when empty
};

struct NodeUpdateLease {
  std::string SchemaVersion{};    // schema_version
  std::string LeaseID{};          // lease_id
  std::string IntentID{};         // intent_id
  std::string ClusterID{};        // cluster_id
  std::string NodeID{};           // node_id
  std::string Product{};          // product
  std::string TargetVersion{};    // target_version
  std::string Strategy{};         // strategy
  std::string Status{};           // status
  std::string Reason{};           // reason, omitted when empty
  int64_t MaxParallel = 0;        // max_parallel
  int64_t ActiveUpdateCount = 0;  // active_update_count
  base::Time AcquiredAt{};        // acquired_at
  base::Time ExpiresAt{};         // expires_at
};

struct NodeUpdatePlan {
  std::string SchemaVersion{};                                 // schema_version (not checked)
  std::string ClusterID{};                                     // cluster_id
  std::string NodeID{};                                        // node_id
  std::string Product{};                                       // product
  std::string CurrentVersion{};                                // current_version, omitted when empty
  std::string Action{};                                        // action: "update" installs the artifact
  std::string Reason{};                                        // reason
  std::string TargetVersion{};                                 // target_version, omitted when empty
  std::string Channel{};                                       // channel, omitted when empty
  std::string Strategy{};                                      // strategy, omitted when empty
  bool RollbackAllowed = false;                                // rollback_allowed
  int64_t HealthWindowSeconds = 0;                             // health_window_seconds, omitted when zero
  std::string FabricRegistryRecords{};                         // fabric_registry_records: raw JSON, omitted when empty
  std::optional<NodeUpdateIntent> UpdateIntent{};              // update_intent
  std::optional<NodeUpdateLease> RolloutLease{};               // rollout_lease
  std::optional<ReleaseArtifact> Artifact{};                   // artifact
  std::string AuthorityPayload{};                              // authority_payload: raw JSON, omitted when empty
  std::string AuthoritySignature{};                            // authority_signature: raw JSON, omitted when empty
  std::optional<authority::QuorumEnvelope> AuthorityQuorum{};  // authority_quorum
  bool ProductionForwarding = false;                           // production_forwarding
};

// The signed payload that binds a plan's fields.
struct nodeUpdatePlanAuthorityPayload {
  std::string SchemaVersion{};                // schema_version
  std::string ClusterID{};                    // cluster_id
  std::string NodeID{};                       // node_id
  std::string Product{};                      // product
  std::string CurrentVersion{};               // current_version, omitted when empty
  std::string Action{};                       // action
  std::string TargetVersion{};                // target_version, omitted when empty
  std::string ArtifactSHA256{};               // artifact_sha256, omitted when empty
  std::string ArtifactURL{};                  // artifact_url, omitted when empty
  std::string FabricRegistryRecordsSHA256{};  // fabric_registry_records_sha256, omitted when empty
  std::string UpdateIntentSHA256{};           // update_intent_sha256, omitted when empty
  std::string RolloutLeaseSHA256{};           // rollout_lease_sha256, omitted when empty
  bool ControlPlaneOnly = false;              // control_plane_only
  bool ProductionForwarding = false;          // production_forwarding
};

// JSON mapping: lenient reads, writes in key order with the omission rules.
base::Error FromJSON(const base::json::Value& v, ReleaseArtifact* out);
base::Error FromJSON(const base::json::Value& v, NodeUpdateIntent* out);
base::Error FromJSON(const base::json::Value& v, NodeUpdateLease* out);
base::Error FromJSON(const base::json::Value& v, NodeUpdatePlan* out);
base::Error FromJSON(const base::json::Value& v, nodeUpdatePlanAuthorityPayload* out);
base::json::Value ToJSON(const ReleaseArtifact& a);
base::json::Value ToJSON(const NodeUpdateIntent& i);
base::json::Value ToJSON(const NodeUpdateLease& l);
base::json::Value ToJSON(const NodeUpdatePlan& p);
base::json::Value ToJSON(const nodeUpdatePlanAuthorityPayload& p);

// decodeNodeUpdatePlanResponse reads the plan response body, an object whose
// "node_update_plan" holds the plan.
base::Result<NodeUpdatePlan> decodeNodeUpdatePlanResponse(std::string_view body);

// hashNodeUpdateIntent and hashNodeUpdateLease digest the record as this
// program encodes it, so unknown keys of the received JSON take no part and
// timestamps are written in their own offset.
base::Result<std::string> hashNodeUpdateIntent(const NodeUpdateIntent& intent);
base::Result<std::string> hashNodeUpdateLease(const NodeUpdateLease& lease);

// The authority a plan must verify against: the identity file of the
// request's state directory when it pins a key; else the request's own key
// (given on the command line to every installed unit), with whatever quorum
// and fingerprint a readable identity file pins all the same. A node the
// node agent's identity file has not pinned yet, or whose file was removed,
// is then not left unverified.
struct PinnedUpdateAuthority {
  state::Identity identity{};
  bool pinned = false;
};
PinnedUpdateAuthority pinnedUpdatePlanAuthority(const UpdateRequest& request);

// verifyNodeUpdatePlanAuthority accepts any plan's signature for a node with
// no authority key anywhere; otherwise the plan must carry the pinned
// quorum's or key's signature over a payload that binds its fields. Either
// way the plan must name this node: request is the resolved request, whose
// ids are the identity file's where it has them; another node's or
// cluster's plan fails with "update plan is for node %q in cluster %q, not
// this node %q in cluster %q".
base::Error verifyNodeUpdatePlanAuthority(const UpdateRequest& request, const NodeUpdatePlan& plan);
// verifyNodeUpdatePlanTarget is that last check alone.
base::Error verifyNodeUpdatePlanTarget(const UpdateRequest& request, const NodeUpdatePlan& plan);
// verifyNodeUpdatePlanAuthorityPayload is the field binding alone; call it
// only after the signature has been checked.
base::Error verifyNodeUpdatePlanAuthorityPayload(const NodeUpdatePlan& plan);

}  // namespace zel::hostagent
