// The host monitor against real parts: the private Docker engine, a tmpfs in
// a private mount namespace, the control-plane simulator over QUIC, and the
// built executable under signals.
#include "hostagent/monitor/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/docker_helper.h"
#include "support/process.h"
#include "support/sim_harness.h"

namespace zel {
namespace {

using hostagent::MonitorAction;
using hostagent::MonitorConfig;
using hostagent::MonitorResult;
using testsupport::AgentBinary;
using testsupport::Docker;
using testsupport::RunProcess;
using testsupport::TempDir;

constexpr char kTinyImage[] = "zel-test/tiny:1";

// Environment that must not leak into the agent's options.
const std::vector<std::string> kCleanEnv = {"ZEL_CLUSTER_ID=",
                                            "ZEL_NODE_ID=",
                                            "ZEL_NODE_STATE_DIR=",
                                            "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY=",
                                            "ZEL_FABRIC_REGISTRY_RECORDS_JSON=",
                                            "ZEL_MONITOR_STATUS_FILE=",
                                            "ZEL_MONITOR_MAX_RUNS=",
                                            "ZEL_MONITOR_INTERVAL_SECONDS="};

// Options that keep the agent's hands off the host's disk and the engine.
const std::vector<std::string> kNoPressure = {"-cleanup-docker=false",
                                              "-disk-warn-percent",
                                              "101",
                                              "-disk-cleanup-percent",
                                              "101",
                                              "-disk-critical-percent",
                                              "101"};

// A check that leaves the host alone: no Docker prune, no disk pressure
// (thresholds above 100 %), clean-up confined to a test directory.
MonitorConfig quietConfig(const TempDir& dir) {
  // Disk checks and temporary-file clean-up both point at the throwaway directory, so any clean-up
  // the monitor decides on can only touch files the test created.
  MonitorConfig cfg;
  cfg.DiskPath = dir.path();
  cfg.TmpDir = dir.path();
  // The chained assignment sets all three thresholds to 101, and a used percentage cannot exceed
  // 100, so none of the warn, clean-up or critical branches can fire.
  cfg.DiskWarnPercent = cfg.DiskCleanupPercent = cfg.DiskCriticalPercent = 101;
  cfg.CleanupDocker = false;
  // Restarts stay on because the Docker tests exist to observe start and restart actions.
  cfg.RestartContainers = true;
  return cfg;
}

std::string inspectField(const std::string& name, const std::string& format) {
  // Trimming removes the newline docker appends after the formatted value, so callers can compare
  // against bare strings such as "true" or "unhealthy".
  return base::TrimSpace(Docker({"inspect", "--format", format, name}));
}

// waitForField waits (up to a minute) until the container's field reads want.
bool waitForField(const std::string& name, const std::string& format, const std::string& want) {
  // The deadline lives in the context: SleepFor returns false once the one-minute timeout ends a
  // sleep, and that is the only way this helper gives up.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::minutes(1));
  // Polls every 200 ms. The field is read before the first sleep, so a container already in the
  // wanted state returns at once.
  while (inspectField(name, format) != want) {
    if (!ctx.SleepFor(std::chrono::milliseconds(200))) return false;
  }
  return true;
}

// Ties a container's lifetime to a scope. Guards declared in one test are removed in reverse order
// of declaration when the test ends, including when an ASSERT returns early.
class ContainerGuard {
 public:
  explicit ContainerGuard(std::string name) : name_(std::move(name)) {}
  // The -f flag removes a running container too, and docker's result is ignored, so a container
  // that was never created does not break the destructor.
  ~ContainerGuard() { Docker({"rm", "-f", name_}); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// An unhealthy container that stops promptly on SIGTERM.
void runUnhealthy(const std::string& name) {
  bool ok = false;
  // With a health command that always fails, a one-second interval and one retry, Docker marks the
  // container unhealthy after its first check. The TERM trap lets a restart stop the shell loop at
  // once instead of waiting out Docker's stop timeout.
  std::string out =
      Docker({"run", "-d", "--name", name, "--health-cmd", "false", "--health-interval", "1s", "--health-retries", "1",
              kTinyImage, "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"},
             &ok);
  ASSERT_TRUE(ok) << out;
  // Waiting here means the monitor is handed a container whose health has already settled on
  // unhealthy, not one still in the starting state.
  ASSERT_TRUE(waitForField(name, "{{.State.Health.Status}}", "unhealthy"));
}

TEST(MonitorDocker, CreatedContainerIsStarted) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  testsupport::EnsureTinyImage(kTinyImage);
  ContainerGuard c(testsupport::UniqueName("zel-mon-created"));
  bool ok = false;
  // docker create leaves the container in the created state, never started, which the monitor must
  // treat as not running.
  std::string out = Docker({"create", "--name", c.name(), kTinyImage, "sleep", "1000"}, &ok);
  ASSERT_TRUE(ok) << out;
  TempDir dir;
  MonitorConfig cfg = quietConfig(dir);
  cfg.WatchContainers = {c.name()};
  MonitorResult r = hostagent::RunMonitorOnce(base::Context::Background(), cfg);
  ASSERT_EQ(r.Actions.size(), 1u) << base::json::Encode(ToJSON(r));
  // The fields are kind, target, reason, success and error, in the order the test's later field
  // accesses and the JSON encoding in the cool-down test show. A successful start carries an empty
  // error.
  EXPECT_EQ(r.Actions[0], (MonitorAction{"docker_start", c.name(), "not_running", true, ""}));
  ASSERT_EQ(r.Containers.size(), 1u);
  EXPECT_EQ(r.Containers[0].Name, c.name());
  // A container the monitor fixed is reported as remediated, and the overall run still counts as
  // ok.
  EXPECT_EQ(r.Containers[0].Status, "remediated");
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(inspectField(c.name(), "{{.State.Running}}"), "true");
}

TEST(MonitorDocker, UnhealthyContainerIsRestarted) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  testsupport::EnsureTinyImage(kTinyImage);
  ContainerGuard c(testsupport::UniqueName("zel-mon-unhealthy"));
  runUnhealthy(c.name());
  // StartedAt is recorded before the check so the comparison at the end proves the process was
  // restarted, not just that the monitor reported an action.
  const std::string startedBefore = inspectField(c.name(), "{{.State.StartedAt}}");
  TempDir dir;
  MonitorConfig cfg = quietConfig(dir);
  cfg.WatchContainers = {c.name()};
  MonitorResult r = hostagent::RunMonitorOnce(base::Context::Background(), cfg);
  ASSERT_EQ(r.Actions.size(), 1u) << base::json::Encode(ToJSON(r));
  EXPECT_EQ(r.Actions[0], (MonitorAction{"docker_restart", c.name(), "health_unhealthy", true, ""}));
  // The health in the result is taken before the restart, so it shows why the action was taken,
  // not the state afterwards.
  EXPECT_EQ(r.Containers[0].Health, "unhealthy") << "as inspected before the restart";
  EXPECT_EQ(r.Containers[0].LastAction, "restart");
  EXPECT_NE(inspectField(c.name(), "{{.State.StartedAt}}"), startedBefore) << "the container really restarted";
}

TEST(MonitorDocker, MissingContainerFailsTheStart) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  const std::string name = testsupport::UniqueName("zel-mon-missing");
  TempDir dir;
  MonitorConfig cfg = quietConfig(dir);
  cfg.WatchContainers = {name};
  // The name was never created, so inspect fails and the monitor falls back to a start attempt,
  // which Docker also refuses.
  MonitorResult r = hostagent::RunMonitorOnce(base::Context::Background(), cfg);
  EXPECT_EQ(r.Status, "failed");
  ASSERT_EQ(r.Actions.size(), 1u);
  const MonitorAction& a = r.Actions[0];
  EXPECT_EQ(a.Kind, "docker_start");
  EXPECT_EQ(a.Reason, "inspect_failed_or_missing");
  EXPECT_FALSE(a.Success);
  // The error is built as the command line, then ": exit status 1", a newline, and Docker's own
  // message. The trimmed check below shows that trailing whitespace from Docker's output is
  // removed.
  EXPECT_TRUE(base::HasPrefix(a.Error, "docker start " + name + ": exit status 1\n")) << a.Error;
  EXPECT_NE(a.Error.find(name), std::string::npos);
  EXPECT_EQ(a.Error, base::TrimSpace(a.Error)) << "trimmed";
  // The failed action's error is the only entry in the run-level errors list, and that is what
  // turns the run status to failed.
  EXPECT_EQ(r.Errors, std::vector<std::string>{a.Error});
  ASSERT_EQ(r.Containers.size(), 1u);
  EXPECT_EQ(r.Containers[0].LastActionError, a.Error);
  EXPECT_EQ(r.Containers[0].LastAction, "start");
}

TEST(MonitorDocker, LoopCooldownSkipsSecondRestart) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  testsupport::EnsureTinyImage(kTinyImage);
  ContainerGuard c(testsupport::UniqueName("zel-mon-cooldown"));
  runUnhealthy(c.name());
  TempDir dir;
  MonitorConfig cfg = quietConfig(dir);
  cfg.WatchContainers = {c.name()};
  // Two runs: the first restarts the unhealthy container, and the second finds it unhealthy again
  // within the cool-down and must skip.
  cfg.MaxRuns = 2;
  // Long enough for the restarted container to fail its health check again.
  cfg.Interval = std::chrono::seconds(5);
  cfg.StatusFile = dir.File("state/monitor.json");
  std::vector<std::string> lines;
  // Logf receives one summary line per run, so two runs must yield exactly two lines.
  cfg.Logf = [&lines](const std::string& l) { lines.push_back(l); };
  base::Error err = hostagent::RunMonitorLoop(base::Context::Background(), cfg);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(lines.size(), 2u);
  // A skipped restart still counts as an action, and it leaves the run at warning, not failed.
  EXPECT_EQ(lines[1], "monitor status=warning containers=1 actions=1 errors=0");
  // Each run overwrites the status file, so what is parsed here is the second run only.
  auto text = base::ReadFile(cfg.StatusFile);
  ASSERT_TRUE(text.ok());
  auto last = base::json::Parse(*text);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Find("status")->Text(), "warning") << *text;
  const auto& actions = last->Find("actions")->Items();
  ASSERT_EQ(actions.size(), 1u) << *text;
  // The expected JSON has no error key: a successful skipped action with an empty error omits the
  // field instead of writing an empty string.
  EXPECT_EQ(base::json::Encode(actions[0]), R"({"kind":"docker_restart_skipped","target":")" + c.name() +
                                                R"(","reason":"restart_cooldown","success":true})");
  EXPECT_EQ(last->Find("containers")->Items()[0].Find("health")->Text(), "unhealthy");
}

// RecordingRunner runs real processes and remembers each argument list.
class RecordingRunner : public base::CommandRunner {
 public:
  base::CommandOutput Run(const base::Context& ctx, const std::string& name,
                          const std::vector<std::string>& args) override {
    calls.push_back(args);
    return exec_.Run(ctx, name, args);
  }
  std::vector<std::vector<std::string>> calls;

 private:
  base::ExecRunner exec_;
};

// On the real engine: one `docker inspect` answers for running, missing and
// stopped containers alike (Docker fails the call for the missing one yet
// answers the others); the stopped one is started and proven by the settle
// check, and one that exits at once is a failed start.
TEST(MonitorDocker, OneInspectAndStartsThatMustHold) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  testsupport::EnsureTinyImage(kTinyImage);
  ContainerGuard running(testsupport::UniqueName("zel-mon-run"));
  ContainerGuard stopped(testsupport::UniqueName("zel-mon-stopped"));
  ContainerGuard dies(testsupport::UniqueName("zel-mon-dies"));
  const std::string missing = testsupport::UniqueName("zel-mon-missing");
  bool ok = false;
  std::string out = Docker({"run", "-d", "--name", running.name(), kTinyImage, "sleep", "1000"}, &ok);
  ASSERT_TRUE(ok) << out;
  out = Docker({"create", "--name", stopped.name(), kTinyImage, "sleep", "1000"}, &ok);
  ASSERT_TRUE(ok) << out;
  // This command exits with status 3 right after starting, so docker start itself succeeds but the
  // container does not stay up.
  out = Docker({"create", "--name", dies.name(), kTinyImage, "sh", "-c", "exit 3"}, &ok);
  ASSERT_TRUE(ok) << out;

  TempDir dir;
  MonitorConfig cfg = quietConfig(dir);
  auto runner = std::make_shared<RecordingRunner>();
  cfg.Runner = runner;
  // The order is deliberate: running, missing, stopped, then dies. Containers and actions are
  // reported in watch order, which the index checks below depend on.
  cfg.WatchContainers = {running.name(), missing, stopped.name(), dies.name()};
  MonitorResult r = hostagent::RunMonitorOnce(base::Context::Background(), cfg);
  const std::string json = base::json::Encode(ToJSON(r));

  ASSERT_FALSE(runner->calls.empty());
  // For four watched names the expected argument list has 3 + 4 + 4 = 11 entries: the fixed
  // prefix, each name, then each name with the -zel-previous suffix in the same order.
  std::vector<std::string> firstCall = {"inspect", "--type", "container"};
  for (const std::string& name : cfg.WatchContainers) firstCall.push_back(name);
  for (const std::string& name : cfg.WatchContainers) firstCall.push_back(name + "-zel-previous");
  EXPECT_EQ(runner->calls[0], firstCall);
  size_t plainInspects = 0;
  for (const auto& call : runner->calls) {
    // Only inspect calls without --format are counted, so any formatted inspects made later do not
    // count against the single combined look.
    if (call[0] == "inspect" && std::find(call.begin(), call.end(), "--format") == call.end()) ++plainInspects;
  }
  EXPECT_EQ(plainInspects, 1u) << "one look at all of them: " << json;

  ASSERT_EQ(r.Containers.size(), 4u) << json;
  EXPECT_TRUE(r.Containers[0].Running) << json;
  EXPECT_EQ(r.Containers[0].LastAction, "") << json;
  EXPECT_EQ(r.Containers[1].Name, missing);
  EXPECT_EQ(r.Containers[2].Status, "remediated") << json;
  EXPECT_EQ(inspectField(stopped.name(), "{{.State.Running}}"), "true");
  // The running container produces no action, so action indexes 0, 1 and 2 belong to containers 1,
  // 2 and 3: missing, stopped and dies.
  ASSERT_EQ(r.Actions.size(), 3u) << json;
  EXPECT_EQ(r.Actions[0].Kind, "docker_start");
  EXPECT_EQ(r.Actions[0].Target, missing);
  EXPECT_EQ(r.Actions[0].Reason, "inspect_failed_or_missing");
  EXPECT_FALSE(r.Actions[0].Success);
  EXPECT_EQ(r.Actions[1], (MonitorAction{"docker_start", stopped.name(), "not_running", true, ""}));
  EXPECT_EQ(r.Actions[2].Target, dies.name());
  EXPECT_FALSE(r.Actions[2].Success) << "started, exited at once: " << json;
  // The prefix separates a start that Docker accepted but that did not hold from the plain command
  // failure seen for the missing container.
  EXPECT_TRUE(base::HasPrefix(r.Actions[2].Error, "docker start " + dies.name() + " did not hold: ")) << json;
  EXPECT_EQ(r.Containers[3].LastActionError, r.Actions[2].Error);
  EXPECT_EQ(r.Status, "failed");
}

// Five monitor-once runs used to start a stopped container five times: the
// cool-down now holds from one run to the next, through the history kept in
// the state directory the node agent mounts; the -state-dir it replaces is
// named on standard error.
TEST(MonitorCli, CooldownHoldsAcrossRunsInTheMountedStateDir) {
  ZEL_REQUIRE_DOCKER_OR_SKIP();
  testsupport::EnsureTinyImage(kTinyImage);
  TempDir dir;
  const std::string mounted = dir.File("node-state");
  ASSERT_TRUE(base::MkdirAll(mounted, 0700).ok());
  ASSERT_TRUE(base::MkdirAll(dir.File("given"), 0700).ok());
  ContainerGuard c(testsupport::UniqueName("zel-mon-node"));
  bool ok = false;
  // Mounting the directory at /var/lib/zel-node-agent is what lets the agent find the node agent's
  // state directory through this container and prefer it over -state-dir.
  std::string out = Docker({"create", "--name", c.name(), "-v", mounted + ":/var/lib/zel-node-agent", "-e",
                            "ZEL_CLUSTER_ID=cluster-e2e", kTinyImage, "sleep", "1000"},
                           &ok);
  ASSERT_TRUE(ok) << out;
  std::vector<std::string> argv = {AgentBinary(),
                                   "monitor-once",
                                   "-watch-container",
                                   c.name(),
                                   "-state-dir",
                                   dir.File("given"),
                                   "-disk-path",
                                   dir.path(),
                                   "-tmp-dir",
                                   dir.path(),
                                   "-restart-cooldown-seconds",
                                   "300"};
  argv.insert(argv.end(), kNoPressure.begin(), kNoPressure.end());
  // The agent writes this note to standard error on every run, so each iteration compares the
  // whole of stderr against it.
  const std::string note = "monitor: using the state directory " + mounted + " that container " + c.name() +
                           " mounts instead of -state-dir " + dir.File("given") + "\n";
  std::vector<std::string> kinds;
  // Three separate processes share nothing in memory, so the skips in runs two and three can only
  // come from the history file on disk.
  for (int run = 0; run < 3; ++run) {
    auto r = RunProcess(argv, kCleanEnv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, note);
    auto parsed = base::json::Parse(r.out);
    ASSERT_TRUE(parsed.ok()) << r.out;
    const auto* actions = parsed->Find("actions");
    ASSERT_NE(actions, nullptr) << r.out;
    ASSERT_EQ(actions->Items().size(), 1u) << r.out;
    kinds.push_back(actions->Items()[0].Find("kind")->Text());
    // The container is stopped with no grace period after each run, so the next run again finds it
    // not running and has to choose between a start and a skip.
    Docker({"stop", "-t", "0", c.name()});
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"docker_start", "docker_start_skipped", "docker_start_skipped"}));
  EXPECT_TRUE(base::FileExists(base::JoinPath(mounted, "monitor-restart-history.json")));
  // The history lands in the mounted directory and not in the directory given with -state-dir.
  EXPECT_FALSE(base::FileExists(dir.File("given/monitor-restart-history.json")));
}

TEST(MonitorCli, OnceWritesOneEscapedLineWhateverItFinds) {
  TempDir dir;
  auto r = RunProcess({AgentBinary(),
                       "monitor-once",
                       "-docker-binary",
                       "/bin/false",
                       "-watch-container",
                       "a&b<c>",
                       "-max-runs",
                       "5",
                       "-interval-seconds",
                       "3600",
                       "-restart-containers=false",
                       "-state-dir",
                       "",
                       "-disk-path",
                       dir.path(),
                       "-tmp-dir",
                       dir.path(),
                       "-disk-warn-percent",
                       "101",
                       "-disk-cleanup-percent",
                       "101",
                       "-disk-critical-percent",
                       "101"},
                      kCleanEnv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An empty -state-dir and cleared environment variables give the agent no state directory to
  // report, so nothing reaches standard error.
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line: " << r.out;
  EXPECT_EQ(r.out.find_first_of("<>&"), std::string::npos) << r.out;
  auto parsed = base::json::Parse(r.out);
  ASSERT_TRUE(parsed.ok()) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->Members()) keys.push_back(k);
  // The key order is fixed, and there is no actions or errors key: a run with restarts disabled
  // and only an inspect failure omits them.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "status", "observed_at", "disk", "containers"}));
  EXPECT_EQ(parsed->Find("status")->Text(), "warning");
  const auto& container = parsed->Find("containers")->Items().at(0);
  EXPECT_EQ(container.Find("name")->Text(), "a&b<c>");
  // The inspect error names the configured binary, here /bin/false, and the full argument list.
  // With no text from the binary, nothing follows the exit status.
  EXPECT_EQ(container.Find("last_action_error")->Text(), "/bin/false inspect --type container a&b<c>: exit status 1");
  EXPECT_NE(r.out.find(R"("name":"a\u0026b\u003cc\u003e")"), std::string::npos) << r.out;

  // An unknown flag fails before any check runs: exit status 1, nothing on standard output, and
  // the flag parser's usage text followed by a failure line on stderr.
  auto bad = RunProcess({AgentBinary(), "monitor-once", "-nope"}, kCleanEnv);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(base::HasPrefix(bad.err, "flag provided but not defined: -nope\nUsage of monitor-loop:\n")) << bad.err;
  EXPECT_TRUE(base::HasSuffix(bad.err, "\nmonitor-once failed: flag provided but not defined: -nope\n")) << bad.err;
}

// The result line is the command's whole answer: when standard output
// cannot take it, the command fails instead of reporting success.
TEST(MonitorCli, OnceFailsWhenItsLineCannotBeWritten) {
  TempDir dir;
  const std::string command = AgentBinary() +
                              " monitor-once -docker-binary /bin/false -watch-container web"
                              " -restart-containers=false -state-dir '' -disk-path '" +
                              dir.path() + "' -tmp-dir '" + dir.path() + "' >/dev/full";
  auto r = RunProcess({"/bin/sh", "-c", command}, kCleanEnv);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "monitor-once failed: write monitor result: standard output is not writable\n");
}

// A full tmpfs in a private mount namespace: the clean-up frees it and the
// second measurement is what is reported.
TEST(MonitorCli, CleanupRelievesARealFullDisk) {
  // Mounting a tmpfs needs root, and unshare -m needs support for mount namespaces. The probe runs
  // /bin/true so the test is skipped when either is missing, not failed.
  if (::geteuid() != 0 || RunProcess({"/usr/bin/unshare", "-m", "/bin/true"}).exit_code != 0) {
    GTEST_SKIP() << "needs root and unshare -m";
  }
  TempDir dir;
  const std::string mnt = dir.File("disk");
  ASSERT_TRUE(base::MkdirAll(mnt, 0755).ok());
  // The tmpfs holds 1048576 bytes. Files of 960000 and 10000 bytes fill it to about (960000 +
  // 10000) / 1048576 ≈ 92.5 %, which is above the 85 % the test expects before clean-up. zel-big
  // is back-dated five hours while the go-build directory keeps fresh timestamps.
  std::string script = "set -e; mount -t tmpfs -o size=1m tmpfs '" + mnt + "'; head -c 960000 /dev/zero > '" + mnt +
                       "/zel-big'; mkdir '" + mnt + "/go-build-young'; head -c 10000 /dev/zero > '" + mnt +
                       "/go-build-young/f'; touch -d '5 hours ago' '" + mnt + "/zel-big'; exec '" + AgentBinary() +
                       "' monitor-once -state-dir '' -cleanup-docker=false -disk-path '" + mnt + "' -tmp-dir '" + mnt +
                       "'";
  // Private propagation keeps the tmpfs mount inside the new namespace, and exec in the script
  // makes the agent's own output and exit code the ones collected here.
  auto r = RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, kCleanEnv);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto parsed = base::json::Parse(r.out);
  ASSERT_TRUE(parsed.ok()) << r.out;
  const auto* disk = parsed->Find("disk");
  ASSERT_NE(disk, nullptr) << r.out;
  int64_t after = 0;
  ASSERT_TRUE(base::json::ReadInt64(*disk->Find("used_percent"), &after).ok());
  // A used percentage under 80 after clean-up is only possible if the 960000-byte file was freed,
  // so the single removed entry counted below must be that file.
  EXPECT_LT(after, 80) << r.out;
  const auto& actions = parsed->Find("actions")->Items();
  ASSERT_EQ(actions.size(), 1u) << r.out;
  EXPECT_EQ(actions[0].Find("kind")->Text(), "tmp_cleanup");
  EXPECT_EQ(actions[0].Find("target")->Text(), mnt + " removed=1");
  const std::string reason = actions[0].Find("reason")->Text();
  ASSERT_TRUE(base::HasPrefix(reason, "disk_used_")) << reason;
  // The prefix "disk_used_" is 10 characters, so substr(10) is the percentage measured before
  // clean-up. For the roughly 92 % fill above, the reason reads disk_used_92 or close to it.
  EXPECT_GE(std::stoi(reason.substr(10)), 85) << "measured full before the clean-up: " << reason;
  EXPECT_EQ(parsed->Find("status")->Text(), "warning");
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  // A missing or unreadable file reads as empty text, and that yields an empty vector.
  std::string text = base::ReadFile(path).value_or("");
  size_t start = 0;
  // Splits on newlines without adding an empty entry after a trailing newline. For example,
  // "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the empty middle line and gives {"a","","b"}.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(MonitorCli, ReportReachesTheControlPlane) {
  testsupport::SimHarness h;
  ASSERT_TRUE(h.ok());
  TempDir dir;
  // The simulator supplies the fabric registry records and the authority key the agent needs to
  // reach the control plane. The harness's state directory supplies identity.json.
  std::vector<std::string> argv = {AgentBinary(),
                                   "monitor-loop",
                                   "-max-runs",
                                   "1",
                                   "-state-dir",
                                   h.StateDir(),
                                   "-fabric-registry-records-json",
                                   h.sim().RecordsJSON(),
                                   "-cluster-authority-public-key",
                                   h.key().PublicKeyB64(),
                                   "-current-version",
                                   "9.9.9",
                                   "-docker-binary",
                                   "/bin/false",
                                   "-restart-containers=false",
                                   "-watch-container",
                                   "node",
                                   "-disk-path",
                                   dir.path(),
                                   "-tmp-dir",
                                   dir.path(),
                                   "-status-file",
                                   dir.File("status.json")};
  argv.insert(argv.end(), kNoPressure.begin(), kNoPressure.end());
  auto r = RunProcess(argv, kCleanEnv);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // A failed report would add another line to standard output, so exactly one summary line means
  // the report succeeded.
  EXPECT_EQ(r.out, "monitor status=warning containers=1 actions=0 errors=0\n") << "no report failure line";
  EXPECT_EQ(h.sim().StatusReports(), 1u);
  std::vector<std::string> lines = readLines(h.sim().Paths().StatusLog);
  ASSERT_EQ(lines.size(), 1u);
  auto line = base::json::Parse(lines[0]);
  ASSERT_TRUE(line.ok()) << lines[0];
  EXPECT_EQ(line->Find("cluster_id")->Text(), testsupport::kSimCluster) << "from identity.json";
  EXPECT_EQ(line->Find("node_id")->Text(), testsupport::kSimNode);
  const base::json::Value* body = line->Find("body");
  EXPECT_EQ(body->Find("phase")->Text(), "host_monitor");
  EXPECT_EQ(body->Find("status")->Text(), "warning");
  EXPECT_EQ(body->Find("product")->Text(), "zel-host-agent");
  EXPECT_EQ(body->Find("current_version")->Text(), "9.9.9");
  // A warning status is not an error, so the report body carries no error_message.
  EXPECT_EQ(body->Find("error_message"), nullptr);
  std::set<std::string> keys;
  for (const auto& [k, v] : body->Find("payload")->Members()) keys.insert(k);
  EXPECT_EQ(keys,
            (std::set<std::string>{"schema_version", "monitor_status", "disk", "containers", "actions", "errors"}));
  // An empty actions list is sent as null in the payload, not as an empty array.
  EXPECT_TRUE(body->Find("payload")->Find("actions")->IsNull());
  EXPECT_EQ(body->Find("payload")->Find("monitor_status")->Text(), "warning");
  // The status file holds the same check.
  auto file = base::json::Parse(base::ReadFile(dir.File("status.json")).value_or(""));
  ASSERT_TRUE(file.ok());
  // Equal observed_at values show that the status file and the report come from one check, not two
  // separate measurements.
  EXPECT_EQ(file->Find("observed_at")->Text(), body->Find("observed_at")->Text());

  // Without an identity the report is skipped, silently.
  ASSERT_EQ(::unlink(base::JoinPath(h.StateDir(), "identity.json").c_str()), 0);
  auto skipped = RunProcess(argv, kCleanEnv);
  ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_EQ(skipped.out, "monitor status=warning containers=1 actions=0 errors=0\n");
  EXPECT_EQ(skipped.err, "");
  EXPECT_EQ(h.sim().StatusReports(), 1u);
}

// runUntilFirstLine starts the agent, waits for its first output line, sends
// sig and collects the rest.
testsupport::ProcessResult runAndSignal(const std::vector<std::string>& argv, int sig) {
  testsupport::ProcessResult res;
  int outPipe[2], errPipe[2];
  // If either pipe cannot be made, the default-constructed result is returned and no child is
  // started.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return res;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Each entry in kCleanEnv ends with '=', so dropping that one character gives the variable
    // name to unset in the child before exec.
    for (const auto& kv : kCleanEnv) ::unsetenv(kv.substr(0, kv.size() - 1).c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  char buf[4096];
  bool signalled = false;
  while (true) {
    // Standard output is read until EOF. The signal goes out once, after the first complete line
    // shows the first check has been reported.
    ssize_t n = ::read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    res.out.append(buf, static_cast<size_t>(n));
    if (!signalled && res.out.find('\n') != std::string::npos) {
      ::kill(pid, sig);
      signalled = true;
    }
  }
  while (true) {
    // Standard error is drained only after standard output closes, which happens when the agent
    // exits.
    ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    res.err.append(buf, static_cast<size_t>(n));
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A clean exit fills exit_code and death by a signal fills signal. The caller prints signal to
  // tell apart an agent that handled SIGTERM from one that was killed by it.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

TEST(MonitorCli, LoopEndsOnSignalOrRunLimit) {
  TempDir dir;
  std::vector<std::string> base = {AgentBinary(),  "monitor-loop",    "-state-dir", "",
                                   "-disk-path",   dir.path(),        "-tmp-dir",   dir.path(),
                                   "-status-file", dir.File("s.json")};
  base.insert(base.end(), kNoPressure.begin(), kNoPressure.end());

  std::vector<std::string> forever = base;
  // With an hour between runs, the agent is certainly waiting in its interval when the signal
  // arrives after the first line.
  forever.insert(forever.end(), {"-interval-seconds", "3600"});
  auto stopped = runAndSignal(forever, SIGTERM);
  // Exit status 1 with "context canceled" shows that SIGTERM cancels the loop's context and is
  // reported as a failure, not a kill by the signal.
  EXPECT_EQ(stopped.exit_code, 1) << "signal " << stopped.signal;
  EXPECT_EQ(stopped.err, "monitor-loop failed: context canceled\n");
  EXPECT_TRUE(base::HasPrefix(stopped.out, "monitor status=")) << stopped.out;
  EXPECT_EQ(std::count(stopped.out.begin(), stopped.out.end(), '\n'), 1) << stopped.out;

  std::vector<std::string> limited = base;
  // Two runs one second apart, then a normal exit with status 0, one summary line per run, and a
  // status file left behind.
  limited.insert(limited.end(), {"-max-runs", "2", "-interval-seconds", "1"});
  auto done = RunProcess(limited, kCleanEnv);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), 2) << done.out;
  EXPECT_TRUE(base::FileExists(dir.File("s.json")));
}

}  // namespace
}  // namespace zel
