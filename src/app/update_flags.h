// The request options of the update commands and the choice of the host
// manager that applies an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "app/fabric_flags.h"
#include "app/flags.h"
#include "hostagent/docker/docker.h"
#include "hostagent/linux/linux.h"
#include "hostagent/selfupdate/self_update.h"
#include "hostagent/update/update_loop.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"

namespace zel::app {

// The update commands may learn the node from its identity file.
inline const FabricFlagTexts kUpdateFabricTexts{
    .StateDirHelp = "Host path containing node-agent identity.json; used when node-id is not known yet.",
};

// registerUpdateFlags registers the request options of update and
// update-loop on fs. Each fills the like-named request field, except
// health-timeout-seconds, which lands in healthTimeoutSeconds for
// updateHealthTimeout after parsing.
// lockWaitSeconds, when given, registers -lock-wait-seconds too.
void registerUpdateFlags(FlagSet& fs, hostagent::UpdateRequest* request, int64_t* healthTimeoutSeconds,
                         int64_t* lockWaitSeconds = nullptr);

// updateHealthTimeout turns whole seconds into the request's duration,
// saturating instead of overflowing for absurd values.
std::chrono::nanoseconds updateHealthTimeout(int64_t seconds);

enum class UpdateHostManager { Docker, Linux, Windows };

// updateInstallTypes is the install-type table: an install type, compared
// exactly, selects a host manager: "linux_binary" the Linux manager,
// "windows_service" the Windows manager.
const std::map<std::string, UpdateHostManager>& updateInstallTypes();
// selectUpdateHostManager looks the install type up; any type without an
// entry, "docker" included, selects the Docker manager.
UpdateHostManager selectUpdateHostManager(const std::string& installType);

// updateDryRunLines is what update -dry-run prints for a verified plan: the
// plan line, and the artifact line when the plan has an artifact.
std::string updateDryRunLines(const hostagent::NodeUpdatePlan& plan);

// updateResultLine is what update prints after an attempt.
std::string updateResultLine(const hostagent::UpdateResult& result);

// The loop options of update-loop. The mesh site, locality and NAT group
// options are what the updater unit passes along with the region; the
// Docker update takes them from the running container instead, so they are
// accepted and otherwise unused.
struct UpdateLoopOptions {
  int64_t IntervalSeconds = 0;
  int64_t InitialDelaySeconds = 0;
  double Jitter = 0;
  int64_t MaxRuns = 0;
  bool StopOnError = false;
  bool HostAgentUpdateStatusEnabled = false;
  std::string HostAgentCurrentVersion{};
  std::string HostAgentBinaryPath{};
  std::string MeshSiteID{};
  std::string MeshLocalityGroupID{};
  std::string MeshNATGroupID{};
};
void registerUpdateLoopFlags(FlagSet& fs, UpdateLoopOptions* options);

// hostAgentUpdateRequestFor is the base request of the loop's host-agent
// attempts; never a dry run.
hostagent::HostAgentUpdateRequest hostAgentUpdateRequestFor(const hostagent::UpdateRequest& request,
                                                            const UpdateLoopOptions& options);
// updateLoopConfigFor puts the request and the loop options together.
hostagent::UpdateLoopConfig updateLoopConfigFor(const hostagent::UpdateRequest& request,
                                                const UpdateLoopOptions& options);

// hostAgentUpdaterFor is the host-agent attempt of the update loop: the
// manager's own self-update (the manager must outlive the loop).
hostagent::HostAgentUpdaterFunc hostAgentUpdaterFor(hostagent::HostAgentUpdater& manager);

}  // namespace zel::app
