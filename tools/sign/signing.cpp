/*
 * Builds the signed records the host agent checks: fabric registry records, update plan authority
 * payloads, update triggers, rescue intents, join bundles and identity files. Each signed record
 * follows one pattern. A struct is filled, its authority payload is encoded to JSON text, exactly
 * that text is signed, and the text is stored beside the signature so a verifier sees the same
 * bytes. Registry records and join bundles are run through the agent's own verification before
 * they are returned, and a failure there comes back as an error. Plans are signed either by one
 * key or by several through SignQuorum.
 */
#include "sign/signing.h"

#include <sys/stat.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/config/profile.h"

namespace zel::sign {

using base::Error;
using base::Result;
using base::json::Value;

Result<mesh::FabricRegistryGossipRecord> MakeSignedRegistryRecord(const AuthorityKey& key,
                                                                  const RegistryRecordParams& params) {
  // A blank or whitespace-only cluster id and an empty endpoint list are refused before anything
  // is signed.
  if (base::TrimSpace(params.cluster_id).empty()) return Error::New("registry record needs a cluster id");
  if (params.endpoints.empty()) return Error::New("registry record needs at least one endpoint");
  mesh::FabricRegistryGossipRecord r;
  r.SchemaVersion = std::string(mesh::kFabricRegistryGossipSchemaVersion);
  r.ClusterID = params.cluster_id;
  r.Service = params.service;
  r.Scope = params.scope;
  r.OrganizationID = params.organization_id;
  r.Epoch = params.epoch;
  r.Generation = params.generation;
  // Whole seconds in UTC keep the records readable.
  base::Time issued = params.issued_at;
  // A zero issued_at means now, cut to whole seconds. With valid_for of 24 hours, an issue time of
  // 12:00:00 gives an ExpiresAt of 12:00:00 the next day.
  if (issued.IsZero()) issued = base::Time::FromUnix(base::Time::Now().UnixSeconds(), 0);
  r.IssuedAt = issued;
  r.ExpiresAt = issued.Add(params.valid_for);
  r.IssuerNodeID = params.issuer_node_id;
  r.IssuerRole = params.role;
  for (const auto& e : params.endpoints) {
    r.Endpoints.push_back(mesh::FabricRegistryEndpoint{.EndpointID = e.endpoint_id,
                                                       .Address = e.address,
                                                       .Transport = e.transport,
                                                       .Region = e.region,
                                                       .Priority = e.priority,
                                                       .PeerCertSHA256 = e.cert_pin});
  }
  // The canonical payload is computed while Signatures is still empty, and the one signature is
  // appended after it.
  auto payload = mesh::canonicalFabricRegistryPayload(r);
  if (!payload.ok()) return payload.error();
  r.Signatures.push_back(
      mesh::FabricRegistrySignature{.KeyID = key.Fingerprint(),
                                    .IssuerID = params.issuer_id,
                                    .Role = params.role,
                                    .Alg = "ed25519",
                                    .Value = base::HexEncode(authority::Ed25519Sign(key.pair, *payload))});
  // The policy trusts only this key, under the given issuer id and role. It needs one signature
  // and checks at the issue time with 120 seconds of clock skew. A record this verification
  // rejects is returned as a wrapped error instead of the record.
  mesh::FabricRegistryVerificationPolicy policy{
      .LocalClusterID = params.cluster_id,
      .TrustedIssuers = {mesh::FabricRegistryTrustedIssuer{
          .IssuerID = params.issuer_id, .Role = params.role, .PublicKey = key.pair.public_key}},
      .RequiredSignatures = 1,
      .MaxClockSkew = std::chrono::seconds(120),
      .Now = issued,
  };
  auto verified = mesh::VerifyFabricRegistryGossipRecord(r, policy);
  if (!verified.ok()) return verified.error().Wrap("registry record");
  return r;
}

// Puts each record on its own indented line. No records give "[]", and two give "[\n  r1,\n
// r2\n]". One record that fails to encode fails the whole array.
Result<std::string> EncodeRegistryRecords(const std::vector<mesh::FabricRegistryGossipRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    auto enc = mesh::EncodeFabricRegistryGossipRecord(records[i]);
    if (!enc.ok()) return enc.error();
    if (i) out += ",";
    out += "\n  " + *enc;
  }
  out += records.empty() ? "]" : "\n]";
  return out;
}

// Only these plan fields and the hashes below enter the signed payload. Reason, Channel, Strategy,
// RollbackAllowed and HealthWindowSeconds are not covered by it.
Result<hostagent::nodeUpdatePlanAuthorityPayload> PlanAuthorityPayload(const hostagent::NodeUpdatePlan& plan) {
  hostagent::nodeUpdatePlanAuthorityPayload p{
      .SchemaVersion = hostagent::kNodeUpdatePlanAuthoritySchema,
      .ClusterID = plan.ClusterID,
      .NodeID = plan.NodeID,
      .Product = plan.Product,
      .CurrentVersion = plan.CurrentVersion,
      .Action = plan.Action,
      .TargetVersion = plan.TargetVersion,
      .ProductionForwarding = plan.ProductionForwarding,
  };
  if (plan.Artifact) {
    p.ArtifactSHA256 = plan.Artifact->SHA256;
    p.ArtifactURL = plan.Artifact->URL;
  }
  // The records are hashed as raw text and only when not blank. Any byte change in that text,
  // including whitespace, gives a different hash.
  if (!base::TrimSpace(plan.FabricRegistryRecords).empty()) {
    auto h = authority::HashRaw(plan.FabricRegistryRecords);
    if (!h.ok()) return h.error().Wrap("hash plan fabric registry records");
    p.FabricRegistryRecordsSHA256 = *h;
  }
  if (plan.UpdateIntent) {
    auto h = hostagent::hashNodeUpdateIntent(*plan.UpdateIntent);
    if (!h.ok()) return h.error().Wrap("hash plan intent");
    p.UpdateIntentSHA256 = *h;
  }
  if (plan.RolloutLease) {
    auto h = hostagent::hashNodeUpdateLease(*plan.RolloutLease);
    if (!h.ok()) return h.error().Wrap("hash plan rollout lease");
    p.RolloutLeaseSHA256 = *h;
  }
  return p;
}

Error SignPlan(hostagent::NodeUpdatePlan* plan, const AuthorityKey& key) {
  auto payload = PlanAuthorityPayload(*plan);
  if (!payload.ok()) return payload.error();
  // The encoded text is both signed and stored as AuthorityPayload, so the stored bytes are
  // exactly the signed bytes. The plan is changed only after signing succeeds.
  std::string raw = base::json::Encode(hostagent::ToJSON(*payload));
  auto sig = SignPayload(key, raw);
  if (!sig.ok()) return sig.error();
  plan->AuthorityPayload = raw;
  plan->AuthoritySignature = base::json::Encode(authority::ToJSON(*sig));
  return {};
}

Error SignPlanQuorum(hostagent::NodeUpdatePlan* plan, const authority::QuorumDescriptor& descriptor,
                     const std::vector<AuthorityKey>& signers) {
  auto payload = PlanAuthorityPayload(*plan);
  if (!payload.ok()) return payload.error();
  std::string raw = base::json::Encode(hostagent::ToJSON(*payload));
  // The quorum envelope is stored in AuthorityQuorum; AuthoritySignature is left as it was.
  auto env = SignQuorum(descriptor, raw, signers);
  if (!env.ok()) return env.error();
  plan->AuthorityPayload = raw;
  plan->AuthorityQuorum = *env;
  return {};
}

hostagent::ReleaseArtifact ArtifactFor(std::string_view data, const std::string& id, const std::string& product,
                                       const std::string& version) {
  hostagent::ReleaseArtifact a;
  a.ID = id;
  a.Product = product;
  a.Version = version;
  a.OS = "linux";
  a.Arch = "amd64";
  a.InstallType = "docker";
  a.Kind = "docker_image_archive";
  a.URL = "fabric://update-store/" + id;
  a.SHA256 = base::Sha256Hex(data);
  a.SizeBytes = static_cast<int64_t>(data.size());
  a.Metadata = "{}";
  return a;
}

namespace {

hostagent::nodeUpdateHintAuthorityPayload HintPayload(const HintParams& params, bool trigger) {
  hostagent::nodeUpdateHintAuthorityPayload p;
  // The schema string differs between trigger and rescue payloads, so the two kinds never share
  // the same signed text.
  p.SchemaVersion = trigger ? "zel.node_update_hint_authority.v1" : "zel.node_update_rescue_authority.v1";
  p.ClusterID = params.cluster_id;
  p.NodeID = params.node_id;
  p.Generation = params.generation;
  p.CheckNow = params.check_now;
  p.Products = params.products;
  p.Reason = params.reason;
  // Delivery and update-service fields enter only trigger payloads, and target versions only
  // rescue payloads. The other kind's values are left out even when set.
  if (trigger) {
    p.DeliveryMode = params.delivery_mode;
    p.SubscriptionStatus = params.subscription_status;
    p.UpdateService = params.update_service;
    p.UpdateServiceCandidates = params.update_service_candidates;
    p.RescuePollSeconds = params.rescue_poll_seconds;
  } else {
    p.TargetVersions = params.target_versions;
  }
  return p;
}

Error RequireHintIdentity(const HintParams& params) {
  // Whitespace-only values count as missing.
  if (base::TrimSpace(params.cluster_id).empty() || base::TrimSpace(params.node_id).empty() ||
      base::TrimSpace(params.generation).empty()) {
    return Error::New("a signed hint needs a cluster id, a node id and a generation");
  }
  return {};
}

}  // namespace

Result<hostagent::UpdateTrigger> MakeSignedTrigger(const AuthorityKey& key, const HintParams& params) {
  if (Error err = RequireHintIdentity(params)) return err;
  hostagent::UpdateTrigger t;
  t.SchemaVersion = hostagent::kUpdateTriggerSchema;
  t.Generation = base::TrimSpace(params.generation);
  t.Products = params.products;
  t.Reason = params.reason;
  t.DeliveryMode = params.delivery_mode;
  t.SubscriptionStatus = params.subscription_status;
  if (params.update_service) {
    t.UpdateServiceNodeID = params.update_service->NodeID;
    t.UpdateServiceStatus = params.update_service->Status;
  }
  // The candidate assignments are reduced by the collect helpers to node-id and endpoint lists on
  // the trigger itself. The signed payload keeps the full candidate records through HintPayload.
  t.UpdateServiceCandidateNodeIDs = hostagent::collectUpdateServiceNodeIDs(params.update_service_candidates);
  t.UpdateServiceCandidateEndpoints = hostagent::collectUpdateServiceEndpoints(params.update_service_candidates);
  t.RescuePollSeconds = params.rescue_poll_seconds;
  t.AuthorityPayload = base::json::Encode(hostagent::ToJSON(HintPayload(params, true)));
  auto sig = SignPayload(key, t.AuthorityPayload);
  if (!sig.ok()) return sig.error();
  t.AuthoritySignature = *sig;
  // ObservedAt is set after signing and is not part of the signed payload.
  t.ObservedAt = base::Time::Now();
  return t;
}

Result<hostagent::UpdateRescueIntent> MakeSignedRescueIntent(const AuthorityKey& key, const HintParams& params) {
  if (Error err = RequireHintIdentity(params)) return err;
  hostagent::UpdateRescueIntent i;
  i.SchemaVersion = hostagent::kUpdateRescueIntentSchema;
  i.Generation = base::TrimSpace(params.generation);
  i.ClusterID = params.cluster_id;
  i.NodeID = params.node_id;
  i.NodeName = params.node_name;
  i.StateDir = params.state_dir;
  i.Products = params.products;
  i.TargetVersions = params.target_versions;
  i.Reason = params.reason;
  i.AuthorityPayload = base::json::Encode(hostagent::ToJSON(HintPayload(params, false)));
  auto sig = SignPayload(key, i.AuthorityPayload);
  if (!sig.ok()) return sig.error();
  i.AuthoritySignature = *sig;
  i.ObservedAt = base::Time::Now();
  return i;
}

Result<ProfileKind> ParseProfileKind(std::string_view name) {
  // Matching ignores case and surrounding whitespace, so " Linux " gives Linux. The error quotes
  // the name as it was given.
  std::string n = base::ToLower(base::TrimSpace(name));
  if (n == "docker") return ProfileKind::Docker;
  if (n == "linux") return ProfileKind::Linux;
  if (n == "windows") return ProfileKind::Windows;
  return Error::New("unknown profile kind " + base::QuoteGo(name) + " (want docker, linux or windows)");
}

std::string_view ProfileKey(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Docker:
      return hostagent::kDockerInstallProfileKey;
    case ProfileKind::Linux:
      return hostagent::kLinuxInstallProfileKey;
    case ProfileKind::Windows:
      return hostagent::kWindowsInstallProfileKey;
  }
  // Reached only for a value outside the three enumerators; it falls back to the docker key.
  return hostagent::kDockerInstallProfileKey;
}

std::string_view ProfileKindName(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Docker:
      return "docker";
    case ProfileKind::Linux:
      return "linux";
    case ProfileKind::Windows:
      return "windows";
  }
  return "docker";
}

Result<std::string> MakeJoinBundle(const AuthorityKey& key, ProfileKind kind, std::string_view profileJSON) {
  auto parsed = base::json::Parse(profileJSON);
  if (!parsed.ok()) return parsed.error().Wrap("decode install profile");
  if (parsed->kind() != base::json::Kind::kObject) return Error::New("install profile must be a JSON object");
  Value profile = *parsed;
  std::string clusterID;
  // cluster_id must be a non-blank string. A missing member, a number and a blank string are all
  // refused with the same error.
  if (const Value* c = profile.Find("cluster_id"); c && c->kind() == base::json::Kind::kString) {
    clusterID = base::TrimSpace(c->Text());
  }
  if (clusterID.empty()) return Error::New("install profile has no cluster_id");
  const std::string pub = key.PublicKeyB64();
  const Value* k = profile.Find("cluster_authority_public_key");
  // A missing or blank key is filled with the signing key's public key. A non-string value or a
  // different key is refused, so the bundle never names an authority other than the one that signs
  // it.
  if (k == nullptr || (k->kind() == base::json::Kind::kString && base::TrimSpace(k->Text()).empty())) {
    bool replaced = false;
    for (auto& m : profile.MutableMembers()) {
      if (m.first == "cluster_authority_public_key") {
        m.second = Value::String(pub);
        replaced = true;
      }
    }
    if (!replaced) profile.Set("cluster_authority_public_key", Value::String(pub));
  } else if (k->kind() != base::json::Kind::kString || base::TrimSpace(k->Text()) != pub) {
    return Error::New("install profile names another cluster authority key than the signing key");
  }

  // The signed payload and the bundle carry the same profile text.
  const std::string profileText = base::json::Encode(profile);
  // The payload is an object holding cluster_id and the profile under its kind's key. The profile
  // goes in raw, so its compact encoding is what gets signed.
  Value payload = Value::Object();
  payload.Set("cluster_id", Value::String(clusterID));
  payload.Set(std::string(ProfileKey(kind)), Value::Raw(profileText));
  const std::string payloadText = base::json::Encode(payload);
  auto sig = SignPayload(key, payloadText);
  if (!sig.ok()) return sig.error();

  // One whole-second value is used for created_at, updated_at and signed_at, so all three agree.
  const std::string now = base::Time::FromUnix(base::Time::Now().UnixSeconds(), 0).FormatRFC3339Nano();
  Value descriptor = Value::Object();
  descriptor.Set("schema_version", Value::String("zel.cluster_authority.v1"));
  descriptor.Set("cluster_id", Value::String(clusterID));
  descriptor.Set("authority_state", Value::String("active"));
  descriptor.Set("key_algorithm", Value::String("ed25519"));
  descriptor.Set("public_key", Value::String(pub));
  descriptor.Set("public_key_fingerprint", Value::String(key.Fingerprint()));
  descriptor.Set("created_at", Value::String(now));
  descriptor.Set("updated_at", Value::String(now));
  Value signature = authority::ToJSON(*sig);
  signature.Set("signed_at", Value::String(now));

  Value bundle = Value::Object();
  bundle.Set("schema_version", Value::String("zel.join_bundle.v1"));
  bundle.Set("bundle_kind", Value::String(std::string(ProfileKindName(kind))));
  bundle.Set("cluster_id", Value::String(clusterID));
  bundle.Set("cluster_authority", std::move(descriptor));
  bundle.Set("authority_payload", Value::Raw(payloadText));
  bundle.Set("authority_signature", std::move(signature));
  // The profile stands compact in the file: its raw member texts (registry
  // records, advertised endpoints) reach the node agent's environment as is.
  const std::string placeholder = "@@zel-sign-profile@@";
  // EncodeIndent would re-indent the profile and change its bytes. Instead a quoted placeholder is
  // written, and its last occurrence is then replaced by the compact profile text, so the bundle
  // carries the same bytes as the signed payload.
  bundle.Set(std::string(ProfileKey(kind)), Value::String(placeholder));
  std::string text = base::json::EncodeIndent(bundle);
  const std::string quoted = base::json::Quote(placeholder);
  text.replace(text.rfind(quoted), quoted.size(), profileText);

  // The agent's own check: a bundle this tool hands out must load.
  auto reparsed = base::json::Parse(text);
  if (!reparsed.ok()) return reparsed.error().Wrap("join bundle self-check");
  // The check runs on the final text and passes the profile member's raw text, so a bad
  // placeholder swap fails here before the bundle is returned.
  const Value* member = reparsed->Find(ProfileKey(kind));
  if (member == nullptr) return Error::New("join bundle self-check: profile missing");
  if (Error err = hostagent::verifyJoinBundleEnvelope(text, ProfileKey(kind), member->RawText())) {
    return err.Wrap("join bundle self-check");
  }
  return text;
}

std::string IdentityJSON(const IdentityParams& params) {
  // Cut to whole seconds; created_at and updated_at get this same value.
  const std::string now = base::Time::FromUnix(base::Time::Now().UnixSeconds(), 0).FormatRFC3339Nano();
  Value v = Value::Object();
  v.Set("node_id", Value::String(params.node_id));
  v.Set("cluster_id", Value::String(params.cluster_id));
  v.Set("node_name", Value::String(params.node_name));
  v.Set("identity_status", Value::String("approved"));
  // The fingerprint is written only when write_fingerprint is set and the key decodes as base64.
  // An empty key leaves out both authority key fields.
  if (!params.authority_key_b64.empty()) {
    v.Set("cluster_authority_public_key", Value::String(params.authority_key_b64));
    auto raw = base::Base64Decode(params.authority_key_b64);
    if (params.write_fingerprint && raw.ok()) {
      v.Set("cluster_authority_fingerprint", Value::String(authority::Fingerprint(*raw)));
    }
  }
  // quorum_json is inserted raw, so it must already be valid JSON text.
  if (!params.quorum_json.empty()) v.Set("cluster_authority_quorum", Value::Raw(params.quorum_json));
  v.Set("created_at", Value::String(now));
  v.Set("updated_at", Value::String(now));
  return base::json::EncodeIndent(v);
}

}  // namespace zel::sign
