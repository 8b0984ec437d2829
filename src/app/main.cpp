#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "app/app.h"
#include "app/commands.h"
#include "app/signals.h"
#include "base/output.h"
#include "base/version.h"
#include "mesh/fabric_quic_transport.h"

namespace zel::app {
namespace {

constexpr char kInstall[] = "install";
constexpr char kInstallWindows[] = "install-windows";
constexpr char kInstallLinux[] = "install-linux";
constexpr char kInstallUpdater[] = "install-updater";
constexpr char kUpdateHostAgent[] = "update-host-agent";
constexpr char kUpdateHostAgentLoop[] = "update-host-agent-loop";
constexpr char kMonitorLoop[] = "monitor-loop";
constexpr char kMonitorOnce[] = "monitor-once";
constexpr char kUpdate[] = "update";
constexpr char kUpdateLoop[] = "update-loop";

// The command running, for the line an allocation failure ends it with.
const char* running = nullptr;
std::terminate_handler previousTerminate = nullptr;

// An allocation failure ends the command with its failure line instead of an
// abort, on whichever thread it happens: nothing in the agent catches one. In
// the release build the agent's code has no unwind tables, so the failure
// comes here straight from where it was raised, with nothing it held freed
// or unlocked: the line is written without allocating and the process ends
// without running exit handlers. The exception's type is asked for by name,
// since that build has neither try blocks nor typeid.
bool isAllocationFailure(const std::type_info* type) {
  if (type == nullptr) return false;
  const std::string_view name = type->name();
  return name == "St9bad_alloc" || name == "St20bad_array_new_length";
}

[[noreturn]] void onTerminate() {
  if (isAllocationFailure(abi::__cxa_current_exception_type())) {
    base::Output& out = base::Stderr();
    (void)out.Write(running);
    (void)out.Write(" failed: out of memory\n");
    std::_Exit(1);
  }
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

// The version is asked for as an option of the program rather than a
// command, with one dash or two like every other option.
bool isVersionRequest(const std::string& arg) { return arg == "-version" || arg == "--version"; }

// The commands whose work goes through the fabric.
bool speaksFabric(std::string_view name) {
  return name == kUpdate || name == kUpdateLoop || name == kUpdateHostAgent || name == kUpdateHostAgentLoop;
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {kInstall, runInstall},
      {kInstallWindows, runInstallWindows},
      {kInstallLinux, runInstallLinux},
      {kInstallUpdater, runInstallUpdater},
      {kUpdateHostAgent, runUpdateHostAgent},
      {kUpdateHostAgentLoop, runUpdateHostAgentLoop},
      {kMonitorLoop, runMonitorLoop},
      {kMonitorOnce, runMonitorOnce},
      {kUpdate, runUpdate},
      {kUpdateLoop, runUpdateLoop},
      {"status", runStatus},
  };
  return kCommands;
}

std::string UsageText() {
  return "usage:\n"
         "  zel-host-agent install -join-bundle FILE [docker options]\n"
         "  zel-host-agent install-windows -join-bundle FILE [windows options]\n"
         "  zel-host-agent install-linux -join-bundle FILE [linux/systemd options]\n"
         "  zel-host-agent install-updater -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR "
         "-container-name NAME\n"
         "  zel-host-agent update-host-agent -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR\n"
         "  zel-host-agent update-host-agent-loop -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR\n"
         "  zel-host-agent monitor-loop -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR "
         "--watch-container NAME\n"
         "  zel-host-agent monitor-once -fabric-registry-records-json JSON -cluster-id ID -state-dir DIR "
         "--watch-container NAME\n"
         "  zel-host-agent update -fabric-registry-records-json JSON -cluster-id ID -node-id ID [-container-name "
         "NAME]\n"
         "  zel-host-agent update-loop -fabric-registry-records-json JSON -cluster-id ID -node-id ID "
         "[-container-name NAME]\n"
         "  zel-host-agent status [-container-name NAME]\n";
}

int Main(int argc, char** argv) {
  applyStagedSelfUpdate();
  if (argc < 2) {
    (void)base::Stderr().Write(UsageText());
    return 2;
  }
  if (isVersionRequest(argv[1])) {
    if (base::Error err = base::Stdout().Write(std::string(base::BuildVersion()) + "\n")) {
      (void)base::Stderr().Write(std::string(argv[1]) + " failed: " + err.message() + "\n");
      return 1;
    }
    return 0;
  }
  base::Context root = base::Context::Background().WithCancel();
  const Command* cmd = nullptr;
  for (const auto& c : Commands()) {
    if (argv[1] == std::string(c.name)) cmd = &c;
  }
  if (!cmd) {
    (void)base::Stderr().Write(UsageText());
    return 2;
  }
  running = cmd->name;
  previousTerminate = std::set_terminate(onTerminate);
  Args args(argv + 2, argv + argc);
  base::Error err;
  {
    SignalWatcher watcher(root);
    // Opening the QUIC and TLS libraries is the longest step before a
    // command's first dial: it starts now, beside everything else (after
    // the watcher, so that its thread has the signals blocked too).
    std::optional<mesh::QUICLibraryPreload> preload;
    if (speaksFabric(cmd->name)) preload.emplace();
    err = cmd->run(root, args);
  }
  if (err) {
    (void)base::Stderr().Write(std::string(cmd->name) + " failed: " + err.message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace zel::app
