// The update of a node agent that a scheduled task runs on Windows.
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/docker/docker_update.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_resolve.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"
#include "hostagent/windows/windows.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;
using base::json::Value;

constexpr char kRecordsVariable[] = "ZEL_FABRIC_REGISTRY_RECORDS_JSON";
constexpr char kRecordsFlag[] = "--fabric-registry-records-json";
constexpr char kQuicFabricTransport[] = "quic_fabric";
// The stopped process needs a moment to let go of its executable.
constexpr std::chrono::seconds kCopyRetryPause{1};

const char* boolText(bool b) { return b ? "true" : "false"; }

NodeUpdateStatusRequest statusWithPayload(std::string_view phase, std::string_view status,
                                          std::map<std::string, Value> payload, const UpdateRequest& request,
                                          const NodeUpdatePlan& plan) {
  NodeUpdateStatusRequest s;
  s.Product = request.Product;
  s.CurrentVersion = request.CurrentVersion;
  s.TargetVersion = plan.TargetVersion;
  s.Phase = std::string(phase);
  s.Status = std::string(status);
  s.AttemptID = updateAttemptID(plan);
  s.Payload = std::move(payload);
  s.ObservedAt = base::Time::Now().UTC();
  return s;
}

// RemoveOnExit deletes the downloaded artifact however the update ends.
struct RemoveOnExit {
  std::string* path;
  ~RemoveOnExit() {
    if (!path->empty()) ::unlink(path->c_str());
  }
};

void saveRuntimeStateFromPlan(const UpdateRequest& request, const NodeUpdatePlan& plan) {
  ControlPlaneRuntimeState state;
  state.SchemaVersion = kControlPlaneRuntimeSchema;
  state.ClusterID = TrimSpace(plan.ClusterID);
  state.NodeID = TrimSpace(plan.NodeID);
  state.Product = TrimSpace(plan.Product);
  state.FabricRegistryRecords = plan.FabricRegistryRecords;
  state.AuthorityPayload = plan.AuthorityPayload;
  state.AuthoritySignature = plan.AuthoritySignature;
  state.AuthorityQuorum = plan.AuthorityQuorum;
  state.UpdatedAt = base::Time::Now().UTC();
  // Best effort: the next run stores it again.
  (void)saveControlPlaneRuntimeState(request.StateDir, std::move(state));
}

// encodedRecordsArgument is the records as the update script's quoted value,
// without the quotes that replaceCLIArg puts around it.
base::Result<std::string> encodedRecordsArgument(std::string_view records) {
  auto arg = batchQuotedArgument(records);
  if (!arg.ok()) return arg.error();
  return arg->substr(1, arg->size() - 2);
}

}  // namespace

UpdateRequest windowsUpdateRequestDefaults(UpdateRequest request) {
  const std::string installType = TrimSpace(request.InstallType);
  if (installType.empty() || installType == kInstallTypeDocker) request.InstallType = kInstallTypeWindowsService;
  request.OS = firstNonEmpty(request.OS, "windows");
  request.Arch = firstNonEmpty(request.Arch, "amd64");
  return request;
}

base::Result<bool> rewriteWindowsControlPlaneRuntime(const base::Context& ctx, base::CommandRunner& runner,
                                                     WindowsManager& manager, const UpdateRequest& request,
                                                     const NodeUpdatePlan& plan) {
  saveRuntimeStateFromPlan(request, plan);
  const std::string binaryPath = TrimSpace(request.BinaryPath);
  const std::string dir = base::DirName(binaryPath);
  const std::string records = TrimSpace(plan.FabricRegistryRecords);
  if (records.empty()) return false;

  bool changed = false;
  const std::string envPath = base::JoinPath(dir, kWindowsEnvScriptName);
  if (base::FileExists(envPath)) {
    auto text = base::ReadFile(envPath);
    if (!text.ok()) return text.error();
    auto edited = upsertWindowsEnvValue(*text, kRecordsVariable, records);
    if (!edited.ok()) return edited.error().Wrap(envPath);
    if (*edited != *text) {
      if (Error e = base::WriteFile(envPath, *edited, 0600)) return e;
      changed = true;
    }
  }
  auto restart = [&]() -> Error {
    manager.stopExistingNodeAgent(ctx, request.WindowsTaskName, binaryPath);
    return runner.Run(ctx, "schtasks", {"/Run", "/TN", request.WindowsTaskName}).err;
  };

  const std::string scriptPath = base::JoinPath(dir, kWindowsUpdateScriptName);
  if (base::FileExists(scriptPath)) {
    auto text = base::ReadFile(scriptPath);
    if (!text.ok()) return text.error();
    auto value = encodedRecordsArgument(records);
    if (!value.ok()) return value.error().Wrap(scriptPath);
    const std::string edited = replaceCLIArg(*text, kRecordsFlag, *value, true);
    if (edited != *text) {
      if (Error e = base::WriteFile(scriptPath, edited, 0755)) return e;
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

Error WindowsManager::ApplyUpdate(const base::Context& ctx, const UpdateRequest& input, UpdateResult& result) {
  result = UpdateResult{};
  base::CommandRunner& r = runner();
  UpdateRequest request = windowsUpdateRequestDefaults(input).Normalize();
  if (Error err = resolveUpdateRequest(request)) return err;
  auto fetched = FetchNodeUpdatePlan(ctx, request);
  if (!fetched.ok()) return fetched.error();
  const NodeUpdatePlan& plan = *fetched;
  const std::string& task = request.WindowsTaskName;
  const std::string& binaryPath = request.BinaryPath;

  result.Action = plan.Action;
  result.Reason = plan.Reason;
  result.TargetVersion = plan.TargetVersion;
  result.ContainerName = task;
  result.NewImage = binaryPath;

  // A report that does not arrive changes nothing: the attempt goes on.
  auto report = [&](const NodeUpdateStatusRequest& status) {
    (void)ReportNodeUpdateStatusForRequest(ctx, request, status);
  };
  auto fail = [&](std::string_view phase, const Error& err) {
    report(statusFromError(phase, "failed", err, request, plan));
    return err;
  };

  if (plan.Action != "update") {
    if (request.DryRun) return {};
    auto restarted = rewriteWindowsControlPlaneRuntime(ctx, r, *this, request, plan);
    if (!restarted.ok()) return fail("rewrite_runtime", restarted.error());
    result.RestartNeeded = *restarted;
    (void)saveUpdatePlanState(request.CurrentVersion, task, binaryPath, request, plan);
    NodeUpdateStatusRequest noop = statusFromNoopPlan(request, plan);
    noop.Payload["task"] = Value::String(task);
    noop.Payload["binary_path"] = Value::String(binaryPath);
    noop.Payload["restart_needed"] = Value::Bool(result.RestartNeeded);
    report(noop);
    return {};
  }

  if (plan.ProductionForwarding && !request.AllowProductionMesh) {
    return fail("preflight", Error::New("refusing update plan with production forwarding enabled"));
  }
  if (!plan.Artifact) return fail("preflight", Error::New("update plan has no artifact"));
  const ReleaseArtifact& artifact = *plan.Artifact;
  if (!artifact.InstallType.empty() && artifact.InstallType != kInstallTypeWindowsService) {
    return fail("preflight",
                Error::New("unsupported update artifact install type " + base::QuoteGo(artifact.InstallType)));
  }
  if (request.DryRun) return {};

  report(statusWithPayload("planned", "accepted", updatePlanStatusPayload(plan), request, plan));
  report(statusWithPayload("download", "started",
                           {{"artifact_id", Value::String(artifact.ID)},
                            {"binary_path", Value::String(binaryPath)},
                            {"transport", Value::String(kQuicFabricTransport)}},
                           request, plan));
  UpdateArtifactDownload download;
  RemoveOnExit removeArtifact{&download.Path};
  if (Error err = downloadUpdateArtifact(ctx, request, plan, &download)) return fail("download", err);
  report(statusWithPayload("download", "succeeded",
                           {{"artifact_id", Value::String(artifact.ID)},
                            {"binary_path", Value::String(binaryPath)},
                            {"fabric_distributors", Value::StringArray(download.DistributorIDs)},
                            {"transport", Value::String(kQuicFabricTransport)}},
                           request, plan));

  auto copy = [&]() -> Error {
    return CopyFile ? CopyFile(download.Path, binaryPath, 0755) : base::CopyFile(download.Path, binaryPath, 0755);
  };
  stopExistingNodeAgent(ctx, task, binaryPath);
  if (Error first = copy()) {
    if (Error werr = sleepContext(ctx, kCopyRetryPause, Clock != nullptr ? *Clock : SystemWaitClock())) {
      return fail("apply", first);
    }
    stopExistingNodeAgent(ctx, task, binaryPath);
    if (Error second = copy()) return fail("apply", first);
  }
  result.Replaced = true;

  auto restarted = rewriteWindowsControlPlaneRuntime(ctx, r, *this, request, plan);
  if (!restarted.ok()) return fail("rewrite_runtime", restarted.error());
  result.RestartNeeded = *restarted;
  if (!*restarted) {
    if (Error err = r.Run(ctx, "schtasks", {"/Run", "/TN", task}).err) return fail("restart", err);
  }

  report(statusWithPayload("health_check", "succeeded",
                           {{"task", Value::String(task)}, {"binary_path", Value::String(binaryPath)}}, request, plan));
  (void)saveUpdatePlanState(plan.TargetVersion, task, binaryPath, request, plan);
  return {};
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
  host.ResultFields = [](const UpdateResult& r) {
    return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " task=" + r.ContainerName +
           " replaced=" + boolText(r.Replaced);
  };
  return runUpdateLoop(ctx, std::move(config), host);
}

}  // namespace zel::hostagent
