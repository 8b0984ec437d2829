// Updating a node agent that runs as a plain executable under systemd, and
// the loop the updater unit runs for it.
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/docker/docker_update.h"
#include "hostagent/linux/linux.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_resolve.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;
using base::json::Value;

constexpr char kQuicFabricTransport[] = "quic_fabric";
constexpr char kRecordsVariable[] = "ZEL_FABRIC_REGISTRY_RECORDS_JSON";
constexpr char kRecordsOption[] = "--fabric-registry-records-json";
constexpr std::string_view kNodeAgentUnitPrefix = "zel-node-agent-";
constexpr std::string_view kServiceSuffix = ".service";
// Environment files and units are small; a larger one is not ours.
constexpr size_t kMaxEditedFileBytes = 16 << 20;

const char* boolText(bool b) { return b ? "true" : "false"; }

NodeUpdateStatusRequest linuxStatus(std::string_view phase, std::string_view status,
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

void linuxRequestDefaults(UpdateRequest& request) {
  if (TrimSpace(request.InstallType).empty()) request.InstallType = kInstallTypeLinuxBinary;
  if (TrimSpace(request.OS).empty()) request.OS = "linux";
  if (TrimSpace(request.Arch).empty()) request.Arch = "amd64";
}

base::Result<std::string> readEdited(const std::string& path) {
  return base::ReadFileLimited(path, kMaxEditedFileBytes);
}

// RemoveOnExit deletes the downloaded artifact however the update ends.
struct RemoveOnExit {
  const std::string* path;
  ~RemoveOnExit() {
    if (!path->empty()) ::unlink(path->c_str());
  }
};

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
  ControlPlaneRuntimeState runtime;
  runtime.SchemaVersion = kControlPlaneRuntimeSchema;
  runtime.ClusterID = TrimSpace(plan.ClusterID);
  runtime.NodeID = TrimSpace(plan.NodeID);
  runtime.Product = TrimSpace(plan.Product);
  runtime.FabricRegistryRecords = plan.FabricRegistryRecords;
  runtime.AuthorityPayload = plan.AuthorityPayload;
  runtime.AuthoritySignature = plan.AuthoritySignature;
  runtime.AuthorityQuorum = plan.AuthorityQuorum;
  runtime.UpdatedAt = base::Time::Now().UTC();
  // The state is a cache of what the plan already carried; the files below
  // are what the node agent reads.
  (void)saveControlPlaneRuntimeState(request.StateDir, std::move(runtime));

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

std::string linuxUpdateLoopResultFields(const UpdateResult& r) {
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " unit=" + r.ContainerName +
         " replaced=" + boolText(r.Replaced);
}

Error LinuxManager::ApplyUpdate(const base::Context& ctx, const UpdateRequest& input, UpdateResult& result) {
  result = UpdateResult{};
  base::CommandRunner& r = runner();
  UpdateRequest request = input;
  linuxRequestDefaults(request);
  if (Error err = resolveUpdateRequest(request)) return err;
  auto fetched = FetchNodeUpdatePlan(ctx, request);
  if (!fetched.ok()) return fetched.error();
  const NodeUpdatePlan& plan = *fetched;

  result.Action = plan.Action;
  result.Reason = plan.Reason;
  result.TargetVersion = plan.TargetVersion;
  result.ContainerName = request.SystemdUnitName;
  result.NewImage = request.BinaryPath;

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
    bool nodeAgentRestarted = false;
    auto restarted = rewriteLinuxControlPlaneRuntime(ctx, r, request, plan, FileRoot, &nodeAgentRestarted);
    if (!restarted.ok()) return fail("rewrite_runtime", restarted.error());
    result.RestartNeeded = *restarted;
    (void)saveUpdatePlanState(request.CurrentVersion, request.SystemdUnitName, request.BinaryPath, request, plan);
    NodeUpdateStatusRequest noop = statusFromNoopPlan(request, plan);
    noop.Payload["systemd_unit"] = Value::String(request.SystemdUnitName);
    noop.Payload["binary_path"] = Value::String(request.BinaryPath);
    noop.Payload["restart_needed"] = Value::Bool(result.RestartNeeded);
    report(noop);
    return {};
  }

  if (plan.ProductionForwarding && !request.AllowProductionMesh) {
    return fail("preflight", Error::New("refusing update plan with production forwarding enabled"));
  }
  if (!plan.Artifact) return fail("preflight", Error::New("update plan has no artifact"));
  const ReleaseArtifact& artifact = *plan.Artifact;
  if (!artifact.InstallType.empty() && artifact.InstallType != kInstallTypeLinuxBinary) {
    return fail("preflight",
                Error::New("unsupported update artifact install type " + base::QuoteGo(artifact.InstallType)));
  }
  // The executable runs as root: it is installed only when the signed plan
  // says what its bytes must be, never on the distributor's word alone.
  if (TrimSpace(artifact.SHA256).empty() || artifact.SizeBytes < 1) {
    return fail("preflight", Error::New("update artifact " + base::QuoteGo(artifact.ID) +
                                        " has no sha256 and size to check the executable against"));
  }
  if (request.DryRun) return {};

  report(linuxStatus("download", "started",
                     {{"artifact_id", Value::String(artifact.ID)},
                      {"binary_path", Value::String(request.BinaryPath)},
                      {"transport", Value::String(kQuicFabricTransport)}},
                     request, plan));
  UpdateArtifactDownload download;
  RemoveOnExit removeArtifact{&download.Path};
  if (Error err = downloadUpdateArtifact(ctx, request, plan, &download)) return fail("download", err);
  report(linuxStatus("download", "succeeded",
                     {{"artifact_id", Value::String(artifact.ID)},
                      {"binary_path", Value::String(request.BinaryPath)},
                      {"fabric_distributors", Value::StringArray(download.DistributorIDs)},
                      {"transport", Value::String(kQuicFabricTransport)}},
                     request, plan));

  stopService(ctx, request.SystemdUnitName);
  if (Error err = base::CopyFile(download.Path, request.BinaryPath, 0755)) return fail("apply", err);
  result.Replaced = true;

  bool nodeAgentRestarted = false;
  auto restarted = rewriteLinuxControlPlaneRuntime(ctx, r, request, plan, FileRoot, &nodeAgentRestarted);
  if (!restarted.ok()) return fail("rewrite_runtime", restarted.error());
  result.RestartNeeded = *restarted;
  // The unit was stopped for the copy: it is started again unless the
  // rewrite already restarted this very unit (a rewrite of the updater
  // alone does not start the node agent).
  if (!nodeAgentRestarted) {
    if (Error err = ServiceControl(Runner).Restart(ctx, request.SystemdUnitName)) return fail("restart", err);
  }
  if (Error err = ensureLinuxUnitActive(ctx, r, request.SystemdUnitName)) return fail("health_check", err);
  report(linuxStatus(
      "health_check", "succeeded",
      {{"systemd_unit", Value::String(request.SystemdUnitName)}, {"binary_path", Value::String(request.BinaryPath)}},
      request, plan));
  (void)saveUpdatePlanState(plan.TargetVersion, request.SystemdUnitName, request.BinaryPath, request, plan);
  return {};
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
