// RuntimeConfig describes one node-agent deployment. Its ZEL_* environment is
// the contract with the node agent; the Docker run arguments and the systemd
// environment file are both built from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::hostagent {

inline constexpr std::string_view kDefaultNodeAgentImage = "zel-node-agent:latest";
inline constexpr std::string_view kDefaultNodeAgentContainer = "zel-node-agent";
inline constexpr std::string_view kDefaultNodeAgentStateDir = "/var/lib/zel-node-agent";
inline constexpr std::string_view kDefaultDockerNetwork = "host";
inline constexpr std::string_view kDefaultDockerRestartPolicy = "unless-stopped";

struct RuntimeConfig {
  std::string ClusterID;
  std::string ClusterAuthorityPublicKey;
  std::string JoinToken;
  std::string NodeName;
  std::string Image;
  std::string ContainerName;
  std::string StateDir;
  std::string Network;
  std::string RestartPolicy;
  bool PullImage = false;
  bool Replace = false;
  bool DockerVPNGatewayEnabled = false;
  bool WorkloadSupervisionEnabled = false;
  bool FabricRuntimeEnabled = false;
  bool MeshProductionForwardingEnabled = false;
  bool VPNFabricSessionTransportEnabled = false;
  bool MeshQUICFabricEnabled = false;
  std::string MeshQUICFabricListenAddr;
  int64_t VPNFabricSessionStreamShards = 0;
  int64_t VPNFabricQUICMaxStreamsPerConn = 0;
  int64_t VPNFabricQUICIdleTTLSeconds = 0;
  std::string FabricListenAddr;
  std::string FabricListenPortMode;
  int64_t FabricListenAutoPortStart = 0;
  int64_t FabricListenAutoPortEnd = 0;
  std::string MeshAdvertiseEndpoint;
  std::string MeshAdvertiseEndpointsJSON;
  std::string FabricRegistryRecordsJSON;
  std::string MeshAdvertiseTransport;
  std::string MeshConnectivityMode;
  std::string MeshNATType;
  std::string MeshSiteID;
  std::string MeshLocalityGroupID;
  std::string MeshNATGroupID;
  std::string MeshRegion;
  int64_t HeartbeatIntervalSeconds = 0;
  int64_t EnrollmentPollIntervalSeconds = 0;
  int64_t EnrollmentPollTimeoutSeconds = 0;
  std::vector<std::string> ExtraEnv;
  std::vector<std::string> AdditionalDockerRunArgs;
  int64_t ProductionObservationSinkCap = 0;
  std::vector<std::string> ImageArtifactURLs;
  std::string ImageArtifactSHA256;
  int64_t ImageArtifactSizeBytes = 0;

  // Normalize returns a copy with strings trimmed and blank or out-of-range
  // values replaced by their defaults; it is idempotent.
  RuntimeConfig Normalize() const;

  // ValidateInstall checks a normalised copy for what a first install needs.
  // Missing settings are reported together; after that the first problem
  // found decides the message.
  base::Error ValidateInstall() const;

  bool operator==(const RuntimeConfig&) const = default;
};

// DockerRunArgs lists the arguments after the docker executable that run
// the node agent; it does not validate.
std::vector<std::string> DockerRunArgs(const RuntimeConfig& config);

// RedactDockerRunArgs hides the join token in every "-e" entry, for output
// that a person reads.
std::vector<std::string> RedactDockerRunArgs(std::vector<std::string> args);

// firstNonEmpty returns value trimmed when that is not empty, else fallback
// unchanged.
std::string firstNonEmpty(std::string_view value, std::string_view fallback);

}  // namespace zel::hostagent
