/*
 * Implements the test authority on top of the authority and sign packages. Keys come from the
 * Ed25519 generators and are wrapped in sign::AuthorityKey, and signatures and quorum envelopes go
 * through the sign functions. Every failure is reported with ADD_FAILURE and an empty value, so
 * the calling test is marked failed but keeps running. MakeTestQuorum builds the members and
 * descriptor that Envelope and QuorumHash later sign and hash.
 */
#include "support/authority_test_authority.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"

namespace zel::testsupport {

namespace {

// A key that cannot be made fails the test and leaves a default-constructed key.
sign::AuthorityKey MustKey(base::Result<authority::Ed25519KeyPair> key) {
  if (!key.ok()) {
    ADD_FAILURE() << "test authority key: " << key.error().message();
    return {};
  }
  return sign::AuthorityKey{std::move(key).value()};
}

}  // namespace

TestAuthority::TestAuthority() : key_(MustKey(authority::Ed25519GenerateKey())) {}

TestAuthority TestAuthority::FromSeed(std::string_view seed) {
  return TestAuthority(MustKey(authority::Ed25519KeyFromSeed(seed)));
}

authority::Signature TestAuthority::Sign(std::string_view payload) const {
  auto sig = sign::SignPayload(key_, payload);
  if (!sig.ok()) {
    ADD_FAILURE() << "test authority cannot sign payload: " << sig.error().message();
    return {};
  }
  return *sig;
}

// NodeID and Role stay empty here; MakeTestQuorum fills them in for its members.
authority::QuorumMember TestAuthority::Member(std::vector<std::string> scopes) const {
  return authority::QuorumMember{
      .NodeID = "",
      .Role = "",
      .PublicKey = PublicKeyB64(),
      .PublicKeyFingerprint = KeyFingerprint(),
      .Scopes = std::move(scopes),
  };
}

// The hash is over the compact encoding, not the indented form that DescriptorJSON returns.
std::string QuorumHash(const authority::QuorumDescriptor& descriptor) {
  auto hash = authority::HashRaw(base::json::Encode(authority::ToJSON(descriptor)));
  if (!hash.ok()) {
    ADD_FAILURE() << "quorum descriptor hash: " << hash.error().message();
    return {};
  }
  return *hash;
}

// An index past the last member is reported and skipped while the rest still sign. With 3 members
// and signers {0, 5}, only member 0's key reaches SignQuorum.
authority::QuorumEnvelope TestQuorum::Envelope(std::string_view payload, const std::vector<size_t>& signers) const {
  std::vector<sign::AuthorityKey> keys;
  for (size_t i : signers) {
    if (i >= authorities.size()) {
      ADD_FAILURE() << "no quorum member " << i;
      continue;
    }
    keys.push_back(authorities[i].signingKey());
  }
  auto env = sign::SignQuorum(descriptor, payload, keys);
  if (!env.ok()) {
    ADD_FAILURE() << "test quorum cannot sign payload: " << env.error().message();
    return {};
  }
  return *env;
}

std::string TestQuorum::DescriptorJSON() const { return base::json::EncodeIndent(authority::ToJSON(descriptor)); }

// Each member gets a freshly generated key. Node ids count from 1, so three members are node-1,
// node-2 and node-3.
TestQuorum MakeTestQuorum(const TestQuorumOptions& opts) {
  TestQuorum q;
  q.descriptor.SchemaVersion = std::string(authority::kQuorumSchemaVersion);
  q.descriptor.ClusterID = opts.cluster_id;
  q.descriptor.Epoch = opts.epoch;
  q.descriptor.Threshold = opts.threshold;
  for (size_t i = 0; i < opts.members; ++i) {
    q.authorities.emplace_back();
    authority::QuorumMember m = q.authorities.back().Member(opts.scopes);
    m.NodeID = "node-" + std::to_string(i + 1);
    m.Role = "authority";
    q.descriptor.Members.push_back(std::move(m));
  }
  return q;
}

// The order is a non-empty ZEL_TESTDATA, then the compiled-in ZEL_TESTDATA_DIR, then this source
// path. For example, /src/zel/tests/support/authority_test_authority.cpp gives /src/zel/testdata,
// and ./testdata when the marker is absent.
std::string TestDataPath(std::string_view relative) {
  std::string dir;
  if (const char* env = std::getenv("ZEL_TESTDATA"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
#ifdef ZEL_TESTDATA_DIR
    dir = ZEL_TESTDATA_DIR;
#else
    std::string here = __FILE__;  // .../tests/support/authority_test_authority.cpp
    size_t cut = here.rfind("/tests/support/");
    dir = (cut == std::string::npos ? std::string(".") : here.substr(0, cut)) + "/testdata";
#endif
  }
  return dir + "/" + std::string(relative);
}

}  // namespace zel::testsupport
