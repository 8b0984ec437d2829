/*
 * Verifies signed registry gossip records. A record is first normalised: fields are trimmed,
 * service and scope are lower-cased, and endpoints and signatures are sorted. It is then checked
 * against the policy's cluster, its validity window and the QUIC-only endpoint rules, and its
 * signatures are checked with Ed25519 over a canonical JSON encoding that leaves the signatures
 * out. The hand-built encoder fixes key order and escaping, so signer and verifier produce the
 * same bytes. fabricRegistryKey and fabricRegistryRecordNewer let a store keep one record per
 * cluster, service, scope and organisation, and decide which record wins.
 */
#include "mesh/registry_gossip.h"

#include <algorithm>
#include <map>
#include <set>

#include "authority/ed25519.h"
#include "base/encoding.h"
#include "base/sort.h"
#include "base/strings.h"
#include "mesh/fabric_quic_transport.h"

namespace zel::mesh {

using base::Error;
using base::Result;
using base::TrimSpace;
namespace json = base::json;

const Error ErrClusterMismatch = Error::New("mesh peer cluster mismatch");

namespace {

// compactRaw writes a raw JSON value without white space and with <, >, &,
// U+2028 and U+2029 escaped, as every string the signer writes is; key order
// and number spelling stay as given.
Result<std::string> compactRaw(std::string_view raw) {
  // Compacting also rejects malformed JSON; the error is wrapped in one fixed message for any bad
  // raw value.
  auto compacted = json::Compact(raw);
  if (!compacted.ok()) {
    return compacted.error().Wrap("json: error calling MarshalJSON for type json.RawMessage");
  }
  const std::string& in = *compacted;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Writes a comma before every key but the first; `first` is held per object, so nested objects
// count their own keys.
void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::AppendQuoted(out, key);
  out += ':';
}

void appendString(std::string& out, bool& first, std::string_view key, std::string_view value) {
  appendKey(out, first, key);
  json::AppendQuoted(out, value);
}

void appendInt(std::string& out, bool& first, std::string_view key, int64_t value) {
  appendKey(out, first, key);
  out += std::to_string(value);
}

void appendTime(std::string& out, bool& first, std::string_view key, const base::Time& t) {
  appendKey(out, first, key);
  json::AppendQuoted(out, t.FormatRFC3339Nano());
}

Error appendRaw(std::string& out, bool& first, std::string_view key, std::string_view raw) {
  auto compacted = compactRaw(raw);
  if (!compacted.ok()) return compacted.error();
  appendKey(out, first, key);
  out += *compacted;
  return {};
}

Error appendEndpoint(std::string& out, const FabricRegistryEndpoint& e) {
  // The id, address and transport are always written, even when empty. Optional fields appear only
  // when non-empty or non-zero, so a priority of 0 encodes the same as no priority.
  bool first = true;
  out += '{';
  appendString(out, first, "endpoint_id", e.EndpointID);
  appendString(out, first, "address", e.Address);
  appendString(out, first, "transport", e.Transport);
  if (!e.Reachability.empty()) appendString(out, first, "reachability", e.Reachability);
  if (!e.ConnectivityMode.empty()) appendString(out, first, "connectivity_mode", e.ConnectivityMode);
  if (!e.Region.empty()) appendString(out, first, "region", e.Region);
  if (e.Priority != 0) appendInt(out, first, "priority", e.Priority);
  if (e.Weight != 0) appendInt(out, first, "weight", e.Weight);
  if (!e.PeerCertSHA256.empty()) appendString(out, first, "peer_cert_sha256", e.PeerCertSHA256);
  if (e.LastVerifiedAt) appendTime(out, first, "last_verified_at", *e.LastVerifiedAt);
  if (!e.Metadata.empty()) {
    if (Error err = appendRaw(out, first, "metadata", e.Metadata)) return err;
  }
  out += '}';
  return {};
}

void appendSignature(std::string& out, const FabricRegistrySignature& s) {
  bool first = true;
  out += '{';
  appendString(out, first, "key_id", s.KeyID);
  appendString(out, first, "issuer_id", s.IssuerID);
  appendString(out, first, "role", s.Role);
  appendString(out, first, "alg", s.Alg);
  appendString(out, first, "value", s.Value);
  out += '}';
}

// encodeRecord writes the record in the signed key order; the signed bytes
// are this without signatures, of the normalised record.
Result<std::string> encodeRecord(const FabricRegistryGossipRecord& r, bool withSignatures) {
  // The key order here is the signed order; changing it changes every canonical payload and breaks
  // existing signatures.
  std::string out;
  bool first = true;
  out += '{';
  appendString(out, first, "schema_version", r.SchemaVersion);
  appendString(out, first, "cluster_id", r.ClusterID);
  appendString(out, first, "service", r.Service);
  appendString(out, first, "scope", r.Scope);
  if (!r.OrganizationID.empty()) appendString(out, first, "organization_id", r.OrganizationID);
  appendInt(out, first, "epoch", r.Epoch);
  if (!r.Generation.empty()) appendString(out, first, "generation", r.Generation);
  appendTime(out, first, "issued_at", r.IssuedAt);
  appendTime(out, first, "expires_at", r.ExpiresAt);
  appendString(out, first, "issuer_node_id", r.IssuerNodeID);
  appendString(out, first, "issuer_role", r.IssuerRole);
  // The endpoints array is written even when empty. Its elements carry their own commas, because
  // each endpoint starts a new object.
  appendKey(out, first, "endpoints");
  out += '[';
  for (size_t i = 0; i < r.Endpoints.size(); ++i) {
    if (i) out += ',';
    if (Error err = appendEndpoint(out, r.Endpoints[i])) return err;
  }
  out += ']';
  if (!r.Metadata.empty()) {
    if (Error err = appendRaw(out, first, "metadata", r.Metadata)) return err;
  }
  // Signatures are written only when asked for and present, so the canonical payload never has a
  // "signatures" key.
  if (withSignatures && !r.Signatures.empty()) {
    appendKey(out, first, "signatures");
    out += '[';
    for (size_t i = 0; i < r.Signatures.size(); ++i) {
      if (i) out += ',';
      appendSignature(out, r.Signatures[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Used only as a check: parsing succeeds or it does not.
bool validJSON(std::string_view raw) { return json::Parse(raw, {.keep_raw = false}).ok(); }

}  // namespace

// ---------------------------------------------------------------- JSON

Error FromJSON(const json::Value& v, FabricRegistryEndpoint* out) {
  // Each field is read by its key, and the result of Finish is returned as the decode error.
  json::ObjectReader r(v);
  r.String("endpoint_id", &out->EndpointID);
  r.String("address", &out->Address);
  r.String("transport", &out->Transport);
  r.String("reachability", &out->Reachability);
  r.String("connectivity_mode", &out->ConnectivityMode);
  r.String("region", &out->Region);
  r.Int64("priority", &out->Priority);
  r.Int64("weight", &out->Weight);
  r.String("peer_cert_sha256", &out->PeerCertSHA256);
  // LastVerifiedAt is set only when the key is present and not null, so absent and null both leave
  // it empty.
  if (const json::Value* lv = r.Get("last_verified_at"); lv && !lv->IsNull()) {
    base::Time t;
    r.Time("last_verified_at", &t);
    out->LastVerifiedAt = t;
  }
  r.Raw("metadata", &out->Metadata);
  return r.Finish();
}

Error FromJSON(const json::Value& v, FabricRegistrySignature* out) {
  json::ObjectReader r(v);
  r.String("key_id", &out->KeyID);
  r.String("issuer_id", &out->IssuerID);
  r.String("role", &out->Role);
  r.String("alg", &out->Alg);
  r.String("value", &out->Value);
  return r.Finish();
}

Error FromJSON(const json::Value& v, FabricRegistryGossipRecord* out) {
  json::ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("service", &out->Service);
  r.String("scope", &out->Scope);
  r.String("organization_id", &out->OrganizationID);
  r.Int64("epoch", &out->Epoch);
  r.String("generation", &out->Generation);
  r.Time("issued_at", &out->IssuedAt);
  r.Time("expires_at", &out->ExpiresAt);
  r.String("issuer_node_id", &out->IssuerNodeID);
  r.String("issuer_role", &out->IssuerRole);
  r.List("endpoints", "[]FabricRegistryEndpoint", &out->Endpoints);
  r.Raw("metadata", &out->Metadata);
  r.List("signatures", "[]FabricRegistrySignature", &out->Signatures);
  return r.Finish();
}

// Unlike the canonical payload, this encoding includes the signatures.
Result<std::string> EncodeFabricRegistryGossipRecord(const FabricRegistryGossipRecord& record) {
  return encodeRecord(record, true);
}

// accepted_issuers is left out when empty; the count and hash are always written.
json::Value ToJSON(const FabricRegistryVerificationResult& r) {
  json::Value v = json::Value::Object();
  v.Set("accepted_signature_count", json::Value::Int(r.AcceptedSignatureCount));
  if (!r.AcceptedIssuers.empty()) {
    json::Value list = json::Value::Array();
    for (const auto& id : r.AcceptedIssuers) list.Push(json::Value::String(id));
    v.Set("accepted_issuers", std::move(list));
  }
  v.Set("record_hash", json::Value::String(r.RecordHash));
  return v;
}

// ---------------------------------------------------------------- rules

base::Time registryNow(const base::Time& t) { return (t.IsZero() ? base::Time::Now() : t).UTC(); }

// Both sides are trimmed, and the comparison is case-sensitive.
bool stringInSlice(std::string_view value, const std::vector<std::string>& list) {
  std::string want = TrimSpace(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return TrimSpace(s) == want; });
}

bool hasUnsupportedEndpointScheme(std::string_view address) {
  std::string a = base::ToLower(TrimSpace(address));
  return !a.empty() && a.find("://") != std::string::npos && !base::HasPrefix(a, "quic://");
}

// Service and scope are lower-cased, while ids are only trimmed and metadata is left alone.
// Endpoints sort by priority then id, and signatures by issuer then key id; the sorts are stable,
// so full ties keep their input order.
FabricRegistryGossipRecord normalizeFabricRegistryRecord(FabricRegistryGossipRecord r) {
  r.SchemaVersion = TrimSpace(r.SchemaVersion);
  r.ClusterID = TrimSpace(r.ClusterID);
  r.OrganizationID = TrimSpace(r.OrganizationID);
  r.IssuerNodeID = TrimSpace(r.IssuerNodeID);
  r.IssuerRole = TrimSpace(r.IssuerRole);
  r.Generation = TrimSpace(r.Generation);
  r.Service = base::ToLower(TrimSpace(r.Service));
  r.Scope = base::ToLower(TrimSpace(r.Scope));
  for (auto& e : r.Endpoints) {
    e.EndpointID = TrimSpace(e.EndpointID);
    e.Address = TrimSpace(e.Address);
    e.Transport = TrimSpace(e.Transport);
    e.Reachability = TrimSpace(e.Reachability);
    e.ConnectivityMode = TrimSpace(e.ConnectivityMode);
    e.Region = TrimSpace(e.Region);
    e.PeerCertSHA256 = normalizeCertSHA256(e.PeerCertSHA256);
  }
  base::StableSort(r.Endpoints, [](const FabricRegistryEndpoint& a, const FabricRegistryEndpoint& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.EndpointID < b.EndpointID;
  });
  base::StableSort(r.Signatures, [](const FabricRegistrySignature& a, const FabricRegistrySignature& b) {
    if (a.IssuerID != b.IssuerID) return a.IssuerID < b.IssuerID;
    return a.KeyID < b.KeyID;
  });
  return r;
}

Error validateFabricRegistryGossipRecord(const FabricRegistryGossipRecord& r,
                                         const FabricRegistryVerificationPolicy& policy) {
  if (r.SchemaVersion != kFabricRegistryGossipSchemaVersion) {
    return Error::New("fabric registry gossip record schema_version is invalid");
  }
  std::string local = TrimSpace(policy.LocalClusterID);
  // An empty record cluster is always a mismatch. A policy whose local id is blank accepts any
  // cluster.
  if (r.ClusterID.empty() || (!local.empty() && r.ClusterID != policy.LocalClusterID)) return ErrClusterMismatch;
  if (r.Service.empty() || r.Scope.empty() || r.IssuerNodeID.empty() || r.IssuerRole.empty()) {
    return Error::New("fabric registry gossip record is missing service, scope, or issuer");
  }
  if (r.Epoch <= 0 || r.IssuedAt.IsZero() || r.ExpiresAt.IsZero() || !r.ExpiresAt.After(r.IssuedAt)) {
    return Error::New("fabric registry gossip record has invalid epoch or validity window");
  }
  // A zero policy time means the current clock, in UTC.
  base::Time now = registryNow(policy.Now);
  std::chrono::nanoseconds skew = policy.MaxClockSkew;
  // Skew defaults to 60 s and only relaxes issued_at: a record issued 30 s in the future passes,
  // but expiry is checked against now exactly.
  if (skew.count() < 1) skew = std::chrono::seconds(60);
  if (r.IssuedAt.After(now.Add(skew)) || !r.ExpiresAt.After(now)) {
    return Error::New("fabric registry gossip record is not currently valid");
  }
  if (r.Endpoints.empty()) return Error::New("fabric registry gossip record has no endpoints");
  for (const auto& e : r.Endpoints) {
    if (e.EndpointID.empty() || e.Address.empty() || e.Transport.empty()) {
      return Error::New("fabric registry gossip record contains invalid endpoint");
    }
    if (!isQUICOnlyCandidateTransport(e.Transport) || hasUnsupportedEndpointScheme(e.Address)) {
      return Error::New("fabric registry gossip endpoint must be QUIC-only");
    }
    if (!e.Metadata.empty() && !validJSON(e.Metadata)) {
      return Error::New("fabric registry gossip endpoint metadata is invalid");
    }
  }
  if (!r.Metadata.empty() && !validJSON(r.Metadata)) return Error::New("fabric registry gossip metadata is invalid");
  return {};
}

// The canonical signed bytes: the record normalised once, with its signatures cleared and the
// signatures key left out.
Result<std::string> canonicalFabricRegistryPayload(const FabricRegistryGossipRecord& record) {
  FabricRegistryGossipRecord r = normalizeFabricRegistryRecord(record);
  r.Signatures.clear();
  return encodeRecord(r, false);
}

bool fabricRegistryIssuerAllowed(const FabricRegistryTrustedIssuer& issuer, const FabricRegistryGossipRecord& record) {
  // An empty role, scope list or service list places no limit. The issuer's role is trimmed and
  // then must equal the record's role exactly.
  std::string role = TrimSpace(issuer.Role);
  if (!role.empty() && role != record.IssuerRole) return false;
  if (!issuer.Scopes.empty() && !stringInSlice(record.Scope, issuer.Scopes)) return false;
  if (!issuer.Services.empty() && !stringInSlice(record.Service, issuer.Services)) return false;
  return true;
}

Result<FabricRegistryVerificationResult> VerifyFabricRegistryGossipRecord(
    const FabricRegistryGossipRecord& record, const FabricRegistryVerificationPolicy& policy) {
  // The normalised copy drives validation and the issuer rules; only the payload is built from the
  // record as received.
  FabricRegistryGossipRecord r = normalizeFabricRegistryRecord(record);
  if (Error err = validateFabricRegistryGossipRecord(r, policy)) return err;
  // The signed bytes come from the record as received, exactly as the signer
  // made them: normalising twice is not the same as once for a pin such as
  // "sha256: ab" (the blank left after the prefix is trimmed only the second
  // time).
  auto payload = canonicalFabricRegistryPayload(record);
  if (!payload.ok()) return payload.error();
  // The hex SHA-256 of the canonical payload is returned as RecordHash.
  std::string hash = base::Sha256Hex(*payload);

  // A later issuer replaces an earlier one under the same key.
  std::map<std::string, const FabricRegistryTrustedIssuer*> index;
  for (const auto& issuer : policy.TrustedIssuers) {
    std::string id = TrimSpace(issuer.IssuerID);
    if (id.empty()) continue;
    // Each issuer is indexed by id and, if it has a role, also by id, NUL and role. The lookup
    // below tries the role-specific key first and falls back to the id alone.
    index[id] = &issuer;
    std::string role = TrimSpace(issuer.Role);
    if (!role.empty()) index[id + '\0' + role] = &issuer;
  }

  std::set<std::string> accepted;
  for (const auto& sig : r.Signatures) {
    // Signatures with another algorithm are skipped, not reported as errors.
    if (base::ToLower(TrimSpace(sig.Alg)) != "ed25519") continue;
    std::string id = TrimSpace(sig.IssuerID);
    auto it = index.find(id + '\0' + TrimSpace(sig.Role));
    if (it == index.end()) it = index.find(id);
    if (it == index.end()) continue;
    const FabricRegistryTrustedIssuer& issuer = *it->second;
    if (!fabricRegistryIssuerAllowed(issuer, r)) continue;
    // A signature that is not valid hex or has the wrong length, or an issuer key of the wrong
    // length, is skipped.
    auto value = base::HexDecode(TrimSpace(sig.Value));
    if (!value.ok() || value->size() != authority::kEd25519SignatureSize ||
        issuer.PublicKey.size() != authority::kEd25519PublicKeySize) {
      continue;
    }
    if (!authority::Ed25519Verify(issuer.PublicKey, *payload, *value)) continue;
    // accepted holds issuer ids, so several valid signatures from one issuer count once; two
    // signatures from issuer "a" cannot meet RequiredSignatures = 2.
    accepted.insert(id);
  }

  // A value below 1 counts as 1, so a record with no signatures never verifies.
  int required = policy.RequiredSignatures < 1 ? 1 : policy.RequiredSignatures;
  if (static_cast<int64_t>(accepted.size()) < required) {
    return Error::New("fabric registry gossip record lacks required trusted signatures");
  }
  FabricRegistryVerificationResult result;
  result.AcceptedSignatureCount = static_cast<int>(accepted.size());
  result.AcceptedIssuers.assign(accepted.begin(), accepted.end());
  result.RecordHash = std::move(hash);
  return result;
}

std::string fabricRegistryKey(std::string_view clusterID, std::string_view service, std::string_view scope,
                              std::string_view organizationID) {
  // The fields are NUL-separated, with service and scope lower-cased as in normalisation; ("c", "
  // Web ", "Prod", "") gives "c", NUL, "web", NUL, "prod", NUL.
  std::string key = TrimSpace(clusterID);
  key += '\0';
  key += base::ToLower(TrimSpace(service));
  key += '\0';
  key += base::ToLower(TrimSpace(scope));
  key += '\0';
  key += TrimSpace(organizationID);
  return key;
}

bool fabricRegistryRecordNewer(const FabricRegistryGossipRecord& next, const FabricRegistryGossipRecord& current,
                               const base::Time& now) {
  // An expired current record is always replaced, and otherwise the higher epoch wins. At equal
  // issue times the generation strings compare as text, so "10" sorts before "9"; an identical
  // record is not newer.
  if (!current.ExpiresAt.After(now)) return true;
  if (next.Epoch != current.Epoch) return next.Epoch > current.Epoch;
  if (next.IssuedAt.Equal(current.IssuedAt)) return TrimSpace(next.Generation) > TrimSpace(current.Generation);
  return next.IssuedAt.After(current.IssuedAt);
}

}  // namespace zel::mesh
