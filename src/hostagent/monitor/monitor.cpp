#include "hostagent/monitor/monitor.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/container/container.h"
#include "hostagent/monitor/internal.h"
#include "hostagent/update/update_lock.h"
#include "hostagent/update/update_request.h"
#include "state/state.h"

namespace zel::hostagent {

// The monitor waits this long for an update of the node to finish before it
// leaves a container to the next pass.
constexpr std::chrono::seconds kMonitorLockWait{2};

using base::Error;
using base::TrimSpace;
using base::json::Value;
using std::chrono::nanoseconds;

namespace {

inline constexpr char kMonitorStatusOK[] = "ok";
inline constexpr char kMonitorStatusWarning[] = "warning";
inline constexpr char kMonitorStatusFailed[] = "failed";
inline constexpr char kMonitorReportPhase[] = "host_monitor";

constexpr nanoseconds kDefaultMonitorInterval = std::chrono::seconds(60);
constexpr nanoseconds kDefaultRestartCooldown = std::chrono::seconds(300);
constexpr nanoseconds kDefaultStaleRestarting = std::chrono::seconds(180);
constexpr nanoseconds kDefaultTmpMinAge = std::chrono::hours(4);

std::string orDefault(std::string v, const char* def) { return v.empty() ? std::string(def) : v; }

}  // namespace

MonitorConfig normalizeMonitorConfig(MonitorConfig cfg) {
  cfg.ClusterID = TrimSpace(cfg.ClusterID);
  cfg.NodeID = TrimSpace(cfg.NodeID);
  cfg.StateDir = TrimSpace(cfg.StateDir);
  cfg.Product = TrimSpace(cfg.Product);
  if (cfg.Product.empty()) cfg.Product = kHostAgentProduct;
  if (cfg.Interval.count() <= 0) cfg.Interval = kDefaultMonitorInterval;
  cfg.DockerBinary = orDefault(std::move(cfg.DockerBinary), "docker");
  if (cfg.RestartCooldown.count() == 0) cfg.RestartCooldown = kDefaultRestartCooldown;
  if (cfg.StaleRestartingAfter.count() == 0) cfg.StaleRestartingAfter = kDefaultStaleRestarting;
  cfg.DiskPath = orDefault(std::move(cfg.DiskPath), "/");
  cfg.TmpDir = orDefault(std::move(cfg.TmpDir), "/tmp");
  if (cfg.DiskWarnPercent == 0) cfg.DiskWarnPercent = 80;
  if (cfg.DiskCleanupPercent == 0) cfg.DiskCleanupPercent = 85;
  if (cfg.DiskCriticalPercent == 0) cfg.DiskCriticalPercent = 95;
  if (cfg.TmpMinAge.count() == 0) cfg.TmpMinAge = kDefaultTmpMinAge;
  return cfg;
}

// ---- records ----

Value ToJSON(const DiskUsage& d) {
  Value v = Value::Object();
  v.Set("path", Value::String(d.Path));
  v.Set("total_bytes", Value::NumberText(std::to_string(d.TotalBytes)));
  v.Set("free_bytes", Value::NumberText(std::to_string(d.FreeBytes)));
  v.Set("used_bytes", Value::NumberText(std::to_string(d.UsedBytes)));
  v.Set("used_percent", Value::Int(d.UsedPercent));
  v.Set("available_percent", Value::Int(d.AvailablePercent));
  return v;
}

Value ToJSON(const MonitorContainerStatus& c) {
  Value v = Value::Object();
  v.Set("name", Value::String(c.Name));
  if (!c.Status.empty()) v.Set("status", Value::String(c.Status));
  v.Set("running", Value::Bool(c.Running));
  v.Set("restarting", Value::Bool(c.Restarting));
  if (c.ExitCode != 0) v.Set("exit_code", Value::Int(c.ExitCode));
  if (!c.Health.empty()) v.Set("health", Value::String(c.Health));
  if (c.RestartCount != 0) v.Set("restart_count", Value::Int(c.RestartCount));
  if (!c.StartedAt.empty()) v.Set("started_at", Value::String(c.StartedAt));
  if (!c.FinishedAt.empty()) v.Set("finished_at", Value::String(c.FinishedAt));
  if (!c.LastAction.empty()) v.Set("last_action", Value::String(c.LastAction));
  if (c.LastActionOK) v.Set("last_action_ok", Value::Bool(true));
  if (!c.LastActionError.empty()) v.Set("last_action_error", Value::String(c.LastActionError));
  return v;
}

Value ToJSON(const MonitorAction& a) {
  Value v = Value::Object();
  v.Set("kind", Value::String(a.Kind));
  if (!a.Target.empty()) v.Set("target", Value::String(a.Target));
  if (!a.Reason.empty()) v.Set("reason", Value::String(a.Reason));
  v.Set("success", Value::Bool(a.Success));
  if (!a.Error.empty()) v.Set("error", Value::String(a.Error));
  return v;
}

namespace {

template <class T>
Value listJSON(const std::vector<T>& items) {
  Value v = Value::Array();
  for (const auto& item : items) v.Push(ToJSON(item));
  return v;
}

}  // namespace

Value ToJSON(const MonitorResult& r) {
  Value v = Value::Object();
  v.Set("schema_version", Value::String(r.SchemaVersion));
  v.Set("status", Value::String(r.Status));
  v.Set("observed_at", Value::Timestamp(r.ObservedAt));
  if (r.Disk) v.Set("disk", ToJSON(*r.Disk));
  if (!r.Containers.empty()) v.Set("containers", listJSON(r.Containers));
  if (!r.Actions.empty()) v.Set("actions", listJSON(r.Actions));
  if (!r.Errors.empty()) v.Set("errors", Value::StringArray(r.Errors));
  return v;
}

// ---- disk ----

DiskUsage monitorUsageFromStats(const std::string& path, uint64_t blockSize, uint64_t totalBlocks,
                                uint64_t availableBlocks) {
  DiskUsage d;
  d.Path = path;
  d.TotalBytes = totalBlocks * blockSize;
  d.FreeBytes = availableBlocks * blockSize;
  d.UsedBytes = (totalBlocks - availableBlocks) * blockSize;
  if (d.TotalBytes > 0) {
    // Wide arithmetic: used*100 overflows 64 bits on file systems above 184 PB.
    __extension__ using Wide = unsigned __int128;
    Wide used = d.UsedBytes;
    Wide total = d.TotalBytes;
    d.UsedPercent = static_cast<int64_t>((used * 100 + total - 1) / total);
  }
  d.AvailablePercent = 100 - d.UsedPercent;
  return d;
}

base::Result<DiskUsage> diskUsage(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return base::ErrnoError("statfs", path, errno);
  // Blocks the file system does not report as available, reserved ones
  // included, are counted as used; a count above the total would be a
  // broken file system, clamped rather than wrapped.
  uint64_t total = st.f_blocks;
  uint64_t avail = st.f_bavail > total ? total : st.f_bavail;
  return monitorUsageFromStats(path, st.f_frsize, total, avail);
}

// ---- containers ----

namespace {

struct inspectHealth {
  std::string Status;
};
struct inspectState {
  std::string Status;
  bool Running = false;
  bool Restarting = false;
  int64_t ExitCode = 0;
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<inspectHealth> Health;
};
struct inspectContainer {
  std::string Name;
  int64_t RestartCount = 0;
  inspectState State;
};

Error FromJSON(const Value& v, inspectHealth* out) {
  base::json::ObjectReader r(v);
  r.String("Status", &out->Status);
  return r.Finish();
}

Error FromJSON(const Value& v, inspectState* out) {
  base::json::ObjectReader r(v);
  r.String("Status", &out->Status);
  r.Bool("Running", &out->Running);
  r.Bool("Restarting", &out->Restarting);
  r.Int64("ExitCode", &out->ExitCode);
  r.String("Error", &out->Error);
  r.String("StartedAt", &out->StartedAt);
  r.String("FinishedAt", &out->FinishedAt);
  base::json::ReadOptional(r, "Health", &out->Health);
  return r.Finish();
}

Error FromJSON(const Value& v, inspectContainer* out) {
  base::json::ObjectReader r(v);
  r.String("Name", &out->Name);
  r.Int64("RestartCount", &out->RestartCount);
  r.Nested("State", [out](const Value& s) { return FromJSON(s, &out->State); });
  return r.Finish();
}

Error parseInspect(std::string_view output, std::vector<inspectContainer>* out) {
  auto parsed = base::json::Parse(output, {.keep_raw = false});
  if (!parsed.ok()) return parsed.error();
  if (parsed->kind() != base::json::Kind::kArray) {
    return Error::New("expected an array, got " + base::json::KindName(parsed->kind()));
  }
  // Only the first element is used; the rest are not decoded.
  if (!parsed->Items().empty()) {
    inspectContainer c;
    if (Error err = FromJSON(parsed->Items().front(), &c)) return err;
    out->push_back(std::move(c));
  }
  return {};
}

}  // namespace

MonitorContainerStatus monitorContainerFromInspect(const std::string& name, std::string_view output) {
  MonitorContainerStatus c;
  c.Name = name;
  std::vector<inspectContainer> items;
  if (Error err = parseInspect(output, &items)) {
    c.LastActionError = "parse docker inspect: " + err.message();
    return c;
  }
  if (items.empty()) {
    c.LastActionError = "docker inspect returned no containers";
    return c;
  }
  const inspectContainer& item = items.front();
  std::string reported = item.Name;
  if (base::HasPrefix(reported, "/")) reported.erase(0, 1);
  // Blank as reported: keep the name asked for.
  if (!TrimSpace(item.Name).empty()) c.Name = reported;
  c.Status = item.State.Status;
  c.Running = item.State.Running;
  c.Restarting = item.State.Restarting;
  c.ExitCode = item.State.ExitCode;
  c.RestartCount = item.RestartCount;
  c.StartedAt = item.State.StartedAt;
  c.FinishedAt = item.State.FinishedAt;
  if (item.State.Health) c.Health = TrimSpace(item.State.Health->Status);
  if (!item.State.Error.empty()) c.LastActionError = item.State.Error;
  return c;
}

bool monitorRestartingStale(const MonitorContainerStatus& c, nanoseconds staleAfter, base::Time now) {
  for (const std::string* text : {&c.FinishedAt, &c.StartedAt}) {
    std::string trimmed = TrimSpace(*text);
    if (trimmed.empty()) continue;
    auto t = base::ParseRFC3339(trimmed);
    if (!t.ok() || t->IsZero()) continue;
    return now.Sub(*t) >= staleAfter;
  }
  return true;
}

namespace {

struct monitorRun {
  const base::Context& ctx;
  const MonitorConfig& cfg;
  const MonitorDeps& deps;
  base::CommandRunner& runner;
  MonitorResult& result;

  base::Time now() const { return deps.Now ? deps.Now() : base::Time::Now(); }

  base::CommandOutput docker(const std::vector<std::string>& args) { return runner.Run(ctx, cfg.DockerBinary, args); }

  MonitorContainerStatus inspect(const std::string& name) {
    base::CommandOutput out = docker({"inspect", name});
    if (out.err) {
      MonitorContainerStatus c;
      c.Name = name;
      c.LastActionError = TrimSpace(out.err.message());
      return c;
    }
    return monitorContainerFromInspect(name, out.output);
  }

  void remediate(MonitorContainerStatus& c) {
    // A container aside belongs to an update, also when a watched name (an
    // id) turns out to be one: starting it would run two node agents.
    if (c.Name.empty() || isAsideContainerName(c.Name)) return;
    std::string command;
    std::string reason;
    if (!c.LastActionError.empty() && c.Status.empty()) {
      command = "start", reason = "inspect_failed_or_missing";
    } else if (c.Health == "unhealthy") {
      command = "restart", reason = "health_unhealthy";
    } else if (c.Restarting && monitorRestartingStale(c, cfg.StaleRestartingAfter, now())) {
      command = "restart", reason = "restarting_stale";
    } else if (!c.Running && !c.Status.empty()) {
      command = "start", reason = "not_running";
    } else {
      return;
    }
    if (deps.RestartHistory) {
      auto it = deps.RestartHistory->find(c.Name);
      if (it != deps.RestartHistory->end() && now().Sub(it->second) < cfg.RestartCooldown) {
        result.Actions.push_back({.Kind = "docker_" + command + "_skipped",
                                  .Target = c.Name,
                                  .Reason = "restart_cooldown",
                                  .Success = true,
                                  .Error = ""});
        return;
      }
    }
    // An update replacing this node agent holds the node's lock: starting
    // its stopped predecessor mid-replace would run two node agents.
    UpdateLock lock;
    if (Error err = UpdateLock::Acquire(ctx, cfg.StateDir, c.Name, kMonitorLockWait, &lock)) {
      result.Actions.push_back({.Kind = "docker_" + command + "_skipped",
                                .Target = c.Name,
                                .Reason = "update_in_progress",
                                .Success = true,
                                .Error = err.message()});
      return;
    }
    base::CommandOutput out = docker({command, c.Name});
    MonitorAction action{.Kind = "docker_" + command, .Target = c.Name, .Reason = reason, .Success = !out.err};
    if (out.err) action.Error = TrimSpace(out.err.message());
    c.LastAction = command;
    c.LastActionOK = action.Success;
    if (out.err) {
      c.LastActionError = action.Error;
    } else {
      if (deps.RestartHistory) (*deps.RestartHistory)[c.Name] = now();
      c.LastActionError.clear();
      c.Running = true;
      c.Restarting = false;
      c.Status = "remediated";
    }
    result.Actions.push_back(std::move(action));
  }

  void cleanup(const std::string& reason) {
    if (cfg.CleanupDocker) {
      static const std::vector<std::vector<std::string>> kPrunes = {
          {"builder", "prune", "-af"}, {"image", "prune", "-f"}, {"container", "prune", "-f"}};
      for (const auto& args : kPrunes) {
        UpdateLock lock;
        if (args[0] == "container") {
          if (std::string why = containerPruneBlocked(&lock); !why.empty()) {
            result.Actions.push_back({.Kind = "docker_container_prune_skipped",
                                      .Target = "",
                                      .Reason = reason,
                                      .Success = true,
                                      .Error = why});
            continue;
          }
        }
        base::CommandOutput out = docker(args);
        MonitorAction action{.Kind = "docker_" + args[0] + "_" + args[1], .Reason = reason, .Success = !out.err};
        if (out.err) action.Error = TrimSpace(out.err.message());
        result.Actions.push_back(std::move(action));
      }
    }
    TmpCleanup done;
    Error err = cleanupStaleTmpEntries(cfg.TmpDir, cfg.TmpMinAge, &done);
    MonitorAction action{.Kind = "tmp_cleanup", .Reason = reason, .Success = err.ok()};
    if (err) {
      action.Target = cfg.TmpDir;
      action.Error = err.message();
    } else {
      action.Target = cfg.TmpDir + " removed=" + std::to_string(done.Removed);
    }
    result.Actions.push_back(std::move(action));
    // The pass freed what it could; what it had to leave is the operator's
    // to look at, not a failure of the clean-up.
    for (std::string& why : done.Refused) result.Errors.push_back(std::move(why));
    if (!done.Refused.empty() && result.Status == kMonitorStatusOK) result.Status = kMonitorStatusWarning;
  }

  void checkDisk() {
    auto measure = [this]() { return deps.DiskUsageOf ? deps.DiskUsageOf(cfg.DiskPath) : diskUsage(cfg.DiskPath); };
    auto usage = measure();
    if (!usage.ok()) {
      result.Errors.push_back("disk usage " + cfg.DiskPath + ": " + usage.error().message());
      return;
    }
    result.Disk = *usage;
    if (result.Disk->UsedPercent >= cfg.DiskWarnPercent) result.Status = kMonitorStatusWarning;
    if (result.Disk->UsedPercent >= cfg.DiskCleanupPercent) {
      cleanup("disk_used_" + std::to_string(result.Disk->UsedPercent) + "_percent");
      if (auto again = measure(); again.ok()) result.Disk = *again;
    }
    if (result.Disk->UsedPercent >= cfg.DiskCriticalPercent) {
      result.Status = kMonitorStatusFailed;
      result.Errors.push_back("disk " + result.Disk->Path + " critical: " + std::to_string(result.Disk->UsedPercent) +
                              "% used");
    }
  }

  // watched lists the watched names trimmed, without blanks, duplicates or
  // names of containers aside.
  std::vector<std::string> watched() const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string& raw : cfg.WatchContainers) {
      std::string name = TrimSpace(raw);
      if (name.empty() || isAsideContainerName(name) || !seen.insert(name).second) continue;
      names.push_back(std::move(name));
    }
    return names;
  }

  // repairInterruptedReplaces puts right what an interrupted update left of a
  // watched container, the way the next update would, before anything looks
  // at the containers or prunes stopped ones. Only under the node's update
  // lock: an update that holds it is still replacing the container.
  void repairInterruptedReplaces() {
    if (!cfg.RestartContainers) return;
    for (const std::string& name : watched()) {
      if (!interruptedReplaceEvident(ctx, runner, cfg.DockerBinary, cfg.StateDir, name)) continue;
      UpdateLock lock;
      if (Error err = UpdateLock::Acquire(ctx, cfg.StateDir, name, kMonitorLockWait, &lock)) {
        result.Actions.push_back({.Kind = "docker_repair_skipped",
                                  .Target = name,
                                  .Reason = "update_in_progress",
                                  .Success = true,
                                  .Error = err.message()});
        continue;
      }
      ReplaceRepair done;
      Error err = repairInterruptedReplace(ctx, runner, cfg.DockerBinary, cfg.StateDir, name, &done);
      if (!err && done.Outcome.empty()) continue;
      MonitorAction action{.Kind = "docker_repair", .Target = name, .Reason = done.Outcome, .Success = !err};
      if (err) {
        action.Reason = "interrupted_update";
        action.Error = "could not repair an interrupted update of " + name + ": " + TrimSpace(err.message());
      }
      result.Actions.push_back(std::move(action));
    }
  }

  // containerPruneBlocked says why stopped containers must not be pruned
  // now: an update holds the node's lock (its previous container waits
  // aside, stopped), or a watched container still shows an interrupted
  // replace. Empty: prune. lock keeps the update out until the prune is done.
  std::string containerPruneBlocked(UpdateLock* lock) {
    if (Error err = UpdateLock::Acquire(ctx, cfg.StateDir, cfg.StateDir, kMonitorLockWait, lock)) return err.message();
    for (const std::string& name : watched()) {
      if (interruptedReplaceEvident(ctx, runner, cfg.DockerBinary, cfg.StateDir, name)) {
        return "container " + name + " has an interrupted update to repair";
      }
    }
    return "";
  }

  void checkContainers() {
    for (const std::string& name : watched()) {
      MonitorContainerStatus c = inspect(name);
      if (cfg.RestartContainers) remediate(c);
      bool troubled = !c.Running || c.Health == "unhealthy" || c.Restarting || !c.LastActionError.empty();
      if (troubled && result.Status == kMonitorStatusOK) result.Status = kMonitorStatusWarning;
      result.Containers.push_back(std::move(c));
    }
  }

  void settleActions() {
    for (const MonitorAction& a : result.Actions) {
      if (a.Success) continue;
      result.Status = kMonitorStatusFailed;
      if (!a.Error.empty()) result.Errors.push_back(a.Error);
    }
  }
};

}  // namespace

MonitorResult runMonitorOnce(const base::Context& ctx, const MonitorConfig& raw, const MonitorDeps& deps) {
  MonitorConfig cfg = normalizeMonitorConfig(raw);
  std::shared_ptr<base::CommandRunner> runner = cfg.Runner;
  if (!runner) runner = std::make_shared<base::ExecRunner>();
  MonitorResult result;
  result.SchemaVersion = kMonitorStatusSchema;
  result.Status = kMonitorStatusOK;
  result.ObservedAt = (deps.Now ? deps.Now() : base::Time::Now()).UTC();
  monitorRun run{ctx, cfg, deps, *runner, result};
  run.repairInterruptedReplaces();
  run.checkDisk();
  run.checkContainers();
  run.settleActions();
  return result;
}

MonitorResult RunMonitorOnce(const base::Context& ctx, const MonitorConfig& cfg) {
  return runMonitorOnce(ctx, cfg, MonitorDeps{});
}

// ---- status file and report ----

Error writeMonitorStatusFile(const std::string& rawPath, const MonitorResult& result) {
  std::string path = TrimSpace(rawPath);
  if (path.empty()) return {};
  if (Error err = base::MkdirAll(base::DirName(path), 0755)) return err;
  return base::WriteFileAtomic(path, base::json::EncodeIndent(ToJSON(result)), 0644);
}

NodeUpdateStatusRequest monitorStatusRequest(const MonitorConfig& cfg, const MonitorResult& result) {
  NodeUpdateStatusRequest s;
  s.Product = cfg.Product;
  s.CurrentVersion = cfg.CurrentVersion;
  s.Phase = kMonitorReportPhase;
  s.Status = result.Status;
  s.ObservedAt = result.ObservedAt;
  if (!result.Errors.empty()) s.ErrorMessage = base::Join(result.Errors, "; ");
  s.Payload["schema_version"] = Value::String(result.SchemaVersion);
  s.Payload["monitor_status"] = Value::String(result.Status);
  s.Payload["disk"] = result.Disk ? ToJSON(*result.Disk) : Value::Null();
  s.Payload["containers"] = result.Containers.empty() ? Value::Null() : listJSON(result.Containers);
  s.Payload["actions"] = result.Actions.empty() ? Value::Null() : listJSON(result.Actions);
  s.Payload["errors"] = result.Errors.empty() ? Value::Null() : Value::StringArray(result.Errors);
  return s;
}

namespace {

// resolveMonitorIdentity fills the cluster and node ids, from identity.json
// when no node id is configured.
Error resolveMonitorIdentity(const MonitorConfig& cfg, std::string* clusterID, std::string* nodeID) {
  *clusterID = TrimSpace(cfg.ClusterID);
  *nodeID = TrimSpace(cfg.NodeID);
  if (!nodeID->empty()) return {};
  std::string stateDir = TrimSpace(cfg.StateDir);
  if (stateDir.empty()) return ErrNodeIdentityNotReady;
  auto identity = state::Load(base::JoinPath(stateDir, state::kIdentityFileName));
  if (!identity.ok()) {
    if (base::IsNotExist(identity.error())) return ErrNodeIdentityNotReady;
    return identity.error();
  }
  *nodeID = TrimSpace(identity->NodeID);
  if (nodeID->empty()) return ErrNodeIdentityNotReady;
  if (clusterID->empty()) *clusterID = TrimSpace(identity->ClusterID);
  return {};
}

}  // namespace

Error reportMonitorStatusVia(const base::Context& ctx, const MonitorConfig& raw, const MonitorResult& result,
                             const UpdateFabricTransportFactory& transport) {
  MonitorConfig cfg = normalizeMonitorConfig(raw);
  std::string clusterID, nodeID;
  if (Error err = resolveMonitorIdentity(cfg, &clusterID, &nodeID)) {
    if (base::Is(err, ErrNodeIdentityNotReady)) return {};
    return err;
  }
  if (TrimSpace(cfg.FabricRegistryRecordsJSON).empty() || TrimSpace(cfg.ClusterAuthorityPublicKey).empty() ||
      clusterID.empty() || nodeID.empty()) {
    return {};
  }
  UpdateRequest request;
  request.ClusterID = clusterID;
  request.NodeID = nodeID;
  request.StateDir = cfg.StateDir;
  request.ClusterAuthorityPublicKey = cfg.ClusterAuthorityPublicKey;
  request.FabricRegistryRecordsJSON = cfg.FabricRegistryRecordsJSON;
  request.MeshRegion = cfg.MeshRegion;
  request.Product = cfg.Product;
  request.CurrentVersion = cfg.CurrentVersion;
  request.InstallType = kInstallTypeDocker;
  return ReportNodeUpdateStatusForRequest(ctx, request, monitorStatusRequest(cfg, result), transport);
}

Error reportMonitorStatus(const base::Context& ctx, const MonitorConfig& cfg, const MonitorResult& result) {
  return reportMonitorStatusVia(ctx, cfg, result, {});
}

// ---- loop ----

Error runMonitorLoop(const base::Context& ctx, const MonitorConfig& raw, const MonitorLoopDeps& deps) {
  MonitorConfig cfg = normalizeMonitorConfig(raw);
  WaitClock& clock = deps.Clock ? *deps.Clock : SystemWaitClock();
  if (cfg.InitialDelay.count() > 0) {
    if (Error err = sleepContext(ctx, cfg.InitialDelay, clock)) return err;
  }
  MonitorRestartHistory history;
  MonitorDeps once = deps.Once;
  once.RestartHistory = &history;
  int64_t runs = 0;
  auto log = [&cfg](const std::string& line) {
    if (cfg.Logf) cfg.Logf(line);
  };
  while (true) {
    MonitorResult result = runMonitorOnce(ctx, cfg, once);
    log("monitor status=" + result.Status + " containers=" + std::to_string(result.Containers.size()) +
        " actions=" + std::to_string(result.Actions.size()) + " errors=" + std::to_string(result.Errors.size()));
    if (Error err = writeMonitorStatusFile(cfg.StatusFile, result)) log("monitor status-file failed: " + err.message());
    if (Error err = reportMonitorStatusVia(ctx, cfg, result, deps.Transport)) {
      log("monitor report failed: " + err.message());
    }
    ++runs;
    if (cfg.MaxRuns > 0 && runs >= cfg.MaxRuns) return {};
    if (Error err = sleepContext(ctx, cfg.Interval, clock)) return err;
  }
}

Error RunMonitorLoop(const base::Context& ctx, const MonitorConfig& cfg) {
  return runMonitorLoop(ctx, cfg, MonitorLoopDeps{});
}

}  // namespace zel::hostagent
