// The node-agent settings that install-linux and install-windows share.
#pragma once

#include <string>

#include "app/flags.h"
#include "hostagent/config/config.h"

namespace zel::app {

// Where a native install keeps the node ID and the state directory: its
// install configuration, not always the runtime configuration.
struct NativeNodeTargets {
  std::string* NodeID = nullptr;
  std::string* StateDir = nullptr;
};

// registerNativeNodeFlags adds the node agent's runtime options of a native
// install to fs, with their environment defaults; meshRegionDefault is the
// region hint when ZEL_MESH_REGION is not set.
void registerNativeNodeFlags(FlagSet& fs, hostagent::RuntimeConfig& rc, const NativeNodeTargets& node,
                             const std::string& meshRegionDefault);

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

}  // namespace zel::app
