/*
 * Builds the steps of the node update loop and runs them: runUpdateLoop wraps the node-agent
 * attempt and, when enabled, a host-agent attempt as UpdateLoopStep closures over one shared
 * request. runUpdateLoopSteps checks the timing, reconciles the signed state, then repeats runs of
 * those steps with jittered sleeps between them. The closures capture locals of runUpdateLoop by
 * reference, which stay valid because runUpdateLoopSteps returns before runUpdateLoop does.
 * Advance writes back into the request that the next Run reads.
 */
#include "hostagent/update/update_loop.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "hostagent/config/config.h"
#include "hostagent/update/internal.h"
#include "hostagent/update/update_attempt.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"

namespace zel::hostagent {
namespace {

using base::Error;

// Blank is judged after trimming, but a non-blank value is returned untrimmed; an own value of
// only spaces gives fallback.
std::string fillBlank(const std::string& own, const std::string& fallback) {
  return base::TrimSpace(own).empty() ? fallback : own;
}

// The default log fields when the host lends no ResultFields.
std::string containerResultFields(const UpdateResult& r) {
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " container=" + r.ContainerName +
         " loaded=" + boolText(r.Loaded) + " replaced=" + boolText(r.Replaced) +
         " rolled_back=" + boolText(r.RolledBack);
}

// Built once on first call and shared by every runUpdateLoop.
const UpdateLoopRules& nodeLoopRules() {
  static const UpdateLoopRules kRules{
      .DefaultInterval = std::chrono::hours(1),
      .NegativeIntervalMessage = "update loop interval must not be negative",
      .NegativeDelayMessage = "update loop initial delay must not be negative",
      .JitterMessage = "update loop jitter must be between 0 and 1",
  };
  return kRules;
}

}  // namespace

// Fills the host-agent request's blank fields from the node request on each run, so values given
// for the host agent win and the refreshed node request supplies the rest.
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
  // Only a node install type of kInstallTypeWindowsService maps to the Windows binary; any other
  // or blank node install type maps to kInstallTypeLinuxBinary.
  if (base::TrimSpace(r.InstallType).empty()) {
    r.InstallType =
        base::TrimSpace(node.InstallType) == kInstallTypeWindowsService ? "windows_binary" : kInstallTypeLinuxBinary;
  }
  return r;
}

std::string hostAgentUpdateResultFields(const UpdateResult& r) {
  return "action=" + r.Action + " reason=" + r.Reason + " target=" + r.TargetVersion + " binary=" + r.NewImage +
         " replaced=" + boolText(r.Replaced) + " restart_needed=" + boolText(r.RestartNeeded);
}

namespace {

// checkUpdateLoopTiming applies the rules' default interval and refuses a
// negative interval or delay and a jitter outside 0 to 1.
Error checkUpdateLoopTiming(UpdateLoopConfig& timing, const UpdateLoopRules& rules) {
  // The default is applied before the sign checks, so only an interval below zero is refused.
  if (timing.Interval.count() == 0) timing.Interval = rules.DefaultInterval;
  if (timing.Interval.count() < 0) return Error::New(rules.NegativeIntervalMessage);
  if (timing.InitialDelay.count() < 0) return Error::New(rules.NegativeDelayMessage);
  // Written so that NaN is refused too: it cannot spread an interval.
  if (!(timing.Jitter >= 0 && timing.Jitter <= 1)) return Error::New(rules.JitterMessage);
  return {};
}

}  // namespace

Error runUpdateLoopSteps(const base::Context& ctx, const UpdateLoopConfig& timing, const UpdateLoopRules& rules,
                         const std::string& stateDir, const std::function<void()>& refresh,
                         const std::vector<UpdateLoopStep>& steps) {
  // A local copy, since the defaulted interval is written into it.
  UpdateLoopConfig t = timing;
  if (Error err = checkUpdateLoopTiming(t, rules)) return err;
  if (Error err = ReconcileSignedUpdateState(stateDir)) return err;
  WaitClock& clock = t.Clock != nullptr ? *t.Clock : SystemWaitClock();
  auto logf = [&t](const std::string& line) {
    if (t.Logf) t.Logf(line);
  };
  if (t.InitialDelay.count() > 0) {
    if (Error err = sleepContext(ctx, jitteredDuration(t.InitialDelay, t.Jitter, t.Random), clock)) return err;
  }

  // Read once before the first run and handed to each trigger wait by pointer, so it carries
  // across runs.
  std::string lastGeneration = currentUpdateTriggerGeneration(stateDir);
  for (int64_t runs = 1;; ++runs) {
    if (refresh) refresh();
    const std::string run = " run=" + std::to_string(runs);
    bool waiting = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      const UpdateLoopStep& step = steps[i];
      UpdateResult result;
      Error err = step.Run(ctx, result);
      if (!result.Repaired.empty()) logf(step.LogPrefix + run + " repaired=" + base::QuoteGo(result.Repaired));
      // Identity not ready on the first step ends the run early; on a later step it is logged and
      // the next step still runs. In neither case is rescue state saved or StopOnError applied.
      if (err && base::Is(err, ErrNodeIdentityNotReady)) {
        logf(step.LogPrefix + run + " status=waiting_for_node_identity state_dir=" + step.StateDir());
        if (i == 0) {
          waiting = true;
          break;
        }
        continue;
      }
      if (err) {
        logf(step.LogPrefix + run + " status=failed error=" + err.message());
        // Every other failure is recorded against the step's Request; the loop ends only when both
        // StopOnError and the step's FailureStops hold.
        saveUpdateLoopRescueState(step.RescueReason, err, step.Request());
        if (t.StopOnError && step.FailureStops) return err;
        continue;
      }
      logf(step.LogPrefix + run + " " + step.Fields(result));
      if (!result.StateError.empty()) {
        logf(step.LogPrefix + run + " status=state_not_saved target=" + result.TargetVersion +
             " error=" + result.StateError);
      }
      if (result.AlreadyRunning) {
        logf(step.LogPrefix + run + " status=already_running target=" + result.TargetVersion);
      }
      // A rolled-back update still runs the old version, and a staged one
      // until the next start swaps it in.
      if (result.Action == "update" && !result.TargetVersion.empty() && !result.RolledBack &&
          (result.Replaced || result.AlreadyRunning)) {
        step.Advance(result.TargetVersion);
      }
      // Ends the loop mid-run, skipping later steps and the MaxRuns check; in runUpdateLoop only
      // the host-agent step sets RestartEnds.
      if (step.RestartEnds && result.RestartNeeded) return {};
    }

    // runs starts at 1, so MaxRuns 1 returns right after the first run without sleeping.
    if (t.MaxRuns > 0 && runs >= t.MaxRuns) return {};
    // The interval is drawn again each run, so the jitter differs from sleep to sleep.
    const auto interval = jitteredDuration(t.Interval, t.Jitter, t.Random);
    Error serr = waiting ? sleepContext(ctx, interval, clock)
                         : sleepUntilUpdateIntervalOrTrigger(ctx, stateDir, interval, &lastGeneration, clock);
    if (serr) return serr;
  }
}

Error runUpdateLoop(const base::Context& ctx, UpdateLoopConfig config, const UpdateLoopHost& host) {
  auto refreshed = [&](const UpdateRequest& r) { return host.Refresh ? host.Refresh(ctx, r) : r; };
  // Normalize, then Refresh, then Validate: the settings read back from the host are the ones
  // checked.
  UpdateRequest request = refreshed(config.Request.Normalize());
  if (Error err = request.Validate()) return err;
  // Skipping the host agent's own update quietly would leave it behind for
  // good; refuse instead.
  if (config.HostAgentUpdateEnabled && !config.HostAgentUpdater) {
    return Error::New("host agent update is enabled but no host agent updater is available");
  }

  std::vector<UpdateLoopStep> steps;
  // Every closure of this step reads and writes request by reference, so Advance and the per-run
  // refresh are seen by the next Run.
  steps.push_back(UpdateLoopStep{
      .LogPrefix = host.LogPrefix,
      .RescueReason = host.RescueReason,
      .Run = [&](const base::Context& c, UpdateResult& out) { return host.Apply(c, request, out); },
      .Request = [&] { return request; },
      .StateDir = [&] { return request.StateDir; },
      .Fields = host.ResultFields ? host.ResultFields : containerResultFields,
      .Advance = [&](const std::string& version) { request.CurrentVersion = version; },
  });
  HostAgentUpdateRequest hostRequest;
  if (config.HostAgentUpdateEnabled) {
    steps.push_back(UpdateLoopStep{
        .LogPrefix = host.HostAgentLogPrefix,
        .RescueReason = host.HostAgentRescueReason,
        .Run =
            [&](const base::Context& c, UpdateResult& out) {
              // Rebuilt on every Run from the configured request, whose CurrentVersion Advance
              // updates, and the current node request. StateDir reads hostRequest after Run, so it
              // names this run's directory.
              hostRequest = hostAgentLoopRequest(config.HostAgentUpdateRequest, request);
              return config.HostAgentUpdater(c, hostRequest, out);
            },
        // A failure is recorded for the node the loop serves.
        .Request = [&] { return request; },
        .StateDir = [&] { return hostRequest.StateDir; },
        .Fields = hostAgentUpdateResultFields,
        .Advance = [&](const std::string& version) { config.HostAgentUpdateRequest.CurrentVersion = version; },
        .FailureStops = host.HostAgentFailureStops,
        .RestartEnds = true,
    });
  }
  return runUpdateLoopSteps(
      ctx, config, nodeLoopRules(), request.StateDir, [&] { request = refreshed(request); }, steps);
}

}  // namespace zel::hostagent
