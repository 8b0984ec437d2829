// install-updater: the host's updater, self-updater and monitor services for
// a node agent that already runs, without touching its container.

#include "app/commands.h"
#include "app/env.h"
#include "app/fabric_flags.h"
#include "app/flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/config/config.h"
#include "hostagent/docker/docker.h"
#include "hostagent/services/service.h"
#include "state/state.h"

namespace zel::app {

// The steps run in a fixed order: register every flag and its range, parse, secure the state
// directory, then let RunInstallUpdater write the units and print the text it returns.
base::Error runInstallUpdater(const base::Context& ctx, const Args& args) {
  hostagent::UpdateServiceConfig cfg;
  // rc is a reference, so the fabric flags and container-name write straight into cfg's runtime
  // config.
  hostagent::RuntimeConfig& rc = cfg.RuntimeConfig;

  FlagSet fs("install-updater");
  // No mesh-region: the units this command writes carry no mesh locality options.
  FabricFlagTargets fabric = fabricFlagTargets(rc);
  fabric.MeshRegion = nullptr;
  registerFabricFlags(fs, fabric, {.StateDirDefault = std::string(hostagent::kDefaultNodeAgentStateDir)});
  fs.String("container-name", &rc.ContainerName,
            getenv("ZEL_NODE_AGENT_CONTAINER", std::string(hostagent::kDefaultNodeAgentContainer)),
            "Docker container name to update.");
  // When ZEL_NODE_AGENT_VERSION is unset, the reported version starts at the rescue hold version.
  fs.String("current-version", &cfg.CurrentVersion,
            getenv("ZEL_NODE_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Initial node-agent version: reported until a stored update proves what runs.");
  fs.String("channel", &cfg.Channel, getenv("ZEL_UPDATE_CHANNEL", ""), "Optional update channel override.");
  fs.Int("interval-seconds", &cfg.IntervalSeconds, getenvInt("ZEL_UPDATE_INTERVAL_SECONDS", 120),
         "Emergency rescue plan poll interval in seconds. Update-service/heartbeat hints trigger normal runs.");
  fs.Int("initial-delay-seconds", &cfg.InitialDelaySeconds, getenvInt("ZEL_UPDATE_INITIAL_DELAY_SECONDS", 15),
         "Update-loop initial delay in seconds.");
  fs.Float("jitter", &cfg.Jitter, getenvFloat("ZEL_UPDATE_JITTER", 0.15), "Update-loop interval jitter, 0..1.");
  fs.Int("health-timeout-seconds", &cfg.HealthTimeoutSec, getenvInt("ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS", 30),
         "Updated container running-state timeout in seconds.");
  fs.String("binary-path", &cfg.BinaryInstallPath,
            getenv("ZEL_HOST_AGENT_BINARY_PATH", std::string(hostagent::kDefaultHostAgentBinaryPath)),
            "Persistent host path for zel-host-agent binary used by the service.");
  fs.Bool("self-updater-enabled", &cfg.InstallSelfUpdater, getenvBool("ZEL_HOST_AGENT_SELF_UPDATE_ENABLED", true),
          "Install and start one global host-agent binary self-updater service.");
  fs.Bool("monitor-enabled", &cfg.InstallMonitor, getenvBool("ZEL_HOST_AGENT_MONITOR_ENABLED", true),
          "Install and start the local host monitor service.");
  fs.Int("monitor-interval-seconds", &cfg.MonitorIntervalSec, getenvInt("ZEL_MONITOR_INTERVAL_SECONDS", 60),
         "Seconds between monitor checks.");
  fs.String("monitor-status-file", &cfg.MonitorStatusFile, getenv("ZEL_MONITOR_STATUS_FILE", ""),
            "Optional JSON status file written by the monitor.");
  fs.Int("monitor-disk-warn-percent", &cfg.MonitorDiskWarn, getenvInt("ZEL_MONITOR_DISK_WARN_PERCENT", 80),
         "Disk used percent that reports warning.");
  fs.Int("monitor-disk-cleanup-percent", &cfg.MonitorDiskCleanup, getenvInt("ZEL_MONITOR_DISK_CLEANUP_PERCENT", 85),
         "Disk used percent that triggers cleanup.");
  fs.Int("monitor-disk-critical-percent", &cfg.MonitorDiskCritical, getenvInt("ZEL_MONITOR_DISK_CRITICAL_PERCENT", 95),
         "Disk used percent that reports failure after cleanup.");
  fs.Bool("monitor-cleanup-docker", &cfg.MonitorCleanupDocker, getenvBool("ZEL_MONITOR_CLEANUP_DOCKER", true),
          "Run safe docker prune cleanup when disk is above cleanup threshold.");
  // This flag has no environment default. Each repeated -monitor-container adds one more name to
  // the list.
  fs.List("monitor-container", &cfg.MonitorContainers, "Extra Docker container watched by monitor; may be repeated.");
  fs.Bool("dry-run", &cfg.DryRun, false, "Print the systemd unit without installing it.");
  // Registers the bound 0..kMaxOptionSeconds for the four options that are counted in seconds.
  for (const char* name :
       {"interval-seconds", "initial-delay-seconds", "health-timeout-seconds", "monitor-interval-seconds"}) {
    fs.IntRange(name, 0, kMaxOptionSeconds);
  }
  // Each disk percent is bounded to 0..100 on its own. The order of warn, cleanup and critical
  // relative to each other is not checked here.
  for (const char* name :
       {"monitor-disk-warn-percent", "monitor-disk-cleanup-percent", "monitor-disk-critical-percent"}) {
    fs.IntRange(name, 0, 100);
  }
  // Jitter is a fraction, for example 0.15 with the default.
  fs.FloatRange("jitter", 0, 1);
  // Parsing comes after every flag and range is registered.
  if (base::Error err = fs.ParseOnly(args)) return err;

  // The units will trust the authority pinned in the state directory; a
  // dry run only shows them and changes nothing.
  const std::string stateDir = base::TrimSpace(rc.StateDir);
  // Only a state directory that looks like a host path is secured. Any other value skips this
  // step.
  if (hostagent::looksLikeHostPath(stateDir)) {
    // The second argument is true only for a real install, so a dry run passes false.
    if (base::Error err = state::SecureStateDir(stateDir, !cfg.DryRun)) return err;
  }
  // No runner: systemctl runs as a real process.
  auto text = hostagent::RunInstallUpdater(ctx, nullptr, cfg);
  // If building the units fails, nothing is printed.
  if (!text.ok()) return text.error();
  (void)base::Stdout().Write(*text);
  return {};
}

}  // namespace zel::app
