// The node-agent settings that install-linux and install-windows share.
#pragma once

#include <string>

#include "app/flags.h"
#include "hostagent/config/config.h"

namespace zel::app {

// registerNativeNodeFlags adds the node agent's runtime options of a native
// install to fs, with their environment defaults; meshRegionDefault is the
// region hint when ZEL_MESH_REGION is not set.
void registerNativeNodeFlags(FlagSet& fs, hostagent::RuntimeConfig& rc, const std::string& meshRegionDefault);

}  // namespace zel::app
