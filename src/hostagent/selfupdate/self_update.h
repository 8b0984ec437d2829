// The host agent's update of its own executable: the same update attempt as
// the node agent's, under the product "zel-host-agent". One attempt replaces
// the executable in place (temporary sibling, 0755, rename) or, when that
// fails, stages the new one as PATH.next for the start-up swap. It is the
// same on every host, so it belongs to no host's manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"
#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

// HostAgentUpdateLoopConfig drives RunHostAgentUpdateLoop.
struct HostAgentUpdateLoopConfig {
  HostAgentUpdateRequest Request{};
  std::chrono::nanoseconds Interval{0};  // 0 gives 120 s
  std::chrono::nanoseconds InitialDelay{0};
  double Jitter = 0;    // 0 to 1
  int64_t MaxRuns = 0;  // 0 or less: no limit
  bool StopOnError = false;
  // Logf receives each finished log line (no newline); empty: nothing is logged.
  std::function<void(const std::string&)> Logf{};
  // Clock and Random stand in for the process's clock and jitter source in
  // tests; null and empty mean the real ones.
  WaitClock* Clock = nullptr;
  JitterSource Random{};
};

class HostAgentUpdater {
 public:
  // Runner may be null: the process runner is used (systemctl).
  std::shared_ptr<base::CommandRunner> Runner;

  base::CommandRunner& runner();

  // ApplyHostAgentUpdate makes one update attempt of this executable;
  // RunHostAgentUpdateLoop repeats it on an interval that a new signed
  // trigger cuts short.
  base::Error ApplyHostAgentUpdate(const base::Context& ctx, const HostAgentUpdateRequest& req, UpdateResult& result);
  base::Error RunHostAgentUpdateLoop(const base::Context& ctx, const HostAgentUpdateLoopConfig& cfg);
};

}  // namespace zel::hostagent
