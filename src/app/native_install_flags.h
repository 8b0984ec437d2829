// The options the installs share: the node agent's runtime settings (every
// install), and what install-linux and install-windows share besides.
#pragma once

#include <cstdint>
#include <string>

#include "app/env.h"
#include "app/flags.h"
#include "base/strings.h"
#include "hostagent/config/config.h"
#include "hostagent/services/service.h"

namespace zel::app {

// Where a native install keeps the node ID and the state directory: its
// install configuration, not always the runtime configuration.
struct NativeNodeTargets {
  std::string* NodeID = nullptr;
  std::string* StateDir = nullptr;
};

// The defaults in which the Docker and the native installs' node-agent
// runtime options differ.
struct NodeRuntimeDefaults {
  const char* ListenAddrHelp;
  const char* ListenPortMode;
  int64_t AutoPortStart;
  int64_t AutoPortEnd;
  const char* ConnectivityMode;
  const char* NATType;
};

// registerNodeRuntimeFlags adds the node agent's runtime options every
// install takes (workload, fabric runtime, mesh, VPN, heartbeat and
// enrollment settings), with their environment defaults.
void registerNodeRuntimeFlags(FlagSet& fs, hostagent::RuntimeConfig& rc, const NodeRuntimeDefaults& defaults);

// registerNativeNodeFlags adds the node agent's runtime options of a native
// install to fs, with their environment defaults; meshRegionDefault is the
// region hint when ZEL_MESH_REGION is not set.
void registerNativeNodeFlags(FlagSet& fs, hostagent::RuntimeConfig& rc, const NativeNodeTargets& node,
                             const std::string& meshRegionDefault);

// What install-linux and install-windows say differently about the options
// they share.
struct NativeInstallTexts {
  const char* MeshRegionDefault;  // "linux"
  const char* JoinBundleHelp;
  const char* InstallDirEnv;
  const char* InstallDirHelp;
  const char* StartupModeEnv;
  const char* StartupModeDefault;
  const char* StartupModeHelp;
  const char* AutoUpdateEnabledHelp;
  const char* HostAgentSourcePathHelp;
};

// registerNativeInstallFlags adds the options both native installs take to
// fs: the node agent's runtime ones, the join bundle, placement, and how the
// host-agent updater runs.
template <class InstallConfig>
void registerNativeInstallFlags(FlagSet& fs, InstallConfig& cfg, const NativeNodeTargets& node,
                                const NativeInstallTexts& t, std::string* joinBundle) {
  registerNativeNodeFlags(fs, cfg.RuntimeConfig, node, t.MeshRegionDefault);
  fs.String("join-bundle", joinBundle, getenv("ZEL_JOIN_BUNDLE", ""), t.JoinBundleHelp);
  fs.String("install-dir", &cfg.InstallDir, getenv(t.InstallDirEnv, ""), t.InstallDirHelp);
  fs.String("startup-mode", &cfg.StartupMode, getenv(t.StartupModeEnv, t.StartupModeDefault), t.StartupModeHelp);
  fs.Bool("replace", &cfg.Replace, getenvBool("ZEL_REPLACE", true),
          "Replace local node-agent binary/config when an artifact is available.");
  fs.Bool("dry-run", &cfg.DryRun, false, "Print resolved placement without installing.");
  fs.Bool("auto-update-enabled", &cfg.AutoUpdateEnabled, getenvBool("ZEL_AUTO_UPDATE_ENABLED", true),
          t.AutoUpdateEnabledHelp);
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
            t.HostAgentSourcePathHelp);
}

// keepCommandLineRun carries over, from the configuration the command line
// gave, the settings a signed join bundle leaves to this run: how it runs
// and how the updater runs.
template <class InstallConfig>
void keepCommandLineRun(const InstallConfig& given, InstallConfig& cfg) {
  cfg.DryRun = given.DryRun;
  cfg.AutoUpdateEnabled = given.AutoUpdateEnabled;
  cfg.AutoUpdateCurrentVersion = given.AutoUpdateCurrentVersion;
  cfg.AutoUpdateChannel = given.AutoUpdateChannel;
  cfg.AutoUpdateIntervalSeconds = given.AutoUpdateIntervalSeconds;
  cfg.AutoUpdateInitialDelaySeconds = given.AutoUpdateInitialDelaySeconds;
  cfg.AutoUpdateHealthTimeoutSeconds = given.AutoUpdateHealthTimeoutSeconds;
  cfg.HostAgentSourcePath = given.HostAgentSourcePath;
}

// fromJoinBundle replaces cfg with what the signed bundle at path says, the
// command line keeping only how this run behaves and how the updater runs
// (and a startup mode it names). loadBundle reads and verifies the bundle;
// fromProfile turns its profile into a configuration.
template <class InstallConfig, class Load, class FromProfile>
base::Result<InstallConfig> fromJoinBundle(const InstallConfig& given, const std::string& path, Load loadBundle,
                                           FromProfile fromProfile) {
  auto profile = loadBundle(path);
  if (!profile.ok()) return profile.error();
  InstallConfig cfg = fromProfile(*profile);
  cfg.Replace = true;
  keepCommandLineRun(given, cfg);
  if (std::string mode = base::TrimSpace(given.StartupMode); !mode.empty()) cfg.StartupMode = mode;
  return cfg;
}

}  // namespace zel::app
