#include "hostagent/selfupdate/self_update.h"

#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "hostagent/config/config.h"
#include "hostagent/docker/docker.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_resolve.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;
using base::json::Value;

namespace {

constexpr char kTransportQUICFabric[] = "quic_fabric";

// attemptReporter sends the status records of one attempt. Every record
// names the host agent, the resolved current version, the plan's target and
// attempt; a failed report never changes the attempt's course.
struct attemptReporter {
  const base::Context& ctx;
  const UpdateRequest& request;
  const NodeUpdatePlan& plan;

  void send(NodeUpdateStatusRequest status) const {
    status.Product = kHostAgentProduct;
    (void)ReportNodeUpdateStatusForRequest(ctx, request, status);
  }
  void progress(std::string phase, std::string status, std::map<std::string, Value> payload) const {
    send(NodeUpdateStatusRequest{
        .Product = kHostAgentProduct,
        .CurrentVersion = request.CurrentVersion,
        .TargetVersion = plan.TargetVersion,
        .Phase = std::move(phase),
        .Status = std::move(status),
        .AttemptID = updateAttemptID(plan),
        .Payload = std::move(payload),
        .ObservedAt = base::Time::Now().UTC(),
    });
  }
  void failure(std::string_view phase, std::string_view status, const Error& err) const {
    send(statusFromError(phase, status, err, request, plan));
  }
};

// removeOnExit deletes the downloaded artifact however the attempt ends.
struct removeOnExit {
  std::string path;
  ~removeOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

UpdateRequest HostAgentUpdateRequest::updateRequest() const {
  UpdateRequest r;
  r.ClusterID = ClusterID;
  r.NodeID = NodeID;
  r.StateDir = StateDir;
  r.ClusterAuthorityPublicKey = ClusterAuthorityPublicKey;
  r.FabricRegistryRecordsJSON = FabricRegistryRecordsJSON;
  r.MeshRegion = MeshRegion;
  r.CurrentVersion = CurrentVersion;
  r.Arch = Arch;
  r.Channel = Channel;
  r.DryRun = DryRun;
  r.Product = kHostAgentProduct;
  r.OS = firstNonEmpty(OS, "linux");
  r.InstallType = firstNonEmpty(InstallType, kInstallTypeLinuxBinary);
  r.ContainerName = kHostAgentServiceName;
  r.BinaryDefaults();
  return r;
}

std::string HostAgentUpdateRequest::binaryPath() const {
  return firstNonEmpty(BinaryPath, kDefaultHostAgentBinaryPath);
}

const std::vector<std::string>& hostAgentArtifactInstallTypes() {
  static const std::vector<std::string> kTypes = {
      "", "binary", "host_binary", "linux_binary", "windows_binary", "linux-amd64-binary", "windows-amd64-binary",
  };
  return kTypes;
}

bool acceptedHostAgentArtifactInstallType(std::string_view installType) {
  const std::string trimmed = TrimSpace(installType);
  for (const std::string& accepted : hostAgentArtifactInstallTypes()) {
    if (trimmed == accepted) return true;
  }
  return false;
}

std::string hostAgentUpdateLogLine(int64_t run, const UpdateResult& result) {
  return "host_agent_update_loop run=" + std::to_string(run) + " action=" + result.Action + " reason=" + result.Reason +
         " target=" + result.TargetVersion + " binary=" + result.NewImage +
         " replaced=" + (result.Replaced ? "true" : "false") +
         " restart_needed=" + (result.RestartNeeded ? "true" : "false");
}

Error DockerManager::ApplyHostAgentUpdate(const base::Context& ctx, const HostAgentUpdateRequest& req,
                                          UpdateResult& result) {
  result = UpdateResult{};
  const std::string binary = req.binaryPath();
  UpdateRequest request = req.updateRequest();
  if (Error err = resolveUpdateRequest(request)) return err;
  auto fetched = FetchNodeUpdatePlan(ctx, request);
  if (!fetched.ok()) return fetched.error();
  const NodeUpdatePlan& plan = *fetched;

  result.Action = plan.Action;
  result.Reason = plan.Reason;
  result.TargetVersion = plan.TargetVersion;
  result.ContainerName = kHostAgentServiceName;
  result.NewImage = binary;
  const attemptReporter report{ctx, request, plan};

  if (plan.Action != "update") {
    if (!request.DryRun) {
      (void)saveUpdatePlanState(request.CurrentVersion, kHostAgentServiceName, binary, request, plan);
      NodeUpdateStatusRequest noop = statusFromNoopPlan(request, plan);
      noop.Payload["product"] = Value::String(kHostAgentProduct);
      noop.Payload["binary_path"] = Value::String(binary);
      report.send(std::move(noop));
    }
    return {};
  }
  if (!plan.Artifact) {
    Error err = Error::New("host-agent update plan has no artifact");
    report.failure("preflight", "failed", err);
    return err;
  }
  const ReleaseArtifact& artifact = *plan.Artifact;
  if (!acceptedHostAgentArtifactInstallType(artifact.InstallType)) {
    Error err = Error::New("unsupported host-agent artifact install type " + base::QuoteGo(artifact.InstallType));
    report.failure("preflight", "failed", err);
    return err;
  }
  if (request.DryRun) return {};
  // The artifact becomes the executable that runs this agent as root: only a
  // plan the pinned cluster authority signed may name it.
  if (!pinnedUpdatePlanAuthority(request).pinned) {
    Error err = Error::New("host-agent update plan is not verified: the node identity pins no cluster authority");
    report.failure("preflight", "failed", err);
    return err;
  }

  report.progress("download", "started",
                  {{"artifact_id", Value::String(artifact.ID)},
                   {"binary_path", Value::String(binary)},
                   {"transport", Value::String(kTransportQUICFabric)}});
  UpdateArtifactDownload download;
  Error downloadErr = downloadUpdateArtifact(ctx, request, plan, &download);
  const removeOnExit cleanup{download.Path};
  if (downloadErr) {
    report.failure("download", "failed", downloadErr);
    return downloadErr;
  }
  report.progress("download", "succeeded",
                  {{"artifact_id", Value::String(artifact.ID)},
                   {"binary_path", Value::String(binary)},
                   {"fabric_distributors", Value::StringArray(download.DistributorIDs)},
                   {"transport", Value::String(kTransportQUICFabric)}});

  const std::string staged = binary + kStagedExecutableSuffix;
  Error replaceErr = installHostAgentBinary(download.Path, binary);
  if (!replaceErr) {
    result.Loaded = true;
    result.Replaced = true;
    result.RestartNeeded = true;
    // An older staged executable would otherwise replace this one at the
    // next start.
    ::unlink(staged.c_str());
    (void)saveUpdatePlanState(plan.TargetVersion, kHostAgentServiceName, binary, request, plan);
    report.progress("apply", "succeeded",
                    {{"binary_path", Value::String(binary)}, {"restart_needed", Value::Bool(true)}});
    const std::string service = TrimSpace(req.RestartService);
    if (req.RestartAfterApply && !service.empty()) {
      runner();  // settles Runner, so systemctl goes through this manager's runner
      if (Error err = ServiceControl(Runner).Restart(ctx, service)) return err;
      result.RestartNeeded = false;
    }
    return {};
  }

  if (Error stageErr = base::CopyFile(download.Path, staged, 0755)) {
    report.failure("apply", "failed", Error::New(replaceErr.message() + "; stage failed: " + stageErr.message()));
    return replaceErr;
  }
  result.RestartNeeded = true;
  (void)saveUpdateState(request.StateDir, UpdateState{
                                              .Product = kHostAgentProduct,
                                              .CurrentVersion = plan.TargetVersion,
                                              .TargetVersion = plan.TargetVersion,
                                              .ContainerName = kHostAgentServiceName,
                                              .Image = binary,
                                              .PlanAction = plan.Action,
                                              .PlanReason = plan.Reason,
                                              .UpdateIntent = plan.UpdateIntent,
                                              .RolloutLease = plan.RolloutLease,
                                              .AuthorityPayload = plan.AuthorityPayload,
                                              .AuthoritySignature = plan.AuthoritySignature,
                                              .AuthorityQuorum = plan.AuthorityQuorum,
                                              .UpdatedAt = base::Time::Now().UTC(),
                                          });
  report.progress("apply", "staged",
                  {{"binary_path", Value::String(binary)},
                   {"staged_path", Value::String(staged)},
                   {"restart_needed", Value::Bool(true)},
                   {"replace_error", Value::String(replaceErr.message())}});
  return {};
}

}  // namespace zel::hostagent
