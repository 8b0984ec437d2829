// Native Linux hosts: the node agent as a plain executable under systemd,
// with its environment file and unit, and the host agent's updater unit next
// to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"
#include "hostagent/config/config.h"
#include "hostagent/config/profile.h"
#include "hostagent/update/update_loop.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"

namespace zel::hostagent {

struct LinuxInstallConfig {
  hostagent::RuntimeConfig RuntimeConfig;
  std::string NodeID;
  std::string InstallDir;
  std::string StateDir;
  std::string ConfigDir;
  std::string UnitDir;
  std::string StartupMode;
  std::vector<std::string> ArtifactURLs;
  std::string ArtifactSHA256;
  int64_t ArtifactSizeBytes = 0;
  bool Replace = false;
  bool DryRun = false;
  bool AutoUpdateEnabled = false;
  std::string AutoUpdateCurrentVersion;
  std::string AutoUpdateChannel;
  int64_t AutoUpdateIntervalSeconds = 0;
  int64_t AutoUpdateInitialDelaySeconds = 0;
  int64_t AutoUpdateHealthTimeoutSeconds = 0;
  std::string HostAgentSourcePath;
};

struct LinuxInstallResult {
  std::string NodeName;
  std::string InstallDir;
  std::string StateDir;
  std::string ConfigDir;
  std::string NodeAgentPath;
  std::string HostAgentPath;
  std::string EnvPath;
  std::string UpdaterEnvPath;
  std::string UnitName;
  std::string UnitPath;
  std::string UpdaterUnitName;
  bool Downloaded = false;
  bool Started = false;
  bool UpdaterStarted = false;
};

// LinuxInstallConfigFromProfile maps a verified Linux profile; the node is
// placed by the slug of its name where the profile leaves a place blank.
LinuxInstallConfig LinuxInstallConfigFromProfile(const LinuxInstallProfile& profile);

class LinuxManager {
 public:
  // Runner may be null: the process runner is used.
  std::shared_ptr<base::CommandRunner> Runner;

  base::CommandRunner& runner();

  // Install places the executable (downloaded only after its size and digest
  // matched), writes the environment file and unit, starts the unit and
  // installs the updater. result holds what was settled before a failure;
  // nothing already written is removed.
  base::Error Install(const base::Context& ctx, LinuxInstallConfig cfg, LinuxInstallResult& result);

  // stopService stops a unit, best effort; a blank name does nothing.
  void stopService(const base::Context& ctx, const std::string& unitName);

  // ApplyUpdate makes one update attempt of the node agent under systemd.
  // It first repairs what an interrupted attempt left (a failed repair ends
  // the attempt). The verified plan's executable, downloaded through the
  // fabric and checked against the plan's size and digest, is staged beside
  // BinaryPath and the previous one kept aside ("BinaryPath.zel-previous");
  // the unit is stopped, the new executable renamed into place, the plan's
  // registry records written to the environment files and the unit
  // restarted, all on a context of its own so that a signal cannot leave the
  // unit stopped. The unit must then run and stay up over a settle time
  // within the health timeout. On any failure after the stop the previous
  // executable is put back (when the plan allows a rollback) and the unit
  // restarted; the kept one is removed only once the new one is proven.
  // Every phase is reported.
  base::Error ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result);

  // RunUpdateLoop runs the shared update loop with ApplyUpdate and the
  // Linux log lines and rescue reasons.
  base::Error RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config);

  // Clock times the health check's waits; null: the process's.
  WaitClock* Clock = nullptr;

  // FileRoot is put in front of the fixed places the runtime rewrite edits
  // ("/etc/zel/...", "/etc/systemd/system/..."); empty on a real host.
  std::string FileRoot{};
};

// installLinuxResultLines is what install-linux prints for a result.
std::string installLinuxResultLines(const LinuxInstallResult& result);

}  // namespace zel::hostagent
