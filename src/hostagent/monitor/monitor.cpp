#include "hostagent/monitor/monitor.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/sort.h"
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
struct inspectMount {
  std::string Source;
  std::string Destination;
};
struct inspectContainer {
  std::string ID;
  std::string Name;
  int64_t RestartCount = 0;
  inspectState State;
  std::vector<std::string> Env;
  std::vector<inspectMount> Mounts;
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

Error FromJSON(const Value& v, inspectMount* out) {
  base::json::ObjectReader r(v);
  r.String("Source", &out->Source);
  r.String("Destination", &out->Destination);
  return r.Finish();
}

Error FromJSON(const Value& v, inspectContainer* out) {
  base::json::ObjectReader r(v);
  r.String("Id", &out->ID);
  r.String("Name", &out->Name);
  r.Int64("RestartCount", &out->RestartCount);
  r.Nested("State", [out](const Value& s) { return FromJSON(s, &out->State); });
  r.Nested("Config", [out](const Value& c) {
    base::json::ObjectReader cr(c);
    cr.StringList("Env", &out->Env);
    return cr.Finish();
  });
  r.List("Mounts", "[]MountPoint", &out->Mounts);
  return r.Finish();
}

// inspectJSONText is the JSON part of what `docker inspect` wrote: its
// complaints about names it did not find share the output, each on a line of
// its own that begins with a letter, where no line of its indented JSON does.
std::string inspectJSONText(std::string_view output) {
  std::string json;
  json.reserve(output.size());
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    const bool complaint = !line.empty() && std::isalpha(static_cast<unsigned char>(line.front()));
    if (!complaint) {
      json.append(line);
      json.push_back('\n');
    }
    start = end + 1;
  }
  return json;
}

Error parseInspect(std::string_view output, std::vector<inspectContainer>* out) {
  auto parsed = base::json::Parse(inspectJSONText(output), {.keep_raw = false});
  if (!parsed.ok()) return parsed.error();
  if (parsed->kind() != base::json::Kind::kArray) {
    return Error::New("expected an array, got " + base::json::KindName(parsed->kind()));
  }
  return base::json::ReadList(*parsed, "[]ContainerJSON", out);
}

// reportedName is a container's name as Docker reports it, one leading "/"
// removed.
std::string reportedName(const inspectContainer& item) {
  std::string name = item.Name;
  if (base::HasPrefix(name, "/")) name.erase(0, 1);
  return name;
}

// answers tells whether item is the container asked for as name: by its
// name, or by its id or an id prefix, as Docker resolves either.
bool answers(const inspectContainer& item, std::string_view name) {
  if (name.empty()) return false;
  std::string_view asked = base::HasPrefix(name, "/") ? name.substr(1) : name;
  if (reportedName(item) == asked) return true;
  const bool hex = std::all_of(asked.begin(), asked.end(), [](char ch) {
    return std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(static_cast<unsigned char>(ch));
  });
  return hex && !asked.empty() && base::HasPrefix(item.ID, asked);
}

MonitorInspection inspectionOf(const std::string& name, const inspectContainer& item) {
  MonitorInspection in;
  in.Found = true;
  MonitorContainerStatus& c = in.Record;
  c.Name = name;
  // Blank as reported: keep the name asked for.
  if (!TrimSpace(item.Name).empty()) c.Name = reportedName(item);
  c.Status = item.State.Status;
  c.Running = item.State.Running;
  c.Restarting = item.State.Restarting;
  c.ExitCode = item.State.ExitCode;
  c.RestartCount = item.RestartCount;
  c.StartedAt = item.State.StartedAt;
  c.FinishedAt = item.State.FinishedAt;
  if (item.State.Health) c.Health = TrimSpace(item.State.Health->Status);
  if (!item.State.Error.empty()) c.LastActionError = item.State.Error;
  for (const std::string& entry : item.Env) {
    // A later entry of the same key wins, as in the container's process.
    if (base::HasPrefix(entry, "ZEL_CLUSTER_ID=")) in.ClusterID = TrimSpace(entry.substr(15));
  }
  for (const inspectMount& m : item.Mounts) {
    if (m.Destination == kNodeAgentStateMount && !m.Source.empty()) {
      in.StateMount = m.Source;
      break;
    }
  }
  return in;
}

// complaintLines are Docker's lines about names it did not find.
std::vector<std::string> complaintLines(std::string_view output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start && std::isalpha(static_cast<unsigned char>(output[start]))) {
      lines.push_back(TrimSpace(output.substr(start, end - start)));
    }
    start = end + 1;
  }
  return lines;
}

// complaintAbout is the line about name among them, if any.
std::string complaintAbout(const std::vector<std::string>& lines, std::string_view name) {
  const std::string suffix = ": " + std::string(name);
  for (const std::string& line : lines) {
    if (base::HasSuffix(line, suffix)) return line;
  }
  return "";
}

}  // namespace

std::vector<MonitorInspection> monitorInspectBatch(const std::vector<std::string>& names, std::string_view output,
                                                   const Error& err) {
  std::vector<MonitorInspection> out(names.size());
  std::vector<inspectContainer> items;
  const Error parseErr = parseInspect(output, &items);
  const std::vector<std::string> lines = complaintLines(output);
  std::vector<std::string> complaints(names.size());
  size_t answered = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].Record.Name = names[i];
    complaints[i] = complaintAbout(lines, names[i]);
    if (complaints[i].empty()) ++answered;
  }
  if (parseErr) {
    // Nothing came back that reads: a Docker that failed says why, else the
    // output itself is at fault.
    for (MonitorInspection& in : out) {
      in.Record.LastActionError = err ? TrimSpace(err.message()) : "parse docker inspect: " + parseErr.message();
    }
    return out;
  }
  // Docker answers in the order asked and leaves out, with a complaint, the
  // names it did not find: when the counts agree, the answers pair up in
  // order, whatever form a name was given in. Otherwise by name or id.
  const bool inOrder = answered == items.size();
  size_t next = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    MonitorInspection& in = out[i];
    const inspectContainer* item = nullptr;
    if (inOrder) {
      if (complaints[i].empty()) item = &items[next++];
    } else {
      auto it =
          std::find_if(items.begin(), items.end(), [&name](const inspectContainer& c) { return answers(c, name); });
      if (it != items.end()) item = &*it;
    }
    if (item != nullptr) {
      in = inspectionOf(name, *item);
    } else if (!complaints[i].empty()) {
      in.Record.LastActionError = complaints[i];
    } else if (err) {
      in.Record.LastActionError = TrimSpace(err.message());
    } else if (items.empty()) {
      in.Record.LastActionError = "docker inspect returned no containers";
    } else {
      in.Record.LastActionError = "docker inspect returned no container " + base::QuoteGo(name);
    }
  }
  return out;
}

MonitorContainerStatus monitorContainerFromInspect(const std::string& name, std::string_view output) {
  return monitorInspectBatch({name}, output, {}).front().Record;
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
  // The watched names, trimmed, without blanks, duplicates or names aside.
  std::vector<std::string> names{};
  // What the pass's one `docker inspect` said of each, in the same order.
  std::vector<MonitorInspection> inspected{};
  // Whether the pass itself changed a watched container since it looked.
  bool changed = false;
  // The node's state directory as the update of the watched node agent
  // resolves it: its lock, replace marker and identity live there.
  std::string stateDir{};
  MonitorRestartHistory* history = nullptr;
  bool historyChanged = false;

  base::Time now() const { return deps.Now ? deps.Now() : base::Time::Now(); }

  base::CommandOutput docker(const std::vector<std::string>& args) { return runner.Run(ctx, cfg.DockerBinary, args); }

  void watch() {
    std::set<std::string> seen;
    for (const std::string& raw : cfg.WatchContainers) {
      std::string name = TrimSpace(raw);
      if (name.empty() || isAsideContainerName(name) || !seen.insert(name).second) continue;
      names.push_back(std::move(name));
    }
  }

  // inspectAll asks Docker about every watched container in one call, and,
  // when asked to, about the container each would have aside.
  void inspectAll(bool withAside) {
    inspected.clear();
    if (names.empty()) return;
    std::vector<std::string> asked = names;
    if (withAside) {
      for (const std::string& name : names) asked.push_back(asideContainerName(name));
    }
    // Containers only: asked for any kind of object, Docker looks for each
    // missing name as an image, a network and a volume too.
    std::vector<std::string> args = {"inspect", "--type", "container"};
    args.insert(args.end(), asked.begin(), asked.end());
    // A name Docker does not find fails the command, yet the others are
    // answered: the output is read either way.
    base::CommandOutput out = docker(args);
    inspected = monitorInspectBatch(asked, out.output, out.err);
  }

  bool asideFound(size_t i) const {
    const size_t at = names.size() + i;
    return at < inspected.size() && inspected[at].Found;
  }

  // resolveStateDir takes the state directory the watched node agent
  // mounts, as its update does: when no cluster id is given, or another
  // cluster's, or no state directory. An explicit one it replaces is named
  // on standard error, once.
  void resolveStateDir() {
    stateDir = cfg.StateDir;
    for (size_t i = 0; i < names.size() && i < inspected.size(); ++i) {
      const MonitorInspection& in = inspected[i];
      if (!in.Found || in.StateMount.empty()) continue;
      const bool otherCluster = !in.ClusterID.empty() && in.ClusterID != cfg.ClusterID;
      if (!otherCluster && !stateDir.empty()) return;
      if (in.StateMount == stateDir) return;
      if (!stateDir.empty() && cfg.StateDirGiven && cfg.Notef) {
        const std::string line = "monitor: using the state directory " + in.StateMount + " that container " + names[i] +
                                 " mounts instead of -state-dir " + stateDir;
        if (deps.Noted == nullptr || deps.Noted->insert(line).second) cfg.Notef(line);
      }
      stateDir = in.StateMount;
      return;
    }
  }

  void loadHistory(MonitorRestartHistory* local) {
    history = deps.RestartHistory;
    const std::string path = monitorRestartHistoryPath(stateDir, cfg.StatusFile);
    if (path.empty()) return;
    if (history == nullptr) history = local;
    // What this process remembers and what the file says both count; the
    // later time of the two wins.
    for (const auto& [name, at] : loadMonitorRestartHistory(path, now())) {
      auto it = history->find(name);
      if (it == history->end() || it->second.Before(at)) (*history)[name] = at;
    }
  }

  void saveHistory() {
    const std::string path = monitorRestartHistoryPath(stateDir, cfg.StatusFile);
    if (path.empty() || history == nullptr || !historyChanged) return;
    // Beside the status file, its directory is the monitor's to make, as the
    // status file's is; a state directory is the node's and must be there.
    Error err = TrimSpace(stateDir).empty() ? base::MkdirAll(base::DirName(path), 0755) : Error{};
    if (!err) err = saveMonitorRestartHistory(path, *history, now(), cfg.RestartCooldown);
    if (err) {
      result.Errors.push_back("restart history " + path + ": " + err.message());
    }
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
    if (history) {
      auto it = history->find(c.Name);
      if (it != history->end() && now().Sub(it->second) < cfg.RestartCooldown) {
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
    if (Error err = UpdateLock::Acquire(ctx, stateDir, c.Name, kMonitorLockWait, &lock)) {
      result.Actions.push_back({.Kind = "docker_" + command + "_skipped",
                                .Target = c.Name,
                                .Reason = "update_in_progress",
                                .Success = true,
                                .Error = err.message()});
      return;
    }
    base::CommandOutput out = docker({command, c.Name});
    MonitorAction action{.Kind = "docker_" + command, .Target = c.Name, .Reason = reason, .Success = !out.err};
    if (out.err) {
      action.Error = TrimSpace(out.err.message());
    } else {
      // The container was started: that counts for the cool-down whether or
      // not it stays up, or a crash loop would be restarted every pass.
      if (history) (*history)[c.Name] = now(), historyChanged = true;
      // Docker reports a start as soon as the process runs; only one that
      // stays up over the settle time mended anything.
      const nanoseconds timeout = deps.SettleTimeout.count() > 0 ? deps.SettleTimeout : kMonitorSettleTimeout;
      if (Error err = waitContainerRunning(ctx, runner, timeout, cfg.DockerBinary, c.Name)) {
        action.Success = false;
        action.Error = "docker " + command + " " + c.Name + " did not hold: " + TrimSpace(err.message());
      }
    }
    c.LastAction = command;
    c.LastActionOK = action.Success;
    if (!action.Success) {
      c.LastActionError = action.Error;
    } else {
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
          // A stopped watched container may be gone after it.
          changed = true;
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

  // repairInterruptedReplaces puts right what an interrupted update left of a
  // watched container, the way the next update would, before anything looks
  // at the containers or prunes stopped ones. Only under the node's update
  // lock: an update that holds it is still replacing the container.
  void repairInterruptedReplaces() {
    if (!cfg.RestartContainers) return;
    const std::string marked = replaceMarkerContainer(stateDir);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (!asideFound(i) && (marked.empty() || name != marked)) continue;
      UpdateLock lock;
      if (Error err = UpdateLock::Acquire(ctx, stateDir, name, kMonitorLockWait, &lock)) {
        result.Actions.push_back({.Kind = "docker_repair_skipped",
                                  .Target = name,
                                  .Reason = "update_in_progress",
                                  .Success = true,
                                  .Error = err.message()});
        continue;
      }
      ReplaceRepair done;
      Error err = repairInterruptedReplace(ctx, runner, cfg.DockerBinary, stateDir, name, &done);
      if (!err && done.Outcome.empty()) continue;
      changed = true;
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
    if (Error err = UpdateLock::Acquire(ctx, stateDir, stateDir, kMonitorLockWait, lock)) return err.message();
    for (const std::string& name : names) {
      if (interruptedReplaceEvident(ctx, runner, cfg.DockerBinary, stateDir, name)) {
        return "container " + name + " has an interrupted update to repair";
      }
    }
    return "";
  }

  void checkContainers() {
    // What the pass changed itself is looked at again, in one call.
    if (changed) inspectAll(false);
    for (size_t i = 0; i < names.size() && i < inspected.size(); ++i) {
      MonitorContainerStatus c = inspected[i].Record;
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
  MonitorRestartHistory local;
  run.watch();
  // An update writes the replace marker naming the container before it sets
  // one aside, and removes it only once nothing is aside: with the node's
  // state directory given, the marker is the evidence, and Docker is not
  // asked about a container aside for every watched one (each missing name
  // costs it a request of its own). Without one there is no marker to go
  // by until the containers' mounts name it, and the pass asks.
  run.inspectAll(cfg.RestartContainers && TrimSpace(cfg.StateDir).empty());
  run.resolveStateDir();
  if (deps.StateDir != nullptr) *deps.StateDir = run.stateDir;
  run.loadHistory(&local);
  run.repairInterruptedReplaces();
  run.checkDisk();
  run.checkContainers();
  run.saveHistory();
  run.settleActions();
  return result;
}

MonitorResult RunMonitorOnce(const base::Context& ctx, const MonitorConfig& cfg) {
  return runMonitorOnce(ctx, cfg, MonitorDeps{});
}

// ---- restart history ----

namespace {

// A history of the limit's entries is a few kilobytes; anything much larger
// is not one.
constexpr size_t kRestartHistoryFileLimit = 64 * 1024;

}  // namespace

std::string monitorRestartHistoryPath(std::string_view stateDir, std::string_view statusFile) {
  const std::string dir = TrimSpace(stateDir);
  if (!dir.empty()) return base::JoinPath(dir, kMonitorRestartHistoryFileName);
  const std::string status = TrimSpace(statusFile);
  if (!status.empty()) return status + ".restarts";
  return "";
}

MonitorRestartHistory loadMonitorRestartHistory(const std::string& path, base::Time now) {
  MonitorRestartHistory out;
  auto text = base::ReadFileLimited(path, kRestartHistoryFileLimit);
  if (!text.ok()) return out;
  auto v = base::json::Parse(*text, {.keep_raw = false});
  if (!v.ok() || v->kind() != base::json::Kind::kObject) return out;
  const Value* schema = v->Find("schema_version");
  if (schema == nullptr || schema->kind() != base::json::Kind::kString ||
      schema->Text() != kMonitorRestartHistorySchema) {
    return out;
  }
  const Value* restarts = v->Find("restarts");
  if (restarts == nullptr || restarts->kind() != base::json::Kind::kObject) return out;
  for (const auto& [name, at] : restarts->Members()) {
    if (at.kind() != base::json::Kind::kString || out.size() >= kMonitorRestartHistoryLimit) continue;
    auto t = base::ParseRFC3339(at.Text());
    if (!t.ok() || t->After(now)) continue;
    out[name] = *t;
  }
  return out;
}

Error saveMonitorRestartHistory(const std::string& path, const MonitorRestartHistory& history, base::Time now,
                                nanoseconds cooldown) {
  std::vector<std::pair<std::string, base::Time>> kept;
  for (const auto& [name, at] : history) {
    if (now.Sub(at) < cooldown) kept.emplace_back(name, at);
  }
  base::StableSort(kept, [](const auto& a, const auto& b) { return b.second.Before(a.second); });
  if (kept.size() > kMonitorRestartHistoryLimit) kept.resize(kMonitorRestartHistoryLimit);
  base::StableSort(kept, [](const auto& a, const auto& b) { return a.first < b.first; });
  Value restarts = Value::Object();
  for (const auto& [name, at] : kept) restarts.Set(name, Value::Timestamp(at.UTC()));
  Value v = Value::Object();
  v.Set("schema_version", Value::String(kMonitorRestartHistorySchema));
  v.Set("restarts", std::move(restarts));
  return base::WriteFileAtomic(path, base::json::EncodeIndent(v), 0600);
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
  std::set<std::string> noted;
  std::string stateDir;
  MonitorDeps once = deps.Once;
  once.RestartHistory = &history;
  once.Noted = &noted;
  once.StateDir = &stateDir;
  int64_t runs = 0;
  auto log = [&cfg](const std::string& line) {
    if (cfg.Logf) cfg.Logf(line);
  };
  while (true) {
    MonitorResult result = runMonitorOnce(ctx, cfg, once);
    log("monitor status=" + result.Status + " containers=" + std::to_string(result.Containers.size()) +
        " actions=" + std::to_string(result.Actions.size()) + " errors=" + std::to_string(result.Errors.size()));
    if (Error err = writeMonitorStatusFile(cfg.StatusFile, result)) log("monitor status-file failed: " + err.message());
    // The report speaks for the node whose state directory the pass used.
    MonitorConfig reported = cfg;
    reported.StateDir = stateDir;
    if (Error err = reportMonitorStatusVia(ctx, reported, result, deps.Transport)) {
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
