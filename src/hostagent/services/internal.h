// The host services' parts that only the host agent's own modules and the
// tests use: the service-manager calls, the unit texts with their naming and
// quoting, the installation of the host agent's executable and the rewrite
// of service scripts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"
#include "hostagent/config/config.h"
#include "hostagent/services/service.h"

namespace zel::hostagent {

inline constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";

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

// A built unit with where it goes.
struct ServiceUnit {
  std::string Text;
  std::string Name;
  std::string Path;
};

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

// installUpdaterOutput is what install-updater prints for result: the unit
// texts of a dry run back to back, else its one result line.
std::string installUpdaterOutput(const UpdateServiceResult& result, bool dryRun);

// replaceCLIArg rewrites the value of flag in a service script (quoted puts
// it in double quotes), removes the flag for an empty value, and adds it
// after "update-loop" when no line has it.
std::string replaceCLIArg(std::string_view script, std::string_view flag, std::string_view value, bool quoted);

}  // namespace zel::hostagent
