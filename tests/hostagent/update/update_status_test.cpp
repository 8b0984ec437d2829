/*
 * Checks how update status records are built and encoded, and how a failed update loop leaves
 * rescue state beside the signed hint files. Status requests are compared as exact JSON after
 * ObservedAt is pinned, so key order and omission rules are part of what is tested. The
 * RescueStateTest fixture pins the test authority key in identity.json and signs a trigger and a
 * rescue intent over one shared payload. It then calls saveUpdateLoopRescueState to see which
 * fields change and whether the files still verify.
 */
#include "hostagent/update/update_status.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_trigger.h"
#include "support/authority_test_authority.h"
#include "support/process.h"
#include "support/update_signing.h"

namespace zel::hostagent {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::TestAuthority;

// Fixed UTC instant copied into each status before encoding, since the real ObservedAt is the call
// time and would defeat exact JSON comparison.
const base::Time kObserved = base::ParseRFC3339("2026-06-01T08:00:00Z").value();

TEST(UpdateStatusTest, AttemptIDs) {
  NodeUpdatePlan plan = testsupport::SamplePlan();
  // The ID joins node ID, product, target version and artifact ID with colons, all read from the
  // plan.
  EXPECT_EQ(updateAttemptID(plan), "node-1:zel-node-agent:1.1.0:artifact-1");
  plan.Artifact->ID = "";
  // An artifact with an empty ID still adds its separator, leaving a trailing colon.
  EXPECT_EQ(updateAttemptID(plan), "node-1:zel-node-agent:1.1.0:");
  plan.Artifact.reset();
  // With no artifact at all, the fourth part and its colon are dropped.
  EXPECT_EQ(updateAttemptID(plan), "node-1:zel-node-agent:1.1.0");
  plan.NodeID = " n ";
  plan.TargetVersion = "";
  // Parts are used as given: the blanks around the node ID survive, and an empty version still
  // leaves its colon.
  EXPECT_EQ(updateAttemptID(plan), " n :zel-node-agent:");
}

TEST(UpdateStatusTest, StatusFromErrorIsWrittenInKeyOrder) {
  UpdateRequest request;
  request.Product = "zel-node-agent";
  request.CurrentVersion = " 1.0.0";
  base::Time before = base::Time::Now();
  NodeUpdateStatusRequest status =
      statusFromError("download", "failed", base::Error::New("fetch: status 404"), request, testsupport::SamplePlan());
  // ObservedAt is stamped during the call, so it cannot precede a time read just before it, and it
  // carries a zero UTC offset.
  EXPECT_FALSE(status.ObservedAt.Before(before));
  EXPECT_EQ(status.ObservedAt.OffsetSeconds(), 0);
  status.ObservedAt = kObserved;
  // The current version comes from the request untrimmed; the target version and attempt ID come
  // from the plan, and the error text becomes error_message.
  EXPECT_EQ(base::json::Encode(ToJSON(status)),
            R"({"product":"zel-node-agent","current_version":" 1.0.0","target_version":"1.1.0","phase":"download",)"
            R"("status":"failed","attempt_id":"node-1:zel-node-agent:1.1.0:artifact-1",)"
            R"("error_message":"fetch: status 404","observed_at":"2026-06-01T08:00:00Z"})");

  // The error message is always present; absent optional keys and an empty
  // payload are left out.
  NodeUpdateStatusRequest bare = statusFromError("apply", "failed", base::Error(), UpdateRequest{}, NodeUpdatePlan{});
  bare.ObservedAt = base::Time();
  // An empty plan gives the attempt ID "::", three empty parts and no artifact; product is written
  // even when empty, while both version keys are left out.
  EXPECT_EQ(base::json::Encode(ToJSON(bare)),
            R"({"product":"","phase":"apply","status":"failed","attempt_id":"::","error_message":"",)"
            R"("observed_at":"0001-01-01T00:00:00Z"})");
  // Assigning an empty RollbackVersion makes its key appear, placed between error_message and
  // observed_at.
  bare.RollbackVersion = "";
  EXPECT_NE(base::json::Encode(ToJSON(bare)).find(R"("error_message":"","rollback_version":"","observed_at")"),
            std::string::npos);
}

TEST(UpdateStatusTest, NoopStatusCarriesThePlanPayloadInKeyOrder) {
  UpdateRequest request;
  request.Product = "zel-node-agent";
  NodeUpdatePlan plan = testsupport::SamplePlan();
  plan.Action = "noop";
  // A noop plan yields phase plan and status noop with no error_message; the payload flattens
  // lease fields under rollout_lease_ and intent fields under update_intent_, with keys in
  // alphabetical order.
  NodeUpdateStatusRequest status = statusFromNoopPlan(request, plan);
  status.ObservedAt = kObserved;
  EXPECT_EQ(base::json::Encode(ToJSON(status)),
            R"({"product":"zel-node-agent","target_version":"1.1.0","phase":"plan","status":"noop",)"
            R"("attempt_id":"node-1:zel-node-agent:1.1.0:artifact-1","payload":{"action":"noop","channel":"stable",)"
            R"("reason":"new release","rollout_lease_active_update_count":1,)"
            R"("rollout_lease_expires_at":"2026-03-01T17:30:00.25Z","rollout_lease_id":"lease-1",)"
            R"("rollout_lease_max_parallel":2,"rollout_lease_reason":"","rollout_lease_status":"granted",)"
            R"("strategy":"rolling","update_intent_generation":"gen-7","update_intent_id":"intent-1",)"
            R"("update_intent_required_lease":true},"observed_at":"2026-06-01T08:00:00Z"})");

  plan.UpdateIntent.reset();
  plan.RolloutLease.reset();
  // Without an intent and a lease, the plan payload holds exactly reason, strategy and channel.
  auto payload = updatePlanStatusPayload(plan);
  EXPECT_EQ(payload.size(), 3u);
  EXPECT_EQ(payload.count("reason") + payload.count("strategy") + payload.count("channel"), 3u);
}

class RescueStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteIdentityFile(dir_.path(), {.authority_key = key_.PublicKeyB64()});
    // Blanks around the state directory mean the rescue code must trim it before it can find the
    // files.
    request_.StateDir = " " + dir_.path() + " ";
  }
  // Writes a trigger and a rescue intent for generation g1, each signed with key_ over the same
  // payload whose reason is intentReason.
  void SaveSignedHints(const std::string& intentReason) {
    nodeUpdateHintAuthorityPayload payload{
        .ClusterID = "cluster-test", .NodeID = "node-1", .Generation = "g1", .Reason = intentReason};
    UpdateTrigger trigger{.Generation = "g1", .Reason = intentReason};
    testsupport::SignHint(&trigger, payload, key_);
    // The save functions return an error value that tests false on success.
    ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), trigger));
    UpdateRescueIntent intent{
        .Generation = "g1", .ClusterID = "cluster-test", .NodeID = "node-1", .Reason = intentReason};
    testsupport::SignHint(&intent, payload, key_);
    ASSERT_FALSE(SaveUpdateRescueIntent(dir_.path(), intent));
  }

  TempDir dir_;
  TestAuthority key_;
  UpdateRequest request_;
};

TEST_F(RescueStateTest, FailedAttemptAnnotatesTheTriggerAndFillsABlankReason) {
  SaveSignedHints("");
  // The reason carries blanks and the error text a trailing newline; the stored fields below show
  // both trimmed.
  saveUpdateLoopRescueState(" node_agent_update_failed ", base::Error::New("apply update: boom\n"), request_);

  auto trigger = loadUpdateTrigger(dir_.path());
  // The wake and launch fields sit outside the signed payload, so the rewritten trigger still
  // verifies.
  ASSERT_TRUE(trigger.ok()) << "the annotated trigger still verifies: " << trigger.error().message();
  EXPECT_EQ(trigger->WakeStatus, "started");
  EXPECT_EQ(trigger->WakeError, "apply update: boom");
  EXPECT_EQ(trigger->LocalLaunchStatus, "failed");
  EXPECT_EQ(trigger->LocalLaunchError, "apply update: boom");

  // The intent takes the rescue reason, so it no longer matches its signed
  // payload: ignored from now on and removed at the next loop start.
  std::string intentText = ReadText(dir_.File("update-rescue-intent.json"));
  EXPECT_NE(intentText.find("\"reason\": \"node_agent_update_failed\""), std::string::npos) << intentText;
  EXPECT_EQ(loadUpdateRescueIntent(dir_.path()).error().message(), "update rescue intent authority reason mismatch");
  // Reconciling deletes the intent that no longer verifies and leaves the still-valid trigger in
  // place.
  ASSERT_FALSE(ReconcileSignedUpdateState(dir_.path()));
  EXPECT_FALSE(base::FileExists(dir_.File("update-rescue-intent.json")));
  EXPECT_TRUE(base::FileExists(dir_.File("update-trigger.json")));
}

TEST_F(RescueStateTest, SignedReasonIsKept) {
  SaveSignedHints("operator");
  saveUpdateLoopRescueState("host_agent_update_failed", base::Error::New("x"), request_);
  auto intent = loadUpdateRescueIntent(dir_.path());
  ASSERT_TRUE(intent.ok()) << intent.error().message();
  // A non-blank signed reason is not replaced, so the intent keeps verifying.
  EXPECT_EQ(intent->Reason, "operator");
  // ObservedAt is refreshed to the current time when the rescue state is saved.
  EXPECT_TRUE(base::Time::Now().Sub(intent->ObservedAt) < std::chrono::minutes(1));
}

TEST_F(RescueStateTest, NothingIsCreatedOrRewrittenWithoutAValidFile) {
  saveUpdateLoopRescueState("node_agent_update_failed", base::Error::New("x"), request_);
  EXPECT_FALSE(base::FileExists(dir_.File("update-trigger.json")));
  EXPECT_FALSE(base::FileExists(dir_.File("update-rescue-intent.json")));

  const std::string forged = "{\n  \"generation\": \"g1\"\n}";
  // An unsigned trigger fails verification, so the rescue code leaves the file exactly as written.
  ASSERT_FALSE(base::WriteFile(dir_.File("update-trigger.json"), forged, 0600));
  saveUpdateLoopRescueState("node_agent_update_failed", base::Error::New("x"), request_);
  EXPECT_EQ(ReadText(dir_.File("update-trigger.json")), forged);

  UpdateRequest noDir;
  // With an empty StateDir nothing is written, not even relative to the working directory.
  saveUpdateLoopRescueState("node_agent_update_failed", base::Error::New("x"), noDir);  // must not touch cwd
  EXPECT_FALSE(base::FileExists("update-trigger.json"));
}

}  // namespace
}  // namespace zel::hostagent
