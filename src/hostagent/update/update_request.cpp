/*
 * Turns raw update options into a request the pipeline can use. Normalize returns a trimmed copy
 * with blanks defaulted, and Validate checks such a copy, naming every missing setting at once.
 * HostAgentUpdateRequest maps its own fields onto an UpdateRequest for the host agent's
 * self-update. Validate always normalises first, so callers may pass an unnormalised request.
 */
#include "hostagent/update/update_request.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "hostagent/config/config.h"

namespace zel::hostagent {

using base::TrimSpace;

const base::Error ErrNodeIdentityNotReady = base::Error::New("node identity is not approved yet");

namespace {
// Replaces only a zero HealthTimeout in Normalize. A negative timeout is kept as given so that
// Validate can refuse it.
constexpr std::chrono::nanoseconds kDefaultHealthTimeout = std::chrono::seconds(30);
}  // namespace

UpdateRequest UpdateRequest::Normalize() const {
  UpdateRequest r = *this;
  r.ClusterID = TrimSpace(r.ClusterID);
  r.NodeID = TrimSpace(r.NodeID);
  r.StateDir = TrimSpace(r.StateDir);
  r.ClusterAuthorityPublicKey = TrimSpace(r.ClusterAuthorityPublicKey);
  r.FabricRegistryRecordsJSON = TrimSpace(r.FabricRegistryRecordsJSON);
  r.MeshRegion = TrimSpace(r.MeshRegion);
  // Product, OS, Arch, InstallType and ContainerName take defaults here. A fully blank request
  // therefore becomes a docker install of the node agent on linux/amd64.
  r.Product = firstNonEmpty(r.Product, kNodeAgentProduct);
  r.OS = firstNonEmpty(r.OS, "linux");
  r.Arch = firstNonEmpty(r.Arch, "amd64");
  r.InstallType = firstNonEmpty(r.InstallType, kInstallTypeDocker);
  r.Channel = TrimSpace(r.Channel);
  r.ContainerName = firstNonEmpty(r.ContainerName, kNodeAgentProduct);
  r.BinaryPath = TrimSpace(r.BinaryPath);
  r.WindowsTaskName = TrimSpace(r.WindowsTaskName);
  r.SystemdUnitName = TrimSpace(r.SystemdUnitName);
  if (r.HealthTimeout.count() == 0) r.HealthTimeout = kDefaultHealthTimeout;
  return r;
}

base::Error UpdateRequest::Validate() const {
  // Checks run on a normalised copy, so whitespace-only settings count as missing and defaults are
  // already in place. The receiver itself is never changed.
  UpdateRequest r = Normalize();
  std::vector<std::string> missing;
  if (r.FabricRegistryRecordsJSON.empty()) missing.emplace_back("fabric-registry-records-json");
  // A state directory may stand in for the authority key and the node id, because
  // resolveUpdateRequest reads both from the identity file there. The cluster id has no such
  // fallback.
  if (r.ClusterAuthorityPublicKey.empty() && r.StateDir.empty()) {
    missing.emplace_back("cluster-authority-public-key-or-state-dir");
  }
  if (r.ClusterID.empty()) missing.emplace_back("cluster-id");
  if (r.NodeID.empty() && r.StateDir.empty()) missing.emplace_back("node-id-or-state-dir");
  // The install type decides which restart settings are required. A linux_binary request for the
  // host agent falls through to the container-name branch instead of needing a systemd unit.
  if (r.InstallType == kInstallTypeWindowsService) {
    if (r.BinaryPath.empty()) missing.emplace_back("binary-path");
    if (r.WindowsTaskName.empty()) missing.emplace_back("windows-task-name");
  } else if (r.InstallType == kInstallTypeLinuxBinary && r.Product != kHostAgentProduct) {
    if (r.BinaryPath.empty()) missing.emplace_back("binary-path");
    if (r.SystemdUnitName.empty()) missing.emplace_back("systemd-unit");
  } else if (r.ContainerName.empty()) {
    missing.emplace_back("container-name");
  }
  if (!missing.empty()) return base::Error::New("missing required update settings: " + base::Join(missing, ", "));
  // This check is reached only when nothing is missing, so a request with both faults reports the
  // missing settings.
  if (r.HealthTimeout.count() < 0) return base::Error::New("health timeout must not be negative");
  return {};
}

// Unlike Normalize, this changes the receiver in place and leaves Arch and the restart settings
// untouched.
void UpdateRequest::BinaryDefaults() {
  Product = firstNonEmpty(Product, kHostAgentProduct);
  InstallType = firstNonEmpty(InstallType, kInstallTypeLinuxBinary);
  OS = firstNonEmpty(OS, "linux");
}

// Settings the host-agent request lacks keep their zero values: preferred services, task and unit
// names, health and lock timeouts, and the production flag. BinaryPath is not copied; binaryPath
// supplies the executable separately.
UpdateRequest HostAgentUpdateRequest::updateRequest() const {
  UpdateRequest r;
  r.ClusterID = ClusterID;
  r.NodeID = NodeID;
  r.StateDir = StateDir;
  r.ClusterAuthorityPublicKey = ClusterAuthorityPublicKey;
  r.FabricRegistryRecordsJSON = FabricRegistryRecordsJSON;
  r.MeshRegion = MeshRegion;
  r.CurrentVersion = CurrentVersion;
  r.Arch = Arch;
  r.Channel = Channel;
  r.DryRun = DryRun;
  // The fixed product keeps the host agent's stored update state in its own file, separate from
  // the node agent's.
  r.Product = kHostAgentProduct;
  r.OS = firstNonEmpty(OS, "linux");
  r.InstallType = firstNonEmpty(InstallType, kInstallTypeLinuxBinary);
  r.ContainerName = kHostAgentServiceName;
  r.BinaryDefaults();
  return r;
}

std::string HostAgentUpdateRequest::binaryPath() const {
  return firstNonEmpty(BinaryPath, kDefaultHostAgentBinaryPath);
}

}  // namespace zel::hostagent
