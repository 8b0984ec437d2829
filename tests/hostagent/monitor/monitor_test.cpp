/*
 * Tests for the host monitor's single pass and loop, run against a scripted Docker runner, a
 * scripted disk-usage source and a clock the test moves by hand. Each test checks the
 * MonitorResult, the exact Docker command lines issued, and any files written. The Fixture holds
 * all shared state: the config, a queue of disk readings, per-name inspect answers, settle-check
 * readings and the restart history. Its deps() closures read that state, so a test scripts its
 * inputs first and then calls run(). Other tests call the pure helpers directly: config
 * normalisation, usage arithmetic, inspect parsing, batch pairing, restart-history persistence,
 * the status JSON, the report payload and the status file.
 */
#include "hostagent/monitor/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/container/container.h"
#include "hostagent/monitor/internal.h"
#include "hostagent/update/update_lock.h"
#include "support/fake_runner.h"
#include "support/process.h"

namespace zel::hostagent {
namespace {

using std::chrono::seconds;
using testsupport::FakeRunner;
using testsupport::TempDir;

// A fixed instant, passed to the pass through deps.Now, so cool-down and staleness cases can be
// written as plain offsets from it.
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 500);

// Used to build StartedAt/FinishedAt values for the staleness cases and the timestamps the history
// file and status request are expected to hold, so expected and produced text use one format.
std::string stamp(base::Time t) { return t.FormatRFC3339Nano(); }

// inspectJSON is `docker inspect` output for one container.
std::string inspectJSON(const std::string& status, bool running, bool restarting, const std::string& health = "",
                        const std::string& startedAt = "2026-01-01T00:00:00Z",
                        const std::string& finishedAt = "0001-01-01T00:00:00Z", const std::string& error = "") {
  // The health status is padded with a space on each side inside its quotes. The "running and
  // healthy" record still expects Health "healthy", so the parser must trim it.
  std::string healthPart = health.empty() ? "" : R"(,"Health":{"Status":" )" + health + R"( ","FailingStreak":3})";
  // A one-element array with RestartCount 2 and ExitCode 137 fixed, which the record tests expect
  // back unchanged. Name "/node" must come back as "node" with its leading slash removed.
  return R"([{"Id":"abc","Name":"/node","RestartCount":2,"State":{"Status":")" + status + R"(","Running":)" +
         (running ? "true" : "false") + R"(,"Restarting":)" + (restarting ? "true" : "false") +
         R"(,"ExitCode":137,"Error":")" + error + R"(","StartedAt":")" + startedAt + R"(","FinishedAt":")" +
         finishedAt + "\"" + healthPart + "}}]\n";
}

// The argument prefix of the settle check's own inspect. answer() recognises a settle look by this
// exact prefix and reads the container name at the index just past it.
const std::vector<std::string> kRunStateArgs = {
    "inspect", "--type", "container", "--format",
    "{{.State.Running}} {{.State.Restarting}} {{.RestartCount}} {{.State.StartedAt}} {{.Id}}"};

// settleCalls are the two looks of the settle check at a container that came
// up and stayed up.
std::vector<std::string> settleCalls(const std::string& name) {
  // The fake runner joins program and arguments with single spaces, so the format template's inner
  // spaces show up unquoted in the recorded line.
  const std::string line =
      "docker inspect --type container --format {{.State.Running}} {{.State.Restarting}} {{.RestartCount}} "
      "{{.State.StartedAt}} {{.Id}} " +
      name;
  // The two looks are identical lines. Tests compare whole call lists, so a settle check that
  // looked a different number of times would not match.
  return {line, line};
}

// nodeAgentJSON is `docker inspect` output for a running node agent named
// name that mounts stateDir as its state and belongs to cluster (none when
// blank).
std::string nodeAgentJSON(const std::string& name, const std::string& stateDir, const std::string& cluster) {
  // The environment always holds PATH, so the array is never empty; the cluster id entry is added
  // only when one is given.
  std::string env = R"(["PATH=/bin")";
  if (!cluster.empty()) env += R"(,"ZEL_CLUSTER_ID=)" + cluster + R"(")";
  env += "]";
  // With no stateDir the Mounts array stays empty, so the pass finds no state mount for this
  // container.
  std::string mounts = "[]";
  if (!stateDir.empty()) {
    // A bind to /data comes before the state bind. The batch test still expects StateMount to be
    // the state directory, so the mount must be picked by its destination, not by its position.
    mounts = R"([{"Type":"bind","Source":"/elsewhere","Destination":"/data"},{"Type":"bind","Source":")" + stateDir +
             R"(","Destination":"/var/lib/zel-node-agent"}])";
  }
  // No Health object and Running true, so a container answered this way needs no remedy.
  return R"([{"Id":"0123abcd","Name":"/)" + name +
         R"(","RestartCount":0,"State":{"Status":"running","Running":true,"Restarting":false,)"
         R"("StartedAt":"2026-01-01T00:00:00Z"},"Config":{"Env":)" +
         env + R"(},"Mounts":)" + mounts + "}]\n";
}

// A configuration that touches nothing real: disk through the usage source,
// tmp clean-up in a fresh directory, Docker through the fake. The pass's one
// `docker inspect A B ...` is answered from what each name is scripted to
// say (see inspect), as the engine answers: the found ones in order, a line
// of complaint for each missing one, and a failure when any is missing.
struct Fixture {
  // Used as cfg.TmpDir, so tmp clean-up can only ever touch this fresh directory.
  TempDir tmp;
  // The same runner is handed to the pass as cfg.Runner, so every command the pass runs is
  // recorded here and can be read back with CallLines.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  MonitorConfig cfg;
  std::vector<DiskUsage> usages;  // handed out in order; the last repeats
  // The count of DiskUsageOf calls. Tests compare it with 1 or 2 to tell whether the pass
  // re-measured after a clean-up.
  size_t measured = 0;
  // Handed to the pass only by run(true); tests read it afterwards to see which containers got a
  // restart time.
  MonitorRestartHistory history;
  // Returned by deps.Now on every call; tests move it forward between passes to cross the
  // cool-down.
  base::Time now = kNow;
  // Per name, the answers of successive inspections; the last repeats. A
  // name without any is missing.
  std::map<std::string, std::vector<FakeRunner::Reply>> inspects;
  // Per-name cursor into inspects, advanced by take on every answer, including repeats of the last
  // one.
  std::map<std::string, size_t> inspected;
  // Per name, what the settle check reads; unset: running, the same start.
  std::map<std::string, std::vector<std::string>> runStates;
  // Per-name cursor into runStates, advanced on each settle look.
  std::map<std::string, size_t> runStateRead;

  // Clean-up and restarts are on by default so the remedy paths run unless a test turns them off.
  // The single 10% reading stays below every default threshold, so disk steps stay quiet until a
  // test scripts higher readings.
  Fixture() {
    cfg.Runner = runner;
    cfg.TmpDir = tmp.path();
    cfg.CleanupDocker = true;
    cfg.RestartContainers = true;
    usages.push_back(usage(10));
    // Every "docker" call goes to answer(). The repair and failed-start tests register exact
    // replies with On and expect those replies, so an exact registration takes precedence over
    // this handler.
    runner->OnProgram("docker", [this](const base::Context&, const std::string&, const std::vector<std::string>& args) {
      return answer(args);
    });
  }
  // Answers queue in the order they are added; the first inspection of name gets the first one.
  void inspect(const std::string& name, FakeRunner::Reply reply) { inspects[name].push_back(std::move(reply)); }

  // The cursor is clamped to the last entry, so the last scripted answer repeats: with two
  // replies, the third call reads index min(2, 1) = 1. replies must not be empty, because size() -
  // 1 would wrap.
  template <class T>
  static const T& take(const std::vector<T>& replies, size_t* next) {
    const T& r = replies[std::min(*next, replies.size() - 1)];
    ++*next;
    return r;
  }
  // Plays the engine for every docker command: settle looks, batch inspects, and the changing
  // commands (start, restart, rename, prune).
  FakeRunner::Reply answer(const std::vector<std::string>& args) {
    const size_t at = kRunStateArgs.size();
    // A settle look needs more arguments than the prefix, so the name after the prefix exists.
    if (args.size() > at && std::equal(kRunStateArgs.begin(), kRunStateArgs.end(), args.begin())) {
      auto it = runStates.find(args[at]);
      // An unscripted container reads as running, not restarting, restart count 0, same start
      // time: a start that holds.
      if (it == runStates.end()) return FakeRunner::Ok("true false 0 t0 id\n");
      return FakeRunner::Ok(take(it->second, &runStateRead[args[at]]));
    }
    // Any non-inspect command (start, restart, rename, prune) succeeds with no output unless a
    // test registered its own reply.
    if (args.empty() || args[0] != "inspect") return FakeRunner::Ok();
    // With "--type container" the names start after those two words; a bare "inspect A" starts at
    // index 1.
    const size_t first = args.size() > 2 && args[1] == "--type" ? 3 : 1;
    std::string found, complaints;
    for (size_t i = first; i < args.size(); ++i) {
      auto it = inspects.find(args[i]);
      // An unscripted name is missing: it adds the engine's complaint line and no JSON.
      if (it == inspects.end()) {
        complaints += "Error: No such object: " + args[i] + "\n";
        continue;
      }
      const FakeRunner::Reply& r = take(it->second, &inspected[args[i]]);
      // A scripted failure becomes one trimmed complaint line, as if the engine had refused that
      // name.
      if (r.fail) {
        complaints += base::TrimSpace(r.output) + "\n";
        continue;
      }
      std::string text = base::TrimSpace(r.output);
      // Output that is no array stands for the whole answer.
      if (!base::HasPrefix(text, "[") || !base::HasSuffix(text, "]")) return FakeRunner::Ok(r.output);
      // Strips the brackets and joins element bodies with commas: "[{a}]" and "[{b}]" become
      // "[{a},{b}]", and an empty "[]" adds nothing.
      text = base::TrimSpace(text.substr(1, text.size() - 2));
      if (text.empty()) continue;
      found += (found.empty() ? "" : ",") + text;
    }
    // For a found a and an unscripted x this yields "[{…a…}]\nError: No such object: x\n" as a
    // failure, the shape the batch parser is tested against.
    std::string output = "[" + found + "]\n" + complaints;
    return complaints.empty() ? FakeRunner::Ok(output) : FakeRunner::Fail(output);
  }
  // A 100-byte disk, so a percentage equals its byte count. Free + Used = Total and the two
  // percentages sum to 100, as monitorUsageFromStats would produce.
  static DiskUsage usage(int64_t percent) {
    return DiskUsage{.Path = "/",
                     .TotalBytes = 100,
                     .FreeBytes = static_cast<uint64_t>(100 - percent),
                     .UsedBytes = static_cast<uint64_t>(percent),
                     .UsedPercent = percent,
                     .AvailablePercent = 100 - percent};
  }
  // Without withHistory the pass gets no RestartHistory, so no in-memory cool-down applies; a
  // cool-down can then come only from a history file.
  MonitorDeps deps(bool withHistory = false) {
    MonitorDeps d;
    d.DiskUsageOf = [this](const std::string&) -> base::Result<DiskUsage> {
      // Readings are handed out with the same clamp as take: the last one repeats for any further
      // measurement.
      const DiskUsage& u = usages[std::min(measured, usages.size() - 1)];
      ++measured;
      return u;
    };
    d.Now = [this] { return now; };
    if (withHistory) d.RestartHistory = &history;
    // The fake answers at once, so a short settle timeout only keeps the settle check's waiting
    // time small.
    d.SettleTimeout = std::chrono::milliseconds(2);
    return d;
  }
  MonitorResult run(bool withHistory = false) {
    return runMonitorOnce(base::Context::Background(), cfg, deps(withHistory));
  }
};

// Zero and empty fields take their defaults. Both repair switches and MaxRuns stay off or zero,
// since their zero values are meaningful.
TEST(MonitorConfigTest, DefaultsOnlyForZeroOrEmpty) {
  MonitorConfig zero = normalizeMonitorConfig(MonitorConfig{});
  EXPECT_EQ(zero.Product, "zel-host-agent");
  EXPECT_EQ(zero.Interval, seconds(60));
  EXPECT_EQ(zero.DockerBinary, "docker");
  EXPECT_EQ(zero.RestartCooldown, seconds(300));
  EXPECT_EQ(zero.StaleRestartingAfter, seconds(180));
  EXPECT_EQ(zero.DiskPath, "/");
  EXPECT_EQ(zero.TmpDir, "/tmp");
  EXPECT_EQ(zero.DiskWarnPercent, 80);
  EXPECT_EQ(zero.DiskCleanupPercent, 85);
  EXPECT_EQ(zero.DiskCriticalPercent, 95);
  EXPECT_EQ(zero.TmpMinAge, std::chrono::hours(4));
  EXPECT_FALSE(zero.RestartContainers);
  EXPECT_FALSE(zero.CleanupDocker);
  EXPECT_EQ(zero.MaxRuns, 0);

  // Only Interval is replaced when negative. The other negative durations and the negative percent
  // pass through unchanged, and the text fields lose surrounding white space, tab and newline
  // included.
  MonitorConfig negative;
  negative.Interval = seconds(-5);
  negative.RestartCooldown = seconds(-1);
  negative.StaleRestartingAfter = seconds(-2);
  negative.DiskWarnPercent = -1;
  negative.TmpMinAge = seconds(-3);
  negative.Product = "  custom  ";
  negative.ClusterID = " c1 ";
  negative.NodeID = "\tn1\n";
  MonitorConfig n = normalizeMonitorConfig(negative);
  EXPECT_EQ(n.Interval, seconds(60)) << "a negative interval takes the default";
  EXPECT_EQ(n.RestartCooldown, seconds(-1));
  EXPECT_EQ(n.StaleRestartingAfter, seconds(-2));
  EXPECT_EQ(n.DiskWarnPercent, -1);
  EXPECT_EQ(n.TmpMinAge, seconds(-3));
  EXPECT_EQ(n.Product, "custom");
  EXPECT_EQ(n.ClusterID, "c1");
  EXPECT_EQ(n.NodeID, "n1");
}

// Each case gives block size, total blocks and available blocks, and expects {path, total, free,
// used, used%, available%} back.
TEST(MonitorDiskTest, UsageArithmetic) {
  struct Case {
    const char* name;
    uint64_t block, total, avail;
    DiskUsage want;
  };
  // clang-format off
  const Case cases[] = {
      {"rounds up", 4096, 1000, 999, {"/d", 4096000, 4091904, 4096, 1, 99}},
      {"reserved counts as used", 1, 100, 15, {"/d", 100, 15, 85, 85, 15}},
      {"exact", 10, 100, 50, {"/d", 1000, 500, 500, 50, 50}},
      {"full", 512, 8, 0, {"/d", 4096, 0, 4096, 100, 0}},
      {"zero total", 4096, 0, 0, {"/d", 0, 0, 0, 0, 100}},
      {"huge file system", 1 << 20, uint64_t{1} << 40, 1, {"/d", uint64_t{1} << 60, 1 << 20, (uint64_t{1} << 60) - (1 << 20), 100, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Traces: "rounds up" gives 4096·1000 = 4096000 total, 4096·999 = 4091904 free and 4096 used;
    // 0.1% used rounds up to 1. "huge" gives 2^20·2^40 = 2^60 bytes without overflow, and a used
    // share just under 1 rounds up to 100. A zero total gives 0% used and 100% available instead
    // of dividing by zero.
    EXPECT_EQ(monitorUsageFromStats("/d", c.block, c.total, c.avail), c.want) << c.name;
  }
}

// Measures a real temporary directory, so only invariants can be checked, not exact figures.
TEST(MonitorDiskTest, RealFileSystemAndMissingPath) {
  TempDir dir;
  auto got = diskUsage(dir.path());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Path, dir.path());
  EXPECT_GT(got->TotalBytes, 0u);
  EXPECT_EQ(got->UsedBytes + got->FreeBytes, got->TotalBytes);
  EXPECT_EQ(got->UsedPercent + got->AvailablePercent, 100);

  // A missing path must come back as an error that base::IsNotExist recognises, not as a zero
  // usage.
  auto missing = diskUsage(dir.File("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().message();
}

// With the defaults of 80 to warn, 85 to clean up and 95 for critical. Clean-up runs at 85 or more
// and is followed by one re-measure, and criticality is judged on that second reading.
TEST(MonitorDiskTest, Thresholds) {
  struct Case {
    const char* name;
    std::vector<int64_t> percents;  // first measure, then the re-measure
    std::string status;
    bool cleanup;
    int64_t reported;
    std::vector<std::string> errors;
  };
  // "cleanup relieves" reports the re-measured 40 yet still warns, because a clean-up ran. Both
  // "critical" cases fail with an error, since 95 counts as critical.
  const Case cases[] = {
      {"below warning", {79}, "ok", false, 79, {}},
      {"warning only", {84}, "warning", false, 84, {}},
      {"cleanup at threshold", {85, 85}, "warning", true, 85, {}},
      {"cleanup relieves", {96, 40}, "warning", true, 40, {}},
      {"still critical", {96, 96}, "failed", true, 96, {"disk / critical: 96% used"}},
      {"critical exactly", {95, 95}, "failed", true, 95, {"disk / critical: 95% used"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The Fixture's 10% reading is cleared so that only the case's readings are handed out, with
    // the last one repeating.
    f.usages.clear();
    for (int64_t p : c.percents) f.usages.push_back(Fixture::usage(p));
    MonitorResult r = f.run();
    EXPECT_EQ(r.Status, c.status) << c.name;
    ASSERT_TRUE(r.Disk.has_value()) << c.name;
    EXPECT_EQ(r.Disk->UsedPercent, c.reported) << c.name;
    EXPECT_EQ(r.Errors, c.errors) << c.name;
    EXPECT_EQ(f.measured, c.cleanup ? 2u : 1u) << c.name << ": re-measured only after a clean-up";
    bool tmpCleanup = false;
    for (const auto& a : r.Actions) {
      if (a.Kind == "tmp_cleanup") tmpCleanup = true;
      // Every action's Reason carries the first reading: 96 gives "disk_used_96_percent" even when
      // the re-measure finds 40.
      EXPECT_EQ(a.Reason, "disk_used_" + std::to_string(c.percents[0]) + "_percent") << c.name;
    }
    EXPECT_EQ(tmpCleanup, c.cleanup) << c.name;
  }
}

TEST(MonitorDiskTest, MeasurementFailures) {
  Fixture f;
  MonitorDeps deps = f.deps();
  // A failing measurement for the configured path; the error is expected to be prefixed with "disk
  // usage" and that path.
  deps.DiskUsageOf = [](const std::string&) -> base::Result<DiskUsage> { return base::Error::New("statfs: boom"); };
  f.cfg.DiskPath = "/data";
  MonitorResult r = runMonitorOnce(base::Context::Background(), f.cfg, deps);
  EXPECT_EQ(r.Status, "ok") << "a failed measurement leaves the status alone";
  EXPECT_FALSE(r.Disk.has_value());
  EXPECT_EQ(r.Errors, std::vector<std::string>{"disk usage /data: statfs: boom"});

  // A failed re-measure keeps the first figures, which then decide criticality.
  Fixture g;
  // The first measurement returns 97% and every later one fails, so the re-measure after the
  // clean-up is the call that fails.
  int calls = 0;
  MonitorDeps d2 = g.deps();
  d2.DiskUsageOf = [&calls](const std::string&) -> base::Result<DiskUsage> {
    if (calls++ == 0) return Fixture::usage(97);
    return base::Error::New("gone");
  };
  MonitorResult r2 = runMonitorOnce(base::Context::Background(), g.cfg, d2);
  ASSERT_TRUE(r2.Disk.has_value());
  EXPECT_EQ(r2.Disk->UsedPercent, 97);
  EXPECT_EQ(r2.Status, "failed");
  EXPECT_EQ(r2.Errors, std::vector<std::string>{"disk / critical: 97% used"});
}

// The three prunes run in a fixed order before the tmp clean-up. Each failure is recorded as
// command, "exit status 1" and trimmed output, fails the pass, and does not stop the steps after
// it.
TEST(MonitorCleanupTest, PruneCommandsInOrderAndFailuresDoNotStop) {
  Fixture f;
  f.cfg.DockerBinary = "/usr/bin/docker-x";
  f.usages = {Fixture::usage(90), Fixture::usage(50)};
  // Only the image prune is scripted to fail; its padded output is expected back trimmed inside
  // the action's error.
  f.runner->On("/usr/bin/docker-x", {"image", "prune", "-f"}, FakeRunner::Fail("  daemon busy \n"));
  MonitorResult r = f.run();
  EXPECT_EQ(f.runner->CallLines(),
            (std::vector<std::string>{"/usr/bin/docker-x builder prune -af", "/usr/bin/docker-x image prune -f",
                                      "/usr/bin/docker-x container prune -f"}));
  ASSERT_EQ(r.Actions.size(), 4u);
  const std::string reason = "disk_used_90_percent";
  EXPECT_EQ(r.Actions[0], (MonitorAction{"docker_builder_prune", "", reason, true, ""}));
  EXPECT_EQ(r.Actions[1], (MonitorAction{"docker_image_prune", "", reason, false,
                                         "/usr/bin/docker-x image prune -f: exit status 1\ndaemon busy"}));
  EXPECT_EQ(r.Actions[2], (MonitorAction{"docker_container_prune", "", reason, true, ""}));
  // The temporary directory is empty, so the clean-up succeeds with removed=0.
  EXPECT_EQ(r.Actions[3], (MonitorAction{"tmp_cleanup", f.tmp.path() + " removed=0", reason, true, ""}));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Errors, std::vector<std::string>{r.Actions[1].Error});

  Fixture g;
  // With CleanupDocker off no Docker command is run at all, and only the tmp clean-up remains.
  g.cfg.CleanupDocker = false;
  g.usages = {Fixture::usage(90)};
  MonitorResult r2 = g.run();
  EXPECT_TRUE(g.runner->Calls().empty()) << "no prune without CleanupDocker";
  ASSERT_EQ(r2.Actions.size(), 1u);
  EXPECT_EQ(r2.Actions[0].Kind, "tmp_cleanup");
}

TEST(MonitorCleanupTest, UnsafeTmpDirFailsTheCheck) {
  // The root, the current directory, and padded or dotted spellings of them. Each is refused
  // before anything is removed, and the refusal fails the pass.
  for (const char* dir : {"/", ".", " /tmp/.. ", "./"}) {
    Fixture f;
    f.cfg.CleanupDocker = false;
    f.cfg.TmpDir = dir;
    f.usages = {Fixture::usage(90)};
    MonitorResult r = f.run();
    ASSERT_EQ(r.Actions.size(), 1u) << dir;
    EXPECT_EQ(r.Actions[0].Kind, "tmp_cleanup");
    EXPECT_FALSE(r.Actions[0].Success);
    EXPECT_EQ(r.Actions[0].Target, dir) << "the directory as configured";
    EXPECT_TRUE(base::HasPrefix(r.Actions[0].Error, "unsafe tmp dir: \"")) << r.Actions[0].Error;
    EXPECT_EQ(r.Status, "failed") << dir;
  }
}

// A stale entry the clean-up must leave does not fail the pass or keep the
// others: the pass frees what it can and names what it left in its errors.
TEST(MonitorCleanupTest, AnEntryLeftBehindIsReportedAndTheRestIsFreed) {
  Fixture f;
  f.cfg.CleanupDocker = false;
  f.usages = {Fixture::usage(90), Fixture::usage(60)};
  std::string deep = f.tmp.File("zel-deep");
  // 600 nested "d" directories, a tree deeper than the clean-up is expected to walk.
  for (int i = 0; i < 600; ++i) deep += "/d";
  ASSERT_TRUE(base::MkdirAll(deep, 0755).ok());
  ASSERT_TRUE(base::WriteFile(f.tmp.File("zel-later"), "x", 0644).ok());
  for (const char* name : {"zel-deep", "zel-later"}) {
    // Both entries are backdated five hours, past the default TmpMinAge of four hours, so both
    // qualify for removal.
    auto r = testsupport::RunProcess({"/usr/bin/touch", "-d", "5 hours ago", f.tmp.File(name)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  MonitorResult r = f.run();
  ASSERT_EQ(r.Actions.size(), 1u);
  // removed=1 counts only zel-later. The action still succeeds; the refused tree shows up only in
  // Errors, which makes the pass warn rather than fail.
  EXPECT_EQ(r.Actions[0],
            (MonitorAction{"tmp_cleanup", f.tmp.path() + " removed=1", "disk_used_90_percent", true, ""}));
  EXPECT_EQ(r.Errors, std::vector<std::string>{"remove " + f.tmp.File("zel-deep") + ": directory tree too deep"});
  EXPECT_EQ(r.Status, "warning");
  EXPECT_FALSE(base::FileExists(f.tmp.File("zel-later")));

  // Below the warning threshold after the clean-up and with the default
  // thresholds above it, a refused entry still warns.
  Fixture g;
  // With warn at 95 and clean-up at 50, a 60% reading cleans up but stays below the warning level,
  // so the warning here can come only from the refused entry.
  g.cfg.CleanupDocker = false;
  g.cfg.DiskWarnPercent = 95;
  g.cfg.DiskCleanupPercent = 50;
  g.usages = {Fixture::usage(60)};
  // Rewrites the path's prefix from f's temporary directory to g's, so the same deep tree is built
  // under g.
  ASSERT_TRUE(base::MkdirAll(deep.replace(0, f.tmp.path().size(), g.tmp.path()), 0755).ok());
  ASSERT_EQ(testsupport::RunProcess({"/usr/bin/touch", "-d", "5 hours ago", g.tmp.File("zel-deep")}).exit_code, 0);
  MonitorResult r2 = g.run();
  EXPECT_EQ(r2.Status, "warning");
  EXPECT_EQ(r2.Errors.size(), 1u);
}

// Keys come out in a fixed order, and fields at their zero value are left out, except running and
// restarting for containers and success for actions.
TEST(MonitorRecordsTest, JSONKeysOrderAndOmission) {
  MonitorResult bare;
  bare.SchemaVersion = kMonitorStatusSchema;
  bare.Status = "ok";
  bare.ObservedAt = base::Time::FromUnix(1'700'000'000, 120'000'000);
  // The 120 ms fraction prints as ".12": trailing zeros of the fraction are dropped.
  EXPECT_EQ(base::json::Encode(ToJSON(bare)),
            R"({"schema_version":"zel.host_monitor_status.v1","status":"ok","observed_at":"2023-11-14T22:13:20.12Z"})");

  MonitorResult full = bare;
  full.Status = "failed";
  full.Disk = DiskUsage{"/", 18446744073709551615u, 1, 18446744073709551614u, 100, 0};
  full.Containers = {MonitorContainerStatus{.Name = "a<b>"}, MonitorContainerStatus{.Name = "n",
                                                                                    .Status = "remediated",
                                                                                    .Running = true,
                                                                                    .Restarting = false,
                                                                                    .ExitCode = -1,
                                                                                    .Health = "healthy",
                                                                                    .RestartCount = 3,
                                                                                    .StartedAt = "s",
                                                                                    .FinishedAt = "f",
                                                                                    .LastAction = "restart",
                                                                                    .LastActionOK = true,
                                                                                    .LastActionError = "e"}};
  full.Actions = {MonitorAction{.Kind = "tmp_cleanup"},
                  MonitorAction{.Kind = "k", .Target = "t", .Reason = "r", .Success = true, .Error = "x&y"}};
  full.Errors = {"x&y"};
  EXPECT_EQ(
      base::json::Encode(ToJSON(full)),
      R"({"schema_version":"zel.host_monitor_status.v1","status":"failed","observed_at":"2023-11-14T22:13:20.12Z",)"
      R"("disk":{"path":"/","total_bytes":18446744073709551615,"free_bytes":1,"used_bytes":18446744073709551614,"used_percent":100,"available_percent":0},)"
      R"("containers":[{"name":"a\u003cb\u003e","running":false,"restarting":false},)"
      R"({"name":"n","status":"remediated","running":true,"restarting":false,"exit_code":-1,"health":"healthy",)"
      R"("restart_count":3,"started_at":"s","finished_at":"f","last_action":"restart","last_action_ok":true,"last_action_error":"e"}],)"
      R"("actions":[{"kind":"tmp_cleanup","success":false},{"kind":"k","target":"t","reason":"r","success":true,"error":"x\u0026y"}],)"
      R"("errors":["x\u0026y"]})");
}

// A parse failure keeps the asked name and puts a prefixed message in LastActionError instead of
// failing the call.
TEST(MonitorInspectTest, RecordFromInspectOutput) {
  struct Case {
    const char* name;
    std::string output;
    MonitorContainerStatus want;
    std::string errorPrefix;  // when set, LastActionError starts with it instead
  };
  // "state error kept" passes empty start and finish times, so those fields stay empty in the
  // expected record. "wrong type" gives Running as a string, which must be a parse error, not a
  // false.
  const Case cases[] = {
      {"running and healthy",
       inspectJSON("running", true, false, "healthy"),
       {.Name = "node",
        .Status = "running",
        .Running = true,
        .ExitCode = 137,
        .Health = "healthy",
        .RestartCount = 2,
        .StartedAt = "2026-01-01T00:00:00Z",
        .FinishedAt = "0001-01-01T00:00:00Z"},
       ""},
      {"state error kept",
       inspectJSON("exited", false, false, "", "", "", "oci runtime error"),
       {.Name = "node", .Status = "exited", .ExitCode = 137, .RestartCount = 2, .LastActionError = "oci runtime error"},
       ""},
      {"blank name keeps the asked one",
       R"([{"Name":"  ","State":{"Status":"created"}}])",
       {.Name = "asked", .Status = "created"},
       ""},
      {"one slash removed", R"([{"Name":"//x","State":{}}])", {.Name = "/x"}, ""},
      {"empty array", "[]", {.Name = "asked", .LastActionError = "docker inspect returned no containers"}, ""},
      {"not JSON", "Error: no such object", {.Name = "asked"}, "parse docker inspect: "},
      {"not an array", R"({"Name":"x"})", {.Name = "asked"}, "parse docker inspect: "},
      {"wrong type", R"([{"Name":"n","State":{"Running":"yes"}}])", {.Name = "asked"}, "parse docker inspect: "},
  };
  for (const Case& c : cases) {
    // "asked" is the name a container keeps when the answer gives none or cannot be parsed.
    MonitorContainerStatus got = monitorContainerFromInspect("asked", c.output);
    if (!c.errorPrefix.empty()) {
      EXPECT_TRUE(base::HasPrefix(got.LastActionError, c.errorPrefix)) << c.name << ": " << got.LastActionError;
      // Once the message prefix is checked, clearing it lets every other field be compared whole
      // against the zero or asked-name record.
      got.LastActionError.clear();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The remedy table: no usable inspect means start; unhealthy means restart, even for an exited
// container; restarting past the threshold means restart; not running means start; "healthy" or
// "starting" health means nothing.
TEST(MonitorRemediationTest, Rules) {
  // 200 s ago, past the default 180 s stale-restarting threshold.
  const std::string old = stamp(kNow.Add(-seconds(200)));
  struct Case {
    const char* name;
    std::optional<FakeRunner::Reply> inspect;  // nullopt: inspect fails
    std::vector<std::string> wantCalls;        // after the inspect call
    std::string reason;
    std::string status;
  };
  const Case cases[] = {
      {"missing container", std::nullopt, {"docker start node"}, "inspect_failed_or_missing", "ok"},
      {"unparsable inspect", FakeRunner::Ok("garbage"), {"docker start node"}, "inspect_failed_or_missing", "ok"},
      {"unhealthy",
       FakeRunner::Ok(inspectJSON("running", true, false, "unhealthy")),
       {"docker restart node"},
       "health_unhealthy",
       "warning"},
      {"unhealthy beats stopped",
       FakeRunner::Ok(inspectJSON("exited", false, false, "unhealthy")),
       {"docker restart node"},
       "health_unhealthy",
       "warning"},
      {"stale restarting",
       FakeRunner::Ok(inspectJSON("restarting", true, true, "", old)),
       {"docker restart node"},
       "restarting_stale",
       "ok"},
      {"created never started",
       FakeRunner::Ok(inspectJSON("created", false, false)),
       {"docker start node"},
       "not_running",
       "ok"},
      {"exited with state error",
       FakeRunner::Ok(inspectJSON("exited", false, false, "", "", "", "boom")),
       {"docker start node"},
       "not_running",
       "ok"},
      {"healthy", FakeRunner::Ok(inspectJSON("running", true, false, "healthy")), {}, "", "ok"},
      {"starting health", FakeRunner::Ok(inspectJSON("running", true, false, "starting")), {}, "", "ok"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.cfg.WatchContainers = {"node"};
    if (c.inspect) f.inspect("node", *c.inspect);
    MonitorResult r = f.run();
    // No state directory is configured, so the batch also asks for the aside name
    // node-zel-previous.
    std::vector<std::string> want = {"docker inspect --type container node node-zel-previous"};
    want.insert(want.end(), c.wantCalls.begin(), c.wantCalls.end());
    // Each remedy is followed by the two settle looks; with no runStates scripted they read as up
    // and holding.
    if (!c.wantCalls.empty()) {
      for (const std::string& line : settleCalls("node")) want.push_back(line);
    }
    EXPECT_EQ(f.runner->CallLines(), want) << c.name;
    ASSERT_EQ(r.Containers.size(), 1u) << c.name;
    const MonitorContainerStatus& rec = r.Containers[0];
    if (c.wantCalls.empty()) {
      EXPECT_TRUE(r.Actions.empty()) << c.name;
      EXPECT_EQ(rec.LastAction, "") << c.name;
      continue;
    }
    ASSERT_EQ(r.Actions.size(), 1u) << c.name;
    // Cuts the verb out of "docker start node": from index 7 to the next space gives "start", and
    // the action kind is "docker_start".
    const std::string command = c.wantCalls[0].substr(7, c.wantCalls[0].find(' ', 7) - 7);
    EXPECT_EQ(r.Actions[0], (MonitorAction{"docker_" + command, "node", c.reason, true, ""})) << c.name;
    EXPECT_EQ(rec.Status, "remediated") << c.name;
    EXPECT_TRUE(rec.Running) << c.name;
    EXPECT_FALSE(rec.Restarting) << c.name;
    EXPECT_EQ(rec.LastAction, command) << c.name;
    EXPECT_TRUE(rec.LastActionOK) << c.name;
    EXPECT_EQ(rec.LastActionError, "") << c.name;
    // Remediated counts as running; a health report that was "unhealthy" still warns.
    EXPECT_EQ(r.Status, c.status) << c.name;
  }
}

// With RestartContainers off the batch asks only for the watched name, not its aside name, and a
// stopped container warns without any action.
TEST(MonitorRemediationTest, InspectOnlyWithoutRestartContainers) {
  Fixture f;
  f.cfg.RestartContainers = false;
  f.cfg.WatchContainers = {"node"};
  f.inspect("node", FakeRunner::Ok(inspectJSON("exited", false, false)));
  MonitorResult r = f.run();
  EXPECT_EQ(f.runner->CallLines(), std::vector<std::string>{"docker inspect --type container node"});
  EXPECT_TRUE(r.Actions.empty());
  EXPECT_EQ(r.Status, "warning") << "a stopped container warns";
}

TEST(MonitorRemediationTest, FailedStartFailsTheCheck) {
  Fixture f;
  f.cfg.WatchContainers = {"node"};
  // The inspect fails and the start is scripted to fail too, so the start's error is the one the
  // pass reports.
  f.inspect("node", FakeRunner::Fail("Error: No such object: node\n"));
  f.runner->On("docker", {"start", "node"},
               FakeRunner::Fail("Error response from daemon: No such container: node\n\n"));
  MonitorResult r = f.run();
  // The start's two trailing newlines are gone: output is trimmed before it is joined to the
  // command and exit status.
  const std::string trimmed = "docker start node: exit status 1\nError response from daemon: No such container: node";
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Errors, std::vector<std::string>{trimmed});
  ASSERT_EQ(r.Containers.size(), 1u);
  EXPECT_EQ(r.Containers[0].LastActionError, trimmed);
  EXPECT_EQ(r.Containers[0].LastAction, "start");
  EXPECT_FALSE(r.Containers[0].LastActionOK);
  // Status stays empty because the inspect never produced a record.
  EXPECT_EQ(r.Containers[0].Status, "");
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0], (MonitorAction{"docker_start", "node", "inspect_failed_or_missing", false, trimmed}));
}

// A restarting container is stale once the threshold has passed, counting from FinishedAt when it
// is usable, otherwise from StartedAt.
TEST(MonitorRemediationTest, RestartingStaleness) {
  const std::string zero = "0001-01-01T00:00:00Z";
  struct Case {
    const char* name;
    std::string startedAt, finishedAt;
    bool stale;
  };
  // Exactly 180 s counts as stale. A recent finish wins over an old start. The padded finish is
  // trimmed and parsed with its fraction. Zero, blank or unparsable times count as stale.
  const Case cases[] = {
      {"finished zero, started 200 s ago", stamp(kNow.Add(-seconds(200))), zero, true},
      {"finished zero, started 60 s ago", stamp(kNow.Add(-seconds(60))), zero, false},
      {"exactly the threshold", stamp(kNow.Add(-seconds(180))), zero, true},
      {"finished decides before started", stamp(kNow.Add(-seconds(500))), stamp(kNow.Add(-seconds(10))), false},
      {"finished 200 s ago with fraction", stamp(kNow.Add(-seconds(60))), "  2027-01-15T07:56:40.123456Z ", true},
      {"nothing usable", zero, "", true},
      {"unparsable times", "yesterday", "soon", true},
  };
  for (const Case& c : cases) {
    MonitorContainerStatus rec{.Name = "n", .Status = "restarting", .Restarting = true};
    rec.StartedAt = c.startedAt;
    rec.FinishedAt = c.finishedAt;
    EXPECT_EQ(monitorRestartingStale(rec, seconds(180), kNow), c.stale) << c.name;

    // The same, through a whole check.
    Fixture f;
    f.cfg.WatchContainers = {"node"};
    f.inspect("node", FakeRunner::Ok(inspectJSON("restarting", true, true, "", c.startedAt, c.finishedAt)));
    MonitorResult r = f.run();
    EXPECT_EQ(r.Actions.size(), c.stale ? 1u : 0u) << c.name;
    // A container that is restarting but not yet stale gets no action and makes the pass warn.
    if (!c.stale) {
      EXPECT_EQ(r.Status, "warning") << c.name << ": restarting but not yet stuck";
    }
  }
}

// One cool-down per container covers both start and restart: the time of any successful remedy
// blocks the next one until RestartCooldown, 300 s by default, has passed.
TEST(MonitorRemediationTest, CooldownSharedByStartAndRestart) {
  Fixture f;
  f.cfg.WatchContainers = {"node"};
  // Two answers: the first pass sees the container exited, every later pass sees it running but
  // unhealthy.
  f.inspect("node", FakeRunner::Ok(inspectJSON("exited", false, false)));
  f.inspect("node", FakeRunner::Ok(inspectJSON("running", true, false, "unhealthy")));
  MonitorResult first = f.run(true);
  ASSERT_EQ(first.Actions.size(), 1u);
  EXPECT_EQ(first.Actions[0].Kind, "docker_start");
  EXPECT_TRUE(f.history.at("node").Equal(kNow));

  // Unhealthy 299 s later: skipped; the record stays as inspected.
  f.runner->ClearCalls();
  f.now = kNow.Add(seconds(299));
  MonitorResult second = f.run(true);
  EXPECT_EQ(f.runner->CallLines(),
            (std::vector<std::string>{"docker inspect --type container node node-zel-previous"}));
  ASSERT_EQ(second.Actions.size(), 1u);
  // A skip is a successful action, not an error, so the pass only warns for the unhealthy health
  // report.
  EXPECT_EQ(second.Actions[0], (MonitorAction{"docker_restart_skipped", "node", "restart_cooldown", true, ""}));
  EXPECT_EQ(second.Status, "warning") << "unhealthy, not failed";
  EXPECT_TRUE(second.Errors.empty());
  EXPECT_EQ(second.Containers[0].Health, "unhealthy");
  EXPECT_EQ(second.Containers[0].LastAction, "");

  // At 300 s the cool-down is over.
  f.now = kNow.Add(seconds(300));
  MonitorResult third = f.run(true);
  ASSERT_EQ(third.Actions.size(), 1u);
  EXPECT_EQ(third.Actions[0].Kind, "docker_restart");

  // Without a history (monitor-once) there is never a cool-down.
  f.now = kNow.Add(seconds(301));
  MonitorResult once = f.run(false);
  ASSERT_EQ(once.Actions.size(), 1u);
  EXPECT_EQ(once.Actions[0].Kind, "docker_restart");

  // A failed restart records nothing in the history.
  Fixture g;
  g.cfg.WatchContainers = {"node"};
  g.inspect("node", FakeRunner::Ok(inspectJSON("exited", false, false)));
  // The start fails, so no time is recorded and a later pass may try again at once.
  g.runner->On("docker", {"start", "node"}, FakeRunner::Fail("no"));
  (void)g.run(true);
  EXPECT_TRUE(g.history.empty());
}

// A start Docker reports as done but that does not stay up is a failed
// start: the pass fails and says so.
TEST(MonitorRemediationTest, AStartThatDoesNotHoldFails) {
  // Each entry of runStates reads "running restarting restartCount startedAt id". The last entry
  // repeats, so a single entry answers both looks alike.
  struct Case {
    const char* name;
    std::vector<std::string> runStates;  // what the settle check reads, in turn
    std::string error;
  };
  // "restarted" is the case where the restart count goes from 0 to 1 and the start time from t0 to
  // t1 between the looks. "never comes up" is not running at the first look.
  const std::vector<Case> cases = {
      {.name = "exits a moment later",
       .runStates = {"true false 0 t0 id\n", "false false 0 t0 id\n"},
       .error = "docker start node did not hold: container \"node\" exited while it was being checked"},
      {.name = "brought back by its restart policy",
       .runStates = {"true false 0 t0 id\n", "true false 1 t1 id\n"},
       .error = "docker start node did not hold: container \"node\" restarted while it was being checked"},
      {.name = "never comes up",
       .runStates = {"false false 0 t0 id\n"},
       .error = "docker start node did not hold: container \"node\" is not running"},
      {.name = "comes up and stays", .runStates = {"true false 0 t0 id\n"}, .error = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cfg.WatchContainers = {"node"};
    f.inspect("node", FakeRunner::Ok(inspectJSON("exited", false, false)));
    f.runStates["node"] = c.runStates;
    MonitorResult r = f.run(true);
    ASSERT_EQ(r.Actions.size(), 1u);
    EXPECT_EQ(r.Actions[0], (MonitorAction{"docker_start", "node", "not_running", c.error.empty(), c.error}));
    ASSERT_EQ(r.Containers.size(), 1u);
    const MonitorContainerStatus& rec = r.Containers[0];
    EXPECT_EQ(rec.LastAction, "start");
    EXPECT_EQ(rec.LastActionOK, c.error.empty());
    EXPECT_EQ(rec.LastActionError, c.error);
    // The record is replaced with the "remediated" state only when the start holds.
    EXPECT_EQ(rec.Status, c.error.empty() ? "remediated" : "exited") << "a start that failed leaves the record as seen";
    EXPECT_EQ(r.Status, c.error.empty() ? "ok" : "failed");
    EXPECT_EQ(r.Errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    // Started is started: the cool-down holds for a container that crashes
    // at once as for one that stays up.
    EXPECT_EQ(f.history.count("node"), 1u);
  }
}

// The cool-down holds across processes: each monitor-once, and a loop whose
// unit restarted, finds the history the last one wrote, in the state
// directory or, without one, beside the status file.
TEST(MonitorRemediationTest, CooldownSurvivesTheProcess) {
  struct Case {
    const char* name;
    bool stateDir;
    bool statusFile;
    std::string file;  // relative to the temporary directory; empty: none
  };
  const Case cases[] = {
      {"in the state directory", true, true, "state/monitor-restart-history.json"},
      {"beside the status file", false, true, "status/monitor.json.restarts"},
      {"nowhere to keep it", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Created in every case, but used only when the case sets StateDir. The "status" directory is
    // never created by the test, so the pass must create it for the file beside the status file.
    ASSERT_TRUE(base::MkdirAll(dir.File("state"), 0700).ok());
    auto pass = [&](base::Time now) {
      Fixture f;
      if (c.stateDir) f.cfg.StateDir = dir.File("state");
      if (c.statusFile) f.cfg.StatusFile = dir.File("status/monitor.json");
      f.cfg.WatchContainers = {"node"};
      f.inspect("node", FakeRunner::Ok(inspectJSON("exited", false, false)));
      f.now = now;
      return f.run(false);  // a fresh process each time: no history in memory
    };
    MonitorResult first = pass(kNow);
    ASSERT_EQ(first.Actions.size(), 1u);
    EXPECT_EQ(first.Actions[0].Kind, "docker_start");
    MonitorResult second = pass(kNow.Add(seconds(100)));
    ASSERT_EQ(second.Actions.size(), 1u);
    if (c.file.empty()) {
      EXPECT_EQ(second.Actions[0].Kind, "docker_start") << "without a place for it, no cool-down";
      continue;
    }
    EXPECT_EQ(second.Actions[0], (MonitorAction{"docker_start_skipped", "node", "restart_cooldown", true, ""}));
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(c.file).c_str(), &st), 0);
    // The history file is expected to be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto text = base::ReadFile(dir.File(c.file));
    ASSERT_TRUE(text.ok());
    // Two-space indented JSON under its own schema version, with the time in UTC.
    EXPECT_EQ(*text, "{\n  \"schema_version\": \"zel.host_monitor_restarts.v1\",\n  \"restarts\": {\n    \"node\": \"" +
                         stamp(kNow.UTC()) + "\"\n  }\n}");
    MonitorResult third = pass(kNow.Add(seconds(300)));
    ASSERT_EQ(third.Actions.size(), 1u);
    EXPECT_EQ(third.Actions[0].Kind, "docker_start") << "the cool-down is over";
  }
}

// After saving, entries older than the cool-down are dropped and the count is capped, keeping the
// most recent. c1000 was restarted at kNow and c1299 299 s earlier, so the cap is below 300 and
// drops the oldest.
TEST(MonitorRemediationTest, RestartHistoryFileIsBoundedAndDistrusted) {
  TempDir dir;
  const std::string path = dir.File("h.json");
  MonitorRestartHistory many;
  for (int i = 0; i < 300; ++i) many["c" + std::to_string(1000 + i)] = kNow.Add(-seconds(i));
  many["expired"] = kNow.Add(-seconds(301));
  // Saved as of kNow with a 300 s cool-down; "expired" is 301 s old and must not survive.
  ASSERT_TRUE(saveMonitorRestartHistory(path, many, kNow, seconds(300)).ok());
  MonitorRestartHistory back = loadMonitorRestartHistory(path, kNow);
  EXPECT_EQ(back.size(), kMonitorRestartHistoryLimit);
  EXPECT_EQ(back.count("c1000"), 1u) << "the most recent are kept";
  EXPECT_EQ(back.count("c1299"), 0u);
  EXPECT_EQ(back.count("expired"), 0u) << "what no cool-down needs any more goes";
  EXPECT_TRUE(back.at("c1000").Equal(kNow));

  struct Case {
    const char* name;
    std::string text;
    size_t want;
  };
  const std::string schema = R"("schema_version":"zel.host_monitor_restarts.v1")";
  // A broken or foreign file loads as empty rather than failing. Bad entries are dropped one by
  // one: a time an hour ahead, a number, an unparsable string. A file made too large by 70000
  // bytes of padding is not read at all.
  const Case cases[] = {
      {"not JSON", "{", 0},
      {"another schema", R"({"schema_version":"x","restarts":{"a":"2026-01-01T00:00:00Z"}})", 0},
      {"a time in the future is left out",
       "{" + schema + R"(,"restarts":{"a":")" + stamp(kNow.Add(seconds(3600))) + R"(","b":")" + stamp(kNow) + R"("}})",
       1},
      {"wrong types are left out", "{" + schema + R"(,"restarts":{"a":5,"b":"soon","c":"2026-01-01T00:00:00Z"}})", 1},
      {"too large", "{" + schema + R"(,"restarts":{},"pad":")" + std::string(70000, 'x') + "\"}", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(path, c.text, 0600).ok());
    EXPECT_EQ(loadMonitorRestartHistory(path, kNow).size(), c.want) << c.name;
  }
  // A missing file is an empty history, not an error.
  EXPECT_TRUE(loadMonitorRestartHistory(dir.File("missing"), kNow).empty());
}

// The pass takes the state directory the watched node agent mounts, as its
// update does, so that both use the same lock and marker; an explicit
// -state-dir it replaces is named, once per loop.
TEST(MonitorStateDirTest, TheNodeAgentsMountOutranksTheOptionAsInTheUpdate) {
  // The option stays only when a non-blank -state-dir is paired with a cluster id equal to the
  // container's, or when the container has no state mount. The note is written only when the
  // option was given explicitly and differs from the mount.
  struct Case {
    const char* name;
    std::string clusterOption{};
    std::string stateDirOption{};
    bool given = false;
    std::string mount{};    // the container's state mount; empty: none
    std::string cluster{};  // ZEL_CLUSTER_ID in its environment
    std::string want{};     // the state directory the pass uses
    std::vector<std::string> notes{};
  };
  const std::string note =
      "monitor: using the state directory /srv/node-a that container node mounts instead of "
      "-state-dir /var/lib/other";
  const std::vector<Case> cases = {
      {.name = "no cluster id given: the mount, and a note",
       .stateDirOption = "/var/lib/other",
       .given = true,
       .mount = "/srv/node-a",
       .cluster = "c1",
       .want = "/srv/node-a",
       .notes = {note}},
      {.name = "the default replaced: no note",
       .stateDirOption = "/var/lib/other",
       .given = false,
       .mount = "/srv/node-a",
       .cluster = "c1",
       .want = "/srv/node-a"},
      {.name = "the same cluster given: the option stays",
       .clusterOption = "c1",
       .stateDirOption = "/var/lib/other",
       .given = true,
       .mount = "/srv/node-a",
       .cluster = "c1",
       .want = "/var/lib/other"},
      {.name = "another cluster given: the mount",
       .clusterOption = "c2",
       .stateDirOption = "/var/lib/other",
       .given = true,
       .mount = "/srv/node-a",
       .cluster = "c1",
       .want = "/srv/node-a",
       .notes = {note}},
      {.name = "a blank option: the mount",
       .clusterOption = "c1",
       .given = true,
       .mount = "/srv/node-a",
       .cluster = "c1",
       .want = "/srv/node-a"},
      {.name = "no state mount: the option stays",
       .stateDirOption = "/var/lib/other",
       .given = true,
       .cluster = "c1",
       .want = "/var/lib/other"},
      {.name = "the mount is the option: nothing to say",
       .stateDirOption = "/srv/node-a",
       .given = true,
       .mount = "/srv/node-a",
       .cluster = "c1",
       .want = "/srv/node-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Restarts are off, so the batch asks only for "node" and the pass takes no remedy that could
    // add calls.
    f.cfg.RestartContainers = false;
    f.cfg.ClusterID = c.clusterOption;
    f.cfg.StateDir = c.stateDirOption;
    f.cfg.StateDirGiven = c.given;
    f.cfg.WatchContainers = {"node"};
    std::vector<std::string> notes;
    f.cfg.Notef = [&notes](const std::string& line) { notes.push_back(line); };
    f.inspect("node", FakeRunner::Ok(nodeAgentJSON("node", c.mount, c.cluster)));
    // Shared by both passes through deps.Noted, so the second pass finds the note already recorded
    // and stays quiet.
    std::set<std::string> noted;
    std::string used;
    MonitorDeps deps = f.deps();
    deps.Noted = &noted;
    // The pass writes the state directory it chose here, so the test can read it back after the
    // passes.
    deps.StateDir = &used;
    (void)runMonitorOnce(base::Context::Background(), f.cfg, deps);
    (void)runMonitorOnce(base::Context::Background(), f.cfg, deps);
    EXPECT_EQ(used, c.want);
    EXPECT_EQ(notes, c.notes) << "said once over two passes";
  }
}

// One `docker inspect` answers for every watched container: a missing one
// and a stopped one among running ones each get their own record and their
// own remedy.
TEST(MonitorInspectTest, OneInspectForAllWatchedContainers) {
  // Among the watched names, only "gone" is left unscripted, so it is missing.
  Fixture f;
  f.cfg.WatchContainers = {"run1", "gone", "stopped", "run2"};
  for (const char* name : {"run1", "run2"}) f.inspect(name, FakeRunner::Ok(nodeAgentJSON(name, "", "")));
  std::string stopped = inspectJSON("exited", false, false);
  // Renames the container in the answer to "/stopped", 5 characters replacing "/node", so the
  // answer matches the name it stands for.
  stopped.replace(stopped.find("/node"), 5, "/stopped");
  f.inspect("stopped", FakeRunner::Ok(stopped));
  MonitorResult r = f.run();
  // One batch holds all watched names in order, followed by all their aside names. Remedies follow
  // in watch order, each with its own settle looks.
  std::vector<std::string> want = {
      "docker inspect --type container run1 gone stopped run2 run1-zel-previous gone-zel-previous stopped-zel-previous "
      "run2-zel-previous",
      "docker start gone"};
  for (const std::string& line : settleCalls("gone")) want.push_back(line);
  want.push_back("docker start stopped");
  for (const std::string& line : settleCalls("stopped")) want.push_back(line);
  EXPECT_EQ(f.runner->CallLines(), want);
  ASSERT_EQ(r.Containers.size(), 4u);
  EXPECT_EQ(r.Containers[0].Name, "run1");
  EXPECT_TRUE(r.Containers[0].Running);
  EXPECT_EQ(r.Containers[0].LastAction, "");
  EXPECT_EQ(r.Containers[3].Name, "run2");
  EXPECT_EQ(r.Containers[3].LastAction, "");
  ASSERT_EQ(r.Actions.size(), 2u);
  EXPECT_EQ(r.Actions[0], (MonitorAction{"docker_start", "gone", "inspect_failed_or_missing", true, ""}));
  EXPECT_EQ(r.Actions[1], (MonitorAction{"docker_start", "stopped", "not_running", true, ""}));
  EXPECT_EQ(r.Status, "ok");
}

// monitorInspectBatch returns one entry per asked name, in asked order, found or not. Missing
// names take their engine complaint as their error, and names with no complaint take the command's
// error.
TEST(MonitorInspectTest, BatchAnswersPairedWithTheNamesAsked) {
  const std::string a = R"({"Id":"aaaa1111","Name":"/a","State":{"Status":"running","Running":true}})";
  const std::string b = R"({"Id":"bbbb2222","Name":"/b","State":{"Status":"exited"}})";
  const base::Error failed = base::Error::New("docker inspect ...: exit status 1");
  struct Case {
    const char* name;
    std::vector<std::string> asked;
    std::string output;
    base::Error err;
    std::vector<std::string> want;  // per name: its status, or "!" and its error
  };
  // "an id and a name" asks for "bbbb", a prefix of b's Id, and pairs by order. With three names
  // asked and only two answers, pairing is by name, and "zz" falls back to the command's error.
  // Output without JSON fails every name with that error.
  const std::vector<Case> cases = {
      {"the engine's shape: JSON, then a complaint per missing name",
       {"a", "x", "b"},
       "[\n    " + a + ",\n    " + b + "\n]\nError: No such object: x\n",
       failed,
       {"running", "!Error: No such object: x", "exited"}},
      {"complaints first",
       {"x", "a"},
       "Error: No such object: x\n[" + a + "]\n",
       failed,
       {"!Error: No such object: x", "running"}},
      {"all missing",
       {"x", "y"},
       "[]\nError: No such object: x\nError: No such object: y\n",
       failed,
       {"!Error: No such object: x", "!Error: No such object: y"}},
      {"an id and a name, in order", {"bbbb", "a"}, "[" + b + "," + a + "]", {}, {"exited", "running"}},
      {"by name when the order cannot be told",
       {"b", "a", "zz"},
       "[" + a + "," + b + "]",
       failed,
       {"exited", "running", "!docker inspect ...: exit status 1"}},
      {"no engine",
       {"a", "b"},
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n",
       failed,
       {"!docker inspect ...: exit status 1", "!docker inspect ...: exit status 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MonitorInspection> got = monitorInspectBatch(c.asked, c.output, c.err);
    ASSERT_EQ(got.size(), c.asked.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& w = c.want[i];
      // A "!" case must not be found, must keep the asked name with no status, and must carry the
      // error text after the "!".
      if (w[0] == '!') {
        EXPECT_FALSE(got[i].Found) << c.asked[i];
        EXPECT_EQ(got[i].Record.Name, c.asked[i]);
        EXPECT_EQ(got[i].Record.Status, "") << c.asked[i];
        EXPECT_EQ(got[i].Record.LastActionError, w.substr(1)) << c.asked[i];
      } else {
        EXPECT_TRUE(got[i].Found) << c.asked[i];
        EXPECT_EQ(got[i].Record.Status, w) << c.asked[i];
        EXPECT_EQ(got[i].Record.LastActionError, "") << c.asked[i];
      }
    }
  }
  // The mount and the cluster of a node agent are read from the same answer.
  std::vector<MonitorInspection> node = monitorInspectBatch({"n"}, nodeAgentJSON("n", "/srv/n", "c9"), {});
  EXPECT_EQ(node[0].StateMount, "/srv/n");
  EXPECT_EQ(node[0].ClusterID, "c9");
}

// A pass first puts right what an interrupted update left of a watched
// container, as the next update would, under the node's update lock; the
// action "docker_repair" says what it did.
TEST(MonitorRepairTest, InterruptedReplaceIsRepairedUnderTheLockBeforeTheContainersAreLooked) {
  // A failing reply in the engine's wording, used where node must look missing.
  const FakeRunner::Reply missing = FakeRunner::Fail("Error: No such object: node");
  struct Case {
    const char* name;
    bool aside;                        // node-zel-previous exists
    bool marker;                       // the replace marker names node
    bool nodeThere;                    // node exists before the repair
    bool lockHeld;                     // an update holds the node's lock
    std::vector<std::string> changes;  // calls that change something
    MonitorAction action;
  };
  // Outcomes: the aside container is renamed back and started; a stopped container with no aside
  // container is started; with the lock held nothing changes and the skip names the lock holder's
  // pid, which here is this test process.
  const std::vector<Case> cases = {
      {.name = "previous container aside, none under the name: put back",
       .aside = true,
       .marker = true,
       .nodeThere = false,
       .lockHeld = false,
       .changes = {"docker rename node-zel-previous node", "docker start node"},
       .action = {"docker_repair", "node", "restored_previous_container", true, ""}},
      {.name = "stopped by an update that died before putting it aside: started",
       .aside = false,
       .marker = true,
       .nodeThere = true,
       .lockHeld = false,
       .changes = {"docker start node"},
       .action = {"docker_repair", "node", "started_stopped_container", true, ""}},
      {.name = "an update holds the lock: it is still replacing, nothing is touched",
       .aside = true,
       .marker = true,
       .nodeThere = false,
       .lockHeld = true,
       .changes = {},
       .action = {"docker_repair_skipped", "node", "update_in_progress", true,
                  "another update of node is in progress (pid " + std::to_string(::getpid()) + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TempDir state;
    f.cfg.StateDir = state.path();
    f.cfg.WatchContainers = {"node"};
    if (c.marker) {
      // ASSERT_FALSE expects no error from writing the marker.
      ASSERT_FALSE(writeReplaceMarker(state.path(), "node"));
    }
    // An array with one empty object is enough to make the aside container count as existing.
    if (c.aside) f.inspect("node-zel-previous", FakeRunner::Ok("[{}]"));
    const std::vector<std::string> runState = {
        "inspect",
        "--type",
        "container",
        "--format",
        "{{.State.Running}} {{.State.Restarting}} {{.RestartCount}} {{.State.StartedAt}} {{.Id}}",
        "node"};
    // An exact reply, so every run-state read of node, including the repair's, reports it stopped.
    f.runner->On("docker", runState, FakeRunner::Ok("false false 0 t0 id\n"));
    // Missing to the pass's look and to the repair's own.
    if (!c.nodeThere) f.inspect("node", missing), f.inspect("node", missing);
    // Once the missing answers are used up, node inspects as running, so the record taken after
    // the repair shows the container back.
    f.inspect("node", FakeRunner::Ok(inspectJSON("running", true, false)));
    UpdateLock held;
    if (c.lockHeld) {
      // Taken by this process and kept in held beyond run(), so the pass finds the lock taken
      // throughout.
      ASSERT_FALSE(UpdateLock::Acquire(base::Context::Background(), state.path(), "node", seconds(1), &held));
    }
    MonitorResult r = f.run();
    std::vector<std::string> changes;
    // Inspections are dropped, leaving only the commands that change something.
    for (const std::string& line : f.runner->CallLines()) {
      if (!base::HasPrefix(line, "docker inspect")) changes.push_back(line);
    }
    EXPECT_EQ(changes, c.changes);
    ASSERT_FALSE(r.Actions.empty());
    EXPECT_EQ(r.Actions.front(), c.action);
    // The containers are looked at after the repair: the one put back runs.
    ASSERT_EQ(r.Containers.size(), 1u);
    EXPECT_EQ(r.Containers[0].Name, "node");
    // The marker file is left exactly when the repair was skipped because the lock was held.
    EXPECT_EQ(base::FileExists(base::JoinPath(state.path(), kReplaceMarkerFileName)), c.lockHeld)
        << "a repair spends the marker; a skipped one leaves it";
  }
}

// With the node's state directory given, the replace marker is the evidence
// of an interrupted replace: the pass asks Docker about the watched names
// only, and about a container aside only for the one the marker names (an
// update writes the marker before it sets one aside). Without a state
// directory the pass asks about every one's aside name, as the table above
// shows.
TEST(MonitorRepairTest, WithAStateDirectoryOnlyTheMarkedContainerIsLookedForAside) {
  struct Case {
    const char* name;
    const char* marked;  // the container the marker names; null: no marker
    std::vector<std::string> want;
  };
  // When a marker names b, two more looks follow: b-zel-previous (unscripted, so missing) and b's
  // run state (unscripted, so running). Neither triggers a change, and the pass stays ok.
  const std::vector<Case> cases = {
      {"no marker: one inspect of the watched names", nullptr, {"docker inspect --type container a b c"}},
      {"a marker names b: b's aside is asked about, by the repair",
       "b",
       {"docker inspect --type container a b c", "docker inspect --type container b-zel-previous",
        "docker inspect --type container --format {{.State.Running}} {{.State.Restarting}} {{.RestartCount}} "
        "{{.State.StartedAt}} "
        "{{.Id}} b"}},
      {"a marker for a container not watched: nothing more", "other", {"docker inspect --type container a b c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TempDir state;
    f.cfg.StateDir = state.path();
    f.cfg.CleanupDocker = false;
    f.cfg.WatchContainers = {"a", "b", "c"};
    for (const char* n : {"a", "b", "c"}) f.inspect(n, FakeRunner::Ok(inspectJSON("running", true, false)));
    if (c.marked != nullptr) {
      ASSERT_FALSE(writeReplaceMarker(state.path(), c.marked));
    }
    MonitorResult r = f.run();
    EXPECT_EQ(f.runner->CallLines(), c.want);
    EXPECT_EQ(r.Status, "ok") << base::Join(r.Errors, "; ");
  }
}

// The rename is scripted to fail, so putting the aside container back fails before any start.
TEST(MonitorRepairTest, AFailedRepairFailsThePassWithItsError) {
  Fixture f;
  TempDir state;
  f.cfg.StateDir = state.path();
  f.cfg.WatchContainers = {"node"};
  ASSERT_FALSE(writeReplaceMarker(state.path(), "node"));
  f.inspect("node-zel-previous", FakeRunner::Ok("[{}]"));
  f.inspect("node", FakeRunner::Fail("Error: No such object: node"));
  f.runner->On("docker", {"rename", "node-zel-previous", "node"}, FakeRunner::Fail("Error response from daemon: busy"));
  MonitorResult r = f.run();
  // The rename's error is wrapped in a message that names the container, and it becomes the pass's
  // first error.
  const std::string want =
      "could not repair an interrupted update of node: docker rename node-zel-previous node: exit status 1\n"
      "Error response from daemon: busy";
  ASSERT_FALSE(r.Actions.empty());
  EXPECT_EQ(r.Actions.front(), (MonitorAction{"docker_repair", "node", "interrupted_update", false, want}));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Errors.front(), want);
}

// A container aside belongs to an update: it is never watched, started or
// pruned, also when a watched id turns out to be one.
TEST(MonitorRepairTest, AContainerAsideIsNeverHealedOrPruned) {
  {
    Fixture f;
    // Watched names that are aside names, padded or not, are dropped before any Docker call, so
    // nothing is inspected and no record is made.
    f.cfg.WatchContainers = {"node-zel-previous", " node-zel-previous "};
    MonitorResult r = f.run();
    EXPECT_TRUE(f.runner->Calls().empty()) << base::Join(f.runner->CallLines(), "\n");
    EXPECT_TRUE(r.Containers.empty());
  }
  {
    Fixture f;
    f.cfg.WatchContainers = {"abc"};
    // The watched id "abc" resolves to a container named node-zel-previous. It is exited, yet it
    // gets no start.
    std::string json = inspectJSON("exited", false, false);
    json.replace(json.find("/node"), 5, "/node-zel-previous");
    f.inspect("abc", FakeRunner::Ok(json));
    MonitorResult r = f.run();
    EXPECT_EQ(f.runner->CallLines(),
              (std::vector<std::string>{"docker inspect --type container abc abc-zel-previous"}));
    EXPECT_TRUE(r.Actions.empty());
  }
  {
    // Inspect only: nothing is repaired, so the prune that would remove the
    // stopped container aside waits for the update that comes back to it.
    Fixture f;
    TempDir state;
    f.cfg.StateDir = state.path();
    f.cfg.RestartContainers = false;
    f.cfg.WatchContainers = {"node"};
    // 90% triggers the prunes. The builder and image prunes come first, which puts the skipped
    // container prune at index 2.
    f.usages = {Fixture::usage(90)};
    f.inspect("node-zel-previous", FakeRunner::Ok("[{}]"));
    MonitorResult r = f.run();
    for (const std::string& line : f.runner->CallLines()) EXPECT_NE(line, "docker container prune -f");
    ASSERT_GE(r.Actions.size(), 3u);
    EXPECT_EQ(r.Actions[2], (MonitorAction{"docker_container_prune_skipped", "", "disk_used_90_percent", true,
                                           "container node has an interrupted update to repair"}));
  }
}

TEST(MonitorContainersTest, NamesTrimmedBlanksAndDuplicatesDropped) {
  Fixture f;
  f.cfg.RestartContainers = false;
  // Names are trimmed and blanks dropped, and a repeat is dropped after its first appearance, so "
  // b ", "a", "b", "a " become b, a in that order.
  f.cfg.WatchContainers = {" b ", "", "a", "b", "\t", "a "};
  for (const char* name : {"a", "b"}) f.inspect(name, FakeRunner::Ok(inspectJSON("running", true, false)));
  MonitorResult r = f.run();
  EXPECT_EQ(f.runner->CallLines(), (std::vector<std::string>{"docker inspect --type container b a"}));
  EXPECT_EQ(r.Status, "ok");
}

TEST(MonitorReportTest, StatusRequestPayload) {
  // Normalised so that Product takes its default, which appears in the payload.
  MonitorConfig cfg = normalizeMonitorConfig(MonitorConfig{.CurrentVersion = "1.2.3"});
  MonitorResult r;
  r.SchemaVersion = kMonitorStatusSchema;
  r.Status = "failed";
  r.ObservedAt = kNow;
  r.Errors = {"one", "two"};
  NodeUpdateStatusRequest s = monitorStatusRequest(cfg, r);
  // The errors are joined with "; " into error_message. Payload keys come in alphabetical order,
  // and an empty actions, containers or disk is an explicit null.
  EXPECT_EQ(
      base::json::Encode(ToJSON(s)),
      R"({"product":"zel-host-agent","current_version":"1.2.3","phase":"host_monitor","status":"failed",)"
      R"("error_message":"one; two","payload":{"actions":null,"containers":null,"disk":null,"errors":["one","two"],)"
      R"("monitor_status":"failed","schema_version":"zel.host_monitor_status.v1"},"observed_at":")" +
          stamp(kNow) + R"("})");

  r.Errors.clear();
  r.Status = "ok";
  r.Disk = Fixture::usage(5);
  r.Actions = {MonitorAction{.Kind = "k", .Success = true}};
  NodeUpdateStatusRequest ok = monitorStatusRequest(cfg, r);
  // With no errors there is no error_message at all, and errors in the payload is null, not an
  // empty array.
  EXPECT_FALSE(ok.ErrorMessage.has_value());
  EXPECT_EQ(base::json::Encode(ok.Payload.at("disk")), base::json::Encode(ToJSON(*r.Disk)));
  EXPECT_EQ(base::json::Encode(ok.Payload.at("actions")), R"([{"kind":"k","success":true}])");
  EXPECT_TRUE(ok.Payload.at("errors").IsNull());
}

// Missing prerequisites make reporting a silent success that never builds a transport; the counter
// records any call of the factory.
TEST(MonitorReportTest, SilentSkips) {
  TempDir dir;
  MonitorResult r;
  r.Status = "ok";
  int transports = 0;
  UpdateFabricTransportFactory factory = [&transports](const UpdateRequest&) {
    ++transports;
    return std::shared_ptr<mesh::FabricTransport>();
  };
  struct Case {
    const char* name;
    MonitorConfig cfg;
  };
  // The first case names a state directory with no identity.json in it. The others leave out one
  // of cluster id, state directory, registry records or key.
  const Case cases[] = {
      {"missing identity file",
       {.StateDir = dir.path(), .ClusterAuthorityPublicKey = "k", .FabricRegistryRecordsJSON = "[]"}},
      {"blank state dir", {.ClusterID = "c", .ClusterAuthorityPublicKey = "k", .FabricRegistryRecordsJSON = "[]"}},
      {"blank records", {.ClusterID = "c", .NodeID = "n", .ClusterAuthorityPublicKey = "k"}},
      {"blank key", {.ClusterID = "c", .NodeID = "n", .FabricRegistryRecordsJSON = "[]"}},
      {"blank cluster", {.NodeID = "n", .ClusterAuthorityPublicKey = "k", .FabricRegistryRecordsJSON = "[]"}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(reportMonitorStatusVia(base::Context::Background(), c.cfg, r, factory).ok()) << c.name;
  }
  EXPECT_EQ(transports, 0);

  // An identity file that is there but broken is an error, not a skip.
  ASSERT_TRUE(base::WriteFile(dir.File("identity.json"), "{not json", 0600).ok());
  // Reads the identity from identity.json in the state directory; unparsable content must be an
  // error.
  MonitorConfig broken{.StateDir = dir.path(), .ClusterAuthorityPublicKey = "k", .FabricRegistryRecordsJSON = "[]"};
  EXPECT_FALSE(reportMonitorStatusVia(base::Context::Background(), broken, r, factory).ok());
  // One with an empty node id is "not ready": skipped.
  ASSERT_TRUE(base::WriteFile(dir.File("identity.json"), R"({"node_id":"  ","cluster_id":"c"})", 0600).ok());
  // A node id of only spaces counts as not ready: success, still with no transport built.
  EXPECT_TRUE(reportMonitorStatusVia(base::Context::Background(), broken, r, factory).ok());
  EXPECT_EQ(transports, 0);
}

TEST(MonitorStatusFileTest, BytesModeAndDirectory) {
  TempDir dir;
  const std::string path = dir.File("a/b/status.json");
  MonitorResult r;
  r.SchemaVersion = kMonitorStatusSchema;
  r.Status = "warning";
  r.ObservedAt = base::Time::FromUnix(1'700'000'000, 0);
  r.Errors = {"e<1>"};
  // The padded path is trimmed before use, and the missing parent directories are created.
  ASSERT_TRUE(writeMonitorStatusFile("  " + path + "  ", r).ok());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  // Two-space indented JSON with the same escaping as the compact form, here for "<" and ">" in
  // the error.
  EXPECT_EQ(*text,
            "{\n  \"schema_version\": \"zel.host_monitor_status.v1\",\n  \"status\": \"warning\",\n"
            "  \"observed_at\": \"2023-11-14T22:13:20Z\",\n  \"errors\": [\n    \"e\\u003c1\\u003e\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  // POSIX offers no way to read the umask without setting it, so it is set and at once restored.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~static_cast<unsigned>(mask)) << "directories 0755, less the umask";
  // The write goes through a temporary file, and only the status file remains afterwards.
  EXPECT_EQ(testsupport::ListDir(dir.File("a/b")), std::vector<std::string>{"status.json"}) << "no temporary file left";

  EXPECT_TRUE(writeMonitorStatusFile("   ", r).ok()) << "blank: no file";
  // A directory standing where the file should go fails, and leaves no
  // temporary file beside it.
  ASSERT_TRUE(base::MkdirAll(dir.File("taken"), 0755).ok());
  const auto before = testsupport::ListDir(dir.path());
  EXPECT_FALSE(writeMonitorStatusFile(dir.File("taken"), r).ok());
  // The failed write must leave the directory listing exactly as it was.
  EXPECT_EQ(testsupport::ListDir(dir.path()), before);
}

// A wait clock that never sleeps: time moves by what was asked, and the
// context can be cancelled at a chosen sleep.
class StepClock : public WaitClock {
 public:
  base::Clock::time_point Now() override { return now_; }
  // Records each requested duration measured from the fake time, and cancels ctx on the
  // cancelAt-th sleep, counting from 1. A cancelled sleep returns false without moving time.
  bool SleepUntil(const base::Context& ctx, base::Clock::time_point t) override {
    sleeps.push_back(t - now_);
    if (cancelAt > 0 && sleeps.size() == static_cast<size_t>(cancelAt)) ctx.Cancel();
    if (ctx.Done()) return false;
    now_ = t;
    return true;
  }
  // The durations asked for, in order, so tests can check the loop's pacing.
  std::vector<base::Clock::duration> sleeps;
  // The number of the sleep that cancels; 0 never cancels.
  int cancelAt = 0;

 private:
  // Starts at the clock's zero point and moves only when a sleep finishes.
  base::Clock::time_point now_{};
};

// With MaxRuns 3 the loop runs three passes and sleeps 2, 7, 7: the initial delay, then the
// interval before each later run, and no sleep after the last.
TEST(MonitorLoopTest, RunsSleepsLogsAndWrites) {
  Fixture f;
  TempDir dir;
  std::vector<std::string> lines;
  f.cfg.Logf = [&lines](const std::string& l) { lines.push_back(l); };
  f.cfg.MaxRuns = 3;
  f.cfg.Interval = seconds(7);
  f.cfg.InitialDelay = seconds(2);
  f.cfg.StatusFile = dir.File("st/status.json");
  f.cfg.WatchContainers = {"node"};
  f.inspect("node", FakeRunner::Ok(inspectJSON("running", true, false, "unhealthy")));
  StepClock clock;
  // f.deps() gives no restart history, yet runs 2 and 3 are skipped, so the loop carries the
  // cool-down from one run to the next.
  MonitorLoopDeps deps{.Once = f.deps(), .Clock = &clock, .Transport = {}};
  ASSERT_TRUE(runMonitorLoop(base::Context::Background(), f.cfg, deps).ok());
  EXPECT_EQ(clock.sleeps, (std::vector<base::Clock::duration>{seconds(2), seconds(7), seconds(7)}));
  // The fixture's clock stands still, so runs 2 and 3 are within the cool-down.
  std::vector<std::string> want = {"docker inspect --type container node node-zel-previous", "docker restart node"};
  for (const std::string& line : settleCalls("node")) want.push_back(line);
  want.insert(want.end(), {"docker inspect --type container node node-zel-previous",
                           "docker inspect --type container node node-zel-previous"});
  EXPECT_EQ(f.runner->CallLines(), want);
  // Still reported unhealthy after the restart: every run warns.
  EXPECT_EQ(lines, (std::vector<std::string>{"monitor status=warning containers=1 actions=1 errors=0",
                                             "monitor status=warning containers=1 actions=1 errors=0",
                                             "monitor status=warning containers=1 actions=1 errors=0"}));
  auto text = base::ReadFile(f.cfg.StatusFile);
  ASSERT_TRUE(text.ok());
  // The status file is rewritten each run, so it holds the last run's skipped restart.
  EXPECT_NE(text->find("docker_restart_skipped"), std::string::npos) << *text;
}

TEST(MonitorLoopTest, CancellationAndBestEffortSteps) {
  Fixture f;
  TempDir dir;
  std::vector<std::string> lines;
  f.cfg.Logf = [&lines](const std::string& l) { lines.push_back(l); };
  ASSERT_TRUE(base::MkdirAll(dir.File("taken"), 0755).ok());
  // StatusFile names an existing directory, and the key cannot be used, so the status-file and
  // report steps fail on every run. The loop only logs them and carries on.
  f.cfg.StatusFile = dir.File("taken");  // a directory: every write fails
  f.cfg.NodeID = "n";
  f.cfg.ClusterID = "c";
  f.cfg.ClusterAuthorityPublicKey = "not a key";
  f.cfg.FabricRegistryRecordsJSON = "[]";
  StepClock clock;
  // Two runs come before the cancelled second sleep, so the first run here starts without a sleep.
  // MaxRuns stays zero, and the loop ends only through the cancellation.
  clock.cancelAt = 2;
  // A cancellable context, so StepClock can cancel it from inside a sleep.
  base::Context ctx = base::Context::Background().WithCancel();
  MonitorLoopDeps deps{.Once = f.deps(), .Clock = &clock, .Transport = {}};
  base::Error err = runMonitorLoop(ctx, f.cfg, deps);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
  ASSERT_EQ(lines.size(), 6u) << "two runs, each with its three lines";
  EXPECT_EQ(lines[0], "monitor status=ok containers=0 actions=0 errors=0");
  EXPECT_TRUE(base::HasPrefix(lines[1], "monitor status-file failed: ")) << lines[1];
  EXPECT_TRUE(base::HasPrefix(lines[2], "monitor report failed: ")) << lines[2];
  // Each run logs its summary first, then the step failures in a fixed order; the second run's
  // summary matches the first.
  EXPECT_EQ(lines[3], lines[0]);

  // Cancelled during the initial delay: no run at all.
  StepClock early;
  early.cancelAt = 1;
  lines.clear();
  // A non-zero initial delay makes the first sleep the delay itself, and cancelling it means no
  // pass runs.
  f.cfg.InitialDelay = seconds(30);
  base::Context ctx2 = base::Context::Background().WithCancel();
  deps.Clock = &early;
  EXPECT_TRUE(base::Is(runMonitorLoop(ctx2, f.cfg, deps), base::ErrCanceled));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zel::hostagent
