// install-windows: install the node agent as a program started by the
// Windows task scheduler, from a signed Windows join bundle or from options.
#include <iostream>

#include "app/env.h"
#include "app/flags.h"
#include "app/install_windows.h"
#include "base/strings.h"
#include "hostagent/config/profile.h"
#include "hostagent/services/service.h"
#include "hostagent/windows/windows.h"

namespace zel::app {

using hostagent::RuntimeConfig;
using hostagent::WindowsInstallConfig;

base::Result<WindowsInstallConfig> parseInstallWindows(const Args& args) {
  WindowsInstallConfig cfg;
  RuntimeConfig& rc = cfg.RuntimeConfig;
  std::string joinBundle;

  FlagSet fs("install-windows");
  fs.String("cluster-id", &rc.ClusterID, getenv("ZEL_CLUSTER_ID", ""), "Cluster ID.");
  fs.String("cluster-authority-public-key", &rc.ClusterAuthorityPublicKey,
            getenv("ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY", ""),
            "Pinned Ed25519 cluster authority public key for signed fabric registry records.");
  fs.String("fabric-registry-records-json", &rc.FabricRegistryRecordsJSON,
            getenv("ZEL_FABRIC_REGISTRY_RECORDS_JSON", ""),
            "JSON array of signed QUIC-only fabric registry records used as bootstrap seeds.");
  fs.String("join-token", &rc.JoinToken, getenv("ZEL_JOIN_TOKEN", ""), "One-time join token for first enrollment.");
  fs.HideDefault("join-token");
  fs.String("node-name", &rc.NodeName, getenv("ZEL_NODE_NAME", ""), "Node display name.");

  fs.Bool("workload-supervision-enabled", &rc.WorkloadSupervisionEnabled,
          getenvBool("ZEL_WORKLOAD_SUPERVISION_ENABLED", false), "Enable node-agent workload status reporting.");
  fs.Bool("fabric-runtime-enabled", &rc.FabricRuntimeEnabled, getenvBool("ZEL_FABRIC_RUNTIME_ENABLED", false),
          "Enable node-local synthetic fabric control runtime.");
  fs.Bool("mesh-production-forwarding-enabled", &rc.MeshProductionForwardingEnabled,
          getenvBool("ZEL_MESH_PRODUCTION_FORWARDING_ENABLED", false),
          "Enable production forwarding gate; runtime still fail-closed if unavailable.");
  fs.Bool("vpn-fabric-session-transport-enabled", &rc.VPNFabricSessionTransportEnabled,
          getenvBool("ZEL_VPN_FABRIC_SESSION_TRANSPORT_ENABLED", false),
          "Route VPN packet transport over persistent fabric sessions.");
  fs.Bool("mesh-quic-fabric-enabled", &rc.MeshQUICFabricEnabled, getenvBool("ZEL_MESH_QUIC_FABRIC_ENABLED", false),
          "Enable QUIC/UDP fabric listener.");
  fs.String("mesh-quic-fabric-listen-addr", &rc.MeshQUICFabricListenAddr,
            getenv("ZEL_MESH_QUIC_FABRIC_LISTEN_ADDR", ""), "QUIC/UDP fabric listen address.");
  fs.Int("vpn-fabric-session-stream-shards", &rc.VPNFabricSessionStreamShards,
         getenvInt("ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS", 4), "VPN fabric-session stream shards per traffic class.");
  fs.Int("vpn-fabric-quic-max-streams-per-conn", &rc.VPNFabricQUICMaxStreamsPerConn,
         getenvInt("ZEL_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN", 64),
         "Maximum logical fabric-session streams per cached VPN QUIC carrier connection.");
  fs.Int("vpn-fabric-quic-idle-ttl-seconds", &rc.VPNFabricQUICIdleTTLSeconds,
         getenvInt("ZEL_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS", 300),
         "Idle TTL seconds for cached VPN QUIC carrier connections.");
  fs.String("fabric-listen-addr", &rc.FabricListenAddr, getenv("ZEL_FABRIC_LISTEN_ADDR", ""),
            "Optional node listener address for QUIC fabric runtime.");
  fs.String("fabric-listen-port-mode", &rc.FabricListenPortMode, getenv("ZEL_FABRIC_LISTEN_PORT_MODE", "auto"),
            "Mesh listen port behavior: manual, auto, or disabled.");
  fs.Int("fabric-listen-auto-port-start", &rc.FabricListenAutoPortStart,
         getenvInt("ZEL_FABRIC_LISTEN_AUTO_PORT_START", 19131), "First port used when mesh listen port mode is auto.");
  fs.Int("fabric-listen-auto-port-end", &rc.FabricListenAutoPortEnd,
         getenvInt("ZEL_FABRIC_LISTEN_AUTO_PORT_END", 19231), "Last port used when mesh listen port mode is auto.");
  fs.String("mesh-advertise-endpoint", &rc.MeshAdvertiseEndpoint, getenv("ZEL_MESH_ADVERTISE_ENDPOINT", ""),
            "Advertised mesh endpoint.");
  fs.String("mesh-advertise-endpoints-json", &rc.MeshAdvertiseEndpointsJSON,
            getenv("ZEL_MESH_ADVERTISE_ENDPOINTS_JSON", ""), "Advertised endpoint candidates JSON.");
  fs.String("mesh-advertise-transport", &rc.MeshAdvertiseTransport, getenv("ZEL_MESH_ADVERTISE_TRANSPORT", "quic"),
            "Advertised transport.");
  fs.String("mesh-connectivity-mode", &rc.MeshConnectivityMode, getenv("ZEL_MESH_CONNECTIVITY_MODE", "outbound_only"),
            "Connectivity mode hint.");
  fs.String("mesh-nat-type", &rc.MeshNATType, getenv("ZEL_MESH_NAT_TYPE", "unknown"), "NAT type hint.");
  fs.String("mesh-site-id", &rc.MeshSiteID, getenv("ZEL_MESH_SITE_ID", ""),
            "Physical/logical site identifier advertised with QUIC endpoints.");
  fs.String("mesh-locality-group-id", &rc.MeshLocalityGroupID, getenv("ZEL_MESH_LOCALITY_GROUP_ID", ""),
            "Private locality group identifier used for LAN/private endpoint selection.");
  fs.String("mesh-nat-group-id", &rc.MeshNATGroupID, getenv("ZEL_MESH_NAT_GROUP_ID", ""),
            "Shared NAT/ingress group identifier advertised with QUIC endpoints.");
  fs.String("mesh-region", &rc.MeshRegion, getenv("ZEL_MESH_REGION", "windows"), "Region/site hint.");
  fs.Int("heartbeat-interval-seconds", &rc.HeartbeatIntervalSeconds, getenvInt("ZEL_HEARTBEAT_INTERVAL_SECONDS", 15),
         "Heartbeat interval seconds.");
  fs.Int("enrollment-poll-interval-seconds", &rc.EnrollmentPollIntervalSeconds,
         getenvInt("ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS", 5), "Enrollment poll interval seconds.");
  fs.Int("enrollment-poll-timeout-seconds", &rc.EnrollmentPollTimeoutSeconds,
         getenvInt("ZEL_ENROLLMENT_POLL_TIMEOUT_SECONDS", 0),
         "Enrollment approval timeout seconds. Use 0 to wait indefinitely.");

  fs.String("node-id", &cfg.NodeID, getenv("ZEL_NODE_ID", ""), "Already enrolled node ID used by updater repair mode.");
  fs.String("join-bundle", &joinBundle, getenv("ZEL_JOIN_BUNDLE", ""),
            "Preferred local join bundle JSON with Windows install profile and QUIC fabric bootstrap seeds.");
  fs.String("state-dir", &rc.StateDir, getenv("ZEL_NODE_STATE_DIR", ""), "Node state directory.");
  fs.String("install-dir", &cfg.InstallDir, getenv("ZEL_WINDOWS_INSTALL_DIR", ""),
            "Directory for zel-node-agent.exe and wrapper scripts.");
  fs.String("startup-mode", &cfg.StartupMode, getenv("ZEL_WINDOWS_STARTUP_MODE", "auto"),
            "Startup mode: auto, system-task, user-task, or none.");
  fs.Bool("replace", &cfg.Replace, getenvBool("ZEL_REPLACE", true),
          "Replace local node-agent binary/config when an artifact is available.");
  fs.Bool("dry-run", &cfg.DryRun, false, "Print resolved placement without installing.");
  fs.Bool("auto-update-enabled", &cfg.AutoUpdateEnabled, getenvBool("ZEL_AUTO_UPDATE_ENABLED", true),
          "Install and start the Windows host-agent update task.");
  fs.String("auto-update-current-version", &cfg.AutoUpdateCurrentVersion,
            getenv("ZEL_NODE_AGENT_VERSION", std::string(hostagent::kRescueHoldVersion)),
            "Initial node-agent version used by update-loop before the first successful update.");
  fs.String("auto-update-channel", &cfg.AutoUpdateChannel, getenv("ZEL_UPDATE_CHANNEL", ""),
            "Optional update channel override for update-loop.");
  fs.Int("auto-update-interval-seconds", &cfg.AutoUpdateIntervalSeconds, getenvInt("ZEL_UPDATE_INTERVAL_SECONDS", 120),
         "Emergency rescue plan poll interval in seconds. Update-service/heartbeat hints trigger normal runs.");
  fs.Int("auto-update-initial-delay-seconds", &cfg.AutoUpdateInitialDelaySeconds,
         getenvInt("ZEL_UPDATE_INITIAL_DELAY_SECONDS", 15), "Update-loop initial delay in seconds.");
  fs.Int("auto-update-health-timeout-seconds", &cfg.AutoUpdateHealthTimeoutSeconds,
         getenvInt("ZEL_UPDATE_HEALTH_TIMEOUT_SECONDS", 30), "Updated service health timeout in seconds.");
  fs.String("host-agent-source-path", &cfg.HostAgentSourcePath, getenv("ZEL_HOST_AGENT_SOURCE_PATH", ""),
            "Source zel-host-agent.exe path copied to the persistent updater location.");

  if (base::Error err = fs.ParseOnly(args)) return err;
  if (base::TrimSpace(joinBundle).empty()) return cfg;

  // The signed profile decides the node; the command line keeps only how
  // this run behaves and how the updater runs.
  const WindowsInstallConfig given = cfg;
  const std::string givenStartupMode = base::TrimSpace(cfg.StartupMode);
  auto profile = hostagent::LoadWindowsJoinBundle(joinBundle);
  if (!profile.ok()) return profile.error();
  cfg = hostagent::WindowsInstallConfigFromProfile(*profile);
  cfg.Replace = true;
  cfg.DryRun = given.DryRun;
  cfg.AutoUpdateEnabled = given.AutoUpdateEnabled;
  cfg.AutoUpdateCurrentVersion = given.AutoUpdateCurrentVersion;
  cfg.AutoUpdateChannel = given.AutoUpdateChannel;
  cfg.AutoUpdateIntervalSeconds = given.AutoUpdateIntervalSeconds;
  cfg.AutoUpdateInitialDelaySeconds = given.AutoUpdateInitialDelaySeconds;
  cfg.AutoUpdateHealthTimeoutSeconds = given.AutoUpdateHealthTimeoutSeconds;
  cfg.HostAgentSourcePath = given.HostAgentSourcePath;
  if (!givenStartupMode.empty()) cfg.StartupMode = givenStartupMode;
  return cfg;
}

base::Error runInstallWindows(const base::Context& ctx, const Args& args) {
  auto cfg = parseInstallWindows(args);
  if (!cfg.ok()) return cfg.error();
  hostagent::WindowsManager manager;
  hostagent::WindowsInstallResult result;
  if (base::Error err = manager.Install(ctx, *cfg, result)) return err;
  std::cout << hostagent::installWindowsResultLines(result) << std::flush;
  return {};
}

}  // namespace zel::app
