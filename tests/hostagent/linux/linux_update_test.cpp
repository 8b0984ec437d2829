// The Linux node-agent update without systemd: the runtime rewrite of the
// environment files and the updater unit under a scratch root, and
// ApplyUpdate against the control-plane simulator over real QUIC with a
// recording stand-in for systemctl. The same update runs in a real systemd
// in tests/e2e/update_linux_systemd_test.cpp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/linux/internal.h"
#include "hostagent/linux/linux.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_attempt.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_state.h"
#include "sign/signing.h"
#include "support/fake_runner.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel::hostagent {
namespace {

using testsupport::FakeRunner;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

constexpr char kUnit[] = "zel-node-agent-edge-1.service";
constexpr char kUpdaterUnit[] = "zel-host-agent-updater-edge-1.service";
// The bytes served as the artifact and expected in place of the executable after a successful
// update; the plan's signed digest and size are made from them, so a different served text fails
// the download checks.
constexpr char kExecutable[] = "node agent executable, version 2.0.0";
// A value holding what environment-file quoting must carry.
const std::string kJoinTokenLine = R"(ZEL_JOIN_TOKEN="jt-50% \$HOME \"q\"")";

// Only permission bits are kept, since 07777 drops the file-type bits; a path that cannot be
// stat'ed yields 0, which fails every mode check below rather than aborting the test.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A missing or unreadable file reads as empty, so comparing with an empty string also stands for
// absence, as for the staged copy once it has been renamed.
std::string ReadOrEmpty(const std::string& path) { return base::ReadFile(path).value_or(""); }

// InstantClock never sleeps for real: each wait moves its time on and is
// recorded.
struct InstantClock final : WaitClock {
  // Time starts at the clock's zero point; only the distances waited matter to the tests.
  base::Clock::time_point now{};
  std::vector<std::chrono::nanoseconds> waits{};
  base::Clock::time_point Now() override { return now; }
  // A deadline at or before now records no wait and leaves the time as it is; the result is false
  // once the context is done, whatever the deadline.
  bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
    if (t > now) {
      waits.push_back(t - now);
      now = t;
    }
    return !ctx.Done();
  }
};

// kShow is the call as CallLines renders it and kShowArgs the argument list FakeRunner matches
// replies against; both list the properties in the order waitLinuxUnitHealthy passes them.
const std::string kShow =
    "systemctl show --property=ActiveState,SubState,NRestarts,InvocationID,"
    "ActiveEnterTimestampMonotonic,MainPID " +
    std::string("zel-node-agent-edge-1.service");
const Lines kShowArgs = {"show",
                         "--property=ActiveState,SubState,NRestarts,InvocationID,ActiveEnterTimestampMonotonic,MainPID",
                         "zel-node-agent-edge-1.service"};

// Unit is what `systemctl show` prints for one run of the unit, in
// systemd's own order of the properties.
FakeRunner::Reply Unit(const std::string& active, const std::string& sub, int restarts = 0,
                       const std::string& invocation = "inv1", const std::string& entered = "1000", int pid = 42) {
  // The defaults describe one stable run (invocation inv1, entered at 1000, main process 42, no
  // restarts); a change to any of these between two answers is what the health check reads as a
  // restart.
  return FakeRunner::Ok("MainPID=" + std::to_string(pid) + "\nNRestarts=" + std::to_string(restarts) +
                        "\nActiveState=" + active + "\nSubState=" + sub + "\nActiveEnterTimestampMonotonic=" + entered +
                        "\nInvocationID=" + invocation + "\n");
}
FakeRunner::Reply Running() { return Unit("active", "running"); }

// The slug is the trimmed unit name without a zel-node-agent- prefix and a .service suffix; the
// updater unit name is lowered with underscores turned into hyphens, so Edge_2 gives
// zel-host-agent-updater-edge-2.service while the environment path keeps Edge_2, and an empty slug
// empties the environment path and the updater unit name.
TEST(LinuxRuntimeFilesTest, SlugFromTheUnitName) {
  struct Case {
    const char* unit;
    std::string slug, env, updaterUnit;
  };
  const std::vector<Case> cases = {
      {"zel-node-agent-edge-1.service", "edge-1", "/etc/zel/edge-1/zel-node-agent.env",
       "zel-host-agent-updater-edge-1.service"},
      {"  zel-node-agent-edge-1.service ", "edge-1", "/etc/zel/edge-1/zel-node-agent.env",
       "zel-host-agent-updater-edge-1.service"},
      {"custom-agent.service", "custom-agent", "/etc/zel/custom-agent/zel-node-agent.env",
       "zel-host-agent-updater-custom-agent.service"},
      {"zel-node-agent-Edge_2", "Edge_2", "/etc/zel/Edge_2/zel-node-agent.env",
       "zel-host-agent-updater-edge-2.service"},
      {"zel-node-agent-.service", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    const LinuxRuntimeFiles f = linuxRuntimeFiles(c.unit);
    EXPECT_EQ(f.Slug, c.slug);
    EXPECT_EQ(f.EnvPath, c.env);
    EXPECT_EQ(f.UpdaterUnitName, c.updaterUnit);
    if (!c.slug.empty()) {
      EXPECT_EQ(f.UpdaterEnvPath, "/etc/zel/" + c.slug + "/zel-host-agent-updater.env");
      EXPECT_EQ(f.UpdaterUnitPath, "/etc/systemd/system/" + c.updaterUnit);
    }
  }
  // The second argument is a root every path is placed under, which lets the rewrite tests work in
  // a scratch directory.
  EXPECT_EQ(linuxRuntimeFiles(kUnit, "/scratch").UpdaterUnitPath,
            "/scratch/etc/systemd/system/zel-host-agent-updater-edge-1.service");
}

// A node as install-linux leaves it, under a scratch root.
class LinuxRuntimeRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories an install leaves, all under the scratch root, with the state directory
    // created 0700.
    files_ = linuxRuntimeFiles(kUnit, root_.path());
    ASSERT_FALSE(base::MkdirAll(root_.File("etc/zel/edge-1"), 0755));
    ASSERT_FALSE(base::MkdirAll(root_.File("etc/systemd/system"), 0755));
    ASSERT_FALSE(base::MkdirAll(root_.File("state"), 0700));
  }
  // The node agent's file holds the join-token line first and the records second, the updater's
  // file only the records, both 0600, with the updater unit 0644, so the checks after a rewrite
  // can prove other lines and modes are kept.
  void WriteNode(const std::string& records, const std::string& updaterUnit) {
    auto quoted = envFileQuote(records);
    ASSERT_TRUE(quoted.ok());
    ASSERT_FALSE(
        base::WriteFile(files_.EnvPath, kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + *quoted + "\n", 0600));
    ASSERT_FALSE(base::WriteFile(files_.UpdaterEnvPath, "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + *quoted + "\n", 0600));
    ASSERT_FALSE(base::WriteFile(files_.UpdaterUnitPath, updaterUnit, 0644));
  }
  // Builds an updater unit around the given ExecStart; withEnvFile adds the EnvironmentFile line
  // an up-to-date unit has instead of records on its command line.
  static std::string Unit(const std::string& execStart, bool withEnvFile) {
    return "[Unit]\nDescription=ZEL host-agent updater for edge-1\n\n[Service]\nType=simple\n" +
           std::string(withEnvFile ? "EnvironmentFile=/etc/zel/edge-1/zel-host-agent-updater.env\n" : "") +
           "ExecStart=" + execStart + "\nRestart=always\nRestartSec=30\n\n[Install]\nWantedBy=multi-user.target\n";
  }
  // Returns whether the rewrite restarted anything, and through nodeRestarted whether the
  // node-agent unit was among them; only the plan's records vary between calls.
  base::Result<bool> Rewrite(const std::string& records, bool* nodeRestarted = nullptr) {
    UpdateRequest request{.StateDir = root_.File("state"), .SystemdUnitName = kUnit};
    NodeUpdatePlan plan{.ClusterID = " c1 ", .NodeID = "n1", .Product = "zel-node-agent"};
    plan.FabricRegistryRecords = records;
    return rewriteLinuxControlPlaneRuntime(base::Context::Background(), runner_, request, plan, root_.path(),
                                           nodeRestarted);
  }

  TempDir root_;
  LinuxRuntimeFiles files_;
  FakeRunner runner_;
};

const std::string kOld = R"(["old"])";
const std::string kNew = R"([{"note":"new 50% $X \"q\""}])";
// kQuotedNew is envFileQuote(kNew) worked by hand: each double quote gains a backslash and each
// existing backslash doubles, so \"q\" turns into \\\"q\\\", the dollar becomes \$ and the percent
// stays.
const std::string kQuotedNew = R"("[{\"note\":\"new 50% \$X \\\"q\\\"\"}]")";
const std::string kNewExec = "/opt/zel/edge-1/zel-host-agent update-loop --cluster-id c1";

TEST_F(LinuxRuntimeRewriteTest, NewRecordsRewriteBothFilesAndAnOldUpdaterUnit) {
  // An updater unit of an older install carries the records on its command
  // line and reads no environment file.
  WriteNode(kOld, Unit(kNewExec + R"( --fabric-registry-records-json "[\"old\"]" --node-id n1)", false));
  bool nodeRestarted = false;
  // nodeRestarted starts false, so the true checked below can only come from the rewrite.
  auto r = Rewrite(kNew, &nodeRestarted);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(nodeRestarted);
  // Only the records line changes; the join-token line before it is kept byte for byte.
  EXPECT_EQ(ReadOrEmpty(files_.EnvPath), kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kQuotedNew + "\n");
  EXPECT_EQ(ReadOrEmpty(files_.UpdaterEnvPath), "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kQuotedNew + "\n");
  EXPECT_EQ(FileMode(files_.EnvPath), 0600u);
  EXPECT_EQ(FileMode(files_.UpdaterEnvPath), 0600u);
  // The option goes, its neighbours stay (the blank left between them is
  // nothing to systemd).
  EXPECT_EQ(ReadOrEmpty(files_.UpdaterUnitPath), Unit(kNewExec + "  --node-id n1", true));
  EXPECT_EQ(FileMode(files_.UpdaterUnitPath), 0644u);
  // No temporary file is left beside the environment file after the write.
  EXPECT_FALSE(base::FileExists(files_.EnvPath + ".tmp"));
  // The node agent before the updater: restarting the updater may end the
  // process that runs this.
  EXPECT_EQ(runner_.CallLines(), (Lines{"systemctl daemon-reload", std::string("systemctl restart ") + kUnit,
                                        std::string("systemctl restart ") + kUpdaterUnit}));

  // Applied again, nothing is left to change or restart.
  runner_.ClearCalls();
  // The files now hold kNew and the unit reads the environment file, so the second pass finds
  // nothing to do and must set nodeRestarted back to false.
  r = Rewrite(kNew, &nodeRestarted);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(nodeRestarted);
  EXPECT_EQ(runner_.CallLines(), Lines{});
}

TEST_F(LinuxRuntimeRewriteTest, WhatChangesDecidesWhatRestarts) {
  struct Case {
    const char* name;
    std::string records;  // of the plan
    bool envHasNew;       // both environment files already hold kNew
    bool oldUnit;         // the updater unit still carries the records option
    bool wantRestarted, wantNodeRestarted;
    Lines wantCalls;
  };
  const std::string node = std::string("systemctl restart ") + kUnit;
  const std::string updater = std::string("systemctl restart ") + kUpdaterUnit;
  // Rows give the plan's records, whether both files already hold kNew and whether the unit still
  // has the records option, then the expected flags and calls; a unit-only change needs a
  // daemon-reload before the updater restart, whereas a change to the environment files alone
  // restarts only the node agent with no reload.
  const std::vector<Case> cases = {
      {"no records in the plan: nothing changes", "", false, true, false, false, {}},
      {"blank records count as none", " \n ", false, true, false, false, {}},
      {"only the environment files change", kNew, false, false, true, true, {node}},
      {"only the updater unit changes: the node agent is not restarted",
       kNew,
       true,
       true,
       true,
       false,
       {"systemctl daemon-reload", updater}},
      {"everything current", kNew, true, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.ClearCalls();
    // Each row starts from fresh files, since WriteNode overwrites all three, so one row's rewrite
    // cannot leak into the next.
    const std::string oldUnit = Unit(kNewExec + R"( --fabric-registry-records-json "[\"old\"]")", false);
    const std::string newUnit = Unit(kNewExec, true);
    WriteNode(c.envHasNew ? kNew : kOld, c.oldUnit ? oldUnit : newUnit);
    const std::string envBefore = ReadOrEmpty(files_.EnvPath);
    // Set to true beforehand so rows expecting false prove the rewrite clears it.
    bool nodeRestarted = true;
    auto r = Rewrite(c.records, &nodeRestarted);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.wantRestarted);
    EXPECT_EQ(nodeRestarted, c.wantNodeRestarted);
    EXPECT_EQ(runner_.CallLines(), c.wantCalls);
    // With no records in the plan, even the outdated updater unit is left alone.
    if (base::TrimSpace(c.records).empty()) {
      EXPECT_EQ(ReadOrEmpty(files_.EnvPath), envBefore);
      EXPECT_EQ(ReadOrEmpty(files_.UpdaterUnitPath), oldUnit);
    }
  }
}

TEST_F(LinuxRuntimeRewriteTest, MissingFilesAndFailures) {
  // No environment file of the node agent: it is not created; the updater
  // file is, and only the node-agent unit is restarted (the updater unit
  // does not exist).
  auto r = Rewrite(kNew);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(base::FileExists(files_.EnvPath));
  // Appended to empty text, the line comes after an empty one.
  EXPECT_EQ(ReadOrEmpty(files_.UpdaterEnvPath), "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + kQuotedNew);
  EXPECT_EQ(FileMode(files_.UpdaterEnvPath), 0600u);
  EXPECT_EQ(runner_.CallLines(), (Lines{std::string("systemctl restart ") + kUnit}));

  // A failing daemon-reload is the rewrite's error; a failing restart is not.
  WriteNode(kOld, Unit(kNewExec + " --fabric-registry-records-json old", false));
  runner_.ClearCalls();
  // Both calls fail, yet the error names the daemon-reload, which comes before every restart in a
  // full rewrite's calls.
  runner_.On("systemctl", {"daemon-reload"}, FakeRunner::Fail("Failed to reload daemon"));
  runner_.On("systemctl", {"restart", kUnit}, FakeRunner::Fail("unit failed"));
  r = Rewrite(kNew);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("systemctl daemon-reload"), std::string::npos) << r.error().message();

  // A unit name that names no node touches nothing.
  runner_.ClearCalls();
  // A name of .service alone leaves an empty slug, so the rewrite reports no change and makes no
  // call.
  UpdateRequest request{.StateDir = root_.File("state"), .SystemdUnitName = ".service"};
  NodeUpdatePlan plan{.FabricRegistryRecords = kNew};
  r = rewriteLinuxControlPlaneRuntime(base::Context::Background(), runner_, request, plan, root_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(runner_.CallLines(), Lines{});
}

TEST(EnsureLinuxUnitActiveTest, OnlyExactlyActivePasses) {
  struct Case {
    const char* name;
    FakeRunner::Reply reply;
    std::string wantError;  // empty: passes
  };
  // The output is trimmed and must equal active exactly; a zero exit alone is not enough, and a
  // non-zero exit gives the call line, the runner's error and the output on the next line.
  const std::vector<Case> cases = {
      {"active", FakeRunner::Ok("active\n"), ""},
      {"active among blanks", FakeRunner::Ok("  active \n"), ""},
      {"exit 0 but activating", FakeRunner::Ok("activating\n"),
       "systemd unit zel-node-agent-edge-1.service is not active: activating"},
      {"exit 0 and nothing said", FakeRunner::Ok(""), "systemd unit zel-node-agent-edge-1.service is not active: "},
      {"non-zero exit", FakeRunner::Fail("failed\n", "exit status 3"),
       "systemctl is-active zel-node-agent-edge-1.service: exit status 3\nfailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.On("systemctl", {"is-active", kUnit}, c.reply);
    // A fresh runner per row, so each row records exactly one is-active call.
    base::Error err = ensureLinuxUnitActive(base::Context::Background(), runner, kUnit);
    EXPECT_EQ(err ? err.message() : "", c.wantError);
    EXPECT_EQ(runner.CallLines(), (Lines{std::string("systemctl is-active ") + kUnit}));
  }
  FakeRunner runner;
  // An empty unit name passes without any call.
  EXPECT_FALSE(ensureLinuxUnitActive(base::Context::Background(), runner, ""));
  EXPECT_EQ(runner.CallLines(), Lines{});
}

// Declared ahead because its definition follows the repair test that uses it.
Lines FilesWithPrefix(const std::string& dir, const std::string& prefix);

TEST(LinuxUnitHealthTest, RunningIsHealthyOnlyWhenItStaysUp) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<FakeRunner::Reply> shows;  // in order; the last repeats
    seconds timeout{30};
    std::string wantError{};  // empty: healthy
    size_t wantShows = 0;
    std::vector<std::chrono::nanoseconds> wantWaits{};
  };
  const std::string unit = "systemd unit zel-node-agent-edge-1.service";
  // Traces with the instant clock: a running unit is shown once, the settle time waited, then
  // shown again; activating is polled once a second; auto-restart, failed and inactive fail on the
  // first show with no wait; a 3 s timeout while starting gives shows at 0, 1, 2 and 3 s, hence
  // four shows and three waits.
  const std::vector<Case> cases = {
      {.name = "running and stays up over the settle time",
       .shows = {Running()},
       .wantShows = 2,
       .wantWaits = {kLinuxHealthSettleTime}},
      {.name = "a short timeout settles over half of it",
       .shows = {Running()},
       .timeout = seconds(4),
       .wantShows = 2,
       .wantWaits = {seconds(2)}},
      {.name = "starting first, then running",
       .shows = {Unit("activating", "start"), Unit("activating", "start"), Running()},
       .wantShows = 4,
       .wantWaits = {seconds(1), seconds(1), kLinuxHealthSettleTime}},
      {.name = "still starting at the timeout",
       .shows = {Unit("activating", "start")},
       .timeout = seconds(3),
       .wantError = unit + " is not active: activating (start)",
       .wantShows = 4,
       .wantWaits = {seconds(1), seconds(1), seconds(1)}},
      {.name = "process ended, waiting to be restarted",
       .shows = {Unit("activating", "auto-restart", 1)},
       .wantError = unit + " is not active: activating (auto-restart)",
       .wantShows = 1},
      {.name = "failed",
       .shows = {Unit("failed", "failed")},
       .wantError = unit + " is not active: failed (failed)",
       .wantShows = 1},
      {.name = "inactive (a unit systemd does not know reads so too)",
       .shows = {Unit("inactive", "dead", 0, "", "0", 0)},
       .wantError = unit + " is not active: inactive (dead)",
       .wantShows = 1},
      {.name = "restart counted during the settle time",
       .shows = {Running(), Unit("active", "running", 1)},
       .wantError = unit + " restarted while it was being checked",
       .wantShows = 2,
       .wantWaits = {kLinuxHealthSettleTime}},
      {.name = "started again during the settle time (new start timestamp)",
       .shows = {Running(), Unit("active", "running", 0, "inv1", "5000")},
       .wantError = unit + " restarted while it was being checked",
       .wantShows = 2,
       .wantWaits = {kLinuxHealthSettleTime}},
      {.name = "another invocation during the settle time",
       .shows = {Running(), Unit("active", "running", 0, "inv2")},
       .wantError = unit + " restarted while it was being checked",
       .wantShows = 2,
       .wantWaits = {kLinuxHealthSettleTime}},
      {.name = "another main process during the settle time",
       .shows = {Running(), Unit("active", "running", 0, "inv1", "1000", 77)},
       .wantError = unit + " restarted while it was being checked",
       .wantShows = 2,
       .wantWaits = {kLinuxHealthSettleTime}},
      {.name = "stopping during the settle time",
       .shows = {Running(), Unit("deactivating", "stop-sigterm")},
       .wantError = unit + " stopped running while it was being checked: deactivating (stop-sigterm)",
       .wantShows = 2,
       .wantWaits = {kLinuxHealthSettleTime}},
      {.name = "systemctl cannot answer until the timeout",
       .shows = {FakeRunner::Fail("Failed to connect to bus")},
       .timeout = seconds(2),
       .wantError = "systemctl show --property=ActiveState,SubState,NRestarts,InvocationID,"
                    "ActiveEnterTimestampMonotonic,MainPID zel-node-agent-edge-1.service: exit status 1\n"
                    "Failed to connect to bus",
       .wantShows = 3,
       .wantWaits = {seconds(1), seconds(1)}},
  };
  // Any change between the two shows in NRestarts, the start timestamp, the invocation or the main
  // process counts as a restart, and leaving active counts as stopping; a show that keeps failing
  // is retried each second until the timeout, 2 s giving three calls, and its last error is
  // returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    for (const auto& reply : c.shows) runner.On("systemctl", kShowArgs, reply);
    InstantClock clock;
    base::Error err = waitLinuxUnitHealthy(base::Context::Background(), runner, kUnit, c.timeout, clock);
    EXPECT_EQ(err ? err.message() : "", c.wantError);
    // Lines(n, kShow) is n copies of the show call, so any other systemctl verb fails the row.
    EXPECT_EQ(runner.CallLines(), Lines(c.wantShows, kShow));
    EXPECT_EQ(clock.waits, c.wantWaits);
  }

  // A signal ends the check at once: no verdict, the context's error.
  FakeRunner runner;
  runner.On("systemctl", kShowArgs, Running());
  InstantClock clock;
  // Cancelled before the call, so not a single show is made.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  base::Error err = waitLinuxUnitHealthy(ctx, runner, kUnit, std::chrono::seconds(30), clock);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), ctx.Err().message());
  EXPECT_EQ(runner.CallLines(), Lines{});
}

TEST(LinuxUnitHealthTest, ParsesShowOutputInAnyOrder) {
  // Lines are split at newlines with a carriage return stripped, unknown keys and lines without an
  // equals sign skipped, and a missing property left empty; Running needs ActiveState active and
  // SubState running, so exited is not enough.
  const LinuxUnitRunState st = parseLinuxUnitRunState(
      "InvocationID=abc\nSubState=running\nUnknown=x\nnot a property\nActiveState=active\r\nNRestarts=2\n");
  EXPECT_EQ(st.ActiveState, "active");
  EXPECT_EQ(st.SubState, "running");
  EXPECT_EQ(st.NRestarts, "2");
  EXPECT_EQ(st.InvocationID, "abc");
  EXPECT_EQ(st.ActiveEnterTimestampMonotonic, "");
  EXPECT_TRUE(st.Running());
  EXPECT_FALSE(parseLinuxUnitRunState("ActiveState=active\nSubState=exited\n").Running());
}

// The repair's comparison of the kept executable with the installed one,
// read in pieces of 64 KiB.
TEST(SameFileContentTest, ComparesEveryByteAcrossPieces) {
  // 200000 bytes make three full pieces of 65536 (196608 bytes) and a tail of 3392; byte 70000
  // falls in the second piece, which starts at 65536.
  const std::string big(200000, 'x');
  std::string lastByte = big;
  lastByte.back() = 'y';
  std::string secondPiece = big;
  secondPiece[70000] = 'y';
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  };
  // The prefix row ends exactly on a piece boundary, so a length difference must count even when
  // every compared piece matches.
  const std::vector<Case> cases = {
      {"both empty", "", "", true},
      {"equal over several pieces", big, big, true},
      {"differ in the last byte", big, lastByte, false},
      {"differ in the second piece", big, secondPiece, false},
      {"one a prefix of the other", big, big.substr(0, 65536), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFileAtomic(dir.File("a"), c.a, 0644));
    ASSERT_FALSE(base::WriteFileAtomic(dir.File("b"), c.b, 0644));
    auto same = sameFileContent(dir.File("a"), dir.File("b"));
    ASSERT_TRUE(same.ok()) << same.error().message();
    EXPECT_EQ(*same, c.want);
  }
  auto missing = sameFileContent(dir.File("a"), dir.File("none"));
  ASSERT_FALSE(missing.ok());
  // Each error names the path; a directory is refused as not a regular file.
  EXPECT_EQ(missing.error().message(), "open " + dir.File("none") + ": no such file or directory");
  auto directory = sameFileContent(dir.File("a"), dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), dir.path() + " is not a regular file");
}

// What an interrupted update leaves beside the executable, and what the
// next attempt makes of it before anything else.
TEST(LinuxRepairTest, InterruptedReplaceEndsInAKnownState) {
  enum class Want { Nothing, Old, New };
  struct Case {
    const char* name;
    const char* binary;  // nullptr: missing
    const char* aside;   // nullptr: none
    std::vector<FakeRunner::Reply> shows{};
    std::vector<FakeRunner::Reply> restarts{};
    Want want;
    std::string wantSaid;
    Lines wantCalls;
    std::string wantError{};
  };
  const std::string start = std::string("systemctl start ") + kUnit;
  const std::string stop = std::string("systemctl stop ") + kUnit;
  const std::string restart = std::string("systemctl restart ") + kUnit;
  // An aside copy equal to the executable means the rename never happened, so the copy is removed
  // and the unit started; a differing copy leads to a health check, keeping the new executable
  // when it stays up and otherwise stopping the unit, putting the old one back and restarting it;
  // a failing restart still leaves the old executable in place but returns an error and a said
  // text without the restart part.
  const std::vector<Case> cases = {
      {.name = "nothing aside: nothing to do",
       .binary = "v2",
       .aside = nullptr,
       .want = Want::Nothing,
       .wantSaid = "",
       .wantCalls = {}},
      {.name = "interrupted before the rename: the copy aside is the installed one",
       .binary = "v1",
       .aside = "v1",
       .want = Want::Old,
       .wantSaid = "removed the copy of BIN kept aside by an interrupted update (nothing was replaced); " +
                   std::string(kUnit) + " started",
       .wantCalls = {start}},
      {.name = "interrupted after the rename, the new one proves healthy: it stays",
       .binary = "v2",
       .aside = "v1",
       .shows = {Running()},
       .want = Want::New,
       .wantSaid = "kept the new executable BIN of an interrupted update; " + std::string(kUnit) + " runs",
       .wantCalls = {kShow, kShow}},
      {.name = "interrupted before the restart: the unit is down, the old one comes back",
       .binary = "v2",
       .aside = "v1",
       .shows = {Unit("inactive", "dead")},
       .want = Want::Old,
       .wantSaid =
           "restored the previous executable BIN of an interrupted update; " + std::string(kUnit) + " restarted",
       .wantCalls = {kShow, stop, restart}},
      {.name = "the new one crash-loops: the old one comes back",
       .binary = "v2",
       .aside = "v1",
       .shows = {Running(), Unit("active", "running", 1, "inv2", "2000", 43)},
       .want = Want::Old,
       .wantSaid =
           "restored the previous executable BIN of an interrupted update; " + std::string(kUnit) + " restarted",
       .wantCalls = {kShow, kShow, stop, restart}},
      {.name = "the restart of the restored one fails: the attempt must not go on",
       .binary = "v2",
       .aside = "v1",
       .shows = {Unit("failed", "failed")},
       .restarts = {FakeRunner::Fail("Job failed")},
       .want = Want::Old,
       .wantSaid = "restored the previous executable BIN of an interrupted update",
       .wantCalls = {kShow, stop, restart},
       .wantError = "systemctl restart zel-node-agent-edge-1.service: exit status 1\nJob failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string binary = dir.File("zel-node-agent");
    if (c.binary) {
      ASSERT_FALSE(base::WriteFile(binary, c.binary, 0755));
    }
    if (c.aside) {
      ASSERT_FALSE(base::WriteFile(binary + ".zel-previous", c.aside, 0755));
    }
    // A staged executable of the interrupted attempt goes whatever else.
    ASSERT_FALSE(base::WriteFile(binary + ".zel-next", "v2", 0755));
    FakeRunner runner;
    for (const auto& reply : c.shows) runner.On("systemctl", kShowArgs, reply);
    for (const auto& reply : c.restarts) runner.On("systemctl", {"restart", kUnit}, reply);
    InstantClock clock;
    // said starts non-empty so every row, the nothing-to-do one included, proves the repair
    // overwrites it.
    std::string said = "stale";
    base::Error err = repairInterruptedLinuxReplace(base::Context::Background(), runner, binary, kUnit, clock, &said);
    EXPECT_EQ(err ? err.message() : "", c.wantError);
    std::string wantSaid = c.wantSaid;
    // BIN in a row's text is replaced with this row's executable path, which changes with each
    // scratch directory.
    if (size_t at = wantSaid.find("BIN"); at != std::string::npos) wantSaid.replace(at, 3, binary);
    EXPECT_EQ(said, wantSaid);
    EXPECT_EQ(runner.CallLines(), c.wantCalls);
    // The Nothing and New rows both expect v2, the executable already in place.
    const std::string want = c.want == Want::Old ? "v1" : "v2";
    EXPECT_EQ(ReadOrEmpty(binary), want);
    EXPECT_EQ(FileMode(binary), 0755u);
    // The prefix catches both the aside copy (.zel-previous) and the staged one (.zel-next).
    EXPECT_EQ(FilesWithPrefix(dir.path(), "zel-node-agent."), Lines{}) << "nothing is left aside or staged";
  }

  // The executable itself gone (never the case after a rename): the kept
  // one comes back without asking the unit.
  TempDir dir;
  const std::string binary = dir.File("zel-node-agent");
  ASSERT_FALSE(base::WriteFile(binary + ".zel-previous", "v1", 0755));
  FakeRunner runner;
  InstantClock clock;
  std::string said;
  ASSERT_FALSE(repairInterruptedLinuxReplace(base::Context::Background(), runner, binary, kUnit, clock, &said));
  EXPECT_EQ(ReadOrEmpty(binary), "v1");
  // The calls are only a stop and a restart around putting the copy back.
  EXPECT_EQ(runner.CallLines(), (Lines{stop, restart}));

  // A signal during the repair's health check decides nothing: both stay.
  ASSERT_FALSE(base::WriteFile(binary, "v2", 0755));
  ASSERT_FALSE(base::WriteFile(binary + ".zel-previous", "v1", 0755));
  // The runner still holds the calls above, so only said and the files are checked here.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  base::Error err = repairInterruptedLinuxReplace(ctx, runner, binary, kUnit, clock, &said);
  ASSERT_TRUE(err);
  // said is emptied even though nothing was decided.
  EXPECT_EQ(said, "");
  EXPECT_EQ(ReadOrEmpty(binary), "v2");
  EXPECT_EQ(ReadOrEmpty(binary + ".zel-previous"), "v1");
}

// Lists entries in readdir order whose names start with prefix; a directory that cannot be opened
// gives an empty list, and an empty prefix also matches . and .., which is why the download checks
// expect exactly those two.
Lines FilesWithPrefix(const std::string& dir, const std::string& prefix) {
  Lines found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (base::HasPrefix(e->d_name, prefix)) found.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

// ApplyUpdate against the simulator, systemctl recorded, files under a
// scratch root.
class LinuxApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.ok());
    // TMPDIR points at tmp_ for the whole process so the downloaded copy lands where the tests can
    // prove it is removed; TearDown puts the previous value back.
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    runner_ = std::make_shared<FakeRunner>();
    // A default reply, so every health check sees a running unit unless a test replaces the
    // runner.
    runner_->On("systemctl", kShowArgs, Running());
    manager_.Runner = runner_;
    manager_.FileRoot = root_.path();
    manager_.Clock = &clock_;
    files_ = linuxRuntimeFiles(kUnit, root_.path());
    ASSERT_FALSE(base::MkdirAll(root_.File("etc/zel/edge-1"), 0755));
    ASSERT_FALSE(base::MkdirAll(root_.File("opt/zel/edge-1"), 0755));
    // The installed executable and both environment files holding the simulator's records as a
    // plan carries them.
    ASSERT_FALSE(base::WriteFile(Binary(), "old executable", 0755));
    ASSERT_FALSE(base::WriteFile(
        files_.EnvPath, kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + Quoted(Records()) + "\n", 0600));
    ASSERT_FALSE(
        base::WriteFile(files_.UpdaterEnvPath, "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + Quoted(Records()) + "\n", 0600));
  }
  void TearDown() override {
    // A TMPDIR that was unset before the test is unset again rather than left pointing at a
    // removed directory.
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }
  std::string Binary() const { return root_.File("opt/zel/edge-1/zel-node-agent"); }
  std::string Aside() const { return Binary() + ".zel-previous"; }
  // Leftovers lists what an update left beside the executable.
  Lines Leftovers() const {
    Lines out;
    for (const std::string& name : FilesWithPrefix(root_.File("opt/zel/edge-1"), "zel-node-agent.")) {
      out.push_back(name);
    }
    return out;
  }
  // The records as a plan carries them: trimmed.
  std::string Records() { return base::TrimSpace(h_.sim().RecordsJSON()); }
  static std::string Quoted(const std::string& v) {
    auto q = envFileQuote(v);
    // A value quoting refuses becomes empty, which makes any expected file text built from it
    // differ.
    return q.ok() ? *q : "";
  }

  NodeUpdatePlan Plan() {
    // The plan carries kExecutable as its artifact under ID bin-2.0.0, with the linux_binary
    // install type the preflight accepts.
    return testsupport::NodeAgentUpdatePlan(
        h_, {.records = Records(), .artifact = kExecutable, .artifactID = "bin-2.0.0", .installType = "linux_binary"});
  }
  void Serve(NodeUpdatePlan plan, const std::string& served = kExecutable) {
    // A plan without an artifact, as in the noop and no-artifact cases, serves nothing.
    if (plan.Artifact) {
      ASSERT_FALSE(base::WriteFile(h_.sim().Paths().ArtifactFile(plan.Artifact->ID), served, 0644));
    }
    // Signing comes after any edit a row made to the plan, so a row fails on the edited field, not
    // on the signature.
    ASSERT_FALSE(sign::SignPlan(&plan, h_.key()));
    h_.PutPlan(plan);
  }
  // NodeHasPlanRecords writes the served plan's records, as the node would
  // have received them, into both environment files.
  void NodeHasPlanRecords() {
    // Fetching the plan as the node would keeps the files equal to the served records, so the
    // update finds no records change.
    auto plan = FetchNodeUpdatePlan(base::Context::Background(), Request());
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    const std::string quoted = Quoted(base::TrimSpace(plan->FabricRegistryRecords));
    ASSERT_FALSE(
        base::WriteFile(files_.EnvPath, kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + quoted + "\n", 0600));
    ASSERT_FALSE(base::WriteFile(files_.UpdaterEnvPath, "ZEL_FABRIC_REGISTRY_RECORDS_JSON=" + quoted + "\n", 0600));
  }
  UpdateRequest Request() {
    // The installed version is 1.0.0, so the served 2.0.0 plan is an update.
    return UpdateRequest{.StateDir = h_.StateDir(),
                         .FabricRegistryRecordsJSON = Records(),
                         .CurrentVersion = "1.0.0",
                         .BinaryPath = Binary(),
                         .SystemdUnitName = kUnit};
  }
  // Reports lists "phase/status" of every status received; payloads the
  // payload objects.
  Lines Reports(std::vector<base::json::Value>* payloads = nullptr) {
    Lines out;
    auto text = base::ReadFile(h_.sim().Paths().StatusLog);
    if (!text.ok()) return out;
    // The status log has one JSON object per line; a line that does not parse or has no body is
    // skipped.
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      auto v = base::json::Parse(std::string_view(*text).substr(start, nl - start));
      start = nl + 1;
      if (!v.ok() || v->Find("body") == nullptr) continue;
      base::json::Value body = *v->Find("body");
      // A body sent as a JSON string is parsed once more; if that fails it becomes an empty value
      // and reads as ?/?.
      if (body.kind() == base::json::Kind::kString) body = base::json::Parse(body.Text()).value_or(base::json::Value());
      const base::json::Value* phase = body.Find("phase");
      const base::json::Value* status = body.Find("status");
      out.push_back((phase ? phase->Text() : "?") + "/" + (status ? status->Text() : "?"));
      if (payloads) {
        const base::json::Value* p = body.Find("payload");
        // A status without a payload still pushes an empty object, so payloads stays index-aligned
        // with the lines returned.
        payloads->push_back(p ? *p : base::json::Value::Object());
      }
    }
    return out;
  }
  base::Error Apply(UpdateResult& result, UpdateRequest request) {
    return manager_.ApplyUpdate(base::Context::Background(), request, result);
  }
  base::Error Apply(UpdateResult& result) { return Apply(result, Request()); }
  std::string StoredVersion() {
    auto s = loadUpdateState(h_.StateDir(), "zel-node-agent");
    // Empty when no update state was stored, which the failure cases rely on.
    return s.ok() ? s->CurrentVersion : "";
  }

  testsupport::SimHarness h_;
  TempDir tmp_;
  TempDir root_;
  std::string oldTmp_;
  std::shared_ptr<FakeRunner> runner_;
  InstantClock clock_;
  LinuxManager manager_;
  LinuxRuntimeFiles files_;
};

TEST_F(LinuxApplyUpdateTest, UpdateReplacesTheExecutableRestartsAndStoresTheState) {
  Serve(Plan());
  NodeHasPlanRecords();
  // What lies beside the executable at each systemctl call: the new one is
  // complete before the unit stops, the old one kept until it is proven.
  Lines seen;
  runner_ = std::make_shared<FakeRunner>();
  manager_.Runner = runner_;
  runner_->OnProgram("systemctl", [&](const base::Context&, const std::string&, const Lines& args) {
    seen.push_back(args[0] + ": binary=" + ReadOrEmpty(Binary()) + " staged=" + ReadOrEmpty(Binary() + ".zel-next") +
                   " aside=" + ReadOrEmpty(Aside()));
    // show answers a running unit, every other verb succeeds.
    return args[0] == "show" ? Running() : FakeRunner::Ok();
  });
  UpdateResult result;
  base::Error err = Apply(result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.Action, "update");
  EXPECT_EQ(result.TargetVersion, "2.0.0");
  EXPECT_EQ(result.ContainerName, kUnit);
  EXPECT_EQ(result.NewImage, Binary());
  EXPECT_TRUE(result.Replaced);
  EXPECT_FALSE(result.RolledBack);
  EXPECT_EQ(result.Repaired, "");
  EXPECT_FALSE(result.RestartNeeded);  // the records did not change
  EXPECT_EQ(ReadOrEmpty(Binary()), kExecutable);
  EXPECT_EQ(FileMode(Binary()), 0755u);
  // Stop, restart, then the two shows of the health check; no daemon-reload and no updater restart
  // appear.
  EXPECT_EQ(runner_->CallLines(),
            (Lines{std::string("systemctl stop ") + kUnit, std::string("systemctl restart ") + kUnit, kShow, kShow}));
  const std::string v2 = kExecutable;
  // At the stop the new bytes are fully staged and the old ones copied aside; by the restart the
  // staged copy has been renamed over the executable, and the copy aside stays through both shows.
  EXPECT_EQ(seen, (Lines{"stop: binary=old executable staged=" + v2 + " aside=old executable",
                         "restart: binary=" + v2 + " staged= aside=old executable",
                         "show: binary=" + v2 + " staged= aside=old executable",
                         "show: binary=" + v2 + " staged= aside=old executable"}));
  EXPECT_EQ(Leftovers(), Lines{}) << "nothing is left beside the executable once it is proven";
  // The unit had to stay up over the settle time.
  EXPECT_EQ(clock_.waits, (std::vector<std::chrono::nanoseconds>{kLinuxHealthSettleTime}));
  std::vector<base::json::Value> payloads;
  // The download start payload names artifact, path and transport, the success payload lists the
  // fabric distributors, and the health payload names path and unit.
  EXPECT_EQ(Reports(&payloads), (Lines{"download/started", "download/succeeded", "health_check/succeeded"}));
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(base::json::Encode(payloads[0]), R"({"artifact_id":"bin-2.0.0","binary_path":)" +
                                                 base::json::Quote(Binary()) + R"(,"transport":"quic_fabric"})");
  EXPECT_NE(payloads[1].Find("fabric_distributors"), nullptr);
  EXPECT_EQ(base::json::Encode(payloads[2]),
            R"({"binary_path":)" + base::json::Quote(Binary()) + R"(,"systemd_unit":")" + kUnit + R"("})");
  auto state = loadUpdateState(h_.StateDir(), "zel-node-agent");
  ASSERT_TRUE(state.ok()) << state.error().message();
  // The stored state keeps the new version, the unit name as container name and the executable
  // path as image.
  EXPECT_EQ(state->CurrentVersion, "2.0.0");
  EXPECT_EQ(state->ContainerName, kUnit);
  EXPECT_EQ(state->Image, Binary());
  EXPECT_EQ(FilesWithPrefix(tmp_.path(), ""), (Lines{".", ".."})) << "the downloaded copy is removed";
}

TEST_F(LinuxApplyUpdateTest, EachFailureIsReportedInItsPhase) {
  enum class After { Old, New };  // the executable in place afterwards
  // Each row edits the plan before signing, sets the served bytes and the systemctl replies, and
  // names the phase reports, the start of the error and which executable stays; empty calls are
  // left unchecked.
  struct Case {
    const char* name;
    std::function<void(NodeUpdatePlan&)> plan = [](NodeUpdatePlan&) {};
    std::string served = kExecutable;
    std::vector<std::pair<Lines, std::vector<FakeRunner::Reply>>> systemctl{};
    std::string binaryPath{};  // default: the installed one
    std::function<void()> setUp = [] {};
    Lines reports;
    std::string error;  // the start of the error
    bool replaced = false;
    bool rolledBack = false;
    After after = After::Old;
    Lines calls{};
    Lines leftovers{};  // beside the executable afterwards
  };
  const std::string stop = std::string("systemctl stop ") + kUnit;
  const std::string restart = std::string("systemctl restart ") + kUnit;
  const Lines pre = {"download/started", "download/succeeded"};
  // with appends the failing report to the two download reports that precede every failure after
  // the download.
  auto with = [&pre](const std::string& last) {
    Lines out = pre;
    out.push_back(last);
    return out;
  };
  // Preflight rows fail before any download: the install type must match exactly, with no other
  // letter case and no blanks, and the signed digest and size must both be present.
  const std::vector<Case> cases = {
      {.name = "production forwarding without permission",
       .plan = [](NodeUpdatePlan& p) { p.ProductionForwarding = true; },
       .reports = {"preflight/failed"},
       .error = "refusing update plan with production forwarding enabled"},
      {.name = "no artifact",
       .plan = [](NodeUpdatePlan& p) { p.Artifact.reset(); },
       .reports = {"preflight/failed"},
       .error = "update plan has no artifact"},
      {.name = "install type in another letter case",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = "Linux_Binary"; },
       .reports = {"preflight/failed"},
       .error = R"(unsupported update artifact install type "Linux_Binary")"},
      {.name = "install type with blanks",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = " linux_binary"; },
       .reports = {"preflight/failed"},
       .error = R"(unsupported update artifact install type " linux_binary")"},
      {.name = "docker artifact",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->InstallType = "docker"; },
       .reports = {"preflight/failed"},
       .error = R"(unsupported update artifact install type "docker")"},
      {.name = "artifact without a signed digest",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->SHA256 = ""; },
       .reports = {"preflight/failed"},
       .error = "update artifact has no sha256 digest"},
      {.name = "artifact without a signed size",
       .plan = [](NodeUpdatePlan& p) { p.Artifact->SizeBytes = 0; },
       .reports = {"preflight/failed"},
       .error = R"(update artifact "bin-2.0.0" has no sha256 and size)"},
      {.name = "served bytes differ from the signed digest: nothing stopped or copied",
       .served = "node agent executable, version 6.6.6",
       .reports = {"download/started", "download/failed"},
       .error = "fabric artifact checksum mismatch"},
      {.name = "served bytes of another size",
       .served = "short",
       .reports = {"download/started", "download/failed"},
       .error = "fabric artifact size mismatch"},
      {.name = "new executable cannot be staged: the unit is never stopped",
       .binaryPath = "below-a-file",
       .reports = with("apply/failed"),
       .error = "mkdir " + Binary() + ": not a directory"},
      {.name = "something else where the previous executable is kept: the repair fails, nothing is touched",
       .setUp = [this] { ASSERT_FALSE(base::MkdirAll(Aside(), 0755)); },
       .reports = {},
       .error = "could not repair an interrupted update of " + Binary() + ": " + Aside() + " is not a regular file",
       .leftovers = {"zel-node-agent.zel-previous"}},
      {.name = "stop fails: nothing replaced, the unit started again",
       .systemctl = {{{"stop", kUnit}, {FakeRunner::Fail("Failed to stop")}}},
       .reports = with("apply/failed"),
       .error = "systemctl stop zel-node-agent-edge-1.service: exit status 1",
       .calls = {stop, restart}},
      {.name = "restart fails: the previous executable is put back and started",
       .systemctl = {{{"restart", kUnit}, {FakeRunner::Fail("Job failed"), FakeRunner::Ok()}}},
       .reports = with("restart/failed"),
       .error = "systemctl restart zel-node-agent-edge-1.service: exit status 1",
       .replaced = true,
       .rolledBack = true,
       .calls = {stop, restart, restart}},
      {.name = "runtime rewrite fails: rolled back",
       .setUp = [this] { ASSERT_FALSE(base::MkdirAll(files_.UpdaterUnitPath, 0755)); },
       .reports = with("rewrite_runtime/failed"),
       .error = "read " + files_.UpdaterUnitPath,
       .replaced = true,
       .rolledBack = true,
       .calls = {stop, restart}},
      {.name = "unit waits to be restarted after its process ended",
       .systemctl = {{kShowArgs, {Unit("activating", "auto-restart", 1)}}},
       .reports = with("health_check/failed"),
       .error = "systemd unit zel-node-agent-edge-1.service is not active: activating (auto-restart)",
       .replaced = true,
       .rolledBack = true,
       .calls = {stop, restart, kShow, restart}},
      {.name = "unit crashed and restarted within the settle time",
       .systemctl = {{kShowArgs, {Running(), Unit("active", "running", 1, "inv2", "2000", 43)}}},
       .reports = with("health_check/failed"),
       .error = "systemd unit zel-node-agent-edge-1.service restarted while it was being checked",
       .replaced = true,
       .rolledBack = true,
       .calls = {stop, restart, kShow, kShow, restart}},
      {.name = "show exits non-zero until the timeout",
       .systemctl = {{kShowArgs, {FakeRunner::Fail("Failed to connect to bus", "exit status 1")}}},
       .reports = with("health_check/failed"),
       .error = "systemctl show",
       .replaced = true,
       .rolledBack = true},
      {.name = "health fails and the signed plan forbids a rollback: the new executable stays",
       .plan = [](NodeUpdatePlan& p) { p.RollbackAllowed = false; },
       .systemctl = {{kShowArgs, {Unit("failed", "failed")}}},
       .reports = with("health_check/failed"),
       .error = "systemd unit zel-node-agent-edge-1.service is not active: failed (failed)",
       .replaced = true,
       .after = After::New,
       .calls = {stop, restart, kShow, restart}},
  };
  // Later rows: a bad download stops before any call; a path below a file fails staging before the
  // stop; a directory where the kept copy goes fails the repair with no report; after the stop,
  // every failure ends with a restart, of the restored executable when rolled back, and with
  // rollback forbidden the new one stays and is restarted.
  for (const Case& c : cases) {
    // Each row starts from the old executable with no aside copy, no updater-unit directory, no
    // status log and no stored state, undoing what earlier rows left.
    SCOPED_TRACE(c.name);
    ::unlink(Aside().c_str());
    ::rmdir(Aside().c_str());
    ::rmdir(files_.UpdaterUnitPath.c_str());
    ASSERT_FALSE(base::WriteFile(Binary(), "old executable", 0755));
    ::unlink(h_.sim().Paths().StatusLog.c_str());
    ::unlink(updateStatePath(h_.StateDir(), "zel-node-agent").c_str());
    runner_ = std::make_shared<FakeRunner>();
    // The default running answer is added only when the row sets no show replies, because replies
    // are used in order and a default queued first would answer the first show.
    if (std::none_of(c.systemctl.begin(), c.systemctl.end(), [](const auto& s) { return s.first == kShowArgs; })) {
      runner_->On("systemctl", kShowArgs, Running());
    }
    for (const auto& [args, replies] : c.systemctl) {
      for (const auto& reply : replies) runner_->On("systemctl", args, reply);
    }
    manager_.Runner = runner_;
    // setUp runs with the new runner in place and before the plan is served.
    c.setUp();
    NodeUpdatePlan plan = Plan();
    c.plan(plan);
    Serve(plan, c.served);
    NodeHasPlanRecords();
    UpdateRequest request = Request();
    // A 5 s timeout bounds how long the always-failing show row keeps polling on the instant
    // clock.
    request.HealthTimeout = std::chrono::seconds(5);
    // Puts the executable's path below the regular file, so its directory cannot be created.
    if (!c.binaryPath.empty()) request.BinaryPath = Binary() + "/" + c.binaryPath;  // not a directory

    UpdateResult result;
    base::Error err = Apply(result, request);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.message(), c.error)) << err.message();
    EXPECT_EQ(Reports(), c.reports);
    EXPECT_EQ(result.Replaced, c.replaced);
    EXPECT_EQ(result.RolledBack, c.rolledBack);
    EXPECT_EQ(ReadOrEmpty(Binary()), c.after == After::New ? kExecutable : "old executable");
    EXPECT_EQ(FileMode(Binary()), 0755u);
    if (!c.calls.empty()) {
      EXPECT_EQ(runner_->CallLines(), c.calls);
    }
    // Two reports or fewer means the row failed in preflight, the download or the repair, none of
    // which may call systemctl.
    if (c.reports.size() <= 2) {
      EXPECT_EQ(runner_->CallLines(), Lines{}) << "nothing is stopped before the apply";
    }
    // Whatever failed, the unit was started again once it had been stopped.
    const Lines lines = runner_->CallLines();
    if (std::find(lines.begin(), lines.end(), stop) != lines.end()) {
      EXPECT_EQ(lines.back(), restart);
    }
    EXPECT_EQ(Leftovers(), c.leftovers);
    EXPECT_EQ(StoredVersion(), "") << "nothing is stored after a failure";
    // Only . and .. remain in TMPDIR, whatever failed.
    EXPECT_EQ(FilesWithPrefix(tmp_.path(), ""), (Lines{".", ".."}));
  }
}

TEST_F(LinuxApplyUpdateTest, SignalAfterTheStopFinishesOnItsOwnContextAndRollsBack) {
  struct Case {
    const char* name;
    const char* signalAt;  // the systemctl verb during which the signal comes
    Lines wantCalls;
  };
  const std::string stop = std::string("systemctl stop ") + kUnit;
  const std::string restart = std::string("systemctl restart ") + kUnit;
  // In both rows the signal cancels the outer context, yet every later call still runs live, so
  // the steps after the stop carry on under a context of their own.
  const std::vector<Case> cases = {
      // The rename and the restart still happen; the check then ends at
      // once and the old executable comes back.
      {"during the stop", "stop", {stop + " (live)", restart + " (live)", restart + " (live)"}},
      {"during the health check",
       "show",
       {stop + " (live)", restart + " (live)", kShow + " (live)", restart + " (live)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::WriteFile(Binary(), "old executable", 0755));
    ::unlink(h_.sim().Paths().StatusLog.c_str());
    Serve(Plan());
    NodeHasPlanRecords();
    base::Context ctx = base::Context::Background().WithCancel();
    Lines calls;
    runner_ = std::make_shared<FakeRunner>();
    manager_.Runner = runner_;
    runner_->OnProgram("systemctl", [&](const base::Context& callCtx, const std::string&, const Lines& args) {
      // Whether the call's own context was still live: a cancelled one
      // would have ended the program at once.
      calls.push_back("systemctl " + base::Join(args, " ") + (callCtx.Done() ? " (cancelled)" : " (live)"));
      if (args[0] == c.signalAt) ctx.Cancel();
      return args[0] == "show" ? Running() : FakeRunner::Ok();
    });
    UpdateResult result;
    base::Error err = manager_.ApplyUpdate(ctx, Request(), result);
    ASSERT_TRUE(err);
    // The error returned is the outer context's, not the verdict of a check.
    EXPECT_EQ(err.message(), ctx.Err().message());
    EXPECT_EQ(calls, c.wantCalls);
    // Each row ends rolled back, with the old executable in place and nothing left beside it.
    EXPECT_TRUE(result.RolledBack);
    EXPECT_EQ(ReadOrEmpty(Binary()), "old executable");
    EXPECT_EQ(Leftovers(), Lines{});
    const Lines reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "health_check/failed") << "the last report still goes out";
  }
}

TEST_F(LinuxApplyUpdateTest, InterruptedUpdateIsRepairedFirstAndSaidInOneLine) {
  // A killed attempt left the old executable aside and the new one in
  // place, and the unit does not run: the next attempt puts the old one
  // back before it fetches anything.
  ASSERT_FALSE(base::WriteFile(Binary(), "half-proven executable", 0755));
  ASSERT_FALSE(base::WriteFile(Aside(), "old executable", 0755));
  Serve(Plan());
  NodeHasPlanRecords();
  Lines seen;
  runner_ = std::make_shared<FakeRunner>();
  manager_.Runner = runner_;
  int shows = 0;
  runner_->OnProgram("systemctl", [&](const base::Context&, const std::string&, const Lines& args) {
    seen.push_back(args[0] + " " + ReadOrEmpty(Binary()));
    if (args[0] != "show") return FakeRunner::Ok();
    // The first show finds the half-proven executable failed, so the repair restores the old one;
    // every later show is of the updated unit and answers running.
    return ++shows == 1 ? Unit("failed", "failed") : Running();
  });
  UpdateResult result;
  base::Error err = Apply(result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.Repaired, "restored the previous executable " + Binary() + " of an interrupted update; " +
                                 std::string(kUnit) + " restarted");
  // Repair: show, stop, restart of the old executable; then the update itself: stop, restart of
  // the new one and the two health shows.
  EXPECT_EQ(seen, (Lines{"show half-proven executable", "stop half-proven executable", "restart old executable",
                         "stop old executable", "restart " + std::string(kExecutable),
                         "show " + std::string(kExecutable), "show " + std::string(kExecutable)}));
  EXPECT_EQ(ReadOrEmpty(Binary()), kExecutable);
  EXPECT_EQ(Leftovers(), Lines{});

  // A dry run repairs nothing.
  ASSERT_FALSE(base::WriteFile(Aside(), "old executable", 0755));
  // The aside copy was written back so a repair would find work, and seen now collects only the
  // dry run's calls.
  seen.clear();
  UpdateRequest dry = Request();
  dry.DryRun = true;
  ASSERT_FALSE(Apply(result, dry));
  EXPECT_EQ(result.Repaired, "");
  // It may look at the unit (is the plan's executable already running?),
  // never change it.
  for (const std::string& call : seen) {
    EXPECT_TRUE(base::HasPrefix(call, "is-active ") || base::HasPrefix(call, "show ")) << call;
  }
  EXPECT_EQ(ReadOrEmpty(Aside()), "old executable");
}

TEST_F(LinuxApplyUpdateTest, UpdateWithNewRecordsRestartsOnceThroughTheRewrite) {
  NodeUpdatePlan plan = Plan();
  // The same services in another order: records the node has not seen.
  auto parsed = base::json::Parse(Records());
  ASSERT_TRUE(parsed.ok());
  base::json::Value reversed = base::json::Value::Array();
  for (auto it = parsed->Items().rbegin(); it != parsed->Items().rend(); ++it) reversed.Push(*it);
  plan.FabricRegistryRecords = base::json::Encode(reversed);
  // At least two distinct records are needed for the reversed text to differ; this assertion
  // catches a simulator with fewer.
  ASSERT_NE(plan.FabricRegistryRecords, Records());
  Serve(plan);
  UpdateResult result;
  base::Error err = Apply(result);
  ASSERT_FALSE(err) << err.message();
  // RestartNeeded is set, yet the calls show a single stop and restart, with no extra restart for
  // the records change.
  EXPECT_TRUE(result.RestartNeeded);
  EXPECT_EQ(runner_->CallLines(),
            (Lines{std::string("systemctl stop ") + kUnit, std::string("systemctl restart ") + kUnit, kShow, kShow}));
  // The node agent's file now holds the reversed records and keeps the join-token line first.
  EXPECT_EQ(ReadOrEmpty(files_.EnvPath),
            kJoinTokenLine + "\nZEL_FABRIC_REGISTRY_RECORDS_JSON=" + Quoted(plan.FabricRegistryRecords) + "\n");
  EXPECT_EQ(FileMode(files_.EnvPath), 0600u);
}

TEST_F(LinuxApplyUpdateTest, NoopPlanWithNewRecordsRewritesAndReportsTheRestart) {
  NodeUpdatePlan plan = Plan();
  // A noop at the installed version without an artifact, carrying only the reversed records.
  plan.Action = "noop";
  plan.Reason = "current";
  plan.TargetVersion = "1.0.0";
  plan.Artifact.reset();
  auto parsed = base::json::Parse(Records());
  ASSERT_TRUE(parsed.ok());
  base::json::Value reversed = base::json::Value::Array();
  for (auto it = parsed->Items().rbegin(); it != parsed->Items().rend(); ++it) reversed.Push(*it);
  plan.FabricRegistryRecords = base::json::Encode(reversed);
  Serve(plan);

  UpdateRequest dry = Request();
  dry.DryRun = true;
  UpdateResult result;
  // The dry run sends no report and makes no call, not even the restart the records would need.
  ASSERT_FALSE(Apply(result, dry));
  EXPECT_EQ(runner_->CallLines(), Lines{}) << "a dry run changes nothing";
  EXPECT_EQ(Reports(), Lines{});

  base::Error err = Apply(result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.Action, "noop");
  EXPECT_TRUE(result.RestartNeeded);
  EXPECT_FALSE(result.Replaced);
  EXPECT_EQ(ReadOrEmpty(Binary()), "old executable");
  // The executable stays and the only call is a restart, with no stop before it.
  EXPECT_EQ(runner_->CallLines(), (Lines{std::string("systemctl restart ") + kUnit}));
  std::vector<base::json::Value> payloads;
  EXPECT_EQ(Reports(&payloads), (Lines{"plan/noop"}));
  ASSERT_EQ(payloads.size(), 1u);
  ASSERT_NE(payloads[0].Find("restart_needed"), nullptr);
  EXPECT_EQ(base::json::Encode(*payloads[0].Find("restart_needed")), "true");
  EXPECT_EQ(payloads[0].Find("systemd_unit")->Text(), kUnit);
  EXPECT_EQ(payloads[0].Find("binary_path")->Text(), Binary());
  // The noop still stores the plan's target version.
  EXPECT_EQ(StoredVersion(), "1.0.0");
  // The plan's control-plane runtime is kept, signed, beside the state.
  auto runtime = loadControlPlaneRuntimeState(h_.StateDir());
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  EXPECT_EQ(runtime->SchemaVersion, "zel.control_plane_runtime_state.v1");
  EXPECT_EQ(runtime->ClusterID, testsupport::kSimCluster);
  auto storedRecords = base::json::Parse(runtime->FabricRegistryRecords);
  ASSERT_TRUE(storedRecords.ok());
  EXPECT_EQ(base::json::Encode(*storedRecords), plan.FabricRegistryRecords);
}

TEST(LinuxUpdateLoopTest, IdentityNotReadyWaitsAndSkipsTheHostAgent) {
  TempDir state;  // no identity.json yet
  InstantClock clock;
  UpdateLoopConfig config;
  config.Request = UpdateRequest{.ClusterID = "c1",
                                 .StateDir = state.path(),
                                 .ClusterAuthorityPublicKey = "KEY=",
                                 .FabricRegistryRecordsJSON = "[]",
                                 .BinaryPath = "/opt/zel/edge-1/zel-node-agent",
                                 .SystemdUnitName = kUnit};
  // Two runs give two waiting lines; neither reaches the host-agent updater or systemctl.
  config.MaxRuns = 2;
  config.Clock = &clock;
  config.HostAgentUpdateEnabled = true;
  int hostAttempts = 0;
  config.HostAgentUpdater = [&](const base::Context&, const HostAgentUpdateRequest&, UpdateResult&) {
    ++hostAttempts;
    return base::Error{};
  };
  Lines log;
  config.Logf = [&](const std::string& line) { log.push_back(line); };
  LinuxManager manager;
  auto runner = std::make_shared<FakeRunner>();
  manager.Runner = runner;
  base::Error err = manager.RunUpdateLoop(base::Context::Background(), config);
  ASSERT_FALSE(err) << err.message();
  const std::string waiting = " status=waiting_for_node_identity state_dir=" + state.path();
  EXPECT_EQ(log, (Lines{"linux_update_loop run=1" + waiting, "linux_update_loop run=2" + waiting}));
  EXPECT_EQ(hostAttempts, 0);
  EXPECT_EQ(runner->CallLines(), Lines{});
}

TEST(LinuxUpdateLoopTest, RepairIsLoggedInOneLineEvenWhenTheAttemptThenWaits) {
  TempDir state;  // no identity.json yet: the attempt ends after the repair
  TempDir dir;
  const std::string binary = dir.File("zel-node-agent");
  // The executable differs from the kept copy and the unit reads inactive, so the repair restores
  // v1 before the identity is checked.
  ASSERT_FALSE(base::WriteFile(binary, "v2", 0755));
  ASSERT_FALSE(base::WriteFile(binary + ".zel-previous", "v1", 0755));
  InstantClock clock;
  UpdateLoopConfig config;
  config.Request = UpdateRequest{.ClusterID = "c1",
                                 .StateDir = state.path(),
                                 .ClusterAuthorityPublicKey = "KEY=",
                                 .FabricRegistryRecordsJSON = "[]",
                                 .BinaryPath = binary,
                                 .SystemdUnitName = kUnit};
  config.MaxRuns = 1;
  config.Clock = &clock;
  Lines log;
  config.Logf = [&](const std::string& line) { log.push_back(line); };
  LinuxManager manager;
  auto runner = std::make_shared<FakeRunner>();
  runner->On("systemctl", kShowArgs, Unit("inactive", "dead"));
  manager.Runner = runner;
  manager.Clock = &clock;
  base::Error err = manager.RunUpdateLoop(base::Context::Background(), config);
  ASSERT_FALSE(err) << err.message();
  // The repair gets its own line with the said text in quotes, then the same run logs its waiting
  // status.
  EXPECT_EQ(log, (Lines{"linux_update_loop run=1 repaired=\"restored the previous executable " + binary +
                            " of an interrupted update; " + kUnit + " restarted\"",
                        "linux_update_loop run=1 status=waiting_for_node_identity state_dir=" + state.path()}));
  EXPECT_EQ(ReadOrEmpty(binary), "v1");
}

TEST(LinuxUpdateLoopTest, FailedAttemptIsLoggedWithTheLinuxNamesAndStopsOnError) {
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  UpdateLoopConfig config;
  // Records that route nowhere: the plan cannot be fetched.
  config.Request = UpdateRequest{.ClusterID = testsupport::kSimCluster,
                                 .StateDir = h.StateDir(),
                                 .FabricRegistryRecordsJSON = "[]",
                                 .BinaryPath = "/opt/zel/edge-1/zel-node-agent",
                                 .SystemdUnitName = kUnit};
  config.MaxRuns = 3;
  // With StopOnError the first failure ends the loop: one log line of three possible runs, and the
  // host-agent updater never runs after the failed attempt.
  config.StopOnError = true;
  config.HostAgentUpdateEnabled = true;
  int hostAttempts = 0;
  config.HostAgentUpdater = [&](const base::Context&, const HostAgentUpdateRequest&, UpdateResult&) {
    ++hostAttempts;
    return base::Error{};
  };
  Lines log;
  config.Logf = [&](const std::string& line) { log.push_back(line); };
  LinuxManager manager;
  manager.Runner = std::make_shared<FakeRunner>();
  base::Error err = manager.RunUpdateLoop(base::Context::Background(), config);
  ASSERT_TRUE(err);
  ASSERT_EQ(log.size(), 1u) << err.message();
  EXPECT_EQ(log[0], "linux_update_loop run=1 status=failed error=" + err.message());
  EXPECT_EQ(hostAttempts, 0);
}

TEST(LinuxUpdateLoopTest, ResultLine) {
  UpdateResult r{.Action = "update", .Reason = "release", .TargetVersion = "2.0.0", .ContainerName = kUnit};
  r.Replaced = true;
  // ContainerName is printed as unit, and the fields come in the order action, reason, target,
  // unit, replaced.
  EXPECT_EQ(linuxUpdateLoopResultFields(r),
            "action=update reason=release target=2.0.0 unit=zel-node-agent-edge-1.service replaced=true");
}

}  // namespace
}  // namespace zel::hostagent
