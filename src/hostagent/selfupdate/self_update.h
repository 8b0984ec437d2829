// The host agent's update of its own executable.
#pragma once

#include <string>

namespace zel::hostagent {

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
};

}  // namespace zel::hostagent
