/*
 * Handles Ed25519 authority keys on disk and signs with them. A key pair is kept as two one-line
 * files: a private file holding the seed prefix plus the base64 seed, and a public file holding
 * the base64 public key. LoadAuthorityKey rebuilds the pair from the seed, and LoadPublicKey
 * accepts either kind of file. SignQuorum builds an envelope that binds the payload hash and the
 * hash of a MakeQuorumDescriptor result to signatures from each signer in turn.
 */
#include "sign/keys.h"

#include <sys/stat.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace zel::sign {

using base::Error;
using base::Result;
using base::json::Value;

namespace {
// Marks a private key file, so LoadPublicKey can tell the two kinds of file apart before it
// decodes anything.
constexpr std::string_view kSeedPrefix = "ed25519-seed:";
}  // namespace

std::string AuthorityKey::PublicKeyB64() const { return base::Base64Encode(pair.public_key); }

std::string AuthorityKey::Fingerprint() const { return authority::Fingerprint(pair.public_key); }

Result<AuthorityKey> GenerateAuthorityKey() {
  auto pair = authority::Ed25519GenerateKey();
  if (!pair.ok()) return pair.error().Wrap("generate authority key");
  return AuthorityKey{*pair};
}

Error WriteAuthorityKeyFiles(const AuthorityKey& key, const std::string& keyPath, const std::string& pubPath) {
  struct stat st;
  // lstat does not follow links, so an existing file or symlink at keyPath blocks the write. Only
  // a successful lstat blocks it. pubPath is not checked, and a file already there is replaced.
  if (::lstat(keyPath.c_str(), &st) == 0) {
    return Error::New("refusing to overwrite existing key file " + keyPath);
  }
  // The public half first: a failure then leaves no orphaned private key.
  if (Error err = base::WriteFileAtomic(pubPath, key.PublicKeyB64() + "\n", 0644)) return err;
  return base::WriteFileAtomic(keyPath, std::string(kSeedPrefix) + base::Base64Encode(key.pair.seed) + "\n", 0600);
}

namespace {

// Key files are one line; anything much larger is not a key file.
constexpr size_t kMaxKeyFileBytes = 4096;

// Trims the text, decodes it as standard base64 and requires exactly 32 bytes. A decode failure
// and a 31- or 33-byte result give the same error, which names path and what.
Result<std::string> DecodeKeyBytes(const std::string& path, std::string_view text, std::string_view what) {
  auto raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw.ok() || raw->size() != 32) {
    return Error::New(path + ": not a base64 " + std::string(what) + " of 32 bytes");
  }
  return *raw;
}

}  // namespace

Result<AuthorityKey> LoadAuthorityKey(const std::string& keyPath) {
  auto text = base::ReadFileLimited(keyPath, kMaxKeyFileBytes);
  if (!text.ok()) return text.error();
  std::string t = base::TrimSpace(*text);
  // The prefix is checked before decoding, so a public key file passed as a private key fails here
  // instead of being read as a seed.
  if (!base::HasPrefix(t, kSeedPrefix)) return Error::New(keyPath + ": not an authority private key file");
  auto seed = DecodeKeyBytes(keyPath, std::string_view(t).substr(kSeedPrefix.size()), "Ed25519 private key seed");
  if (!seed.ok()) return seed.error();
  auto pair = authority::Ed25519KeyFromSeed(*seed);
  if (!pair.ok()) return pair.error().Wrap(keyPath);
  return AuthorityKey{*pair};
}

Result<std::string> LoadPublicKey(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxKeyFileBytes);
  if (!text.ok()) return text.error();
  if (base::HasPrefix(base::TrimSpace(*text), kSeedPrefix)) {
    auto key = LoadAuthorityKey(path);
    if (!key.ok()) return key.error();
    return key->PublicKeyB64();
  }
  // Re-encoding the decoded bytes returns one canonical base64 text, whatever whitespace
  // surrounded it in the file.
  auto raw = DecodeKeyBytes(path, *text, "Ed25519 public key");
  if (!raw.ok()) return raw.error();
  return base::Base64Encode(*raw);
}

Result<authority::Signature> SignPayload(const AuthorityKey& key, std::string_view payload) {
  return authority::Sign(key.pair, payload);
}

authority::QuorumDescriptor MakeQuorumDescriptor(const std::string& clusterID, const std::string& epoch,
                                                 int64_t threshold, const std::vector<std::string>& memberKeysB64,
                                                 const std::vector<std::string>& scopes) {
  authority::QuorumDescriptor d;
  d.SchemaVersion = std::string(authority::kQuorumSchemaVersion);
  d.ClusterID = clusterID;
  d.Epoch = epoch;
  d.Threshold = threshold;
  // Members get the node ids authority-1, authority-2 and so on, in the order the keys are given.
  // A key repeated in the list becomes a second member. A key that does not decode as base64
  // leaves its fingerprint empty.
  for (size_t i = 0; i < memberKeysB64.size(); ++i) {
    authority::QuorumMember m;
    m.NodeID = "authority-" + std::to_string(i + 1);
    m.PublicKey = memberKeysB64[i];
    auto raw = base::Base64Decode(memberKeysB64[i]);
    if (raw.ok()) m.PublicKeyFingerprint = authority::Fingerprint(*raw);
    m.Scopes = scopes;
    d.Members.push_back(std::move(m));
  }
  return d;
}

Result<authority::QuorumEnvelope> SignQuorum(const authority::QuorumDescriptor& descriptor, std::string_view payload,
                                             const std::vector<AuthorityKey>& signers) {
  authority::QuorumEnvelope env;
  env.SchemaVersion = std::string(authority::kQuorumEnvelopeSchemaVersion);
  env.ClusterID = descriptor.ClusterID;
  env.Epoch = descriptor.Epoch;
  env.Threshold = descriptor.Threshold;
  auto payloadHash = authority::HashRaw(payload);
  if (!payloadHash.ok()) return payloadHash.error();
  env.PayloadSHA256 = *payloadHash;
  // Hashing the encoded descriptor ties the envelope to that exact descriptor. A descriptor edited
  // after signing hashes to something other than QuorumSHA256.
  auto quorumHash = authority::HashRaw(base::json::Encode(authority::ToJSON(descriptor)));
  if (!quorumHash.ok()) return quorumHash.error();
  env.QuorumSHA256 = *quorumHash;
  // Every signer signs the same payload, in the order given. The first failure drops the whole
  // envelope. The threshold is copied but not checked against the number of signers.
  for (const auto& signer : signers) {
    auto sig = SignPayload(signer, payload);
    if (!sig.ok()) return sig.error();
    env.Signatures.push_back(*sig);
  }
  return env;
}

}  // namespace zel::sign
