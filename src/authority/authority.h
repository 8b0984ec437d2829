// Cluster authority trust checks: the canonical JSON that signatures cover,
// payload digests, key fingerprints, single Ed25519 signatures and quorums of
// them. Everything here is stateless; callers pass in the pinned key or quorum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zel::authority {

// Error kinds; every other error of this module extends one of them
// ("invalid cluster authority signature: key fingerprint mismatch") and
// still satisfies base::Is(err, kind).
extern const base::Error ErrInvalidKey;        // "invalid cluster authority key"
extern const base::Error ErrInvalidSignature;  // "invalid cluster authority signature"
extern const base::Error ErrInvalidPayload;    // "invalid cluster authority payload"

inline constexpr std::string_view kSignatureSchemaVersion = "zel.cluster_authority.signature.v1";
inline constexpr std::string_view kSignatureAlgorithm = "ed25519";
inline constexpr std::string_view kQuorumSchemaVersion = "zel.cluster_authority.quorum.v1";
inline constexpr std::string_view kQuorumEnvelopeSchemaVersion = "zel.cluster_authority.quorum_envelope.v1";
inline constexpr std::string_view kUpdateAuthorityScope = "update-authority";

// One detached signature.
struct Signature {
  std::string SchemaVersion{};   // schema_version
  std::string Algorithm{};       // algorithm
  std::string KeyFingerprint{};  // key_fingerprint
  std::string Signature{};       // signature: base64 of 64 bytes
};

struct QuorumMember {
  std::string NodeID{};                // node_id, omitted when empty
  std::string Role{};                  // role, omitted when empty
  std::string PublicKey{};             // public_key: base64 of 32 bytes
  std::string PublicKeyFingerprint{};  // public_key_fingerprint, always written
  std::vector<std::string> Scopes{};   // scopes, omitted when empty; "*" for all
};

struct QuorumDescriptor {
  std::string SchemaVersion{};  // schema_version
  std::string ClusterID{};      // cluster_id
  std::string Epoch{};          // epoch
  int64_t Threshold = 0;        // threshold
  std::vector<QuorumMember> Members{};
};

struct QuorumEnvelope {
  std::string SchemaVersion{};  // schema_version
  std::string ClusterID{};      // cluster_id
  std::string Epoch{};          // epoch
  int64_t Threshold = 0;        // threshold
  std::string PayloadSHA256{};  // payload_sha256
  std::string QuorumSHA256{};   // quorum_sha256
  std::vector<Signature> Signatures{};
  std::vector<std::string> AllowedScopes{};  // allowed_scopes, omitted when empty
  std::string DecisionReason{};              // decision_reason, omitted when empty
};

// CanonicalJSON re-encodes one JSON value in the form that is signed and
// hashed: sorted keys, no white space, binary64 numbers in shortest form.
// Fails with ErrInvalidPayload for empty or malformed input.
base::Result<std::string> CanonicalJSON(std::string_view raw);
// HashRaw is the lower-case hex SHA-256 of CanonicalJSON(raw).
base::Result<std::string> HashRaw(std::string_view raw);
// Fingerprint names an Ed25519 public key (raw bytes): "zel-ca-ed25519-" and
// 32 hex digits of its SHA-256.
std::string Fingerprint(std::string_view public_key);

// VerifyRaw checks one signature over the canonical form of payload against
// the base64 public key; errors are of the ErrInvalidKey, ErrInvalidSignature
// or ErrInvalidPayload kind.
base::Error VerifyRaw(std::string_view publicKeyB64, std::string_view payload, const Signature& signature);
// VerifyQuorumRaw checks that enough distinct members of descriptor, allowed
// for requiredScope, signed payload, and that no member signature is bad.
base::Error VerifyQuorumRaw(const QuorumDescriptor& descriptor, std::string_view payload,
                            const QuorumEnvelope& envelope, std::string_view requiredScope);

// JSON mapping: lenient reads (unknown keys ignored, missing keys empty) and
// writes with the record's keys in field order and its omission rules.
base::Error FromJSON(const base::json::Value& v, Signature* out);
base::Error FromJSON(const base::json::Value& v, QuorumMember* out);
base::Error FromJSON(const base::json::Value& v, QuorumDescriptor* out);
base::Error FromJSON(const base::json::Value& v, QuorumEnvelope* out);
base::json::Value ToJSON(const Signature& s);
base::json::Value ToJSON(const QuorumMember& m);
base::json::Value ToJSON(const QuorumDescriptor& d);
base::json::Value ToJSON(const QuorumEnvelope& e);

// Decode parses JSON text into one of the records above.
using base::json::Decode;

}  // namespace zel::authority
