// monitor-once and monitor-loop: the host monitor, one pass printed as a JSON
// line, or repeated on an interval as the monitor service runs it.
#include <limits>

#include "app/env.h"
#include "app/fabric_flags.h"
#include "app/flags.h"
#include "app/monitor_flags.h"
#include "base/json.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_request.h"

namespace zel::app {

using hostagent::MonitorConfig;

// Multiplies count by the unit's nanosecond count, and clamps the product to the int64 range
// instead of letting it overflow. The unit must be positive. For example, with one second per =
// 1,000,000,000, so kMax / per is 9,223,372,036. A count of 10,000,000,000 seconds returns kMax,
// and a count below kMin / per returns kMin.
std::chrono::nanoseconds monitorDuration(int64_t count, std::chrono::nanoseconds unit) {
  const int64_t per = unit.count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (count > kMax / per) return std::chrono::nanoseconds(kMax);
  if (count < kMin / per) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(count * per);
}

// Durations are read into int64 locals and converted only after parsing. errOut, when given,
// receives the flag set's messages. Logf sends log lines to standard output and Notef sends notes
// to standard error.
base::Result<MonitorConfig> parseMonitor(const Args& args, base::Output* errOut) {
  MonitorConfig cfg;
  // These zeros are replaced by the defaults when the flags are registered.
  int64_t interval = 0, initialDelay = 0, cooldown = 0, stale = 0, tmpMinAge = 0;
  FlagSet fs(kMonitorFlagSet);
  if (errOut) fs.SetOutput(errOut);
  // The state directory defaults to "/var/lib/zel-node-agent".
  registerFabricFlags(fs, fabricFlagTargets(cfg), {.StateDirDefault = "/var/lib/zel-node-agent"});
  fs.String("product", &cfg.Product, getenv("ZEL_MONITOR_PRODUCT", hostagent::kHostAgentProduct),
            "Status product name.");
  fs.String("current-version", &cfg.CurrentVersion,
            getenv("ZEL_HOST_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Current zel-host-agent version.");
  fs.String("docker-binary", &cfg.DockerBinary, getenv("ZEL_DOCKER_BINARY", "docker"), "Docker CLI binary.");
  fs.String("disk-path", &cfg.DiskPath, getenv("ZEL_MONITOR_DISK_PATH", "/"),
            "Filesystem path used for disk usage checks.");
  fs.String("tmp-dir", &cfg.TmpDir, getenv("ZEL_MONITOR_TMP_DIR", "/tmp"),
            "Temporary directory cleaned under pressure.");
  fs.String("status-file", &cfg.StatusFile, getenv("ZEL_MONITOR_STATUS_FILE", ""),
            "Optional JSON status file written after every run.");
  fs.Int("interval-seconds", &interval, getenvInt("ZEL_MONITOR_INTERVAL_SECONDS", 60),
         "Seconds between monitor checks.");
  fs.Int("initial-delay-seconds", &initialDelay, getenvInt("ZEL_MONITOR_INITIAL_DELAY_SECONDS", 0),
         "Seconds to wait before first monitor check.");
  fs.Int("max-runs", &cfg.MaxRuns, getenvInt("ZEL_MONITOR_MAX_RUNS", 0),
         "Maximum monitor iterations. Use 0 to run until stopped.");
  fs.Int("disk-warn-percent", &cfg.DiskWarnPercent, getenvInt("ZEL_MONITOR_DISK_WARN_PERCENT", 80),
         "Disk used percent that reports warning.");
  fs.Int("disk-cleanup-percent", &cfg.DiskCleanupPercent, getenvInt("ZEL_MONITOR_DISK_CLEANUP_PERCENT", 85),
         "Disk used percent that triggers cleanup.");
  fs.Int("disk-critical-percent", &cfg.DiskCriticalPercent, getenvInt("ZEL_MONITOR_DISK_CRITICAL_PERCENT", 95),
         "Disk used percent that reports failure after cleanup.");
  fs.Int("restart-cooldown-seconds", &cooldown, getenvInt("ZEL_MONITOR_RESTART_COOLDOWN_SECONDS", 300),
         "Minimum seconds between repeated restarts of the same target.");
  fs.Int("stale-restarting-seconds", &stale, getenvInt("ZEL_MONITOR_STALE_RESTARTING_SECONDS", 180),
         "Seconds after which docker restarting state is considered stuck.");
  fs.Int("tmp-min-age-minutes", &tmpMinAge, getenvInt("ZEL_MONITOR_TMP_MIN_AGE_MINUTES", 240),
         "Minimum age for /tmp zel-* and go-build* cleanup.");
  fs.Bool("restart-containers", &cfg.RestartContainers, getenvBool("ZEL_MONITOR_RESTART_CONTAINERS", true),
          "Start/restart watched containers when they are stopped, unhealthy, or stuck restarting.");
  fs.Bool("cleanup-docker", &cfg.CleanupDocker, getenvBool("ZEL_MONITOR_CLEANUP_DOCKER", true),
          "Run safe docker prune cleanup when disk is above cleanup threshold.");
  fs.List("watch-container", &cfg.WatchContainers, "Docker container to watch and heal; may be repeated.");
  if (base::Error err = fs.ParseOnly(args)) return err;
  // No range is registered for these options, so negative or huge values reach monitorDuration and
  // are clamped there. For example, the default 240 minutes becomes 240 × 60,000,000,000 =
  // 14,400,000,000,000 ns.
  cfg.Interval = monitorDuration(interval, std::chrono::seconds(1));
  cfg.InitialDelay = monitorDuration(initialDelay, std::chrono::seconds(1));
  cfg.RestartCooldown = monitorDuration(cooldown, std::chrono::seconds(1));
  cfg.StaleRestartingAfter = monitorDuration(stale, std::chrono::seconds(1));
  cfg.TmpMinAge = monitorDuration(tmpMinAge, std::chrono::minutes(1));
  cfg.Logf = [](const std::string& line) { (void)base::Stdout().Write(line + "\n"); };
  // A state directory the operator chose, on the command line or through
  // its variable, is not replaced without a word.
  cfg.StateDirGiven = fs.IsSet("state-dir") || !base::TrimSpace(getenv("ZEL_NODE_STATE_DIR", "")).empty();
  // Notes go to standard error so they stay apart from the log lines on standard output.
  cfg.Notef = [](const std::string& line) { (void)base::Stderr().Write(line + "\n"); };
  return cfg;
}

// Forces MaxRuns to 1 whatever -max-runs says. The result is then encoded as one JSON line.
base::Error runMonitorOnce(const base::Context& ctx, const Args& args) {
  auto cfg = parseMonitor(args);
  if (!cfg.ok()) return cfg.error();
  cfg->MaxRuns = 1;
  // This call returns a result, not an error, so the outcome of the run is reported only through
  // the JSON.
  hostagent::MonitorResult result = hostagent::RunMonitorOnce(ctx, *cfg);
  // A log line lost earlier counts too: the caller reads the whole output.
  (void)base::Stdout().Write(base::json::Encode(hostagent::ToJSON(result)) + "\n");
  // Checked after the final write, so a failed write anywhere in the run turns into this error.
  if (base::Stdout().Failed()) return base::Error::New("write monitor result: standard output is not writable");
  return {};
}

// Any error from the loop is returned unchanged.
base::Error runMonitorLoop(const base::Context& ctx, const Args& args) {
  auto cfg = parseMonitor(args);
  if (!cfg.ok()) return cfg.error();
  return hostagent::RunMonitorLoop(ctx, *cfg);
}

}  // namespace zel::app
