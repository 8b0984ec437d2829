/*
 * Converts the node update plan and its parts (artifact, intent, rollout lease, authority payload)
 * between structs and JSON, and checks a fetched plan against the cluster authority. Verification
 * runs pinnedUpdatePlanAuthority to choose the key, then verifyPinnedAuthoritySignature over the
 * raw payload bytes. Next, verifyNodeUpdatePlanAuthorityPayload ties the signed payload to the
 * plan's own fields by equality and digests, and verifyNodeUpdatePlanTarget runs last. The ToJSON
 * forms matter beyond output: intent and lease digests are taken from their re-encoded JSON, so
 * that encoding must match the one the payload's digests were made from.
 */
#include "hostagent/update/update_plan.h"

#include <string>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;
using base::json::ObjectReader;
using base::json::Value;

// The individual reads return nothing here; the outcome of all of them is reported only by Finish.
Error FromJSON(const Value& v, ReleaseArtifact* out) {
  ObjectReader r(v);
  r.String("id", &out->ID);
  r.String("release_id", &out->ReleaseID);
  r.String("cluster_id", &out->ClusterID);
  r.String("product", &out->Product);
  r.String("version", &out->Version);
  r.String("os", &out->OS);
  r.String("arch", &out->Arch);
  r.String("install_type", &out->InstallType);
  r.String("kind", &out->Kind);
  r.String("url", &out->URL);
  r.StringList("urls", &out->URLs);
  r.String("sha256", &out->SHA256);
  r.Int64("size_bytes", &out->SizeBytes);
  // Signature is set only inside this callback, after the value reads as a string; a failed read
  // leaves it as it was.
  r.Nested("signature", [out](const Value& sig) {
    std::string s;
    if (Error err = base::json::ReadString(sig, &s)) return err;
    out->Signature = std::move(s);
    return Error{};
  });
  // Kept as raw JSON text, not parsed, so ToJSON writes it back as Value::Raw.
  r.Raw("metadata", &out->Metadata);
  r.Time("created_at", &out->CreatedAt);
  return r.Finish();
}

Error FromJSON(const Value& v, NodeUpdateIntent* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("intent_id", &out->IntentID);
  r.String("cluster_id", &out->ClusterID);
  r.String("node_id", &out->NodeID);
  r.String("product", &out->Product);
  r.String("target_version", &out->TargetVersion);
  r.String("strategy", &out->Strategy);
  r.String("generation", &out->Generation);
  r.Time("created_at", &out->CreatedAt);
  r.Time("expires_at", &out->ExpiresAt);
  r.Bool("rollback_allowed", &out->RollbackAllowed);
  r.Int64("health_window_seconds", &out->HealthWindowSeconds);
  r.Bool("required_lease", &out->RequiredLease);
  r.StringList("allowed_mirrors", &out->AllowedMirrors);
  return r.Finish();
}

Error FromJSON(const Value& v, NodeUpdateLease* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("lease_id", &out->LeaseID);
  r.String("intent_id", &out->IntentID);
  r.String("cluster_id", &out->ClusterID);
  r.String("node_id", &out->NodeID);
  r.String("product", &out->Product);
  r.String("target_version", &out->TargetVersion);
  r.String("strategy", &out->Strategy);
  r.String("status", &out->Status);
  r.String("reason", &out->Reason);
  r.Int64("max_parallel", &out->MaxParallel);
  r.Int64("active_update_count", &out->ActiveUpdateCount);
  r.Time("acquired_at", &out->AcquiredAt);
  r.Time("expires_at", &out->ExpiresAt);
  return r.Finish();
}

// production_forwarding is read as a plain field and is also bound by the payload check.
Error FromJSON(const Value& v, NodeUpdatePlan* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("node_id", &out->NodeID);
  r.String("product", &out->Product);
  r.String("current_version", &out->CurrentVersion);
  r.String("action", &out->Action);
  r.String("reason", &out->Reason);
  r.String("target_version", &out->TargetVersion);
  r.String("channel", &out->Channel);
  r.String("strategy", &out->Strategy);
  r.Bool("rollback_allowed", &out->RollbackAllowed);
  r.Int64("health_window_seconds", &out->HealthWindowSeconds);
  // Registry records stay raw text: their digest is taken over these exact bytes, so whitespace
  // and key order count.
  r.Raw("fabric_registry_records", &out->FabricRegistryRecords);
  // These parts are optional members, which the verifiers test before hashing or comparing.
  base::json::ReadOptional(r, "update_intent", &out->UpdateIntent);
  base::json::ReadOptional(r, "rollout_lease", &out->RolloutLease);
  base::json::ReadOptional(r, "artifact", &out->Artifact);
  // Payload and signature stay raw as well, since the signature is checked over the payload's
  // bytes as received.
  r.Raw("authority_payload", &out->AuthorityPayload);
  r.Raw("authority_signature", &out->AuthoritySignature);
  base::json::ReadOptional(r, "authority_quorum", &out->AuthorityQuorum);
  r.Bool("production_forwarding", &out->ProductionForwarding);
  return r.Finish();
}

// The signed payload restates the plan's ids, versions and action, and binds the records, intent,
// lease and artifact by digest and URL.
Error FromJSON(const Value& v, nodeUpdatePlanAuthorityPayload* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("node_id", &out->NodeID);
  r.String("product", &out->Product);
  r.String("current_version", &out->CurrentVersion);
  r.String("action", &out->Action);
  r.String("target_version", &out->TargetVersion);
  r.String("artifact_sha256", &out->ArtifactSHA256);
  r.String("artifact_url", &out->ArtifactURL);
  r.String("fabric_registry_records_sha256", &out->FabricRegistryRecordsSHA256);
  r.String("update_intent_sha256", &out->UpdateIntentSHA256);
  r.String("rollout_lease_sha256", &out->RolloutLeaseSHA256);
  r.Bool("control_plane_only", &out->ControlPlaneOnly);
  r.Bool("production_forwarding", &out->ProductionForwarding);
  return r.Finish();
}

Value ToJSON(const ReleaseArtifact& a) {
  Value v = Value::Object();
  v.Set("id", Value::String(a.ID));
  v.Set("release_id", Value::String(a.ReleaseID));
  v.Set("cluster_id", Value::String(a.ClusterID));
  v.Set("product", Value::String(a.Product));
  v.Set("version", Value::String(a.Version));
  v.Set("os", Value::String(a.OS));
  v.Set("arch", Value::String(a.Arch));
  v.Set("install_type", Value::String(a.InstallType));
  v.Set("kind", Value::String(a.Kind));
  v.Set("url", Value::String(a.URL));
  // urls is omitted when empty, while url is always written, even as an empty string.
  if (!a.URLs.empty()) v.Set("urls", Value::StringArray(a.URLs));
  v.Set("sha256", Value::String(a.SHA256));
  v.Set("size_bytes", Value::Int(a.SizeBytes));
  // Written only when set, so a decoded artifact that had no signature encodes without the field.
  if (a.Signature) v.Set("signature", Value::String(*a.Signature));
  // An empty raw value has no JSON form of its own; it is written as null.
  v.Set("metadata", a.Metadata.empty() ? Value::Null() : Value::Raw(a.Metadata));
  v.Set("created_at", Value::Timestamp(a.CreatedAt));
  return v;
}

// Which fields are omitted when empty or zero is part of the digest hashNodeUpdateIntent takes; a
// change here changes that digest and fails the rollout match in
// verifyNodeUpdatePlanAuthorityPayload.
Value ToJSON(const NodeUpdateIntent& i) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(i.SchemaVersion));
  v.Set("intent_id", Value::String(i.IntentID));
  v.Set("cluster_id", Value::String(i.ClusterID));
  if (!i.NodeID.empty()) v.Set("node_id", Value::String(i.NodeID));
  v.Set("product", Value::String(i.Product));
  v.Set("target_version", Value::String(i.TargetVersion));
  v.Set("strategy", Value::String(i.Strategy));
  v.Set("generation", Value::String(i.Generation));
  v.Set("created_at", Value::Timestamp(i.CreatedAt));
  v.Set("expires_at", Value::Timestamp(i.ExpiresAt));
  v.Set("rollback_allowed", Value::Bool(i.RollbackAllowed));
  if (i.HealthWindowSeconds != 0) v.Set("health_window_seconds", Value::Int(i.HealthWindowSeconds));
  v.Set("required_lease", Value::Bool(i.RequiredLease));
  if (!i.AllowedMirrors.empty()) v.Set("allowed_mirrors", Value::StringArray(i.AllowedMirrors));
  return v;
}

// The same holds for the lease: only reason is omitted when empty, and the digest
// hashNodeUpdateLease takes depends on that.
Value ToJSON(const NodeUpdateLease& l) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(l.SchemaVersion));
  v.Set("lease_id", Value::String(l.LeaseID));
  v.Set("intent_id", Value::String(l.IntentID));
  v.Set("cluster_id", Value::String(l.ClusterID));
  v.Set("node_id", Value::String(l.NodeID));
  v.Set("product", Value::String(l.Product));
  v.Set("target_version", Value::String(l.TargetVersion));
  v.Set("strategy", Value::String(l.Strategy));
  v.Set("status", Value::String(l.Status));
  if (!l.Reason.empty()) v.Set("reason", Value::String(l.Reason));
  v.Set("max_parallel", Value::Int(l.MaxParallel));
  v.Set("active_update_count", Value::Int(l.ActiveUpdateCount));
  v.Set("acquired_at", Value::Timestamp(l.AcquiredAt));
  v.Set("expires_at", Value::Timestamp(l.ExpiresAt));
  return v;
}

Value ToJSON(const NodeUpdatePlan& p) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(p.SchemaVersion));
  v.Set("cluster_id", Value::String(p.ClusterID));
  v.Set("node_id", Value::String(p.NodeID));
  v.Set("product", Value::String(p.Product));
  if (!p.CurrentVersion.empty()) v.Set("current_version", Value::String(p.CurrentVersion));
  v.Set("action", Value::String(p.Action));
  v.Set("reason", Value::String(p.Reason));
  if (!p.TargetVersion.empty()) v.Set("target_version", Value::String(p.TargetVersion));
  if (!p.Channel.empty()) v.Set("channel", Value::String(p.Channel));
  if (!p.Strategy.empty()) v.Set("strategy", Value::String(p.Strategy));
  v.Set("rollback_allowed", Value::Bool(p.RollbackAllowed));
  if (p.HealthWindowSeconds != 0) v.Set("health_window_seconds", Value::Int(p.HealthWindowSeconds));
  if (!p.FabricRegistryRecords.empty()) v.Set("fabric_registry_records", Value::Raw(p.FabricRegistryRecords));
  // Nested parts use their own ToJSON, so the intent and lease encode here exactly as they do when
  // hashed.
  if (p.UpdateIntent) v.Set("update_intent", ToJSON(*p.UpdateIntent));
  if (p.RolloutLease) v.Set("rollout_lease", ToJSON(*p.RolloutLease));
  if (p.Artifact) v.Set("artifact", ToJSON(*p.Artifact));
  if (!p.AuthorityPayload.empty()) v.Set("authority_payload", Value::Raw(p.AuthorityPayload));
  if (!p.AuthoritySignature.empty()) v.Set("authority_signature", Value::Raw(p.AuthoritySignature));
  if (p.AuthorityQuorum) v.Set("authority_quorum", authority::ToJSON(*p.AuthorityQuorum));
  v.Set("production_forwarding", Value::Bool(p.ProductionForwarding));
  return v;
}

// Verification decodes the raw payload text rather than comparing against this encoding.
Value ToJSON(const nodeUpdatePlanAuthorityPayload& p) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(p.SchemaVersion));
  v.Set("cluster_id", Value::String(p.ClusterID));
  v.Set("node_id", Value::String(p.NodeID));
  v.Set("product", Value::String(p.Product));
  if (!p.CurrentVersion.empty()) v.Set("current_version", Value::String(p.CurrentVersion));
  v.Set("action", Value::String(p.Action));
  if (!p.TargetVersion.empty()) v.Set("target_version", Value::String(p.TargetVersion));
  if (!p.ArtifactSHA256.empty()) v.Set("artifact_sha256", Value::String(p.ArtifactSHA256));
  if (!p.ArtifactURL.empty()) v.Set("artifact_url", Value::String(p.ArtifactURL));
  if (!p.FabricRegistryRecordsSHA256.empty()) {
    v.Set("fabric_registry_records_sha256", Value::String(p.FabricRegistryRecordsSHA256));
  }
  if (!p.UpdateIntentSHA256.empty()) v.Set("update_intent_sha256", Value::String(p.UpdateIntentSHA256));
  if (!p.RolloutLeaseSHA256.empty()) v.Set("rollout_lease_sha256", Value::String(p.RolloutLeaseSHA256));
  v.Set("control_plane_only", Value::Bool(p.ControlPlaneOnly));
  v.Set("production_forwarding", Value::Bool(p.ProductionForwarding));
  return v;
}

// The response wraps the plan in a node_update_plan member; errors from parsing, the nested decode
// or the wrapper's reader are returned instead of a plan.
base::Result<NodeUpdatePlan> decodeNodeUpdatePlanResponse(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  NodeUpdatePlan plan;
  ObjectReader r(*parsed);
  r.Nested("node_update_plan", [&plan](const Value& v) { return FromJSON(v, &plan); });
  if (Error err = r.Finish()) return err;
  return plan;
}

base::Result<nodeUpdatePlanAuthorityPayload> decodeNodeUpdatePlanAuthorityPayload(std::string_view raw) {
  return base::json::Decode<nodeUpdatePlanAuthorityPayload>(raw);
}

// Hashes the re-encoded struct, not the bytes received, so two intents that differ only in JSON
// formatting give the same digest.
base::Result<std::string> hashNodeUpdateIntent(const NodeUpdateIntent& intent) {
  return authority::HashRaw(base::json::Encode(ToJSON(intent)));
}

base::Result<std::string> hashNodeUpdateLease(const NodeUpdateLease& lease) {
  return authority::HashRaw(base::json::Encode(ToJSON(lease)));
}

// Precedence: first the identity file's key, with its fingerprint and quorum; else the request's
// key, keeping any quorum or fingerprint the loaded file held; else unpinned. A missing or
// unreadable identity file is not an error here. For example, a file with a quorum but no key,
// plus a request key, gives a pin with that key and that quorum.
PinnedUpdateAuthority pinnedUpdatePlanAuthority(const UpdateRequest& request) {
  PinnedUpdateAuthority pin;
  if (std::string stateDir = TrimSpace(request.StateDir); !stateDir.empty()) {
    if (auto identity = state::Load(base::JoinPath(stateDir, state::kIdentityFileName)); identity.ok()) {
      pin.identity = std::move(identity).value();
    }
  }
  if (!TrimSpace(pin.identity.ClusterAuthorityPublicKey).empty()) {
    pin.pinned = true;
    return pin;
  }
  // The node agent shares the state directory and may remove or not yet
  // have written its identity file: the key the operator gave still pins.
  const std::string key = TrimSpace(request.ClusterAuthorityPublicKey);
  // Returns a default pin rather than the partly loaded identity, so an unpinned result carries
  // nothing from the file.
  if (key.empty()) return {};
  pin.identity.ClusterAuthorityPublicKey = key;
  pin.pinned = true;
  return pin;
}

// The message set only words the errors for each caller; the checks are the same for all.
Error verifyPinnedAuthoritySignature(const state::Identity& identity, std::string_view payload,
                                     std::string_view signatureRaw,
                                     const std::optional<authority::QuorumEnvelope>& quorum,
                                     const PinnedAuthorityMessages& messages) {
  // A pinned quorum decides alone: the single signature and fingerprint are not checked on this
  // path, and a plan without a quorum envelope fails.
  if (!identity.ClusterAuthorityQuorum.empty()) {
    if (!quorum) return Error::New(std::string(messages.quorumRequired));
    // The descriptor is stored encoded in the identity and decoded on each verification; a
    // malformed one fails every plan instead of falling back to the single key.
    auto descriptor = authority::Decode<authority::QuorumDescriptor>(identity.ClusterAuthorityQuorum);
    if (!descriptor.ok()) return descriptor.error().Wrap("invalid pinned cluster authority quorum");
    if (payload.empty()) return Error::New(std::string(messages.quorumPayloadRequired));
    // The quorum is verified under the update authority scope, over the raw payload.
    if (Error err = authority::VerifyQuorumRaw(*descriptor, payload, *quorum, authority::kUpdateAuthorityScope)) {
      return err.Wrap(messages.quorumRejected);
    }
    return {};
  }
  if (payload.empty() || signatureRaw.empty()) return Error::New(std::string(messages.signatureRequired));
  auto signature = authority::Decode<authority::Signature>(signatureRaw);
  if (!signature.ok()) return signature.error().Wrap(messages.invalidSignature);
  // The fingerprint is compared only when the identity records one; a key taken from the request
  // has none unless the identity file supplied it.
  if (!identity.ClusterAuthorityFingerprint.empty() &&
      identity.ClusterAuthorityFingerprint != signature->KeyFingerprint) {
    return Error::New(std::string(messages.fingerprintMismatch));
  }
  // Checked over the payload bytes as received.
  if (Error err = authority::VerifyRaw(identity.ClusterAuthorityPublicKey, payload, *signature)) {
    return err.Wrap(messages.signatureRejected);
  }
  return {};
}

Error verifyNodeUpdatePlanAuthority(const UpdateRequest& request, const NodeUpdatePlan& plan) {
  PinnedUpdateAuthority pin = pinnedUpdatePlanAuthority(request);
  // With no key pinned, only the target check runs; the signature and payload checks are skipped.
  if (!pin.pinned) return verifyNodeUpdatePlanTarget(request, plan);
  static constexpr PinnedAuthorityMessages kPlanMessages{
      .quorumRequired = "update plan quorum authority is required by pinned cluster quorum",
      .quorumPayloadRequired = "update plan authority payload is required by pinned cluster quorum",
      .quorumRejected = "update plan quorum authority rejected",
      .signatureRequired = "update plan authority signature is required by pinned cluster authority",
      .invalidSignature = "invalid update plan authority signature",
      .fingerprintMismatch = "update plan authority fingerprint mismatch",
      .signatureRejected = "update plan authority signature rejected",
  };
  // The signature comes first, then the payload-to-plan binding, then the target, so the binding
  // check relies on the payload only after it verifies.
  if (Error err = verifyPinnedAuthoritySignature(pin.identity, plan.AuthorityPayload, plan.AuthoritySignature,
                                                 plan.AuthorityQuorum, kPlanMessages)) {
    return err;
  }
  if (Error err = verifyNodeUpdatePlanAuthorityPayload(plan)) return err;
  return verifyNodeUpdatePlanTarget(request, plan);
}

Error verifyNodeUpdatePlanTarget(const UpdateRequest& request, const NodeUpdatePlan& plan) {
  // The signature binds the plan's ids, not the node it reached: a plan the
  // authority signed for another node or cluster is as good as unsigned here.
  const std::string cluster = TrimSpace(request.ClusterID);
  const std::string node = TrimSpace(request.NodeID);
  // Request ids are trimmed, plan ids are not: a request node of " n1 " matches a plan node of
  // "n1", but a plan node of "n1 " matches no request.
  if (plan.ClusterID == cluster && plan.NodeID == node) return {};
  return Error::New("update plan is for node " + base::QuoteGo(plan.NodeID) + " in cluster " +
                    base::QuoteGo(plan.ClusterID) + ", not this node " + base::QuoteGo(node) + " in cluster " +
                    base::QuoteGo(cluster));
}

Error verifyNodeUpdatePlanAuthorityPayload(const NodeUpdatePlan& plan) {
  // Decoded from the signed raw text, so the fields compared below are the ones the signature
  // covered.
  auto payload = decodeNodeUpdatePlanAuthorityPayload(plan.AuthorityPayload);
  if (!payload.ok()) return payload.error().Wrap("invalid update plan authority payload");
  std::string recordsDigest;
  // Blank records give an empty digest, which must then match an empty records digest in the
  // payload.
  if (!TrimSpace(plan.FabricRegistryRecords).empty()) {
    auto digest = authority::HashRaw(plan.FabricRegistryRecords);
    if (!digest.ok()) return digest.error().Wrap("hash update plan fabric registry records");
    recordsDigest = *digest;
  }
  const nodeUpdatePlanAuthorityPayload& p = *payload;
  // These plan fields must equal the payload's copy exactly, and the schema must be
  // kNodeUpdatePlanAuthoritySchema.
  if (p.SchemaVersion != kNodeUpdatePlanAuthoritySchema || p.ClusterID != plan.ClusterID || p.NodeID != plan.NodeID ||
      p.Product != plan.Product || p.CurrentVersion != plan.CurrentVersion || p.Action != plan.Action ||
      p.TargetVersion != plan.TargetVersion || p.FabricRegistryRecordsSHA256 != recordsDigest ||
      p.ProductionForwarding != plan.ProductionForwarding) {
    return Error::New("update plan authority payload mismatch");
  }
  std::string intentDigest;
  // An absent intent or lease gives an empty digest, so the payload must then carry no digest for
  // it.
  if (plan.UpdateIntent) {
    auto digest = hashNodeUpdateIntent(*plan.UpdateIntent);
    if (!digest.ok()) return digest.error().Wrap("hash update plan intent");
    intentDigest = *digest;
  }
  std::string leaseDigest;
  if (plan.RolloutLease) {
    auto digest = hashNodeUpdateLease(*plan.RolloutLease);
    if (!digest.ok()) return digest.error().Wrap("hash update plan rollout lease");
    leaseDigest = *digest;
  }
  if (p.UpdateIntentSHA256 != intentDigest || p.RolloutLeaseSHA256 != leaseDigest) {
    return Error::New("update plan authority payload rollout mismatch");
  }
  // The artifact's digest and URL are compared only when the plan carries an artifact.
  if (plan.Artifact && (p.ArtifactSHA256 != plan.Artifact->SHA256 || p.ArtifactURL != plan.Artifact->URL)) {
    return Error::New("update plan artifact authority payload mismatch");
  }
  return {};
}

}  // namespace zel::hostagent
