// UpdateRequest is where every node-agent update starts, whatever the host
// kind: who the node is, how to reach the cluster, what is installed and how
// to restart it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::hostagent {

inline constexpr char kNodeAgentProduct[] = "zel-node-agent";
inline constexpr char kHostAgentProduct[] = "zel-host-agent";
inline constexpr char kInstallTypeDocker[] = "docker";
inline constexpr char kInstallTypeLinuxBinary[] = "linux_binary";
inline constexpr char kInstallTypeWindowsService[] = "windows_service";

// ErrNodeIdentityNotReady marks a node that has a state directory but no
// approved identity yet; loops wait on it instead of failing. Compare with
// base::Is, which sees through wrapping.
extern const base::Error ErrNodeIdentityNotReady;  // "node identity is not approved yet"

struct UpdateRequest {
  std::string ClusterID{};
  std::string NodeID{};
  std::string StateDir{};
  std::string ClusterAuthorityPublicKey{};
  std::string FabricRegistryRecordsJSON{};
  std::string MeshRegion{};
  // From the update trigger: carried along; the endpoints are tried first.
  std::vector<std::string> PreferredUpdateServiceNodeIDs{};
  std::vector<std::string> PreferredUpdateServiceEndpoints{};
  std::string Product{};
  std::string CurrentVersion{};
  std::string OS{};
  std::string Arch{};
  std::string InstallType{};
  std::string Channel{};
  std::string ContainerName{};
  std::string BinaryPath{};
  std::string WindowsTaskName{};
  std::string SystemdUnitName{};
  std::chrono::nanoseconds HealthTimeout{0};
  // How long an attempt waits for another one on the same node; 0: 60 s.
  std::chrono::nanoseconds LockWait{0};
  bool DryRun = false;
  // Only a caller that means it may accept plans for the production mesh;
  // no command sets it.
  bool AllowProductionMesh = false;

  // Normalize returns a copy with settings trimmed and defaults filled in.
  // CurrentVersion, the preferred-service lists and the flags stay as given.
  UpdateRequest Normalize() const;
  // Validate checks a normalised copy: "missing required update settings: ..."
  // lists every missing setting, then a negative health timeout is refused.
  base::Error Validate() const;
  // BinaryDefaults fills the product, install type and OS of the host agent's
  // own update where they are blank.
  void BinaryDefaults();

  bool operator==(const UpdateRequest&) const = default;
};

// The name a host-agent update gives itself where a container name stands.
inline constexpr char kHostAgentServiceName[] = "host-agent-service";
inline constexpr std::string_view kDefaultHostAgentBinaryPath = "/usr/local/bin/zel-host-agent";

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

}  // namespace zel::hostagent
