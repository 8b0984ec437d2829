// The host agent's update of its own executable: the same signed-plan
// pipeline as the node agent's, under the product "zel-host-agent". One
// attempt replaces the executable in place (temporary sibling, 0755, rename)
// or, when that fails, stages the new one as PATH.next for the start-up swap.
// The attempt and its loop are DockerManager operations (docker/docker.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hostagent/update/update_request.h"
#include "hostagent/update/update_result.h"
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

// The name a host-agent update gives itself where a container name stands.
inline constexpr char kHostAgentServiceName[] = "host-agent-service";
inline constexpr char kStagedExecutableSuffix[] = ".next";
inline constexpr char kRescueReasonHostAgentSelfUpdateFailed[] = "host_agent_self_update_failed";

// HostAgentUpdateRequest asks for one update of this executable; it lives in
// memory only. Blank OS, InstallType and BinaryPath take their defaults when the
// request is mapped to an UpdateRequest.
struct HostAgentUpdateRequest {
  std::string ClusterID{};
  std::string NodeID{};
  std::string StateDir{};
  std::string ClusterAuthorityPublicKey{};
  std::string FabricRegistryRecordsJSON{};
  std::string MeshRegion{};
  std::string CurrentVersion{};
  std::string Channel{};
  std::string OS{};
  std::string Arch{};
  std::string InstallType{};
  std::string BinaryPath{};
  bool DryRun = false;
  std::string RestartService{};
  bool RestartAfterApply = false;

  // updateRequest is the pipeline's request for this update, BinaryDefaults
  // applied: product "zel-host-agent", container name "host-agent-service",
  // OS and install type trimmed or defaulted; the executable path is not part
  // of it.
  UpdateRequest updateRequest() const;
  // binaryPath is the executable to replace: BinaryPath trimmed, or
  // "/usr/local/bin/zel-host-agent".
  std::string binaryPath() const;

  bool operator==(const HostAgentUpdateRequest&) const = default;
};

// hostAgentArtifactInstallTypes are the plan artifact install types a
// host-agent update accepts; acceptedHostAgentArtifactInstallType compares the
// trimmed value exactly (no case folding) against them.
const std::vector<std::string>& hostAgentArtifactInstallTypes();
bool acceptedHostAgentArtifactInstallType(std::string_view installType);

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

// hostAgentUpdateLogLine is the loop's line for a finished attempt.
std::string hostAgentUpdateLogLine(int64_t run, const UpdateResult& result);

}  // namespace zel::hostagent
