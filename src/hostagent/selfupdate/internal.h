// The host agent's self-update parts that only its own file and the tests
// use: the staged executable's suffix, the rescue reason and the accepted
// artifact install types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hostagent/selfupdate/self_update.h"

namespace zel::hostagent {

inline constexpr char kStagedExecutableSuffix[] = ".next";
inline constexpr char kRescueReasonHostAgentSelfUpdateFailed[] = "host_agent_self_update_failed";

// hostAgentArtifactInstallTypes are the plan artifact install types a
// host-agent update accepts; acceptedHostAgentArtifactInstallType compares the
// trimmed value exactly (no case folding) against them.
const std::vector<std::string>& hostAgentArtifactInstallTypes();
bool acceptedHostAgentArtifactInstallType(std::string_view installType);

// hostAgentExecutableFits tells from the first bytes of a file whether it
// can run here in place of the running executable (whose first bytes are
// running): an ELF executable or shared object of the same class, byte
// order and machine, or a script whose "#!" line names an interpreter. The
// error says what does not fit.
base::Error hostAgentExecutableFits(std::string_view candidate, std::string_view running);
// checkHostAgentExecutable applies hostAgentExecutableFits to the file at
// path against the running executable; it fails with "host-agent artifact
// is not an executable for this machine: ..." or the file system's error.
base::Error checkHostAgentExecutable(const std::string& path, const std::string& running = "/proc/self/exe");

}  // namespace zel::hostagent
