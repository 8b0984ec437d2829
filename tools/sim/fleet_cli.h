// The simulator's fleet commands: prepare N nodes, publish a rollout, and
// wake every node with a signed trigger. Each returns the exit code after
// writing its result lines or its error.
#pragma once

#include <string>
#include <vector>

namespace zel::controlsim {

int RunFleetCommand(const std::string& command, const std::vector<std::string>& args);
bool IsFleetCommand(const std::string& command);
extern const char kFleetUsage[];

}  // namespace zel::controlsim
