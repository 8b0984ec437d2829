// The host agent's self-update parts that only its own file and the tests
// use: the staged executable's suffix, the rescue reason and the accepted
// artifact install types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hostagent/selfupdate/self_update.h"

namespace zel::hostagent {

inline constexpr char kStagedExecutableSuffix[] = ".next";
inline constexpr char kRescueReasonHostAgentSelfUpdateFailed[] = "host_agent_self_update_failed";

// hostAgentArtifactInstallTypes are the plan artifact install types a
// host-agent update accepts; acceptedHostAgentArtifactInstallType compares the
// trimmed value exactly (no case folding) against them.
const std::vector<std::string>& hostAgentArtifactInstallTypes();
bool acceptedHostAgentArtifactInstallType(std::string_view installType);

}  // namespace zel::hostagent
