// The request options of the update commands and the choice of the host
// manager that applies an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "app/flags.h"
#include "hostagent/update/update_plan.h"
#include "hostagent/update/update_request.h"

namespace zel::app {

// registerUpdateFlags registers the request options of update and
// update-loop on fs. Each fills the like-named request field, except
// health-timeout-seconds, which lands in healthTimeoutSeconds for
// updateHealthTimeout after parsing.
void registerUpdateFlags(FlagSet& fs, hostagent::UpdateRequest* request, int64_t* healthTimeoutSeconds);

// updateHealthTimeout turns whole seconds into the request's duration,
// saturating instead of overflowing for absurd values.
std::chrono::nanoseconds updateHealthTimeout(int64_t seconds);

enum class UpdateHostManager { Docker, Linux, Windows };

// updateInstallTypes is the install-type table: an install type, compared
// exactly, selects a host manager. The Linux and Windows managers enter
// "linux_binary" and "windows_service" when they are built; until then the
// table is empty.
const std::map<std::string, UpdateHostManager>& updateInstallTypes();
// selectUpdateHostManager looks the install type up; any type without an
// entry, "docker" included, selects the Docker manager.
UpdateHostManager selectUpdateHostManager(const std::string& installType);

// updateDryRunLines is what update -dry-run prints for a verified plan: the
// plan line, and the artifact line when the plan has an artifact.
std::string updateDryRunLines(const hostagent::NodeUpdatePlan& plan);

}  // namespace zel::app
