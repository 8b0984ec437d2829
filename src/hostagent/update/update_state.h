// What the host agent remembers in the node's state directory: per product
// the last installed version and the signed plan it came from, and the last
// signed control-plane settings. Nothing read back is trusted unless it still
// verifies against the authority pinned in identity.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "authority/authority.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "hostagent/update/update_plan.h"

namespace zel::hostagent {

struct UpdateState {
  std::string Product{};                                       // product
  std::string CurrentVersion{};                                // current_version
  std::string TargetVersion{};                                 // target_version, omitted when empty
  std::string ContainerName{};                                 // container_name, omitted when empty
  std::string Image{};                                         // image, omitted when empty
  std::string PlanAction{};                                    // plan_action, omitted when empty
  std::string PlanReason{};                                    // plan_reason, omitted when empty
  std::optional<NodeUpdateIntent> UpdateIntent{};              // update_intent
  std::optional<NodeUpdateLease> RolloutLease{};               // rollout_lease
  std::string AuthorityPayload{};                              // authority_payload: raw JSON, omitted when empty
  std::string AuthoritySignature{};                            // authority_signature: raw JSON, omitted when empty
  std::optional<authority::QuorumEnvelope> AuthorityQuorum{};  // authority_quorum
  base::Time UpdatedAt{};                                      // updated_at
};

struct ControlPlaneRuntimeState {
  std::string SchemaVersion{};                                 // schema_version
  std::string ClusterID{};                                     // cluster_id, omitted when empty
  std::string NodeID{};                                        // node_id, omitted when empty
  std::string Product{};                                       // product, omitted when empty
  std::string FabricRegistryRecords{};                         // fabric_registry_records: raw JSON, omitted when empty
  std::string AuthorityPayload{};                              // authority_payload: raw JSON, omitted when empty
  std::string AuthoritySignature{};                            // authority_signature: raw JSON, omitted when empty
  std::optional<authority::QuorumEnvelope> AuthorityQuorum{};  // authority_quorum
  base::Time UpdatedAt{};                                      // updated_at
};

base::Error FromJSON(const base::json::Value& v, UpdateState* out);
base::Error FromJSON(const base::json::Value& v, ControlPlaneRuntimeState* out);
base::json::Value ToJSON(const UpdateState& s);
base::json::Value ToJSON(const ControlPlaneRuntimeState& s);

// removeUpdateState forgets what was stored for the product, so that a new
// installation's version counts; a missing file or a blank state directory
// is no error.
base::Error removeUpdateState(std::string_view stateDir, std::string_view product);
base::Error verifyStoredUpdateState(std::string_view stateDir, const UpdateState& state);

// InstalledUpdate is what a verified stored update state says was installed:
// the version, the digest of the artifact it came from (the one the
// authority signed for that version; empty when the state holds no signed
// update) and the container (or service) and image (or executable) names.
struct InstalledUpdate {
  std::string Version{};
  std::string ArtifactSHA256{};
  std::string ContainerName{};
  std::string Image{};
};

// loadInstalledUpdate reads the product's stored state as loadUpdateState
// does. For a signed update the version is the signed target version and
// the digest the signed artifact digest, so that a host can prove the
// version by comparing the digest with what runs; otherwise the version is
// the stored current version and the digest empty. It fails like
// loadUpdateState, and when the state names no version.
base::Result<InstalledUpdate> loadInstalledUpdate(std::string_view stateDir, std::string_view product);

base::Result<ControlPlaneRuntimeState> loadControlPlaneRuntimeState(std::string_view stateDir);
// saveControlPlaneRuntimeStateFromPlan stores the verified plan's registry
// records with the authority fields that prove them, updated now.
base::Error saveControlPlaneRuntimeStateFromPlan(std::string_view stateDir, const NodeUpdatePlan& plan);
base::Error verifyControlPlaneRuntimeState(std::string_view stateDir, const ControlPlaneRuntimeState& state);

// ReconcileSignedUpdateState removes the signed files of the state directory
// that no longer parse or verify, and strips the plan fields of an update
// state that no longer verifies.
base::Error ReconcileSignedUpdateState(std::string_view stateDir);

}  // namespace zel::hostagent
