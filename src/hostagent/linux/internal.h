// The native Linux host's parts that only the host agent's own modules and
// the tests use: the fixed file names, the runtime rewrite of an update and
// the environment-file and unit texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"
#include "hostagent/config/profile.h"
#include "hostagent/linux/linux.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"

namespace zel::hostagent {

inline constexpr std::string_view kLinuxConfigRoot = "/etc/zel";
inline constexpr std::string_view kNodeAgentEnvFileName = "zel-node-agent.env";
inline constexpr std::string_view kUpdaterEnvFileName = "zel-host-agent-updater.env";

// linuxArtifactURLs lists the executable's local paths: the artifact's own
// list, else every artifact endpoint joined with the file name.
std::vector<std::string> linuxArtifactURLs(const LinuxInstallProfile& profile);

// The files the runtime rewrite of an update edits for one node agent unit.
struct LinuxRuntimeFiles {
  std::string Slug;            // empty: the unit names no node
  std::string EnvPath;         // the node agent's environment file
  std::string UpdaterEnvPath;  // the updater's environment file
  std::string UpdaterUnitName;
  std::string UpdaterUnitPath;
};
// linuxRuntimeFiles finds them from the unit name: the slug is the trimmed
// name without ".service" and without "zel-node-agent-"; root is FileRoot.
LinuxRuntimeFiles linuxRuntimeFiles(std::string_view unitName, std::string_view root = "");

// rewriteLinuxControlPlaneRuntime stores the plan's control-plane runtime
// and carries its registry records into both environment files and the
// updater unit, restarting what changed. It reports whether it restarted
// anything; *nodeAgentRestarted (when given) tells whether that included
// the node agent's unit.
base::Result<bool> rewriteLinuxControlPlaneRuntime(const base::Context& ctx, base::CommandRunner& runner,
                                                   const UpdateRequest& request, const NodeUpdatePlan& plan,
                                                   std::string_view root = "", bool* nodeAgentRestarted = nullptr);

// ensureLinuxUnitActive asks systemd once whether the unit is active; a
// blank name is not checked.
base::Error ensureLinuxUnitActive(const base::Context& ctx, base::CommandRunner& runner, const std::string& unitName);

// linuxUpdateLoopResultFields is what the Linux loop logs for a done attempt
// after "run=N ".
std::string linuxUpdateLoopResultFields(const UpdateResult& result);

// ---------------------------------------------------------------------------
// Environment files and unit text.

// envFileQuote writes a value so that systemd's environment-file reader gives
// it back byte for byte: in double quotes with \ " $ and ` escaped; nothing
// else is touched, since environment files expand neither specifiers nor
// variables. A NUL byte or invalid UTF-8 cannot be carried and is refused.
base::Result<std::string> envFileQuote(std::string_view value);
// envFileLine is "KEY=" + quoted value + newline; the key must be a plain
// variable name.
base::Result<std::string> envFileLine(std::string_view key, std::string_view value);

// linuxEnvFile is the node agent's environment file: its ZEL_* environment
// with stateDir as the state directory.
base::Result<std::string> linuxEnvFile(const LinuxInstallConfig& cfg, std::string_view stateDir);
// linuxHostAgentUpdaterEnvFile holds the registry records, or nothing.
base::Result<std::string> linuxHostAgentUpdaterEnvFile(const LinuxInstallConfig& cfg);

// unitEnvironmentFileValue writes an absolute path for EnvironmentFile=:
// unquoted (systemd ignores a quoted one), glob characters escaped and "%"
// doubled. A relative path or one with control characters is refused.
base::Result<std::string> unitEnvironmentFileValue(std::string_view path);

// linuxNodeAgentUnit and linuxHostAgentUpdaterUnit are the unit texts.
base::Result<std::string> linuxNodeAgentUnit(const LinuxInstallResult& result);
base::Result<std::string> linuxHostAgentUpdaterUnit(const LinuxInstallResult& result,
                                                    const std::vector<std::string>& command);

// upsertEnvFileValue sets key in an environment-file text (or removes it for
// an empty value); ensureSystemdEnvironmentFile adds an EnvironmentFile= line
// to a unit that has none.
base::Result<std::string> upsertEnvFileValue(std::string_view payload, std::string_view key, std::string_view value);
base::Result<std::string> ensureSystemdEnvironmentFile(std::string_view unit, std::string_view envPath);

}  // namespace zel::hostagent
