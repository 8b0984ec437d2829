// The cluster side of every signed record the host agent accepts: authority
// key files, payload signatures, quorums, fabric registry records, update
// plans, update hints and join bundles. Everything is built from the agent's
// own record types and canonical JSON, so what this signs is exactly what the
// agent verifies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "client/update_records.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_trigger.h"
#include "mesh/registry_gossip.h"
#include "sign/keys.h"

namespace zel::sign {

// Fabric registry records.
struct RegistryEndpointParams {
  std::string endpoint_id{};
  std::string address{};  // host:port or quic://host:port
  std::string transport = "quic";
  std::string region{};
  std::string cert_pin{};  // SHA-256 of the peer certificate, hex
  int64_t priority = 0;
};
struct RegistryRecordParams {
  std::string cluster_id{};
  std::string service = "control-api";
  std::string scope = "cluster";
  std::string organization_id{};
  int64_t epoch = 1;
  std::string generation{};
  std::string issuer_id = "cluster-authority";
  std::string issuer_node_id = "cluster-authority";
  std::string role = "control-authority";
  base::Time issued_at{};                     // zero: now
  std::chrono::seconds valid_for{24 * 3600};  // from issued_at
  std::vector<RegistryEndpointParams> endpoints{};
};
// MakeSignedRegistryRecord builds the record and signs its signed bytes with
// key (hex signature, as issuers do); it then verifies the result against
// the key so a record this returns is one the agent accepts.
base::Result<mesh::FabricRegistryGossipRecord> MakeSignedRegistryRecord(const AuthorityKey& key,
                                                                        const RegistryRecordParams& params);
// EncodeRegistryRecords writes records as the JSON array that the agent's
// fabric-registry-records-json option carries.
base::Result<std::string> EncodeRegistryRecords(const std::vector<mesh::FabricRegistryGossipRecord>& records);

// Update plans.
// PlanAuthorityPayload is the payload that binds plan's current fields.
base::Result<hostagent::nodeUpdatePlanAuthorityPayload> PlanAuthorityPayload(const hostagent::NodeUpdatePlan& plan);
// SignPlan binds the plan's fields and signs with one key.
base::Error SignPlan(hostagent::NodeUpdatePlan* plan, const AuthorityKey& key);
// SignPlanQuorum binds the plan's fields and has signers sign under descriptor.
base::Error SignPlanQuorum(hostagent::NodeUpdatePlan* plan, const authority::QuorumDescriptor& descriptor,
                           const std::vector<AuthorityKey>& signers);
// ArtifactFor describes data as a plan artifact with its digest and size.
hostagent::ReleaseArtifact ArtifactFor(std::string_view data, const std::string& id, const std::string& product,
                                       const std::string& version);

// Update hints.
struct HintParams {
  std::string cluster_id{};
  std::string node_id{};
  std::string generation{};
  bool check_now = true;
  std::vector<std::string> products{};
  std::map<std::string, std::string> target_versions{};  // rescue intents
  std::string reason{};
  std::string delivery_mode{};        // triggers
  std::string subscription_status{};  // triggers
  std::optional<client::NodeUpdateServiceAssignment> update_service{};
  std::vector<client::NodeUpdateServiceAssignment> update_service_candidates{};
  int64_t rescue_poll_seconds = 0;
  std::string node_name{};  // rescue intents, unsigned
  std::string state_dir{};  // rescue intents, unsigned
};
// The signed trigger carries the payload's fields in the form the agent
// compares them with.
base::Result<hostagent::UpdateTrigger> MakeSignedTrigger(const AuthorityKey& key, const HintParams& params);
base::Result<hostagent::UpdateRescueIntent> MakeSignedRescueIntent(const AuthorityKey& key, const HintParams& params);

// Join bundles.
enum class ProfileKind { Docker, Linux, Windows };
base::Result<ProfileKind> ParseProfileKind(std::string_view name);  // "docker", "linux", "windows"
std::string_view ProfileKey(ProfileKind kind);
std::string_view ProfileKindName(ProfileKind kind);
// MakeJoinBundle wraps profileJSON (an object) in a signed bundle. The
// profile names its cluster; its authority key is set to the signer's when
// absent and must be the signer's when present. The bundle is checked with
// the agent's own loader before it is returned.
base::Result<std::string> MakeJoinBundle(const AuthorityKey& key, ProfileKind kind, std::string_view profileJSON);

// Node identity files, as the node agent writes them after approval.
struct IdentityParams {
  std::string node_id{};
  std::string cluster_id{};
  std::string node_name{};
  std::string authority_key_b64{};  // pinned key; empty pins nothing
  bool write_fingerprint = true;
  std::string quorum_json{};  // pinned quorum descriptor; empty for none
};
std::string IdentityJSON(const IdentityParams& params);

}  // namespace zel::sign
