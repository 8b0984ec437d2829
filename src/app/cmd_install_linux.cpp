// install-linux: install the node agent as a native program run by systemd,
// from a signed Linux join bundle or from options.

#include "app/env.h"
#include "app/flags.h"
#include "app/install_linux.h"
#include "app/native_install_flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/config/profile.h"
#include "hostagent/linux/linux.h"
#include "hostagent/services/service.h"

namespace zel::app {

using hostagent::LinuxInstallConfig;
using hostagent::RuntimeConfig;

base::Result<LinuxInstallConfig> parseInstallLinux(const Args& args) {
  LinuxInstallConfig cfg;
  RuntimeConfig& rc = cfg.RuntimeConfig;
  std::string joinBundle;

  FlagSet fs("install-linux");
  registerNativeNodeFlags(fs, rc, {.NodeID = &cfg.NodeID, .StateDir = &cfg.StateDir}, "linux");

  fs.String("join-bundle", &joinBundle, getenv("ZEL_JOIN_BUNDLE", ""),
            "Preferred local join bundle JSON with Linux install profile and QUIC fabric bootstrap seeds.");
  fs.String("install-dir", &cfg.InstallDir, getenv("ZEL_LINUX_INSTALL_DIR", ""),
            "Directory for zel-node-agent and zel-host-agent.");
  fs.String("config-dir", &cfg.ConfigDir, getenv("ZEL_LINUX_CONFIG_DIR", ""), "Directory for node-agent env file.");
  fs.String("startup-mode", &cfg.StartupMode, getenv("ZEL_LINUX_STARTUP_MODE", "systemd"),
            "Startup mode: systemd, auto, or none.");
  fs.Bool("replace", &cfg.Replace, getenvBool("ZEL_REPLACE", true),
          "Replace local node-agent binary/config when an artifact is available.");
  fs.Bool("dry-run", &cfg.DryRun, false, "Print resolved placement without installing.");
  fs.Bool("auto-update-enabled", &cfg.AutoUpdateEnabled, getenvBool("ZEL_AUTO_UPDATE_ENABLED", true),
          "Install and start the Linux host-agent update service.");
  fs.String("auto-update-current-version", &cfg.AutoUpdateCurrentVersion,
            getenv("ZEL_NODE_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Initial node-agent version for update-loop: reported until a stored update proves what runs.");
  fs.String("auto-update-channel", &cfg.AutoUpdateChannel, getenv("ZEL_UPDATE_CHANNEL", ""),
            "Optional update channel override for update-loop.");
  fs.Int("auto-update-interval-seconds", &cfg.AutoUpdateIntervalSeconds, getenvInt("ZEL_UPDATE_INTERVAL_SECONDS", 120),
         "Emergency rescue plan poll interval in seconds. Update-service/heartbeat hints trigger normal runs.");
  fs.Int("auto-update-initial-delay-seconds", &cfg.AutoUpdateInitialDelaySeconds,
         getenvInt("ZEL_UPDATE_INITIAL_DELAY_SECONDS", 15), "Update-loop initial delay in seconds.");
  fs.Int("auto-update-health-timeout-seconds", &cfg.AutoUpdateHealthTimeoutSeconds,
         getenvInt("ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS", 30), "Updated service health timeout in seconds.");
  fs.String("host-agent-source-path", &cfg.HostAgentSourcePath, getenv("ZEL_HOST_AGENT_SOURCE_PATH", ""),
            "Source zel-host-agent path copied to the persistent updater location.");

  if (base::Error err = fs.ParseOnly(args)) return err;
  if (base::TrimSpace(joinBundle).empty()) return cfg;

  // The signed profile decides the node; the command line keeps only how
  // this run behaves and how the updater runs.
  const LinuxInstallConfig given = cfg;
  const std::string givenStartupMode = base::TrimSpace(cfg.StartupMode);
  auto profile = hostagent::LoadLinuxJoinBundle(joinBundle);
  if (!profile.ok()) return profile.error();
  cfg = hostagent::LinuxInstallConfigFromProfile(*profile);
  cfg.Replace = true;
  keepCommandLineRun(given, cfg);
  if (!givenStartupMode.empty()) cfg.StartupMode = givenStartupMode;
  return cfg;
}

base::Error runInstallLinux(const base::Context& ctx, const Args& args) {
  auto cfg = parseInstallLinux(args);
  if (!cfg.ok()) return cfg.error();
  hostagent::LinuxManager manager;
  hostagent::LinuxInstallResult result;
  if (base::Error err = manager.Install(ctx, *cfg, result)) return err;
  (void)base::Stdout().Write(hostagent::installLinuxResultLines(result));
  return {};
}

}  // namespace zel::app
