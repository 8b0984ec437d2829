// install: run the node agent as a Docker container, from a signed join
// bundle or from options, and start the host's update and monitor services.

#include "app/commands.h"
#include "app/env.h"
#include "app/fabric_flags.h"
#include "app/flags.h"
#include "app/native_install_flags.h"
#include "base/output.h"
#include "base/strings.h"
#include "hostagent/config/profile.h"
#include "hostagent/docker/docker.h"
#include "hostagent/services/service.h"
#include "hostagent/update/update_state.h"

namespace zel::app {
namespace {

using hostagent::RuntimeConfig;
using hostagent::UpdateServiceConfig;

// What parseInstall hands to runInstall: Runtime describes the container to run, and AutoUpdate
// describes the host services, which are installed only when AutoUpdateEnabled is set.
struct installCommandConfig {
  RuntimeConfig Runtime;
  bool DryRun = false;
  bool AutoUpdateEnabled = false;
  UpdateServiceConfig AutoUpdate;
};

// Copies a string_view constant into the std::string that the flag and getenv defaults take.
std::string def(std::string_view value) { return std::string(value); }

// Every default is read from an environment variable, so the environment sets the baseline and
// command-line options override it. Most flags bind straight into rc or au; the rest bind into
// locals and are copied in after parsing. A join bundle then replaces rc as a whole, and
// validation runs last on whichever config won.
base::Result<installCommandConfig> parseInstall(const Args& args) {
  installCommandConfig cmd;
  RuntimeConfig& rc = cmd.Runtime;
  UpdateServiceConfig& au = cmd.AutoUpdate;
  std::string joinBundle;

  FlagSet fs("install");
  // Only a value that is not blank after trimming switches to bundle mode; whitespace alone counts
  // as no bundle.
  fs.String("join-bundle", &joinBundle, getenv("ZEL_JOIN_BUNDLE", ""),
            "Preferred local join bundle JSON with Docker install profile and QUIC fabric bootstrap seeds.");
  fs.Bool("dry-run", &cmd.DryRun, false, "Print the docker command with secrets redacted.");
  fs.Bool("auto-update-enabled", &cmd.AutoUpdateEnabled, getenvBool("ZEL_AUTO_UPDATE_ENABLED", true),
          "Install and start the local update-loop service.");

  // The fabric options are bound into rc through fabricFlagTargets. Here the state directory
  // defaults to kDefaultNodeAgentStateDir.
  registerFabricFlags(fs, fabricFlagTargets(rc),
                      {.RecordsHelp = kBootstrapRecordsHelp,
                       .StateDirDefault = def(hostagent::kDefaultNodeAgentStateDir),
                       .StateDirHelp = "Host path mounted as node-agent state.",
                       .MeshRegionHelp = "Region/site hint."});
  fs.String("join-token", &rc.JoinToken, getenv("ZEL_JOIN_TOKEN", ""), "One-time join token for first enrollment.");
  fs.HideDefault("join-token");
  fs.String("node-name", &rc.NodeName, getenv("ZEL_NODE_NAME", ""), "Node display name.");
  fs.String("image", &rc.Image, getenv("ZEL_NODE_AGENT_IMAGE", def(hostagent::kDefaultNodeAgentImage)),
            "Docker image for zel-node-agent.");
  fs.String("container-name", &rc.ContainerName,
            getenv("ZEL_NODE_AGENT_CONTAINER", def(hostagent::kDefaultNodeAgentContainer)), "Docker container name.");
  fs.String("network", &rc.Network, getenv("ZEL_DOCKER_NETWORK", def(hostagent::kDefaultDockerNetwork)),
            "Docker network mode/name.");
  fs.String("restart", &rc.RestartPolicy, getenv("ZEL_DOCKER_RESTART", def(hostagent::kDefaultDockerRestartPolicy)),
            "Docker restart policy.");
  fs.Bool("pull", &rc.PullImage, getenvBool("ZEL_DOCKER_PULL", false), "Pull image before running.");
  fs.Bool("replace", &rc.Replace, getenvBool("ZEL_DOCKER_REPLACE", false),
          "Remove an existing container with the same name before run.");
  // Bound to a local rather than rc because bundle mode discards rc and must re-apply this
  // host-local value afterwards; the artifact options below follow the same rule.
  bool vpnGateway = false;
  fs.Bool("docker-vpn-gateway-enabled", &vpnGateway, getenvBool("ZEL_DOCKER_VPN_GATEWAY_ENABLED", false),
          "Run Docker node-agent with NET_ADMIN and /dev/net/tun for VPN gateway mode.");
  std::string artifactSHA256;
  fs.String("image-artifact-sha256", &artifactSHA256, getenv("ZEL_NODE_AGENT_IMAGE_ARTIFACT_SHA256", ""),
            "Expected SHA-256 for a Docker image tar artifact.");
  int64_t artifactSize = 0;
  fs.Int("image-artifact-size-bytes", &artifactSize, getenvInt64("ZEL_NODE_AGENT_IMAGE_ARTIFACT_SIZE_BYTES", 0),
         "Expected byte size for a Docker image tar artifact (used as a best-effort check when sha256 is "
         "provided).");
  registerNodeRuntimeFlags(
      fs, rc,
      {.ListenAddrHelp = "Optional node listener address for QUIC fabric runtime inside container.",
       .ListenPortMode = "",
       .AutoPortStart = 0,
       .AutoPortEnd = 0,
       .ConnectivityMode = "",
       .NATType = ""});
  fs.Int("production-observation-sink-capacity", &rc.ProductionObservationSinkCap,
         getenvInt("ZEL_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", 0), "Production observation sink capacity.");
  // List flags collect into locals too, for the same re-apply step in bundle mode and for
  // au.MonitorContainers.
  std::vector<std::string> extraEnv;
  std::vector<std::string> dockerRunArgs;
  std::vector<std::string> artifactPaths;
  std::vector<std::string> monitorContainers;
  fs.List("env", &extraEnv, "Extra KEY=VALUE env passed to node-agent container; may be repeated.");
  fs.List("docker-run-arg", &dockerRunArgs, "Extra raw docker run argument; may be repeated.");
  fs.List("image-artifact-path", &artifactPaths,
          "Local Docker image tar artifact path to docker load before running; may be repeated.");

  fs.Bool("host-agent-self-update-enabled", &au.InstallSelfUpdater,
          getenvBool("ZEL_HOST_AGENT_SELF_UPDATE_ENABLED", true),
          "Install and start one global host-agent binary self-updater service.");
  fs.Bool("host-agent-monitor-enabled", &au.InstallMonitor, getenvBool("ZEL_HOST_AGENT_MONITOR_ENABLED", true),
          "Install and start the local host monitor service.");
  // When ZEL_NODE_AGENT_VERSION is unset, the starting version is kRescueHoldVersion rather than a
  // real version.
  fs.String("auto-update-current-version", &au.CurrentVersion,
            getenv("ZEL_NODE_AGENT_VERSION", def(hostagent::kRescueHoldVersion)),
            "Initial node-agent version for update-loop: reported until a stored update proves what runs.");
  fs.String("host-agent-current-version", &au.SelfUpdateVersion,
            getenv("ZEL_HOST_AGENT_VERSION", def(hostagent::kRescueHoldVersion)),
            "Initial host-agent binary version for the self-updater: reported until a stored update or the "
            "executable's own version proves what runs.");
  fs.String("auto-update-channel", &au.Channel, getenv("ZEL_UPDATE_CHANNEL", ""),
            "Optional update channel override for update-loop.");
  fs.Int("auto-update-interval-seconds", &au.IntervalSeconds, getenvInt("ZEL_UPDATE_INTERVAL_SECONDS", 120),
         "Emergency rescue plan poll interval in seconds. Update-service/heartbeat hints trigger normal runs.");
  fs.Int("auto-update-initial-delay-seconds", &au.InitialDelaySeconds,
         getenvInt("ZEL_UPDATE_INITIAL_DELAY_SECONDS", 15), "Update-loop initial delay in seconds.");
  fs.Float("auto-update-jitter", &au.Jitter, getenvFloat("ZEL_UPDATE_JITTER", 0.15),
           "Update-loop interval jitter, 0..1.");
  fs.Int("auto-update-health-timeout-seconds", &au.HealthTimeoutSec, getenvInt("ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS", 30),
         "Updated container running-state timeout in seconds.");
  fs.String("auto-update-binary-path", &au.BinaryInstallPath,
            getenv("ZEL_HOST_AGENT_BINARY_PATH", def(hostagent::kDefaultHostAgentBinaryPath)),
            "Persistent host path for zel-host-agent binary used by the service.");
  fs.Int("monitor-interval-seconds", &au.MonitorIntervalSec, getenvInt("ZEL_MONITOR_INTERVAL_SECONDS", 60),
         "Seconds between monitor checks.");
  fs.String("monitor-status-file", &au.MonitorStatusFile, getenv("ZEL_MONITOR_STATUS_FILE", ""),
            "Optional JSON status file written by the monitor.");
  fs.Int("monitor-disk-warn-percent", &au.MonitorDiskWarn, getenvInt("ZEL_MONITOR_DISK_WARN_PERCENT", 80),
         "Disk used percent that reports warning.");
  fs.Int("monitor-disk-cleanup-percent", &au.MonitorDiskCleanup, getenvInt("ZEL_MONITOR_DISK_CLEANUP_PERCENT", 85),
         "Disk used percent that triggers cleanup.");
  fs.Int("monitor-disk-critical-percent", &au.MonitorDiskCritical, getenvInt("ZEL_MONITOR_DISK_CRITICAL_PERCENT", 95),
         "Disk used percent that reports failure after cleanup.");
  fs.Bool("monitor-cleanup-docker", &au.MonitorCleanupDocker, getenvBool("ZEL_MONITOR_CLEANUP_DOCKER", true),
          "Run safe docker prune cleanup when disk is above cleanup threshold.");
  fs.List("monitor-container", &monitorContainers, "Extra Docker container watched by monitor; may be repeated.");

  // Each of these second counts is limited to 0..kMaxOptionSeconds; the ranges are declared after
  // their flags and before ParseOnly.
  for (const char* name : {"auto-update-interval-seconds", "auto-update-initial-delay-seconds",
                           "auto-update-health-timeout-seconds", "monitor-interval-seconds"}) {
    fs.IntRange(name, 0, kMaxOptionSeconds);
  }
  // Disk thresholds are percentages limited to 0..100; no order between warn, cleanup and critical
  // is enforced here.
  for (const char* name :
       {"monitor-disk-warn-percent", "monitor-disk-cleanup-percent", "monitor-disk-critical-percent"}) {
    fs.IntRange(name, 0, 100);
  }
  fs.FloatRange("auto-update-jitter", 0, 1);
  // A parse error returns before any of the values below are copied.
  if (base::Error err = fs.ParseOnly(args)) return err;

  // In options mode these values are final. In bundle mode rc is replaced below, but
  // au.MonitorContainers is kept either way.
  rc.DockerVPNGatewayEnabled = vpnGateway;
  rc.ImageArtifactSHA256 = artifactSHA256;
  rc.ImageArtifactSizeBytes = artifactSize;
  rc.ExtraEnv = extraEnv;
  rc.AdditionalDockerRunArgs = dockerRunArgs;
  rc.ImageArtifactURLs = artifactPaths;
  au.MonitorContainers = monitorContainers;

  // Bundle mode: a bundle that fails to load ends the command with its error, and no fallback to
  // the options is made.
  if (!base::TrimSpace(joinBundle).empty()) {
    auto profile = hostagent::LoadDockerJoinBundle(joinBundle);
    if (!profile.ok()) return profile.error();
    // The signed bundle decides every node-agent setting except the few
    // that only describe this host's local Docker set-up.
    RuntimeConfig fromBundle = hostagent::RuntimeConfigFromProfile(*profile);
    // The extra env and docker run arguments are always taken from the options, even when empty,
    // so bundle mode never carries such values from the bundle.
    fromBundle.ExtraEnv = extraEnv;
    fromBundle.AdditionalDockerRunArgs = dockerRunArgs;
    // This is an OR: the flag can switch the VPN gateway on, but cannot switch it off when the
    // bundle enables it.
    fromBundle.DockerVPNGatewayEnabled = fromBundle.DockerVPNGatewayEnabled || vpnGateway;
    // Artifact values override the bundle only when they are given. For example,
    // --image-artifact-size-bytes=0 or an empty SHA-256 keeps the bundle's values.
    if (!artifactPaths.empty()) fromBundle.ImageArtifactURLs = artifactPaths;
    if (!artifactSHA256.empty()) fromBundle.ImageArtifactSHA256 = artifactSHA256;
    if (artifactSize > 0) fromBundle.ImageArtifactSizeBytes = artifactSize;
    rc = std::move(fromBundle);
  }
  // Validation runs on the final config, whether it came from the bundle or from the options.
  if (base::Error err = rc.ValidateInstall()) return err;
  return cmd;
}

}  // namespace

// Normalizes the config once and uses that same value both to build the docker arguments and as
// the service's RuntimeConfig, so the update service is configured with exactly the container that
// is installed.
base::Error runInstall(const base::Context& ctx, const Args& args) {
  auto parsed = parseInstall(args);
  if (!parsed.ok()) return parsed.error();
  installCommandConfig& cmd = *parsed;
  const RuntimeConfig runtime = cmd.Runtime.Normalize();
  const std::vector<std::string> dockerArgs = hostagent::DockerRunArgs(runtime);
  hostagent::DockerManager docker;

  UpdateServiceConfig service = cmd.AutoUpdate;
  service.RuntimeConfig = runtime;

  // A dry run prints the docker command with secrets redacted and the service plan with systemd
  // management off, then returns before docker.Install, so no container is started.
  if (cmd.DryRun) {
    (void)base::Stdout().Write("docker " + shellJoin(hostagent::RedactDockerRunArgs(dockerArgs)) + "\n");
    if (cmd.AutoUpdateEnabled) {
      service.DryRun = true;
      service.ManageSystemd = false;
      hostagent::UpdateServiceResult result;
      if (base::Error err = docker.InstallUpdateService(ctx, service, result)) return err;
      (void)base::Stdout().Write(hostagent::installServiceDryRunText(result));
    }
    return {};
  }

  hostagent::InstallResult installed;
  // An install error returns here, before the stored update state is touched.
  if (base::Error err = docker.Install(ctx, runtime, installed)) return err;
  // A node updated before keeps the version of that update stored; the
  // container installed now is another, and its version is the one this
  // installation gives. Only after the install: a refused one leaves the old
  // container, and what was stored for it, as they were. Left behind, the
  // old state would not count anyway (the new container carries no update
  // labels and, unless it runs the very image stored, does not match).
  if (base::HasPrefix(runtime.StateDir, "/")) {
    // Only an absolute StateDir is reset. A failed removal is reported on stderr as a warning, and
    // the command still goes on, because the container is already running.
    if (base::Error err = hostagent::removeUpdateState(runtime.StateDir, hostagent::kNodeAgentProduct)) {
      (void)base::Stderr().Write("install: the stored node-agent update state was not reset: " + err.message() + "\n");
    }
  }
  (void)base::Stdout().Write("container=" + installed.ContainerName + " image=" + installed.Image +
                             " id=" + installed.ContainerID + " pulled=" + (installed.Pulled ? "true" : "false") +
                             " replaced=" + (installed.Replaced ? "true" : "false") + "\n");
  // The services are installed only after the container is running. An error here fails the
  // command, yet it leaves the new container in place.
  if (cmd.AutoUpdateEnabled) {
    service.DryRun = false;
    service.ManageSystemd = true;
    hostagent::UpdateServiceResult result;
    if (base::Error err = docker.InstallUpdateService(ctx, service, result)) return err;
    (void)base::Stdout().Write(hostagent::installServiceResultLine(result));
  }
  (void)base::Stdout().Write(
      "next: approve the join request in the platform admin panel, then the node-agent will finish "
      "bootstrap and start heartbeats\n");
  // Success, after the next-step hint has been printed.
  return {};
}

}  // namespace zel::app
