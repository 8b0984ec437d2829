/*
 * Converts the authority records (signatures, quorum members, quorum descriptors and quorum
 * envelopes) between their structs and JSON values. Each FromJSON reads named fields through an
 * ObjectReader and returns what its Finish reports. Each ToJSON builds an object field by field,
 * nesting the ToJSON of every member or signature in list order. The encoded descriptor is what
 * verification hashes and compares with an envelope's quorum_sha256, so the field set, and the
 * fields left out when empty, shape that hash.
 */
#include <string>
#include <vector>

#include "authority/authority.h"
#include "authority/internal.h"

namespace zel::authority {

using base::Error;
using base::json::Kind;
using base::json::ObjectReader;
using base::json::Value;

Error FromJSON(const Value& v, Signature* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("algorithm", &out->Algorithm);
  r.String("key_fingerprint", &out->KeyFingerprint);
  r.String("signature", &out->Signature);
  return r.Finish();
}

Error FromJSON(const Value& v, QuorumMember* out) {
  ObjectReader r(v);
  r.String("node_id", &out->NodeID);
  r.String("role", &out->Role);
  r.String("public_key", &out->PublicKey);
  r.String("public_key_fingerprint", &out->PublicKeyFingerprint);
  r.StringList("scopes", &out->Scopes);
  return r.Finish();
}

Error FromJSON(const Value& v, QuorumDescriptor* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("epoch", &out->Epoch);
  r.Int64("threshold", &out->Threshold);
  r.List("members", "[]QuorumMember", &out->Members);
  return r.Finish();
}

Error FromJSON(const Value& v, QuorumEnvelope* out) {
  ObjectReader r(v);
  r.String("schema_version", &out->SchemaVersion);
  r.String("cluster_id", &out->ClusterID);
  r.String("epoch", &out->Epoch);
  r.Int64("threshold", &out->Threshold);
  r.String("payload_sha256", &out->PayloadSHA256);
  r.String("quorum_sha256", &out->QuorumSHA256);
  r.List("signatures", "[]Signature", &out->Signatures);
  r.StringList("allowed_scopes", &out->AllowedScopes);
  r.String("decision_reason", &out->DecisionReason);
  return r.Finish();
}

Value ToJSON(const Signature& s) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(s.SchemaVersion));
  v.Set("algorithm", Value::String(s.Algorithm));
  v.Set("key_fingerprint", Value::String(s.KeyFingerprint));
  v.Set("signature", Value::String(s.Signature));
  return v;
}

Value ToJSON(const QuorumMember& m) {
  Value v = Value::Object();
  // node_id, role and scopes are left out when empty while both key fields are always written, so
  // a member with only a key encodes as a two-field object; this choice changes the bytes the
  // descriptor hash covers.
  if (!m.NodeID.empty()) v.Set("node_id", Value::String(m.NodeID));
  if (!m.Role.empty()) v.Set("role", Value::String(m.Role));
  v.Set("public_key", Value::String(m.PublicKey));
  v.Set("public_key_fingerprint", Value::String(m.PublicKeyFingerprint));
  if (!m.Scopes.empty()) v.Set("scopes", Value::StringArray(m.Scopes));
  return v;
}

Value ToJSON(const QuorumDescriptor& d) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(d.SchemaVersion));
  v.Set("cluster_id", Value::String(d.ClusterID));
  v.Set("epoch", Value::String(d.Epoch));
  v.Set("threshold", Value::Int(d.Threshold));
  Value members = Value::Array();
  // Members keep their descriptor order, so reordering them gives a different encoding and a
  // different quorum hash.
  for (const QuorumMember& m : d.Members) members.Push(ToJSON(m));
  v.Set("members", std::move(members));
  return v;
}

Value ToJSON(const QuorumEnvelope& e) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(e.SchemaVersion));
  v.Set("cluster_id", Value::String(e.ClusterID));
  v.Set("epoch", Value::String(e.Epoch));
  v.Set("threshold", Value::Int(e.Threshold));
  v.Set("payload_sha256", Value::String(e.PayloadSHA256));
  v.Set("quorum_sha256", Value::String(e.QuorumSHA256));
  Value signatures = Value::Array();
  for (const Signature& s : e.Signatures) signatures.Push(ToJSON(s));
  v.Set("signatures", std::move(signatures));
  // allowed_scopes and decision_reason appear only when set, while signatures is always written,
  // as an empty array when there are none.
  if (!e.AllowedScopes.empty()) v.Set("allowed_scopes", Value::StringArray(e.AllowedScopes));
  if (!e.DecisionReason.empty()) v.Set("decision_reason", Value::String(e.DecisionReason));
  return v;
}

// Encodes the descriptor's ToJSON form to text; VerifyQuorumRaw hashes this string, so any change
// to ToJSON for descriptors or members changes the hash that envelopes must match.
std::string mustMarshalQuorumDescriptor(const QuorumDescriptor& descriptor) {
  return base::json::Encode(ToJSON(descriptor));
}

}  // namespace zel::authority
