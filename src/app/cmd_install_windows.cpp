// install-windows: install the node agent as a program started by the
// Windows task scheduler, from a signed Windows join bundle or from options.

#include "app/env.h"
#include "app/flags.h"
#include "app/install_windows.h"
#include "app/native_install_flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/config/profile.h"
#include "hostagent/services/service.h"
#include "hostagent/windows/windows.h"

namespace zel::app {

using hostagent::RuntimeConfig;
using hostagent::WindowsInstallConfig;

base::Result<WindowsInstallConfig> parseInstallWindows(const Args& args) {
  WindowsInstallConfig cfg;
  RuntimeConfig& rc = cfg.RuntimeConfig;
  std::string joinBundle;

  FlagSet fs("install-windows");
  registerNativeNodeFlags(fs, rc, {.NodeID = &cfg.NodeID, .StateDir = &rc.StateDir}, "windows");

  fs.String("join-bundle", &joinBundle, getenv("ZEL_JOIN_BUNDLE", ""),
            "Preferred local join bundle JSON with Windows install profile and QUIC fabric bootstrap seeds.");
  fs.String("install-dir", &cfg.InstallDir, getenv("ZEL_WINDOWS_INSTALL_DIR", ""),
            "Directory for zel-node-agent.exe and wrapper scripts.");
  fs.String("startup-mode", &cfg.StartupMode, getenv("ZEL_WINDOWS_STARTUP_MODE", "auto"),
            "Startup mode: auto, system-task, user-task, or none.");
  fs.Bool("replace", &cfg.Replace, getenvBool("ZEL_REPLACE", true),
          "Replace local node-agent binary/config when an artifact is available.");
  fs.Bool("dry-run", &cfg.DryRun, false, "Print resolved placement without installing.");
  fs.Bool("auto-update-enabled", &cfg.AutoUpdateEnabled, getenvBool("ZEL_AUTO_UPDATE_ENABLED", true),
          "Install and start the Windows host-agent update task.");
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
            "Source zel-host-agent.exe path copied to the persistent updater location.");

  if (base::Error err = fs.ParseOnly(args)) return err;
  if (base::TrimSpace(joinBundle).empty()) return cfg;

  // The signed profile decides the node; the command line keeps only how
  // this run behaves and how the updater runs.
  const WindowsInstallConfig given = cfg;
  const std::string givenStartupMode = base::TrimSpace(cfg.StartupMode);
  auto profile = hostagent::LoadWindowsJoinBundle(joinBundle);
  if (!profile.ok()) return profile.error();
  cfg = hostagent::WindowsInstallConfigFromProfile(*profile);
  cfg.Replace = true;
  keepCommandLineRun(given, cfg);
  if (!givenStartupMode.empty()) cfg.StartupMode = givenStartupMode;
  return cfg;
}

base::Error runInstallWindows(const base::Context& ctx, const Args& args) {
  auto cfg = parseInstallWindows(args);
  if (!cfg.ok()) return cfg.error();
  hostagent::WindowsManager manager;
  hostagent::WindowsInstallResult result;
  if (base::Error err = manager.Install(ctx, *cfg, result)) return err;
  (void)base::Stdout().Write(hostagent::installWindowsResultLines(result));
  return {};
}

}  // namespace zel::app
