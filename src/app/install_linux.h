// install-linux: the node agent as a native program under systemd.
#pragma once

#include "app/commands.h"
#include "base/error.h"
#include "hostagent/linux/linux.h"

namespace zel::app {

// parseInstallLinux reads the options (and the join bundle they name) into
// the install configuration; the bundle's profile replaces every node
// setting, the command line keeps the dry run, the updater settings and a
// non-blank startup mode.
base::Result<hostagent::LinuxInstallConfig> parseInstallLinux(const Args& args);

}  // namespace zel::app
