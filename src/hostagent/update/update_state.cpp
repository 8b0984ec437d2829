/*
 * Reads, writes, verifies and repairs the update files kept in the state directory: one update
 * state per product, and one control-plane runtime state. Loading decodes a file and then checks
 * its authority fields against the authority pinned for that directory. The signed payload's
 * cluster and node must match the pinned identity, and its product and digests must match the
 * file's own fields. ReconcileSignedUpdateState is the repair pass. It deletes trigger,
 * rescue-intent and runtime files that fail to load. It strips the authority fields from update
 * state that no longer verifies.
 */
#include "hostagent/update/update_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/config/config.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;
using base::json::ObjectReader;
using base::json::Value;

namespace {

constexpr char kUpdateStateFileName[] = "host-update-state.json";
constexpr char kControlPlaneRuntimeFileName[] = "control-plane-runtime.json";
constexpr char kControlPlaneRuntimeSchema[] = "zel.control_plane_runtime_state.v1";

// The agent writes these files itself and they hold at most a plan's worth
// of records; the cap keeps a corrupt file from being read into memory whole.
constexpr size_t kMaxStateFileSize = 64u << 20;

// Only reads and decodes, capped at kMaxStateFileSize; signature checks are left to the callers.
template <class T>
base::Result<T> decodeFile(const std::string& path) {
  auto data = base::ReadFileLimited(path, kMaxStateFileSize);
  if (!data.ok()) return data.error();
  return base::json::Decode<T>(*data);
}

base::Result<UpdateState> readUpdateStateFile(const std::string& path, std::string_view token) {
  auto state = decodeFile<UpdateState>(path);
  if (!state.ok()) return state.error();
  // A file with no product takes the product it was looked up by, so the later product comparisons
  // use that name.
  if (TrimSpace(state->Product).empty()) state->Product = std::string(token);
  return state;
}

// A blank product, or one with no allowed characters, falls back to the node agent, whose state
// file has no suffix.
std::string productTokenOrDefault(std::string_view product) {
  std::string token = normalizeUpdateProductToken(product);
  return token.empty() ? std::string(kNodeAgentProduct) : token;
}

// Version, container, image and timestamp need no signature. Any field that a plan's authority
// binds forces verification. Whitespace-only strings count as empty.
bool hasAuthoritySensitiveFields(const UpdateState& s) {
  return !TrimSpace(s.TargetVersion).empty() || !TrimSpace(s.PlanAction).empty() || !TrimSpace(s.PlanReason).empty() ||
         s.UpdateIntent || s.RolloutLease || s.AuthorityQuorum || !TrimSpace(s.AuthorityPayload).empty() ||
         !TrimSpace(s.AuthoritySignature).empty();
}

Error saveUpdateStateAt(std::string_view stateDir, const std::string& path, UpdateState state) {
  // Writes to the path it is given, not to one derived from state.Product; reconcile relies on
  // this to rewrite the file it read.
  state.Product = firstNonEmpty(state.Product, kNodeAgentProduct);
  // Only a zero timestamp is replaced with the current UTC time. A set one is kept, so a stripped
  // state keeps its original UpdatedAt.
  if (state.UpdatedAt.IsZero()) state.UpdatedAt = base::Time::Now().UTC();
  return writeStateDirFile(stateDir, path, ToJSON(state));
}

// statFile reports whether path exists; stat errors other than "does not
// exist" are returned.
base::Result<bool> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::ErrnoError("stat", path, errno);
}

Error removeInvalidFile(const std::string& path) {
  // ENOENT is accepted, so a file that is already gone counts as removed.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove", path, errno).Wrap("remove invalid update state file " + path);
  }
  return {};
}

// removeUnverified removes path when it exists but does not load and verify.
template <class Loader>
Error removeUnverified(const std::string& path, Loader load) {
  auto exists = statFile(path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return {};
  // Any load failure deletes the file, including a read error or a rejected signature. Only a stat
  // error stops the pass.
  if (load().ok()) return {};
  return removeInvalidFile(path);
}

Error reconcileUpdateStateFile(std::string_view stateDir, std::string_view product) {
  std::string path = updateStatePath(stateDir, product);
  auto exists = statFile(path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return {};
  // The file is parsed directly rather than through loadUpdateState. A file that decodes but fails
  // verification can then be stripped instead of deleted.
  auto data = base::ReadFileLimited(path, kMaxStateFileSize);
  if (!data.ok()) return data.error();
  auto parsed = base::json::Parse(*data);
  UpdateState state;
  // A file that cannot be parsed or decoded into an UpdateState is deleted outright.
  if (!parsed.ok() || FromJSON(*parsed, &state)) return removeInvalidFile(path);
  if (TrimSpace(state.Product).empty()) state.Product = std::string(product);
  // State that verifies is left exactly as it is.
  if (!verifyStoredUpdateState(stateDir, state)) return {};
  // Keeps only the fields that need no signature, so the rewritten file loads again without
  // authority. Example: a file with target_version and a rejected signature becomes product,
  // current_version, container_name, image and updated_at.
  UpdateState stripped{
      .Product = state.Product,
      .CurrentVersion = state.CurrentVersion,
      .ContainerName = state.ContainerName,
      .Image = state.Image,
      .UpdatedAt = state.UpdatedAt,
  };
  // A state without a version is never written, so it keeps its old content.
  if (TrimSpace(stateDir).empty() || stripped.CurrentVersion.empty()) return {};
  // Rewrite the file being reconciled, even when its product names another.
  return saveUpdateStateAt(stateDir, path, std::move(stripped));
}

// Error texts that let the shared verification report in the words of the file being checked.
struct StoredAuthorityMessages {
  std::string_view notPinned;
  PinnedAuthorityMessages signature;
  std::string_view invalidPayload;
};

// verifyStoredSignature runs the checks that stored update state and
// control-plane runtime state share, up to the decoded payload.
base::Result<nodeUpdatePlanAuthorityPayload> verifyStoredSignature(
    const PinnedUpdateAuthority& pin, std::string_view payload, std::string_view signatureRaw,
    const std::optional<authority::QuorumEnvelope>& quorum, const StoredAuthorityMessages& messages) {
  // An unpinned node cannot check stored authority fields, so stored data that carries them is
  // refused rather than accepted.
  if (!pin.pinned) return Error::New(std::string(messages.notPinned));
  if (Error err = verifyPinnedAuthoritySignature(pin.identity, payload, signatureRaw, quorum, messages.signature)) {
    return err;
  }
  // The payload is decoded only after the signature over its raw text has been accepted.
  auto decoded = decodeNodeUpdatePlanAuthorityPayload(payload);
  if (!decoded.ok()) return decoded.error().Wrap(messages.invalidPayload);
  return decoded;
}

// Builds the pin from the state directory alone, with no request key. Only the identity file there
// can pin the authority.
PinnedUpdateAuthority pinnedFor(std::string_view stateDir) {
  UpdateRequest request;
  request.StateDir = std::string(stateDir);
  return pinnedUpdatePlanAuthority(request);
}

}  // namespace

// Authority payload and signature are read as raw JSON text, so verification sees the signed bytes
// rather than a re-encoding.
Error FromJSON(const Value& v, UpdateState* out) {
  ObjectReader r(v);
  r.String("product", &out->Product);
  r.String("current_version", &out->CurrentVersion);
  r.String("target_version", &out->TargetVersion);
  r.String("container_name", &out->ContainerName);
  r.String("image", &out->Image);
  r.String("plan_action", &out->PlanAction);
  r.String("plan_reason", &out->PlanReason);
  base::json::ReadOptional(r, "update_intent", &out->UpdateIntent);
  base::json::ReadOptional(r, "rollout_lease", &out->RolloutLease);
  r.Raw("authority_payload", &out->AuthorityPayload);
  r.Raw("authority_signature", &out->AuthoritySignature);
  base::json::ReadOptional(r, "authority_quorum", &out->AuthorityQuorum);
  r.Time("updated_at", &out->UpdatedAt);
  return r.Finish();
}

Error FromJSON(const Value& v, ControlPlaneRuntimeState* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("node_id", &out->NodeID);
  r.String("product", &out->Product);
  r.Raw("fabric_registry_records", &out->FabricRegistryRecords);
  r.Raw("authority_payload", &out->AuthorityPayload);
  r.Raw("authority_signature", &out->AuthoritySignature);
  base::json::ReadOptional(r, "authority_quorum", &out->AuthorityQuorum);
  r.Time("updated_at", &out->UpdatedAt);
  return r.Finish();
}

// product, current_version and updated_at are always written; other fields only when set. This
// omission is what lets a stripped state carry no authority-sensitive field.
Value ToJSON(const UpdateState& s) {
  Value v = Value::Object();
  v.Set("product", Value::String(s.Product));
  v.Set("current_version", Value::String(s.CurrentVersion));
  if (!s.TargetVersion.empty()) v.Set("target_version", Value::String(s.TargetVersion));
  if (!s.ContainerName.empty()) v.Set("container_name", Value::String(s.ContainerName));
  if (!s.Image.empty()) v.Set("image", Value::String(s.Image));
  if (!s.PlanAction.empty()) v.Set("plan_action", Value::String(s.PlanAction));
  if (!s.PlanReason.empty()) v.Set("plan_reason", Value::String(s.PlanReason));
  if (s.UpdateIntent) v.Set("update_intent", ToJSON(*s.UpdateIntent));
  if (s.RolloutLease) v.Set("rollout_lease", ToJSON(*s.RolloutLease));
  if (!s.AuthorityPayload.empty()) v.Set("authority_payload", Value::Raw(s.AuthorityPayload));
  if (!s.AuthoritySignature.empty()) v.Set("authority_signature", Value::Raw(s.AuthoritySignature));
  if (s.AuthorityQuorum) v.Set("authority_quorum", authority::ToJSON(*s.AuthorityQuorum));
  v.Set("updated_at", Value::String(s.UpdatedAt.FormatRFC3339Nano()));
  return v;
}

// Only schema_version and updated_at are always present; every other field is omitted when empty.
Value ToJSON(const ControlPlaneRuntimeState& s) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(s.SchemaVersion));
  if (!s.ClusterID.empty()) v.Set("cluster_id", Value::String(s.ClusterID));
  if (!s.NodeID.empty()) v.Set("node_id", Value::String(s.NodeID));
  if (!s.Product.empty()) v.Set("product", Value::String(s.Product));
  if (!s.FabricRegistryRecords.empty()) v.Set("fabric_registry_records", Value::Raw(s.FabricRegistryRecords));
  if (!s.AuthorityPayload.empty()) v.Set("authority_payload", Value::Raw(s.AuthorityPayload));
  if (!s.AuthoritySignature.empty()) v.Set("authority_signature", Value::Raw(s.AuthoritySignature));
  if (s.AuthorityQuorum) v.Set("authority_quorum", authority::ToJSON(*s.AuthorityQuorum));
  v.Set("updated_at", Value::String(s.UpdatedAt.FormatRFC3339Nano()));
  return v;
}

// Lowercases the name and drops every character outside a-z, 0-9, '-', '.' and '_'. Example: "
// Zel/Host Agent" becomes "zelhostagent", so a product can never add a path separator.
std::string normalizeUpdateProductToken(std::string_view product) {
  std::string lowered = base::ToLower(TrimSpace(product));
  std::string token;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') token += c;
  }
  return token;
}

// The node agent uses the unsuffixed host-update-state.json. Other products use
// host-update-state-<token>.json; for example, zel-host-agent uses
// host-update-state-zel-host-agent.json. A name that normalises to nothing also maps to the
// unsuffixed file.
std::string updateStatePath(std::string_view stateDir, std::string_view product) {
  std::string token = normalizeUpdateProductToken(TrimSpace(product).empty() ? kNodeAgentProduct : product);
  std::string dir = TrimSpace(stateDir);
  if (token.empty() || token == kNodeAgentProduct) return base::JoinPath(dir, kUpdateStateFileName);
  return base::JoinPath(dir, "host-update-state-" + token + ".json");
}

std::string ControlPlaneRuntimePath(std::string_view stateDir) {
  return base::JoinPath(TrimSpace(stateDir), kControlPlaneRuntimeFileName);
}

Error writeStateDirFile(std::string_view stateDir, const std::string& path, const Value& record) {
  // The directory is created with mode 0700 before the write, so a fresh node can save its first
  // state.
  if (Error err = base::MkdirAll(TrimSpace(stateDir), 0700)) return err;
  return base::WriteFileAtomic(path, base::json::EncodeIndent(record), 0600);
}

base::Result<UpdateState> loadUpdateState(std::string_view stateDir, std::string_view product) {
  // An empty directory reads as not-exist, so callers treat it like a node with no saved state.
  if (TrimSpace(stateDir).empty()) return base::ErrNotExist;
  std::string token = productTokenOrDefault(product);
  auto state = readUpdateStateFile(updateStatePath(stateDir, token), token);
  if (!state.ok()) return state.error();
  // A file that decodes but fails verification is reported as an error and never returned.
  if (Error err = verifyStoredUpdateState(stateDir, *state)) return err;
  return state;
}

Error saveUpdateState(std::string_view stateDir, UpdateState state) {
  // With no state directory or no current version, nothing is written and success is returned.
  if (TrimSpace(stateDir).empty() || state.CurrentVersion.empty()) return {};
  std::string path = updateStatePath(stateDir, firstNonEmpty(state.Product, kNodeAgentProduct));
  return saveUpdateStateAt(stateDir, path, std::move(state));
}

Error removeUpdateState(std::string_view stateDir, std::string_view product) {
  if (TrimSpace(stateDir).empty()) return {};
  const std::string path = updateStatePath(stateDir, productTokenOrDefault(product));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove", path, errno);
  return {};
}

Error saveUpdatePlanState(std::string_view currentVersion, std::string_view containerName, std::string_view image,
                          const UpdateRequest& request, const NodeUpdatePlan& plan) {
  // Version precedence is the caller's currentVersion, then the request's, then the plan's current
  // version, then its trimmed target. Example: with no versions anywhere and target 1.4.0, the
  // stored version is 1.4.0.
  std::string version = firstNonEmpty(
      currentVersion,
      firstNonEmpty(request.CurrentVersion, firstNonEmpty(plan.CurrentVersion, TrimSpace(plan.TargetVersion))));
  if (version.empty()) return {};
  // The plan's intent, lease and authority fields are stored unchanged, so verifyStoredUpdateState
  // can recheck them against the pin on every load.
  UpdateState state{
      .Product = firstNonEmpty(request.Product, firstNonEmpty(plan.Product, kNodeAgentProduct)),
      .CurrentVersion = version,
      .TargetVersion = TrimSpace(plan.TargetVersion),
      .ContainerName = TrimSpace(containerName),
      .Image = TrimSpace(image),
      .PlanAction = TrimSpace(plan.Action),
      .PlanReason = TrimSpace(plan.Reason),
      .UpdateIntent = plan.UpdateIntent,
      .RolloutLease = plan.RolloutLease,
      .AuthorityPayload = plan.AuthorityPayload,
      .AuthoritySignature = plan.AuthoritySignature,
      .AuthorityQuorum = plan.AuthorityQuorum,
      .UpdatedAt = base::Time::Now().UTC(),
  };
  return saveUpdateState(request.StateDir, std::move(state));
}

Error verifyStoredUpdateState(std::string_view stateDir, const UpdateState& state) {
  // State without authority-sensitive fields passes, even on an unpinned node.
  if (!hasAuthoritySensitiveFields(state)) return {};
  static constexpr StoredAuthorityMessages kMessages{
      .notPinned = "update state authority verification requires pinned cluster authority",
      .signature =
          {
              .quorumRequired = "update state quorum authority is required by pinned cluster quorum",
              .quorumPayloadRequired = "update state authority payload is required by pinned cluster quorum",
              .quorumRejected = "update state quorum authority rejected",
              .signatureRequired = "update state authority signature is required by pinned cluster authority",
              .invalidSignature = "invalid update state authority signature",
              .fingerprintMismatch = "update state authority fingerprint mismatch",
              .signatureRejected = "update state authority signature rejected",
          },
      .invalidPayload = "invalid update state authority payload",
  };
  PinnedUpdateAuthority pin = pinnedFor(stateDir);
  auto payload =
      verifyStoredSignature(pin, state.AuthorityPayload, state.AuthoritySignature, state.AuthorityQuorum, kMessages);
  if (!payload.ok()) return payload.error();
  // A digest stays empty when its record is absent, which matches a payload that omitted that
  // digest.
  std::string intentDigest;
  if (state.UpdateIntent) {
    auto digest = hashNodeUpdateIntent(*state.UpdateIntent);
    if (!digest.ok()) return digest.error().Wrap("hash update state intent");
    intentDigest = *digest;
  }
  std::string leaseDigest;
  if (state.RolloutLease) {
    auto digest = hashNodeUpdateLease(*state.RolloutLease);
    if (!digest.ok()) return digest.error().Wrap("hash update state rollout lease");
    leaseDigest = *digest;
  }
  const nodeUpdatePlanAuthorityPayload& p = *payload;
  // Cluster and node are compared with the pinned identity, not with the file, and production
  // forwarding must be off. CurrentVersion is not bound by the payload.
  if (p.SchemaVersion != kNodeUpdatePlanAuthoritySchema || p.ClusterID != TrimSpace(pin.identity.ClusterID) ||
      p.NodeID != TrimSpace(pin.identity.NodeID) || p.Product != TrimSpace(state.Product) ||
      p.Action != TrimSpace(state.PlanAction) || p.TargetVersion != TrimSpace(state.TargetVersion) ||
      p.UpdateIntentSHA256 != intentDigest || p.RolloutLeaseSHA256 != leaseDigest || p.ProductionForwarding) {
    return Error::New("update state authority payload mismatch");
  }
  return {};
}

base::Result<InstalledUpdate> loadInstalledUpdate(std::string_view stateDir, std::string_view product) {
  auto state = loadUpdateState(stateDir, product);
  if (!state.ok()) return state.error();
  InstalledUpdate installed{
      .Version = TrimSpace(state->CurrentVersion),
      .ContainerName = TrimSpace(state->ContainerName),
      .Image = TrimSpace(state->Image),
  };
  // The payload verified above; only a signed update binds a digest to its
  // target version.
  if (TrimSpace(state->PlanAction) == "update" && !TrimSpace(state->TargetVersion).empty() &&
      !TrimSpace(state->AuthorityPayload).empty()) {
    // Only a verified update payload that carries an artifact digest moves the reported version to
    // the target. The digest is lowercased so later comparisons ignore hex case.
    if (auto payload = decodeNodeUpdatePlanAuthorityPayload(state->AuthorityPayload);
        payload.ok() && !TrimSpace(payload->ArtifactSHA256).empty()) {
      installed.Version = TrimSpace(state->TargetVersion);
      installed.ArtifactSHA256 = base::ToLower(TrimSpace(payload->ArtifactSHA256));
    }
  }
  // A state whose versions are all blank yields an error instead of an empty version.
  if (installed.Version.empty()) return Error::New("stored update state names no version");
  return installed;
}

base::Result<ControlPlaneRuntimeState> loadControlPlaneRuntimeState(std::string_view stateDir) {
  if (TrimSpace(stateDir).empty()) return base::ErrNotExist;
  // Unlike update state, runtime state is verified even without authority fields, so an unsigned
  // runtime file never loads.
  auto state = decodeFile<ControlPlaneRuntimeState>(ControlPlaneRuntimePath(stateDir));
  if (!state.ok()) return state.error();
  if (Error err = verifyControlPlaneRuntimeState(stateDir, *state)) return err;
  return state;
}

Error saveControlPlaneRuntimeStateFromPlan(std::string_view stateDir, const NodeUpdatePlan& plan) {
  // Ids and product are trimmed, while records and authority fields are copied unchanged so their
  // digest and signature still match.
  return saveControlPlaneRuntimeState(stateDir, ControlPlaneRuntimeState{
                                                    .SchemaVersion = kControlPlaneRuntimeSchema,
                                                    .ClusterID = TrimSpace(plan.ClusterID),
                                                    .NodeID = TrimSpace(plan.NodeID),
                                                    .Product = TrimSpace(plan.Product),
                                                    .FabricRegistryRecords = plan.FabricRegistryRecords,
                                                    .AuthorityPayload = plan.AuthorityPayload,
                                                    .AuthoritySignature = plan.AuthoritySignature,
                                                    .AuthorityQuorum = plan.AuthorityQuorum,
                                                    .UpdatedAt = base::Time::Now().UTC(),
                                                });
}

Error saveControlPlaneRuntimeState(std::string_view stateDir, ControlPlaneRuntimeState state) {
  // With no state directory, nothing is written and success is returned.
  if (TrimSpace(stateDir).empty()) return {};
  if (state.SchemaVersion.empty()) state.SchemaVersion = kControlPlaneRuntimeSchema;
  if (state.UpdatedAt.IsZero()) state.UpdatedAt = base::Time::Now().UTC();
  return writeStateDirFile(stateDir, ControlPlaneRuntimePath(stateDir), ToJSON(state));
}

Error verifyControlPlaneRuntimeState(std::string_view stateDir, const ControlPlaneRuntimeState& state) {
  static constexpr StoredAuthorityMessages kMessages{
      .notPinned = "control-plane runtime authority verification requires pinned cluster authority",
      .signature =
          {
              .quorumRequired = "control-plane runtime quorum authority is required by pinned cluster quorum",
              .quorumPayloadRequired = "control-plane runtime authority payload is required by pinned cluster quorum",
              .quorumRejected = "control-plane runtime quorum authority rejected",
              .signatureRequired = "control-plane runtime authority signature is required by pinned cluster authority",
              .invalidSignature = "invalid control-plane runtime authority signature",
              .fingerprintMismatch = "control-plane runtime authority fingerprint mismatch",
              .signatureRejected = "control-plane runtime authority signature rejected",
          },
      .invalidPayload = "invalid control-plane runtime authority payload",
  };
  PinnedUpdateAuthority pin = pinnedFor(stateDir);
  auto payload =
      verifyStoredSignature(pin, state.AuthorityPayload, state.AuthoritySignature, state.AuthorityQuorum, kMessages);
  if (!payload.ok()) return payload.error();
  std::string recordsDigest;
  // Empty records leave the digest empty, which matches a payload that omitted
  // fabric_registry_records_sha256.
  if (!TrimSpace(state.FabricRegistryRecords).empty()) {
    auto digest = authority::HashRaw(state.FabricRegistryRecords);
    if (!digest.ok()) return digest.error().Wrap("hash control-plane runtime fabric registry records");
    recordsDigest = *digest;
  }
  const nodeUpdatePlanAuthorityPayload& p = *payload;
  // Action and target version are not bound here; only schema, identity, product, the records
  // digest and production forwarding are compared.
  if (p.SchemaVersion != kNodeUpdatePlanAuthoritySchema || p.ClusterID != TrimSpace(pin.identity.ClusterID) ||
      p.NodeID != TrimSpace(pin.identity.NodeID) || p.Product != TrimSpace(state.Product) ||
      p.FabricRegistryRecordsSHA256 != recordsDigest || p.ProductionForwarding) {
    return Error::New("control-plane runtime authority payload mismatch");
  }
  return {};
}

// Any load or verification failure leaves the request's own records in place. Only a verified file
// with records overrides them.
void applySignedControlPlaneRuntimeState(UpdateRequest& request) {
  if (TrimSpace(request.StateDir).empty()) return;
  auto state = loadControlPlaneRuntimeState(request.StateDir);
  if (!state.ok() || TrimSpace(state->FabricRegistryRecords).empty()) return;
  request.FabricRegistryRecordsJSON = TrimSpace(state->FabricRegistryRecords);
}

Error ReconcileSignedUpdateState(std::string_view stateDir) {
  if (TrimSpace(stateDir).empty()) return {};
  // Files are checked in this order: trigger, rescue intent, both products' update states, then
  // runtime state. The first error stops the pass and leaves the later files as they are.
  if (Error err = removeUnverified(UpdateTriggerPath(stateDir), [&] { return loadUpdateTrigger(stateDir); })) {
    return err;
  }
  if (Error err =
          removeUnverified(UpdateRescueIntentPath(stateDir), [&] { return loadUpdateRescueIntent(stateDir); })) {
    return err;
  }
  // Only the node-agent and host-agent state files are reconciled; files for any other product are
  // not touched here.
  for (std::string_view product : {std::string_view(kNodeAgentProduct), std::string_view(kHostAgentProduct)}) {
    if (Error err = reconcileUpdateStateFile(stateDir, product)) return err;
  }
  return removeUnverified(ControlPlaneRuntimePath(stateDir), [&] { return loadControlPlaneRuntimeState(stateDir); });
}

}  // namespace zel::hostagent
