// The update of a node agent that runs as a Docker container.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/function_ref.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "hostagent/docker/internal.h"
#include "hostagent/update/update_attempt.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_resolve.h"
#include "hostagent/update/update_state.h"
#include "hostagent/update/update_status.h"
#include "state/state.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;
using base::json::ObjectReader;
using base::json::Value;

constexpr std::string_view kTunDevice = "/dev/net/tun";
constexpr std::chrono::nanoseconds kDefaultHealthTimeout = std::chrono::seconds(30);

Error readList(const Value& v, std::string_view what, base::FunctionRef<Error(const Value&)> each) {
  if (v.kind() != base::json::Kind::kArray) {
    return Error::New("json: cannot unmarshal " + base::json::KindName(v.kind()) + " into " + std::string(what));
  }
  for (const Value& item : v.Items()) {
    if (Error e = each(item)) return e;
  }
  return {};
}

Error decodeInspectElement(const Value& v, DockerInspectRecord* out) {
  ObjectReader r(v);
  r.String("Id", &out->ID);
  r.String("Image", &out->Image);
  r.Nested("Config", [out](const Value& c) {
    ObjectReader cr(c);
    cr.String("Image", &out->ConfigImage);
    cr.StringList("Env", &out->Env);
    cr.StringMap("Labels", &out->Labels);
    return cr.Finish();
  });
  r.Nested("HostConfig", [out](const Value& h) {
    ObjectReader hr(h);
    hr.Bool("Privileged", &out->Privileged);
    hr.String("NetworkMode", &out->NetworkMode);
    hr.StringList("CapAdd", &out->CapAdd);
    hr.Nested("Devices", [out](const Value& list) {
      return readList(list, "devices", [out](const Value& d) {
        DockerDevice device;
        ObjectReader dr(d);
        dr.String("PathOnHost", &device.PathOnHost);
        dr.String("PathInContainer", &device.PathInContainer);
        dr.String("CgroupPermissions", &device.CgroupPermissions);
        out->Devices.push_back(std::move(device));
        return dr.Finish();
      });
    });
    hr.Nested("RestartPolicy", [out](const Value& p) {
      ObjectReader pr(p);
      pr.String("Name", &out->RestartPolicyName);
      return pr.Finish();
    });
    return hr.Finish();
  });
  r.Nested("Mounts", [out](const Value& list) {
    return readList(list, "mounts", [out](const Value& m) {
      DockerMount mount;
      ObjectReader mr(m);
      mr.String("Source", &mount.Source);
      mr.String("Destination", &mount.Destination);
      out->Mounts.push_back(std::move(mount));
      return mr.Finish();
    });
  });
  r.Nested("State", [out](const Value& s) {
    ObjectReader sr(s);
    sr.Bool("Running", &out->Running);
    return sr.Finish();
  });
  return r.Finish();
}

std::string envValue(const std::vector<std::pair<std::string, std::string>>& env, std::string_view key) {
  for (const auto& [k, v] : env) {
    if (k == key) return v;
  }
  return "";
}

// labelValue is the trimmed value of one of the container's labels.
std::string labelValue(const DockerInspectRecord& record, std::string_view key) {
  for (const auto& [k, v] : record.Labels) {
    if (k == key) return TrimSpace(v);
  }
  return "";
}

std::string stripSlashes(std::string_view s) {
  std::string t = TrimSpace(s);
  size_t b = t.find_first_not_of("/\\");
  if (b == std::string::npos) return "";
  size_t e = t.find_last_not_of("/\\");
  return TrimSpace(t.substr(b, e - b + 1));
}

std::string lastPathElement(std::string_view path) {
  std::string p = TrimSpace(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

}  // namespace

std::vector<std::string> updateLabelArgs(std::string_view version, std::string_view sha256) {
  const std::string v = TrimSpace(version);
  const std::string d = base::ToLower(TrimSpace(sha256));
  if (v.empty() || d.empty()) return {};
  return {"--label", std::string(kVersionLabel) + "=" + v, "--label", std::string(kArtifactDigestLabel) + "=" + d};
}

std::vector<std::string> labelsOf(const DockerInspectRecord& record) {
  return updateLabelArgs(labelValue(record, kVersionLabel), labelValue(record, kArtifactDigestLabel));
}

base::Result<DockerInspectRecord> decodeDockerInspect(std::string_view output, std::string_view name) {
  base::json::ParseOptions opts;
  opts.keep_raw = false;
  auto parsed = base::json::Parse(output, opts);
  if (!parsed.ok()) return parsed.error();
  if (parsed->kind() != base::json::Kind::kArray && !parsed->IsNull()) {
    return Error::New("json: cannot unmarshal " + base::json::KindName(parsed->kind()) +
                      " into docker inspect records");
  }
  if (parsed->Items().empty()) return Error::New("container " + base::QuoteGo(name) + " not found");
  DockerInspectRecord record;
  if (Error e = decodeInspectElement(parsed->Items().front(), &record)) return e;
  return record;
}

std::vector<std::pair<std::string, std::string>> dockerEnvMap(const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    auto it = std::find_if(out.begin(), out.end(), [&key](const auto& kv) { return kv.first == key; });
    if (it != out.end()) {
      it->second = std::move(value);
    } else {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

bool dockerEnvFlag(std::string_view value) {
  const std::string v = base::ToLower(TrimSpace(value));
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

int64_t dockerEnvInt(std::string_view value) {
  const std::string v = TrimSpace(value);
  std::string_view s = v;
  // A leading "+" is allowed, but not in front of another sign.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  int64_t n = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, n, 10);
  if (s.empty() || ec != std::errc() || ptr != end) return 0;
  return n;
}

bool dockerInspectHasVPNGatewayRuntime(const DockerInspectRecord& record) {
  bool admin = record.Privileged;
  for (const std::string& cap : record.CapAdd) {
    if (base::ToLower(TrimSpace(cap)) == "net_admin") admin = true;
  }
  if (!admin) return false;
  for (const DockerDevice& d : record.Devices) {
    if (d.PathOnHost == kTunDevice || d.PathInContainer == kTunDevice) return true;
  }
  return false;
}

RuntimeConfig runtimeConfigFromInspect(const DockerInspectRecord& record, std::string_view name) {
  const auto env = dockerEnvMap(record.Env);
  auto str = [&env](std::string_view key) { return envValue(env, key); };
  auto flag = [&env](std::string_view key) { return dockerEnvFlag(envValue(env, key)); };
  auto num = [&env](std::string_view key) { return dockerEnvInt(envValue(env, key)); };

  RuntimeConfig c;
  c.ClusterID = str("ZEL_CLUSTER_ID");
  c.ClusterAuthorityPublicKey = str("ZEL_CLUSTER_AUTHORITY_PUBLIC_KEY");
  c.NodeName = firstNonEmpty(str("ZEL_NODE_NAME"), name);
  c.Image = record.ConfigImage;
  c.ContainerName = std::string(name);
  c.StateDir = std::string(kDefaultNodeAgentStateDir);
  for (const DockerMount& m : record.Mounts) {
    if (m.Destination == kContainerStateDir && !m.Source.empty()) {
      c.StateDir = m.Source;
      break;
    }
  }
  c.Network = firstNonEmpty(record.NetworkMode, kDefaultDockerNetwork);
  c.RestartPolicy = firstNonEmpty(record.RestartPolicyName, kDefaultDockerRestartPolicy);
  c.DockerVPNGatewayEnabled = dockerInspectHasVPNGatewayRuntime(record);
  c.WorkloadSupervisionEnabled = flag("ZEL_WORKLOAD_SUPERVISION_ENABLED");
  c.FabricRuntimeEnabled = flag("ZEL_FABRIC_RUNTIME_ENABLED");
  c.MeshProductionForwardingEnabled = flag("ZEL_MESH_PRODUCTION_FORWARDING_ENABLED");
  c.VPNFabricSessionTransportEnabled = flag("ZEL_VPN_FABRIC_SESSION_TRANSPORT_ENABLED");
  c.MeshQUICFabricEnabled = flag("ZEL_MESH_QUIC_FABRIC_ENABLED");
  c.VPNFabricSessionStreamShards = num("ZEL_VPN_FABRIC_SESSION_STREAM_SHARDS");
  c.VPNFabricQUICMaxStreamsPerConn = num("ZEL_VPN_FABRIC_QUIC_MAX_STREAMS_PER_CONN");
  c.VPNFabricQUICIdleTTLSeconds = num("ZEL_VPN_FABRIC_QUIC_IDLE_TTL_SECONDS");
  c.FabricListenAutoPortStart = num("ZEL_FABRIC_LISTEN_AUTO_PORT_START");
  c.FabricListenAutoPortEnd = num("ZEL_FABRIC_LISTEN_AUTO_PORT_END");
  c.HeartbeatIntervalSeconds = num("ZEL_HEARTBEAT_INTERVAL_SECONDS");
  c.EnrollmentPollIntervalSeconds = num("ZEL_ENROLLMENT_POLL_INTERVAL_SECONDS");
  c.EnrollmentPollTimeoutSeconds = num("ZEL_ENROLLMENT_POLL_TIMEOUT_SECONDS");
  c.ProductionObservationSinkCap = num("ZEL_MESH_PRODUCTION_OBSERVATION_SINK_CAPACITY");
  c.MeshQUICFabricListenAddr = str("ZEL_MESH_QUIC_FABRIC_LISTEN_ADDR");
  c.FabricListenAddr = str("ZEL_FABRIC_LISTEN_ADDR");
  c.FabricListenPortMode = str("ZEL_FABRIC_LISTEN_PORT_MODE");
  c.MeshAdvertiseEndpoint = str("ZEL_MESH_ADVERTISE_ENDPOINT");
  c.MeshAdvertiseEndpointsJSON = str("ZEL_MESH_ADVERTISE_ENDPOINTS_JSON");
  c.FabricRegistryRecordsJSON = str("ZEL_FABRIC_REGISTRY_RECORDS_JSON");
  c.MeshAdvertiseTransport = str("ZEL_MESH_ADVERTISE_TRANSPORT");
  c.MeshConnectivityMode = str("ZEL_MESH_CONNECTIVITY_MODE");
  c.MeshNATType = str("ZEL_MESH_NAT_TYPE");
  c.MeshRegion = str("ZEL_MESH_REGION");
  c.MeshSiteID = str("ZEL_MESH_SITE_ID");
  c.MeshLocalityGroupID = str("ZEL_MESH_LOCALITY_GROUP_ID");
  c.MeshNATGroupID = str("ZEL_MESH_NAT_GROUP_ID");
  return c.Normalize();
}

Error runtimeConfigFromContainer(const base::Context& ctx, base::CommandRunner& runner, const std::string& docker,
                                 const std::string& name, DockerInspectRecord* record, RuntimeConfig* config) {
  base::CommandOutput out = runner.Run(ctx, docker, {"inspect", "--type", "container", name});
  if (out.err) return out.err;
  auto decoded = decodeDockerInspect(out.output, name);
  if (!decoded.ok()) return decoded.error();
  *config = runtimeConfigFromInspect(*decoded, name);
  *record = std::move(*decoded);
  return {};
}

std::vector<std::string> dockerUpdateRequestNodeNameCandidates(const UpdateRequest& request) {
  std::vector<std::string> out;
  auto add = [&out](std::string name) {
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return;
    out.push_back(std::move(name));
  };
  if (!TrimSpace(request.StateDir).empty()) add(stripSlashes(lastPathElement(request.StateDir)));
  const std::string container = TrimSpace(request.ContainerName);
  add(stripSlashes(container));
  for (std::string_view prefix : {"zel-node-agent-", "zel_test_node_", "zel-test-node-", "zel_node_agent_"}) {
    if (!base::HasPrefix(container, prefix)) continue;
    const std::string rest = stripSlashes(container.substr(prefix.size()));
    add(rest);
    std::string dashed = rest;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    add(stripSlashes(dashed));
  }
  return out;
}

bool dockerRuntimeMatchesAnyNodeName(const std::vector<std::string>& candidates, const RuntimeConfig& config) {
  const std::string name = TrimSpace(config.NodeName);
  if (name.empty()) return false;
  return std::any_of(candidates.begin(), candidates.end(),
                     [&name](const std::string& c) { return base::EqualFold(name, c); });
}

Error findRuntimeConfigForUpdateRequest(const base::Context& ctx, base::CommandRunner& runner,
                                        const std::string& docker, const UpdateRequest& request,
                                        DockerInspectRecord* record, RuntimeConfig* config) {
  base::CommandOutput out = runner.Run(ctx, docker, {"ps", "-a", "--format", "{{.Names}}"});
  if (out.err) return out.err;
  const std::vector<std::string> candidates = dockerUpdateRequestNodeNameCandidates(request);
  for (const std::string& name : base::Fields(out.output)) {
    // A previous container kept aside by an update is never the node's own.
    if (base::HasSuffix(name, kAsideSuffix)) continue;
    DockerInspectRecord rec;
    RuntimeConfig cfg;
    if (runtimeConfigFromContainer(ctx, runner, docker, name, &rec, &cfg)) continue;
    if (!dockerRuntimeMatchesAnyNodeName(candidates, cfg)) continue;
    *record = std::move(rec);
    *config = std::move(cfg);
    return {};
  }
  return Error::New("no matching ZEL node-agent container found");
}

UpdateRequest reconcileDockerUpdateRequest(const base::Context& ctx, base::CommandRunner& runner,
                                           const std::string& docker, const UpdateRequest& request,
                                           DockerInspectRecord* inspected) {
  DockerInspectRecord record;
  RuntimeConfig c;
  const bool found = !runtimeConfigFromContainer(ctx, runner, docker, request.ContainerName, &record, &c);
  return reconcileDockerUpdateRequestFrom(ctx, runner, docker, request, found ? &record : nullptr, inspected);
}

UpdateRequest reconcileDockerUpdateRequestFrom(const base::Context& ctx, base::CommandRunner& runner,
                                               const std::string& docker, const UpdateRequest& request,
                                               const DockerInspectRecord* found, DockerInspectRecord* inspected) {
  DockerInspectRecord record;
  RuntimeConfig c;
  bool discovered = false;
  if (found != nullptr) {
    record = *found;
    c = runtimeConfigFromInspect(record, request.ContainerName);
  } else {
    if (findRuntimeConfigForUpdateRequest(ctx, runner, docker, request, &record, &c)) return request;
    discovered = true;
  }
  if (inspected != nullptr) *inspected = record;
  UpdateRequest out = request;
  bool clusterChanged = false;
  if (!c.ClusterID.empty()) {
    clusterChanged = c.ClusterID != out.ClusterID;
    out.ClusterID = c.ClusterID;
  }
  if (!c.StateDir.empty() && (discovered || clusterChanged || TrimSpace(out.StateDir).empty())) {
    out.StateDir = c.StateDir;
  }
  if (!c.ContainerName.empty()) out.ContainerName = c.ContainerName;
  if (!TrimSpace(c.MeshRegion).empty()) out.MeshRegion = TrimSpace(c.MeshRegion);
  if (!TrimSpace(c.FabricRegistryRecordsJSON).empty())
    out.FabricRegistryRecordsJSON = TrimSpace(c.FabricRegistryRecordsJSON);

  const auto env = dockerEnvMap(record.Env);
  if (std::string version = TrimSpace(envValue(env, "ZEL_NODE_AGENT_VERSION")); !version.empty()) {
    out.CurrentVersion = version;
  }
  if (std::string nodeID = TrimSpace(envValue(env, "ZEL_NODE_ID")); !nodeID.empty()) {
    out.NodeID = nodeID;
  } else if (!c.StateDir.empty()) {
    auto identity = state::Load(base::JoinPath(c.StateDir, state::kIdentityFileName));
    if (identity.ok()) {
      if (std::string id = TrimSpace(identity->NodeID); !id.empty()) out.NodeID = id;
      if (std::string cluster = TrimSpace(identity->ClusterID); !cluster.empty()) out.ClusterID = cluster;
    }
  }
  return out.Normalize();
}

Error AsideReplace::SetAsideAndStart(const base::Context& ctx, const RuntimeConfig& config, InstallResult* installed) {
  // Once begun, the replace runs to its end or back on a context of its own;
  // an attempt already cancelled does not begin it.
  if (ctx.Done()) return ctx.Err();
  const base::Context critical = CriticalSection();
  if (Error err = writeReplaceMarker(stateDir_, name_)) return err;
  // A stop that fails leaves the container in an unknown state: the marker
  // stays, and the repair starts it if it is stopped.
  if (Error err = manager_.Docker(critical, {"stop", name_}).err) return err;
  if (Error err = manager_.Docker(critical, {"rename", name_, asideContainerName(name_)}).err) {
    if (!manager_.Docker(critical, {"start", name_}).err) (void)removeReplaceMarker(stateDir_);
    return err;
  }
  aside_ = true;
  // Install's removal of the old name finds nothing, the old container being
  // aside.
  RuntimeConfig cfg = config;
  cfg.Replace = true;
  return manager_.Install(critical, cfg, *installed);
}

Error AsideReplace::Prove(const base::Context& ctx, std::chrono::nanoseconds timeout) {
  if (Error err = waitContainerRunning(ctx, manager_.runner(), timeout, manager_.binary(), name_)) return err;
  // Proven: the previous container is no longer needed. Should its removal
  // fail, the marker stays with it, and the next repair finds both and keeps
  // the one that runs: a container is never aside without the marker.
  const base::Context critical = CriticalSection();
  if (aside_ && !manager_.Docker(critical, {"rm", "-f", asideContainerName(name_)}).err) aside_ = false;
  if (!aside_) (void)removeReplaceMarker(stateDir_);
  return {};
}

Error AsideReplace::Restore() {
  if (!aside_) return {};
  const base::Context critical = CriticalSection();
  Error err = manager_.Docker(critical, {"rm", "-f", name_}).err;
  if (err && !isNoSuchContainerError(err)) return err;
  if (Error e = manager_.Docker(critical, {"rename", asideContainerName(name_), name_}).err) return e;
  aside_ = false;
  if (Error e = manager_.Docker(critical, {"start", name_}).err) return e;
  (void)removeReplaceMarker(stateDir_);
  return {};
}

Error AsideReplace::Keep() {
  if (!aside_) return {};
  const base::Context critical = CriticalSection();
  if (Error err = manager_.Docker(critical, {"rm", "-f", asideContainerName(name_)}).err) return err;
  aside_ = false;
  (void)removeReplaceMarker(stateDir_);
  return {};
}

Error replaceContainerKeepingPrevious(const base::Context& ctx, DockerManager& manager, std::string_view stateDir,
                                      const RuntimeConfig& config, std::chrono::nanoseconds healthTimeout,
                                      InstallResult* installed) {
  const std::string& name = config.ContainerName;
  // Nothing is stopped for an image that is not there: `docker run` would
  // try to pull it, unchecked, and fail with the node agent gone.
  if (Error err = manager.Docker(ctx, {"image", "inspect", config.Image}).err) {
    return err.Wrap("image " + base::QuoteGo(config.Image) + " of container " + base::QuoteGo(name) +
                    " is not present; the container is not replaced");
  }
  AsideReplace replace(manager, std::string(stateDir), name);
  Error err = replace.SetAsideAndStart(ctx, config, installed);
  if (!err) err = replace.Prove(ctx, healthTimeout);
  if (err) {
    if (Error rerr = replace.Restore()) return err.Wrap(rerr.message());
    return err;
  }
  installed->Replaced = true;
  return {};
}
base::Result<bool> rewriteDockerControlPlaneRuntime(const base::Context& ctx, DockerManager& manager,
                                                    const UpdateRequest& request, const NodeUpdatePlan& plan) {
  DockerInspectRecord record;
  RuntimeConfig cfg;
  if (Error err =
          runtimeConfigFromContainer(ctx, manager.runner(), manager.binary(), request.ContainerName, &record, &cfg)) {
    return err;
  }
  return rewriteDockerControlPlaneRuntime(ctx, manager, request, plan, record);
}

base::Result<bool> rewriteDockerControlPlaneRuntime(const base::Context& ctx, DockerManager& manager,
                                                    const UpdateRequest& request, const NodeUpdatePlan& plan,
                                                    const DockerInspectRecord& record) {
  RuntimeConfig cfg = runtimeConfigFromInspect(record, request.ContainerName);
  const std::string records = TrimSpace(plan.FabricRegistryRecords);
  if (records == TrimSpace(cfg.FabricRegistryRecordsJSON)) return false;
  cfg.ClusterAuthorityPublicKey = firstNonEmpty(cfg.ClusterAuthorityPublicKey, request.ClusterAuthorityPublicKey);
  cfg.FabricRegistryRecordsJSON = records;
  cfg.JoinToken.clear();
  cfg.ImageArtifactURLs.clear();
  cfg.ImageArtifactSHA256.clear();
  cfg.ImageArtifactSizeBytes = 0;
  // The same image runs on: what it was made for stays on the container.
  cfg.AdditionalDockerRunArgs = labelsOf(record);
  InstallResult installed;
  if (Error err =
          replaceContainerKeepingPrevious(ctx, manager, request.StateDir, cfg, request.HealthTimeout, &installed)) {
    return err;
  }
  return true;
}

std::string artifactImage(const ReleaseArtifact& artifact) {
  auto meta = base::json::Parse(artifact.Metadata);
  if (meta.ok() && meta->kind() == base::json::Kind::kObject) {
    const Value* image = meta->Find("image");
    if (image != nullptr && image->kind() == base::json::Kind::kString && !TrimSpace(image->Text()).empty()) {
      return TrimSpace(image->Text());
    }
  }
  if (artifact.InstallType == kInstallTypeDocker && !artifact.Product.empty() && !artifact.Version.empty()) {
    return TrimSpace(artifact.Product) + ":" + TrimSpace(artifact.Version);
  }
  return "";
}

std::string dockerArtifactImage(const NodeUpdatePlan& plan, std::string_view product) {
  if (plan.Artifact) {
    if (std::string image = artifactImage(*plan.Artifact); !image.empty()) return image;
  }
  // The artifact does not name its image. The product and target version
  // the authority signed name it the way a docker artifact's own product and
  // version would; failing those, the default image. The running container's
  // image is deliberately never used: re-creating the container from it would
  // report an update while the old code keeps running.
  const std::string name = firstNonEmpty(product, TrimSpace(plan.Product));
  const std::string version = TrimSpace(plan.TargetVersion);
  if (!name.empty() && !version.empty()) return name + ":" + version;
  return std::string(kDefaultNodeAgentImage);
}

bool artifactDockerVPNGatewayEnabled(const ReleaseArtifact& artifact) {
  if (artifact.Metadata.empty()) return false;
  auto meta = base::json::Parse(artifact.Metadata);
  if (!meta.ok() || meta->kind() != base::json::Kind::kObject) return false;
  for (std::string_view key : {"docker_vpn_gateway_enabled", "vpn_gateway_enabled"}) {
    const Value* v = meta->Find(key);
    if (v != nullptr && v->kind() == base::json::Kind::kBool && v->AsBool()) return true;
  }
  return false;
}

std::vector<std::string> dockerLoadedImages(std::string_view output) {
  std::vector<std::string> images;
  for (std::string_view rest = output; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    for (std::string_view prefix : {"Loaded image ID: ", "Loaded image: "}) {
      if (!base::HasPrefix(line, prefix)) continue;
      if (std::string image = TrimSpace(line.substr(prefix.size())); !image.empty()) images.push_back(image);
      break;
    }
  }
  return images;
}

std::chrono::nanoseconds dockerUpdateHealthTimeout(std::chrono::nanoseconds requested, const NodeUpdatePlan& plan) {
  if (plan.HealthWindowSeconds > 0 && requested == kDefaultHealthTimeout) {
    constexpr int64_t kMaxSeconds = std::chrono::seconds(kMaxPlanHealthWindow).count();
    return std::chrono::seconds(std::min(plan.HealthWindowSeconds, kMaxSeconds));
  }
  return requested;
}

namespace {

// dockerUpdateHost is the Docker container's part of an update attempt.
class dockerUpdateHost final : public UpdateHost {
 public:
  explicit dockerUpdateHost(DockerManager& manager) : manager_(manager) {}

  const UpdateHostRules& Rules() const override {
    static const UpdateHostRules kRules{.InstallTypes = {"", kInstallTypeDocker}, .ReportPlanned = true};
    return kRules;
  }
  std::string Target(const UpdateRequest& request) const override { return request.ContainerName; }
  Error Complete(const base::Context& ctx, UpdateRequest& request) override {
    request = request.Normalize();
    // One look at the container and its aside name serves the repair and
    // every later step of the attempt.
    auto seen = inspectContainerAndAside(ctx, manager_.runner(), manager_.binary(), request.ContainerName);
    // Before anything reads the container: an interrupted replace may have
    // left it aside, and it is put back first. An attempt that went on after
    // a failed repair would replace, and so lose, the container aside.
    if (!request.DryRun) {
      ReplaceRepair repair;
      if (Error err = repairInterruptedReplace(ctx, manager_.runner(), manager_.binary(), request.StateDir,
                                               request.ContainerName, seen, &repair)) {
        return err.Wrap("could not repair an interrupted update of " + request.ContainerName);
      }
      repaired_ = repair.Said;
      // The repair changed the containers: what was seen is gone.
      if (!repair.Outcome.empty()) {
        seen = inspectContainerAndAside(ctx, manager_.runner(), manager_.binary(), request.ContainerName);
      }
    }
    look_ = containerLook::From(request.ContainerName, seen);
    container_ = DockerInspectRecord{};
    const DockerInspectRecord* found = look_.Usable() ? &look_.record : nullptr;
    request = reconcileDockerUpdateRequestFrom(ctx, manager_.runner(), manager_.binary(), request, found, &container_);
    // Found under another name: that container is the one this attempt
    // works on, read just now.
    if (found == nullptr && !container_.ID.empty()) {
      look_ = containerLook{.name = request.ContainerName, .exists = true, .record = container_};
    }
    return {};
  }
  // UnchangedRead is the container this attempt read, when nothing changed
  // it since (the loop takes its settings from it instead of reading again).
  std::optional<std::pair<std::string, DockerInspectRecord>> UnchangedRead() const {
    if (touched_ || !look_.Usable()) return std::nullopt;
    return std::make_pair(look_.name, look_.record);
  }
  // Running reads what the container says it was made for. Its labels were
  // set by the update that created it; a container without them (made by
  // hand or by install) counts as that update's only while it runs the image
  // and name the stored update recorded, and never when its environment
  // states a version of its own.
  RunningArtifact Running(const base::Context& ctx, const UpdateRequest& request,
                          const InstalledUpdate* stored) override {
    (void)ctx;
    // The container Complete read: no second docker call.
    const DockerInspectRecord& record = container_;
    if (record.ID.empty()) return {};
    running_ = record.Running;
    const std::string version = labelValue(record, kVersionLabel);
    const std::string digest = base::ToLower(labelValue(record, kArtifactDigestLabel));
    if (!version.empty() && !digest.empty()) {
      return {.Version = version,
              .SHA256 = digest,
              .FromState = stored != nullptr && stored->Version == version && stored->ArtifactSHA256 == digest};
    }
    if (!TrimSpace(envValue(dockerEnvMap(record.Env), "ZEL_NODE_AGENT_VERSION")).empty()) return {};
    if (stored != nullptr && stored->ContainerName == request.ContainerName && !stored->Image.empty() &&
        stored->Image == TrimSpace(record.ConfigImage)) {
      return {.Version = stored->Version, .FromState = true};
    }
    return {};
  }
  // A container that says it was made from the plan's artifact needs no
  // replace while it runs; a stopped one is replaced as usual.
  bool AlreadyRuns(Attempt& a) override {
    a.result.NewImage = image_;
    a.result.ContainerID = container_.ID;
    return running_;
  }
  void Describe(Attempt& a) override {
    a.result.Repaired = repaired_;
    a.request.HealthTimeout = dockerUpdateHealthTimeout(a.request.HealthTimeout, a.plan);
    a.result.ContainerName = a.request.ContainerName;
    image_ = dockerArtifactImage(a.plan, a.request.Product);
  }
  void DryRun(Attempt& a) override { a.result.NewImage = image_; }
  void AddPayload(AttemptRecord record, const Attempt& a, StatusPayload& payload) const override {
    (void)a;
    if (record == AttemptRecord::DownloadStarted) payload["image"] = Value::String(image_);
  }
  StepError Refresh(Attempt& a) override {
    const containerLook& seen = lookAt(a);
    if (seen.err) return {"inspect", seen.err};
    if (!seen.exists) {
      return {"inspect", Error::New("container " + base::QuoteGo(a.request.ContainerName) +
                                    " is missing while update plan is " + base::QuoteGo(a.plan.Reason))};
    }
    if (TrimSpace(a.plan.FabricRegistryRecords).empty()) return {};
    if (seen.decodeErr) return {"rewrite_runtime", seen.decodeErr};
    auto replaced = rewriteDockerControlPlaneRuntime(a.ctx, manager_, a.request, a.plan, seen.record);
    // A failed re-creation may have changed the containers too.
    touched_ = !replaced.ok() || *replaced;
    if (!replaced.ok()) return {"rewrite_runtime", replaced.error()};
    a.result.Replaced = *replaced;
    return {};
  }
  StepError ReadCurrent(Attempt& a) override {
    const containerLook& seen = lookAt(a);
    if (seen.err) return {"inspect", seen.err};
    if (!seen.exists)
      return {"inspect", Error::New("container " + base::QuoteGo(a.request.ContainerName) + " not found")};
    if (seen.decodeErr) return {"inspect", seen.decodeErr};
    previous_ = seen.record;
    const RuntimeConfig current = runtimeConfigFromInspect(previous_, a.request.ContainerName);
    a.result.PreviousImageID = previous_.Image;
    config_ = current;
    config_.ClusterID = firstNonEmpty(current.ClusterID, a.request.ClusterID);
    config_.ClusterAuthorityPublicKey =
        firstNonEmpty(current.ClusterAuthorityPublicKey, a.request.ClusterAuthorityPublicKey);
    config_.ContainerName = a.request.ContainerName;
    // A plan without registry records keeps the container's: without any,
    // the new container could not be created and the update would always
    // roll back.
    config_.FabricRegistryRecordsJSON =
        firstNonEmpty(TrimSpace(a.plan.FabricRegistryRecords), TrimSpace(current.FabricRegistryRecordsJSON));
    config_.Image = image_;
    // The VPN-gateway privileges stay as the running container has them
    // (from its signed install profile): the artifact's metadata is not
    // signed and never adds them.
    config_.DockerVPNGatewayEnabled = current.DockerVPNGatewayEnabled;
    config_.ImageArtifactSHA256 = a.plan.Artifact->SHA256;
    config_.ImageArtifactSizeBytes = a.plan.Artifact->SizeBytes;
    config_.Replace = true;
    config_.JoinToken.clear();
    config_.AdditionalDockerRunArgs = updateLabelArgs(a.plan.TargetVersion, a.plan.Artifact->SHA256);
    a.result.NewImage = image_;
    return {};
  }
  StepError Load(Attempt& a) override {
    base::CommandOutput loaded = manager_.Docker(a.ctx, {"load", "-i", a.artifactPath});
    if (loaded.err) return {"download", loaded.err};
    a.result.Loaded = true;
    // Only the verified archive decides what runs: the image named by the
    // plan (its unsigned metadata, or the signed product and version) must
    // be one the archive brought, not any image that happens to be on the
    // host. Nothing has been stopped yet.
    const std::vector<std::string> images = dockerLoadedImages(loaded.output);
    if (std::find(images.begin(), images.end(), image_) == images.end()) {
      return {"download", Error::New("artifact image " + base::QuoteGo(image_) + " is not in the verified archive")};
    }
    // The archive must have brought the image the plan names: otherwise
    // `docker run` would fetch that name from a registry, unchecked.
    if (Error err = manager_.Docker(a.ctx, {"image", "inspect", image_}).err) {
      return {"download", err.Wrap("loaded artifact but image " + base::QuoteGo(image_) + " is not available")};
    }
    config_.ImageArtifactURLs.clear();
    return {};
  }
  StepError Apply(Attempt& a) override {
    touched_ = true;
    // The previous container waits aside, stopped, until the new one is
    // proven.
    replace_.emplace(manager_, a.request.StateDir, config_.ContainerName);
    InstallResult installed;
    if (Error err = replace_->SetAsideAndStart(a.ctx, config_, &installed)) return {"apply", err, replace_->Aside()};
    a.result.Loaded = a.result.Loaded || installed.Loaded;
    a.result.Replaced = true;
    a.result.ContainerID = installed.ContainerID;
    return {};
  }
  StepError CheckHealth(Attempt& a) override {
    if (Error err = replace_->Prove(a.ctx, a.request.HealthTimeout)) return {"health_check", err, true};
    return {};
  }
  void RollBack(Attempt& a) override {
    if (!replace_ || !replace_->Aside()) return;
    // The signed plan may forbid going back: then the new container stays.
    if (!a.plan.RollbackAllowed) {
      (void)replace_->Keep();
      return;
    }
    a.result.RolledBack = !replace_->Restore();
  }
  void Succeeded(const Attempt& a) override {
    a.Report("health_check", "succeeded",
             {{"container_id", Value::String(a.result.ContainerID)}, {"image", Value::String(image_)}});
  }
  Names StateNames(const Attempt& a, bool noop) const override { return {a.request.ContainerName, noop ? "" : image_}; }

 private:
  // containerLook is what the attempt's one look found under name: the
  // engine's error, or whether it exists and its record (or why that did
  // not decode).
  struct containerLook {
    std::string name{};
    Error err{};
    bool exists = false;
    DockerInspectRecord record{};
    Error decodeErr{};
    bool Usable() const { return !name.empty() && !err && exists && !decodeErr; }
    static containerLook From(const std::string& name, const base::Result<ContainerAndAside>& seen) {
      containerLook l{.name = name};
      if (!seen.ok()) {
        l.err = seen.error();
      } else if (seen->Current) {
        l.exists = true;
        l.decodeErr = decodeInspectElement(*seen->Current, &l.record);
      }
      return l;
    }
  };
  // lookAt is the look for the request's container; one under another name
  // is not it, and the container is read again.
  const containerLook& lookAt(const Attempt& a) {
    if (look_.name != a.request.ContainerName) {
      look_ = containerLook::From(
          a.request.ContainerName,
          inspectContainerAndAside(a.ctx, manager_.runner(), manager_.binary(), a.request.ContainerName));
    }
    return look_;
  }

  DockerManager& manager_;
  containerLook look_{};
  // Set once this attempt may have changed the containers.
  bool touched_ = false;
  std::string repaired_{};
  std::optional<AsideReplace> replace_{};
  DockerInspectRecord container_{};
  bool running_ = false;
  std::string image_{};
  DockerInspectRecord previous_{};
  RuntimeConfig config_{};
};

}  // namespace

Error DockerManager::ApplyUpdate(const base::Context& ctx, const UpdateRequest& request, UpdateResult& result) {
  dockerUpdateHost host(*this);
  return runUpdateAttempt(ctx, host, request, result);
}

base::Error DockerManager::RunUpdateLoop(const base::Context& ctx, UpdateLoopConfig config) {
  // What was last read of the container, while nothing changed it since:
  // the loop takes the container's settings from it rather than reading
  // them again (the attempt itself always reads them afresh).
  std::optional<std::pair<std::string, DockerInspectRecord>> lastRead;
  UpdateLoopHost host;
  host.Refresh = [this, &lastRead](const base::Context& c, const UpdateRequest& r) {
    std::optional<std::pair<std::string, DockerInspectRecord>> read = std::move(lastRead);
    lastRead.reset();
    if (read && read->first == r.Normalize().ContainerName) {
      return reconcileDockerUpdateRequestFrom(c, runner(), binary(), r, &read->second, nullptr);
    }
    DockerInspectRecord record;
    UpdateRequest out = reconcileDockerUpdateRequest(c, runner(), binary(), r, &record);
    // The start-up read serves the first run as well.
    if (!record.ID.empty()) lastRead.emplace(out.ContainerName, std::move(record));
    return out;
  };
  host.Apply = [this, &lastRead](const base::Context& c, const UpdateRequest& r, UpdateResult& out) {
    dockerUpdateHost attempt(*this);
    Error err = runUpdateAttempt(c, attempt, r, out);
    lastRead = attempt.UnchangedRead();
    return err;
  };
  return runUpdateLoop(ctx, std::move(config), host);
}

}  // namespace zel::hostagent
