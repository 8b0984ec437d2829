// The one update attempt against the control-plane simulator over real QUIC,
// with a host that records which of its steps ran and fails the one a case
// chooses: the order of steps, the reports, the rollback and the stored
// state must be the same whichever host takes part.
#include "hostagent/update/update_attempt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_lock.h"
#include "hostagent/update/update_state.h"
#include "sign/signing.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel::hostagent {
namespace {

using namespace std::chrono_literals;

using Lines = std::vector<std::string>;

// The bytes served as the plan's artifact. Plan() pins them, and every case that reaches Load
// expects the host to read exactly these back.
constexpr char kArtifact[] = "node agent, version 2.0.0";

// recordingHost records its steps; Fail names the step that fails.
class recordingHost final : public UpdateHost {
 public:
  // Name of the step that fails, as passed to step(); "finish" is checked in Finish instead. Empty
  // means every step succeeds.
  std::string fail{};
  // Copied into Rules().ReportPlanned; the success case sets it and gets an extra
  // "planned/accepted" status before the download reports.
  bool reportPlanned = false;
  // Each hook that runs appends its name here, so tests compare the exact order of calls.
  Lines steps{};
  // Contents of the file at artifactPath when Load ran, or "<unreadable>" if it could not be read.
  std::string artifactSeen{};
  // What Running answers, whether AlreadyRuns confirms, and the stored
  // version Running was given ("" when none verified).
  RunningArtifact running{};
  // Defaults to true, so an artifact whose digest matches is confirmed as running unless a case
  // says otherwise.
  bool alreadyRuns = true;
  // Set by Running as "version@digest" of the stored update, or "" when the runner passed no
  // stored update.
  std::string storedSeen{};

  // Rebuilds rules_ on every call so a change to reportPlanned after construction is seen. rules_
  // is mutable because the method is const yet must return a reference that outlives the call.
  // Only "" and "test" are accepted install types, and the match is case-sensitive, as the "Test"
  // case shows.
  const UpdateHostRules& Rules() const override {
    rules_ = UpdateHostRules{.InstallTypes = {"", "test"}, .ReportPlanned = reportPlanned};
    return rules_;
  }
  std::string Target(const UpdateRequest&) const override { return "unit-1"; }
  // Records the step, then normalizes the request in place so later steps see the normalized form.
  base::Error Complete(const base::Context&, UpdateRequest& request) override {
    steps.push_back("complete");
    request = request.Normalize();
    return {};
  }
  // Records no step, so it never shows in the expected step lists.
  RunningArtifact Running(const base::Context&, const UpdateRequest&, const InstalledUpdate* stored) override {
    storedSeen = stored != nullptr ? stored->Version + "@" + stored->ArtifactSHA256 : "";
    return running;
  }
  bool AlreadyRuns(Attempt&) override {
    steps.push_back("already_runs");
    return alreadyRuns;
  }
  void Describe(Attempt& a) override {
    steps.push_back("describe");
    a.result.ContainerName = "unit-1";
  }
  void DryRun(Attempt&) override { steps.push_back("dry_run"); }
  // Adds a "host" field only to no-op records; the no-op test reads it back from the reported
  // payload.
  void AddPayload(AttemptRecord record, const Attempt&, StatusPayload& payload) const override {
    if (record == AttemptRecord::Noop) payload["host"] = base::json::Value::String("test");
  }
  // The second argument is the phase reported when the step fails, so a failing refresh shows up
  // as "rewrite_runtime/failed".
  StepError Refresh(Attempt&) override { return step("refresh", "rewrite_runtime", false); }
  // A failing authorize is reported in the preflight phase, and nothing is downloaded.
  StepError Authorize(Attempt&) override { return step("authorize", "preflight", false); }
  StepError ReadCurrent(Attempt&) override { return step("read_current", "inspect", false); }
  // The artifact file is read before the step is recorded, so artifactSeen is set even when load
  // is the step that fails.
  StepError Load(Attempt& a) override {
    artifactSeen = base::ReadFile(a.artifactPath).value_or("<unreadable>");
    return step("load", "download", false);
  }
  // Apply and CheckHealth pass rollBack true, so their failures are followed by RollBack; the
  // earlier steps pass false and never roll back.
  StepError Apply(Attempt&) override { return step("apply", "apply", true); }
  StepError CheckHealth(Attempt&) override { return step("health", "health_check", true); }
  void RollBack(Attempt& a) override {
    steps.push_back("rollback");
    a.result.RolledBack = true;
  }
  // The "health_check/succeeded" status comes from this report, not from the runner.
  void Succeeded(const Attempt& a) override {
    steps.push_back("succeeded");
    a.Report("health_check", "succeeded");
  }
  // The second name is empty for a no-op, which has no new image.
  Names StateNames(const Attempt&, bool noop) const override { return {"unit-1", noop ? "" : "image-2"}; }
  base::Error Finish(Attempt&) override {
    steps.push_back("finish");
    return fail == "finish" ? base::Error::New("finish refused") : base::Error{};
  }

 private:
  // Returns an empty StepError unless this step is the one named in fail; in that case it returns
  // the phase, an error "<name> refused" and whether to roll back.
  StepError step(const std::string& name, const std::string& phase, bool rollBack) {
    steps.push_back(name);
    if (fail != name) return {};
    return {phase, base::Error::New(name + " refused"), rollBack};
  }
  mutable UpdateHostRules rules_{};
};

// Each test gets its own simulator harness; a harness that failed to start aborts the test in
// SetUp.
class UpdateAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.ok()); }

  // A plan from 1.0.0 to an artifact holding kArtifact, with id "art-2.0.0" and install type
  // "test", which the recording host accepts.
  NodeUpdatePlan Plan() {
    return testsupport::NodeAgentUpdatePlan(h_, {.currentVersion = "1.0.0",
                                                 .records = "",
                                                 .artifact = kArtifact,
                                                 .artifactID = "art-2.0.0",
                                                 .installType = "test"});
  }
  // The artifact bytes are published only when the plan still has an artifact, since no-op plans
  // reset it. Signing comes after a case's changes to the plan, so a changed plan is still validly
  // signed and a refusal must come from the runner's own checks.
  void Serve(NodeUpdatePlan plan) {
    if (plan.Artifact) h_.PutArtifact(plan.Artifact->ID, kArtifact);
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
  }
  // CurrentVersion matches the plan's 1.0.0; DryRun and LockWait are left for each test to set.
  UpdateRequest Request() {
    return UpdateRequest{.StateDir = h_.StateDir(),
                         .FabricRegistryRecordsJSON = h_.sim().RecordsJSON(),
                         .CurrentVersion = "1.0.0",
                         .ContainerName = "unit-1"};
  }
  // Reduces each reported status body to "phase/status", with "?" for a missing key.
  Lines Statuses() {
    Lines out;
    for (const base::json::Value& body : h_.StatusBodies()) {
      const base::json::Value* phase = body.Find("phase");
      const base::json::Value* status = body.Find("status");
      out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
    }
    return out;
  }
  // Returns "" when no state can be loaded, for example after the state file was unlinked.
  std::string StoredVersion() {
    auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
    return state.ok() ? state->CurrentVersion : "";
  }

  testsupport::SimHarness h_;
};

TEST_F(UpdateAttemptTest, StepsReportsRollbackAndStateForEachOutcome) {
  struct Case {
    const char* name;
    // The default leaves the plan as Plan() built it.
    std::function<void(NodeUpdatePlan&)> plan = [](NodeUpdatePlan&) {};
    std::string fail{};
    bool dryRun = false;
    bool reportPlanned = false;
    Lines steps{};
    Lines statuses{};
    std::string error{};
    bool rolledBack = false;
    std::string stored{};
  };
  // Refusals of the plan itself (no digest, an install type the host does not take, production
  // forwarding) happen after describe and before authorize, and are all reported as
  // preflight/failed. A dry run reports nothing and stores nothing. Apply and health failures
  // still report the download and are followed by rollback. A failing finish comes after the state
  // was stored, so "2.0.0" stays.
  const std::vector<Case> cases = {
      {.name = "success: apply, health, report, state, finish",
       .reportPlanned = true,
       .steps = {"complete", "describe", "authorize", "read_current", "load", "apply", "health", "succeeded", "finish"},
       .statuses = {"planned/accepted", "download/started", "download/succeeded", "health_check/succeeded"},
       .stored = "2.0.0"},
      {.name = "a plan without a digest is refused before anything is downloaded",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->SHA256 = ""; },
       .steps = {"complete", "describe"},
       .statuses = {"preflight/failed"},
       .error = "update artifact has no sha256 digest"},
      {.name = "an install type the host does not take",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = "Test"; },
       .steps = {"complete", "describe"},
       .statuses = {"preflight/failed"},
       .error = R"(unsupported update artifact install type "Test")"},
      {.name = "production forwarding",
       .plan = [](NodeUpdatePlan& p) { p.ProductionForwarding = true; },
       .steps = {"complete", "describe"},
       .statuses = {"preflight/failed"},
       .error = "refusing update plan with production forwarding enabled"},
      {.name = "dry run: preflight passes, nothing reported or run",
       .dryRun = true,
       .steps = {"complete", "describe", "dry_run"}},
      {.name = "the host refuses before the download",
       .fail = "authorize",
       .steps = {"complete", "describe", "authorize"},
       .statuses = {"preflight/failed"},
       .error = "authorize refused"},
      {.name = "what runs cannot be read",
       .fail = "read_current",
       .steps = {"complete", "describe", "authorize", "read_current"},
       .statuses = {"inspect/failed"},
       .error = "read_current refused"},
      {.name = "apply fails: reported, then rolled back",
       .fail = "apply",
       .steps = {"complete", "describe", "authorize", "read_current", "load", "apply", "rollback"},
       .statuses = {"download/started", "download/succeeded", "apply/failed"},
       .error = "apply refused",
       .rolledBack = true},
      {.name = "health fails: reported, then rolled back",
       .fail = "health",
       .steps = {"complete", "describe", "authorize", "read_current", "load", "apply", "health", "rollback"},
       .statuses = {"download/started", "download/succeeded", "health_check/failed"},
       .error = "health refused",
       .rolledBack = true},
      {.name = "finish fails after the state is stored",
       .fail = "finish",
       .steps = {"complete", "describe", "authorize", "read_current", "load", "apply", "health", "succeeded", "finish"},
       .statuses = {"download/started", "download/succeeded", "health_check/succeeded"},
       .error = "finish refused",
       .stored = "2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status log is emptied here and the state file unlinked next, so Statuses and
    // StoredVersion see only this case's attempt.
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    ::unlink(updateStatePath(h_.StateDir(), "zel-node-agent").c_str());
    NodeUpdatePlan plan = Plan();
    // The case's change is applied before Serve, so it is signed with the plan.
    c.plan(plan);
    Serve(plan);
    recordingHost host;
    host.fail = c.fail;
    host.reportPlanned = c.reportPlanned;
    UpdateRequest request = Request();
    request.DryRun = c.dryRun;
    UpdateResult result;
    base::Error err = runUpdateAttempt(base::Context::Background(), host, request, result);
    // An empty expected error means the attempt must succeed.
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(Statuses(), c.statuses);
    EXPECT_EQ(host.steps, c.steps);
    EXPECT_EQ(result.RolledBack, c.rolledBack);
    // Action and ContainerName hold in every case, even refused ones, because Describe runs in all
    // of them and sets the container name.
    EXPECT_EQ(result.Action, "update");
    EXPECT_EQ(result.ContainerName, "unit-1");
    EXPECT_EQ(StoredVersion(), c.stored);
    // The host loads exactly the bytes the signed digest pinned.
    if (std::find(c.steps.begin(), c.steps.end(), "load") != c.steps.end()) {
      // Checked only for cases where load ran, since artifactSeen stays empty otherwise.
      EXPECT_EQ(host.artifactSeen, kArtifact);
    }
  }
}

TEST_F(UpdateAttemptTest, NoopPlanRefreshesStoresAndReportsWithTheHostsFields) {
  NodeUpdatePlan plan = Plan();
  // A no-op plan carries no artifact, so Serve publishes none.
  plan.Action = "noop";
  plan.Reason = "current";
  plan.Artifact.reset();
  Serve(plan);

  recordingHost host;
  UpdateResult result;
  ASSERT_FALSE(runUpdateAttempt(base::Context::Background(), host, Request(), result));
  // A no-op only refreshes: no authorize, no download, no apply.
  EXPECT_EQ(host.steps, (Lines{"complete", "describe", "refresh"}));
  EXPECT_EQ(Statuses(), (Lines{"plan/noop"}));
  const auto bodies = h_.StatusBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const base::json::Value* payload = bodies[0].Find("payload");
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->Find("host"), nullptr);
  EXPECT_EQ(payload->Find("host")->Text(), "test");
  // The no-op stores the request's current version, 1.0.0, as what runs.
  EXPECT_EQ(StoredVersion(), "1.0.0");

  // A refresh that fails is reported in its phase; nothing is stored.
  ::unlink(updateStatePath(h_.StateDir(), "zel-node-agent").c_str());
  ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
  recordingHost failing;
  failing.fail = "refresh";
  // result is reused from the first attempt; only err, the statuses and the stored state are
  // checked here.
  base::Error err = runUpdateAttempt(base::Context::Background(), failing, Request(), result);
  EXPECT_EQ(err ? err.message() : "", "refresh refused");
  EXPECT_EQ(Statuses(), (Lines{"rewrite_runtime/failed"}));
  EXPECT_EQ(StoredVersion(), "");
}

// A state directory that cannot take the state after a healthy replace: the
// attempt is not reported as failed, and the result says what was not saved.
TEST_F(UpdateAttemptTest, StateThatCannotBeSavedAfterSuccessIsSaidNotFailed) {
  // The file path is taken by a directory before the attempt, so the state write after a healthy
  // replace must fail.
  Serve(Plan());
  const std::string statePath = updateStatePath(h_.StateDir(), "zel-node-agent");
  // A directory where the file goes: the write fails even for root.
  ASSERT_FALSE(base::MkdirAll(statePath, 0755));

  recordingHost host;
  UpdateResult result;
  base::Error err = runUpdateAttempt(base::Context::Background(), host, Request(), result);
  // The replace succeeded, so the attempt returns no error even though the state could not be
  // saved.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(Statuses(), (Lines{"download/started", "download/succeeded", "health_check/succeeded"}));
  // The unsaved state shows up only in result.StateError, and no rollback follows.
  EXPECT_FALSE(result.StateError.empty());
  EXPECT_FALSE(result.RolledBack);
  ::rmdir(statePath.c_str());
}

// What the host proves runs is the version of the plan request and of every
// record, whatever the request said; a plan whose artifact already runs is
// completed without a download or a replace, once.
TEST_F(UpdateAttemptTest, WhatRunsIsTheVersionReportedAndAPlanAlreadyRunningIsNotApplied) {
  // Digest of the bytes Plan() pins; a host reporting this digest claims the plan's artifact is
  // already in place.
  const std::string digest = base::Sha256Hex(kArtifact);
  struct Case {
    const char* name;
    RunningArtifact running{};
    bool alreadyRuns = true;
    // Expected current_version of the plan query, which can differ from the request's 1.0.0.
    std::string asked;                // current_version of the plan request
    std::string issuedFor = "1.0.0";  // the signed plan's current_version
    Lines steps;
    Lines statuses;
    std::string reported;  // current_version of every record
    // Expected value of result.AlreadyRunning.
    bool already = false;
  };
  const Lines applied = {"complete", "describe", "authorize", "read_current", "load",
                         "apply",    "health",   "succeeded", "finish"};
  // When the host proves nothing, the request's 1.0.0 is asked and reported. A proven 1.5.0
  // replaces it in the query and in every record. A running digest equal to the plan's, once
  // AlreadyRuns confirms it, turns the plan into a no-op with no download and reports 2.0.0. When
  // AlreadyRuns denies it, the update is applied as usual and 1.0.0 is reported.
  const std::vector<Case> cases = {
      {.name = "the host cannot tell: the request's version",
       .asked = "1.0.0",
       .steps = applied,
       .statuses = {"download/started", "download/succeeded", "health_check/succeeded"},
       .reported = "1.0.0"},
      {.name = "a version the host proves outranks the request's",
       .running = {.Version = "1.5.0", .SHA256 = base::Sha256Hex("1.5.0 bytes")},
       .asked = "1.5.0",
       .issuedFor = "1.5.0",
       .steps = applied,
       .statuses = {"download/started", "download/succeeded", "health_check/succeeded"},
       .reported = "1.5.0"},
      {.name = "the plan's artifact runs: nothing downloaded or applied",
       .running = {.SHA256 = digest},
       .asked = "1.0.0",
       .steps = {"complete", "describe", "already_runs"},
       .statuses = {"plan/noop"},
       .reported = "2.0.0",
       .already = true},
      {.name = "the plan's artifact is in place but not up: applied as usual",
       .running = {.SHA256 = digest},
       .alreadyRuns = false,
       .asked = "1.0.0",
       .steps = {"complete", "describe", "already_runs", "authorize", "read_current", "load", "apply", "health",
                 "succeeded", "finish"},
       .statuses = {"download/started", "download/succeeded", "health_check/succeeded"},
       .reported = "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(h_.sim().Paths().StatusLog, "", 0644));
    ::unlink(updateStatePath(h_.StateDir(), "zel-node-agent").c_str());
    NodeUpdatePlan plan = Plan();
    // The signed plan's current_version is set apart from the asked one, so the 1.5.0 case gets a
    // plan issued for 1.5.0.
    plan.CurrentVersion = c.issuedFor;
    Serve(plan);
    // Counts are taken before the attempt, so at(asked) is this attempt's plan query and the
    // difference below counts only its downloads.
    const size_t asked = h_.PlanQueryValues("current_version").size();
    const size_t downloads = h_.sim().ArtifactRequests();
    recordingHost host;
    host.running = c.running;
    host.alreadyRuns = c.alreadyRuns;
    UpdateResult result;
    base::Error err = runUpdateAttempt(base::Context::Background(), host, Request(), result);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(h_.PlanQueryValues("current_version").at(asked), c.asked);
    EXPECT_EQ(host.steps, c.steps);
    EXPECT_EQ(Statuses(), c.statuses);
    // Every status body must carry the same current_version.
    for (const base::json::Value& body : h_.StatusBodies()) EXPECT_EQ(body.Find("current_version")->Text(), c.reported);
    EXPECT_EQ(result.AlreadyRunning, c.already);
    // recordingHost never sets Replaced, so it stays false even where Apply ran.
    EXPECT_FALSE(result.Replaced);
    EXPECT_EQ(h_.sim().ArtifactRequests() - downloads, c.already ? 0u : 1u);
    // Whether applied or already running, the stored state names 2.0.0.
    EXPECT_EQ(StoredVersion(), "2.0.0") << "the state names what runs now";
    if (c.already) {
      // Only the already-running case marks its no-op payload with already_running true.
      EXPECT_EQ(base::json::Encode(*h_.StatusBodies().at(0).Find("payload")->Find("already_running")), "true");
    }
  }
}

// The stored update reaches the host as the signed target and digest; a
// no-op plan keeps it when it is what proves the running version, and
// writes its own state otherwise.
TEST_F(UpdateAttemptTest, StoredUpdateReachesTheHostAndANoopKeepsTheProofOfWhatRuns) {
  // The first attempt applies the 2.0.0 update and stores it, so later attempts have a stored
  // update to hand to Running.
  Serve(Plan());
  recordingHost first;
  UpdateResult result;
  ASSERT_FALSE(runUpdateAttempt(base::Context::Background(), first, Request(), result));
  // On the first attempt Running got no stored update.
  EXPECT_EQ(first.storedSeen, "") << "nothing stored before the first update";

  // A no-op with no target version and no artifact, served on top of the stored update.
  NodeUpdatePlan noop = Plan();
  noop.Action = "noop";
  noop.Reason = "current";
  noop.TargetVersion = "";
  noop.Artifact.reset();
  Serve(noop);
  // The proven pass runs first and keeps the stored update, so the second pass still starts from a
  // stored "update" state before writing its own.
  for (bool proven : {true, false}) {
    SCOPED_TRACE(proven ? "the stored update proves what runs" : "what runs is proven otherwise");
    recordingHost host;
    // FromState says the running version was proven by the stored update.
    host.running = {.Version = "2.0.0", .FromState = proven};
    ASSERT_FALSE(runUpdateAttempt(base::Context::Background(), host, Request(), result));
    auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state->CurrentVersion, "2.0.0");
    // A no-op keeps the stored update's "update" action when that update is the proof, and writes
    // a "noop" state otherwise.
    EXPECT_EQ(state->PlanAction, proven ? "update" : "noop");
    if (proven) {
      // Running received the stored version and the digest of kArtifact, the signed target of the
      // first update.
      EXPECT_EQ(host.storedSeen, "2.0.0@" + base::Sha256Hex(kArtifact));
    }
  }
}

// While another attempt holds the node's lock, a second one waits its time,
// then fails naming the holder, before the host has read or repaired anything.
TEST_F(UpdateAttemptTest, SecondAttemptOnALockedNodeTouchesNothing) {
  Serve(Plan());
  UpdateLock held;
  // The test process itself holds the node's lock under the holder name "first".
  ASSERT_FALSE(UpdateLock::Acquire(base::Context::Background(), h_.StateDir(), "first", 1s, &held));
  recordingHost host;
  UpdateRequest request = Request();
  // The second attempt waits only 200 ms for the lock.
  request.LockWait = 200ms;
  UpdateResult result;
  base::Error err = runUpdateAttempt(base::Context::Background(), host, request, result);
  // The holder shown is this process's pid, because the same process took the lock.
  EXPECT_EQ(err ? err.message() : "",
            "another update of unit-1 is in progress (pid " + std::to_string(::getpid()) + ")");
  // Neither a host step nor a status report happens before the lock is taken.
  EXPECT_EQ(host.steps, Lines{});
  EXPECT_EQ(Statuses(), Lines{});

  // Released, the next attempt goes ahead; a dry run never needs the lock.
  held = UpdateLock{};
  // held was replaced by an empty UpdateLock just before, which releases it; the same request with
  // its 200 ms wait now goes ahead and stores 2.0.0.
  ASSERT_FALSE(runUpdateAttempt(base::Context::Background(), host, request, result));
  EXPECT_EQ(StoredVersion(), "2.0.0");
}

}  // namespace
}  // namespace zel::hostagent
