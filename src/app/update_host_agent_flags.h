// The options of update-host-agent and update-host-agent-loop: one option
// set, "update-host-agent", for both commands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "hostagent/selfupdate/self_update.h"
#include "hostagent/update/update_result.h"

namespace zel::app {

struct HostAgentUpdateOptions {
  hostagent::HostAgentUpdateRequest Request{};
  int64_t IntervalSeconds = 0;
  int64_t InitialDelaySeconds = 0;
  double Jitter = 0;
  int64_t MaxRuns = 0;
  bool StopOnError = false;
};

// parseHostAgentUpdate reads the request options and the loop options; the
// option parser's problem lines and listing go to out (null: standard error).
base::Result<HostAgentUpdateOptions> parseHostAgentUpdate(const std::vector<std::string>& args,
                                                          base::Output* out = nullptr);

// hostAgentUpdateLoopConfig turns parsed options into the loop's settings;
// logf receives each log line.
hostagent::HostAgentUpdateLoopConfig hostAgentUpdateLoopConfig(const HostAgentUpdateOptions& options,
                                                               std::function<void(const std::string&)> logf);

// updateHostAgentResultLine is what update-host-agent prints for a result.
std::string updateHostAgentResultLine(const hostagent::UpdateResult& result);

}  // namespace zel::app
