// update-host-agent: one update attempt of this executable;
// update-host-agent-loop: the same on an interval, as the self-updater unit
// runs it.
#include <utility>

#include "app/commands.h"
#include "app/env.h"
#include "app/fabric_flags.h"
#include "app/flags.h"
#include "app/update_flags.h"
#include "app/update_host_agent_flags.h"
#include "base/output.h"
#include "hostagent/docker/docker.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_request.h"

namespace zel::app {

namespace {
// The flag set name appears in "Usage of ...:" lines. Both commands here use it, so the loop's
// usage also reads update-host-agent.
constexpr char kHostAgentOptionSet[] = "update-host-agent";
}  // namespace

// Options are bound straight into o and its Request through r. Each registration writes the
// environment-or-built-in default at once, so after parsing every field holds a command-line value
// or that default.
base::Result<HostAgentUpdateOptions> parseHostAgentUpdate(const std::vector<std::string>& args, base::Output* out) {
  HostAgentUpdateOptions o;
  hostagent::HostAgentUpdateRequest& r = o.Request;
  FlagSet fs(kHostAgentOptionSet);
  // Without out, usage and problems go to the FlagSet's own default output, standard error.
  if (out != nullptr) fs.SetOutput(out);
  registerFabricFlags(fs, fabricFlagTargets(r));
  // An unset or blank variable gives kRescueHoldVersion, because the string reader treats blank as
  // unset.
  fs.String("current-version", &r.CurrentVersion,
            getenv("ZEL_HOST_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Initial zel-host-agent version: reported until a stored update or this executable's own version proves "
            "what runs.");
  fs.String("channel", &r.Channel, getenv("ZEL_UPDATE_CHANNEL", ""), "Optional update channel override.");
  fs.String("os", &r.OS, getenv("ZEL_HOST_AGENT_UPDATE_OS", "linux"), "Host-agent artifact OS selector.");
  fs.String("arch", &r.Arch, getenv("ZEL_HOST_AGENT_UPDATE_ARCH", "amd64"),
            "Host-agent artifact architecture selector.");
  fs.String("install-type", &r.InstallType,
            getenv("ZEL_HOST_AGENT_UPDATE_INSTALL_TYPE", hostagent::kInstallTypeLinuxBinary),
            "Host-agent artifact install type.");
  fs.String("binary-path", &r.BinaryPath,
            getenv("ZEL_HOST_AGENT_BINARY_PATH", std::string(hostagent::kDefaultHostAgentBinaryPath)),
            "zel-host-agent binary path to replace atomically.");
  fs.Bool("dry-run", &r.DryRun, false, "Fetch and print the update plan without applying it.");
  fs.Int("interval-seconds", &o.IntervalSeconds, getenvInt("ZEL_HOST_AGENT_UPDATE_INTERVAL_SECONDS", 120),
         "Seconds between host-agent update plan polls.");
  fs.Int("initial-delay-seconds", &o.InitialDelaySeconds, getenvInt("ZEL_HOST_AGENT_UPDATE_INITIAL_DELAY_SECONDS", 45),
         "Seconds to wait before the first poll.");
  fs.Float("jitter", &o.Jitter, getenvFloat("ZEL_UPDATE_JITTER", 0.15),
           "Fractional random jitter for interval and initial delay, 0..1.");
  fs.Int("max-runs", &o.MaxRuns, getenvInt("ZEL_UPDATE_MAX_RUNS", 0),
         "Maximum loop iterations. Use 0 to run until stopped.");
  fs.Bool("stop-on-error", &o.StopOnError, getenvBool("ZEL_UPDATE_STOP_ON_ERROR", false),
          "Stop the loop after the first failed update attempt.");
  // The self-updater unit carries the node's mesh locality with its fabric
  // options; this command has no use for it but must start from that line.
  std::string unusedLocality;
  // The three names share one string, and each registration writes "" to it. Any given value lands
  // there and is dropped. Without these definitions, Parse would fail with "flag provided but not
  // defined" on the unit's command line.
  for (const char* name : {"mesh-site-id", "mesh-locality-group-id", "mesh-nat-group-id"}) {
    fs.String(name, &unusedLocality, "", "Accepted from the self-updater unit's command line; not used.");
  }
  // ParseOnly also fails on any positional argument left after the options. A -help request comes
  // back as ErrHelp.
  if (base::Error err = fs.ParseOnly(args)) return err;
  return o;
}

// The request is copied into the config and logf is moved in. The seconds options become durations
// with the same helper the update command uses.
hostagent::HostAgentUpdateLoopConfig hostAgentUpdateLoopConfig(const HostAgentUpdateOptions& options,
                                                               std::function<void(const std::string&)> logf) {
  return hostagent::HostAgentUpdateLoopConfig{
      .Request = options.Request,
      // Whole seconds, saturating like every other seconds option.
      .Interval = updateHealthTimeout(options.IntervalSeconds),
      .InitialDelay = updateHealthTimeout(options.InitialDelaySeconds),
      .Jitter = options.Jitter,
      .MaxRuns = options.MaxRuns,
      .StopOnError = options.StopOnError,
      .Logf = std::move(logf),
  };
}

std::string updateHostAgentResultLine(const hostagent::UpdateResult& result) {
  return hostagent::hostAgentUpdateResultFields(result) + "\n";
}

// Runs a single attempt. On failure nothing is printed here; the error is returned for the
// caller's failure line.
base::Error runUpdateHostAgent(const base::Context& ctx, const Args& args) {
  auto options = parseHostAgentUpdate(args);
  if (!options.ok()) return options.error();
  hostagent::HostAgentUpdater manager;
  hostagent::UpdateResult result;
  if (base::Error err = manager.ApplyHostAgentUpdate(ctx, options->Request, result)) return err;
  (void)base::Stdout().Write(updateHostAgentResultLine(result));
  if (result.AlreadyRunning) {
    (void)base::Stderr().Write("update-host-agent: " + result.TargetVersion +
                               " already is the executable; nothing was replaced\n");
  }
  return {};
}

// Hands control to RunHostAgentUpdateLoop until it returns. Each log line from the loop is written
// to standard output with a newline added.
base::Error runUpdateHostAgentLoop(const base::Context& ctx, const Args& args) {
  auto options = parseHostAgentUpdate(args);
  if (!options.ok()) return options.error();
  hostagent::HostAgentUpdater manager;
  return manager.RunHostAgentUpdateLoop(ctx, hostAgentUpdateLoopConfig(*options, [](const std::string& line) {
                                          (void)base::Stdout().Write(line + "\n");
                                        }));
}

}  // namespace zel::app
