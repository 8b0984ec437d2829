// The commands of the executable. Each takes the arguments after its name
// and the run's cancellation context, writes its result lines to standard
// output, and returns an error for the failure line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zel::app {

using Args = std::vector<std::string>;
using CommandFunc = base::Error (*)(const base::Context& ctx, const Args& args);

struct Command {
  const char* name;
  CommandFunc run;
};

// The command table in the order of the usage text.
const std::vector<Command>& Commands();
std::string UsageText();

// How long status waits for Docker to answer.
inline constexpr std::chrono::seconds kStatusTimeout{30};

base::Error runStatus(const base::Context& ctx, const Args& args);
// runStatusWithin is status with another time limit (tests).
base::Error runStatusWithin(const base::Context& ctx, const Args& args, std::chrono::seconds timeout);
base::Error runInstall(const base::Context& ctx, const Args& args);
base::Error runInstallUpdater(const base::Context& ctx, const Args& args);
base::Error runInstallLinux(const base::Context& ctx, const Args& args);
base::Error runInstallWindows(const base::Context& ctx, const Args& args);
base::Error runUpdate(const base::Context& ctx, const Args& args);
base::Error runUpdateLoop(const base::Context& ctx, const Args& args);
base::Error runMonitorOnce(const base::Context& ctx, const Args& args);
base::Error runMonitorLoop(const base::Context& ctx, const Args& args);
base::Error runUpdateHostAgent(const base::Context& ctx, const Args& args);
base::Error runUpdateHostAgentLoop(const base::Context& ctx, const Args& args);

// applyStagedSelfUpdate swaps in "<exe>.next" when it exists; silent on failure.
void applyStagedSelfUpdate();
// stagedSwap does the swap for a given executable path (tests call it directly).
void stagedSwap(const std::string& exe);

}  // namespace zel::app
