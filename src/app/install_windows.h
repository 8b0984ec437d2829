// install-windows: the node agent as a program the task scheduler starts.
#pragma once

#include "app/commands.h"
#include "base/error.h"
#include "hostagent/windows/windows.h"

namespace zel::app {

// parseInstallWindows reads the options (and the join bundle they name) into
// the install configuration; the bundle's profile replaces every node
// setting, the command line keeps the dry run, the updater settings and a
// non-blank startup mode.
base::Result<hostagent::WindowsInstallConfig> parseInstallWindows(const Args& args);

}  // namespace zel::app
