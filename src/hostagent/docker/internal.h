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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"
#include "hostagent/config/config.h"
#include "hostagent/config/internal.h"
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

// isNoSuchContainerError tells a missing container from other Docker failures.
bool isNoSuchContainerError(const base::Error& err);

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

// containerExists tells a missing container (false) from a failing Docker
// (the error); a blank name fails with "container name is required".
base::Result<bool> containerExists(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                   const std::string& name);

// What `docker inspect --format` tells of a container's run: ContainerRunState
// holds it; a field Docker leaves out reads as empty or false.
struct ContainerRunState {
  bool Running = false;
  bool Restarting = false;
  std::string RestartCount{};
  std::string StartedAt{};
  std::string ID{};
};
ContainerRunState parseContainerRunState(std::string_view output);
base::Result<ContainerRunState> inspectContainerRunState(const base::Context& ctx, base::CommandRunner& runner,
                                                         const std::string& docker, const std::string& name);

// A container stays up for this long, or half of what is left of the health
// timeout when that is less, before it counts as healthy.
inline constexpr std::chrono::seconds kHealthSettleTime{3};

// waitContainerRunning checks once a second until the container runs and is
// not restarting, or the timeout has passed, then fails with the last inspect
// error, "container %q is restarting" or "container %q is not running". A
// running container must then keep its start time, restart count and id over
// the settle time, or the check fails ("... restarted while it was being
// checked", "... exited ...", "... was replaced ..."). It returns the
// context's error when that ends first.
base::Error waitContainerRunning(const base::Context& ctx, base::CommandRunner& runner,
                                 std::chrono::nanoseconds timeout, const std::string& docker, const std::string& name);

// While an update replaces a container, the previous one waits, stopped,
// under its name plus this suffix until its successor is proven.
inline constexpr std::string_view kAsideSuffix = "-zel-previous";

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
std::string asideContainerName(std::string_view name);

// repairInterruptedReplace finishes what an interrupted replace of name left:
// with a container aside and none under name, the previous one is put back
// and started; with both, the new one stays only if it proves healthy now,
// else the previous one is put back. *said is the one line that tells what
// was done (empty when nothing was).
base::Error repairInterruptedReplace(const base::Context& ctx, DockerManager& manager, const std::string& name,
                                     std::string* said);

// replaceContainerKeepingPrevious re-creates config.ContainerName from
// config: the image must be present; the running container is stopped and
// put aside, the new one started and checked, and only then is the previous
// one removed. On any failure the previous one is put back. The replace runs
// on a context of its own once started.
base::Error replaceContainerKeepingPrevious(const base::Context& ctx, DockerManager& manager,
                                            const RuntimeConfig& config, std::chrono::nanoseconds healthTimeout,
                                            InstallResult* installed);
// restoreAsideContainer removes the container under name (if any) and puts
// the one aside back under its name, started.
base::Error restoreAsideContainer(const base::Context& ctx, DockerManager& manager, const std::string& name);

// rewriteDockerControlPlaneRuntime re-creates the container on its own image
// when the plan carries registry records other than the container's; it
// reports whether it did.
base::Result<bool> rewriteDockerControlPlaneRuntime(const base::Context& ctx, DockerManager& manager,
                                                    const UpdateRequest& request, const NodeUpdatePlan& plan);

// artifactImage is the image an artifact names: its metadata "image", else
// "product:version" for a docker artifact; empty when neither gives one.
std::string artifactImage(const ReleaseArtifact& artifact);
// dockerArtifactImage is the image an update plan installs; product is the
// request's product (blank: the plan's).
std::string dockerArtifactImage(const NodeUpdatePlan& plan, std::string_view product);
// artifactDockerVPNGatewayEnabled reads docker_vpn_gateway_enabled or
// vpn_gateway_enabled from the artifact's metadata object.
bool artifactDockerVPNGatewayEnabled(const ReleaseArtifact& artifact);

// dockerUpdateHealthTimeout is how long to wait for the new container: the
// plan's health window replaces the default of 30 seconds, never a timeout
// given on purpose.
std::chrono::nanoseconds dockerUpdateHealthTimeout(std::chrono::nanoseconds requested, const NodeUpdatePlan& plan);

}  // namespace zel::hostagent
