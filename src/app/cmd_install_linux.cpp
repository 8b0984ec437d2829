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

// Flags fill cfg first. If no join bundle is named, that flag-built config is returned as it is.
// Otherwise cfg and the bundle text go to fromJoinBundle, together with the Linux bundle loader
// and the Linux profile converter.
base::Result<LinuxInstallConfig> parseInstallLinux(const Args& args) {
  LinuxInstallConfig cfg;
  std::string joinBundle;
  FlagSet fs("install-linux");
  // NodeID and StateDir point straight into cfg. The Linux defaults are mesh region "linux" and
  // startup mode "systemd". The install directory and startup mode also read their own Linux
  // environment variables.
  registerNativeInstallFlags(
      fs, cfg, {.NodeID = &cfg.NodeID, .StateDir = &cfg.StateDir},
      {.MeshRegionDefault = "linux",
       .JoinBundleHelp = "Preferred local join bundle JSON with Linux install profile and QUIC fabric bootstrap seeds.",
       .InstallDirEnv = "ZEL_LINUX_INSTALL_DIR",
       .InstallDirHelp = "Directory for zel-node-agent and zel-host-agent.",
       .StartupModeEnv = "ZEL_LINUX_STARTUP_MODE",
       .StartupModeDefault = "systemd",
       .StartupModeHelp = "Startup mode: systemd, auto, or none.",
       .AutoUpdateEnabledHelp = "Install and start the Linux host-agent update service.",
       .HostAgentSourcePathHelp = "Source zel-host-agent path copied to the persistent updater location."},
      &joinBundle);
  // config-dir exists only for Linux. It falls back to ZEL_LINUX_CONFIG_DIR, or to empty when that
  // variable is unset.
  fs.String("config-dir", &cfg.ConfigDir, getenv("ZEL_LINUX_CONFIG_DIR", ""), "Directory for node-agent env file.");

  if (base::Error err = fs.ParseOnly(args)) return err;
  // A bundle value made only of whitespace counts as no bundle.
  if (base::TrimSpace(joinBundle).empty()) return cfg;
  return fromJoinBundle(cfg, joinBundle, hostagent::LoadLinuxJoinBundle, hostagent::LinuxInstallConfigFromProfile);
}

// The steps run in a fixed order: parse, install, then print the result lines.
base::Error runInstallLinux(const base::Context& ctx, const Args& args) {
  auto cfg = parseInstallLinux(args);
  if (!cfg.ok()) return cfg.error();
  hostagent::LinuxManager manager;
  hostagent::LinuxInstallResult result;
  // On an install error nothing is printed. The standard output write result is ignored.
  if (base::Error err = manager.Install(ctx, *cfg, result)) return err;
  (void)base::Stdout().Write(hostagent::installLinuxResultLines(result));
  return {};
}

}  // namespace zel::app
