/*
 * Registers on a FlagSet the node-agent runtime options the installs share, each option writing
 * into a RuntimeConfig field (or a native install's own node ID and state directory) and taking
 * its default from a ZEL_* environment variable. registerNativeNodeFlags layers the fabric
 * options, the join token and the node name over registerNodeRuntimeFlags, to which it hands the
 * native defaults; registerNodeRuntimeFlags takes from NodeRuntimeDefaults only the values in
 * which Docker and native installs differ. Every environment default is read while registering, so
 * the environment must be in place before these calls and before Parse.
 */
#include "app/native_install_flags.h"

#include "app/env.h"
#include "app/fabric_flags.h"

namespace zel::app {

void registerNativeNodeFlags(FlagSet& fs, hostagent::RuntimeConfig& rc, const NativeNodeTargets& node,
                             const std::string& meshRegionDefault) {
  // The fabric targets start out pointing into rc; the node ID and state directory are then
  // redirected to the install configuration's fields, so parsing fills those instead of rc's.
  FabricFlagTargets fabric = fabricFlagTargets(rc);
  fabric.NodeID = node.NodeID;
  fabric.StateDir = node.StateDir;
  // The region hint's default comes from the caller, so each platform passes its own.
  registerFabricFlags(fs, fabric,
                      {.RecordsHelp = kBootstrapRecordsHelp,
                       .NodeIDHelp = "Already enrolled node ID used by updater repair mode.",
                       .StateDirHelp = "Node state directory.",
                       .MeshRegionDefault = meshRegionDefault,
                       .MeshRegionHelp = "Region/site hint."});
  // The default may come straight from ZEL_JOIN_TOKEN, so the next line keeps it out of the
  // listing Usage prints on a parse problem.
  fs.String("join-token", &rc.JoinToken, getenv("ZEL_JOIN_TOKEN", ""), "One-time join token for first enrollment.");
  fs.HideDefault("join-token");
  fs.String("node-name", &rc.NodeName, getenv("ZEL_NODE_NAME", ""), "Node display name.");

  // Native defaults: port mode auto, scanning ports 19131 to 19231 (101 ports counting both ends),
  // outbound-only connectivity and an unknown NAT type; each still yields to its ZEL_* variable
  // when that is set.
  registerNodeRuntimeFlags(fs, rc,
                           {.ListenAddrHelp = "Optional node listener address for QUIC fabric runtime.",
                            .ListenPortMode = "auto",
                            .AutoPortStart = 19131,
                            .AutoPortEnd = 19231,
                            .ConnectivityMode = "outbound_only",
                            .NATType = "unknown"});
}

// All six feature switches default to false unless their variables turn them on, so an install
// without options enables no workload reporting, fabric runtime, forwarding gate, VPN session
// transport or QUIC listener.
void registerNodeRuntimeFlags(FlagSet& fs, hostagent::RuntimeConfig& rc, const NodeRuntimeDefaults& d) {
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
  // The VPN carrier defaults are 4 stream shards per traffic class, 64 streams per connection and
  // a 300-second idle lifetime.
  fs.Int("vpn-fabric-session-stream-shards", &rc.VPNFabricSessionStreamShards,
         getenvInt("ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS", 4), "VPN fabric-session stream shards per traffic class.");
  fs.Int("vpn-fabric-quic-max-streams-per-conn", &rc.VPNFabricQUICMaxStreamsPerConn,
         getenvInt("ZEL_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN", 64),
         "Maximum logical fabric-session streams per cached VPN QUIC carrier connection.");
  fs.Int("vpn-fabric-quic-idle-ttl-seconds", &rc.VPNFabricQUICIdleTTLSeconds,
         getenvInt("ZEL_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS", 300),
         "Idle TTL seconds for cached VPN QUIC carrier connections.");
  // Only this help text, the port mode, the auto-port range, the connectivity mode and the NAT
  // type come from d; every other default is fixed here.
  fs.String("fabric-listen-addr", &rc.FabricListenAddr, getenv("ZEL_FABRIC_LISTEN_ADDR", ""), d.ListenAddrHelp);
  fs.String("fabric-listen-port-mode", &rc.FabricListenPortMode,
            getenv("ZEL_FABRIC_LISTEN_PORT_MODE", d.ListenPortMode),
            "Mesh listen port behavior: manual, auto, or disabled.");
  fs.Int("fabric-listen-auto-port-start", &rc.FabricListenAutoPortStart,
         getenvInt("ZEL_FABRIC_LISTEN_AUTO_PORT_START", d.AutoPortStart),
         "First port used when mesh listen port mode is auto.");
  fs.Int("fabric-listen-auto-port-end", &rc.FabricListenAutoPortEnd,
         getenvInt("ZEL_FABRIC_LISTEN_AUTO_PORT_END", d.AutoPortEnd),
         "Last port used when mesh listen port mode is auto.");
  fs.String("mesh-advertise-endpoint", &rc.MeshAdvertiseEndpoint, getenv("ZEL_MESH_ADVERTISE_ENDPOINT", ""),
            "Advertised mesh endpoint.");
  fs.String("mesh-advertise-endpoints-json", &rc.MeshAdvertiseEndpointsJSON,
            getenv("ZEL_MESH_ADVERTISE_ENDPOINTS_JSON", ""), "Advertised endpoint candidates JSON.");
  // The advertised transport defaults to "quic" unless ZEL_MESH_ADVERTISE_TRANSPORT names another.
  fs.String("mesh-advertise-transport", &rc.MeshAdvertiseTransport, getenv("ZEL_MESH_ADVERTISE_TRANSPORT", "quic"),
            "Advertised transport.");
  fs.String("mesh-connectivity-mode", &rc.MeshConnectivityMode,
            getenv("ZEL_MESH_CONNECTIVITY_MODE", d.ConnectivityMode), "Connectivity mode hint.");
  fs.String("mesh-nat-type", &rc.MeshNATType, getenv("ZEL_MESH_NAT_TYPE", d.NATType), "NAT type hint.");
  fs.String("mesh-site-id", &rc.MeshSiteID, getenv("ZEL_MESH_SITE_ID", ""),
            "Physical/logical site identifier advertised with QUIC endpoints.");
  fs.String("mesh-locality-group-id", &rc.MeshLocalityGroupID, getenv("ZEL_MESH_LOCALITY_GROUP_ID", ""),
            "Private locality group identifier used for LAN/private endpoint selection.");
  fs.String("mesh-nat-group-id", &rc.MeshNATGroupID, getenv("ZEL_MESH_NAT_GROUP_ID", ""),
            "Shared NAT/ingress group identifier advertised with QUIC endpoints.");
  // Heartbeats default to every 15 seconds and enrollment polls to every 5.
  fs.Int("heartbeat-interval-seconds", &rc.HeartbeatIntervalSeconds, getenvInt("ZEL_HEARTBEAT_INTERVAL_SECONDS", 15),
         "Heartbeat interval seconds.");
  fs.Int("enrollment-poll-interval-seconds", &rc.EnrollmentPollIntervalSeconds,
         getenvInt("ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS", 5), "Enrollment poll interval seconds.");
  fs.Int("enrollment-poll-timeout-seconds", &rc.EnrollmentPollTimeoutSeconds,
         getenvInt("ZEL_ENROLLMENT_POLL_TIMEOUT_SECONDS", 0),
         "Enrollment approval timeout seconds. Use 0 to wait indefinitely.");
}

}  // namespace zel::app
