/*
 * Tests the JSON mapping of authority records. ToJSON writes keys in a fixed order and leaves out
 * empty optional fields. Decode ignores unknown keys and takes null as empty, and a field of the
 * wrong JSON type makes Decode fail with a message.
 */
#include <gtest/gtest.h>

#include <string>

#include "authority/authority.h"
#include "base/json.h"

namespace zel::authority {
namespace {

TEST(Records, WriteKeysInOrderAndOmitEmpty) {
  // A member with only a key still writes public_key_fingerprint as an empty string, while
  // node_id, role and scopes are left out.
  QuorumMember bare{.PublicKey = "k"};
  EXPECT_EQ(base::json::Encode(ToJSON(bare)), R"({"public_key":"k","public_key_fingerprint":""})");

  QuorumEnvelope env{
      .SchemaVersion = "s",
      .ClusterID = "c",
      .Epoch = "e",
      .Threshold = 3,
      .PayloadSHA256 = "p",
      .QuorumSHA256 = "q",
      .Signatures = {{.SchemaVersion = "sv", .Algorithm = "a", .KeyFingerprint = "f", .Signature = "g"}}};
  EXPECT_EQ(
      base::json::Encode(ToJSON(env)),
      R"({"schema_version":"s","cluster_id":"c","epoch":"e","threshold":3,"payload_sha256":"p","quorum_sha256":"q",)"
      R"("signatures":[{"schema_version":"sv","algorithm":"a","key_fingerprint":"f","signature":"g"}]})");
  // Filling the optional fields adds them after signatures, in the order allowed_scopes then
  // decision_reason.
  env.AllowedScopes = {"update-authority"};
  env.DecisionReason = "rotation";
  // The first ']' closes the signatures array, so the text after it holds just the optional fields
  // and the closing brace.
  EXPECT_EQ(base::json::Encode(ToJSON(env)).substr(base::json::Encode(ToJSON(env)).find("]") + 1),
            R"(,"allowed_scopes":["update-authority"],"decision_reason":"rotation"})");
}

TEST(Records, ReadLenientlyAndRoundTrip) {
  const std::string text = R"({
    "schema_version": "zel.cluster_authority.quorum_envelope.v1",
    "cluster_id": "c1", "epoch": "e1", "threshold": 2,
    "payload_sha256": "aa", "quorum_sha256": "bb",
    "signatures": [{"schema_version": "v", "algorithm": "ed25519", "key_fingerprint": "f", "signature": "s", "extra": 1}],
    "allowed_scopes": ["update-authority"], "decision_reason": null, "unknown": {"x": [1]}
  })";
  // The input has an extra key inside a signature, an unknown top-level object and a null reason,
  // and none of them stops decoding.
  auto env = Decode<QuorumEnvelope>(text);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->ClusterID, "c1");
  EXPECT_EQ(env->Threshold, 2);
  ASSERT_EQ(env->Signatures.size(), 1u);
  EXPECT_EQ(env->Signatures[0].KeyFingerprint, "f");
  EXPECT_EQ(env->DecisionReason, "");
  // Encoding, decoding and encoding again gives the same text, so a decoded record writes back
  // unchanged.
  auto again = Decode<QuorumEnvelope>(base::json::Encode(ToJSON(*env)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(base::json::Encode(ToJSON(*again)), base::json::Encode(ToJSON(*env)));

  // An empty member object decodes with every field empty, and a missing schema_version becomes
  // empty instead of causing an error.
  auto desc = Decode<QuorumDescriptor>(R"({"members":[{"public_key":"k","scopes":["*"]},{}],"threshold":1})");
  ASSERT_TRUE(desc.ok()) << desc.error().message();
  ASSERT_EQ(desc->Members.size(), 2u);
  EXPECT_EQ(desc->Members[0].Scopes, std::vector<std::string>{"*"});
  EXPECT_EQ(desc->Members[1].PublicKey, "");
  EXPECT_EQ(desc->SchemaVersion, "");
}

TEST(Records, WrongTypesAreErrors) {
  struct Case {
    const char* name{};
    std::string text{};
  };
  // Each text carries one wrong JSON type at a different depth, from the top-level value down to a
  // member's field. A fractional threshold counts as wrong even though it is a number.
  const std::vector<Case> cases = {
      {.name = "threshold_string", .text = R"({"threshold":"2"})"},
      {.name = "threshold_fraction", .text = R"({"threshold":2.5})"},
      {.name = "members_object", .text = R"({"members":{}})"},
      {.name = "member_not_object", .text = R"({"members":["k"]})"},
      {.name = "member_key_number", .text = R"({"members":[{"public_key":1}]})"},
      {.name = "scopes_string", .text = R"({"members":[{"scopes":"*"}]})"},
      {.name = "top_level_array", .text = "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desc = Decode<QuorumDescriptor>(c.text);
    ASSERT_FALSE(desc.ok());
    EXPECT_FALSE(desc.error().message().empty());
  }
  EXPECT_FALSE(Decode<QuorumEnvelope>(R"({"signatures":[{"signature":true}]})").ok());
  EXPECT_FALSE(Decode<Signature>("{").ok());
}

}  // namespace
}  // namespace zel::authority
