#include "hostagent/update/update_loop.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "hostagent/config/config.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"

namespace zel::hostagent {
namespace {

using base::Error;

constexpr std::chrono::nanoseconds kDefaultUpdateLoopInterval = std::chrono::hours(1);

const char* boolText(bool b) { return b ? "true" : "false"; }

std::string fillBlank(const std::string& own, const std::string& fallback) {
  return base::TrimSpace(own).empty() ? fallback : own;
}

}  // namespace

HostAgentUpdateRequest hostAgentLoopRequest(const HostAgentUpdateRequest& base, const UpdateRequest& node) {
  HostAgentUpdateRequest r = base;
  r.ClusterID = fillBlank(r.ClusterID, node.ClusterID);
  r.NodeID = fillBlank(r.NodeID, node.NodeID);
  r.StateDir = fillBlank(r.StateDir, node.StateDir);
  r.ClusterAuthorityPublicKey = fillBlank(r.ClusterAuthorityPublicKey, node.ClusterAuthorityPublicKey);
  r.MeshRegion = fillBlank(r.MeshRegion, node.MeshRegion);
  r.Channel = fillBlank(r.Channel, node.Channel);
  r.CurrentVersion = fillBlank(r.CurrentVersion, node.CurrentVersion);
  r.OS = fillBlank(r.OS, node.OS);
  r.Arch = fillBlank(r.Arch, node.Arch);
  // The node agent's records are the fresher ones: they were just read back
  // from the running node agent or the signed runtime state.
  if (!base::TrimSpace(node.FabricRegistryRecordsJSON).empty()) {
    r.FabricRegistryRecordsJSON = node.FabricRegistryRecordsJSON;
  }
  if (base::TrimSpace(r.InstallType).empty()) {
    r.InstallType =
        base::TrimSpace(node.InstallType) == kInstallTypeWindowsService ? "windows_binary" : kInstallTypeLinuxBinary;
  }
  return r;
}

Error runUpdateLoop(const base::Context& ctx, UpdateLoopConfig config, const UpdateLoopHost& host) {
  WaitClock& clock = config.Clock != nullptr ? *config.Clock : SystemWaitClock();
  auto logf = [&config](const std::string& line) {
    if (config.Logf) config.Logf(line);
  };
  auto refresh = [&](const UpdateRequest& r) { return host.Refresh ? host.Refresh(ctx, r) : r; };

  UpdateRequest request = refresh(config.Request.Normalize());
  if (Error err = request.Validate()) return err;
  if (Error err = ReconcileSignedUpdateState(request.StateDir)) return err;

  if (config.Interval.count() == 0) config.Interval = kDefaultUpdateLoopInterval;
  if (config.Interval.count() < 0) return Error::New("update loop interval must not be negative");
  if (config.InitialDelay.count() < 0) return Error::New("update loop initial delay must not be negative");
  if (!(config.Jitter >= 0 && config.Jitter <= 1)) return Error::New("update loop jitter must be between 0 and 1");
  // Skipping the host agent's own update quietly would leave it behind for
  // good; refuse instead.
  if (config.HostAgentUpdateEnabled && !config.HostAgentUpdater) {
    return Error::New("host agent update is enabled but no host agent updater is available");
  }

  if (config.InitialDelay.count() > 0) {
    if (Error err = sleepContext(ctx, jitteredDuration(config.InitialDelay, config.Jitter, config.Random), clock)) {
      return err;
    }
  }

  std::string lastGeneration = currentUpdateTriggerGeneration(request.StateDir);
  int64_t runs = 0;
  auto limitReached = [&] { return config.MaxRuns > 0 && runs >= config.MaxRuns; };
  while (true) {
    request = refresh(request);
    UpdateResult result;
    Error err = host.Apply(ctx, request, result);
    ++runs;
    const std::string run = std::to_string(runs);

    if (err && base::Is(err, ErrNodeIdentityNotReady)) {
      logf(host.LogPrefix + " run=" + run + " status=waiting_for_node_identity state_dir=" + request.StateDir);
      if (limitReached()) return {};
      // Until the node is approved a trigger cannot be verified, so only
      // the interval counts here.
      if (Error serr = sleepContext(ctx, jitteredDuration(config.Interval, config.Jitter, config.Random), clock)) {
        return serr;
      }
      continue;
    }
    if (err) {
      logf(host.LogPrefix + " run=" + run + " status=failed error=" + err.message());
      saveUpdateLoopRescueState(host.RescueReason, err, request);
      if (config.StopOnError) return err;
    } else {
      const std::string fields =
          host.ResultFields
              ? host.ResultFields(result)
              : "action=" + result.Action + " reason=" + result.Reason + " target=" + result.TargetVersion +
                    " container=" + result.ContainerName + " loaded=" + boolText(result.Loaded) +
                    " replaced=" + boolText(result.Replaced) + " rolled_back=" + boolText(result.RolledBack);
      logf(host.LogPrefix + " run=" + run + " " + fields);
      if (result.Action == "update" && !result.TargetVersion.empty() && !result.RolledBack) {
        request.CurrentVersion = result.TargetVersion;
      }
    }

    if (config.HostAgentUpdateEnabled) {
      const HostAgentUpdateRequest hostRequest = hostAgentLoopRequest(config.HostAgentUpdateRequest, request);
      UpdateResult hostResult;
      Error herr = config.HostAgentUpdater(ctx, hostRequest, hostResult);
      if (herr && base::Is(herr, ErrNodeIdentityNotReady)) {
        logf(host.HostAgentLogPrefix + " run=" + run +
             " status=waiting_for_node_identity state_dir=" + hostRequest.StateDir);
      } else if (herr) {
        logf(host.HostAgentLogPrefix + " run=" + run + " status=failed error=" + herr.message());
        saveUpdateLoopRescueState(host.HostAgentRescueReason, herr, request);
        if (config.StopOnError && host.HostAgentFailureStops) return herr;
      } else {
        logf(host.HostAgentLogPrefix + " run=" + run + " action=" + hostResult.Action + " reason=" + hostResult.Reason +
             " target=" + hostResult.TargetVersion + " binary=" + hostResult.NewImage +
             " replaced=" + boolText(hostResult.Replaced) + " restart_needed=" + boolText(hostResult.RestartNeeded));
        // A rolled-back self-update still runs the old version.
        if (hostResult.Action == "update" && !hostResult.TargetVersion.empty() && !hostResult.RolledBack) {
          config.HostAgentUpdateRequest.CurrentVersion = hostResult.TargetVersion;
        }
        if (hostResult.RestartNeeded) return {};
      }
    }

    if (limitReached()) return {};
    if (Error serr = sleepUntilUpdateIntervalOrTrigger(ctx, request.StateDir,
                                                       jitteredDuration(config.Interval, config.Jitter, config.Random),
                                                       &lastGeneration, clock)) {
      return serr;
    }
  }
}

}  // namespace zel::hostagent
