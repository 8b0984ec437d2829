// The Docker host's parts that only its own files and the tests use: the
// install's device, state directory and artifact steps, and the steps of a
// node-agent update: reading the running container back into a
// RuntimeConfig, finding the container when its name moved, waiting for the
// new one to run, rolling back, and the names and flags taken from an update
// artifact. DockerManager::ApplyUpdate strings the update steps together.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"
#include "hostagent/config/config.h"
#include "hostagent/config/internal.h"
#include "hostagent/container/container.h"
#include "hostagent/docker/docker.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"

namespace zel::hostagent {

// ensureHostTunDeviceAt does what ensureHostTunDevice does for another
// device path (tests).
base::Error ensureHostTunDeviceAt(const base::Context& ctx, base::CommandRunner& runner, const std::string& device);

// PrepareStateDir creates a host state directory (not a Docker volume name)
// readable only by its owner, and takes group and world write access away
// from an existing one: it holds the identity file that pins the cluster
// authority.
base::Error PrepareStateDir(std::string_view stateDir);

// isAccessDenied holds for permission failures that a chmod may meet on
// file systems that do not allow it.
bool isAccessDenied(const base::Error& err);

// The parts of one `docker inspect NAME` element that the update reads.
struct DockerDevice {
  std::string PathOnHost{};
  std::string PathInContainer{};
  std::string CgroupPermissions{};
};
struct DockerMount {
  std::string Source{};
  std::string Destination{};
};
struct DockerInspectRecord {
  std::string ID{};           // Id
  std::string Image{};        // Image: the image id
  std::string ConfigImage{};  // Config.Image: the image as configured
  std::vector<std::string> Env{};
  std::vector<std::pair<std::string, std::string>> Labels{};  // Config.Labels
  bool Privileged = false;
  std::string NetworkMode{};
  std::vector<std::string> CapAdd{};
  std::vector<DockerDevice> Devices{};
  std::string RestartPolicyName{};
  std::vector<DockerMount> Mounts{};
  bool Running = false;
};

// decodeDockerInspect reads the output of `docker inspect NAME`: a JSON array
// whose first element is the container. Missing keys read as empty; output
// that is not JSON, not an array of objects, or has a key of the wrong type
// fails with the decoder's error; an empty array fails with
// "container %q not found".
base::Result<DockerInspectRecord> decodeDockerInspect(std::string_view output, std::string_view name);

// dockerEnvMap splits KEY=VALUE entries at the first "="; entries without
// one are skipped and a later duplicate key wins.
std::vector<std::pair<std::string, std::string>> dockerEnvMap(const std::vector<std::string>& env);
// dockerEnvFlag is true for 1, y, on, yes and true (trimmed, any case).
bool dockerEnvFlag(std::string_view value);
// dockerEnvInt reads a whole signed decimal number; anything else is 0.
int64_t dockerEnvInt(std::string_view value);

// runtimeConfigFromInspect builds the normalised config a container runs
// with from its inspect record; name is the container name asked for.
RuntimeConfig runtimeConfigFromInspect(const DockerInspectRecord& record, std::string_view name);

// dockerInspectHasVPNGatewayRuntime holds for a privileged container or one
// with NET_ADMIN added that also has /dev/net/tun mapped.
bool dockerInspectHasVPNGatewayRuntime(const DockerInspectRecord& record);

// runtimeConfigFromContainer inspects the named container and reads it back;
// the docker error or the decoding error is returned as is.
base::Error runtimeConfigFromContainer(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                       const std::string& name, DockerInspectRecord* record, RuntimeConfig* config);

// dockerUpdateRequestNodeNameCandidates lists, without duplicates, the node
// names a container of this request may carry: the state directory's last
// element, the container name, and the container name without one of the
// known prefixes (also with "_" turned into "-").
std::vector<std::string> dockerUpdateRequestNodeNameCandidates(const UpdateRequest& request);
// dockerRuntimeMatchesAnyNodeName compares the config's node name with the
// candidates, ignoring letter case.
bool dockerRuntimeMatchesAnyNodeName(const std::vector<std::string>& candidates, const RuntimeConfig& config);

// findRuntimeConfigForUpdateRequest looks through every container for the
// first whose node name matches a candidate; it fails with
// "no matching ZEL node-agent container found".
base::Error findRuntimeConfigForUpdateRequest(const base::Context& ctx, base::CommandRunner& runner,
                                              const std::string& docker, const UpdateRequest& request,
                                              DockerInspectRecord* record, RuntimeConfig* config);

// reconcileDockerUpdateRequest lets the running container's settings outrank
// the options: cluster, state directory, container name, region, registry
// records, version and node id. When no container is found the request comes
// back unchanged. inspected, when given, receives the container read
// (left empty when none was found).
UpdateRequest reconcileDockerUpdateRequest(const base::Context& ctx, base::CommandRunner& runner,
                                           const std::string& docker, const UpdateRequest& request,
                                           DockerInspectRecord* inspected = nullptr);

// reconcileDockerUpdateRequestFrom does what reconcileDockerUpdateRequest
// does with the container already read: found is the record of
// request.ContainerName (null when there is none; the other containers are
// then looked through).
UpdateRequest reconcileDockerUpdateRequestFrom(const base::Context& ctx, base::CommandRunner& runner,
                                               const std::string& docker, const UpdateRequest& request,
                                               const DockerInspectRecord* found, DockerInspectRecord* inspected);

// AsideReplace is one replace of a node-agent container that keeps the
// previous one aside, stopped, until its successor is proven: the update's
// and the registry-record refresh's alike. The steps that touch the
// containers run on a context of their own (CriticalSection), so a signal
// cannot leave the node without a node agent; the replace marker in
// stateDir tells a later run that one was interrupted.
class AsideReplace {
 public:
  AsideReplace(DockerManager& manager, std::string stateDir, std::string name)
      : manager_(manager), stateDir_(std::move(stateDir)), name_(std::move(name)) {}

  // SetAsideAndStart writes the replace marker, stops the running container,
  // renames it aside and runs config in its place (config.Replace is forced:
  // an enrolled node needs no join token). A cancelled ctx begins nothing. A
  // stop that fails leaves the marker for the repair; a rename that fails
  // starts the running container again and returns the rename's error. A
  // container already aside is never removed: the rename onto its name fails.
  // After a failed run the previous container is still aside: Restore or
  // Keep decides.
  base::Error SetAsideAndStart(const base::Context& ctx, const RuntimeConfig& config, InstallResult* installed);
  // Prove waits up to timeout for the new container to run and stay up
  // (waitContainerRunning, on ctx); proven, the previous one goes. Its error
  // leaves the previous one aside.
  base::Error Prove(const base::Context& ctx, std::chrono::nanoseconds timeout);
  // Restore removes the new container (if any) and puts the previous one
  // back under its name, started. Keep removes the previous one instead,
  // when the signed plan forbids going back. Both do nothing when nothing is
  // aside, and keep the marker when they fail.
  base::Error Restore();
  base::Error Keep();
  bool Aside() const { return aside_; }

 private:
  DockerManager& manager_;
  std::string stateDir_;
  std::string name_;
  bool aside_ = false;
};

// The labels an update gives the container it creates: the version and the
// artifact digest it was made for. A label changes nothing the container
// does; it lets the next attempt read what runs from the container itself.
inline constexpr char kVersionLabel[] = "zel.node-agent.version";
inline constexpr char kArtifactDigestLabel[] = "zel.artifact.sha256";

// updateLabelArgs are the "--label" run arguments for that version and
// digest; none when either is blank.
std::vector<std::string> updateLabelArgs(std::string_view version, std::string_view sha256);
// labelsOf are the update labels of an inspected container, as run
// arguments that carry them over to its re-creation.
std::vector<std::string> labelsOf(const DockerInspectRecord& record);

// replaceContainerKeepingPrevious re-creates config.ContainerName from
// config with an AsideReplace: the image must be present, and on any failure
// the previous container is put back (a failed restore is added to the
// error).
base::Error replaceContainerKeepingPrevious(const base::Context& ctx, DockerManager& manager, std::string_view stateDir,
                                            const RuntimeConfig& config, std::chrono::nanoseconds healthTimeout,
                                            InstallResult* installed);

// rewriteDockerControlPlaneRuntime re-creates the container on its own image
// when the plan carries registry records other than the container's; it
// reports whether it did.
base::Result<bool> rewriteDockerControlPlaneRuntime(const base::Context& ctx, DockerManager& manager,
                                                    const UpdateRequest& request, const NodeUpdatePlan& plan);
// This one compares with the container's record already read.
base::Result<bool> rewriteDockerControlPlaneRuntime(const base::Context& ctx, DockerManager& manager,
                                                    const UpdateRequest& request, const NodeUpdatePlan& plan,
                                                    const DockerInspectRecord& record);

// artifactImage is the image an artifact names: its metadata "image", else
// "product:version" for a docker artifact; empty when neither gives one.
std::string artifactImage(const ReleaseArtifact& artifact);
// dockerArtifactImage is the image an update plan installs; product is the
// request's product (blank: the plan's).
std::string dockerArtifactImage(const NodeUpdatePlan& plan, std::string_view product);
// artifactDockerVPNGatewayEnabled reads docker_vpn_gateway_enabled or
// vpn_gateway_enabled from the artifact's metadata object. The metadata is
// not signed, so the update never grants the privileges on its word: the
// new container has them only when the running one has.
bool artifactDockerVPNGatewayEnabled(const ReleaseArtifact& artifact);

// dockerLoadedImages are the image names ("Loaded image: NAME:TAG") and ids
// ("Loaded image ID: sha256:...") that `docker load` says it loaded, in
// its order; other lines are ignored.
std::vector<std::string> dockerLoadedImages(std::string_view output);

// kMaxPlanHealthWindow bounds the health window a plan may ask for, so an
// unsigned number cannot hold the attempt (and the node's update lock) for
// longer.
inline constexpr std::chrono::minutes kMaxPlanHealthWindow{10};
// dockerUpdateHealthTimeout is how long to wait for the new container: the
// plan's health window, at most kMaxPlanHealthWindow, replaces the default
// of 30 seconds, never a timeout given on purpose.
std::chrono::nanoseconds dockerUpdateHealthTimeout(std::chrono::nanoseconds requested, const NodeUpdatePlan& plan);

}  // namespace zel::hostagent
