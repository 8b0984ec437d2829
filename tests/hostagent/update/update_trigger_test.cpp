/*
 * Tests how stored update triggers and rescue intents are checked against their signed hint
 * payload and the cluster authority key in identity.json, how they are saved, and how the update
 * loop waits between attempts. TriggerTest pins identity.json; MirrorTrigger and HintPayload
 * describe a trigger and the payload it agrees with. Each table case edits one side, SignHint
 * signs with key_, and an optional step then tampers with the signature or identity. The wait
 * tests drive sleepUntilUpdateIntervalOrTrigger through FakeClock, whose callback rewrites the
 * trigger file or cancels the context at chosen elapsed times.
 */
#include "hostagent/update/update_trigger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "support/authority_test_authority.h"
#include "support/process.h"
#include "support/update_signing.h"

namespace zel::hostagent {
namespace {

using namespace std::chrono_literals;
using client::NodeUpdateServiceAssignment;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::TestAuthority;

// Builds an assignment with only node, endpoint and status set; status defaults to ready.
NodeUpdateServiceAssignment Service(std::string node, std::string endpoint, std::string status = "ready") {
  return NodeUpdateServiceAssignment{
      .NodeID = std::move(node), .Endpoint = std::move(endpoint), .Status = std::move(status)};
}

// A hint payload and the trigger that mirrors it.
nodeUpdateHintAuthorityPayload HintPayload() {
  // The candidate list repeats svc-a and ends in a blank entry, yet the mirror trigger lists svc-a
  // and svc-b once each. The valid case therefore shows the payload side is trimmed, stripped of
  // blanks and deduplicated, keeping first occurrences, before comparison.
  return nodeUpdateHintAuthorityPayload{
      .SchemaVersion = "zel.node_update_hint_authority.v1",
      .ClusterID = "cluster-test",
      .NodeID = "node-1",
      .Generation = "g1",
      .CheckNow = true,
      .Products = {"zel-node-agent", "zel-host-agent"},
      .Reason = "release",
      .DeliveryMode = "push",
      .SubscriptionStatus = "active",
      .UpdateService = Service("svc-1", "quic://10.0.0.5:7443"),
      .UpdateServiceCandidates = {Service("svc-a", "A"), Service("svc-b", "B"), Service("svc-a", "A"), Service("", "")},
      .RescuePollSeconds = 30,
  };
}

// Carries the payload's fields in trigger form: the update service becomes a node ID and status,
// and the candidates become parallel lists of node IDs and endpoints.
UpdateTrigger MirrorTrigger() {
  return UpdateTrigger{
      .Generation = "g1",
      .Products = {"zel-node-agent", "zel-host-agent"},
      .Reason = "release",
      .DeliveryMode = "push",
      .SubscriptionStatus = "active",
      .UpdateServiceNodeID = "svc-1",
      .UpdateServiceStatus = "ready",
      .UpdateServiceCandidateNodeIDs = {"svc-a", "svc-b"},
      .UpdateServiceCandidateEndpoints = {"A", "B"},
      .RescuePollSeconds = 30,
  };
}

// Members are public because the case-table lambdas receive the fixture and call Pin or read key_
// and dir_.
class TriggerTest : public ::testing::Test {
 public:  // the case tables reach the fixture from lambdas
  void SetUp() override { Pin(); }
  // Rewrites identity.json with the given cluster ID and key_'s public key; the default cluster
  // matches HintPayload's.
  void Pin(std::string cluster = "cluster-test") {
    testsupport::WriteIdentityFile(dir_.path(),
                                   {.cluster_id = std::move(cluster), .authority_key = key_.PublicKeyB64()});
  }
  // Returns a trigger that verifies for the given generation: the trigger and the payload both get
  // it before key_ signs.
  UpdateTrigger SignedTrigger(const std::string& generation) {
    UpdateTrigger t = MirrorTrigger();
    t.Generation = generation;
    auto payload = HintPayload();
    payload.Generation = generation;
    testsupport::SignHint(&t, payload, key_);
    return t;
  }

  TempDir dir_;
  TestAuthority key_;
};

TEST_F(TriggerTest, VerifyStoredUpdateTrigger) {
  // after runs once the signature is in place, so it can replace the signature or change
  // identity.json; prefix compares only the start of messages that end in decoder text.
  struct Case {
    std::string name{};
    // Applied before signing; the payload is signed with key_ unless edit
    // replaces the signature afterwards.
    std::function<void(UpdateTrigger&, nodeUpdateHintAuthorityPayload&)> edit{};
    std::function<void(UpdateTrigger&, TriggerTest&)> after{};
    std::string want{};
    bool prefix = false;
  };
  using P = nodeUpdateHintAuthorityPayload;
  // Each case starts from a matching trigger and payload and changes one thing; an empty want
  // means verification succeeds.
  const Case cases[] = {
      {.name = "valid", .edit = [](UpdateTrigger&, P&) {}, .want = ""},
      {.name = "products_differ_only_by_blanks",
       .edit =
           [](UpdateTrigger& t, P&) {
             // Product entries are compared after trimming, so surrounding blanks and tabs do not
             // matter.
             t.Products = {" zel-node-agent", "zel-host-agent\t"};
           },
       .want = ""},
      {.name = "products_reordered",
       .edit =
           [](UpdateTrigger& t, P&) {
             // Order counts: the same products swapped are a mismatch.
             t.Products = {"zel-host-agent", "zel-node-agent"};
           },
       .want = "update trigger authority products mismatch"},
      {.name = "annotations_are_not_signed",
       .edit =
           [](UpdateTrigger& t, P&) {
             // Annotations and the schema version are not compared with the payload, so they can
             // be rewritten without breaking verification.
             t.WakeStatus = "started";
             t.WakeError = "boom";
             t.LocalLaunchStatus = "failed";
             t.LocalLaunchError = "boom";
             t.SchemaVersion = "other";
           },
       .want = ""},
      {.name = "generation_trimmed", .edit = [](UpdateTrigger& t, P&) { t.Generation = " g1 "; }, .want = ""},
      {.name = "cluster_of_payload",
       .edit = [](UpdateTrigger&, P& p) { p.ClusterID = "cluster-other"; },
       .want = "update trigger authority cluster mismatch"},
      {.name = "node_of_payload",
       .edit = [](UpdateTrigger&, P& p) { p.NodeID = "node-2"; },
       .want = "update trigger authority node mismatch"},
      {.name = "generation",
       .edit = [](UpdateTrigger& t, P&) { t.Generation = "g2"; },
       .want = "update trigger authority generation mismatch"},
      {.name = "reason",
       .edit = [](UpdateTrigger& t, P&) { t.Reason = "rescue"; },
       .want = "update trigger authority reason mismatch"},
      {.name = "delivery_mode",
       .edit = [](UpdateTrigger& t, P&) { t.DeliveryMode = "poll"; },
       .want = "update trigger authority delivery mode mismatch"},
      {.name = "subscription_status",
       .edit = [](UpdateTrigger& t, P&) { t.SubscriptionStatus = ""; },
       .want = "update trigger authority subscription status mismatch"},
      {.name = "update_service_node",
       .edit = [](UpdateTrigger& t, P&) { t.UpdateServiceNodeID = "svc-2"; },
       .want = "update trigger authority update service node mismatch"},
      {.name = "update_service_status",
       .edit = [](UpdateTrigger& t, P&) { t.UpdateServiceStatus = "draining"; },
       .want = "update trigger authority update service status mismatch"},
      {.name = "no_update_service_in_payload_and_none_in_trigger",
       .edit =
           [](UpdateTrigger& t, P& p) {
             // With no update service in the payload, a trigger whose service node and status are
             // blank agrees with it.
             p.UpdateService.reset();
             t.UpdateServiceNodeID = " ";
             t.UpdateServiceStatus = "";
           },
       .want = ""},
      {.name = "no_update_service_in_payload_but_one_in_trigger",
       .edit =
           [](UpdateTrigger& t, P& p) {
             // Blanking only the node leaves status ready against an absent service, so the status
             // check is the one that fails.
             p.UpdateService.reset();
             t.UpdateServiceNodeID = "";
           },
       .want = "update trigger authority update service status mismatch"},
      {.name = "candidate_nodes_with_duplicates",
       .edit =
           [](UpdateTrigger& t, P&) {
             // The trigger's own list is not deduplicated: the repeat makes it differ from the
             // payload's collected list.
             t.UpdateServiceCandidateNodeIDs = {"svc-a", "svc-b", "svc-a"};
           },
       .want = "update trigger authority update service candidate nodes mismatch"},
      {.name = "candidate_endpoints",
       .edit =
           [](UpdateTrigger& t, P&) {
             // Endpoints must keep the payload's order.
             t.UpdateServiceCandidateEndpoints = {"B", "A"};
           },
       .want = "update trigger authority update service candidate endpoints mismatch"},
      {.name = "rescue_poll",
       .edit = [](UpdateTrigger& t, P&) { t.RescuePollSeconds = 0; },
       .want = "update trigger authority rescue poll mismatch"},
      {.name = "unsigned",
       .edit = [](UpdateTrigger&, P&) {},
       .after = [](UpdateTrigger& t, TriggerTest&) { t.AuthoritySignature.reset(); },
       .want = "update trigger authority signature is required"},
      {.name = "payload_missing",
       .edit = [](UpdateTrigger&, P&) {},
       .after = [](UpdateTrigger& t, TriggerTest&) { t.AuthorityPayload.clear(); },
       .want = "update trigger authority signature is required"},
      {.name = "signed_by_another_key",
       .edit = [](UpdateTrigger&, P&) {},
       .after = [](UpdateTrigger& t, TriggerTest&) { t.AuthoritySignature = TestAuthority().Sign(t.AuthorityPayload); },
       .want = "invalid cluster authority signature: key fingerprint mismatch"},
      {.name = "signed_payload_not_an_object",
       .edit = [](UpdateTrigger&, P&) {},
       .after =
           [](UpdateTrigger& t, TriggerTest& f) {
             // A correctly signed payload that is a JSON array, not an object, fails at decoding.
             t.AuthorityPayload = "[]";
             t.AuthoritySignature = f.key_.Sign(t.AuthorityPayload);
           },
       .want = "decode update trigger authority payload: ",
       .prefix = true},
      {.name = "identity_cluster_differs",
       .edit = [](UpdateTrigger&, P&) {},
       .after = [](UpdateTrigger&, TriggerTest& f) { f.Pin("cluster-other"); },
       .want = "update trigger authority cluster mismatch"},
      {.name = "identity_without_key",
       .edit = [](UpdateTrigger&, P&) {},
       .after = [](UpdateTrigger&, TriggerTest& f) { testsupport::WriteIdentityFile(f.dir_.path(), {}); },
       .want = "update trigger authority verification requires cluster authority public key"},
      {.name = "identity_missing",
       .edit = [](UpdateTrigger&, P&) {},
       .after = [](UpdateTrigger&, TriggerTest& f) { std::filesystem::remove(f.dir_.File("identity.json")); },
       .want = "open " + dir_.File("identity.json") + ": no such file or directory"},
  };
  // Pin runs in every iteration because some cases rewrite or delete identity.json.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pin();
    UpdateTrigger trigger = MirrorTrigger();
    auto payload = HintPayload();
    // Editing before signing means each mismatch case fails on a field comparison under a valid
    // signature, not on the signature.
    c.edit(trigger, payload);
    testsupport::SignHint(&trigger, payload, key_);
    if (c.after) c.after(trigger, *this);
    // The directory is passed with blanks around it, while the identity_missing message names the
    // unpadded path, so the verifier trims it before opening identity.json.
    base::Error err = verifyStoredUpdateTrigger(" " + dir_.path() + " ", trigger);
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(err.message(), c.want)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST_F(TriggerTest, VerifyStoredUpdateRescueIntent) {
  // Carries target versions for two products; the rescue intent cases compare them.
  auto payloadFor = [] {
    return nodeUpdateHintAuthorityPayload{.ClusterID = "c-9",
                                          .NodeID = "n-9",
                                          .Generation = "r1",
                                          .Products = {"zel-node-agent"},
                                          .TargetVersions = {{"zel-node-agent", "1.2.0"}, {"zel-host-agent", "0.9.0"}},
                                          .Reason = "stuck"};
  };
  // Cluster and node come from the intent itself, not from identity.json.
  auto intentFor = [] {
    // Cluster and node here differ from the pinned cluster-test, and NodeName and StateDir have no
    // payload counterpart; the product's trailing blank and the versions listed in another order
    // still match.
    return UpdateRescueIntent{.Generation = "r1",
                              .ClusterID = "c-9",
                              .NodeID = "n-9",
                              .NodeName = "unsigned",
                              .StateDir = "/unsigned",
                              .Products = {"zel-node-agent "},
                              .TargetVersions = {{"zel-host-agent", "0.9.0"}, {"zel-node-agent", "1.2.0"}},
                              .Reason = "stuck"};
  };
  struct Case {
    std::string name{};
    std::function<void(UpdateRescueIntent&, nodeUpdateHintAuthorityPayload&)> edit{};
    std::string want{};
  };
  // Product entries are trimmed but version values are compared exactly. The cluster case fails
  // because the intent's own ClusterID is compared with the payload, even though it then equals
  // the pinned identity.
  const Case cases[] = {
      {.name = "valid", .edit = [](auto&, auto&) {}, .want = ""},
      {.name = "cluster",
       .edit = [](auto& i, auto&) { i.ClusterID = "cluster-test"; },
       .want = "update rescue intent authority cluster mismatch"},
      {.name = "node",
       .edit = [](auto& i, auto&) { i.NodeID = ""; },
       .want = "update rescue intent authority node mismatch"},
      {.name = "generation",
       .edit = [](auto&, auto& p) { p.Generation = "r2"; },
       .want = "update rescue intent authority generation mismatch"},
      {.name = "products",
       .edit = [](auto& i, auto&) { i.Products.push_back("x"); },
       .want = "update rescue intent authority products mismatch"},
      {.name = "one_version_differs",
       .edit = [](auto& i, auto&) { i.TargetVersions["zel-host-agent"] = "0.9.1"; },
       .want = "update rescue intent authority target versions mismatch"},
      {.name = "versions_are_not_trimmed",
       .edit = [](auto& i, auto&) { i.TargetVersions["zel-host-agent"] = "0.9.0 "; },
       .want = "update rescue intent authority target versions mismatch"},
      {.name = "extra_version",
       .edit = [](auto& i, auto&) { i.TargetVersions["other"] = ""; },
       .want = "update rescue intent authority target versions mismatch"},
      {.name = "missing_key_reads_as_empty",
       .edit =
           [](auto& i, auto& p) {
             // Both maps hold one entry under different keys and the case still passes; the case
             // name gives the rule that a missing key reads as empty.
             i.TargetVersions = {{"a", ""}};
             p.TargetVersions = {{"b", "1"}};
           },
       .want = ""},
      {.name = "reason",
       .edit = [](auto& i, auto&) { i.Reason = ""; },
       .want = "update rescue intent authority reason mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRescueIntent intent = intentFor();
    auto payload = payloadFor();
    c.edit(intent, payload);
    // Signing after the edit means each failure comes from a field comparison.
    testsupport::SignHint(&intent, payload, key_);
    EXPECT_EQ(verifyStoredUpdateRescueIntent(dir_.path(), intent).message(), c.want);
  }
  // A JSON string as payload, properly signed, fails at decoding.
  UpdateRescueIntent notAnObject = intentFor();
  notAnObject.AuthorityPayload = "\"text\"";
  notAnObject.AuthoritySignature = key_.Sign(notAnObject.AuthorityPayload);
  EXPECT_TRUE(base::HasPrefix(verifyStoredUpdateRescueIntent(dir_.path(), notAnObject).message(),
                              "decode update rescue intent authority payload: "));
  // The same payload under another key fails on the key fingerprint instead, so the signature is
  // checked before the payload is decoded.
  notAnObject.AuthoritySignature = TestAuthority().Sign(notAnObject.AuthorityPayload);
  EXPECT_EQ(verifyStoredUpdateRescueIntent(dir_.path(), notAnObject).message(),
            "invalid cluster authority signature: key fingerprint mismatch");
  UpdateRescueIntent unsignedIntent = intentFor();
  // With a key available, an intent lacking a signature is rejected for that.
  EXPECT_EQ(verifyStoredUpdateRescueIntent(dir_.path(), unsignedIntent).message(),
            "update rescue intent authority signature is required");
  testsupport::WriteIdentityFile(dir_.path(), {});
  // With the key removed from identity.json, the same unsigned intent reports the missing key
  // instead, so the key is looked up before the signature's presence is checked.
  EXPECT_EQ(verifyStoredUpdateRescueIntent(dir_.path(), unsignedIntent).message(),
            "update rescue intent authority verification requires cluster authority public key");
}

TEST_F(TriggerTest, SavedFilesKeepKeyOrderAndOmissions) {
  UpdateTrigger trigger = SignedTrigger("g1");
  // The generation is saved trimmed, as the expected prefix shows, and the trimmed value still
  // matches the signed one.
  trigger.Generation = " g1 ";
  trigger.WakeStatus = "started";
  // A fractional second and a +01:00 offset are written back as given, not converted to UTC.
  trigger.ObservedAt = base::ParseRFC3339("2026-05-01T00:00:00.1+01:00").value();
  ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), trigger));
  std::string text = ReadText(dir_.File("update-trigger.json"));
  std::vector<std::string> keys;
  auto parsed = base::json::Parse(text);
  ASSERT_TRUE(parsed.ok()) << text;
  for (const auto& [k, _] : parsed->Members()) keys.push_back(k);
  // Keys follow a fixed order, and unset annotations such as wake_error and the local launch
  // fields are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "generation", "products", "reason", "delivery_mode",
                                            "subscription_status", "update_service_node_id", "update_service_status",
                                            "update_service_candidate_node_ids", "update_service_candidate_endpoints",
                                            "rescue_poll_seconds", "wake_status", "authority_payload",
                                            "authority_signature", "observed_at"}));
  // Files are pretty-printed with two-space indentation and one array element per line.
  EXPECT_TRUE(base::HasPrefix(text,
                              "{\n  \"schema_version\": \"zel.node_update_trigger.v1\",\n  \"generation\": \"g1\",\n  "
                              "\"products\": [\n    \"zel-node-agent\",\n"))
      << text;
  EXPECT_TRUE(base::HasSuffix(text, "\n  \"observed_at\": \"2026-05-01T00:00:00.1+01:00\"\n}")) << text;
  // What was saved still verifies: saving neither adds nor breaks a signature.
  auto loaded = loadUpdateTrigger(dir_.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(currentUpdateTriggerGeneration(dir_.path()), "g1");

  UpdateRescueIntent intent{.Generation = "r1",
                            .TargetVersions = {{"zeta", "2"}, {"alpha", "1"}},
                            .ObservedAt = base::ParseRFC3339("2026-05-01T00:00:00Z").value()};
  ASSERT_FALSE(SaveUpdateRescueIntent(dir_.path(), intent));
  // target_versions is written with sorted keys, and the intent's empty fields are omitted.
  EXPECT_EQ(ReadText(dir_.File("update-rescue-intent.json")),
            "{\n"
            "  \"schema_version\": \"zel.node_update_rescue_intent.v1\",\n"
            "  \"generation\": \"r1\",\n"
            "  \"target_versions\": {\n"
            "    \"alpha\": \"1\",\n"
            "    \"zeta\": \"2\"\n"
            "  },\n"
            "  \"observed_at\": \"2026-05-01T00:00:00Z\"\n"
            "}");
}

TEST_F(TriggerTest, BlankGenerationOrDirectoryWritesNothing) {
  // A blank generation or a blank directory makes the save a successful no-op rather than an
  // error.
  EXPECT_TRUE(SaveUpdateTrigger(dir_.path(), UpdateTrigger{.Generation = " \n"}).ok());
  EXPECT_TRUE(SaveUpdateRescueIntent(dir_.path(), UpdateRescueIntent{.Generation = ""}).ok());
  EXPECT_TRUE(SaveUpdateTrigger("  ", UpdateTrigger{.Generation = "g"}).ok());
  EXPECT_FALSE(base::FileExists(dir_.File("update-trigger.json")));
  EXPECT_FALSE(base::FileExists(dir_.File("update-rescue-intent.json")));
  // With no trigger file, the current generation reads as empty.
  EXPECT_EQ(currentUpdateTriggerGeneration(dir_.path()), "");
  // Loading from a blank directory reports a not-exist error.
  EXPECT_TRUE(base::IsNotExist(loadUpdateTrigger(" ").error()));
}

// Both collectors trim each value, skip blank ones and drop repeats while keeping first
// occurrences in order: four entries give A, B and n-a, n-b.
TEST(TriggerHelpersTest, CollectorsKeepFirstNonBlankValues) {
  const std::vector<NodeUpdateServiceAssignment> candidates = {Service(" n-a ", "A"), Service("n-b", " B "),
                                                               Service("n-a", "A"), Service("", "  ")};
  EXPECT_EQ(collectUpdateServiceEndpoints(candidates), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(collectUpdateServiceNodeIDs(candidates), (std::vector<std::string>{"n-a", "n-b"}));
  EXPECT_TRUE(collectUpdateServiceEndpoints({}).empty());
}

// Empty string fields such as node_id, node_name, region and reason are omitted, while both
// timestamps are always written, an unset expiry as the zero time.
TEST(TriggerHelpersTest, ServiceAssignmentRecords) {
  NodeUpdateServiceAssignment a{.SchemaVersion = "v1",
                                .Endpoint = "quic://a:1",
                                .Status = "ready",
                                .AssignedAt = base::ParseRFC3339("2026-01-01T00:00:00+01:00").value()};
  EXPECT_EQ(base::json::Encode(client::ToJSON(a)),
            R"({"schema_version":"v1","endpoint":"quic://a:1","status":"ready",)"
            R"("assigned_at":"2026-01-01T00:00:00+01:00","expires_at":"0001-01-01T00:00:00Z"})");
  a.NodeID = "n";
  a.NodeName = "nn";
  a.Region = "eu";
  a.Reason = "r";
  EXPECT_EQ(base::json::Encode(client::ToJSON(a)),
            R"({"schema_version":"v1","node_id":"n","node_name":"nn","endpoint":"quic://a:1","region":"eu",)"
            R"("status":"ready","reason":"r","assigned_at":"2026-01-01T00:00:00+01:00",)"
            R"("expires_at":"0001-01-01T00:00:00Z"})");
  NodeUpdateServiceAssignment back;
  // Encoding, parsing and decoding again reproduces the same JSON.
  ASSERT_FALSE(client::FromJSON(base::json::Parse(base::json::Encode(client::ToJSON(a))).value(), &back));
  EXPECT_EQ(base::json::Encode(client::ToJSON(back)), base::json::Encode(client::ToJSON(a)));
  // A number where a string is expected makes FromJSON return an error.
  EXPECT_TRUE(client::FromJSON(base::json::Parse(R"({"status": 1})").value(), &back));

  // The hint payload as the signer writes it: candidates omitted when empty.
  nodeUpdateHintAuthorityPayload p{
      .ClusterID = "c", .NodeID = "n", .Generation = "g", .TargetVersions = {{"b", "2"}, {"a", "1"}}};
  // schema_version and the boolean flags are written even when empty or false, target_versions is
  // sorted by key, and empty lists, strings and the absent update service are omitted.
  EXPECT_EQ(base::json::Encode(ToJSON(p)),
            R"({"schema_version":"","cluster_id":"c","node_id":"n","generation":"g","check_now":false,)"
            R"("target_versions":{"a":"1","b":"2"},"control_plane_only":false,"production_forwarding":false})");
}

// Lists are equal only with the same length and each pair matching after trimming; comparison
// stays case- and order-sensitive.
TEST(TriggerHelpersTest, EqualTrimmedStrings) {
  struct Case {
    std::string name{};
    std::vector<std::string> a{};
    std::vector<std::string> b{};
    bool want = false;
  };
  const Case cases[] = {
      {.name = "both_empty", .want = true},
      {.name = "blanks_around", .a = {" x", "y "}, .b = {"x", "\ty"}, .want = true},
      {.name = "order_counts", .a = {"x", "y"}, .b = {"y", "x"}, .want = false},
      {.name = "length_counts", .a = {"x"}, .b = {"x", ""}, .want = false},
      {.name = "case_counts", .a = {"X"}, .b = {"x"}, .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalTrimmedStrings(c.a, c.b), c.want);
  }
}

// FakeClock jumps to each wake-up time at once and lets the test act there.
class FakeClock final : public WaitClock {
 public:
  base::Clock::time_point Now() override { return now_; }
  // Time only moves forward, so a wake-up time in the past leaves now_ unchanged. The callback
  // runs after the jump and the context is checked again afterwards, so a callback that cancels
  // ends the wait at that tick.
  bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
    if (ctx.Done()) return false;
    if (t > now_) now_ = t;
    ++sleeps;
    if (at) at(now_ - start_);
    return !ctx.Done();
  }
  // Virtual time passed since construction.
  std::chrono::nanoseconds Elapsed() const { return now_ - start_; }

  std::function<void(std::chrono::nanoseconds elapsed)> at;
  int sleeps = 0;

 private:
  // Starting point of virtual time; tests read only differences from it.
  base::Clock::time_point start_ = base::Clock::time_point(1000h);
  base::Clock::time_point now_ = start_;
};

// The loop checks the trigger every 5 s: ticks at 5, 10 and 15 s still see g1, the callback at the
// 20 s tick writes g2, and the check after that tick returns, so exactly 20 s pass.
TEST_F(TriggerTest, WaitWakesForANewGenerationOnly) {
  ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), SignedTrigger("g1")));
  std::string last = "g1";  // recorded by the loop before its first attempt
  base::Context ctx = base::Context::Background();

  // A new valid generation lands 17 s into an hour's wait: the next tick sees it.
  FakeClock clock;
  clock.at = [this](std::chrono::nanoseconds elapsed) {
    if (elapsed >= 17s && currentUpdateTriggerGeneration(dir_.path()) == "g1") {
      ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), SignedTrigger("g2")));
    }
  };
  // Returning early on a new generation is not an error.
  ASSERT_FALSE(sleepUntilUpdateIntervalOrTrigger(ctx, dir_.path(), 1h, &last, clock));
  // The new generation is recorded, so the next wait compares against g2.
  EXPECT_EQ(last, "g2");
  EXPECT_EQ(clock.Elapsed(), 20s);

  // Rewrites of that generation (annotations) and an unsigned new generation
  // do not wake the loop; it sleeps the whole hour.
  FakeClock quiet;
  // At 30 s the g2 trigger is rewritten with an annotation under the same generation; at 600 s an
  // unsigned g3 appears, which fails verification and so does not count.
  quiet.at = [this](std::chrono::nanoseconds elapsed) {
    if (elapsed == 30s) {
      UpdateTrigger annotated = SignedTrigger("g2");
      annotated.WakeStatus = "started";
      ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), annotated));
    }
    if (elapsed == 600s) {
      ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), UpdateTrigger{.Generation = "g3"}));
    }
  };
  ASSERT_FALSE(sleepUntilUpdateIntervalOrTrigger(ctx, dir_.path(), 1h, &last, quiet));
  EXPECT_EQ(last, "g2");
  EXPECT_EQ(quiet.Elapsed(), 1h);
  EXPECT_EQ(quiet.sleeps, 720);  // one tick every 5 s, the last one with the timer
}

TEST_F(TriggerTest, WaitEndsWithTheContext) {
  // Ticks fall at 5, 10 and 15 s; the 15 s callback is the first past 12 s, cancels, and the wait
  // returns ErrCanceled with 15 s elapsed.
  base::Context ctx = base::Context::Background().WithCancel();
  FakeClock clock;
  clock.at = [&ctx](std::chrono::nanoseconds elapsed) {
    if (elapsed >= 12s) ctx.Cancel();
  };
  std::string last;
  base::Error err = sleepUntilUpdateIntervalOrTrigger(ctx, dir_.path(), 1h, &last, clock);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  EXPECT_EQ(clock.Elapsed(), 15s);

  FakeClock idle;
  // Zero and negative intervals return at once without error or sleep, even on the canceled
  // context.
  EXPECT_TRUE(sleepUntilUpdateIntervalOrTrigger(ctx, dir_.path(), 0s, &last, idle).ok());
  EXPECT_TRUE(sleepUntilUpdateIntervalOrTrigger(ctx, dir_.path(), -5s, &last, idle).ok());
  // A zero sleep succeeds without consulting the canceled context.
  EXPECT_TRUE(sleepContext(ctx, 0s, idle).ok());
  EXPECT_EQ(idle.sleeps, 0);
  // A positive sleep on a canceled context fails at once, since SleepUntil sees the context done
  // before counting a sleep.
  EXPECT_TRUE(base::Is(sleepContext(ctx, 1s, idle), base::ErrCanceled));

  FakeClock full;
  // Without cancellation the whole 90 s passes.
  EXPECT_TRUE(sleepContext(base::Context::Background(), 90s, full).ok());
  EXPECT_EQ(full.Elapsed(), 90s);
  // The process clock honours cancellation without waiting the duration.
  EXPECT_TRUE(base::Is(sleepContext(ctx, 1h), base::ErrCanceled));
}

// For 1 h and jitter 0.1 the spread is 6 min, so every result lies in [54 min, 66 min].
TEST(JitterTest, Bounds) {
  const auto hour = std::chrono::nanoseconds(1h);
  int below = 0, above = 0;
  for (int i = 0; i < 1000; ++i) {
    // Without a draw function the process's own random source is used.
    auto d = jitteredDuration(hour, 0.1);
    ASSERT_GE(d, std::chrono::nanoseconds(54min));
    ASSERT_LE(d, std::chrono::nanoseconds(66min));
    (d < hour ? below : above)++;
  }
  // The process's own draws spread the loops to both sides (all on one side
  // has a chance of 2^-999).
  EXPECT_GT(below, 0);
  EXPECT_GT(above, 0);
  int64_t asked = 0;
  // A draw function receives the number of possible offsets and returns one in [0, n); returning 0
  // gives base minus the spread.
  auto lowest = [&asked](int64_t n) {
    asked = n;
    return int64_t{0};
  };
  // Returning n − 1 gives base plus the spread.
  auto highest = [](int64_t n) { return n - 1; };
  EXPECT_EQ(jitteredDuration(hour, 0.1, lowest), std::chrono::nanoseconds(54min));
  // The count is 2 × spread + 1, so both ends of the range can be drawn.
  EXPECT_EQ(asked, 2 * std::chrono::nanoseconds(6min).count() + 1);
  EXPECT_EQ(jitteredDuration(hour, 0.1, highest), std::chrono::nanoseconds(66min));

  struct Case {
    std::string name{};
    std::chrono::nanoseconds base{};
    double jitter = 0;
  };
  // Each case makes the spread zero or unusable: jitter zero, negative or NaN, base zero or
  // negative, 1 ns × 0.5 truncating to 0, or 1 h × 1e12 far beyond the int64 nanosecond range.
  const Case unchanged[] = {
      {.name = "no_jitter", .base = hour, .jitter = 0},
      {.name = "negative_jitter", .base = hour, .jitter = -0.5},
      {.name = "nan_jitter", .base = hour, .jitter = std::nan("")},
      {.name = "zero_base", .base = 0ns, .jitter = 0.5},
      {.name = "negative_base", .base = -5s, .jitter = 0.5},
      {.name = "spread_truncates_to_zero", .base = 1ns, .jitter = 0.5},
      {.name = "spread_too_large_to_draw", .base = hour, .jitter = 1e12},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    // Even the highest draw leaves the base unchanged, so no offset was applied.
    EXPECT_EQ(jitteredDuration(c.base, c.jitter, highest), c.base);
  }
}

}  // namespace
}  // namespace zel::hostagent
