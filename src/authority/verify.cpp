/*
 * Verifies Ed25519 signatures over JSON payloads, singly through VerifyRaw or as a quorum through
 * VerifyQuorumRaw. A single check decodes the signer's base64 key, requires the signature's
 * schema, algorithm and key fingerprint to match, canonicalises the payload and checks the
 * signature bytes against it. A quorum check first binds envelope to descriptor by schema,
 * cluster, epoch, threshold, payload hash and descriptor hash. It then indexes members by
 * fingerprint and counts distinct signers whose signatures verify.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "authority/authority.h"
#include "authority/ed25519.h"
#include "authority/internal.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace zel::authority {

using base::Error;

base::Result<base::Bytes> decodeBase64(std::string_view text) {
  // Empty text is refused up front because both decodes would accept it as zero bytes.
  if (text.empty()) return Error::New("empty base64 value");
  // The padded form is tried first and the unpadded form second, so either encoding of a key or
  // signature decodes; only the unpadded attempt's error is returned.
  auto padded = base::Base64Decode(text, base::Base64Kind::kStd);
  if (padded.ok()) return padded;
  return base::Base64Decode(text, base::Base64Kind::kRawStd);
}

base::Result<base::Bytes> decodePublicKey(std::string_view text) {
  auto key = decodeBase64(base::TrimSpace(text));
  if (!key.ok()) return ErrInvalidKey.Extend("public key must be base64 encoded");
  // An Ed25519 key has a fixed size, so any other decoded length is refused before it can reach
  // Ed25519Verify.
  if (key->size() != kEd25519PublicKeySize) {
    return ErrInvalidKey.Extend("public key must decode to " + std::to_string(kEd25519PublicKeySize) + " bytes");
  }
  return key;
}

std::string Fingerprint(std::string_view public_key) {
  base::Sha256Digest digest = base::Sha256(public_key);
  // The fingerprint is the prefix followed by the lower-case hex of the first 16 of the 32 digest
  // bytes, so exactly 32 hex digits follow it.
  return "zel-ca-ed25519-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

bool memberAllowsScope(const QuorumMember& member, std::string_view requiredScope) {
  std::string required = base::TrimSpace(requiredScope);
  // An empty or all-space requirement lets any member pass; otherwise a member passes when one of
  // its trimmed scopes is "*" or equals the trimmed requirement.
  if (required.empty()) return true;
  for (const std::string& scope : member.Scopes) {
    std::string s = base::TrimSpace(scope);
    if (s == "*" || s == required) return true;
  }
  return false;
}

namespace {

// checkSignatureHeader runs the checks that come before the payload: schema,
// algorithm, key and the key's fingerprint. It returns the decoded key.
base::Result<base::Bytes> checkSignatureHeader(std::string_view publicKeyB64, const Signature& signature) {
  if (signature.SchemaVersion != kSignatureSchemaVersion) {
    return ErrInvalidSignature.Extend("schema_version must be " + std::string(kSignatureSchemaVersion));
  }
  if (signature.Algorithm != kSignatureAlgorithm) {
    return ErrInvalidSignature.Extend("algorithm must be " + std::string(kSignatureAlgorithm));
  }
  auto key = decodePublicKey(publicKeyB64);
  if (!key.ok()) return key.error();
  // The fingerprint is recomputed from the decoded key, so a signature naming a different key
  // fails here before its bytes are checked.
  if (Fingerprint(*key) != signature.KeyFingerprint) return ErrInvalidSignature.Extend("key fingerprint mismatch");
  return key;
}

Error checkSignatureBytes(const base::Bytes& key, std::string_view canonical, const Signature& signature) {
  auto sig = decodeBase64(base::TrimSpace(signature.Signature));
  if (!sig.ok() || sig->size() != kEd25519SignatureSize) {
    return ErrInvalidSignature.Extend("signature must be base64 ed25519 signature");
  }
  if (!Ed25519Verify(key, canonical, *sig)) return ErrInvalidSignature;
  return {};
}

// verifyCanonical is VerifyRaw for a payload already in canonical form, so a
// quorum canonicalises its payload once rather than once per signer.
Error verifyCanonical(std::string_view publicKeyB64, std::string_view canonical, const Signature& signature) {
  auto key = checkSignatureHeader(publicKeyB64, signature);
  if (!key.ok()) return key.error();
  return checkSignatureBytes(*key, canonical, signature);
}

}  // namespace

Error VerifyRaw(std::string_view publicKeyB64, std::string_view payload, const Signature& signature) {
  auto key = checkSignatureHeader(publicKeyB64, signature);
  if (!key.ok()) return key.error();
  auto canonical = CanonicalJSON(payload);
  if (!canonical.ok()) return canonical.error();
  return checkSignatureBytes(*key, *canonical, signature);
}

Error VerifyQuorumRaw(const QuorumDescriptor& descriptor, std::string_view payload, const QuorumEnvelope& envelope,
                      std::string_view requiredScope) {
  if (descriptor.SchemaVersion != kQuorumSchemaVersion) {
    return ErrInvalidSignature.Extend("quorum schema_version must be " + std::string(kQuorumSchemaVersion));
  }
  if (envelope.SchemaVersion != kQuorumEnvelopeSchemaVersion) {
    return ErrInvalidSignature.Extend("quorum envelope schema_version must be " +
                                      std::string(kQuorumEnvelopeSchemaVersion));
  }
  if (base::TrimSpace(descriptor.ClusterID).empty() || descriptor.ClusterID != envelope.ClusterID) {
    return ErrInvalidSignature.Extend("quorum cluster mismatch");
  }
  if (base::TrimSpace(descriptor.Epoch).empty() || descriptor.Epoch != envelope.Epoch) {
    return ErrInvalidSignature.Extend("quorum epoch mismatch");
  }
  // The envelope may demand more signers than the pinned descriptor, never fewer.
  int64_t threshold = std::max(descriptor.Threshold, envelope.Threshold);
  // Example: descriptor threshold 2 and envelope threshold 3 with three members gives 3; an
  // envelope threshold of 4 exceeds the three members and is refused, as is any threshold below 1.
  if (threshold < 1 || static_cast<uint64_t>(threshold) > descriptor.Members.size()) {
    return ErrInvalidSignature.Extend("invalid quorum threshold");
  }
  auto canonical = CanonicalJSON(payload);
  if (!canonical.ok()) return canonical.error();
  // The hash is taken over the canonical form, so payloads that canonicalise alike match the same
  // envelope.
  if (base::Sha256Hex(*canonical) != envelope.PayloadSHA256) {
    return ErrInvalidSignature.Extend("quorum payload hash mismatch");
  }
  // The descriptor is re-encoded from its parsed fields rather than taken as received, and that
  // encoding's hash must equal the envelope's quorum_sha256.
  auto quorum_hash = HashRaw(mustMarshalQuorumDescriptor(descriptor));
  if (!quorum_hash.ok()) return quorum_hash.error();
  if (*quorum_hash != envelope.QuorumSHA256) return ErrInvalidSignature.Extend("quorum descriptor hash mismatch");

  std::map<std::string, const QuorumMember*, std::less<>> members;
  for (const QuorumMember& member : descriptor.Members) {
    // A member is keyed by its trimmed stated fingerprint or, when that is blank, by the
    // fingerprint of its decoded key; a bad key then fails the whole check.
    std::string key = base::TrimSpace(member.PublicKeyFingerprint);
    if (key.empty()) {
      auto pub = decodePublicKey(member.PublicKey);
      if (!pub.ok()) return pub.error();
      key = Fingerprint(*pub);
    }
    // Two members sharing a key are refused, so one signer cannot be counted twice through two
    // entries.
    if (!members.emplace(std::move(key), &member).second) {
      return ErrInvalidSignature.Extend("duplicate quorum member");
    }
  }

  std::set<std::string, std::less<>> counted;
  int64_t count = 0;
  for (const Signature& signature : envelope.Signatures) {
    std::string key = base::TrimSpace(signature.KeyFingerprint);
    // A signer is counted once; its repeats are not looked at at all.
    if (counted.count(key)) continue;
    auto it = members.find(key);
    if (it == members.end()) return ErrInvalidSignature.Extend("quorum signer is not a member");
    const QuorumMember& member = *it->second;
    if (!requiredScope.empty() && !memberAllowsScope(member, requiredScope)) {
      return ErrInvalidSignature.Extend("quorum signer scope mismatch");
    }
    // One bad member signature fails the quorum, however many others are good.
    if (Error err = verifyCanonical(member.PublicKey, *canonical, signature)) return err;
    counted.insert(std::move(key));
    ++count;
  }
  // Example: threshold 2 with signatures from A, A and B counts A once and B once, giving 2, which
  // passes.
  if (count < threshold) return ErrInvalidSignature.Extend("quorum threshold not met");
  return {};
}

}  // namespace zel::authority
