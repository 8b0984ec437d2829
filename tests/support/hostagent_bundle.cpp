/*
 * Builds install profiles and signed join bundle text for tests. DockerProfile and LinuxProfile
 * return JSON objects that tests adjust with SetMember, encode, and pass as
 * JoinBundleParams.profile. BuildJoinBundle signs a payload that embeds the signed copy of the
 * profile and wraps the descriptor, payload and signature in an envelope. It then splices the
 * top-level profile and any extra members into the encoded text through placeholders, so they
 * appear exactly as given.
 */
#include "support/hostagent_bundle.h"

#include "authority/authority.h"

namespace zel::testsupport {

using base::json::Value;

// The member is replaced in place so member order is kept; only when no member has the key does
// Set append it. If several members share the key, only the first is replaced.
void SetMember(Value& object, const std::string& key, Value value) {
  for (auto& member : object.MutableMembers()) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  object.Set(key, std::move(value));
}

Value DockerProfile(const TestAuthority& signer, const std::string& clusterID) {
  Value records = Value::Array();
  // The single registry record is carried as raw JSON text rather than built member by member.
  records.Push(Value::Raw(R"({"schema_version":"zel.fabric_registry_gossip.v1","service":"control-api"})"));
  Value p = Value::Object();
  p.Set("schema_version", Value::String("zel.docker_install_profile.v1"));
  p.Set("cluster_id", Value::String(clusterID));
  p.Set("cluster_authority_public_key", Value::String(signer.PublicKeyB64()));
  p.Set("fabric_registry_records", std::move(records));
  p.Set("join_token", Value::String("jt-secret-0123456789"));
  p.Set("node_name", Value::String("edge-1"));
  p.Set("image", Value::String("zel-node-agent:test"));
  p.Set("container_name", Value::String("zel-node-agent"));
  p.Set("state_dir", Value::String("/var/lib/zel-node-agent"));
  return p;
}

Value LinuxProfile(const TestAuthority& signer, const std::string& clusterID) {
  Value records = Value::Array();
  records.Push(Value::Raw(R"({"schema_version":"zel.fabric_registry_gossip.v1","service":"control-api"})"));
  Value p = Value::Object();
  p.Set("schema_version", Value::String("zel.linux_install_profile.v1"));
  p.Set("cluster_id", Value::String(clusterID));
  p.Set("cluster_authority_public_key", Value::String(signer.PublicKeyB64()));
  p.Set("fabric_registry_records", std::move(records));
  p.Set("join_token", Value::String("jt-secret-0123456789"));
  p.Set("node_name", Value::String("edge-1"));
  return p;
}

std::string BuildJoinBundle(const TestAuthority& signer, const JoinBundleParams& params) {
  // With signed_profile unset, the payload signs the same text as the top level, so top-level and
  // signed profiles differ only when a test sets it.
  const std::string signedProfile = params.signed_profile.value_or(params.profile);
  // Concatenation keeps the signed bytes equal to the given profile text. For example, cluster_id
  // "cluster-test" and profile_key "docker_install_profile" give
  // {"cluster_id":"cluster-test","docker_install_profile":PROFILE}.
  const std::string payload = params.payload ? *params.payload
                                             : "{\"cluster_id\":" + base::json::Quote(params.cluster_id) + "," +
                                                   base::json::Quote(params.profile_key) + ":" + signedProfile + "}";
  // The signature covers whatever payload text was chosen, including a params.payload override, so
  // such bundles are correctly signed over inconsistent content.
  const authority::Signature sig = signer.Sign(payload);

  Value descriptor = Value::Object();
  descriptor.Set("schema_version", Value::String("zel.cluster_authority.v1"));
  // Each descriptor field can be overridden independently of the payload and signature, which is
  // how mismatched descriptors are produced.
  descriptor.Set("cluster_id", Value::String(params.descriptor_cluster_id.value_or(params.cluster_id)));
  descriptor.Set("authority_state", Value::String("active"));
  descriptor.Set("key_algorithm", Value::String("ed25519"));
  descriptor.Set("public_key", Value::String(params.public_key.value_or(signer.PublicKeyB64())));
  descriptor.Set("public_key_fingerprint", Value::String(params.fingerprint.value_or(signer.KeyFingerprint())));
  descriptor.Set("created_at", Value::String("2026-01-02T03:04:05Z"));
  descriptor.Set("updated_at", Value::String("2026-01-02T03:04:05.5Z"));

  Value signature = authority::ToJSON(sig);
  signature.Set("signed_at", Value::String("2026-01-02T03:04:06Z"));

  Value bundle = Value::Object();
  bundle.Set("schema_version", Value::String("zel.join_bundle.v1"));
  // bundle_kind is "docker" whatever profile_key names.
  bundle.Set("bundle_kind", Value::String("docker"));
  bundle.Set("cluster_id", Value::String(params.cluster_id));
  bundle.Set("cluster_authority", std::move(descriptor));
  bundle.Set("authority_payload", Value::Raw(payload));
  bundle.Set("authority_signature", std::move(signature));
  // A quoted placeholder stands in for the profile so that the encoder never re-encodes or escapes
  // the raw profile text.
  bundle.Set(params.profile_key, Value::String("@@PROFILE@@"));
  for (size_t i = 0; i < params.extra_members.size(); ++i) {
    bundle.Set(params.extra_members[i].first, Value::String("@@EXTRA" + std::to_string(i) + "@@"));
  }
  std::string text = base::json::EncodeIndent(bundle);
  // Each placeholder occurs once in the encoded text. Replacing its first quoted occurrence swaps
  // exactly that member's value for the raw text, which is not checked to be valid JSON.
  auto put = [&text](const std::string& placeholder, const std::string& raw) {
    const std::string quoted = "\"" + placeholder + "\"";
    text.replace(text.find(quoted), quoted.size(), raw);
  };
  put("@@PROFILE@@", params.profile);
  for (size_t i = 0; i < params.extra_members.size(); ++i) {
    put("@@EXTRA" + std::to_string(i) + "@@", params.extra_members[i].second);
  }
  return text;
}

}  // namespace zel::testsupport
