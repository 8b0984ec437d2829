// update-loop: node-agent update attempts on an interval, the process the
// updater unit runs.

#include "app/commands.h"
#include "app/env.h"
#include "app/fabric_flags.h"
#include "app/flags.h"
#include "app/update_flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/docker/docker.h"
#include "hostagent/linux/linux.h"
#include "hostagent/windows/windows.h"
#include "state/state.h"

namespace zel::app {

using hostagent::UpdateRequest;

// These options share the FlagSet with registerUpdateFlags. Define replaces a flag of the same
// name, so a clash would leave the earlier target holding only its default.
void registerUpdateLoopFlags(FlagSet& fs, UpdateLoopOptions* o) {
  fs.Int("interval-seconds", &o->IntervalSeconds, getenvInt("ZEL_UPDATE_INTERVAL_SECONDS", 120),
         "Seconds between emergency rescue update plan polls. Update-service/heartbeat hints trigger normal runs.");
  // The first poll here comes at once by default, unlike the 45 seconds of update-host-agent-loop.
  fs.Int("initial-delay-seconds", &o->InitialDelaySeconds, getenvInt("ZEL_UPDATE_INITIAL_DELAY_SECONDS", 0),
         "Seconds to wait before the first poll.");
  fs.Float("jitter", &o->Jitter, getenvFloat("ZEL_UPDATE_JITTER", 0.15),
           "Fractional random jitter for interval and initial delay, 0..1.");
  fs.Int("max-runs", &o->MaxRuns, getenvInt("ZEL_UPDATE_MAX_RUNS", 0),
         "Maximum loop iterations. Use 0 to run until stopped.");
  fs.Bool("stop-on-error", &o->StopOnError, getenvBool("ZEL_UPDATE_STOP_ON_ERROR", false),
          "Stop the loop after the first failed update attempt.");
  // On unless the variable reads as false; the host agent's update status then rides along with
  // each loop run.
  fs.Bool("host-agent-update-status-enabled", &o->HostAgentUpdateStatusEnabled,
          getenvBool("ZEL_HOST_AGENT_UPDATE_STATUS_ENABLED", true),
          "Also poll/report zel-host-agent update status from this loop.");
  fs.String("host-agent-current-version", &o->HostAgentCurrentVersion,
            getenv("ZEL_HOST_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Initial zel-host-agent version: reported until a stored update or this executable's own version proves "
            "what runs.");
  fs.String("host-agent-binary-path", &o->HostAgentBinaryPath,
            getenv("ZEL_HOST_AGENT_BINARY_PATH", "/usr/local/bin/zel-host-agent"),
            "zel-host-agent binary path used for host-agent update status.");
  // Passed by the updater unit beside mesh-region; the running container's
  // own settings are what an update carries over.
  fs.String("mesh-site-id", &o->MeshSiteID, getenv("ZEL_MESH_SITE_ID", ""),
            "Mesh site ID of the node; accepted for the updater unit, the container's settings are used.");
  fs.String("mesh-locality-group-id", &o->MeshLocalityGroupID, getenv("ZEL_MESH_LOCALITY_GROUP_ID", ""),
            "Mesh locality group ID of the node; accepted for the updater unit, the container's settings are used.");
  fs.String("mesh-nat-group-id", &o->MeshNATGroupID, getenv("ZEL_MESH_NAT_GROUP_ID", ""),
            "Mesh NAT group ID of the node; accepted for the updater unit, the container's settings are used.");
}

// Derives the host agent's request from the node agent's. Fabric settings and channel are copied,
// and empty OS or Arch become linux and amd64. A Windows service install maps to "windows_binary";
// every other install type, Docker included, maps to the Linux binary. Dry run and restarts are
// forced off, so the loop applies updates and leaves service restarts out.
hostagent::HostAgentUpdateRequest hostAgentUpdateRequestFor(const UpdateRequest& request,
                                                            const UpdateLoopOptions& options) {
  hostagent::HostAgentUpdateRequest r;
  copyFabricSettings(request, r);
  r.CurrentVersion = options.HostAgentCurrentVersion;
  r.Channel = request.Channel;
  r.OS = hostagent::firstNonEmpty(request.OS, "linux");
  r.Arch = hostagent::firstNonEmpty(request.Arch, "amd64");
  r.InstallType = request.InstallType == hostagent::kInstallTypeWindowsService ? "windows_binary"
                                                                               : hostagent::kInstallTypeLinuxBinary;
  r.BinaryPath = options.HostAgentBinaryPath;
  r.DryRun = false;
  r.RestartService = "";
  r.RestartAfterApply = false;
  return r;
}

hostagent::UpdateLoopConfig updateLoopConfigFor(const UpdateRequest& request, const UpdateLoopOptions& options) {
  hostagent::UpdateLoopConfig config;
  config.Request = request;
  // Seconds become durations only here; options keeps the raw integers.
  config.Interval = updateHealthTimeout(options.IntervalSeconds);
  config.InitialDelay = updateHealthTimeout(options.InitialDelaySeconds);
  config.Jitter = options.Jitter;
  config.MaxRuns = options.MaxRuns;
  config.StopOnError = options.StopOnError;
  config.HostAgentUpdateEnabled = options.HostAgentUpdateStatusEnabled;
  config.HostAgentUpdateRequest = hostAgentUpdateRequestFor(request, options);
  config.Logf = [](const std::string& line) { (void)base::Stdout().Write(line + "\n"); };
  return config;
}

// The returned function holds manager by reference, so it must not be called after manager is
// destroyed. runUpdateLoop keeps selfUpdate alive until the chosen RunUpdateLoop returns.
hostagent::HostAgentUpdaterFunc hostAgentUpdaterFor(hostagent::HostAgentUpdater& manager) {
  return [&manager](const base::Context& ctx, const hostagent::HostAgentUpdateRequest& req,
                    hostagent::UpdateResult& result) { return manager.ApplyHostAgentUpdate(ctx, req, result); };
}

// The order matters: parse, convert seconds, secure the state directory, build the config, then
// hand it to the manager for the install type. The config is moved into RunUpdateLoop, which runs
// until it returns.
base::Error runUpdateLoop(const base::Context& ctx, const Args& args) {
  UpdateRequest request;
  int64_t healthTimeoutSeconds = 0;
  UpdateLoopOptions options;
  FlagSet fs("update-loop");
  int64_t lockWaitSeconds = 0;
  registerUpdateFlags(fs, &request, &healthTimeoutSeconds, &lockWaitSeconds);
  registerUpdateLoopFlags(fs, &options);
  if (base::Error err = fs.ParseOnly(args)) return err;
  // Converted after parsing because the flags fill the int64 seconds, not the request.
  request.HealthTimeout = updateHealthTimeout(healthTimeoutSeconds);
  request.LockWait = updateHealthTimeout(lockWaitSeconds);
  // The pinned authority comes from the state directory: guard it first.
  if (base::Error err = state::SecureStateDir(base::TrimSpace(request.StateDir), true)) return err;

  hostagent::UpdateLoopConfig config = updateLoopConfigFor(request, options);
  // The host agent's own update is the same attempt on every host.
  hostagent::HostAgentUpdater selfUpdate;
  config.HostAgentUpdater = hostAgentUpdaterFor(selfUpdate);
  // Each of the three managers returns directly. Only a value outside these cases reaches the
  // error below.
  switch (selectUpdateHostManager(request.InstallType)) {
    case UpdateHostManager::Docker:
      return hostagent::DockerManager().RunUpdateLoop(ctx, std::move(config));
    case UpdateHostManager::Windows:
      return hostagent::WindowsManager().RunUpdateLoop(ctx, std::move(config));
    case UpdateHostManager::Linux:
      return hostagent::LinuxManager().RunUpdateLoop(ctx, std::move(config));
  }
  return base::Error::New("no update loop for install type " + base::QuoteGo(request.InstallType));
}

}  // namespace zel::app
