// update: one node-agent update attempt, or with -dry-run only the fetched
// and verified update plan.
#include <iostream>
#include <limits>

#include "app/commands.h"
#include "app/env.h"
#include "app/flags.h"
#include "app/update_flags.h"
#include "hostagent/docker/docker.h"
#include "hostagent/linux/linux.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_client.h"

namespace zel::app {

using hostagent::UpdateRequest;

void registerUpdateFlags(FlagSet& fs, UpdateRequest* request, int64_t* healthTimeoutSeconds) {
  fs.String("cluster-id", &request->ClusterID, getenv("ZEL_CLUSTER_ID", ""), "Cluster ID.");
  fs.String("node-id", &request->NodeID, getenv("ZEL_NODE_ID", ""), "Already enrolled node ID.");
  fs.String("state-dir", &request->StateDir, getenv("ZEL_NODE_STATE_DIR", ""),
            "Host path containing node-agent identity.json; used when node-id is not known yet.");
  fs.String("cluster-authority-public-key", &request->ClusterAuthorityPublicKey,
            getenv("ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY", ""),
            "Pinned Ed25519 cluster authority public key for signed fabric registry records.");
  fs.String("fabric-registry-records-json", &request->FabricRegistryRecordsJSON,
            getenv("ZEL_FABRIC_REGISTRY_RECORDS_JSON", ""),
            "JSON array of signed QUIC-only fabric registry records used to reach update/control services.");
  fs.String("mesh-region", &request->MeshRegion, getenv("ZEL_MESH_REGION", ""),
            "Region/site hint for fabric registry endpoint selection.");
  fs.String("product", &request->Product, getenv("ZEL_UPDATE_PRODUCT", hostagent::kNodeAgentProduct),
            "Update product name.");
  fs.String("current-version", &request->CurrentVersion,
            getenv("ZEL_NODE_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Currently running product version.");
  fs.String("os", &request->OS, getenv("ZEL_UPDATE_OS", "linux"), "Artifact OS selector.");
  fs.String("arch", &request->Arch, getenv("ZEL_UPDATE_ARCH", "amd64"), "Artifact architecture selector.");
  fs.String("install-type", &request->InstallType, getenv("ZEL_UPDATE_INSTALL_TYPE", hostagent::kInstallTypeDocker),
            "Artifact install type.");
  fs.String("channel", &request->Channel, getenv("ZEL_UPDATE_CHANNEL", ""), "Optional update channel override.");
  fs.String("container-name", &request->ContainerName, getenv("ZEL_NODE_AGENT_CONTAINER", "zel-node-agent"),
            "Docker container name to update.");
  fs.String("binary-path", &request->BinaryPath, getenv("ZEL_NODE_AGENT_BINARY_PATH", ""),
            "Windows node-agent binary path to replace.");
  fs.String("windows-task-name", &request->WindowsTaskName, getenv("ZEL_WINDOWS_TASK_NAME", ""),
            "Windows Scheduled Task name used to restart node-agent.");
  fs.String("systemd-unit", &request->SystemdUnitName, getenv("ZEL_SYSTEMD_UNIT", ""),
            "Linux systemd unit used to restart node-agent.");
  fs.Int("health-timeout-seconds", healthTimeoutSeconds, getenvInt("ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS", 30),
         "Seconds to wait for the updated container to be running.");
  fs.Bool("dry-run", &request->DryRun, false, "Fetch and print the update plan without applying it.");
}

std::chrono::nanoseconds updateHealthTimeout(int64_t seconds) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kPerSecond) return std::chrono::nanoseconds(kMax);
  if (seconds < kMin / kPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kPerSecond);
}

const std::map<std::string, UpdateHostManager>& updateInstallTypes() {
  static const std::map<std::string, UpdateHostManager> kTable{
      {hostagent::kInstallTypeLinuxBinary, UpdateHostManager::Linux},
  };
  return kTable;
}

UpdateHostManager selectUpdateHostManager(const std::string& installType) {
  const auto& table = updateInstallTypes();
  auto it = table.find(installType);
  return it == table.end() ? UpdateHostManager::Docker : it->second;
}

std::string updateResultLine(const hostagent::UpdateResult& r) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " container=" + r.ContainerName +
         " image=" + r.NewImage + " id=" + r.ContainerID + " loaded=" + b(r.Loaded) + " replaced=" + b(r.Replaced) +
         " rolled_back=" + b(r.RolledBack) + "\n";
}

std::string updateDryRunLines(const hostagent::NodeUpdatePlan& plan) {
  std::string out = "action=" + plan.Action + " reason=" + plan.Reason + " target=" + plan.TargetVersion +
                    " production_forwarding=" + (plan.ProductionForwarding ? "true" : "false") + "\n";
  if (plan.Artifact) {
    out += "artifact_id=" + plan.Artifact->ID + " sha256=" + plan.Artifact->SHA256 +
           " size=" + std::to_string(plan.Artifact->SizeBytes) + " transport=quic_fabric\n";
  }
  return out;
}

namespace {

// applyUpdateNotBuilt names the host manager operation that applying needs
// and that this build does not have yet.
base::Error applyUpdateNotBuilt(UpdateHostManager manager) {
  const char* what = "";
  if (manager == UpdateHostManager::Windows) what = "the Windows node-agent update (WindowsManager.ApplyUpdate)";
  return base::Error::New(std::string("applying an update needs ") + what +
                          ", which is not available in this build yet; use -dry-run to fetch and verify the plan");
}

}  // namespace

base::Error runUpdate(const base::Context& ctx, const Args& args) {
  UpdateRequest request;
  int64_t healthTimeoutSeconds = 0;
  FlagSet fs("update");
  registerUpdateFlags(fs, &request, &healthTimeoutSeconds);
  if (base::Error err = fs.Parse(args)) return err;
  request.HealthTimeout = updateHealthTimeout(healthTimeoutSeconds);

  if (request.DryRun) {
    // Whatever the install type: a dry run only fetches and shows the plan.
    auto plan = hostagent::FetchNodeUpdatePlan(ctx, request);
    if (!plan.ok()) return plan.error();
    std::cout << updateDryRunLines(*plan) << std::flush;
    return {};
  }
  const UpdateHostManager manager = selectUpdateHostManager(request.InstallType);
  hostagent::UpdateResult result;
  if (manager == UpdateHostManager::Linux) {
    hostagent::LinuxManager native;
    if (base::Error err = native.ApplyUpdate(ctx, request, result)) return err;
  } else if (manager == UpdateHostManager::Docker) {
    hostagent::DockerManager docker;
    if (base::Error err = docker.ApplyUpdate(ctx, request, result)) return err;
  } else {
    return applyUpdateNotBuilt(manager);
  }
  std::cout << updateResultLine(result) << std::flush;
  return {};
}

}  // namespace zel::app
