// The update of a node agent that a scheduled task runs on Windows.
#include <unistd.h>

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
// an executable that a scheduled task runs.
class windowsUpdateHost final : public ExecutableUpdateHost {
 public:
  explicit windowsUpdateHost(WindowsManager& manager) : ExecutableUpdateHost("task"), manager_(manager) {}

  const UpdateHostRules& Rules() const override {
    static const UpdateHostRules kRules{.InstallTypes = {"", kInstallTypeWindowsService}, .ReportPlanned = true};
    return kRules;
  }
  base::Error Complete(const base::Context& ctx, UpdateRequest& request) override {
    (void)ctx;
    request = windowsUpdateRequestDefaults(std::move(request)).Normalize();
    return {};
  }
  StepError Apply(Attempt& a) override {
    const std::string& task = a.request.WindowsTaskName;
    const std::string& binaryPath = a.request.BinaryPath;
    auto copy = [&]() -> Error {
      return manager_.CopyFile ? manager_.CopyFile(a.artifactPath, binaryPath, 0755)
                               : base::CopyFile(a.artifactPath, binaryPath, 0755);
    };
    manager_.stopExistingNodeAgent(a.ctx, task, binaryPath);
    if (Error first = copy()) {
      WaitClock& clock = manager_.Clock != nullptr ? *manager_.Clock : SystemWaitClock();
      if (Error werr = sleepContext(a.ctx, kCopyRetryPause, clock)) return {"apply", first};
      manager_.stopExistingNodeAgent(a.ctx, task, binaryPath);
      if (Error second = copy()) return {"apply", first};
    }
    a.result.Replaced = true;
    if (StepError step = rewrite(a)) return step;
    if (!a.result.RestartNeeded) {
      if (Error err = manager_.runner().Run(a.ctx, "schtasks", {"/Run", "/TN", task}).err) return {"restart", err};
    }
    return {};
  }
  // No health probe: a started task is all Windows tells.

 protected:
  std::string Service(const UpdateRequest& request) const override { return request.WindowsTaskName; }
  base::Result<bool> RewriteRuntime(Attempt& a) override {
    return rewriteWindowsControlPlaneRuntime(a.ctx, manager_.runner(), manager_, a.request, a.plan);
  }

 private:
  WindowsManager& manager_;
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
  return runUpdateAttempt(ctx, host, request, result);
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
