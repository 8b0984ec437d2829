// The update loop driven by a scripted host and a clock that jumps, so runs,
// waits and log lines can be checked without sleeping.
#include "hostagent/update/update_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "base/files.h"
#include "hostagent/update/internal.h"
#include "sign/signing.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Stands in for the loop's wait clock so that a sleep jumps time straight to its deadline. Tests
// can then read the total waited from Elapsed() without real delays.
class JumpClock final : public WaitClock {
 public:
  base::Clock::time_point Now() override { return now_; }
  // Returns false without moving time when the context is already done. Otherwise it jumps to t,
  // runs the hook, and reports whether the context is still live, so a hook that cancels turns
  // this same sleep into an interrupted one.
  bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
    if (ctx.Done()) return false;
    // A deadline in the past leaves now_ where it is, so simulated time never runs backwards.
    if (t > now_) now_ = t;
    // The hook gets time since start_, not the absolute point. For example, after the first 5 s
    // tick of a wait it is called with 5s, which lets a test drop a trigger or cancel at a chosen
    // moment.
    if (at) at(now_ - start_);
    return !ctx.Done();
  }
  // The sum of every forward jump since construction, which is the total time the loop spent
  // waiting.
  std::chrono::nanoseconds Elapsed() const { return now_ - start_; }
  // An optional hook run after each sleep step. It is empty unless a test sets it.
  std::function<void(std::chrono::nanoseconds)> at;

 private:
  // Both start_ and now_ begin at the same fixed point 1000 h past the clock's epoch, so Elapsed()
  // starts at zero.
  base::Clock::time_point start_ = base::Clock::time_point(1000h);
  base::Clock::time_point now_ = start_;
};

// Script plays one scripted outcome per attempt (the last one repeats) and
// records what the loop did, in order.
struct Script {
  // A default Outcome has a default error, which the runs here treat as success, and an empty
  // result. That is also what an empty queue plays.
  struct Outcome {
    base::Error err{};
    UpdateResult result{};
  };
  // Outcomes for the node-agent step and the host-agent step, consumed one per call by Take.
  std::deque<Outcome> node, host;
  // Records "refresh", "node" and "host" in call order, so tests can check the exact sequence of
  // steps within and across runs.
  Lines events;
  // Copies of each request handed to the steps, so tests can see how the loop carried versions and
  // fields from one run to the next.
  std::vector<UpdateRequest> nodeRequests;
  std::vector<HostAgentUpdateRequest> hostRequests;

  // Pops only while more than one outcome remains, so the last outcome repeats forever. For
  // example, {A, B} plays A, B, B, B and so on.
  static Outcome Take(std::deque<Outcome>& q) {
    Outcome o = q.empty() ? Outcome{} : q.front();
    if (q.size() > 1) q.pop_front();
    return o;
  }
  // The returned lambdas capture this, so the Script must outlive the loop run that uses the host.
  UpdateLoopHost Host() {
    UpdateLoopHost h;
    // Echoes the request unchanged, so what Apply receives is exactly what the loop itself built
    // for that run.
    h.Refresh = [this](const base::Context&, const UpdateRequest& r) {
      events.push_back("refresh");
      return r;
    };
    // Records the request before playing the outcome, so the request is kept even for attempts
    // that fail.
    h.Apply = [this](const base::Context&, const UpdateRequest& r, UpdateResult& out) {
      events.push_back("node");
      nodeRequests.push_back(r);
      Outcome o = Take(node);
      out = o.result;
      return o.err;
    };
    return h;
  }
  // The host-agent counterpart of Apply: it logs "host", keeps the request and plays the next host
  // outcome.
  HostAgentUpdaterFunc Updater() {
    return [this](const base::Context&, const HostAgentUpdateRequest& r, UpdateResult& out) {
      events.push_back("host");
      hostRequests.push_back(r);
      Outcome o = Take(host);
      out = o.result;
      return o.err;
    };
  }
};

class UpdateLoopTest : public ::testing::Test {
 protected:
  // A baseline that passes validation: a non-blank records JSON, a state directory, a 60 s
  // interval, and the jump clock injected through c.Clock.
  UpdateLoopConfig Config() {
    UpdateLoopConfig c;
    c.Request.ClusterID = "cluster-1";
    c.Request.NodeID = "node-1";
    c.Request.StateDir = dir_.path();
    c.Request.FabricRegistryRecordsJSON = "[]";
    c.Request.CurrentVersion = "1.0.0";
    c.Interval = 60s;
    c.Logf = [this](const std::string& line) { log_.push_back(line); };
    c.Clock = &clock_;
    c.Random = [](int64_t n) { return n / 2; };  // the middle: no spread
    return c;
  }
  // Uses a background context, so only MaxRuns, a restart request or an error can end the run.
  base::Error Run(UpdateLoopConfig c) {
    return runUpdateLoop(base::Context::Background(), std::move(c), script_.Host());
  }

  // A fully applied node update to target. Setting rolledBack marks it as undone afterwards, which
  // the loop must not treat as the new current version.
  static UpdateResult Updated(std::string target, bool rolledBack = false) {
    return UpdateResult{.Action = "update",
                        .Reason = "release",
                        .TargetVersion = std::move(target),
                        .ContainerName = "zel-node-agent",
                        .Loaded = true,
                        .Replaced = true,
                        .RolledBack = rolledBack};
  }

  // A temporary state directory. Its path is logged in the waiting lines and holds the identity
  // and trigger files.
  testsupport::TempDir dir_;
  // Lives in the fixture because Config() stores a pointer to it.
  JumpClock clock_;
  Script script_;
  // Every line the loop writes through Logf, in order.
  Lines log_;
};

TEST_F(UpdateLoopTest, SettingsAreCheckedBeforeAnyAttempt) {
  struct Case {
    const char* name;
    std::function<void(UpdateLoopConfig&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"negative interval", [](UpdateLoopConfig& c) { c.Interval = -1s; }, "update loop interval must not be negative"},
      {"negative initial delay", [](UpdateLoopConfig& c) { c.InitialDelay = -1ns; },
       "update loop initial delay must not be negative"},
      {"jitter above 1", [](UpdateLoopConfig& c) { c.Jitter = 1.5; }, "update loop jitter must be between 0 and 1"},
      {"jitter below 0", [](UpdateLoopConfig& c) { c.Jitter = -0.01; }, "update loop jitter must be between 0 and 1"},
      {"jitter not a number", [](UpdateLoopConfig& c) { c.Jitter = std::nan(""); },
       "update loop jitter must be between 0 and 1"},
      {"host-agent updating without an updater",
       [](UpdateLoopConfig& c) {
         c.HostAgentUpdateEnabled = true;
         c.HostAgentUpdater = nullptr;
       },
       "host agent update is enabled but no host agent updater is available"},
      {"request that does not validate", [](UpdateLoopConfig& c) { c.Request.FabricRegistryRecordsJSON = " "; },
       "missing required update settings: fabric-registry-records-json"},
  };
  // Each case edits a valid config in exactly one way, so the message it gets shows which check
  // rejected it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the count below only sees this case's attempts.
    script_.events.clear();
    UpdateLoopConfig cfg = Config();
    c.edit(cfg);
    EXPECT_EQ(Run(cfg).message(), c.want);
    // No "node" event means validation ended the run before the first attempt.
    EXPECT_EQ(std::count(script_.events.begin(), script_.events.end(), "node"), 0);
  }
  // Jitter exactly 1 is allowed.
  UpdateLoopConfig cfg = Config();
  // The upper bound is inclusive. MaxRuns 1 makes this run end after a single attempt.
  cfg.Jitter = 1;
  cfg.MaxRuns = 1;
  EXPECT_FALSE(Run(cfg));
}

TEST_F(UpdateLoopTest, MaxRunsTwoLogsTwoLinesAndWaitsTheDefaultHourOnce) {
  // Run 1 updates to 1.1.0. Run 2, and any later run, reports nothing to do.
  script_.node = {{.result = Updated("1.1.0")}, {.result = UpdateResult{.Action = "none", .Reason = "current"}}};
  UpdateLoopConfig cfg = Config();
  // Zero selects the loop's default wait, which the elapsed check below shows to be one hour.
  cfg.Interval = 0s;  // one hour
  cfg.MaxRuns = 2;
  ASSERT_FALSE(Run(cfg));
  EXPECT_EQ(log_, (Lines{"update_loop run=1 action=update reason=release target=1.1.0 container=zel-node-agent "
                         "loaded=true replaced=true rolled_back=false",
                         "update_loop run=2 action=none reason=current target= container= loaded=false "
                         "replaced=false rolled_back=false"}));
  // There are two runs but only one wait: no sleep follows the last permitted run.
  EXPECT_EQ(clock_.Elapsed(), 1h);
  // The successful update is the next run's current version; each run re-reads the host first.
  ASSERT_EQ(script_.nodeRequests.size(), 2u);
  EXPECT_EQ(script_.nodeRequests[0].CurrentVersion, "1.0.0");
  EXPECT_EQ(script_.nodeRequests[1].CurrentVersion, "1.1.0");
  // Two refreshes come before the first attempt and one before each later attempt.
  EXPECT_EQ(script_.events, (Lines{"refresh", "refresh", "node", "refresh", "node"}));
}

TEST_F(UpdateLoopTest, RolledBackUpdateKeepsTheVersionAndInitialDelayIsSlept) {
  // Every run plays a rolled-back update to 2.0.0, since a single-outcome queue repeats.
  script_.node = {{.result = Updated("2.0.0", /*rolledBack=*/true)}};
  UpdateLoopConfig cfg = Config();
  cfg.InitialDelay = 10s;
  cfg.MaxRuns = 2;
  ASSERT_FALSE(Run(cfg));
  // The initial delay is slept once before run 1, then one 60 s interval before run 2. Random's
  // midpoint keeps the interval exact.
  EXPECT_EQ(clock_.Elapsed(), 10s + 60s);
  // A rolled-back target is discarded, so run 2 still reports the original version.
  EXPECT_EQ(script_.nodeRequests[1].CurrentVersion, "1.0.0");
}

TEST_F(UpdateLoopTest, FailuresContinueUnlessStopOnError) {
  const base::Error boom = base::Error::New("download failed: boom");
  // A single queued error, so every attempt fails the same way.
  script_.node = {{.err = boom}};
  UpdateLoopConfig cfg = Config();
  cfg.MaxRuns = 1;
  EXPECT_FALSE(Run(cfg));  // the limit ends the loop with success even after a failure
  EXPECT_EQ(log_, (Lines{"update_loop run=1 status=failed error=download failed: boom"}));

  log_.clear();
  script_.events.clear();
  cfg = Config();
  // With StopOnError the loop returns the attempt's own error instead of logging it and going on.
  cfg.StopOnError = true;
  cfg.HostAgentUpdateEnabled = true;
  cfg.HostAgentUpdater = script_.Updater();
  EXPECT_EQ(Run(cfg).message(), "download failed: boom");
  EXPECT_EQ(std::count(script_.events.begin(), script_.events.end(), "host"), 0);  // stopped before it
}

TEST_F(UpdateLoopTest, NodeNotEnrolledWaitsAndRetriesWithoutTheHostAgentStep) {
  // The error is wrapped, so the loop must recognise the not-ready identity error through
  // wrapping.
  script_.node = {{.err = ErrNodeIdentityNotReady.Wrap("resolve")}, {.result = Updated("1.1.0")}};
  script_.host = {{.result = UpdateResult{.Action = "none"}}};
  UpdateLoopConfig cfg = Config();
  cfg.MaxRuns = 2;
  cfg.HostAgentUpdateEnabled = true;
  cfg.HostAgentUpdater = script_.Updater();
  ASSERT_FALSE(Run(cfg));
  // The waiting line names the state directory where the identity is expected.
  EXPECT_EQ(log_[0], "update_loop run=1 status=waiting_for_node_identity state_dir=" + dir_.path());
  // There are three lines: the waiting line for run 1, then the node and host lines for run 2. The
  // waiting run skips the host step entirely.
  EXPECT_EQ(log_.size(), 3u);
  EXPECT_EQ(script_.events, (Lines{"refresh", "refresh", "node", "refresh", "node", "host"}));
  // A waiting run still costs one full interval before the retry.
  EXPECT_EQ(clock_.Elapsed(), 60s);

  // With the limit reached on a waiting run, the loop ends there.
  log_.clear();
  // Unwrapped this time, and it repeats on every attempt.
  script_.node = {{.err = ErrNodeIdentityNotReady}};
  cfg.MaxRuns = 1;
  // Ending on a waiting run is still a success, with just its one waiting line logged.
  EXPECT_FALSE(Run(cfg));
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(UpdateLoopTest, HostAgentStepFollowsEveryNodeAttempt) {
  // Run 1 updates. Runs 2 and 3 both fail, because the last outcome repeats.
  script_.node = {{.result = Updated("1.1.0")}, {.err = base::Error::New("inspect failed")}};
  // Host outcomes per run: an update, a not-ready identity, then a failure. The host step runs
  // after the node step even when the node step failed.
  script_.host = {{.result = UpdateResult{.Action = "update",
                                          .Reason = "r",
                                          .TargetVersion = "0.3.0",
                                          .NewImage = "/usr/local/bin/zel-host-agent",
                                          .Replaced = true}},
                  {.err = ErrNodeIdentityNotReady},
                  {.err = base::Error::New("self update failed")}};
  UpdateLoopConfig cfg = Config();
  cfg.MaxRuns = 3;
  // These request fields are copied into the host-agent request, except Channel, where the host
  // agent keeps its own value.
  cfg.Request.MeshRegion = "eu";
  cfg.Request.Channel = "beta";
  cfg.Request.OS = "linux";
  cfg.Request.Arch = "arm64";
  cfg.HostAgentUpdateEnabled = true;
  cfg.HostAgentUpdater = script_.Updater();
  // The host agent's own request. Its records JSON is overridden by the node request's records,
  // while its channel and current version are kept.
  cfg.HostAgentUpdateRequest = {.FabricRegistryRecordsJSON = "[\"own\"]",
                                .CurrentVersion = "0.2.0",
                                .Channel = "stable",
                                .BinaryPath = "/usr/local/bin/zel-host-agent"};
  ASSERT_FALSE(Run(cfg));
  // Each run is one refresh, the node step, then the host step, with one extra refresh before run
  // 1.
  EXPECT_EQ(script_.events,
            (Lines{"refresh", "refresh", "node", "host", "refresh", "node", "host", "refresh", "node", "host"}));
  EXPECT_EQ(log_, (Lines{
                      "update_loop run=1 action=update reason=release target=1.1.0 container=zel-node-agent "
                      "loaded=true replaced=true rolled_back=false",
                      "host_agent_update_loop run=1 action=update reason=r target=0.3.0 "
                      "binary=/usr/local/bin/zel-host-agent replaced=true restart_needed=false",
                      "update_loop run=2 status=failed error=inspect failed",
                      "host_agent_update_loop run=2 status=waiting_for_node_identity state_dir=" + dir_.path(),
                      "update_loop run=3 status=failed error=inspect failed",
                      "host_agent_update_loop run=3 status=failed error=self update failed",
                  }));
  // One host request per run, since the host step followed every node attempt, including the
  // failed ones.
  ASSERT_EQ(script_.hostRequests.size(), 3u);
  const HostAgentUpdateRequest& first = script_.hostRequests[0];
  EXPECT_EQ(first.ClusterID, "cluster-1");
  EXPECT_EQ(first.NodeID, "node-1");
  EXPECT_EQ(first.StateDir, dir_.path());
  EXPECT_EQ(first.MeshRegion, "eu");
  EXPECT_EQ(first.Channel, "stable");  // its own value stays
  EXPECT_EQ(first.OS, "linux");
  EXPECT_EQ(first.Arch, "arm64");
  EXPECT_EQ(first.FabricRegistryRecordsJSON, "[]");  // the node agent's records win when set
  // No install type was set on either request, so the merged request falls back to "linux_binary".
  EXPECT_EQ(first.InstallType, "linux_binary");
  EXPECT_EQ(first.CurrentVersion, "0.2.0");
  // The host agent's update is its current version from then on.
  EXPECT_EQ(script_.hostRequests[1].CurrentVersion, "0.3.0");
}

TEST_F(UpdateLoopTest, RestartNeededEndsTheLoopRightAfterItsLine) {
  // Every host run asks for a restart. Node runs play the default empty result.
  script_.host = {{.result = UpdateResult{.Action = "update", .TargetVersion = "0.3.0", .RestartNeeded = true}}};
  UpdateLoopConfig cfg = Config();
  cfg.MaxRuns = 0;  // no limit: only the restart ends it
  cfg.HostAgentUpdateEnabled = true;
  cfg.HostAgentUpdater = script_.Updater();
  ASSERT_FALSE(Run(cfg));
  // Two lines: the node line, then the host line that asked for the restart. Nothing is logged
  // after it.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1],
            "host_agent_update_loop run=1 action=update reason= target=0.3.0 binary= replaced=false "
            "restart_needed=true");
  // The loop stopped before sleeping even once, because no initial delay was set.
  EXPECT_EQ(clock_.Elapsed(), 0s);
}

// Checks how hostAgentLoopRequest merges a node request into the host agent's own request. A blank
// field counts as missing, and the install type is derived from the node's when the host agent has
// none.
TEST(HostAgentLoopRequestTest, BlankFieldsAndInstallType) {
  struct Case {
    const char* name;
    std::string node_install_type;
    std::string own_install_type;
    std::string want;
  };
  // The node's install type is trimmed first. "windows_service" maps to "windows_binary" and the
  // other values shown map to "linux_binary". A non-empty own value is never replaced.
  const std::vector<Case> cases = {
      {"windows service node agent", " windows_service ", "", "windows_binary"},
      {"docker node agent", "docker", "", "linux_binary"},
      {"linux node agent", "linux_binary", "", "linux_binary"},
      {"own install type kept", "windows_service", "custom", "custom"},
  };
  for (const auto& c : cases) {
    // The node supplies a cluster id but only blank records.
    UpdateRequest node{.ClusterID = "c", .FabricRegistryRecordsJSON = " ", .InstallType = c.node_install_type};
    // The base's blank cluster id should be filled from the node, while its records should survive
    // the node's blank value.
    HostAgentUpdateRequest base{
        .ClusterID = " ", .FabricRegistryRecordsJSON = "[own]", .InstallType = c.own_install_type};
    const HostAgentUpdateRequest r = hostAgentLoopRequest(base, node);
    EXPECT_EQ(r.InstallType, c.want) << c.name;
    EXPECT_EQ(r.ClusterID, "c") << c.name;                      // blank counts as missing
    EXPECT_EQ(r.FabricRegistryRecordsJSON, "[own]") << c.name;  // a blank node value does not replace
  }
}

TEST_F(UpdateLoopTest, FailedAttemptIsRecordedInTheTriggerAndRescueIntent) {
  // Pins the identity to a fresh authority key, then stores a trigger and a rescue intent signed
  // by it. The loop's later rewrite must keep both verifiable.
  auto key = sign::GenerateAuthorityKey();
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(base::WriteFile(
      dir_.File("identity.json"),
      sign::IdentityJSON({.node_id = "node-1", .cluster_id = "cluster-1", .authority_key_b64 = key->PublicKeyB64()}),
      0600));
  sign::HintParams hint{.cluster_id = "cluster-1", .node_id = "node-1", .generation = "g1"};
  auto trigger = sign::MakeSignedTrigger(*key, hint);
  ASSERT_TRUE(trigger.ok());
  ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), *trigger));
  // The rescue intent gets its own generation and a signed reason, which the failure record must
  // leave alone.
  hint.generation = "r1";
  hint.reason = "operator_rescue";
  auto intent = sign::MakeSignedRescueIntent(*key, hint);
  ASSERT_TRUE(intent.ok());
  ASSERT_FALSE(SaveUpdateRescueIntent(dir_.path(), *intent));

  // The padding shows the error is trimmed before it is stored in the trigger.
  script_.node = {{.err = base::Error::New("  health check failed  ")}};
  UpdateLoopConfig cfg = Config();
  cfg.MaxRuns = 1;
  ASSERT_FALSE(Run(cfg));
  auto t = loadUpdateTrigger(dir_.path());
  ASSERT_TRUE(t.ok()) << t.error().message();  // still verifies
  // The wake step is recorded as started, with the failure stored beside it. The local launch
  // itself is marked failed.
  EXPECT_EQ(t->WakeStatus, "started");
  EXPECT_EQ(t->WakeError, "health check failed");
  EXPECT_EQ(t->LocalLaunchStatus, "failed");
  EXPECT_EQ(t->LocalLaunchError, "health check failed");
  auto i = loadUpdateRescueIntent(dir_.path());
  ASSERT_TRUE(i.ok()) << i.error().message();
  EXPECT_EQ(i->Reason, "operator_rescue");  // a signed reason is not overwritten
}

TEST_F(UpdateLoopTest, NewTriggerCutsTheSleepAndCancellationEndsIt) {
  auto key = sign::GenerateAuthorityKey();
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(base::WriteFile(
      dir_.File("identity.json"),
      sign::IdentityJSON({.node_id = "node-1", .cluster_id = "cluster-1", .authority_key_b64 = key->PublicKeyB64()}),
      0600));
  // An hour's interval, which only a new trigger can cut short within this test.
  UpdateLoopConfig cfg = Config();
  cfg.Interval = 1h;
  cfg.MaxRuns = 2;
  // Zero spread and a zero draw make the wait exactly one interval, so any shorter elapsed time
  // comes from the trigger.
  cfg.Random = [](int64_t) { return 0; };
  cfg.Jitter = 0;
  // The wait looks at the trigger every 5 s: one signed with a new
  // generation by the 10 s tick ends an hour's sleep there.
  clock_.at = [&](std::chrono::nanoseconds elapsed) {
    // The trigger is only written at the 10 s tick, so the 5 s tick sees nothing new and keeps
    // waiting.
    if (elapsed == 10s) {
      auto t = sign::MakeSignedTrigger(*key, {.cluster_id = "cluster-1", .node_id = "node-1", .generation = "g2"});
      ASSERT_TRUE(t.ok());
      ASSERT_FALSE(SaveUpdateTrigger(dir_.path(), *t));
    }
  };
  ASSERT_FALSE(Run(cfg));
  // Ten seconds total: the new generation ended the wait, and run 2 then hit MaxRuns without
  // sleeping again.
  EXPECT_EQ(clock_.Elapsed(), 10s);

  // Cancelled during the sleep: the context's error.
  base::Context ctx = base::Context::Background().WithCancel();
  // Cancels on the first sleep tick. SleepUntil's re-check then reports the wait as interrupted.
  clock_.at = [&](std::chrono::nanoseconds) { ctx.Cancel(); };
  // No run limit, so cancellation is the only way this call can return.
  cfg.MaxRuns = 0;
  // The loop returns the context's cancellation error rather than success.
  EXPECT_TRUE(base::Is(runUpdateLoop(ctx, cfg, script_.Host()), base::ErrCanceled));
}

}  // namespace
}  // namespace zel::hostagent
