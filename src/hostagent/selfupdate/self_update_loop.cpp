/*
 * Repeats the host agent's self-update attempt until cancelled, stopped by an error or out of
 * runs. It first checks the settings: a zero interval becomes 120 s, and negative durations or a
 * jitter outside 0 to 1 are refused. It then reconciles the signed update state in the state
 * directory and waits out an optional jittered initial delay. After each attempt it logs one line
 * and sleeps a jittered interval, which a new trigger generation in the state directory can cut
 * short. A successful "update" carries its target version into the next request.
 */
#include <chrono>
#include <string>

#include "base/strings.h"
#include "hostagent/docker/docker.h"
#include "hostagent/selfupdate/self_update.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

using base::Error;

namespace {
constexpr std::chrono::nanoseconds kDefaultHostAgentUpdateInterval = std::chrono::seconds(120);
}  // namespace

Error DockerManager::RunHostAgentUpdateLoop(const base::Context& ctx, const HostAgentUpdateLoopConfig& config) {
  // A working copy: defaults and the advancing CurrentVersion never reach the caller's config.
  HostAgentUpdateLoopConfig cfg = config;
  if (cfg.Interval.count() == 0) cfg.Interval = kDefaultHostAgentUpdateInterval;
  if (cfg.InitialDelay.count() < 0 || cfg.Interval.count() < 0) {
    return Error::New("host-agent update loop durations must not be negative");
  }
  // Written so that NaN is refused too: it cannot spread an interval.
  if (!(cfg.Jitter >= 0 && cfg.Jitter <= 1)) {
    return Error::New("host-agent update loop jitter must be between 0 and 1");
  }
  WaitClock& clock = cfg.Clock != nullptr ? *cfg.Clock : SystemWaitClock();
  const std::string stateDir = base::TrimSpace(cfg.Request.StateDir);
  auto log = [&](const std::string& line) {
    if (cfg.Logf) cfg.Logf(line);
  };

  // Runs before any attempt; a failure here ends the loop before the first run.
  if (Error err = ReconcileSignedUpdateState(stateDir)) return err;
  if (cfg.InitialDelay.count() > 0) {
    if (Error err = sleepContext(ctx, jitteredDuration(cfg.InitialDelay, cfg.Jitter, cfg.Random), clock)) return err;
  }
  // The generation seen before the first attempt; the sleep below receives it by address to
  // compare against the state directory's trigger.
  std::string generation = currentUpdateTriggerGeneration(stateDir);

  for (int64_t run = 1;; ++run) {
    UpdateResult result;
    Error err = ApplyHostAgentUpdate(ctx, cfg.Request, result);
    if (!err) {
      log(hostAgentUpdateLogLine(run, result));
      // For example, a request at 1.2.0 that reports update to 1.3.0 makes the next run ask from
      // 1.3.0.
      if (result.Action == "update" && !result.TargetVersion.empty()) {
        cfg.Request.CurrentVersion = result.TargetVersion;
      }
    } else if (base::Is(err, ErrNodeIdentityNotReady)) {
      log("host_agent_update_loop run=" + std::to_string(run) +
          " status=waiting_for_node_identity state_dir=" + stateDir);
    } else {
      log("host_agent_update_loop run=" + std::to_string(run) + " status=failed error=" + err.message());
      saveUpdateLoopRescueState(kRescueReasonHostAgentSelfUpdateFailed, err, cfg.Request.updateRequest());
      if (cfg.StopOnError) return err;
    }
    // Checked after every outcome, so MaxRuns 3 returns right after run 3 without a last sleep.
    if (cfg.MaxRuns > 0 && run >= cfg.MaxRuns) return {};
    // A failed sleep, such as one ended by the context, ends the loop with that error.
    if (Error serr = sleepUntilUpdateIntervalOrTrigger(
            ctx, stateDir, jitteredDuration(cfg.Interval, cfg.Jitter, cfg.Random), &generation, clock)) {
      return serr;
    }
  }
}

}  // namespace zel::hostagent
