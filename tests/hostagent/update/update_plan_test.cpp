/*
 * Checks how a node update plan's authority fields are verified against what the state directory's
 * identity file or the request pins. That can be a single public key, a key fingerprint, a signer
 * quorum, or nothing. It also checks how plans, intents and leases are decoded and re-encoded for
 * hashing. The table tests each start from testsupport::SamplePlan, sign it with one key or a
 * quorum, apply an edit, and compare the message from verifyNodeUpdatePlanAuthority. BindingCases
 * is shared by the single-key and quorum tests, so a field bound by the signed payload must be
 * refused under both. Pin writes identity.json into the fixture's temporary directory, which
 * pinnedUpdatePlanAuthority and the verifier then read.
 */
#include "hostagent/update/update_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/authority_test_authority.h"
#include "support/process.h"
#include "support/update_signing.h"

namespace zel::hostagent {
namespace {

using testsupport::TempDir;
using testsupport::TestAuthority;
using testsupport::TestIdentity;

// One row of a table: an edit to a signed plan, and the message verification should then produce.
struct Case {
  std::string name;
  std::function<void(NodeUpdatePlan&)> edit;  // applied after signing
  std::string want;                           // "" means accepted
  bool prefix = false;                        // want is only the start of the message
};

// Asserts success, a message prefix, or an exact message. Prefix mode covers messages that end
// with a parser's own text.
void ExpectError(const base::Error& err, const Case& c) {
  if (c.want.empty()) {
    EXPECT_TRUE(err.ok()) << err.message();
  } else if (c.prefix) {
    EXPECT_TRUE(base::HasPrefix(err.message(), c.want)) << err.message();
  } else {
    EXPECT_EQ(err.message(), c.want);
  }
}

// Cases that hold whichever way the payload is signed: what the payload
// binds, and what it leaves free.
std::vector<Case> BindingCases() {
  // Each edit is made after signing, so a change to a bound field must make the plan disagree with
  // its signed payload, while free fields may change without effect.
  return {
      {.name = "valid", .edit = [](NodeUpdatePlan&) {}, .want = ""},
      {.name = "unbound_fields_may_differ",
       .edit =
           [](NodeUpdatePlan& p) {
             // None of these fields is in the authority payload, so changing them still verifies.
             p.Reason = "other reason";
             p.Channel = "beta";
             p.Strategy = "all-at-once";
             p.RollbackAllowed = false;
             p.HealthWindowSeconds = 5;
             p.SchemaVersion = "anything";
             p.Artifact->SizeBytes = 99;
           },
       .want = ""},
      {.name = "records_reordered_and_respaced",
       .edit =
           [](NodeUpdatePlan& p) {
             // Records are compared as JSON values. Reordered keys, new whitespace and 1.0 in
             // place of 1 still match the signed digest.
             p.FabricRegistryRecords =
                 "[ {\n \"seq\" : 1.0, \"endpoint\":\"quic://10.0.0.1:7443\", \"service\":\"control-api\"} ]";
           },
       .want = ""},
      {.name = "records_value_changed",
       .edit =
           [](NodeUpdatePlan& p) {
             // Only the endpoint value differs, and that is enough to change the records digest.
             p.FabricRegistryRecords = R"([{"service":"control-api","endpoint":"quic://10.0.0.9:7443","seq":1}])";
           },
       .want = "update plan authority payload mismatch"},
      {.name = "records_dropped",
       .edit = [](NodeUpdatePlan& p) { p.FabricRegistryRecords = "  "; },
       .want = "update plan authority payload mismatch"},
      {.name = "records_not_json",
       .edit = [](NodeUpdatePlan& p) { p.FabricRegistryRecords = "[1,"; },
       .want = "hash update plan fabric registry records: invalid cluster authority payload: invalid json: ",
       .prefix = true},
      {.name = "cluster_changed",
       .edit = [](NodeUpdatePlan& p) { p.ClusterID = "cluster-other"; },
       .want = "update plan authority payload mismatch"},
      {.name = "node_changed",
       .edit = [](NodeUpdatePlan& p) { p.NodeID = "node-2"; },
       .want = "update plan authority payload mismatch"},
      {.name = "product_changed",
       .edit = [](NodeUpdatePlan& p) { p.Product = "zel-host-agent"; },
       .want = "update plan authority payload mismatch"},
      {.name = "current_version_changed",
       .edit = [](NodeUpdatePlan& p) { p.CurrentVersion = "0.9.0"; },
       .want = "update plan authority payload mismatch"},
      {.name = "action_changed",
       .edit = [](NodeUpdatePlan& p) { p.Action = "noop"; },
       .want = "update plan authority payload mismatch"},
      {.name = "target_version_padded",
       .edit = [](NodeUpdatePlan& p) { p.TargetVersion = "1.1.0 "; },
       .want = "update plan authority payload mismatch"},
      {.name = "production_forwarding_changed",
       .edit = [](NodeUpdatePlan& p) { p.ProductionForwarding = true; },
       .want = "update plan authority payload mismatch"},
      {.name = "intent_changed",
       .edit = [](NodeUpdatePlan& p) { p.UpdateIntent->Generation = "gen-8"; },
       .want = "update plan authority payload rollout mismatch"},
      {.name = "intent_dropped",
       .edit = [](NodeUpdatePlan& p) { p.UpdateIntent.reset(); },
       .want = "update plan authority payload rollout mismatch"},
      {.name = "lease_changed",
       .edit = [](NodeUpdatePlan& p) { p.RolloutLease->MaxParallel = 50; },
       .want = "update plan authority payload rollout mismatch"},
      {.name = "lease_time_same_instant_other_offset",
       .edit = [](NodeUpdatePlan& p) { p.RolloutLease->ExpiresAt = p.RolloutLease->ExpiresAt.UTC(); },
       .want = "update plan authority payload rollout mismatch"},
      {.name = "artifact_digest_changed",
       .edit = [](NodeUpdatePlan& p) { p.Artifact->SHA256 = std::string(64, 'a'); },
       .want = "update plan artifact authority payload mismatch"},
      {.name = "artifact_digest_upper_case",
       .edit =
           [](NodeUpdatePlan& p) {
             // Letter case in the hex digest is not folded, so an upper-case digest does not match
             // the signed one.
             p.Artifact->SHA256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
           },
       .want = "update plan artifact authority payload mismatch"},
      {.name = "artifact_url_changed",
       .edit = [](NodeUpdatePlan& p) { p.Artifact->URL = "https://example.com/a"; },
       .want = "update plan artifact authority payload mismatch"},
      {.name = "artifact_dropped_is_not_checked_here",
       .edit = [](NodeUpdatePlan& p) { p.Artifact.reset(); },
       .want = ""},
  };
}

class PlanAuthorityTest : public ::testing::Test {
 protected:
  // Request is a request as resolution leaves it: the ids of the node the
  // sample plans are for.
  UpdateRequest Request() const {
    // A request as resolution leaves it: the ids the sample plans are made for.
    UpdateRequest r;
    // Padded on purpose: the identity file is still found, so the state directory is trimmed
    // before use.
    r.StateDir = " " + dir_.path() + " ";
    r.ClusterID = "cluster-test";
    r.NodeID = "node-1";
    return r;
  }
  // Writes identity.json with the given key, fingerprint or quorum into the fixture's directory,
  // replacing any earlier one.
  void Pin(const TestIdentity& identity) { testsupport::WriteIdentityFile(dir_.path(), identity); }

  TempDir dir_;
  TestAuthority key_;
  // Members are picked by index when a test builds an envelope, for example {0, 1}.
  testsupport::TestQuorum quorum_ = testsupport::MakeTestQuorum();
};

TEST_F(PlanAuthorityTest, UnpinnedNodeAcceptsAnyPlan) {
  NodeUpdatePlan unsigned_plan = testsupport::SamplePlan();
  // Not even parseable. An unpinned node accepts it, so the payload is never read when nothing is
  // pinned.
  unsigned_plan.AuthorityPayload = "not even json";
  // No identity file, then one without an authority key.
  EXPECT_TRUE(verifyNodeUpdatePlanAuthority(Request(), unsigned_plan).ok());
  // A blank authority key counts as no key, so this identity pins nothing.
  Pin({.authority_key = "  "});
  EXPECT_TRUE(verifyNodeUpdatePlanAuthority(Request(), unsigned_plan).ok());
  EXPECT_FALSE(pinnedUpdatePlanAuthority(Request()).pinned);
  // A blank state directory and no key on the command line pin nothing.
  UpdateRequest r = Request();
  // No state directory means no identity file is read, and the request carries no key of its own.
  r.StateDir = "";
  EXPECT_TRUE(verifyNodeUpdatePlanAuthority(r, unsigned_plan).ok());
  EXPECT_FALSE(pinnedUpdatePlanAuthority(r).pinned);
}

// The node agent writes identity.json and may remove it (the state directory
// is shared with its container); the key the operator gave on the command
// line pins the plan all the same, with whatever quorum or fingerprint a
// readable identity file still pins.
TEST_F(PlanAuthorityTest, CommandLineKeyPinsWhenTheIdentityFileDoesNot) {
  // A second, unrelated key, used as the wrong signer or the wrong pin.
  TestAuthority other;
  struct KeyCase {
    std::string name;
    std::function<void()> identity;
    std::string requestKey;
    const TestAuthority* signer;  // null: the plan is unsigned
    std::string want;
  };
  const std::string keyB64 = key_.PublicKeyB64();
  const std::vector<KeyCase> cases = {
      {.name = "no identity file: the command-line key verifies the plan",
       .identity = [] {},
       .requestKey = keyB64,
       .signer = &key_,
       .want = ""},
      {.name = "no identity file: an unsigned plan is refused",
       .identity = [] {},
       .requestKey = " " + keyB64 + " ",
       .signer = nullptr,
       .want = "update plan authority signature is required by pinned cluster authority"},
      {.name = "identity without a key: a plan signed by another key is refused",
       .identity = [this] { Pin({.authority_key = ""}); },
       .requestKey = keyB64,
       .signer = &other,
       .want =
           "update plan authority signature rejected: invalid cluster authority signature: key fingerprint mismatch"},
      {.name = "unreadable identity file: the command-line key still pins",
       .identity = [this] { ASSERT_FALSE(base::WriteFile(dir_.File("identity.json"), "{not json", 0600)); },
       .requestKey = keyB64,
       .signer = nullptr,
       .want = "update plan authority signature is required by pinned cluster authority"},
      {.name = "a fingerprint the identity still pins is compared with the command-line key's signature",
       .identity = [this, &other] { Pin({.authority_key = "", .authority_fingerprint = other.KeyFingerprint()}); },
       .requestKey = keyB64,
       .signer = &key_,
       .want = "update plan authority fingerprint mismatch"},
      {.name = "the identity's key outranks the command line's",
       .identity = [this] { Pin({.authority_key = key_.PublicKeyB64()}); },
       .requestKey = other.PublicKeyB64(),
       .signer = &key_,
       .want = ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.File("identity.json").c_str());
    // Each case starts from no identity file, then writes whatever file that case needs.
    c.identity();
    UpdateRequest request = Request();
    request.ClusterAuthorityPublicKey = c.requestKey;
    // A key on the request pins the plan in every case, whatever the identity file holds.
    EXPECT_TRUE(pinnedUpdatePlanAuthority(request).pinned);
    NodeUpdatePlan plan = testsupport::SamplePlan();
    // With no signer the sample plan stays unsigned, which a pinned node must refuse.
    if (c.signer != nullptr) testsupport::SignPlan(&plan, *c.signer);
    EXPECT_EQ(verifyNodeUpdatePlanAuthority(request, plan).message(), c.want);
  }
}

// A plan the authority signed for another node or cluster verifies as a
// signature; it must still name this node, pinned or not.
TEST_F(PlanAuthorityTest, PlanForAnotherNodeOrClusterIsRefused) {
  struct TargetCase {
    std::string name;
    std::string planCluster, planNode;
    // Defaults match the fixture's request. Cases override them only to test trimming.
    std::string requestCluster = "cluster-test", requestNode = "node-1";
    bool pinned = true;
    std::string want;
  };
  const std::vector<TargetCase> cases = {
      {.name = "this node", .planCluster = "cluster-test", .planNode = "node-1", .want = ""},
      {.name = "the request's ids are compared trimmed",
       .planCluster = "cluster-test",
       .planNode = "node-1",
       .requestCluster = " cluster-test ",
       .requestNode = "\tnode-1 ",
       .want = ""},
      {.name = "another node",
       .planCluster = "cluster-test",
       .planNode = "node-other",
       .want = R"(update plan is for node "node-other" in cluster "cluster-test", not this node "node-1" in cluster )"
               R"("cluster-test")"},
      {.name = "another cluster with the same key",
       .planCluster = "cluster-other",
       .planNode = "node-1",
       .want = R"(update plan is for node "node-1" in cluster "cluster-other", not this node "node-1" in cluster )"
               R"("cluster-test")"},
      {.name = "the plan's ids are compared byte for byte",
       .planCluster = "cluster-test",
       .planNode = "Node-1",
       .want = R"(update plan is for node "Node-1" in cluster "cluster-test", not this node "node-1" in cluster )"
               R"("cluster-test")"},
      {.name = "an unpinned node too",
       .planCluster = "cluster-test",
       .planNode = "node-2",
       .pinned = false,
       .want = R"(update plan is for node "node-2" in cluster "cluster-test", not this node "node-1" in cluster )"
               R"("cluster-test")"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank key leaves the node unpinned, yet the id check still applies.
    Pin({.authority_key = c.pinned ? key_.PublicKeyB64() : ""});
    NodeUpdatePlan plan = testsupport::SamplePlan();
    plan.ClusterID = c.planCluster;
    plan.NodeID = c.planNode;
    // Signed with the fixture key, so the signature is valid and any refusal comes from the ids
    // alone.
    testsupport::SignPlan(&plan, key_);
    UpdateRequest request = Request();
    request.ClusterID = c.requestCluster;
    request.NodeID = c.requestNode;
    EXPECT_EQ(verifyNodeUpdatePlanAuthority(request, plan).message(), c.want);
  }
}

TEST_F(PlanAuthorityTest, SingleKey) {
  Pin({.authority_key = key_.PublicKeyB64()});
  ASSERT_TRUE(pinnedUpdatePlanAuthority(Request()).pinned);
  // The shared binding cases come first, then the checks that only make sense for a single
  // signature.
  std::vector<Case> cases = BindingCases();
  TestAuthority other;
  std::vector<Case> own = {
      {.name = "signature_missing",
       .edit = [](NodeUpdatePlan& p) { p.AuthoritySignature.clear(); },
       .want = "update plan authority signature is required by pinned cluster authority"},
      {.name = "payload_missing",
       .edit = [](NodeUpdatePlan& p) { p.AuthorityPayload.clear(); },
       .want = "update plan authority signature is required by pinned cluster authority"},
      {.name = "quorum_instead_of_signature",
       .edit =
           [this](NodeUpdatePlan& p) {
             // A quorum envelope cannot stand in for the single signature that a pinned key
             // demands.
             p.AuthorityQuorum = quorum_.Envelope(p.AuthorityPayload, {0, 1});
             p.AuthoritySignature.clear();
           },
       .want = "update plan authority signature is required by pinned cluster authority"},
      {.name = "signature_not_a_record",
       .edit = [](NodeUpdatePlan& p) { p.AuthoritySignature = R"(["sig"])"; },
       .want = "invalid update plan authority signature: ",
       .prefix = true},
      {.name = "signed_by_another_key",
       .edit =
           [&other](NodeUpdatePlan& p) {
             // A valid signature by another key fails on the fingerprint, before the signature
             // itself is checked.
             p.AuthoritySignature = testsupport::SignatureJSON(other.Sign(p.AuthorityPayload));
           },
       .want =
           "update plan authority signature rejected: invalid cluster authority signature: key fingerprint mismatch"},
      {.name = "payload_altered_after_signing",
       .edit =
           [](NodeUpdatePlan& p) {
             // The payload changes after signing but the signature is kept, so the signature no
             // longer covers the bytes.
             auto payload = testsupport::PlanPayloadFor(p);
             payload.ControlPlaneOnly = true;
             p.AuthorityPayload = testsupport::EncodePayload(payload);
           },
       .want = "update plan authority signature rejected: invalid cluster authority signature"},
      {.name = "payload_respaced_keeps_signature",
       .edit =
           [](NodeUpdatePlan& p) {
             // The same JSON re-indented still verifies, so the signature check does not depend on
             // the payload's whitespace.
             p.AuthorityPayload = base::json::EncodeIndent(base::json::Parse(p.AuthorityPayload).value());
           },
       .want = ""},
      {.name = "signed_payload_not_an_object",
       .edit =
           [this](NodeUpdatePlan& p) {
             // Signed correctly but not an object, so the failure comes from reading the payload,
             // not from the signature.
             p.AuthorityPayload = "[1]";
             p.AuthoritySignature = testsupport::SignatureJSON(key_.Sign(p.AuthorityPayload));
           },
       .want = "invalid update plan authority payload: ",
       .prefix = true},
      {.name = "signed_payload_with_other_schema",
       .edit =
           [this](NodeUpdatePlan& p) {
             auto payload = testsupport::PlanPayloadFor(p);
             // Re-signed with another schema version. The signature is valid but the payload no
             // longer matches the expected one.
             payload.SchemaVersion = "zel.node_update_plan_authority.v2";
             p.AuthorityPayload = testsupport::EncodePayload(payload);
             p.AuthoritySignature = testsupport::SignatureJSON(key_.Sign(p.AuthorityPayload));
           },
       .want = "update plan authority payload mismatch"},
      {.name = "control_plane_only_is_not_compared",
       .edit =
           [this](NodeUpdatePlan& p) {
             auto payload = testsupport::PlanPayloadFor(p);
             // Re-signed with ControlPlaneOnly flipped and accepted, so this flag is left out of
             // the comparison with the plan.
             payload.ControlPlaneOnly = true;
             p.AuthorityPayload = testsupport::EncodePayload(payload);
             p.AuthoritySignature = testsupport::SignatureJSON(key_.Sign(p.AuthorityPayload));
           },
       .want = ""},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeUpdatePlan plan = testsupport::SamplePlan();
    // Signed before the edit, as BindingCases expects.
    testsupport::SignPlan(&plan, key_);
    c.edit(plan);
    ExpectError(verifyNodeUpdatePlanAuthority(Request(), plan), c);
  }
}

TEST_F(PlanAuthorityTest, PinnedFingerprintIsComparedBeforeTheSignature) {
  struct FingerprintCase {
    std::string name;
    std::string pinned;
    bool corrupt_signature;
    std::string want;
  };
  // The second case pins another fingerprint and sends a broken signature. Its fingerprint error
  // proves the fingerprint is checked before the signature.
  const FingerprintCase cases[] = {
      {.name = "matching", .pinned = key_.KeyFingerprint(), .corrupt_signature = false, .want = ""},
      {.name = "other_with_bad_signature",
       .pinned = TestAuthority().KeyFingerprint(),
       .corrupt_signature = true,
       .want = "update plan authority fingerprint mismatch"},
      {.name = "matching_with_bad_signature",
       .pinned = key_.KeyFingerprint(),
       .corrupt_signature = true,
       .want = "update plan authority signature rejected: invalid cluster authority signature: signature must be "
               "base64 ed25519 signature"},
  };
  for (const FingerprintCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pin({.authority_key = key_.PublicKeyB64(), .authority_fingerprint = c.pinned});
    NodeUpdatePlan plan = testsupport::SamplePlan();
    authority::Signature sig = key_.Sign(testsupport::EncodePayload(testsupport::PlanPayloadFor(plan)));
    // Not valid base64, so this signature can never verify.
    if (c.corrupt_signature) sig.Signature = "!!";
    plan.AuthorityPayload = testsupport::EncodePayload(testsupport::PlanPayloadFor(plan));
    plan.AuthoritySignature = testsupport::SignatureJSON(sig);
    EXPECT_EQ(verifyNodeUpdatePlanAuthority(Request(), plan).message(), c.want);
  }
}

TEST_F(PlanAuthorityTest, Quorum) {
  // The pinned key is still required to count as pinned; the quorum decides.
  Pin({.authority_key = key_.PublicKeyB64(), .quorum_json = quorum_.DescriptorJSON()});
  std::vector<Case> cases = BindingCases();
  // The same members with only a "control-authority" scope, which gives a different descriptor
  // from the pinned one.
  auto narrow = testsupport::MakeTestQuorum({.scopes = {"control-authority"}});
  std::vector<Case> own = {
      {.name = "single_signature_only",
       .edit =
           [this](NodeUpdatePlan& p) {
             // Only a single signature is left, which a pinned quorum does not accept.
             p.AuthorityQuorum.reset();
             p.AuthoritySignature = testsupport::SignatureJSON(key_.Sign(p.AuthorityPayload));
           },
       .want = "update plan quorum authority is required by pinned cluster quorum"},
      {.name = "payload_missing",
       .edit = [](NodeUpdatePlan& p) { p.AuthorityPayload.clear(); },
       .want = "update plan authority payload is required by pinned cluster quorum"},
      {.name = "below_threshold",
       .edit = [this](NodeUpdatePlan& p) { p.AuthorityQuorum = quorum_.Envelope(p.AuthorityPayload, {2}); },
       .want = "update plan quorum authority rejected: invalid cluster authority signature: quorum threshold not met"},
      {.name = "same_signer_twice",
       .edit =
           [this](NodeUpdatePlan& p) {
             // The same member twice counts once, so the threshold is still not met.
             p.AuthorityQuorum = quorum_.Envelope(p.AuthorityPayload, {1, 1});
           },
       .want = "update plan quorum authority rejected: invalid cluster authority signature: quorum threshold not met"},
      {.name = "other_two_members",
       .edit =
           [this](NodeUpdatePlan& p) {
             // Another pair of distinct members meets the threshold just as well as {0, 1}.
             p.AuthorityQuorum = quorum_.Envelope(p.AuthorityPayload, {2, 0});
           },
       .want = ""},
      {.name = "signers_outside_the_pinned_quorum",
       .edit =
           [&narrow](NodeUpdatePlan& p) {
             // Valid signatures, but from a quorum whose descriptor is not the pinned one.
             p.AuthorityQuorum = narrow.Envelope(p.AuthorityPayload, {0, 1});
           },
       .want = "update plan quorum authority rejected: invalid cluster authority signature: quorum descriptor hash "
               "mismatch"},
      {.name = "envelope_for_another_payload",
       .edit =
           [this](NodeUpdatePlan& p) {
             // The envelope is signed over a payload with a different action, so its payload hash
             // does not match the plan's payload.
             auto payload = testsupport::PlanPayloadFor(p);
             payload.Action = "noop";
             p.AuthorityQuorum = quorum_.Envelope(testsupport::EncodePayload(payload), {0, 1});
           },
       .want = "update plan quorum authority rejected: invalid cluster authority signature: quorum payload hash "
               "mismatch"},
      {.name = "single_signature_is_ignored",
       .edit = [](NodeUpdatePlan& p) { p.AuthoritySignature = "{\"garbage\":true}"; },
       .want = ""},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeUpdatePlan plan = testsupport::SamplePlan();
    // Signed by members 0 and 1, which meets the pinned quorum's threshold.
    testsupport::SignPlanQuorum(&plan, quorum_, {0, 1});
    c.edit(plan);
    ExpectError(verifyNodeUpdatePlanAuthority(Request(), plan), c);
  }
}

TEST_F(PlanAuthorityTest, QuorumMembersMustHoldTheUpdateScope) {
  auto narrow = testsupport::MakeTestQuorum({.scopes = {"control-authority"}});
  // The pinned descriptor and the signers match, so only the signers' lack of the update scope is
  // refused.
  Pin({.authority_key = key_.PublicKeyB64(), .quorum_json = narrow.DescriptorJSON()});
  NodeUpdatePlan plan = testsupport::SamplePlan();
  testsupport::SignPlanQuorum(&plan, narrow, {0, 1});
  EXPECT_EQ(verifyNodeUpdatePlanAuthority(Request(), plan).message(),
            "update plan quorum authority rejected: invalid cluster authority signature: quorum signer scope mismatch");
}

TEST_F(PlanAuthorityTest, UnparseablePinnedQuorum) {
  // Valid JSON, but an array rather than a descriptor, so reading the pinned quorum fails.
  Pin({.authority_key = key_.PublicKeyB64(), .quorum_json = "[\"not a descriptor\"]"});
  NodeUpdatePlan plan = testsupport::SamplePlan();
  testsupport::SignPlanQuorum(&plan, quorum_, {0, 1});
  EXPECT_TRUE(base::HasPrefix(verifyNodeUpdatePlanAuthority(Request(), plan).message(),
                              "invalid pinned cluster authority quorum: "));
}

TEST_F(PlanAuthorityTest, NoopPlanWithoutArtifact) {
  Pin({.authority_key = key_.PublicKeyB64()});
  // A no-op plan with no artifact, intent or lease.
  NodeUpdatePlan plan;
  plan.ClusterID = "cluster-test";
  plan.NodeID = "node-1";
  plan.Product = "zel-node-agent";
  plan.Action = "noop";
  testsupport::SignPlan(&plan, key_);
  // The payload leaves out the artifact, intent and lease digests when those are absent, and keeps
  // the two flags as false.
  EXPECT_EQ(plan.AuthorityPayload,
            R"({"schema_version":"zel.node_update_plan_authority.v1","cluster_id":"cluster-test","node_id":"node-1",)"
            R"("product":"zel-node-agent","action":"noop","control_plane_only":false,"production_forwarding":false})");
  EXPECT_TRUE(verifyNodeUpdatePlanAuthority(Request(), plan).ok());
}

// The intent as received may carry keys this program does not know and
// fractional seconds with trailing zeros; its digest is taken over the
// program's own encoding, with timestamps kept in their offset.
TEST(PlanDigestTest, IntentIsHashedInItsOwnEncoding) {
  // Carries unknown keys ("surprise", "extra"), a fraction with trailing zeros, non-UTC offsets,
  // and zero or empty values in the intent.
  const std::string body = R"({"node_update_plan":{
    "cluster_id":"c","node_id":"n","product":"p","action":"update",
    "update_intent":{"intent_id":"i-1","surprise":{"nested":[1,2]},"schema_version":"v1","cluster_id":"c",
      "product":"p","target_version":"2","strategy":"s","generation":"g",
      "created_at":"2026-03-01T10:00:00.500000000+02:00","expires_at":"2026-03-02T00:00:00Z",
      "rollback_allowed":false,"health_window_seconds":0,"required_lease":true,"allowed_mirrors":[]},
    "rollout_lease":{"lease_id":"l-1","reason":"","max_parallel":3,"acquired_at":"2026-03-01T08:00:00-05:30",
      "expires_at":"2026-03-01T09:00:00Z","extra":1}}})";
  auto plan = decodeNodeUpdatePlanResponse(body);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_TRUE(plan->UpdateIntent && plan->RolloutLease);
  // No artifact key means the artifact optional stays empty.
  EXPECT_FALSE(plan->Artifact.has_value());

  // Re-encoded, the intent drops unknown keys, writes .500000000 as .5, keeps the +02:00 offset,
  // follows its own key order, and omits the zero health window and the empty mirror list.
  const std::string intent =
      R"({"schema_version":"v1","intent_id":"i-1","cluster_id":"c","product":"p","target_version":"2",)"
      R"("strategy":"s","generation":"g","created_at":"2026-03-01T10:00:00.5+02:00",)"
      R"("expires_at":"2026-03-02T00:00:00Z","rollback_allowed":false,"required_lease":true})";
  EXPECT_EQ(base::json::Encode(ToJSON(*plan->UpdateIntent)), intent);
  // The intent digest is the raw hash of exactly that encoding.
  EXPECT_EQ(hashNodeUpdateIntent(*plan->UpdateIntent).value(), authority::HashRaw(intent).value());

  // The lease writes its empty strings and zero counts, leaves out the empty reason and "extra",
  // and keeps the -05:30 offset.
  const std::string lease =
      R"({"schema_version":"","lease_id":"l-1","intent_id":"","cluster_id":"","node_id":"","product":"",)"
      R"("target_version":"","strategy":"","status":"","max_parallel":3,"active_update_count":0,)"
      R"("acquired_at":"2026-03-01T08:00:00-05:30","expires_at":"2026-03-01T09:00:00Z"})";
  EXPECT_EQ(base::json::Encode(ToJSON(*plan->RolloutLease)), lease);
  EXPECT_EQ(hashNodeUpdateLease(*plan->RolloutLease).value(), authority::HashRaw(lease).value());

  // Signed over the digests without the unknown keys, the received plan verifies.
  NodeUpdatePlan p = *plan;
  auto payload = testsupport::PlanPayloadFor(p);
  EXPECT_EQ(payload.UpdateIntentSHA256, authority::HashRaw(intent).value());
  p.AuthorityPayload = testsupport::EncodePayload(payload);
  EXPECT_TRUE(verifyNodeUpdatePlanAuthorityPayload(p).ok());
}

TEST(PlanRecordsTest, EncodingKeepsKeyOrderAndOmissions) {
  NodeUpdatePlan plan;
  plan.Action = "noop";
  // Only the id is set. The encoding below shows every other artifact field at its zero value,
  // including the zero time.
  plan.Artifact = ReleaseArtifact{.ID = "a"};
  // Unset intent, lease and authority fields are left out of the plan's encoding, while empty
  // strings and false flags are written.
  EXPECT_EQ(base::json::Encode(ToJSON(plan)),
            R"({"schema_version":"","cluster_id":"","node_id":"","product":"","action":"noop","reason":"",)"
            R"("rollback_allowed":false,"artifact":{"id":"a","release_id":"","cluster_id":"","product":"",)"
            R"("version":"","os":"","arch":"","install_type":"","kind":"","url":"","sha256":"","size_bytes":0,)"
            R"("metadata":null,"created_at":"0001-01-01T00:00:00Z"},"production_forwarding":false})");

  // Raw values pass through; the optional artifact signature appears when set.
  auto decoded = decodeNodeUpdatePlanResponse(
      R"({"node_update_plan":{"artifact":{"signature":"","metadata":{"image":"x<y"},"urls":["u"]},)"
      R"("authority_signature":{"b":1,"a":2}}})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // An empty signature string still counts as present, so it is written back out.
  ASSERT_TRUE(decoded->Artifact->Signature.has_value());
  // Metadata is kept as raw JSON text, not parsed into fields.
  EXPECT_EQ(decoded->Artifact->Metadata, R"({"image":"x<y"})");
  // The authority signature is kept verbatim, including its key order.
  EXPECT_EQ(decoded->AuthoritySignature, R"({"b":1,"a":2})");
  std::string artifact = base::json::Encode(ToJSON(*decoded->Artifact));
  // Raw metadata is kept as read, and written with the writer's <>& escaping.
  EXPECT_NE(artifact.find(R"("urls":["u"],"sha256":"","size_bytes":0,"signature":"","metadata":{"image":"x\u003cy"})"),
            std::string::npos)
      << artifact;

  // Wrong types are refused rather than read as empty.
  EXPECT_FALSE(decodeNodeUpdatePlanResponse(R"({"node_update_plan":{"health_window_seconds":"60"}})").ok());
  // An array where an intent object belongs is a decode error, not an empty intent.
  EXPECT_FALSE(decodeNodeUpdatePlanResponse(R"({"node_update_plan":{"update_intent":[]}})").ok());
}

}  // namespace
}  // namespace zel::hostagent
