// The long-running update loop behind `update-loop`: one node-agent attempt
// and optionally one host-agent attempt per run, failures recorded in the
// trigger and rescue intent, and a jittered sleep that a new signed trigger
// cuts short. The host manager supplies how a request is refreshed from the
// host and how an attempt is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hostagent/selfupdate/self_update.h"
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

// UpdateLoopHost is what a host manager lends the loop.
struct UpdateLoopHost {
  // Refresh re-reads the node agent's settings from the host into the
  // request before every attempt (may be empty).
  std::function<UpdateRequest(const base::Context&, const UpdateRequest&)> Refresh{};
  // Apply makes one node-agent update attempt.
  std::function<base::Error(const base::Context&, const UpdateRequest&, UpdateResult&)> Apply{};
  // How the host's loop names its log lines and rescue reasons; the Docker
  // loop's names by default.
  std::string LogPrefix = "update_loop";
  std::string HostAgentLogPrefix = "host_agent_update_loop";
  std::string RescueReason = kRescueReasonNodeAgentUpdateFailed;
  std::string HostAgentRescueReason = kRescueReasonHostAgentUpdateFailed;
  // ResultFields writes a done attempt's fields after "run=N "; empty gives
  // the container fields of the Docker loop.
  std::function<std::string(const UpdateResult&)> ResultFields{};
  // Whether StopOnError also ends the loop on a failed host-agent attempt.
  bool HostAgentFailureStops = true;
};

// runUpdateLoop runs attempts until MaxRuns, a host-agent restart request,
// the first failure with StopOnError, or the end of the context (its error
// is returned). Invalid settings, a request that does not validate and a
// failed start-up reconciliation of the signed state files fail before any
// attempt.
base::Error runUpdateLoop(const base::Context& ctx, UpdateLoopConfig config, const UpdateLoopHost& host);

// hostAgentLoopRequest is the host-agent request of one run: the base
// request with its blank fields filled from the node-agent request.
HostAgentUpdateRequest hostAgentLoopRequest(const HostAgentUpdateRequest& base, const UpdateRequest& nodeRequest);

}  // namespace zel::hostagent
