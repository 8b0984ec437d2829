// Host services: the systemctl, schtasks and powershell calls that control
// the node agent and the host agent's own units (service_control.cpp), the
// updater, self-updater and monitor unit texts with their naming and quoting
// (units.cpp), their installation and the executable they run
// (updater_install.cpp), and what the service commands print
// (service_output.cpp).
//
// Runners: whatever runs host programs holds a shared CommandRunner; none
// given means a process runner of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"
#include "hostagent/config/config.h"
#include "hostagent/update/update_request.h"

namespace zel::hostagent {

inline constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kDefaultProduct = "zel-node-agent";
// The version the service commands start from before their first update.
inline constexpr std::string_view kRescueHoldVersion = "0.2.355-rescue-hold";
inline constexpr std::string_view kSelfUpdaterUnitName = "zel-host-agent-self-updater.service";

// ServiceControl runs the service managers through a CommandRunner; with no
// runner it starts real processes.
class ServiceControl {
 public:
  explicit ServiceControl(std::shared_ptr<base::CommandRunner> runner = nullptr);

  base::Error DaemonReload(const base::Context& ctx) const;
  base::Error EnableNow(const base::Context& ctx, const std::string& unit) const;
  // Stop's result may be ignored: a unit that is not running is fine.
  base::Error Stop(const base::Context& ctx, const std::string& unit) const;
  base::Error Restart(const base::Context& ctx, const std::string& unit) const;
  // IsActive fails with the runner's error on a non-zero exit and with
  // "systemd unit U is not active: OUTPUT" when systemctl answers anything but
  // "active". A blank unit is not checked.
  base::Error IsActive(const base::Context& ctx, const std::string& unit) const;

  base::Error EndTask(const base::Context& ctx, const std::string& task) const;
  base::Error RunTask(const base::Context& ctx, const std::string& task) const;
  // StopProcessByPath kills the zel-node-agent processes started from path.
  base::Error StopProcessByPath(const base::Context& ctx, const std::string& path) const;
  // StopWindowsNodeAgent ends the task, then kills leftover processes, both
  // best effort and always both.
  void StopWindowsNodeAgent(const base::Context& ctx, const std::string& task, const std::string& path) const;

 private:
  base::CommandOutput Run(const base::Context& ctx, const std::string& name,
                          const std::vector<std::string>& args) const;
  std::shared_ptr<base::CommandRunner> runner_;
};

// powershellStopScript is the one-argument script that kills the node agent
// started from path (single quotes in path doubled).
std::string powershellStopScript(std::string_view path);

struct UpdateServiceConfig {
  hostagent::RuntimeConfig RuntimeConfig;
  std::string Product;
  std::string CurrentVersion;
  std::string Channel;
  int64_t IntervalSeconds = 0;
  int64_t InitialDelaySeconds = 0;
  double Jitter = 0;
  int64_t HealthTimeoutSec = 0;
  std::string BinaryInstallPath;
  std::string SourceBinaryPath;
  std::string UnitDir;
  bool ManageSystemd = false;
  bool DryRun = false;
  bool InstallSelfUpdater = false;
  std::string SelfUpdateVersion;
  bool InstallMonitor = false;
  int64_t MonitorIntervalSec = 0;
  std::vector<std::string> MonitorContainers;
  std::string MonitorStatusFile;
  int64_t MonitorDiskWarn = 0;
  int64_t MonitorDiskCleanup = 0;
  int64_t MonitorDiskCritical = 0;
  bool MonitorCleanupDocker = false;
};

struct UpdateServiceResult {
  bool Installed = false;  // every unit file was written
  bool Started = false;    // every systemctl call succeeded
  std::string UnitName;
  std::string UnitPath;
  std::string BinaryPath;
  std::string Unit;
  std::string SelfUnitName;
  std::string SelfUnitPath;
  std::string SelfUnit;
  std::string MonitorUnitName;
  std::string MonitorUnitPath;
  std::string MonitorUnit;
};

// A built unit with where it goes.
struct ServiceUnit {
  std::string Text;
  std::string Name;
  std::string Path;
};

// InstallUpdateService installs the host agent's executable and writes and
// starts the updater unit and, when asked, the self-updater and monitor
// units. A dry run only builds the texts. Names that would go into unit
// files are checked before anything is written. result holds what was
// settled before a failure; nothing is undone. runner may be null (real
// processes).
base::Error InstallUpdateService(const base::Context& ctx, std::shared_ptr<base::CommandRunner> runner,
                                 UpdateServiceConfig cfg, UpdateServiceResult& result);

// checkServiceNames refuses a container or monitor container name that does
// not follow Docker's container-name rule: each goes into unit files.
base::Error checkServiceNames(const UpdateServiceConfig& cfg);

// withServiceDefaults applies every default of the service settings; doing it
// twice changes nothing.
UpdateServiceConfig withServiceDefaults(UpdateServiceConfig cfg);

// The unit builders apply the service defaults themselves, so they give the
// same text alone as inside InstallUpdateService.
base::Result<std::string> buildUpdateServiceUnit(const UpdateServiceConfig& cfg);
base::Result<ServiceUnit> buildHostAgentSelfUpdateUnit(const UpdateServiceConfig& cfg);
base::Result<ServiceUnit> buildHostAgentMonitorUnit(const UpdateServiceConfig& cfg);

// updateServiceUnitName names the updater unit of a container ("zel-host-
// agent-updater-SLUG.service"); monitorServiceUnitName the monitor's.
std::string updateServiceUnitName(std::string_view containerName);
std::string monitorServiceUnitName(std::string_view containerName);

// appendFabricUpdateArgs appends the fabric options that are set; the
// records only when includeStructured.
std::vector<std::string> appendFabricUpdateArgs(std::vector<std::string> args, const RuntimeConfig& runtimeCfg,
                                                bool includeStructured);

// installHostAgentBinary copies source (blank: the running executable) to
// target through a fresh temporary sibling and a rename, mode 0755. When both
// are the same file it only sets the mode.
base::Error installHostAgentBinary(std::string_view sourcePath, std::string_view targetPath);

// safeUnitSlug reduces a name to lower-case a-z, 0-9 and single dashes;
// "Edge Node_01" gives "edge-node-01", nothing usable "zel-node-agent".
std::string safeUnitSlug(std::string_view value);
// systemdQuote writes one ExecStart argument so systemd reads it back
// unchanged: quoted when it holds white space, quotes or backslashes, and
// with "%" and "$" doubled so no specifier or variable is expanded.
std::string systemdQuote(std::string_view arg);
std::string systemdJoin(const std::vector<std::string>& args);

// Output of the service commands.
// installUpdaterOutput is what install-updater prints for result: the unit
// texts of a dry run back to back, else its one result line.
std::string installUpdaterOutput(const UpdateServiceResult& result, bool dryRun);
// installServiceDryRunText is what install prints for the services in a dry
// run: the updater unit, then the monitor unit when built.
std::string installServiceDryRunText(const UpdateServiceResult& result);
// installServiceResultLine is install's service result line, newline included.
std::string installServiceResultLine(const UpdateServiceResult& result);

// RunInstallUpdater carries out install-updater for a config filled from its
// options: systemd is managed unless it is a dry run, and the self-updater
// starts from the rescue-hold version. It returns the text to print; on an
// error, what was written stays.
base::Result<std::string> RunInstallUpdater(const base::Context& ctx, std::shared_ptr<base::CommandRunner> runner,
                                            UpdateServiceConfig cfg);

// replaceCLIArg rewrites the value of flag in a service script (quoted puts
// it in double quotes), removes the flag for an empty value, and adds it
// after "update-loop" when no line has it.
std::string replaceCLIArg(std::string_view script, std::string_view flag, std::string_view value, bool quoted);

}  // namespace zel::hostagent
