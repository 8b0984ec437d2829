// Updating a node agent that runs as a plain executable under systemd, and
// the loop the updater unit runs for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/linux/internal.h"
#include "hostagent/services/internal.h"
#include "hostagent/update/update_artifact.h"
#include "hostagent/update/update_attempt.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;
using base::json::Value;

constexpr char kRecordsVariable[] = "ZEL_FABRIC_REGISTRY_RECORDS_JSON";
constexpr char kRecordsOption[] = "--fabric-registry-records-json";
constexpr std::string_view kNodeAgentUnitPrefix = "zel-node-agent-";
constexpr std::string_view kServiceSuffix = ".service";
// Environment files and units are small; a larger one is not ours.
constexpr size_t kMaxEditedFileBytes = 16 << 20;

void linuxRequestDefaults(UpdateRequest& request) {
  if (TrimSpace(request.InstallType).empty()) request.InstallType = kInstallTypeLinuxBinary;
  if (TrimSpace(request.OS).empty()) request.OS = "linux";
  if (TrimSpace(request.Arch).empty()) request.Arch = "amd64";
}

base::Result<std::string> readEdited(const std::string& path) {
  return base::ReadFileLimited(path, kMaxEditedFileBytes);
}

}  // namespace

LinuxRuntimeFiles linuxRuntimeFiles(std::string_view unitName, std::string_view root) {
  std::string slug = TrimSpace(unitName);
  if (base::HasSuffix(slug, kServiceSuffix)) slug.resize(slug.size() - kServiceSuffix.size());
  if (base::HasPrefix(slug, kNodeAgentUnitPrefix)) slug.erase(0, kNodeAgentUnitPrefix.size());
  LinuxRuntimeFiles files;
  files.Slug = slug;
  if (slug.empty()) return files;
  const std::string configDir = std::string(root) + base::JoinPath(kLinuxConfigRoot, slug);
  files.EnvPath = base::JoinPath(configDir, kNodeAgentEnvFileName);
  files.UpdaterEnvPath = base::JoinPath(configDir, kUpdaterEnvFileName);
  files.UpdaterUnitName = "zel-host-agent-updater-" + safeUnitSlug(slug) + ".service";
  files.UpdaterUnitPath = std::string(root) + base::JoinPath(kDefaultUnitDir, files.UpdaterUnitName);
  return files;
}

base::Result<bool> rewriteLinuxControlPlaneRuntime(const base::Context& ctx, base::CommandRunner& runner,
                                                   const UpdateRequest& request, const NodeUpdatePlan& plan,
                                                   std::string_view root, bool* nodeAgentRestarted) {
  if (nodeAgentRestarted != nullptr) *nodeAgentRestarted = false;
  // The state is a cache of what the plan already carried; the files below
  // are what the node agent reads.
  (void)saveControlPlaneRuntimeStateFromPlan(request.StateDir, plan);

  const LinuxRuntimeFiles files = linuxRuntimeFiles(request.SystemdUnitName, root);
  if (files.Slug.empty()) return false;
  const std::string records = TrimSpace(plan.FabricRegistryRecords);
  const std::string unitName = TrimSpace(request.SystemdUnitName);
  bool changed = false;

  if (!records.empty() && base::FileExists(files.EnvPath)) {
    auto current = readEdited(files.EnvPath);
    if (!current.ok()) return current.error();
    auto next = upsertEnvFileValue(*current, kRecordsVariable, records);
    if (!next.ok()) return next.error();
    if (*next != *current) {
      // The file holds the join token: 0600, replaced whole through a
      // temporary sibling.
      if (Error err = base::WriteFileAtomic(files.EnvPath, *next, 0600)) return err;
      changed = true;
    }
  }
  if (!records.empty()) {
    std::string current;
    if (base::FileExists(files.UpdaterEnvPath)) {
      auto read = readEdited(files.UpdaterEnvPath);
      if (!read.ok()) return read.error();
      current = std::move(*read);
    }
    auto next = upsertEnvFileValue(current, kRecordsVariable, records);
    if (!next.ok()) return next.error();
    if (*next != current) {
      if (Error err = base::MkdirAll(files.UpdaterEnvPath.substr(0, files.UpdaterEnvPath.rfind('/')), 0755)) return err;
      if (Error err = base::WriteFileAtomic(files.UpdaterEnvPath, *next, 0600)) return err;
      changed = true;
    }
  }

  auto restartNodeAgent = [&] {
    if (!changed || unitName.empty()) return;
    (void)runner.Run(ctx, "systemctl", {"restart", unitName});
    if (nodeAgentRestarted != nullptr) *nodeAgentRestarted = true;
  };
  if (records.empty() || !base::FileExists(files.UpdaterUnitPath)) {
    restartNodeAgent();
    return changed;
  }

  auto unit = readEdited(files.UpdaterUnitPath);
  if (!unit.ok()) return unit.error();
  // Records on the command line are read once at start; from the
  // environment file they follow every rewrite.
  std::string next = replaceCLIArg(*unit, kRecordsOption, "", false);
  // The unit names the file where systemd finds it, whatever FileRoot is.
  auto withEnv = ensureSystemdEnvironmentFile(
      next, base::JoinPath(base::JoinPath(kLinuxConfigRoot, files.Slug), kUpdaterEnvFileName));
  if (!withEnv.ok()) return withEnv.error();
  next = std::move(*withEnv);
  if (next == *unit) {
    restartNodeAgent();
    return changed;
  }
  if (Error err = base::WriteFileAtomic(files.UpdaterUnitPath, next, 0644)) return err;
  if (Error err = runner.Run(ctx, "systemctl", {"daemon-reload"}).err) return err;
  // The node agent first: when this runs inside the updater, restarting the
  // updater ends this process, and the node agent must not be left on the
  // old records.
  restartNodeAgent();
  (void)runner.Run(ctx, "systemctl", {"restart", files.UpdaterUnitName});
  return true;
}

base::Error ensureLinuxUnitActive(const base::Context& ctx, base::CommandRunner& runner, const std::string& unitName) {
  // The caller keeps the runner alive: borrow it without taking ownership.
  return ServiceControl(std::shared_ptr<base::CommandRunner>(std::shared_ptr<void>(), &runner)).IsActive(ctx, unitName);
}

LinuxUnitRunState parseLinuxUnitRunState(std::string_view output) {
  LinuxUnitRunState st;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"ActiveState", &st.ActiveState},
      {"SubState", &st.SubState},
      {"NRestarts", &st.NRestarts},
      {"InvocationID", &st.InvocationID},
      {"ActiveEnterTimestampMonotonic", &st.ActiveEnterTimestampMonotonic},
      {"MainPID", &st.MainPID},
  };
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = output.substr(start, nl - start);
    start = nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = TrimSpace(line.substr(0, eq));
    for (const auto& [name, field] : fields) {
      if (key == name) *field = TrimSpace(line.substr(eq + 1));
    }
  }
  return st;
}

namespace {

constexpr std::chrono::seconds kUnitPollInterval{1};
constexpr std::string_view kStagedSuffix = ".zel-next";

base::Result<LinuxUnitRunState> readUnitRunState(const base::Context& ctx, base::CommandRunner& runner,
                                                 const std::string& unitName) {
  base::CommandOutput out =
      runner.Run(ctx, "systemctl", {"show", "--property=" + std::string(kLinuxUnitRunStateProperties), unitName});
  if (out.err) return out.err;
  return parseLinuxUnitRunState(out.output);
}

std::string describeState(const LinuxUnitRunState& st) {
  return (st.ActiveState.empty() ? "unknown" : st.ActiveState) + " (" +
         (st.SubState.empty() ? "unknown" : st.SubState) + ")";
}

// keepAside makes aside a second name of the installed executable: the
// rename that installs the new one then leaves the previous file whole
// under it. Where the file system has no hard links, a synced copy.
Error keepAside(const std::string& binary, const std::string& aside) {
  if (::link(binary.c_str(), aside.c_str()) == 0) return base::SyncDir(base::DirName(aside));
  const int linkErr = errno;
  // A name already there is never overwritten: it may be the last good one.
  if (linkErr == EEXIST || linkErr == ENOENT) return base::ErrnoError("link " + binary, aside, linkErr);
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) return base::ErrnoError("stat", binary, errno);
  return base::CopyFileAtomic(binary, aside, st.st_mode & 07777, true);
}

// removeStaged removes the staged executable and what a killed copy to it
// left (nobody else writes these names: the update lock is held).
void removeStaged(const std::string& binary) {
  (void)::unlink(stagedExecutablePath(binary).c_str());
  (void)removeStaleLeftovers(base::DirName(binary), base::BaseName(stagedExecutablePath(binary)) + ".tmp-",
                             std::chrono::seconds(0));
}

}  // namespace

std::string previousExecutablePath(std::string_view binaryPath) {
  return std::string(binaryPath) + std::string(kPreviousExecutableSuffix);
}

std::string stagedExecutablePath(std::string_view binaryPath) {
  return std::string(binaryPath) + std::string(kStagedSuffix);
}

Error waitLinuxUnitHealthy(const base::Context& ctx, base::CommandRunner& runner, const std::string& unitName,
                           std::chrono::nanoseconds timeout, WaitClock& clock) {
  const auto deadline = clock.Now() + timeout;
  const std::string unit = TrimSpace(unitName);
  const std::string prefix = "systemd unit " + unit;
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto state = readUnitRunState(ctx, runner, unit);
    if (state.ok() && state->Running()) {
      // Restart=always brings a crashing node agent back: only one that
      // stays up, the same run and no restart over the settle time, is
      // healthy.
      const auto left = deadline - clock.Now();
      const std::chrono::nanoseconds settle =
          std::clamp<std::chrono::nanoseconds>(left / 2, std::chrono::nanoseconds(0), kLinuxHealthSettleTime);
      if (settle.count() > 0 && !clock.SleepUntil(ctx, clock.Now() + settle)) return ctx.Err();
      auto later = readUnitRunState(ctx, runner, unit);
      if (!later.ok()) return later.error();
      if (!later->Running()) {
        return Error::New(prefix + " stopped running while it was being checked: " + describeState(*later));
      }
      if (later->NRestarts != state->NRestarts || later->InvocationID != state->InvocationID ||
          later->ActiveEnterTimestampMonotonic != state->ActiveEnterTimestampMonotonic ||
          later->MainPID != state->MainPID) {
        return Error::New(prefix + " restarted while it was being checked");
      }
      return {};
    }
    if (state.ok()) {
      // A unit that is down, or whose process ended and waits to be
      // restarted, will not prove itself by waiting.
      if (state->ActiveState == "inactive" || state->ActiveState == "failed" || state->SubState == "auto-restart") {
        return Error::New(prefix + " is not active: " + describeState(*state));
      }
    }
    if (clock.Now() >= deadline) {
      if (!state.ok()) return state.error();
      return Error::New(prefix + " is not active: " + describeState(*state));
    }
    if (!clock.SleepUntil(ctx, std::min(deadline, clock.Now() + kUnitPollInterval))) return ctx.Err();
  }
}

Error repairInterruptedLinuxReplace(const base::Context& ctx, base::CommandRunner& runner,
                                    const std::string& binaryPath, const std::string& unitName, WaitClock& clock,
                                    std::string* said) {
  said->clear();
  const std::string binary = TrimSpace(binaryPath);
  const std::string unit = TrimSpace(unitName);
  if (binary.empty()) return {};
  removeStaged(binary);
  const std::string aside = previousExecutablePath(binary);
  struct stat st {};
  if (::lstat(aside.c_str(), &st) != 0) {
    // ENOTDIR: the executable's directory is no directory, so nothing can
    // be aside either.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return base::ErrnoError("stat", aside, errno);
  }
  if (!S_ISREG(st.st_mode)) return Error::New(aside + " is not a regular file");
  const base::Context critical = CriticalSection();
  auto systemctl = [&](const char* verb) -> Error {
    if (unit.empty()) return {};
    return runner.Run(critical, "systemctl", {verb, unit}).err;
  };

  bool same = false;
  if (base::FileExists(binary)) {
    auto compared = sameFileContent(aside, binary);
    if (!compared.ok()) return compared.error();
    same = *compared;
  }
  if (same) {
    // Interrupted before the new executable was put in place: the unit may
    // have been stopped for it.
    if (Error err = base::RemoveDurably(aside)) return err;
    if (Error err = systemctl("start")) return err;
    *said = "removed the copy of " + binary + " kept aside by an interrupted update (nothing was replaced)" +
            (unit.empty() ? "" : "; " + unit + " started");
    return {};
  }
  if (base::FileExists(binary) && !unit.empty()) {
    Error health = waitLinuxUnitHealthy(ctx, runner, unit, kLinuxRepairHealthTimeout, clock);
    // A signal is no verdict on the new executable: both stay as they are.
    if (ctx.Done()) return ctx.Err();
    if (!health) {
      if (Error err = base::RemoveDurably(aside)) return err;
      *said = "kept the new executable " + binary + " of an interrupted update; " + unit + " runs";
      return {};
    }
  }
  (void)systemctl("stop");
  if (Error err = base::RenameDurably(aside, binary)) return err;
  // Told also when the restart then fails: the executable is back.
  *said = "restored the previous executable " + binary + " of an interrupted update";
  if (Error err = systemctl("restart")) return err;
  if (!unit.empty()) *said += "; " + unit + " restarted";
  return {};
}

std::string linuxUpdateLoopResultFields(const UpdateResult& r) {
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " unit=" + r.ContainerName +
         " replaced=" + boolText(r.Replaced);
}

namespace {

// linuxUpdateHost is the native Linux node agent's part of an update
// attempt: a plain executable that a systemd unit runs. The previous
// executable stays aside until the new one is proven; from the stop to the
// end of a restore the steps run on a critical-section context, so a signal
// lets them finish instead of leaving the unit stopped.
class linuxUpdateHost final : public ExecutableUpdateHost {
 public:
  explicit linuxUpdateHost(LinuxManager& manager) : ExecutableUpdateHost("systemd_unit"), manager_(manager) {}

  const UpdateHostRules& Rules() const override {
    static const UpdateHostRules kRules{.InstallTypes = {"", kInstallTypeLinuxBinary}, .RequireArtifactSize = true};
    return kRules;
  }
  base::Error Complete(const base::Context& ctx, UpdateRequest& request) override {
    linuxRequestDefaults(request);
    request = request.Normalize();
    // Before anything else: an attempt that went on past an executable
    // kept aside would replace, and so lose, the last good one.
    if (!request.DryRun) {
      if (Error err = repairInterruptedLinuxReplace(ctx, manager_.runner(), request.BinaryPath, request.SystemdUnitName,
                                                    clock(), &repaired_)) {
        return err.Wrap("could not repair an interrupted update of " + TrimSpace(request.BinaryPath));
      }
    }
    return {};
  }
  // An executable that already is the plan's is left alone while its unit
  // runs it.
  bool AlreadyRuns(Attempt& a) override {
    return !ensureLinuxUnitActive(a.ctx, manager_.runner(), a.request.SystemdUnitName);
  }
  void Describe(Attempt& a) override {
    ExecutableUpdateHost::Describe(a);
    a.result.Repaired = repaired_;
  }
  const std::string& repaired() const { return repaired_; }
  StepError Apply(Attempt& a) override {
    const std::string binary = TrimSpace(a.request.BinaryPath);
    const std::string unit = TrimSpace(a.request.SystemdUnitName);
    // The new executable is complete and synced beside the old one before
    // anything stops, so the stop lasts only for a rename.
    if (Error err = base::MkdirAll(base::DirName(binary), 0755)) return {"apply", err};
    if (Error err = base::CopyFileAtomic(a.artifactPath, stagedExecutablePath(binary), 0755, true)) {
      removeStaged(binary);
      return {"apply", err};
    }
    if (base::FileExists(binary)) {
      if (Error err = keepAside(binary, previousExecutablePath(binary))) {
        removeStaged(binary);
        return {"apply", err.Wrap("could not keep the previous executable")};
      }
      aside_ = true;
    }
    if (a.ctx.Done()) {
      // Nothing is stopped yet: undone, the old executable runs on.
      cleanUpBeforeStop(binary);
      return {"apply", a.ctx.Err()};
    }
    const base::Context critical = CriticalSection();
    stopped_ = true;
    if (Error err = manager_.runner().Run(critical, "systemctl", {"stop", unit}).err) {
      return {"apply", err, true};
    }
    if (Error err = base::RenameDurably(stagedExecutablePath(binary), binary)) return {"apply", err, true};
    replaced_ = true;
    a.result.Replaced = true;
    auto restarted = rewriteLinuxControlPlaneRuntime(critical, manager_.runner(), a.request, a.plan, manager_.FileRoot,
                                                     &nodeAgentRestarted_);
    if (!restarted.ok()) return {"rewrite_runtime", restarted.error(), true};
    a.result.RestartNeeded = *restarted;
    // The unit was stopped for the rename: it is started again unless the
    // rewrite already restarted this very unit (a rewrite of the updater
    // alone does not start the node agent).
    if (!nodeAgentRestarted_) {
      if (Error err = ServiceControl(manager_.Runner).Restart(critical, unit)) return {"restart", err, true};
    }
    return {};
  }
  StepError CheckHealth(Attempt& a) override {
    // On the attempt's own context: a signal ends the check, and the
    // rollback that follows runs on a critical section of its own.
    if (Error err = waitLinuxUnitHealthy(a.ctx, manager_.runner(), a.request.SystemdUnitName, a.request.HealthTimeout,
                                         clock())) {
      return {"health_check", err, true};
    }
    // Proven: the previous executable is no longer needed.
    if (aside_) {
      (void)base::RemoveDurably(previousExecutablePath(TrimSpace(a.request.BinaryPath)));
      aside_ = false;
    }
    return {};
  }
  void RollBack(Attempt& a) override {
    const std::string binary = TrimSpace(a.request.BinaryPath);
    const std::string unit = TrimSpace(a.request.SystemdUnitName);
    const base::Context critical = CriticalSection();
    removeStaged(binary);
    bool restored = false;
    if (aside_) {
      const std::string aside = previousExecutablePath(binary);
      if (replaced_ && a.plan.RollbackAllowed) {
        // A failed rename leaves the kept executable for the next run's
        // repair.
        restored = !base::RenameDurably(aside, binary);
      } else {
        // Nothing was replaced, or the signed plan forbids going back (the
        // new executable stays): the kept one is not needed.
        (void)base::RemoveDurably(aside);
      }
      aside_ = false;
    }
    // The unit was stopped for the replace: it runs again, on whatever is
    // in place now.
    if (!stopped_) return;
    const Error restart = ServiceControl(manager_.Runner).Restart(critical, unit);
    a.result.RolledBack = restored && !restart;
  }

 protected:
  std::string Service(const UpdateRequest& request) const override { return request.SystemdUnitName; }
  base::Result<bool> RewriteRuntime(Attempt& a) override {
    return rewriteLinuxControlPlaneRuntime(a.ctx, manager_.runner(), a.request, a.plan, manager_.FileRoot,
                                           &nodeAgentRestarted_);
  }

 private:
  WaitClock& clock() { return manager_.Clock != nullptr ? *manager_.Clock : SystemWaitClock(); }
  void cleanUpBeforeStop(const std::string& binary) {
    removeStaged(binary);
    if (aside_) (void)base::RemoveDurably(previousExecutablePath(binary));
    aside_ = false;
  }

  LinuxManager& manager_;
  std::string repaired_{};
  bool nodeAgentRestarted_ = false;
  bool aside_ = false;     // the previous executable is kept aside
  bool stopped_ = false;   // the unit was stopped for the replace
  bool replaced_ = false;  // the new executable is at BinaryPath
};

}  // namespace

Error LinuxManager::ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result) {
  runner();  // settles Runner, so the restart goes through this manager's runner
  linuxUpdateHost host(*this);
  Error err = runUpdateAttempt(ctx, host, request, result);
  // A repair is told even when the attempt ends before the plan is known.
  if (result.Repaired.empty()) result.Repaired = host.repaired();
  return err;
}

Error LinuxManager::RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config) {
  linuxRequestDefaults(config.Request);
  UpdateLoopHost host;
  host.Apply = [this](const base::Context& c, const UpdateRequest& req, UpdateResult& out) {
    return ApplyUpdate(c, req, out);
  };
  host.LogPrefix = "linux_update_loop";
  host.HostAgentLogPrefix = "linux_host_agent_update_loop";
  host.RescueReason = "linux_node_agent_update_failed";
  host.HostAgentRescueReason = "linux_host_agent_update_failed";
  host.ResultFields = linuxUpdateLoopResultFields;
  host.HostAgentFailureStops = false;
  return runUpdateLoop(ctx, std::move(config), host);
}

}  // namespace zel::hostagent
