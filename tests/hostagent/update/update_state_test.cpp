/*
 * Tests how host update state is stored and checked in a state directory: per-product state files,
 * the control-plane runtime state, update triggers and rescue intents. Saves produce indented JSON
 * with mode 0600 in a 0700 directory through a temporary sibling; loads and
 * verifyStoredUpdateState check any signed plan fields against the key or quorum pinned by the
 * node identity file. ReconcileSignedUpdateState is shown to keep valid files, delete unreadable
 * or unverified ones and strip edited signed states down to their unsigned fields. The
 * UpdateStateTest fixture holds a temp dir, a TestAuthority key and a test quorum, and signs
 * sample plans with the key.
 */
#include "hostagent/update/update_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_trigger.h"
#include "support/authority_test_authority.h"
#include "support/process.h"
#include "support/update_signing.h"

namespace zel::hostagent {
namespace {

using testsupport::FileMode;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::TestAuthority;

// Tests pass only well-formed RFC 3339 literals to this helper.
base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }

// Returns the top-level member names in document order, so a test can assert both which fields a
// saved file holds and their order; text that does not parse yields the single entry "<not json>",
// which no expected list contains.
std::vector<std::string> KeysOf(const std::string& json) {
  std::vector<std::string> keys;
  auto v = base::json::Parse(json);
  if (!v.ok()) return {"<not json>"};
  for (const auto& [k, _] : v->Members()) keys.push_back(k);
  return keys;
}

// The state saveUpdatePlanState stores for plan, with a fixed time.
UpdateState StateFromPlan(const NodeUpdatePlan& plan) {
  // CurrentVersion takes the plan's target version; container, image and UpdatedAt are fixed so
  // stored text can be compared byte for byte, as the reconcile tests do.
  return UpdateState{
      .Product = plan.Product,
      .CurrentVersion = plan.TargetVersion,
      .TargetVersion = plan.TargetVersion,
      .ContainerName = "zel-node-agent",
      .Image = "zel-node-agent:1.1.0",
      .PlanAction = plan.Action,
      .PlanReason = plan.Reason,
      .UpdateIntent = plan.UpdateIntent,
      .RolloutLease = plan.RolloutLease,
      .AuthorityPayload = plan.AuthorityPayload,
      .AuthoritySignature = plan.AuthoritySignature,
      .AuthorityQuorum = plan.AuthorityQuorum,
      .UpdatedAt = At("2026-04-01T12:00:00.123Z"),
  };
}

// The token is the product trimmed and lower-cased, keeping only ASCII letters, digits, dots,
// underscores and hyphens: " My Product! " loses its spaces and "!" to give myproduct. The node
// agent's token and the empty token select the plain host-update-state.json; every other token
// becomes a suffix of the file name.
TEST(UpdateStatePathTest, ProductTokens) {
  struct Case {
    std::string name{};
    std::string product{};
    std::string token{};
    std::string file{};
  };
  const Case cases[] = {
      {.name = "mixed_case_space_and_mark",
       .product = " My Product! ",
       .token = "myproduct",
       .file = "host-update-state-myproduct.json"},
      {.name = "node_agent", .product = "zel-node-agent", .token = "zel-node-agent", .file = "host-update-state.json"},
      {.name = "node_agent_any_case",
       .product = " ZEL-Node-Agent\t",
       .token = "zel-node-agent",
       .file = "host-update-state.json"},
      {.name = "empty", .product = "", .token = "", .file = "host-update-state.json"},
      {.name = "nothing_kept", .product = "!!! ?", .token = "", .file = "host-update-state.json"},
      {.name = "host_agent",
       .product = "zel-host-agent",
       .token = "zel-host-agent",
       .file = "host-update-state-zel-host-agent.json"},
      {.name = "dots_and_underscores_kept",
       .product = "a.b_c-1",
       .token = "a.b_c-1",
       .file = "host-update-state-a.b_c-1.json"},
      {.name = "non_ascii_letters_dropped",
       .product = "Z\u00e9l/../x",
       .token = "zl..x",
       .file = "host-update-state-zl..x.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeUpdateProductToken(c.product), c.token);
    // Slashes are dropped, so the path-like product with a non-ASCII letter becomes the single
    // name zl..x inside the state directory; the padded directory is trimmed before the name is
    // joined.
    EXPECT_EQ(updateStatePath(" /var/lib/zel ", c.product), "/var/lib/zel/" + c.file);
  }
  // Trailing slash and padding on the directory do not produce a doubled separator.
  EXPECT_EQ(ControlPlaneRuntimePath(" /s/ "), "/s/control-plane-runtime.json");
}

// The state directory is a subdirectory not created up front, so tests can see whether a save
// creates it and with which mode. PinKey writes an identity pinning key_; PinQuorum also adds
// quorum_'s descriptor; signed plans always use key_.
class UpdateStateTest : public ::testing::Test {
 public:  // the case tables reach the helpers from lambdas
  std::string Dir() const { return dir_.path() + "/state"; }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }
  void PinKey() { testsupport::WriteIdentityFile(Dir(), {.authority_key = key_.PublicKeyB64()}); }
  void PinQuorum() {
    testsupport::WriteIdentityFile(Dir(),
                                   {.authority_key = key_.PublicKeyB64(), .quorum_json = quorum_.DescriptorJSON()});
  }
  // Signs a fresh copy of the sample plan with key_, filling its authority payload and signature.
  NodeUpdatePlan SignedPlan() {
    NodeUpdatePlan plan = testsupport::SamplePlan();
    testsupport::SignPlan(&plan, key_);
    return plan;
  }
  void WriteRaw(const std::string& name, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(Dir(), 0700));
    ASSERT_FALSE(base::WriteFile(File(name), text, 0600));
  }

  TempDir dir_;
  TestAuthority key_;
  testsupport::TestQuorum quorum_ = testsupport::MakeTestQuorum();
};

TEST_F(UpdateStateTest, UnsignedStateIsWrittenIndentedAndReadBack) {
  // The padded directory is trimmed, and the save creates it.
  ASSERT_FALSE(saveUpdateState(" " + Dir() + " ", UpdateState{
                                                      .Product = "",
                                                      .CurrentVersion = "1.0.0",
                                                      .ContainerName = "zel-node-agent",
                                                      .Image = "zel-node-agent:1.0.0",
                                                      .UpdatedAt = At("2026-04-01T12:00:00.500+02:00"),
                                                  }));
  // The empty product is stored under the node agent's name, unset fields are omitted, and the
  // time keeps its +02:00 offset with trailing zeros dropped from the fraction, .500 becoming .5.
  EXPECT_EQ(ReadText(File("host-update-state.json")),
            "{\n"
            "  \"product\": \"zel-node-agent\",\n"
            "  \"current_version\": \"1.0.0\",\n"
            "  \"container_name\": \"zel-node-agent\",\n"
            "  \"image\": \"zel-node-agent:1.0.0\",\n"
            "  \"updated_at\": \"2026-04-01T12:00:00.5+02:00\"\n"
            "}");
  EXPECT_EQ(FileMode(File("host-update-state.json")), 0600u);
  EXPECT_EQ(FileMode(Dir()), 0700u);
  // The temporary sibling used for the write does not remain beside the file.
  EXPECT_FALSE(base::FileExists(File("host-update-state.json.tmp")));

  // An unsigned state needs no pinned authority.
  auto loaded = loadUpdateState(Dir(), " ");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->CurrentVersion, "1.0.0");
  EXPECT_EQ(loaded->Image, "zel-node-agent:1.0.0");
}

TEST_F(UpdateStateTest, SaveSkipsWhatCannotBeKept) {
  // A blank directory and an empty version are both accepted as no-ops, and neither creates the
  // state directory.
  ASSERT_FALSE(saveUpdateState("  ", UpdateState{.CurrentVersion = "1.0.0"}));
  ASSERT_FALSE(saveUpdateState(Dir(), UpdateState{.Product = "zel-node-agent", .CurrentVersion = ""}));
  EXPECT_FALSE(base::FileExists(Dir()));
  // Loading from a blank directory reports the state as absent rather than as some other failure.
  auto missing = loadUpdateState(" ", "zel-node-agent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// The stored current version is the first non-blank of the given version, the request's
// CurrentVersion, the plan's CurrentVersion and the plan's TargetVersion, trimmed; when all are
// blank nothing is written. Example: given empty, request " 1.2.0 " and plan current 1.5.0 store
// 1.2.0.
TEST_F(UpdateStateTest, SaveUpdatePlanStateVersionChoice) {
  struct Case {
    std::string name{};
    std::string given{};
    std::string request_version{};
    std::string plan_current{};
    std::string plan_target{};
    std::string want{};  // "" means nothing written
  };
  const Case cases[] = {
      {.name = "no_version_anywhere", .plan_target = "  ", .want = ""},
      {.name = "only_target", .plan_target = " 2.0.0 ", .want = "2.0.0"},
      {.name = "plan_current_before_target", .plan_current = "1.5.0", .plan_target = "2.0.0", .want = "1.5.0"},
      {.name = "request_before_plan", .request_version = " 1.2.0 ", .plan_current = "1.5.0", .want = "1.2.0"},
      {.name = "given_first", .given = "3.0.0", .request_version = "1.2.0", .want = "3.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UpdateRequest request;
    request.StateDir = dir.path();
    request.CurrentVersion = c.request_version;
    NodeUpdatePlan plan;
    plan.CurrentVersion = c.plan_current;
    plan.TargetVersion = c.plan_target;
    plan.Action = "noop";
    base::Time before = base::Time::Now();
    // The container name " box " is trimmed and the empty image is left out of the file.
    ASSERT_FALSE(saveUpdatePlanState(c.given, " box ", "", request, plan));
    std::string text = ReadText(dir.File("host-update-state.json"));
    // An empty want means the file must be absent, which ReadText reports as "<missing>".
    if (c.want.empty()) {
      EXPECT_EQ(text, "<missing>");
      continue;
    }
    auto parsed = base::json::Parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->Find("current_version")->Text(), c.want);
    EXPECT_EQ(parsed->Find("container_name")->Text(), "box");
    EXPECT_EQ(parsed->Find("image"), nullptr);
    auto updated = base::ParseRFC3339(parsed->Find("updated_at")->Text());
    ASSERT_TRUE(updated.ok());
    // The save stamps the current time in UTC: no earlier than a second before the call and with a
    // zero offset.
    EXPECT_FALSE(updated->Before(before.Add(std::chrono::seconds(-1))));
    EXPECT_EQ(updated->OffsetSeconds(), 0);
  }
}

TEST_F(UpdateStateTest, PlanStateRoundTripsAndVerifies) {
  // The key is pinned first so that loading the signed state below can verify it.
  PinKey();
  NodeUpdatePlan plan = SignedPlan();
  UpdateRequest request;
  request.StateDir = Dir();
  // The padded product is trimmed and selects the node agent's default file.
  request.Product = " zel-node-agent ";
  ASSERT_FALSE(saveUpdatePlanState("1.1.0", "zel-node-agent", "zel-node-agent:1.1.0", request, plan));
  std::string text = ReadText(File("host-update-state.json"));
  // The fields are written in this fixed order, and those the signed plan leaves empty, such as
  // the quorum, are omitted.
  EXPECT_EQ(KeysOf(text),
            (std::vector<std::string>{"product", "current_version", "target_version", "container_name", "image",
                                      "plan_action", "plan_reason", "update_intent", "rollout_lease",
                                      "authority_payload", "authority_signature", "updated_at"}));
  // Stored records are indented two spaces per level, raw values included.
  EXPECT_NE(text.find("\n  \"authority_payload\": {\n    \"schema_version\": "), std::string::npos) << text;
  auto loaded = loadUpdateState(Dir(), "zel-node-agent");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->PlanAction, "update");
  // The lease time survives the round trip with its own -05:00 offset and fractional seconds.
  EXPECT_EQ(loaded->RolloutLease->ExpiresAt.FormatRFC3339Nano(), "2026-03-01T12:30:00.25-05:00");
}

// Each case pins nothing, the key or the quorum, then edits a state built from a freshly signed
// plan. A state with no non-blank plan field needs no authority; any plan field, even a lone
// reason, needs a signature once a key is pinned; signed plan fields are trimmed and compared with
// the signed payload, while CurrentVersion is not bound; and a payload marked for production
// forwarding or naming another node never verifies.
TEST_F(UpdateStateTest, VerifyStoredUpdateState) {
  struct Case {
    std::string name{};
    std::function<void(UpdateStateTest&)> pin{};
    std::function<void(UpdateState&, UpdateStateTest&)> edit{};
    std::string want{};
    // The error ends in text from a nested decoder, so only its start is compared.
    bool prefix = false;
  };
  auto key = [](UpdateStateTest& t) { t.PinKey(); };
  auto quorum = [](UpdateStateTest& t) { t.PinQuorum(); };
  // Decodes the stored payload, lets the case change it and signs the result with the pinned key,
  // so the signature is valid and only the payload's content can cause a rejection.
  auto resign = [](UpdateState& s, UpdateStateTest& t, auto change) {
    auto payload = base::json::Parse(s.AuthorityPayload).value();
    nodeUpdatePlanAuthorityPayload p;
    ASSERT_FALSE(FromJSON(payload, &p));
    change(p);
    s.AuthorityPayload = testsupport::EncodePayload(p);
    s.AuthoritySignature = testsupport::SignatureJSON(t.key_.Sign(s.AuthorityPayload));
  };
  const Case cases[] = {
      {.name = "valid", .pin = key, .edit = [](UpdateState&, UpdateStateTest&) {}, .want = ""},
      {.name = "unsigned_needs_nothing",
       .pin = [](UpdateStateTest&) {},
       .edit =
           [](UpdateState& s, UpdateStateTest&) {
             s = UpdateState{.Product = "p", .CurrentVersion = "1", .ContainerName = "c", .Image = "i"};
           },
       .want = ""},
      {.name = "blank_plan_fields_count_as_absent",
       .pin = [](UpdateStateTest&) {},
       .edit =
           [](UpdateState& s, UpdateStateTest&) {
             s = UpdateState{.Product = "p",
                             .CurrentVersion = "1",
                             .TargetVersion = " ",
                             .PlanAction = "\t",
                             .AuthorityPayload = " "};
           },
       .want = ""},
      {.name = "not_pinned",
       .pin = [](UpdateStateTest&) {},
       .edit = [](UpdateState&, UpdateStateTest&) {},
       .want = "update state authority verification requires pinned cluster authority"},
      {.name = "only_a_reason_still_needs_a_signature",
       .pin = key,
       .edit = [](UpdateState& s,
                  UpdateStateTest&) { s = UpdateState{.Product = "p", .CurrentVersion = "1", .PlanReason = "x"}; },
       .want = "update state authority signature is required by pinned cluster authority"},
      {.name = "signature_not_a_record",
       .pin = key,
       .edit = [](UpdateState& s, UpdateStateTest&) { s.AuthoritySignature = "7"; },
       .want = "invalid update state authority signature: ",
       .prefix = true},
      {.name = "pinned_fingerprint_differs",
       .pin =
           [](UpdateStateTest& t) {
             // The identity pins key_ but names the fingerprint of a fresh key, so the stored
             // signature's key does not match the fingerprint the identity expects.
             testsupport::WriteIdentityFile(t.Dir(), {.authority_key = t.key_.PublicKeyB64(),
                                                      .authority_fingerprint = TestAuthority().KeyFingerprint()});
           },
       .edit = [](UpdateState&, UpdateStateTest&) {},
       .want = "update state authority fingerprint mismatch"},
      {.name = "signature_does_not_verify",
       .pin = key,
       .edit =
           [](UpdateState& s, UpdateStateTest&) {
             // A fresh key signs the unchanged payload, so the rejection comes from the signature
             // check and is reported as a rejected signature.
             s.AuthoritySignature = testsupport::SignatureJSON(TestAuthority().Sign(s.AuthorityPayload));
           },
       .want =
           "update state authority signature rejected: invalid cluster authority signature: key fingerprint mismatch"},
      {.name = "plan_action_edited",
       .pin = key,
       .edit = [](UpdateState& s, UpdateStateTest&) { s.PlanAction = "rollback"; },
       .want = "update state authority payload mismatch"},
      {.name = "plan_fields_are_trimmed",
       .pin = key,
       .edit =
           [](UpdateState& s, UpdateStateTest&) {
             // Whitespace around plan fields is trimmed before comparison with the signed payload,
             // so these still verify.
             s.PlanAction = " update ";
             s.Product = "zel-node-agent\n";
           },
       .want = ""},
      {.name = "current_version_is_not_bound",
       .pin = key,
       .edit = [](UpdateState& s, UpdateStateTest&) { s.CurrentVersion = "0.0.1"; },
       .want = ""},
      {.name = "intent_edited",
       .pin = key,
       .edit = [](UpdateState& s, UpdateStateTest&) { s.UpdateIntent->RequiredLease = false; },
       .want = "update state authority payload mismatch"},
      {.name = "lease_dropped",
       .pin = key,
       .edit = [](UpdateState& s, UpdateStateTest&) { s.RolloutLease.reset(); },
       .want = "update state authority payload mismatch"},
      {.name = "production_forwarding_never_verifies",
       .pin = key,
       .edit =
           [resign](UpdateState& s, UpdateStateTest& t) {
             // Correctly signed, yet a payload marked for production forwarding is refused as a
             // mismatch.
             resign(s, t, [](nodeUpdatePlanAuthorityPayload& p) { p.ProductionForwarding = true; });
           },
       .want = "update state authority payload mismatch"},
      {.name = "payload_for_another_node",
       .pin = key,
       .edit =
           [resign](UpdateState& s, UpdateStateTest& t) {
             // A valid signature over another node's payload does not bind this node's state.
             resign(s, t, [](nodeUpdatePlanAuthorityPayload& p) { p.NodeID = "node-2"; });
           },
       .want = "update state authority payload mismatch"},
      {.name = "signed_payload_not_an_object",
       .pin = key,
       .edit =
           [](UpdateState& s, UpdateStateTest& t) {
             // The signed payload is a JSON string, not an object, so it cannot be decoded into a
             // plan payload.
             s.AuthorityPayload = "\"text\"";
             s.AuthoritySignature = testsupport::SignatureJSON(t.key_.Sign(s.AuthorityPayload));
           },
       .want = "invalid update state authority payload: ",
       .prefix = true},
      {.name = "quorum_pinned_single_signature_stored",
       .pin = quorum,
       .edit = [](UpdateState&, UpdateStateTest&) {},
       .want = "update state quorum authority is required by pinned cluster quorum"},
      {.name = "quorum_pinned_payload_missing",
       .pin = quorum,
       .edit =
           [](UpdateState& s, UpdateStateTest& t) {
             // The envelope covers the payload before it is cleared; under a pinned quorum the
             // payload itself is still required.
             s.AuthorityQuorum = t.quorum_.Envelope(s.AuthorityPayload, {0, 1});
             s.AuthorityPayload.clear();
           },
       .want = "update state authority payload is required by pinned cluster quorum"},
      {.name = "quorum_below_threshold",
       .pin = quorum,
       .edit = [](UpdateState& s,
                  UpdateStateTest& t) { s.AuthorityQuorum = t.quorum_.Envelope(s.AuthorityPayload, {1}); },
       .want = "update state quorum authority rejected: invalid cluster authority signature: quorum threshold not met"},
      {.name = "quorum_valid",
       .pin = quorum,
       .edit =
           [](UpdateState& s, UpdateStateTest& t) {
             // Signers 0 and 2 pass, where signer 1 alone fell below the threshold.
             s.AuthorityQuorum = t.quorum_.Envelope(s.AuthorityPayload, {0, 2});
           },
       .want = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity from the previous case is removed, so each case pins only what it asks for.
    std::filesystem::remove_all(Dir());
    c.pin(*this);
    // The state is rebuilt from a freshly signed plan on every iteration.
    UpdateState state = StateFromPlan(SignedPlan());
    c.edit(state, *this);
    base::Error err = verifyStoredUpdateState(Dir(), state);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(err.message(), c.want)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

// The runtime state is bound to the signed plan through its product and its records; records are
// compared as JSON values, so respacing verifies while a changed value or an emptied list does
// not, and the state's own cluster and node ids are not compared.
TEST_F(UpdateStateTest, ControlPlaneRuntimeState) {
  PinKey();
  NodeUpdatePlan plan = SignedPlan();
  // Builds the state the signed plan vouches for; each case edits a fresh copy.
  auto signedState = [&plan] {
    return ControlPlaneRuntimeState{
        .ClusterID = plan.ClusterID,
        .NodeID = plan.NodeID,
        .Product = plan.Product,
        .FabricRegistryRecords = plan.FabricRegistryRecords,
        .AuthorityPayload = plan.AuthorityPayload,
        .AuthoritySignature = plan.AuthoritySignature,
        .UpdatedAt = At("2026-04-01T00:00:00Z"),
    };
  };
  ASSERT_FALSE(saveControlPlaneRuntimeState(Dir(), signedState()));
  std::string text = ReadText(File("control-plane-runtime.json"));
  EXPECT_EQ(KeysOf(text),
            (std::vector<std::string>{"schema_version", "cluster_id", "node_id", "product", "fabric_registry_records",
                                      "authority_payload", "authority_signature", "updated_at"}));
  // The schema version is written by the save even though the state passed in does not set it.
  EXPECT_NE(text.find("\"schema_version\": \"zel.control_plane_runtime_state.v1\""), std::string::npos);
  ASSERT_TRUE(loadControlPlaneRuntimeState(Dir()).ok());

  struct Case {
    std::string name{};
    std::function<void(ControlPlaneRuntimeState&)> edit{};
    std::string want{};
  };
  const Case cases[] = {
      {.name = "valid", .edit = [](ControlPlaneRuntimeState&) {}, .want = ""},
      {.name = "own_ids_are_not_compared",
       .edit =
           [](ControlPlaneRuntimeState& s) {
             s.ClusterID = "x";
             s.NodeID = "";
           },
       .want = ""},
      {.name = "records_respaced",
       .edit =
           [](ControlPlaneRuntimeState& s) {
             s.FabricRegistryRecords =
                 "[\n  {\"seq\": 1, \"service\": \"control-api\", \"endpoint\": \"quic://10.0.0.1:7443\"}\n]";
           },
       .want = ""},
      {.name = "records_value_edited",
       .edit =
           [](ControlPlaneRuntimeState& s) {
             s.FabricRegistryRecords = R"([{"service":"control-api","endpoint":"quic://6.6.6.6:7443","seq":1}])";
           },
       .want = "control-plane runtime authority payload mismatch"},
      {.name = "records_cleared",
       .edit = [](ControlPlaneRuntimeState& s) { s.FabricRegistryRecords.clear(); },
       .want = "control-plane runtime authority payload mismatch"},
      {.name = "product_edited",
       .edit = [](ControlPlaneRuntimeState& s) { s.Product = "zel-host-agent"; },
       .want = "control-plane runtime authority payload mismatch"},
      {.name = "unsigned",
       .edit = [](ControlPlaneRuntimeState& s) { s.AuthoritySignature.clear(); },
       .want = "control-plane runtime authority signature is required by pinned cluster authority"},
      {.name = "production_forwarding_never_verifies",
       .edit =
           [this, &plan](ControlPlaneRuntimeState& s) {
             // As with the plan state, a correctly signed payload marked for production forwarding
             // is refused.
             auto payload = testsupport::PlanPayloadFor(plan);
             payload.ProductionForwarding = true;
             s.AuthorityPayload = testsupport::EncodePayload(payload);
             s.AuthoritySignature = testsupport::SignatureJSON(key_.Sign(s.AuthorityPayload));
           },
       .want = "control-plane runtime authority payload mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPlaneRuntimeState s = signedState();
    c.edit(s);
    EXPECT_EQ(verifyControlPlaneRuntimeState(Dir(), s).message(), c.want);
  }
  // Never skipped, even with nothing signed-looking in it.
  TempDir bare;
  // The bare directory has no identity file, hence the pinned-authority error.
  EXPECT_EQ(verifyControlPlaneRuntimeState(bare.path(), ControlPlaneRuntimeState{}).message(),
            "control-plane runtime authority verification requires pinned cluster authority");
}

// The request is left alone while the file is missing or fails verification; otherwise the stored
// records replace the option.
TEST_F(UpdateStateTest, SignedControlPlaneRecordsReplaceTheOptionOnlyWhenTheyVerify) {
  PinKey();
  NodeUpdatePlan plan = SignedPlan();
  UpdateRequest request;
  request.StateDir = Dir();
  request.FabricRegistryRecordsJSON = "[\"from-option\"]";
  applySignedControlPlaneRuntimeState(request);
  EXPECT_EQ(request.FabricRegistryRecordsJSON, "[\"from-option\"]");  // no file yet

  // Only the product, records and signed fields are set; ids and time stay empty, which
  // verification accepts.
  ControlPlaneRuntimeState s{.Product = plan.Product,
                             .FabricRegistryRecords = plan.FabricRegistryRecords,
                             .AuthorityPayload = plan.AuthorityPayload,
                             .AuthoritySignature = plan.AuthoritySignature};
  ASSERT_FALSE(saveControlPlaneRuntimeState(Dir(), s));
  applySignedControlPlaneRuntimeState(request);
  // The records come back as the stored file holds them, indentation included.
  EXPECT_TRUE(base::HasPrefix(request.FabricRegistryRecordsJSON, "[\n    {\n      \"service\""))
      << request.FabricRegistryRecordsJSON;
  // Compacted, the returned records equal the plan's, so only the whitespace differs.
  EXPECT_EQ(base::json::Compact(request.FabricRegistryRecordsJSON).value_or(""), plan.FabricRegistryRecords);

  // Edited on disk: ignored here, removed at reconciliation, the option stays.
  std::string text = ReadText(File("control-plane-runtime.json"));
  base::json::Value v = base::json::Parse(text).value();
  // Only the records value is replaced, keeping every other field and the signature as stored, so
  // the change shows up as a payload mismatch.
  for (auto& [k, val] : v.MutableMembers()) {
    if (k == "fabric_registry_records") val = base::json::Value::Raw("[\"forged\"]");
  }
  WriteRaw("control-plane-runtime.json", base::json::EncodeIndent(v));
  // The previous apply replaced the option, so it is set again before checking that the forged
  // file leaves it alone.
  request.FabricRegistryRecordsJSON = "[\"from-option\"]";
  applySignedControlPlaneRuntimeState(request);
  EXPECT_EQ(request.FabricRegistryRecordsJSON, "[\"from-option\"]");
  EXPECT_EQ(loadControlPlaneRuntimeState(Dir()).error().message(), "control-plane runtime authority payload mismatch");
  // Reconciliation deletes the runtime file that no longer verifies.
  ASSERT_FALSE(ReconcileSignedUpdateState(Dir()));
  EXPECT_FALSE(base::FileExists(File("control-plane-runtime.json")));
}

TEST_F(UpdateStateTest, ReconcileStripsAnEditedPlanStateDownToItsUnsignedFields) {
  PinKey();
  UpdateState state = StateFromPlan(SignedPlan());
  // The signed fields are stored as given; reconciliation verifies them against the pinned key and
  // leaves the file unchanged.
  ASSERT_FALSE(saveUpdateState(Dir(), state));
  ASSERT_FALSE(ReconcileSignedUpdateState(Dir()));
  const std::string valid = ReadText(File("host-update-state.json"));
  EXPECT_NE(valid.find("plan_action"), std::string::npos) << "a valid state is kept as it is";

  std::string edited = valid;
  size_t at = edited.find("\"plan_action\": \"update\"");
  ASSERT_NE(at, std::string::npos);
  // 23 is the length of "plan_action": "update"; the replacement has the same length, so only the
  // value changes and the file stays valid JSON.
  edited.replace(at, 23, "\"plan_action\": \"remove\"");
  WriteRaw("host-update-state.json", edited);
  EXPECT_EQ(loadUpdateState(Dir(), "zel-node-agent").error().message(), "update state authority payload mismatch");

  ASSERT_FALSE(ReconcileSignedUpdateState(Dir()));
  // Only the fields that need no signature remain, and the stripped state loads again.
  EXPECT_EQ(ReadText(File("host-update-state.json")),
            "{\n"
            "  \"product\": \"zel-node-agent\",\n"
            "  \"current_version\": \"1.1.0\",\n"
            "  \"container_name\": \"zel-node-agent\",\n"
            "  \"image\": \"zel-node-agent:1.1.0\",\n"
            "  \"updated_at\": \"2026-04-01T12:00:00.123Z\"\n"
            "}");
  EXPECT_TRUE(loadUpdateState(Dir(), "zel-node-agent").ok());
}

TEST_F(UpdateStateTest, ReconcileOnAnUnpinnedNodeKeepsOnlyUnsignedStates) {
  testsupport::WriteIdentityFile(Dir(), {});  // no authority key
  UpdateState hostAgent = StateFromPlan(SignedPlan());
  hostAgent.Product = "zel-host-agent";
  // With no key pinned, the signed host-agent state cannot verify, so reconciliation strips it.
  ASSERT_FALSE(saveUpdateState(Dir(), hostAgent));
  ASSERT_FALSE(saveUpdateState(
      Dir(),
      UpdateState{.Product = "zel-node-agent", .CurrentVersion = "1.0.0", .UpdatedAt = At("2026-01-01T00:00:00Z")}));
  // The unsigned node-agent state is kept to compare byte for byte, showing reconciliation does
  // not rewrite it.
  const std::string unsignedText = ReadText(File("host-update-state.json"));
  ASSERT_FALSE(ReconcileSignedUpdateState(Dir()));
  EXPECT_EQ(ReadText(File("host-update-state.json")), unsignedText);
  std::string stripped = ReadText(File("host-update-state-zel-host-agent.json"));
  EXPECT_EQ(KeysOf(stripped),
            (std::vector<std::string>{"product", "current_version", "container_name", "image", "updated_at"}));
}

// Every case runs on a pinned node. Files that are not JSON or hold wrong field types are deleted,
// as are an unsigned trigger, an unparsable rescue intent and an unsigned control-plane state; a
// state holding a plan field but no version is kept; a read error or a failed removal is returned
// and the entry stays.
TEST_F(UpdateStateTest, ReconcileFileCases) {
  struct Case {
    std::string name{};
    std::function<void(UpdateStateTest&)> setup{};
    std::string want_error{};  // exact; "" means success
    std::vector<std::string> gone{};
    std::vector<std::string> kept{};
  };
  const std::string hostState = "host-update-state-zel-host-agent.json";
  const Case cases[] = {
      {.name = "nothing_there", .setup = [](UpdateStateTest&) {}, .want_error = ""},
      {.name = "host_agent_state_not_json",
       .setup = [&](UpdateStateTest& t) { t.WriteRaw(hostState, "{\"product\": \"zel-host-"); },
       .want_error = "",
       .gone = {hostState}},
      {.name = "node_agent_state_wrong_types",
       .setup = [](UpdateStateTest& t) { t.WriteRaw("host-update-state.json", "{\"current_version\": 7}"); },
       .want_error = "",
       .gone = {"host-update-state.json"}},
      {.name = "directory_in_place_of_state",
       .setup = [&](UpdateStateTest& t) { ASSERT_FALSE(base::MkdirAll(t.File(hostState), 0700)); },
       .want_error = "read " + Dir() + "/" + hostState + ": is a directory",
       .kept = {hostState}},
      {.name = "signed_state_without_version_is_left_as_is",
       .setup = [](UpdateStateTest& t) { t.WriteRaw("host-update-state.json", "{\"plan_action\": \"update\"}"); },
       .want_error = "",
       .kept = {"host-update-state.json"}},
      {.name = "unsigned_trigger_and_intent_removed",
       .setup =
           [](UpdateStateTest& t) {
             // The trigger has a generation but no signature, and the intent is not JSON; both are
             // removed.
             t.WriteRaw("update-trigger.json", "{\"generation\": \"g1\"}");
             t.WriteRaw("update-rescue-intent.json", "not json");
           },
       .want_error = "",
       .gone = {"update-trigger.json", "update-rescue-intent.json"}},
      {.name = "valid_trigger_kept",
       .setup =
           [](UpdateStateTest& t) {
             // Signed for the identity's cluster and node with the pinned key, this trigger
             // verifies and stays.
             UpdateTrigger trigger{.Generation = "g1"};
             testsupport::SignHint(
                 &trigger,
                 nodeUpdateHintAuthorityPayload{.ClusterID = "cluster-test", .NodeID = "node-1", .Generation = "g1"},
                 t.key_);
             ASSERT_FALSE(SaveUpdateTrigger(t.Dir(), trigger));
           },
       .want_error = "",
       .kept = {"update-trigger.json"}},
      {.name = "removal_fails",
       .setup =
           [](UpdateStateTest& t) { ASSERT_FALSE(base::MkdirAll(t.File("update-trigger.json") + "/inner", 0700)); },
       .want_error = "remove invalid update state file " + Dir() + "/update-trigger.json: remove " + Dir() +
                     "/update-trigger.json: directory not empty",
       .kept = {"update-trigger.json"}},
      {.name = "unsigned_control_plane_state_removed",
       .setup =
           [](UpdateStateTest& t) { t.WriteRaw("control-plane-runtime.json", "{\"fabric_registry_records\": []}"); },
       .want_error = "",
       .gone = {"control-plane-runtime.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    // The wipe above removed the identity too, so it is written again for each case.
    PinKey();
    c.setup(*this);
    // The padded path also shows that reconciliation trims its directory.
    EXPECT_EQ(ReconcileSignedUpdateState(" " + Dir() + " ").message(), c.want_error);
    for (const auto& name : c.gone) EXPECT_FALSE(base::FileExists(File(name))) << name;
    for (const auto& name : c.kept) EXPECT_TRUE(base::FileExists(File(name))) << name;
  }
  // A blank directory is a successful no-op.
  EXPECT_TRUE(ReconcileSignedUpdateState("  ").ok());
}

// Every file the agent writes replaces the old one through a temporary
// sibling: a write that fails before the rename leaves the old file whole.
TEST_F(UpdateStateTest, FailedWriteLeavesThePreviousFileIntact) {
  PinKey();
  struct Case {
    std::string name{};
    std::string file{};
    std::function<base::Error(const std::string& dir, const std::string& marker)> save{};
  };
  const Case cases[] = {
      {.name = "update_state",
       .file = "host-update-state.json",
       .save = [](const std::string& dir,
                  const std::string& marker) { return saveUpdateState(dir, UpdateState{.CurrentVersion = marker}); }},
      {.name = "control_plane_runtime_state",
       .file = "control-plane-runtime.json",
       .save =
           [](const std::string& dir, const std::string& marker) {
             return saveControlPlaneRuntimeState(dir, ControlPlaneRuntimeState{.Product = marker});
           }},
      {.name = "update_trigger",
       .file = "update-trigger.json",
       .save = [](const std::string& dir,
                  const std::string& marker) { return SaveUpdateTrigger(dir, UpdateTrigger{.Generation = marker}); }},
      {.name = "rescue_intent",
       .file = "update-rescue-intent.json",
       .save =
           [](const std::string& dir, const std::string& marker) {
             return SaveUpdateRescueIntent(dir, UpdateRescueIntent{.Generation = marker});
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(c.file);
    ASSERT_FALSE(c.save(Dir(), "first"));
    // Loosening the mode first shows that the replacement does not inherit the old file's mode.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_FALSE(c.save(Dir(), "second"));
    const std::string before = ReadText(path);
    EXPECT_NE(before.find("second"), std::string::npos);
    EXPECT_EQ(FileMode(path), 0600u) << "the replacement carries the state file mode";

    // The temporary sibling cannot be written whole (a file-size limit below
    // the record's size): the save fails before the rename.
    base::Error err;
    {
      // The limit holds only inside this block, so the checks below and later cases write without
      // it.
      testsupport::FileSizeLimit limit(16);
      err = c.save(Dir(), "third");
    }
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(ReadText(path), before);
    // No temporary sibling survives the failed save.
    for (const std::string& name : testsupport::ListDir(Dir())) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left: " << name;
    }
  }
}

// What a stored state proves of the installed version: a signed update
// binds its target to the artifact digest, so that a host can check the
// digest against what runs; the stored current version, which nothing
// signs, is only taken where no signed update stands.
TEST_F(UpdateStateTest, InstalledUpdateTakesTheSignedTargetAndDigest) {
  struct Case {
    std::string name{};
    bool pinned = true;
    std::function<UpdateState(UpdateStateTest&)> state{};
    std::string version{};
    std::string digest{};
    std::string error{};
  };
  const std::vector<Case> cases = {
      {.name = "signed update: the signed target, not the current version beside it",
       .state =
           [](UpdateStateTest& t) {
             UpdateState s = StateFromPlan(t.SignedPlan());
             s.CurrentVersion = "1.0.0";  // a staged update: the target does not run yet
             return s;
           },
       .version = "1.1.0",
       .digest = base::ToLower(testsupport::SamplePlan().Artifact->SHA256)},
      {.name = "signed no-op: the current version, no digest",
       .state =
           [](UpdateStateTest& t) {
             NodeUpdatePlan plan = testsupport::SamplePlan();
             // A signed no-op plan with no target and no artifact, so the state proves only the
             // current version beside it.
             plan.Action = "noop";
             plan.TargetVersion = "";
             plan.Artifact.reset();
             testsupport::SignPlan(&plan, t.key_);
             UpdateState s = StateFromPlan(plan);
             s.CurrentVersion = "1.0.0";
             return s;
           },
       .version = "1.0.0"},
      {.name = "unsigned state of a node that pins nothing",
       .pinned = false,
       .state = [](UpdateStateTest&) { return UpdateState{.Product = "zel-node-agent", .CurrentVersion = "1.2.0"}; },
       .version = "1.2.0"},
      {.name = "an edited plan field proves nothing",
       .state =
           [](UpdateStateTest& t) {
             UpdateState s = StateFromPlan(t.SignedPlan());
             s.TargetVersion = "9.9.9";
             return s;
           },
       .error = "update state authority payload mismatch"},
      {.name = "a state without a version",
       .pinned = false,
       .state = [](UpdateStateTest&) { return UpdateState{.Product = "zel-node-agent", .Image = "x"}; },
       .error = "stored update state names no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    if (c.pinned) PinKey();
    const UpdateState state = c.state(*this);
    ASSERT_FALSE(base::MkdirAll(Dir(), 0700));
    // The state is written straight as JSON rather than through saveUpdateState, so the file holds
    // exactly these fields.
    ASSERT_FALSE(base::WriteFile(File("host-update-state.json"), base::json::EncodeIndent(ToJSON(state)), 0600));
    auto installed = loadInstalledUpdate(Dir(), "zel-node-agent");
    if (!c.error.empty()) {
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(installed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    EXPECT_EQ(installed->Version, c.version);
    // Digests are compared lower-cased; cases without a digest expect it empty.
    EXPECT_EQ(installed->ArtifactSHA256, c.digest);
  }
  std::filesystem::remove_all(Dir());
  // Without a state file the call reports not-exist rather than an empty installation.
  EXPECT_TRUE(base::IsNotExist(loadInstalledUpdate(Dir(), "zel-node-agent").error()));
}

// An installation forgets what was stored for its product only.
TEST_F(UpdateStateTest, RemoveUpdateStateForgetsOneProduct) {
  ASSERT_FALSE(saveUpdateState(Dir(), {.Product = "zel-node-agent", .CurrentVersion = "2.0.0"}));
  ASSERT_FALSE(saveUpdateState(Dir(), {.Product = "zel-host-agent", .CurrentVersion = "1.1.0"}));
  ASSERT_FALSE(removeUpdateState(Dir(), "zel-node-agent"));
  EXPECT_FALSE(base::FileExists(File("host-update-state.json")));
  EXPECT_TRUE(base::FileExists(File("host-update-state-zel-host-agent.json")));
  EXPECT_FALSE(removeUpdateState(Dir(), "zel-node-agent")) << "nothing stored is no error";
  // A blank directory is accepted as a no-op too.
  EXPECT_FALSE(removeUpdateState(" ", "zel-node-agent"));
}

}  // namespace
}  // namespace zel::hostagent
