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

inline constexpr std::string_view kLinuxInstallRoot = "/opt/zel";
inline constexpr std::string_view kLinuxConfigRoot = "/etc/zel";
inline constexpr std::string_view kLinuxStateRoot = "/var/lib/zel/nodes";
inline constexpr std::string_view kLinuxStartupSystemd = "systemd";
inline constexpr std::string_view kLinuxStartupNone = "none";
inline constexpr std::string_view kNodeAgentExecutableName = "zel-node-agent";
inline constexpr std::string_view kHostAgentExecutableName = "zel-host-agent";
inline constexpr std::string_view kNodeAgentEnvFileName = "zel-node-agent.env";
inline constexpr std::string_view kUpdaterEnvFileName = "zel-host-agent-updater.env";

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
// linuxArtifactURLs lists the executable's local paths: the artifact's own
// list, else every artifact endpoint joined with the file name.
std::vector<std::string> linuxArtifactURLs(const LinuxInstallProfile& profile);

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

  // ApplyUpdate makes one update attempt of the node agent under systemd:
  // the verified plan's executable, downloaded through the fabric and
  // checked against the plan's size and digest, replaces BinaryPath; the
  // plan's registry records go into the environment files; the unit is
  // restarted and checked once. Every phase is reported. There is no
  // rollback: once copied, the new executable stays.
  base::Error ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result);

  // RunUpdateLoop runs the shared update loop with ApplyUpdate and the
  // Linux log lines and rescue reasons.
  base::Error RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config);

  // FileRoot is put in front of the fixed places the runtime rewrite edits
  // ("/etc/zel/...", "/etc/systemd/system/..."); empty on a real host.
  std::string FileRoot{};
};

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

// The updater's current version: "0.0.0" when none is configured or when a
// replacement was asked and nothing was downloaded.
std::string linuxUpdaterCurrentVersion(const LinuxInstallConfig& cfg, const LinuxInstallResult& result);
// linuxHostAgentUpdaterArgs is the updater's command line, executable first.
std::vector<std::string> linuxHostAgentUpdaterArgs(const LinuxInstallResult& result, const LinuxInstallConfig& cfg);

// installLinuxHostAgentUpdater copies the host agent next to the node agent
// and writes and starts the updater unit, unless updates are off or the
// startup mode is none.
base::Error installLinuxHostAgentUpdater(const base::Context& ctx, LinuxManager& m, LinuxInstallResult& result,
                                         const LinuxInstallConfig& cfg);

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

// installLinuxResultLines is what install-linux prints for a result.
std::string installLinuxResultLines(const LinuxInstallResult& result);

}  // namespace zel::hostagent
