// Join bundles: the one signed file an operator hands to a host. It carries an
// install profile (Docker, Linux or Windows) together with the cluster
// authority's descriptor and its signature over a payload holding the same
// profile. Nothing of a profile is used before the bundle has been checked
// against the authority it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hostagent/config/config.h"

namespace zel::hostagent {

inline constexpr std::string_view kDockerInstallProfileKey = "docker_install_profile";
inline constexpr std::string_view kLinuxInstallProfileKey = "linux_install_profile";
inline constexpr std::string_view kWindowsInstallProfileKey = "windows_install_profile";

// DockerArtifact describes the node-agent artifact of every profile kind.
struct DockerArtifact {
  std::string Kind{};               // kind
  std::string Image{};              // image
  std::string MediaType{};          // media_type
  std::string FileName{};           // file_name
  std::vector<std::string> URLs{};  // urls
  std::string SHA256{};             // sha256, hexadecimal
  int64_t SizeBytes = 0;            // size_bytes

  bool operator==(const DockerArtifact&) const = default;
};

struct DockerInstallProfile {
  std::string SchemaVersion;
  std::string ClusterID;
  std::string ClusterAuthorityPublicKey;
  std::vector<std::string> ArtifactEndpoints;
  std::string FabricRegistryRecords;  // raw JSON text as it stands in the file
  std::optional<DockerArtifact> DockerImageArtifact;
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
  std::string MeshAdvertiseEndpointsJSON;  // raw JSON text as it stands in the file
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
  int64_t ProductionObservationSinkCapacity = 0;
  std::vector<std::string> Roles;

  bool operator==(const DockerInstallProfile&) const = default;
};

// The Linux and Windows profiles have the same members: no Docker placement,
// an install directory and startup mode instead.
struct NativeInstallProfile {
  std::string SchemaVersion;
  std::string ClusterID;
  std::string ClusterAuthorityPublicKey;
  std::vector<std::string> ArtifactEndpoints;
  std::string FabricRegistryRecords;  // raw JSON text
  std::optional<DockerArtifact> NodeAgentArtifact;
  std::string JoinToken;
  std::string NodeName;
  std::string StateDir;
  std::string InstallDir;
  std::string StartupMode;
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
  std::string MeshAdvertiseEndpointsJSON;  // raw JSON text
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
  int64_t ProductionObservationSinkCapacity = 0;
  std::vector<std::string> Roles;

  bool operator==(const NativeInstallProfile&) const = default;
};

struct LinuxInstallProfile : NativeInstallProfile {};
struct WindowsInstallProfile : NativeInstallProfile {};

// The loaders read the bundle at path, verify it and return the profile of
// their kind. On error the profile is empty and nothing has been written.
base::Result<DockerInstallProfile> LoadDockerJoinBundle(std::string_view path);
base::Result<LinuxInstallProfile> LoadLinuxJoinBundle(std::string_view path);
base::Result<WindowsInstallProfile> LoadWindowsJoinBundle(std::string_view path);

// ParseDockerJoinBundle does what LoadDockerJoinBundle does after reading
// the file, on its text.
base::Result<DockerInstallProfile> ParseDockerJoinBundle(std::string_view fileText);
// DecodeDockerInstallProfile reads a profile record without any verification;
// only for profiles that have been verified already.
base::Result<DockerInstallProfile> DecodeDockerInstallProfile(std::string_view json);

// verifyJoinBundleEnvelope checks the envelope of file (its whole text)
// against the profile member's raw bytes: consistent cluster identity, the
// authority's signature over the payload, the signed copy of the profile
// equal to the one used, the fingerprint and the profile's identity.
base::Error verifyJoinBundleEnvelope(std::string_view file, std::string_view profileKey, std::string_view profileRaw);

// RuntimeConfigFromProfile maps a verified Docker profile field by field;
// Normalize does the trimming and defaults later.
RuntimeConfig RuntimeConfigFromProfile(const DockerInstallProfile& profile);

}  // namespace zel::hostagent
