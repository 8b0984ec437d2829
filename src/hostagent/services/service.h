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

// The version the service commands start from before their first update.
inline constexpr std::string_view kRescueHoldVersion = "0.2.355-rescue-hold";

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

// InstallUpdateService installs the host agent's executable and writes and
// starts the updater unit and, when asked, the self-updater and monitor
// units. A dry run only builds the texts. Names that would go into unit
// files are checked before anything is written. result holds what was
// settled before a failure; nothing is undone. runner may be null (real
// processes).
base::Error InstallUpdateService(const base::Context& ctx, std::shared_ptr<base::CommandRunner> runner,
                                 UpdateServiceConfig cfg, UpdateServiceResult& result);

// Output of the service commands.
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

}  // namespace zel::hostagent
