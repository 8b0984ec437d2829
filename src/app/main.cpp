#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "app/commands.h"

namespace zel::app {
namespace {

// A command whose subsystem is not part of this build fails plainly.
template <const char* Name>
base::Error notBuilt(const base::Context&, const Args&) {
  return base::Error::New(std::string(Name) + " is not available in this build yet");
}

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

// SignalWatcher turns the first SIGINT/SIGTERM into cancellation and absorbs
// later ones until the command returns. The signals are blocked in every
// thread and taken with sigwait, so no handler runs at an awkward moment.
class SignalWatcher {
 public:
  explicit SignalWatcher(base::Context ctx) : ctx_(std::move(ctx)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stopping_.load()) return;
        ctx_.Cancel();  // later signals cancel nothing new: absorbed
      }
    });
  }
  ~SignalWatcher() {
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  base::Context ctx_;
  sigset_t set_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {kInstall, runInstall},
      {kInstallWindows, runInstallWindows},
      {kInstallLinux, runInstallLinux},
      {kInstallUpdater, runInstallUpdater},
      {kUpdateHostAgent, notBuilt<kUpdateHostAgent>},
      {kUpdateHostAgentLoop, notBuilt<kUpdateHostAgentLoop>},
      {kMonitorLoop, notBuilt<kMonitorLoop>},
      {kMonitorOnce, notBuilt<kMonitorOnce>},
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
  // Log lines are bare: the message and a newline on standard error.
  std::ios::sync_with_stdio(true);
  applyStagedSelfUpdate();
  if (argc < 2) {
    std::cerr << UsageText() << std::flush;
    return 2;
  }
  base::Context root = base::Context::Background().WithCancel();
  const Command* cmd = nullptr;
  for (const auto& c : Commands()) {
    if (argv[1] == std::string(c.name)) cmd = &c;
  }
  if (!cmd) {
    std::cerr << UsageText() << std::flush;
    return 2;
  }
  Args args(argv + 2, argv + argc);
  base::Error err;
  {
    SignalWatcher watcher(root);
    err = cmd->run(root, args);
    std::cout << std::flush;
  }
  if (err) {
    std::cerr << cmd->name << " failed: " << err.message() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace zel::app
