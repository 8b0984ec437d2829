// Windows hosts: the node agent as an executable started by a scheduled
// task, its batch environment script, and the host agent's update script
// beside it. Placement is settled on any host; carrying an installation out
// needs a Windows host. The update reaches the system only through the
// CommandRunner (schtasks, powershell) and plain files, so it runs anywhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

struct WindowsInstallConfig {
  hostagent::RuntimeConfig RuntimeConfig;
  std::string NodeID;
  std::string InstallDir;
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

struct WindowsInstallResult {
  std::string NodeName;
  std::string InstallDir;
  std::string StateDir;
  std::string NodeAgentPath;
  std::string WrapperPath;
  std::string StartupMode;
  std::string TaskName;
  std::string HostAgentPath;
  std::string UpdaterTaskName;
  bool Downloaded = false;
  bool Started = false;
  bool UpdaterStarted = false;
  bool AdminFallback = false;
};

// WindowsInstallConfigFromProfile maps a verified Windows profile the way the
// Linux mapping does, with the Windows default directories.
WindowsInstallConfig WindowsInstallConfigFromProfile(const WindowsInstallProfile& profile);

// WindowsCopyFunc puts the new executable in place (source, target, mode).
using WindowsCopyFunc = std::function<base::Error(const std::string&, const std::string&, mode_t)>;

class WindowsManager {
 public:
  // Runner may be null: the process runner is used.
  std::shared_ptr<base::CommandRunner> Runner;
  // CopyFile may be empty: base::CopyFile. On Windows the executable stays locked
  // until its process has gone, which is what the retried copy is for.
  WindowsCopyFunc CopyFile{};
  // Clock times the pause before the copy is retried; null: the process's.
  WaitClock* Clock = nullptr;

  base::CommandRunner& runner();

  // Install settles the placement (directories, task name, startup mode)
  // and returns it in result. A dry run ends there; on a host that is not
  // Windows a real run also ends there, with "windows install is only
  // supported on windows hosts". A config that does not validate, or a path
  // that no batch script could carry, fails with result left empty.
  base::Error Install(const base::Context& ctx, WindowsInstallConfig cfg, WindowsInstallResult& result);

  // stopExistingNodeAgent ends the task, then kills the node-agent processes
  // started from nodeAgentPath; both best effort, always both, in that order.
  void stopExistingNodeAgent(const base::Context& ctx, const std::string& taskName, const std::string& nodeAgentPath);

  // ApplyUpdate makes one update attempt of the node agent the task runs:
  // what an interrupted attempt kept aside is restored first (a failed
  // repair ends the attempt); plan fetched and verified, executable
  // downloaded through the fabric, the running one copied aside
  // ("BinaryPath.zel-previous"), task stopped, executable replaced (retried
  // once after another stop), scripts given the plan's registry records,
  // task started. When a step after the stop fails, the kept executable is
  // copied back (when the plan allows a rollback) and the task started
  // again; the kept one is removed once the task started. Each step after
  // the plan is reported; every reported failure is also returned. result
  // holds what was done, also with an error.
  base::Error ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result);

  // RunUpdateLoop runs the shared update loop with this manager's attempt
  // and the Windows log lines and rescue reasons.
  base::Error RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config);
};

// installWindowsResultLines is what install-windows prints for a result.
std::string installWindowsResultLines(const WindowsInstallResult& result);

}  // namespace zel::hostagent
