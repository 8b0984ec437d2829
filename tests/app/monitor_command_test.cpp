/*
 * Checks that parseMonitor fills a MonitorConfig from its options and their environment variables.
 * Each test clears every variable in kMonitorEnv before and after it runs, and Parse turns a
 * failed parse into a test failure while still handing back a config. The cases cover the
 * defaults, string options whose variable values are trimmed while command-line values are kept as
 * given, numbers turned into durations that saturate instead of wrapping, switches, repeated
 * -watch-container, whether the state directory was chosen, and what an unknown or malformed
 * option prints.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/monitor_flags.h"
#include "base/output.h"

namespace zel::app {
namespace {

using hostagent::MonitorConfig;
using std::chrono::minutes;
using std::chrono::seconds;

// The variables the monitor options fall back to; any left set by the shell would change the
// defaults checked below.
const std::vector<std::string> kMonitorEnv = {
    "ZEL_CLUSTER_ID",
    "ZEL_NODE_ID",
    "ZEL_NODE_STATE_DIR",
    "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY",
    "ZEL_FABRIC_REGISTRY_RECORDS_JSON",
    "ZEL_MESH_REGION",
    "ZEL_MONITOR_PRODUCT",
    "ZEL_HOST_AGENT_VERSION",
    "ZEL_DOCKER_BINARY",
    "ZEL_MONITOR_DISK_PATH",
    "ZEL_MONITOR_TMP_DIR",
    "ZEL_MONITOR_STATUS_FILE",
    "ZEL_MONITOR_INTERVAL_SECONDS",
    "ZEL_MONITOR_INITIAL_DELAY_SECONDS",
    "ZEL_MONITOR_MAX_RUNS",
    "ZEL_MONITOR_DISK_WARN_PERCENT",
    "ZEL_MONITOR_DISK_CLEANUP_PERCENT",
    "ZEL_MONITOR_DISK_CRITICAL_PERCENT",
    "ZEL_MONITOR_RESTART_COOLDOWN_SECONDS",
    "ZEL_MONITOR_STALE_RESTARTING_SECONDS",
    "ZEL_MONITOR_TMP_MIN_AGE_MINUTES",
    "ZEL_MONITOR_RESTART_CONTAINERS",
    "ZEL_MONITOR_CLEANUP_DOCKER",
};

class MonitorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& key : kMonitorEnv) ::unsetenv(key.c_str());
  }
  void TearDown() override {
    for (const auto& key : kMonitorEnv) ::unsetenv(key.c_str());
  }
  // Usage and error text go to a local sink that is shown only if the parse fails; a failed parse
  // yields a default MonitorConfig so the caller's checks still run.
  static MonitorConfig Parse(const std::vector<std::string>& args) {
    base::StringOutput sink;
    auto cfg = parseMonitor(args, &sink);
    EXPECT_TRUE(cfg.ok()) << cfg.error().message() << sink.str();
    return cfg.ok() ? *cfg : MonitorConfig{};
  }
};

TEST_F(MonitorCommandTest, Defaults) {
  MonitorConfig c = Parse({});
  EXPECT_EQ(c.ClusterID, "");
  EXPECT_EQ(c.NodeID, "");
  EXPECT_EQ(c.StateDir, "/var/lib/zel-node-agent");
  EXPECT_EQ(c.Product, "zel-host-agent");
  // Same default version string as install-linux's auto-update current version.
  EXPECT_EQ(c.CurrentVersion, "0.2.355-rescue-hold");
  EXPECT_EQ(c.DockerBinary, "docker");
  EXPECT_EQ(c.DiskPath, "/");
  EXPECT_EQ(c.TmpDir, "/tmp");
  EXPECT_EQ(c.StatusFile, "");
  // Durations are held as std::chrono values: a 60 s interval, a 300 s restart cooldown, 180 s for
  // a stale restart and 240 minutes of minimum tmp age.
  EXPECT_EQ(c.Interval, seconds(60));
  EXPECT_EQ(c.InitialDelay, seconds(0));
  EXPECT_EQ(c.MaxRuns, 0);
  EXPECT_EQ(c.DiskWarnPercent, 80);
  EXPECT_EQ(c.DiskCleanupPercent, 85);
  EXPECT_EQ(c.DiskCriticalPercent, 95);
  EXPECT_EQ(c.RestartCooldown, seconds(300));
  EXPECT_EQ(c.StaleRestartingAfter, seconds(180));
  EXPECT_EQ(c.TmpMinAge, minutes(240));
  EXPECT_TRUE(c.RestartContainers);
  EXPECT_TRUE(c.CleanupDocker);
  EXPECT_TRUE(c.WatchContainers.empty());
  EXPECT_FALSE(c.Runner) << "the process runner is chosen by the monitor";
  EXPECT_TRUE(static_cast<bool>(c.Logf));
}

TEST_F(MonitorCommandTest, StringOptionsAndTheirVariables) {
  struct Case {
    const char* option;
    const char* env;
    std::function<std::string(const MonitorConfig&)> field{};
  };
  const std::vector<Case> cases = {
      {"cluster-id", "ZEL_CLUSTER_ID", [](const MonitorConfig& c) { return c.ClusterID; }},
      {"node-id", "ZEL_NODE_ID", [](const MonitorConfig& c) { return c.NodeID; }},
      {"state-dir", "ZEL_NODE_STATE_DIR", [](const MonitorConfig& c) { return c.StateDir; }},
      {"cluster-authority-public-key", "ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY",
       [](const MonitorConfig& c) { return c.ClusterAuthorityPublicKey; }},
      {"fabric-registry-records-json", "ZEL_FABRIC_REGISTRY_RECORDS_JSON",
       [](const MonitorConfig& c) { return c.FabricRegistryRecordsJSON; }},
      {"mesh-region", "ZEL_MESH_REGION", [](const MonitorConfig& c) { return c.MeshRegion; }},
      {"product", "ZEL_MONITOR_PRODUCT", [](const MonitorConfig& c) { return c.Product; }},
      {"current-version", "ZEL_HOST_AGENT_VERSION", [](const MonitorConfig& c) { return c.CurrentVersion; }},
      {"docker-binary", "ZEL_DOCKER_BINARY", [](const MonitorConfig& c) { return c.DockerBinary; }},
      {"disk-path", "ZEL_MONITOR_DISK_PATH", [](const MonitorConfig& c) { return c.DiskPath; }},
      {"tmp-dir", "ZEL_MONITOR_TMP_DIR", [](const MonitorConfig& c) { return c.TmpDir; }},
      {"status-file", "ZEL_MONITOR_STATUS_FILE", [](const MonitorConfig& c) { return c.StatusFile; }},
  };
  // Each variable's value "  from-env  " comes back trimmed, while a value given after = on the
  // command line keeps its spaces and wins over the variable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ::setenv(c.env, "  from-env  ", 1);
    EXPECT_EQ(c.field(Parse({})), "from-env");
    EXPECT_EQ(c.field(Parse({std::string("-") + c.option + "= given "})), " given ");
    ::unsetenv(c.env);
  }
}

TEST_F(MonitorCommandTest, NumbersDurationsAndSwitches) {
  struct Case {
    const char* option;
    const char* env;
    std::function<int64_t(const MonitorConfig&)> field{};
    int64_t perUnit;  // what one unit of the option is in the field
  };
  // secs returns the raw nanosecond count of a duration, so perUnit is 1e9 for a second and 60e9
  // for a minute; a 7 in tmp-min-age-minutes becomes 420e9.
  auto secs = [](std::chrono::nanoseconds d) { return static_cast<int64_t>(d.count()); };
  const int64_t s = 1'000'000'000;
  const std::vector<Case> cases = {
      {"interval-seconds", "ZEL_MONITOR_INTERVAL_SECONDS", [&](const MonitorConfig& c) { return secs(c.Interval); }, s},
      {"initial-delay-seconds", "ZEL_MONITOR_INITIAL_DELAY_SECONDS",
       [&](const MonitorConfig& c) { return secs(c.InitialDelay); }, s},
      {"max-runs", "ZEL_MONITOR_MAX_RUNS", [](const MonitorConfig& c) { return c.MaxRuns; }, 1},
      {"disk-warn-percent", "ZEL_MONITOR_DISK_WARN_PERCENT", [](const MonitorConfig& c) { return c.DiskWarnPercent; },
       1},
      {"disk-cleanup-percent", "ZEL_MONITOR_DISK_CLEANUP_PERCENT",
       [](const MonitorConfig& c) { return c.DiskCleanupPercent; }, 1},
      {"disk-critical-percent", "ZEL_MONITOR_DISK_CRITICAL_PERCENT",
       [](const MonitorConfig& c) { return c.DiskCriticalPercent; }, 1},
      {"restart-cooldown-seconds", "ZEL_MONITOR_RESTART_COOLDOWN_SECONDS",
       [&](const MonitorConfig& c) { return secs(c.RestartCooldown); }, s},
      {"stale-restarting-seconds", "ZEL_MONITOR_STALE_RESTARTING_SECONDS",
       [&](const MonitorConfig& c) { return secs(c.StaleRestartingAfter); }, s},
      {"tmp-min-age-minutes", "ZEL_MONITOR_TMP_MIN_AGE_MINUTES",
       [&](const MonitorConfig& c) { return secs(c.TmpMinAge); }, 60 * s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ::setenv(c.env, " 7 ", 1);
    // The variable's " 7 " is trimmed and scaled by the unit, so an interval of 7 seconds compares
    // as 7e9.
    EXPECT_EQ(c.field(Parse({})), 7 * c.perUnit);
    // "-3" as the next argument is read as the value, not as an option, and stays negative after
    // scaling.
    EXPECT_EQ(c.field(Parse({std::string("-") + c.option, "-3"})), -3 * c.perUnit) << "negatives stay negative";
    ::unsetenv(c.env);
  }
  // Absurd values saturate instead of wrapping.
  EXPECT_EQ(Parse({"-interval-seconds", "9223372036854775807"}).Interval.count(), std::numeric_limits<int64_t>::max());
  // Likewise -9223372036854775807 minutes, far below what int64 nanoseconds can hold once
  // multiplied by 60e9, clamps TmpMinAge to int64 min.
  EXPECT_EQ(Parse({"-tmp-min-age-minutes", "-9223372036854775807"}).TmpMinAge.count(),
            std::numeric_limits<int64_t>::min());

  ::setenv("ZEL_MONITOR_RESTART_CONTAINERS", "off", 1);
  ::setenv("ZEL_MONITOR_CLEANUP_DOCKER", "no", 1);
  // The variable values off and no turn both switches off.
  MonitorConfig off = Parse({});
  EXPECT_FALSE(off.RestartContainers);
  EXPECT_FALSE(off.CleanupDocker);
  // The variables still say off and no here, so the command line overrides them: a bare
  // -restart-containers means true, as does =true.
  MonitorConfig on = Parse({"-restart-containers", "-cleanup-docker=true"});
  EXPECT_TRUE(on.RestartContainers);
  EXPECT_TRUE(on.CleanupDocker);

  // -watch-container collects every value in order, in either dash form, keeping duplicates and
  // surrounding spaces.
  EXPECT_EQ(Parse({"-watch-container", "a", "--watch-container= b ", "-watch-container=a"}).WatchContainers,
            (std::vector<std::string>{"a", " b ", "a"}));
}

// Only a state directory the operator chose is worth a note when the
// watched container's mount replaces it.
TEST_F(MonitorCommandTest, StateDirGivenOnlyWhenChosen) {
  // Only the default path leaves StateDirGiven false; passing the default path explicitly still
  // sets it.
  EXPECT_FALSE(Parse({}).StateDirGiven) << "the default";
  EXPECT_TRUE(Parse({"-state-dir", "/srv/x"}).StateDirGiven);
  EXPECT_TRUE(Parse({"-state-dir", "/var/lib/zel-node-agent"}).StateDirGiven) << "given, even as the default";
  ::setenv("ZEL_NODE_STATE_DIR", "/srv/y", 1);
  // A non-blank ZEL_NODE_STATE_DIR counts as chosen; a blank one trims to nothing and does not.
  EXPECT_TRUE(Parse({}).StateDirGiven);
  ::setenv("ZEL_NODE_STATE_DIR", "  ", 1);
  EXPECT_FALSE(Parse({}).StateDirGiven);
  // Parse supplies a Notef function as well.
  EXPECT_TRUE(static_cast<bool>(Parse({}).Notef));
}

// The error goes into the result and also into the given output, followed by the usage listing
// headed by the option set's name, monitor-loop.
TEST_F(MonitorCommandTest, ProblemsNameTheSharedOptionSet) {
  base::StringOutput out;
  auto cfg = parseMonitor({"-bogus"}, &out);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "flag provided but not defined: -bogus");
  EXPECT_TRUE(out.str().rfind("flag provided but not defined: -bogus\nUsage of monitor-loop:\n", 0) == 0) << out.str();
  base::StringOutput bad;
  // A non-numeric value for an integer option also fails the parse.
  EXPECT_FALSE(parseMonitor({"-max-runs", "many"}, &bad).ok());
}

}  // namespace
}  // namespace zel::app
