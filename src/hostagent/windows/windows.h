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

inline constexpr std::string_view kWindowsInstallRoot = "C:\\Program Files\\ZEL";
inline constexpr std::string_view kWindowsStateRoot = "C:\\ProgramData\\ZEL\\nodes";
inline constexpr std::string_view kWindowsNodeAgentExecutableName = "zel-node-agent.exe";
inline constexpr std::string_view kWindowsRunWrapperName = "zel-node-agent-run.cmd";
inline constexpr std::string_view kWindowsEnvScriptName = "zel-node-agent.env.cmd";
inline constexpr std::string_view kWindowsUpdateScriptName = "zel-host-agent-update.cmd";
inline constexpr std::string_view kWindowsHostAgentExecutableName = "zel-host-agent.exe";
inline constexpr std::string_view kWindowsTaskPrefix = "ZEL Node Agent ";
inline constexpr std::string_view kWindowsUpdaterTaskPrefix = "ZEL Host Agent Updater ";
inline constexpr std::string_view kWindowsStartupAuto = "auto";
inline constexpr std::string_view kWindowsStartupUserTask = "user-task";
inline constexpr std::string_view kWindowsStartupNone = "none";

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

// isWindowsHost tells whether this build runs on Windows.
bool isWindowsHost();

// windowsJoinPath joins with the host's separator, as every Windows path of
// this module is joined.
std::string windowsJoinPath(std::string_view dir, std::string_view name);

// defaultWindowsInstallDir and defaultWindowsStateDir place a node by the
// slug of its name: machine-wide, or in user mode under the trimmed
// LOCALAPPDATA, else the trimmed USERPROFILE's AppData\Local; with neither
// set, machine-wide after all.
std::string defaultWindowsInstallDir(std::string_view nodeName, bool userMode);
std::string defaultWindowsStateDir(std::string_view nodeName, bool userMode);

// WindowsInstallConfigFromProfile maps a verified Windows profile the way the
// Linux mapping does, with the Windows default directories.
WindowsInstallConfig WindowsInstallConfigFromProfile(const WindowsInstallProfile& profile);
// binaryArtifactURLs lists the executable's locations: the artifact's own
// list, else every artifact endpoint joined with the file name.
std::vector<std::string> binaryArtifactURLs(const WindowsInstallProfile& profile);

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
  // plan fetched and verified, executable downloaded through the fabric,
  // task stopped, executable replaced (retried once after another stop),
  // scripts given the plan's registry records, task started. Each step after
  // the plan is reported; every reported failure is also returned. result
  // holds what was done, also with an error.
  base::Error ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result);

  // RunUpdateLoop runs the shared update loop with this manager's attempt
  // and the Windows log lines and rescue reasons.
  base::Error RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config);
};

// windowsUpdateRequestDefaults makes a Docker or blank install type
// "windows_service" and fills a blank OS and architecture.
UpdateRequest windowsUpdateRequestDefaults(UpdateRequest request);
// windowsUpdateLoopResultFields is what the Windows loop logs for a done
// attempt after "run=N ".
std::string windowsUpdateLoopResultFields(const UpdateResult& result);

// rewriteWindowsControlPlaneRuntime stores the plan's control-plane state and
// gives its registry records to the environment script and the update script
// beside the executable; when either changed the task is restarted and true
// is returned.
base::Result<bool> rewriteWindowsControlPlaneRuntime(const base::Context& ctx, base::CommandRunner& runner,
                                                     WindowsManager& manager, const UpdateRequest& request,
                                                     const NodeUpdatePlan& plan);

// ---------------------------------------------------------------------------
// Batch scripts.
//
// cmd.exe reads a batch line in two passes: "%" expands variables anywhere
// (even inside double quotes; "%%" gives one "%"), then outside double quotes
// "^" escapes the next character and & | < > end the command. Every text
// written below is encoded for both passes so that what cmd hands over is
// exactly the value. A line break cannot be carried by a batch line: JSON
// spread over lines is written compacted (tokens unchanged), any other value
// with a line break or a NUL byte is refused.

// batchSetValue encodes value for "set NAME=" + value.
base::Result<std::string> batchSetValue(std::string_view value);
// batchQuotedArgument encodes value as one double-quoted program argument:
// quotes and the backslashes before them escaped for the program's argument
// parser, then the cmd encoding above.
base::Result<std::string> batchQuotedArgument(std::string_view value);
// batchQuotedPath double-quotes a path for a batch line; a path holding a
// double quote (never valid on Windows), a control character or invalid
// UTF-8 is refused rather than escaped.
base::Result<std::string> batchQuotedPath(std::string_view path);

// upsertWindowsEnvValue sets key in an environment script (or removes its
// line for an empty value). The first line that, ignoring a trailing "\r",
// surrounding blanks and letter case, starts with "set KEY=" is replaced;
// else the line goes right after "@echo off", or at the end.
base::Result<std::string> upsertWindowsEnvValue(std::string_view script, std::string_view key, std::string_view value);

// windowsEnvScript is the node agent's environment script: "@echo off" and a
// "set" line per variable of its ZEL_* environment, stateDir as the state
// directory.
base::Result<std::string> windowsEnvScript(const WindowsInstallConfig& cfg, std::string_view stateDir);
// windowsRunWrapperScript loads the environment script and runs the node
// agent in the foreground, so the task ends with it.
base::Result<std::string> windowsRunWrapperScript(const WindowsInstallResult& result);
// windowsHostAgentUpdateScript runs this program's update-loop for the node;
// the registry records follow "--fabric-registry-records-json" quoted.
base::Result<std::string> windowsHostAgentUpdateScript(const WindowsInstallResult& result,
                                                       const WindowsInstallConfig& cfg);

// installWindowsResultLines is what install-windows prints for a result.
std::string installWindowsResultLines(const WindowsInstallResult& result);

}  // namespace zel::hostagent
