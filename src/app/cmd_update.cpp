// update: one node-agent update attempt, or with -dry-run only the fetched
// and verified update plan.
#include <limits>

#include "app/commands.h"
#include "app/env.h"
#include "app/fabric_flags.h"
#include "app/flags.h"
#include "app/update_flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/docker/docker.h"
#include "hostagent/linux/linux.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_client.h"
#include "hostagent/windows/windows.h"
#include "mesh/fabric_transport_recorder.h"
#include "state/state.h"

namespace zel::app {

using hostagent::UpdateRequest;

// Registers the fabric flags with the update texts, then the target and selector flags.
// lockWaitSeconds may be null: then neither -lock-wait-seconds nor its range is registered.
void registerUpdateFlags(FlagSet& fs, UpdateRequest* request, int64_t* healthTimeoutSeconds, int64_t* lockWaitSeconds) {
  registerFabricFlags(fs, fabricFlagTargets(*request), kUpdateFabricTexts);
  fs.String("product", &request->Product, getenv("ZEL_UPDATE_PRODUCT", hostagent::kNodeAgentProduct),
            "Update product name.");
  fs.String("current-version", &request->CurrentVersion,
            getenv("ZEL_NODE_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Initial product version: reported until a stored update proves what runs.");
  fs.String("os", &request->OS, getenv("ZEL_UPDATE_OS", "linux"), "Artifact OS selector.");
  fs.String("arch", &request->Arch, getenv("ZEL_UPDATE_ARCH", "amd64"), "Artifact architecture selector.");
  // The default Docker install type is not in updateInstallTypes, so it leads to the Docker
  // manager.
  fs.String("install-type", &request->InstallType, getenv("ZEL_UPDATE_INSTALL_TYPE", hostagent::kInstallTypeDocker),
            "Artifact install type.");
  fs.String("channel", &request->Channel, getenv("ZEL_UPDATE_CHANNEL", ""), "Optional update channel override.");
  // The container name falls back to ZEL_NODE_AGENT_CONTAINER, or to "zel-node-agent" when that
  // variable is unset.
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
  if (lockWaitSeconds != nullptr) {
    fs.Int("lock-wait-seconds", lockWaitSeconds, getenvInt("ZEL_UPDATE_LOCK_WAIT_SECONDS", 60),
           "Seconds to wait for another update of the same node to finish before giving up.");
    // The lock wait must be at least 1 second.
    fs.IntRange("lock-wait-seconds", 1, kMaxOptionSeconds);
  }
  // The health timeout may be 0.
  fs.IntRange("health-timeout-seconds", 0, kMaxOptionSeconds);
}

// Converts seconds to nanoseconds with clamping, and is used for both the health timeout and the
// lock wait. For example, 30 becomes 30,000,000,000 ns. Anything above 9,223,372,036 seconds
// returns kMax.
std::chrono::nanoseconds updateHealthTimeout(int64_t seconds) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kPerSecond) return std::chrono::nanoseconds(kMax);
  if (seconds < kMin / kPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kPerSecond);
}

// The static table is built once, on the first call. It holds only the Windows service type and
// the Linux binary type.
const std::map<std::string, UpdateHostManager>& updateInstallTypes() {
  static const std::map<std::string, UpdateHostManager> kTable{
      {hostagent::kInstallTypeWindowsService, UpdateHostManager::Windows},
      {hostagent::kInstallTypeLinuxBinary, UpdateHostManager::Linux},
  };
  return kTable;
}

// Any type not in the table falls back to Docker: the Docker type itself, an empty string or a
// misspelt value.
UpdateHostManager selectUpdateHostManager(const std::string& installType) {
  const auto& table = updateInstallTypes();
  auto it = table.find(installType);
  return it == table.end() ? UpdateHostManager::Docker : it->second;
}

// Writes one key=value line. The values are inserted as they are, without quoting.
std::string updateResultLine(const hostagent::UpdateResult& r) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " container=" + r.ContainerName +
         " image=" + r.NewImage + " id=" + r.ContainerID + " loaded=" + b(r.Loaded) + " replaced=" + b(r.Replaced) +
         " rolled_back=" + b(r.RolledBack) + "\n";
}

// The artifact line is added only when the plan carries an artifact. Its transport field is always
// quic_fabric.
std::string updateDryRunLines(const hostagent::NodeUpdatePlan& plan) {
  std::string out = "action=" + plan.Action + " reason=" + plan.Reason + " target=" + plan.TargetVersion +
                    " production_forwarding=" + (plan.ProductionForwarding ? "true" : "false") + "\n";
  if (plan.Artifact) {
    out += "artifact_id=" + plan.Artifact->ID + " sha256=" + plan.Artifact->SHA256 +
           " size=" + std::to_string(plan.Artifact->SizeBytes) + " transport=quic_fabric\n";
  }
  return out;
}

// The flags are parsed and converted, the timeout and state directory are checked, and then either
// the dry-run plan fetch or the matching host manager's ApplyUpdate runs.
base::Error runUpdate(const base::Context& ctx, const Args& args) {
  UpdateRequest request;
  int64_t healthTimeoutSeconds = 0;
  FlagSet fs("update");
  int64_t lockWaitSeconds = 0;
  registerUpdateFlags(fs, &request, &healthTimeoutSeconds, &lockWaitSeconds);
  int64_t budgetSeconds = 0;
  // This budget is applied only on the dry-run path.
  fs.Int("timeout-seconds", &budgetSeconds, getenvInt("ZEL_UPDATE_TIMEOUT_SECONDS", 120),
         "Seconds a dry run may take to fetch the plan (every fabric endpoint tried included); then it fails "
         "naming the service and the endpoints tried.");
  if (base::Error err = fs.ParseOnly(args)) return err;
  // The conversion runs after parsing, because only then are the option values known.
  request.HealthTimeout = updateHealthTimeout(healthTimeoutSeconds);
  request.LockWait = updateHealthTimeout(lockWaitSeconds);
  // Checked here instead of through IntRange, and before the state directory is touched, so a bad
  // value fails with no side effect. Unlike install-updater, the state directory is secured even
  // for a dry run.
  if (budgetSeconds < 1) return base::Error::New("invalid value for -timeout-seconds: must be at least 1");
  // The pinned authority comes from the state directory: guard it first.
  if (base::Error err = state::SecureStateDir(base::TrimSpace(request.StateDir), true)) return err;

  if (request.DryRun) {
    // Whatever the install type: a dry run only fetches and shows the plan.
    std::vector<std::shared_ptr<mesh::RecordingFabricTransport>> used;
    // Each transport the fetch asks for is wrapped in a recorder and kept in used, so the
    // endpoints it tried can be listed after a timeout.
    auto recording = [&used](const UpdateRequest& r) -> std::shared_ptr<mesh::FabricTransport> {
      used.push_back(std::make_shared<mesh::RecordingFabricTransport>(hostagent::newUpdateFabricTransport(r)));
      return used.back();
    };
    // Budgets above 315,360,000 seconds (10 × 365 days) are cut to that value.
    const auto budget = std::chrono::seconds(std::min<int64_t>(budgetSeconds, 10LL * 365 * 24 * 3600));
    base::Context bounded = ctx.WithTimeout(budget);
    auto plan = hostagent::FetchNodeUpdatePlan(bounded, request, recording);
    // True only when the fetch failed, the caller's context is still live and the bounded context
    // ran out, which means the budget expired rather than the caller cancelling. It is computed
    // before Cancel, because Cancel would also make bounded done.
    const bool overBudget = !plan.ok() && !ctx.Done() && bounded.Done();
    bounded.Cancel();
    if (overBudget) {
      std::string tried;
      // Endpoints from every recorded transport are joined with ", ", or the text reads "none"
      // when none were tried.
      for (const auto& t : used)
        for (const auto& e : t->Endpoints()) tried += (tried.empty() ? "" : ", ") + e;
      return plan.error().Wrap("fabric service " + std::string(hostagent::kUpdateServiceControlAPI) +
                               " gave no answer within " + std::to_string(budgetSeconds) +
                               "s (endpoints tried: " + (tried.empty() ? "none" : tried) + ")");
    }
    if (!plan.ok()) return plan.error();
    (void)base::Stdout().Write(updateDryRunLines(*plan));
    return {};
  }
  // Only the install type decides which manager applies the update.
  const UpdateHostManager manager = selectUpdateHostManager(request.InstallType);
  hostagent::UpdateResult result;
  base::Error err;
  switch (manager) {
    case UpdateHostManager::Docker:
      err = hostagent::DockerManager().ApplyUpdate(ctx, request, result);
      break;
    case UpdateHostManager::Linux:
      err = hostagent::LinuxManager().ApplyUpdate(ctx, request, result);
      break;
    case UpdateHostManager::Windows:
      err = hostagent::WindowsManager().ApplyUpdate(ctx, request, result);
      break;
  }
  // The repair note is written before the error check, so it also appears when the update fails.
  if (!result.Repaired.empty()) (void)base::Stderr().Write("update: " + result.Repaired + "\n");
  if (err) return err;
  (void)base::Stdout().Write(updateResultLine(result));
  // The result line still goes to standard output first; this note on standard error only adds
  // that nothing was replaced.
  if (result.AlreadyRunning) {
    (void)base::Stderr().Write("update: " + result.TargetVersion + " already runs; nothing was replaced\n");
  }
  if (!result.StateError.empty()) {
    // The attempt itself succeeded: say what was not stored, not that it failed.
    (void)base::Stderr().Write("update: applied, but the update state was not stored: " + result.StateError + "\n");
  }
  return {};
}

}  // namespace zel::app
