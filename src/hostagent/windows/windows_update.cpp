// The update of a node agent that a scheduled task runs on Windows.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/services/internal.h"
#include "hostagent/update/update_attempt.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"
#include "hostagent/windows/internal.h"

namespace zel::hostagent {
namespace {

inline constexpr std::string_view kWindowsUpdateScriptName = "zel-host-agent-update.cmd";

using base::Error;
using base::TrimSpace;
using base::json::Value;

constexpr char kRecordsVariable[] = "ZEL_FABRIC_REGISTRY_RECORDS_JSON";
constexpr char kRecordsFlag[] = "--fabric-registry-records-json";
// The stopped process needs a moment to let go of its executable.
constexpr std::chrono::seconds kCopyRetryPause{1};
// The scripts are a few lines; a larger one is not ours.
constexpr size_t kMaxScriptBytes = 16 << 20;

// encodedRecordsArgument is the records as the update script's quoted value,
// without the quotes that replaceCLIArg puts around it.
base::Result<std::string> encodedRecordsArgument(std::string_view records) {
  auto arg = batchQuotedArgument(records);
  if (!arg.ok()) return arg.error();
  return arg->substr(1, arg->size() - 2);
}

// windowsUpdateRequestDefaults makes a Docker or blank install type
// "windows_service" and fills a blank OS and architecture.
UpdateRequest windowsUpdateRequestDefaults(UpdateRequest request) {
  const std::string installType = TrimSpace(request.InstallType);
  if (installType.empty() || installType == kInstallTypeDocker) request.InstallType = kInstallTypeWindowsService;
  request.OS = firstNonEmpty(request.OS, "windows");
  request.Arch = firstNonEmpty(request.Arch, "amd64");
  return request;
}

// rewriteWindowsControlPlaneRuntime stores the plan's control-plane state and
// gives its registry records to the environment script and the update script
// beside the executable; when either changed the task is restarted and true
// is returned.
base::Result<bool> rewriteWindowsControlPlaneRuntime(const base::Context& ctx, base::CommandRunner& runner,
                                                     WindowsManager& manager, const UpdateRequest& request,
                                                     const NodeUpdatePlan& plan) {
  // Best effort: the scripts below are what the node agent reads.
  (void)saveControlPlaneRuntimeStateFromPlan(request.StateDir, plan);
  const std::string binaryPath = TrimSpace(request.BinaryPath);
  const std::string dir = base::DirName(binaryPath);
  const std::string records = TrimSpace(plan.FabricRegistryRecords);
  if (records.empty()) return false;

  bool changed = false;
  const std::string envPath = base::JoinPath(dir, kWindowsEnvScriptName);
  if (base::FileExists(envPath)) {
    auto text = base::ReadFileLimited(envPath, kMaxScriptBytes);
    if (!text.ok()) return text.error();
    auto edited = upsertWindowsEnvValue(*text, kRecordsVariable, records);
    if (!edited.ok()) return edited.error().Wrap(envPath);
    if (*edited != *text) {
      // The script holds the join token: 0600, replaced whole through a
      // temporary sibling so no reader ever sees half of it.
      if (Error e = base::WriteFileAtomic(envPath, *edited, 0600)) return e;
      changed = true;
    }
  }
  auto restart = [&]() -> Error {
    manager.stopExistingNodeAgent(ctx, request.WindowsTaskName, binaryPath);
    return runner.Run(ctx, "schtasks", {"/Run", "/TN", request.WindowsTaskName}).err;
  };

  const std::string scriptPath = base::JoinPath(dir, kWindowsUpdateScriptName);
  if (base::FileExists(scriptPath)) {
    auto text = base::ReadFileLimited(scriptPath, kMaxScriptBytes);
    if (!text.ok()) return text.error();
    auto value = encodedRecordsArgument(records);
    if (!value.ok()) return value.error().Wrap(scriptPath);
    const std::string edited = replaceCLIArg(*text, kRecordsFlag, *value, true);
    if (edited != *text) {
      if (Error e = base::WriteFileAtomic(scriptPath, edited, 0755)) return e;
      changed = true;
    }
  }
  // The update script is only rewritten: its own task picks it up when it
  // next starts.
  if (changed) {
    if (Error e = restart()) return e;
  }
  return changed;
}

// windowsUpdateHost is the Windows node agent's part of an update attempt:
// an executable that a scheduled task runs. The previous executable is
// copied aside before the task stops and put back when a later step fails;
// Windows tells no more than that the task started, so that is as far as
// the new one is proven.
class windowsUpdateHost final : public ExecutableUpdateHost {
 public:
  explicit windowsUpdateHost(WindowsManager& manager) : ExecutableUpdateHost("task"), manager_(manager) {}

  const UpdateHostRules& Rules() const override {
    static const UpdateHostRules kRules{.InstallTypes = {"", kInstallTypeWindowsService}, .ReportPlanned = true};
    return kRules;
  }
  base::Error Complete(const base::Context& ctx, UpdateRequest& request) override {
    request = windowsUpdateRequestDefaults(std::move(request)).Normalize();
    // Before anything else: an attempt that went on past an executable
    // kept aside would overwrite, and so lose, the last good one.
    if (!request.DryRun) {
      if (Error err = repair(ctx, request)) {
        return err.Wrap("could not repair an interrupted update of " + TrimSpace(request.BinaryPath));
      }
    }
    return {};
  }
  void Describe(Attempt& a) override {
    ExecutableUpdateHost::Describe(a);
    a.result.Repaired = repaired_;
  }
  const std::string& repaired() const { return repaired_; }
  StepError Apply(Attempt& a) override {
    const std::string& task = a.request.WindowsTaskName;
    const std::string& binaryPath = a.request.BinaryPath;
    if (base::FileExists(binaryPath)) {
      // Read while it still runs: Windows shares a running executable for
      // reading.
      if (Error err = base::CopyFileAtomic(binaryPath, asidePath(binaryPath), 0755, true)) {
        return {"apply", err.Wrap("could not keep the previous executable")};
      }
      aside_ = true;
    }
    if (a.ctx.Done()) {
      dropAside(binaryPath);
      return {"apply", a.ctx.Err()};
    }
    // From the stop on, a signal lets the steps finish or roll back.
    const base::Context critical = CriticalSection();
    stopped_ = true;
    if (Error err = copyOver(critical, task, a.artifactPath, binaryPath)) return {"apply", err, true};
    replaced_ = true;
    a.result.Replaced = true;
    auto restarted = rewriteWindowsControlPlaneRuntime(critical, manager_.runner(), manager_, a.request, a.plan);
    if (!restarted.ok()) return {"rewrite_runtime", restarted.error(), true};
    a.result.RestartNeeded = *restarted;
    if (!a.result.RestartNeeded) {
      if (Error err = manager_.runner().Run(critical, "schtasks", {"/Run", "/TN", task}).err) {
        return {"restart", err, true};
      }
    }
    return {};
  }
  // No health probe: a started task is all Windows tells. The previous
  // executable goes once the task started.
  StepError CheckHealth(Attempt& a) override {
    dropAside(a.request.BinaryPath);
    return {};
  }
  void RollBack(Attempt& a) override {
    const std::string& task = a.request.WindowsTaskName;
    const std::string& binaryPath = a.request.BinaryPath;
    const base::Context critical = CriticalSection();
    bool restored = false;
    if (aside_) {
      const std::string aside = asidePath(binaryPath);
      if (replaced_ && !a.plan.RollbackAllowed) {
        // The signed plan forbids going back: the new executable stays.
        dropAside(binaryPath);
      } else if (!replaced_ && sameFileContent(aside, binaryPath).value_or(false)) {
        // The copy never touched the old executable.
        dropAside(binaryPath);
      } else if (!copyOver(critical, task, aside, binaryPath)) {
        // Put back (also over what a failed copy may have left); on failure
        // the kept one stays for the next run's repair.
        restored = replaced_;
        dropAside(binaryPath);
      }
    }
    // The task was stopped for the replace: it runs again, on whatever is
    // in place now.
    if (!stopped_) return;
    const Error run = manager_.runner().Run(critical, "schtasks", {"/Run", "/TN", task}).err;
    a.result.RolledBack = restored && !run;
  }

 protected:
  std::string Service(const UpdateRequest& request) const override { return request.WindowsTaskName; }
  base::Result<bool> RewriteRuntime(Attempt& a) override {
    return rewriteWindowsControlPlaneRuntime(a.ctx, manager_.runner(), manager_, a.request, a.plan);
  }

 private:
  static std::string asidePath(const std::string& binaryPath) {
    return binaryPath + std::string(kPreviousExecutableSuffix);
  }
  void dropAside(const std::string& binaryPath) {
    if (aside_) (void)::unlink(asidePath(binaryPath).c_str());
    aside_ = false;
  }
  // copyOver stops the node agent and copies from over to; the executable
  // stays locked until its process has gone, so a refused copy is tried once
  // more after a pause and another stop. The first copy's error is returned.
  Error copyOver(const base::Context& ctx, const std::string& task, const std::string& from, const std::string& to) {
    auto copy = [&]() -> Error {
      return manager_.CopyFile ? manager_.CopyFile(from, to, 0755) : base::CopyFile(from, to, 0755);
    };
    manager_.stopExistingNodeAgent(ctx, task, to);
    Error first = copy();
    if (!first) return {};
    WaitClock& clock = manager_.Clock != nullptr ? *manager_.Clock : SystemWaitClock();
    if (sleepContext(ctx, kCopyRetryPause, clock)) return first;
    manager_.stopExistingNodeAgent(ctx, task, to);
    if (copy()) return first;
    return {};
  }
  // repair puts back what an interrupted attempt kept aside: nothing proves
  // a new executable it left, so the kept one is the last good one.
  Error repair(const base::Context& ctx, const UpdateRequest& request) {
    repaired_.clear();
    const std::string binaryPath = TrimSpace(request.BinaryPath);
    const std::string& task = request.WindowsTaskName;
    if (binaryPath.empty()) return {};
    const std::string aside = asidePath(binaryPath);
    if (!base::FileExists(aside)) return {};
    if (base::FileExists(binaryPath)) {
      auto same = sameFileContent(aside, binaryPath);
      if (!same.ok()) return same.error();
      if (*same) {
        if (::unlink(aside.c_str()) != 0) return base::ErrnoError("remove", aside, errno);
        // The task may have been stopped for the replace; a task that runs
        // already is left as it is.
        (void)manager_.runner().Run(ctx, "schtasks", {"/Run", "/TN", task});
        repaired_ = "removed the copy of " + binaryPath + " kept aside by an interrupted update (nothing was replaced)";
        return {};
      }
    }
    const base::Context critical = CriticalSection();
    if (Error err = copyOver(critical, task, aside, binaryPath)) return err;
    if (::unlink(aside.c_str()) != 0) return base::ErrnoError("remove", aside, errno);
    // Told also when the start then fails: the executable is back.
    repaired_ = "restored the previous executable " + binaryPath + " of an interrupted update";
    if (Error err = manager_.runner().Run(critical, "schtasks", {"/Run", "/TN", task}).err) return err;
    repaired_ += "; task " + task + " started";
    return {};
  }

  WindowsManager& manager_;
  std::string repaired_{};
  bool aside_ = false;     // the previous executable is kept aside
  bool stopped_ = false;   // the task was stopped for the replace
  bool replaced_ = false;  // the new executable is at BinaryPath
};

// windowsUpdateLoopResultFields is what the Windows loop logs for a done
// attempt after "run=N ".
std::string windowsUpdateLoopResultFields(const UpdateResult& r) {
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " task=" + r.ContainerName +
         " replaced=" + boolText(r.Replaced);
}

}  // namespace

Error WindowsManager::ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result) {
  windowsUpdateHost host(*this);
  Error err = runUpdateAttempt(ctx, host, request, result);
  // A repair is told even when the attempt ends before the plan is known.
  if (result.Repaired.empty()) result.Repaired = host.repaired();
  return err;
}

Error WindowsManager::RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config) {
  config.Request = windowsUpdateRequestDefaults(std::move(config.Request));
  UpdateLoopHost host;
  host.Apply = [this](const base::Context& c, const UpdateRequest& r, UpdateResult& out) {
    return ApplyUpdate(c, r, out);
  };
  host.LogPrefix = "windows_update_loop";
  host.HostAgentLogPrefix = "windows_host_agent_update_loop";
  host.RescueReason = "windows_node_agent_update_failed";
  host.HostAgentRescueReason = "windows_host_agent_update_failed";
  host.ResultFields = windowsUpdateLoopResultFields;
  return runUpdateLoop(ctx, std::move(config), host);
}

}  // namespace zel::hostagent
