// The native Linux host's parts that only the host agent's own modules and
// the tests use: the fixed file names, the runtime rewrite of an update and
// the environment-file and unit texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"
#include "hostagent/config/profile.h"
#include "hostagent/linux/linux.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"
#include "hostagent/update/update_trigger.h"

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

// What systemd says of a unit's current run, from `systemctl show`.
struct LinuxUnitRunState {
  std::string ActiveState;
  std::string SubState;
  std::string NRestarts;
  std::string InvocationID;
  std::string ActiveEnterTimestampMonotonic;
  std::string MainPID;
  // Running is "active (running)": the main process is up.
  bool Running() const { return ActiveState == "active" && SubState == "running"; }
};
// kLinuxUnitRunStateProperties is the --property= list the state is read with.
inline constexpr std::string_view kLinuxUnitRunStateProperties =
    "ActiveState,SubState,NRestarts,InvocationID,ActiveEnterTimestampMonotonic,MainPID";
// parseLinuxUnitRunState reads `systemctl show` output (KEY=VALUE lines, in
// any order); a property it does not find stays empty.
LinuxUnitRunState parseLinuxUnitRunState(std::string_view output);

// A unit that runs is only healthy when it stays up: the same run (start
// time, invocation, main process) and no automatic restart over this time,
// or half of what the health timeout leaves, whichever is shorter.
inline constexpr std::chrono::seconds kLinuxHealthSettleTime{3};
// How long a repair gives a successor it finds running to prove itself.
inline constexpr std::chrono::seconds kLinuxRepairHealthTimeout{10};

// waitLinuxUnitHealthy waits up to timeout for the unit to run, then checks
// that it stays up over the settle time. It fails at once for a unit that
// is inactive, failed or waiting to be restarted after its process ended;
// with "systemd unit U is not active: STATE (SUBSTATE)" when it never ran
// within the timeout; with "... restarted while it was being checked" or
// "... stopped running while it was being checked" when it did not stay up;
// with the runner's error when systemctl cannot answer at the end; and with
// the context's error when ctx ends first.
base::Error waitLinuxUnitHealthy(const base::Context& ctx, base::CommandRunner& runner, const std::string& unitName,
                                 std::chrono::nanoseconds timeout, WaitClock& clock);

// previousExecutablePath is where an update keeps the executable it
// replaces until the new one is proven.
std::string previousExecutablePath(std::string_view binaryPath);
// stagedExecutablePath is where the new executable waits, complete and
// synced, for the unit to stop.
std::string stagedExecutablePath(std::string_view binaryPath);

// repairInterruptedLinuxReplace finds what an interrupted update left
// beside binaryPath and puts the node in a known state before anything
// else: a staged executable is removed; an executable kept aside that is
// the same as the installed one is removed and the unit started; otherwise
// the new executable stays when the unit proves healthy now, and the kept
// one is put back and the unit restarted when it does not. *said tells in
// one line what was done (empty: nothing was found, or nothing could be
// done). An error before the kept executable is put back leaves it where it
// is; a signal during the health check decides nothing and returns the
// context's error.
base::Error repairInterruptedLinuxReplace(const base::Context& ctx, base::CommandRunner& runner,
                                          const std::string& binaryPath, const std::string& unitName, WaitClock& clock,
                                          std::string* said);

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
