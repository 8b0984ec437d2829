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

// Works like the Linux parser with three differences. StateDir targets cfg.RuntimeConfig.StateDir.
// There is no config-dir flag. The startup mode defaults to "auto".
base::Result<WindowsInstallConfig> parseInstallWindows(const Args& args) {
  WindowsInstallConfig cfg;
  std::string joinBundle;
  FlagSet fs("install-windows");
  registerNativeInstallFlags(
      fs, cfg, {.NodeID = &cfg.NodeID, .StateDir = &cfg.RuntimeConfig.StateDir},
      {.MeshRegionDefault = "windows",
       .JoinBundleHelp =
           "Preferred local join bundle JSON with Windows install profile and QUIC fabric bootstrap seeds.",
       .InstallDirEnv = "ZEL_WINDOWS_INSTALL_DIR",
       .InstallDirHelp = "Directory for zel-node-agent.exe and wrapper scripts.",
       .StartupModeEnv = "ZEL_WINDOWS_STARTUP_MODE",
       .StartupModeDefault = "auto",
       .StartupModeHelp = "Startup mode: auto, system-task, user-task, or none.",
       .AutoUpdateEnabledHelp = "Install and start the Windows host-agent update task.",
       .HostAgentSourcePathHelp = "Source zel-host-agent.exe path copied to the persistent updater location."},
      &joinBundle);

  if (base::Error err = fs.ParseOnly(args)) return err;
  // A bundle value made only of whitespace counts as no bundle, and the flag-built config is
  // returned.
  if (base::TrimSpace(joinBundle).empty()) return cfg;
  // The bundle path goes to fromJoinBundle with the Windows loader and the Windows profile
  // converter.
  return fromJoinBundle(cfg, joinBundle, hostagent::LoadWindowsJoinBundle, hostagent::WindowsInstallConfigFromProfile);
}

// The steps run in a fixed order: parse, install through WindowsManager, then print the result
// lines.
base::Error runInstallWindows(const base::Context& ctx, const Args& args) {
  auto cfg = parseInstallWindows(args);
  if (!cfg.ok()) return cfg.error();
  hostagent::WindowsManager manager;
  hostagent::WindowsInstallResult result;
  // On an install error nothing is printed. The standard output write result is ignored.
  if (base::Error err = manager.Install(ctx, *cfg, result)) return err;
  (void)base::Stdout().Write(hostagent::installWindowsResultLines(result));
  return {};
}

}  // namespace zel::app
