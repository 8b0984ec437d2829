// What the Docker host and the host monitor share of a node-agent container:
// whether it exists, how it runs, the settle check that proves it, and the
// repair of a replace that was interrupted. Both heal the same container, so
// both must repair it the same way; neither includes the other.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"

namespace zel::hostagent {

// isNoSuchContainerError tells a missing container from other Docker failures.
bool isNoSuchContainerError(const base::Error& err);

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
std::string asideContainerName(std::string_view name);
// isAsideContainerName holds for a name that ends in the aside suffix: such a
// container belongs to an update, and nothing else may start or remove it.
bool isAsideContainerName(std::string_view name);

// The replace marker: a small file in the node's state directory, written and
// synced before the running container is stopped and removed once the
// replace has ended in a known state. Found by a later holder of the update
// lock, it is the evidence that a replace was interrupted, and so tells a
// container the update stopped from one an operator stopped.
inline constexpr char kReplaceMarkerFileName[] = "docker-replace.json";

// writeReplaceMarker records that a replace of name begins. A blank stateDir
// has no marker (and no lock): nothing is written and there is no error.
base::Error writeReplaceMarker(std::string_view stateDir, std::string_view name);
// removeReplaceMarker forgets the marker; a missing one is no error.
base::Error removeReplaceMarker(std::string_view stateDir);
// replaceMarkerNames holds when the marker of stateDir exists, parses and
// names this container; a marker that does not parse counts as absent.
bool replaceMarkerNames(std::string_view stateDir, std::string_view name);
// replaceMarkerContainer is the container the marker names, trimmed; empty
// when there is none or it does not parse.
std::string replaceMarkerContainer(std::string_view stateDir);

// What a repair did, for the update's line and the monitor's action.
struct ReplaceRepair {
  // Outcome is empty when there was nothing to repair, else one of
  // "restored_previous_container", "kept_new_container",
  // "started_stopped_container".
  std::string Outcome{};
  // Said is the one line that tells it.
  std::string Said{};
};

// ContainerAndAside is what one `docker inspect` of a container and its aside
// name tells: the container's inspect element when it exists, and whether a
// previous container waits aside.
struct ContainerAndAside {
  std::optional<base::json::Value> Current{};
  bool AsideExists = false;
};

// inspectContainerAndAside asks the engine about name and its aside name in
// one `docker inspect --type container NAME NAME-zel-previous`. Docker exits
// non-zero when either is missing yet still prints the ones it found; only
// an error that is not about a missing container (the engine cannot answer),
// or output that is not the inspect array, fails. Elements are told apart by
// their Name, so an image that happens to carry a name is never taken for
// the container.
base::Result<ContainerAndAside> inspectContainerAndAside(const base::Context& ctx, base::CommandRunner& runner,
                                                         const std::string& docker, const std::string& name);

// interruptedReplaceEvident holds when a replace of name looks interrupted:
// a container waits aside, or the marker names it. It is the cheap look a
// caller takes before it waits for the update lock; an engine that cannot
// answer counts as nothing to repair.
bool interruptedReplaceEvident(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                               std::string_view stateDir, const std::string& name);

// repairInterruptedReplace finishes what an interrupted replace of name left;
// the caller holds the node's update lock. With a container aside and none
// under name, the previous one is put back and started; with both, the new
// one stays only if it proves healthy now, else the previous one is put back.
// With nothing aside but the marker naming name, a stopped container under
// name is started again (the attempt died between its stop and its rename).
// The marker goes once the repair is done; on failure it stays, and so does
// whatever was not yet put right, for the next run.
base::Error repairInterruptedReplace(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                     std::string_view stateDir, const std::string& name, ReplaceRepair* done);
// This repairInterruptedReplace starts from what inspectContainerAndAside
// already told (seen; its error: the engine cannot answer, nothing is
// repaired), so a node with nothing aside and no marker costs no docker call.
// A done->Outcome that is not empty means the containers changed: what was
// seen before no longer holds.
base::Error repairInterruptedReplace(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                     std::string_view stateDir, const std::string& name,
                                     const base::Result<ContainerAndAside>& seen, ReplaceRepair* done);

}  // namespace zel::hostagent
