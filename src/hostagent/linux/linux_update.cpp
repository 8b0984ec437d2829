// Updating a node agent that runs as a plain executable under systemd, and
// the loop the updater unit runs for it.
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "hostagent/linux/internal.h"
#include "hostagent/services/internal.h"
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

std::string linuxUpdateLoopResultFields(const UpdateResult& r) {
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " unit=" + r.ContainerName +
         " replaced=" + boolText(r.Replaced);
}

namespace {

// linuxUpdateHost is the native Linux node agent's part of an update
// attempt: a plain executable that a systemd unit runs.
class linuxUpdateHost final : public ExecutableUpdateHost {
 public:
  explicit linuxUpdateHost(LinuxManager& manager) : ExecutableUpdateHost("systemd_unit"), manager_(manager) {}

  const UpdateHostRules& Rules() const override {
    static const UpdateHostRules kRules{.InstallTypes = {"", kInstallTypeLinuxBinary}, .RequireArtifactSize = true};
    return kRules;
  }
  base::Error Complete(const base::Context& ctx, UpdateRequest& request) override {
    (void)ctx;
    linuxRequestDefaults(request);
    request = request.Normalize();
    return {};
  }
  StepError Apply(Attempt& a) override {
    manager_.stopService(a.ctx, a.request.SystemdUnitName);
    if (Error err = base::CopyFile(a.artifactPath, a.request.BinaryPath, 0755)) return {"apply", err};
    a.result.Replaced = true;
    if (StepError step = rewrite(a)) return step;
    // The unit was stopped for the copy: it is started again unless the
    // rewrite already restarted this very unit (a rewrite of the updater
    // alone does not start the node agent).
    if (!nodeAgentRestarted_) {
      if (Error err = ServiceControl(manager_.Runner).Restart(a.ctx, a.request.SystemdUnitName)) {
        return {"restart", err};
      }
    }
    return {};
  }
  // An executable that already is the plan's is left alone while its unit
  // runs it.
  bool AlreadyRuns(Attempt& a) override {
    return !ensureLinuxUnitActive(a.ctx, manager_.runner(), a.request.SystemdUnitName);
  }
  StepError CheckHealth(Attempt& a) override {
    if (Error err = ensureLinuxUnitActive(a.ctx, manager_.runner(), a.request.SystemdUnitName)) {
      return {"health_check", err};
    }
    return {};
  }

 protected:
  std::string Service(const UpdateRequest& request) const override { return request.SystemdUnitName; }
  base::Result<bool> RewriteRuntime(Attempt& a) override {
    return rewriteLinuxControlPlaneRuntime(a.ctx, manager_.runner(), a.request, a.plan, manager_.FileRoot,
                                           &nodeAgentRestarted_);
  }

 private:
  LinuxManager& manager_;
  bool nodeAgentRestarted_ = false;
};

}  // namespace

Error LinuxManager::ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result) {
  runner();  // settles Runner, so the restart goes through this manager's runner
  linuxUpdateHost host(*this);
  return runUpdateAttempt(ctx, host, request, result);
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
