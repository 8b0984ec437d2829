// A cluster authority made for one test: Ed25519 keys generated on the spot,
// signatures over any JSON payload, and k-of-n quorums with their envelopes.
// Tests of bundles, plans, triggers, stored state and registry records sign
// with it exactly as the cluster side would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "authority/ed25519.h"
#include "sign/signing.h"

namespace zel::testsupport {

// TestAuthority is the signing tool's key with the test's failure handling:
// it signs exactly as zel-sign does, and a payload it cannot sign fails the
// calling test instead of returning an error.
class TestAuthority {
 public:
  TestAuthority();  // a fresh random key
  // FromSeed gives the same key for the same 32-byte seed, for golden files.
  static TestAuthority FromSeed(std::string_view seed);

  const sign::AuthorityKey& signingKey() const { return key_; }
  const authority::Ed25519KeyPair& key() const { return key_.pair; }
  std::string PublicKeyB64() const { return key_.PublicKeyB64(); }
  std::string KeyFingerprint() const { return key_.Fingerprint(); }
  // Sign signs the canonical form of payload; a payload that is not JSON
  // fails the calling test and yields an empty record.
  authority::Signature Sign(std::string_view payload) const;
  // Member describes this key as a quorum member with its fingerprint filled in.
  authority::QuorumMember Member(std::vector<std::string> scopes = {"*"}) const;

 private:
  explicit TestAuthority(sign::AuthorityKey key) : key_(std::move(key)) {}
  sign::AuthorityKey key_;
};

struct TestQuorumOptions {
  size_t members = 3;
  int64_t threshold = 2;
  std::string cluster_id = "cluster-test";
  std::string epoch = "epoch-1";
  std::vector<std::string> scopes = {std::string(authority::kUpdateAuthorityScope)};
};

// TestQuorum is n member keys and the descriptor that pins them.
struct TestQuorum {
  std::vector<TestAuthority> authorities;
  authority::QuorumDescriptor descriptor;

  // Envelope has the members at the given indexes sign payload, in that
  // order, with the payload and descriptor hashes and threshold filled in.
  authority::QuorumEnvelope Envelope(std::string_view payload, const std::vector<size_t>& signers) const;
  // DescriptorJSON is the descriptor as a stored record would hold it.
  std::string DescriptorJSON() const;
};

TestQuorum MakeTestQuorum(const TestQuorumOptions& opts = {});

// QuorumHash is the quorum_sha256 an envelope must carry for descriptor.
std::string QuorumHash(const authority::QuorumDescriptor& descriptor);

// TestDataPath locates a file under the repository's testdata folder
// (ZEL_TESTDATA when set, else the path compiled in for the source tree).
std::string TestDataPath(std::string_view relative);

}  // namespace zel::testsupport
