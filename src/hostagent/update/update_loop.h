// The long-running update loops: `update-loop` (one node-agent attempt and
// optionally one host-agent attempt per run) and `update-host-agent-loop`
// (one host-agent attempt per run) are the same loop with other steps and
// other defaults. Failures are recorded in the trigger and rescue intent, and
// the jittered sleep between runs is cut short by a new signed trigger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"
#include "hostagent/update/update_status.h"
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

// HostAgentUpdaterFunc makes one update attempt of this executable.
using HostAgentUpdaterFunc =
    std::function<base::Error(const base::Context&, const HostAgentUpdateRequest&, UpdateResult&)>;

struct UpdateLoopConfig {
  UpdateRequest Request{};
  std::chrono::nanoseconds Interval{0};      // 0 means one hour; negative is refused
  std::chrono::nanoseconds InitialDelay{0};  // negative is refused
  double Jitter = 0;                         // 0 to 1
  int64_t MaxRuns = 0;                       // 0 or less: no limit
  bool StopOnError = false;
  bool HostAgentUpdateEnabled = false;
  hostagent::HostAgentUpdateRequest HostAgentUpdateRequest{};
  // Logf receives each log line without its newline; empty drops them.
  std::function<void(const std::string&)> Logf{};
  // HostAgentUpdater makes the host-agent attempt; with HostAgentUpdateEnabled
  // it must be set, or the loop refuses to start.
  HostAgentUpdaterFunc HostAgentUpdater{};
  // The waits' clock and the jitter's random source; empty means the
  // process's own.
  WaitClock* Clock = nullptr;
  JitterSource Random{};
};

// UpdateLoopHost is what a host manager lends the node-agent loop.
struct UpdateLoopHost {
  // Refresh re-reads the node agent's settings from the host into the
  // request before every attempt (may be empty).
  std::function<UpdateRequest(const base::Context&, const UpdateRequest&)> Refresh{};
  // Apply makes one node-agent update attempt.
  std::function<base::Error(const base::Context&, const UpdateRequest&, UpdateResult&)> Apply{};
  // ResultFields writes a done attempt's fields after "run=N "; empty gives
  // the container fields of the Docker loop.
  std::function<std::string(const UpdateResult&)> ResultFields{};
  // How the host's loop names its log lines and rescue reasons; the Docker
  // loop's names by default.
  std::string LogPrefix = "update_loop";
  std::string HostAgentLogPrefix = "host_agent_update_loop";
  std::string RescueReason = kRescueReasonNodeAgentUpdateFailed;
  std::string HostAgentRescueReason = kRescueReasonHostAgentUpdateFailed;
  // Whether StopOnError also ends the loop on a failed host-agent attempt.
  bool HostAgentFailureStops = true;
};

// runUpdateLoop runs attempts until MaxRuns, a host-agent restart request,
// the first failure with StopOnError, or the end of the context (its error
// is returned). Invalid settings, a request that does not validate and a
// failed start-up reconciliation of the signed state files fail before any
// attempt.
base::Error runUpdateLoop(const base::Context& ctx, UpdateLoopConfig config, const UpdateLoopHost& host);

// hostAgentUpdateResultFields is what a loop logs for a done host-agent
// attempt after "run=N ".
std::string hostAgentUpdateResultFields(const UpdateResult& result);

// UpdateLoopStep is one attempt that every run of a loop makes.
struct UpdateLoopStep {
  std::string LogPrefix{};
  std::string RescueReason{};
  // Run makes the attempt; Request is the update request a failure is
  // recorded for, StateDir the directory the waiting line names.
  std::function<base::Error(const base::Context&, UpdateResult&)> Run{};
  std::function<UpdateRequest()> Request{};
  std::function<std::string()> StateDir{};
  std::function<std::string(const UpdateResult&)> Fields{};
  // Advance takes the version an applied update now runs.
  std::function<void(const std::string&)> Advance{};
  // Whether StopOnError ends the loop on this step's failure, and whether a
  // result that asks for a restart of this process ends it.
  bool FailureStops = true;
  bool RestartEnds = false;
};

// UpdateLoopRules are the settings in which the loops differ.
struct UpdateLoopRules {
  std::chrono::nanoseconds DefaultInterval{0};
  std::string NegativeIntervalMessage{};
  std::string NegativeDelayMessage{};
  std::string JitterMessage{};
};

// runUpdateLoopSteps is the loop itself. Each run calls refresh, then the
// steps in order. A first step that waits for the node identity skips the
// others and sleeps the plain interval, since no trigger verifies before the
// node is approved; otherwise the sleep wakes on a new trigger generation.
base::Error runUpdateLoopSteps(const base::Context& ctx, const UpdateLoopConfig& timing, const UpdateLoopRules& rules,
                               const std::string& stateDir, const std::function<void()>& refresh,
                               const std::vector<UpdateLoopStep>& steps);

}  // namespace zel::hostagent
