/*
 * Normalizes a node-agent RuntimeConfig, checks it for a first install, and turns it into the node
 * agent's ZEL_* KEY=VALUE environment and the docker run argument list. Normalize is the shared
 * first step: ValidateInstall, NodeAgentEnvWithStateDir and DockerRunArgs each work on a
 * normalized copy and leave the caller's config untouched. DockerRunArgs embeds the environment as
 * -e pairs. Those pairs point the agent at the container-side state directory, and the host
 * StateDir is mounted there. RedactDockerRunArgs masks the join token in such a list for display.
 * The small checks on transport labels, endpoint schemes and JSON text back ValidateInstall.
 */
#include "hostagent/config/config.h"

#include <array>

#include "base/json.h"
#include "base/strings.h"
#include "hostagent/config/internal.h"

namespace zel::hostagent {
namespace {

using base::TrimSpace;

// Docker's own rule for container names. Names outside it are refused: they
// end up in unit files, unit names and command lines.
inline constexpr std::string_view kContainerNamePattern = "[a-zA-Z0-9][a-zA-Z0-9_.-]*";

// Matches the entries NodeAgentEnvWithStateDir emits for the join token, so RedactDockerRunArgs
// can find them by prefix.
constexpr std::string_view kJoinTokenPrefix = "ZEL_JOIN_TOKEN=";

void TrimInPlace(std::string& s) { s = TrimSpace(s); }

// Whitespace-only counts as blank: "  " becomes the fallback, while " x " becomes "x".
void DefaultInPlace(std::string& s, std::string_view fallback) { s = firstNonEmpty(s, fallback); }

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Only value is trimmed; a fallback of " a " comes back with its spaces, and a value of spaces
// alone yields the fallback.
std::string firstNonEmpty(std::string_view value, std::string_view fallback) {
  std::string trimmed = TrimSpace(value);
  if (!trimmed.empty()) return trimmed;
  return std::string(fallback);
}

// Only exact zeros get the heartbeat and poll defaults, so negative intervals are kept for
// ValidateInstall to refuse; the VPN fabric counters instead treat any value below 1 as unset.
RuntimeConfig RuntimeConfig::Normalize() const {
  RuntimeConfig c = *this;
  TrimInPlace(c.ClusterID);
  TrimInPlace(c.ClusterAuthorityPublicKey);
  TrimInPlace(c.JoinToken);
  TrimInPlace(c.NodeName);
  DefaultInPlace(c.Image, kDefaultNodeAgentImage);
  DefaultInPlace(c.ContainerName, kDefaultNodeAgentContainer);
  DefaultInPlace(c.StateDir, kDefaultNodeAgentStateDir);
  DefaultInPlace(c.Network, kDefaultDockerNetwork);
  DefaultInPlace(c.RestartPolicy, kDefaultDockerRestartPolicy);
  TrimInPlace(c.MeshQUICFabricListenAddr);
  // Shards are clamped to 1..64 with 4 for unset: 0 or -3 become 4, 100 becomes 64, 10 stays 10.
  if (c.VPNFabricSessionStreamShards < 1) c.VPNFabricSessionStreamShards = 4;
  if (c.VPNFabricSessionStreamShards > 64) c.VPNFabricSessionStreamShards = 64;
  // Streams per connection and idle TTL have only a lower bound; large values pass unchanged.
  if (c.VPNFabricQUICMaxStreamsPerConn < 1) c.VPNFabricQUICMaxStreamsPerConn = 64;
  if (c.VPNFabricQUICIdleTTLSeconds < 1) c.VPNFabricQUICIdleTTLSeconds = 300;
  TrimInPlace(c.FabricListenAddr);
  // Lowercased so that ValidateInstall's comparison with manual, auto and disabled ignores case,
  // e.g. " Auto " becomes "auto".
  c.FabricListenPortMode = base::ToLower(TrimSpace(c.FabricListenPortMode));
  TrimInPlace(c.MeshAdvertiseEndpoint);
  while (!c.MeshAdvertiseEndpoint.empty() && c.MeshAdvertiseEndpoint.back() == '/') c.MeshAdvertiseEndpoint.pop_back();
  TrimInPlace(c.MeshAdvertiseEndpointsJSON);
  TrimInPlace(c.FabricRegistryRecordsJSON);
  TrimInPlace(c.MeshAdvertiseTransport);
  TrimInPlace(c.MeshConnectivityMode);
  TrimInPlace(c.MeshNATType);
  TrimInPlace(c.MeshSiteID);
  TrimInPlace(c.MeshLocalityGroupID);
  TrimInPlace(c.MeshNATGroupID);
  TrimInPlace(c.MeshRegion);
  if (c.HeartbeatIntervalSeconds == 0) c.HeartbeatIntervalSeconds = 15;
  if (c.EnrollmentPollIntervalSeconds == 0) c.EnrollmentPollIntervalSeconds = 5;
  TrimInPlace(c.ImageArtifactSHA256);
  return c;
}

// Works on Normalize's copy, so defaulted fields such as Image never show as missing, and the
// values checked are the ones the env and docker arguments will carry.
base::Error RuntimeConfig::ValidateInstall() const {
  const RuntimeConfig c = Normalize();
  std::vector<std::string> missing;
  if (c.FabricRegistryRecordsJSON.empty()) missing.emplace_back("fabric-registry-records-json");
  if (c.ClusterID.empty()) missing.emplace_back("cluster-id");
  // With Replace set, existing local state is being updated, so the authority key and, below, the
  // join token may be absent.
  if (c.ClusterAuthorityPublicKey.empty() && !c.Replace) missing.emplace_back("cluster-authority-public-key");
  if (c.NodeName.empty()) missing.emplace_back("node-name");
  if (!missing.empty()) {
    return base::Error::New("missing required install settings: " + base::Join(missing, ", "));
  }
  if (c.JoinToken.empty() && !c.Replace) {
    return base::Error::New(
        "join-token is required for first install; pass -replace only when updating an already enrolled local "
        "state");
  }
  // Normalize already turned 0 into 15 and 5, so these only catch negative values.
  if (c.HeartbeatIntervalSeconds < 1) return base::Error::New("heartbeat interval must be positive");
  if (c.EnrollmentPollIntervalSeconds < 1) return base::Error::New("enrollment poll interval must be positive");
  // A zero timeout passes; only negatives are refused.
  if (c.EnrollmentPollTimeoutSeconds < 0) return base::Error::New("enrollment poll timeout must not be negative");
  const std::string& mode = c.FabricListenPortMode;
  // An empty mode is allowed; addIfSet then leaves it out of the environment.
  if (!mode.empty() && mode != "manual" && mode != "auto" && mode != "disabled") {
    return base::Error::New("fabric listen port mode must be manual, auto, or disabled");
  }
  if (c.FabricListenAutoPortStart < 0 || c.FabricListenAutoPortEnd < 0) {
    return base::Error::New("fabric listen auto port range must not be negative");
  }
  // A bound of 0 counts as unset, so order is checked only when both are positive: start 9000 with
  // end 8000 fails, start 9000 with end 0 passes.
  if (c.FabricListenAutoPortStart > 0 && c.FabricListenAutoPortEnd > 0 &&
      c.FabricListenAutoPortEnd < c.FabricListenAutoPortStart) {
    return base::Error::New("fabric listen auto port start must be less than or equal to end");
  }
  // An empty transport is allowed; otherwise it must be one of isQUICAdvertiseTransport's labels,
  // matched after trimming and lowercasing.
  if (!c.MeshAdvertiseTransport.empty() && !isQUICAdvertiseTransport(c.MeshAdvertiseTransport)) {
    return base::Error::New("mesh advertise transport must be a QUIC transport label");
  }
  if (hasUnsupportedEndpointScheme(c.MeshAdvertiseEndpoint)) {
    return base::Error::New("mesh advertise endpoint must be a QUIC endpoint");
  }
  if (c.ProductionObservationSinkCap < 0) {
    return base::Error::New("production observation sink capacity must not be negative");
  }
  if (!c.FabricRegistryRecordsJSON.empty() && !isJSONArray(c.FabricRegistryRecordsJSON)) {
    return base::Error::New("fabric registry records must be a JSON array");
  }
  // Only the presence of '=' is checked, so "=x" and "K=" both pass; these entries are appended
  // verbatim after the generated ones.
  for (const std::string& entry : c.ExtraEnv) {
    if (entry.find('=') == std::string::npos) {
      return base::Error::New("extra env " + base::QuoteGo(entry) + " must be KEY=VALUE");
    }
  }
  // The token goes into an env file, one entry per line; refused here so a
  // dry run says no as well and nothing has been created yet.
  if (c.JoinToken.find_first_of("\r\n") != std::string::npos) {
    return base::Error::New("join token must not contain a line break");
  }
  // The container name is checked last, after every other setting has passed.
  if (base::Error err = checkContainerName(c.ContainerName)) return err;
  return {};
}

// Hand-coded equivalent of kContainerNamePattern: an ASCII letter or digit first, then letters,
// digits, '_', '.' or '-'. "a.b-c_1" passes; "", "-x" and "a b" fail.
base::Error checkContainerName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  bool ok = !name.empty() && alnum(name.front());
  // The loop stops at the first bad character, leaving ok false.
  for (size_t i = 1; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = alnum(c) || c == '_' || c == '.' || c == '-';
  }
  if (ok) return {};
  return base::Error::New("invalid container name " + base::QuoteGo(name) + ": must match " +
                          std::string(kContainerNamePattern));
}

// Normalizes its own copy, so callers may pass a raw config; an already normalized one comes out
// the same.
std::vector<std::string> NodeAgentEnvWithStateDir(std::string_view stateDir, const RuntimeConfig& config) {
  const RuntimeConfig c = config.Normalize();
  std::vector<std::string> env;
  // 32 covers the fourteen fixed entries plus the optional ones, with the extra entries reserved
  // on top.
  env.reserve(32 + c.ExtraEnv.size());
  auto add = [&env](std::string_view key, std::string_view value) {
    std::string entry(key);
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  };
  auto addIfSet = [&add](std::string_view key, const std::string& value) {
    if (!value.empty()) add(key, value);
  };
  // Zero and negative numbers are left out, so an unset auto port range or sink capacity sends
  // nothing.
  auto addIfPositive = [&add](std::string_view key, int64_t value) {
    if (value > 0) add(key, std::to_string(value));
  };

  // These fourteen are emitted in this order even when empty, e.g. ZEL_CLUSTER_ID= for a config
  // that was never validated.
  add("ZEL_CLUSTER_ID", c.ClusterID);
  add("ZEL_NODE_NAME", c.NodeName);
  // A blank stateDir falls back to the config's StateDir, which Normalize has already defaulted.
  add("ZEL_NODE_STATE_DIR", firstNonEmpty(stateDir, c.StateDir));
  add("ZEL_HEARTBEAT_INTERVAL_SECONDS", std::to_string(c.HeartbeatIntervalSeconds));
  add("ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS", std::to_string(c.EnrollmentPollIntervalSeconds));
  add("ZEL_ENROLLMENT_POLL_TIMEOUT_SECONDS", std::to_string(c.EnrollmentPollTimeoutSeconds));
  add("ZEL_WORKLOAD_SUPERVISION_ENABLED", BoolText(c.WorkloadSupervisionEnabled));
  add("ZEL_FABRIC_RUNTIME_ENABLED", BoolText(c.FabricRuntimeEnabled));
  add("ZEL_MESH_PRODUCTION_FORWARDING_ENABLED", BoolText(c.MeshProductionForwardingEnabled));
  add("ZEL_VPN_FABRIC_SESSION_TRANSPORT_ENABLED", BoolText(c.VPNFabricSessionTransportEnabled));
  add("ZEL_MESH_QUIC_FABRIC_ENABLED", BoolText(c.MeshQUICFabricEnabled));
  add("ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS", std::to_string(c.VPNFabricSessionStreamShards));
  add("ZEL_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN", std::to_string(c.VPNFabricQUICMaxStreamsPerConn));
  add("ZEL_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS", std::to_string(c.VPNFabricQUICIdleTTLSeconds));
  // From here on, each entry appears only when its value is set.
  addIfSet("ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY", c.ClusterAuthorityPublicKey);
  addIfSet("ZEL_JOIN_TOKEN", c.JoinToken);
  addIfSet("ZEL_FABRIC_LISTEN_ADDR", c.FabricListenAddr);
  addIfSet("ZEL_MESH_QUIC_FABRIC_LISTEN_ADDR", c.MeshQUICFabricListenAddr);
  addIfSet("ZEL_FABRIC_LISTEN_PORT_MODE", c.FabricListenPortMode);
  addIfPositive("ZEL_FABRIC_LISTEN_AUTO_PORT_START", c.FabricListenAutoPortStart);
  addIfPositive("ZEL_FABRIC_LISTEN_AUTO_PORT_END", c.FabricListenAutoPortEnd);
  addIfSet("ZEL_MESH_ADVERTISE_ENDPOINT", c.MeshAdvertiseEndpoint);
  addIfSet("ZEL_MESH_ADVERTISE_ENDPOINTS_JSON", c.MeshAdvertiseEndpointsJSON);
  addIfSet("ZEL_FABRIC_REGISTRY_RECORDS_JSON", c.FabricRegistryRecordsJSON);
  addIfSet("ZEL_MESH_ADVERTISE_TRANSPORT", c.MeshAdvertiseTransport);
  addIfSet("ZEL_MESH_CONNECTIVITY_MODE", c.MeshConnectivityMode);
  addIfSet("ZEL_MESH_NAT_TYPE", c.MeshNATType);
  addIfSet("ZEL_MESH_SITE_ID", c.MeshSiteID);
  addIfSet("ZEL_MESH_LOCALITY_GROUP_ID", c.MeshLocalityGroupID);
  addIfSet("ZEL_MESH_NAT_GROUP_ID", c.MeshNATGroupID);
  addIfSet("ZEL_MESH_REGION", c.MeshRegion);
  addIfPositive("ZEL_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY", c.ProductionObservationSinkCap);
  // Extra entries go last and unchecked, so a duplicate key comes after the generated one.
  env.insert(env.end(), c.ExtraEnv.begin(), c.ExtraEnv.end());
  return env;
}

// Builds the list in a fixed order: run options, the VPN gateway options when enabled, the
// additional arguments, the -e environment pairs, and the image last, since docker run treats
// anything after the image as the container's command.
std::vector<std::string> DockerRunArgs(const RuntimeConfig& config) {
  const RuntimeConfig c = config.Normalize();
  // The host StateDir is bind-mounted onto kContainerStateDir; with defaults this gives
  // "/var/lib/zel-node-agent:/var/lib/zel-node-agent".
  std::vector<std::string> args = {
      "run",       "-d",
      "--name",    c.ContainerName,
      "--restart", c.RestartPolicy,
      "--network", c.Network,
      "-v",        c.StateDir + ":" + std::string(kContainerStateDir),
  };
  // Gateway mode adds privileged mode, the NET_ADMIN capability and the host TUN device.
  if (c.DockerVPNGatewayEnabled) {
    args.insert(args.end(), {"--privileged", "--cap-add", "NET_ADMIN", "--device", "/dev/net/tun:/dev/net/tun"});
  }
  args.insert(args.end(), c.AdditionalDockerRunArgs.begin(), c.AdditionalDockerRunArgs.end());
  // Built with the container-side directory, so ZEL_NODE_STATE_DIR names the mount target, not the
  // host path; each entry becomes a separate "-e" and value pair.
  for (std::string& entry : NodeAgentEnvWithStateDir(kContainerStateDir, c)) {
    args.emplace_back("-e");
    args.push_back(std::move(entry));
  }
  args.push_back(c.Image);
  return args;
}

// Takes the list by value and returns the masked copy. Only a value directly after a "-e" is
// masked, so "-e", "ZEL_JOIN_TOKEN=abc" shows as "-e", "ZEL_JOIN_TOKEN=***".
std::vector<std::string> RedactDockerRunArgs(std::vector<std::string> args) {
  // Starting at 1 lets every element be checked against the one before it.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i - 1] == "-e" && base::HasPrefix(args[i], kJoinTokenPrefix)) {
      args[i] = std::string(kJoinTokenPrefix) + "***";
    }
  }
  return args;
}

// Matching is exact after trimming and lowercasing: " QUIC " and "Relay_QUIC" pass, "quic-udp"
// does not.
bool isQUICAdvertiseTransport(std::string_view label) {
  static constexpr std::array<std::string_view, 8> kLabels = {
      "quic", "ice_quic", "lan_quic", "quic_udp", "udp_quic", "relay_quic", "direct_quic", "reverse_quic",
  };
  const std::string normalized = base::ToLower(TrimSpace(label));
  for (std::string_view known : kLabels) {
    if (normalized == known) return true;
  }
  return false;
}

bool hasUnsupportedEndpointScheme(std::string_view endpoint) {
  const std::string normalized = base::ToLower(TrimSpace(endpoint));
  if (normalized.empty()) return false;
  if (normalized.find("://") == std::string::npos) return false;
  return !base::HasPrefix(normalized, "quic://");
}

// Null is accepted alongside an array; an object, string, number, or text that fails to parse
// gives false.
bool isJSONArray(std::string_view text) {
  base::json::ParseOptions opts;
  opts.keep_raw = false;
  auto parsed = base::json::Parse(TrimSpace(text), opts);
  if (!parsed.ok()) return false;
  return parsed->kind() == base::json::Kind::kArray || parsed->kind() == base::json::Kind::kNull;
}

}  // namespace zel::hostagent
