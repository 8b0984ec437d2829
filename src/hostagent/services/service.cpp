/*
 * Installs the host agent as systemd services. InstallUpdateService fills in defaults and builds
 * the updater unit, plus the self-updater and monitor units when asked. It then copies the
 * executable, writes each unit atomically and, with ManageSystemd, reloads systemd and enables
 * each unit. The builders share unitText, systemdJoin for ExecStart quoting and
 * appendFabricUpdateArgs, and unit names come from safeUnitSlug of the container name.
 * ServiceControl sends systemctl, schtasks and PowerShell calls through a runner, or through one
 * process-wide ExecRunner when it has none. copyThroughTemp copies through a ".tmp" sibling and a
 * rename, so a failed copy leaves the target as it was.
 */
#include "hostagent/services/service.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;

// Defaults for zero settings; since only exact zero is replaced, zero itself can never be chosen
// for these values.
constexpr int64_t kDefaultIntervalSeconds = 120;
constexpr double kDefaultJitter = 0.15;
constexpr int64_t kDefaultHealthTimeoutSec = 30;
constexpr int64_t kDefaultMonitorIntervalSec = 60;
constexpr int64_t kDefaultDiskWarn = 80;
constexpr int64_t kDefaultDiskCleanup = 85;
constexpr int64_t kDefaultDiskCritical = 95;
// Added to the configured initial delay of the self-updater unit only, so with equal settings its
// first attempt waits 30 s longer (configured 0 gives 30).
constexpr int64_t kSelfUpdaterExtraDelaySeconds = 30;

// A function-local static, created on first use and shared by every ServiceControl built without a
// runner.
base::CommandRunner& ProcessRunner() {
  static base::ExecRunner runner;
  return runner;
}

// withServiceDefaults applies every default of the service settings; doing it
// twice changes nothing.
UpdateServiceConfig withServiceDefaults(UpdateServiceConfig cfg) {
  cfg.RuntimeConfig = cfg.RuntimeConfig.Normalize();
  cfg.Product = firstNonEmpty(cfg.Product, kDefaultProduct);
  // Only exact zero is replaced; negative values pass through. Every default is non-zero, which is
  // what makes a second call change nothing.
  if (cfg.IntervalSeconds == 0) cfg.IntervalSeconds = kDefaultIntervalSeconds;
  if (cfg.Jitter == 0) cfg.Jitter = kDefaultJitter;
  if (cfg.HealthTimeoutSec == 0) cfg.HealthTimeoutSec = kDefaultHealthTimeoutSec;
  if (cfg.MonitorIntervalSec == 0) cfg.MonitorIntervalSec = kDefaultMonitorIntervalSec;
  cfg.BinaryInstallPath = firstNonEmpty(cfg.BinaryInstallPath, kDefaultHostAgentBinaryPath);
  cfg.UnitDir = firstNonEmpty(cfg.UnitDir, kDefaultUnitDir);
  return cfg;
}

// Three decimals in the unit's --jitter option: 0.15 gives "0.150", 0.12345 gives "0.123".
std::string formatJitter(double jitter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", jitter);
  return buf;
}

// The monitor unit uses this for its disk thresholds, which withServiceDefaults does not fill.
int64_t defaultIfZero(int64_t value, int64_t fallback) { return value == 0 ? fallback : value; }

// RunInstallUpdater always sets SelfUpdateVersion, so the units it builds carry kRescueHoldVersion
// here instead of the configured version.
std::string selfVersion(const UpdateServiceConfig& cfg) {
  return firstNonEmpty(cfg.SelfUpdateVersion, TrimSpace(cfg.CurrentVersion));
}

// Shared unit layout: the service waits for the network and requires docker.service, and systemd
// restarts it after restartSec seconds whenever it exits.
std::string unitText(const std::string& description, const std::vector<std::string>& execArgs, int restartSec) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + description + "\n";
  text += "After=network-online.target docker.service\n";
  text += "Wants=network-online.target\n";
  text += "Requires=docker.service\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + systemdJoin(execArgs) + "\n";
  text += "Restart=always\n";
  text += "RestartSec=" + std::to_string(restartSec) + "\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// hasHostAgentBasics holds when the settings every host-agent unit needs are set.
bool hasHostAgentBasics(const RuntimeConfig& rc) {
  // The container name is not among these; only the updater unit also demands it.
  return !rc.FabricRegistryRecordsJSON.empty() && !rc.ClusterAuthorityPublicKey.empty() && !rc.ClusterID.empty() &&
         !rc.StateDir.empty();
}

// cleanPath resolves ".", ".." and repeated slashes lexically.
std::string cleanPath(std::string_view path) {
  // A rooted path drops any ".." that would climb above "/", while a relative path keeps it.
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The "<=" lets the text after the last slash be read as a part; a trailing slash yields an
  // empty part, which is skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." removes the part before it unless that part is itself a kept "..": "a/../../b" gives
      // "../b", "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  out += base::Join(parts, "/");
  // A relative path that cancels out, such as "a/..", becomes ".".
  if (out.empty()) out = ".";
  return out;
}

// absPath is the cleaned absolute form of path; false when the working
// directory is unknown.
bool absPath(std::string_view path, std::string& out) {
  // Purely textual: symbolic links are not resolved, so two paths reaching the same file through a
  // link compare different in samePath.
  if (!path.empty() && path.front() == '/') {
    out = cleanPath(path);
    return true;
  }
  char buf[PATH_MAX];
  // When getcwd fails, samePath falls back to comparing the raw strings.
  if (::getcwd(buf, sizeof buf) == nullptr) return false;
  out = cleanPath(std::string(buf) + "/" + std::string(path));
  return true;
}

// write may take fewer bytes than asked, so the loop advances by what it took; EINTR retries, and
// any other errno becomes the error text.
Error writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// copyThroughTemp copies source into target + ".tmp" created with mode, sets
// the mode exactly when asked, and renames it over target. The ".tmp" file
// never outlives a failure, and the source is always closed.
Error copyThroughTemp(const std::string& source, const std::string& target, mode_t mode, bool forceMode) {
  // The source is opened before anything is created, and the CloseIn guard closes it on every
  // return below.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::ErrnoError("open", source, errno);
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } closeIn{in};

  if (Error e = base::MkdirAll(base::DirName(target), 0755)) return e;
  // A fixed name beside the target keeps the rename on one file system; O_TRUNC overwrites any
  // leftover of an earlier attempt.
  const std::string tmp = target + ".tmp";
  // The mode given to open only applies when the file is created and is reduced by the umask.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return base::ErrnoError("open", tmp, errno);

  Error err;
  std::vector<char> buf(1 << 17);
  // Ends on end of file or on the first read or write error.
  while (!err) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("read", source, errno);
      break;
    }
    if (n == 0) break;
    if (Error e = writeAll(out, buf.data(), static_cast<size_t>(n))) err = e.Wrap("write " + tmp);
  }
  // A crash after the rename must not leave a truncated executable behind.
  if (!err && ::fsync(out) != 0) err = base::ErrnoError("sync", tmp, errno);
  // The temporary file is always closed; a close error is reported only when nothing failed before
  // it.
  if (::close(out) != 0 && !err) err = base::ErrnoError("close", tmp, errno);
  // forceMode sets the exact mode, which the umask or a reused leftover file would otherwise
  // change.
  if (!err && forceMode && ::chmod(tmp.c_str(), mode) != 0) err = base::ErrnoError("chmod", tmp, errno);
  // rename replaces the target in one step, so readers see either the old file or the complete new
  // one.
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = base::ErrnoError("rename " + tmp, target, errno);
  }
  // After any failure the temporary file is removed and the target stays untouched.
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Units are written with mode 0644.
Error writeUnit(const std::string& path, const std::string& text) {
  // Through a temporary file so systemd never reads half a unit.
  return base::WriteFileAtomic(path, text, 0644);
}

}  // namespace

// ---------------------------------------------------------------------------
// Service managers

ServiceControl::ServiceControl(base::CommandRunner* runner) : runner_(runner) {}

// A null runner sends the command to the shared ProcessRunner.
base::CommandOutput ServiceControl::Run(const base::Context& ctx, const std::string& name,
                                        const std::vector<std::string>& args) const {
  base::CommandRunner& runner = runner_ != nullptr ? *runner_ : ProcessRunner();
  return runner.Run(ctx, name, args);
}

Error ServiceControl::DaemonReload(const base::Context& ctx) const {
  return Run(ctx, "systemctl", {"daemon-reload"}).err;
}

Error ServiceControl::EnableNow(const base::Context& ctx, const std::string& unit) const {
  return Run(ctx, "systemctl", {"enable", "--now", unit}).err;
}

Error ServiceControl::Stop(const base::Context& ctx, const std::string& unit) const {
  return Run(ctx, "systemctl", {"stop", unit}).err;
}

Error ServiceControl::Restart(const base::Context& ctx, const std::string& unit) const {
  return Run(ctx, "systemctl", {"restart", unit}).err;
}

// A blank unit counts as active without running anything. Otherwise an answer of "inactive" gives
// "systemd unit U is not active: inactive".
Error ServiceControl::IsActive(const base::Context& ctx, const std::string& unit) const {
  const std::string name = TrimSpace(unit);
  if (name.empty()) return {};
  base::CommandOutput out = Run(ctx, "systemctl", {"is-active", name});
  if (out.err) return out.err;
  const std::string state = TrimSpace(out.output);
  if (state != "active") return Error::New("systemd unit " + name + " is not active: " + state);
  return {};
}

Error ServiceControl::EndTask(const base::Context& ctx, const std::string& task) const {
  return Run(ctx, "schtasks", {"/End", "/TN", task}).err;
}

Error ServiceControl::RunTask(const base::Context& ctx, const std::string& task) const {
  return Run(ctx, "schtasks", {"/Run", "/TN", task}).err;
}

// The script goes to PowerShell as one -Command argument, with no profile and execution policy
// bypassed.
Error ServiceControl::StopProcessByPath(const base::Context& ctx, const std::string& path) const {
  return Run(ctx, "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", powershellStopScript(path)})
      .err;
}

void ServiceControl::StopWindowsNodeAgent(const base::Context& ctx, const std::string& task,
                                          const std::string& path) const {
  // Both halves are best effort: the task may not run, the process may be gone.
  (void)EndTask(ctx, task);
  (void)StopProcessByPath(ctx, path);
}

// Doubling each single quote keeps the path a literal inside the script's single-quoted string:
// it's becomes it''s. The path must match exactly, and missing processes raise no error.
std::string powershellStopScript(std::string_view path) {
  std::string quoted;
  for (char c : path) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "Get-Process zel-node-agent -ErrorAction SilentlyContinue | Where-Object { $_.Path -eq '" + quoted +
         "' } | Stop-Process -Force -ErrorAction SilentlyContinue";
}

// ---------------------------------------------------------------------------
// Unit naming and quoting

std::string safeUnitSlug(std::string_view value) {
  // Trace: " Edge Node_01 " is trimmed and lowered to "edge node_01". The space and the underscore
  // each become one dash, giving "edge-node-01".
  const std::string lowered = base::ToLower(TrimSpace(value));
  if (lowered.empty()) return std::string(kDefaultNodeAgentContainer);
  std::string slug;
  bool inRun = false;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
      inRun = false;
    } else if (!inRun) {
      slug += '-';
      inRun = true;
    }
  }
  // Dashes at either end are cut; a name with no letter or digit, such as "__", falls back to
  // kDefaultNodeAgentContainer.
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return std::string(kDefaultNodeAgentContainer);
  size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

std::string systemdQuote(std::string_view arg) {
  // An empty argument is written as "" so systemd keeps it as an argument instead of dropping it.
  if (arg.empty()) return "\"\"";
  bool needsQuotes = false;
  for (char c : arg) {
    // Only these characters force quotes; "%" and "$" are doubled without quotes, so "a b$1"
    // becomes "a b$$1" inside double quotes.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\') {
      needsQuotes = true;
      break;
    }
  }
  std::string out;
  out.reserve(arg.size() + 8);
  if (needsQuotes) out += '"';
  for (char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw line break would end the ExecStart line; systemd reads the
      // C escapes back.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // systemd expands %-specifiers and $VARIABLES inside ExecStart, quoted
      // or not; doubling them keeps the argument literal.
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  if (needsQuotes) out += '"';
  return out;
}

// Arguments are joined with single spaces, each quoted on its own.
std::string systemdJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += systemdQuote(args[i]);
  }
  return out;
}

// Different names can share a slug, so "Edge_1" and "edge-1" both name
// zel-host-agent-updater-edge-1.service.
std::string updateServiceUnitName(std::string_view containerName) {
  return "zel-host-agent-updater-" + safeUnitSlug(containerName) + ".service";
}

std::string monitorServiceUnitName(std::string_view containerName) {
  return "zel-host-agent-monitor-" + safeUnitSlug(containerName) + ".service";
}

// ---------------------------------------------------------------------------
// Unit command lines

std::vector<std::string> appendFabricUpdateArgs(std::vector<std::string> args, const RuntimeConfig& runtimeCfg,
                                                bool includeStructured) {
  // A value that is blank after trimming leaves out the option as well, never an option with no
  // value.
  auto add = [&args](const char* option, const std::string& value) {
    std::string trimmed = TrimSpace(value);
    if (trimmed.empty()) return;
    args.emplace_back(option);
    args.push_back(std::move(trimmed));
  };
  // All three unit builders in this file pass true.
  if (includeStructured) add("--fabric-registry-records-json", runtimeCfg.FabricRegistryRecordsJSON);
  add("--cluster-authority-public-key", runtimeCfg.ClusterAuthorityPublicKey);
  add("--mesh-region", runtimeCfg.MeshRegion);
  add("--mesh-site-id", runtimeCfg.MeshSiteID);
  add("--mesh-locality-group-id", runtimeCfg.MeshLocalityGroupID);
  add("--mesh-nat-group-id", runtimeCfg.MeshNATGroupID);
  return args;
}

// Every missing setting is reported in one error, e.g. "missing required update service settings:
// cluster-id, state-dir".
base::Result<std::string> buildUpdateServiceUnit(const UpdateServiceConfig& input) {
  const UpdateServiceConfig cfg = withServiceDefaults(input);
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  std::vector<std::string> missing;
  if (rc.FabricRegistryRecordsJSON.empty()) missing.emplace_back("fabric-registry-records-json");
  if (rc.ClusterAuthorityPublicKey.empty()) missing.emplace_back("cluster-authority-public-key");
  if (rc.ClusterID.empty()) missing.emplace_back("cluster-id");
  if (rc.ContainerName.empty()) missing.emplace_back("container-name");
  if (rc.StateDir.empty()) missing.emplace_back("state-dir");
  if (!missing.empty()) {
    return Error::New("missing required update service settings: " + base::Join(missing, ", "));
  }
  // ExecStart runs the installed executable itself with the update-loop subcommand.
  std::vector<std::string> args = {
      cfg.BinaryInstallPath,
      "update-loop",
      "--cluster-id",
      rc.ClusterID,
      "--state-dir",
      rc.StateDir,
      "--container-name",
      rc.ContainerName,
      "--product",
      cfg.Product,
      "--current-version",
      TrimSpace(cfg.CurrentVersion),
      "--interval-seconds",
      std::to_string(cfg.IntervalSeconds),
      "--initial-delay-seconds",
      std::to_string(cfg.InitialDelaySeconds),
      "--jitter",
      formatJitter(cfg.Jitter),
      "--health-timeout-seconds",
      std::to_string(cfg.HealthTimeoutSec),
  };
  const std::string channel = TrimSpace(cfg.Channel);
  if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
  args = appendFabricUpdateArgs(std::move(args), rc, true);
  // The updater restarts 30 s after it exits.
  return unitText("ZEL host-agent updater for " + rc.ContainerName, args, 30);
}

base::Result<ServiceUnit> buildHostAgentSelfUpdateUnit(const UpdateServiceConfig& input) {
  const UpdateServiceConfig cfg = withServiceDefaults(input);
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  if (!hasHostAgentBasics(rc)) {
    return Error::New(
        "fabric-registry-records-json, cluster-authority-public-key, cluster-id, and state-dir are required for "
        "host-agent self updater");
  }
  // The installed path is both the program run and the --binary-path the self-updater replaces.
  std::vector<std::string> args = {
      cfg.BinaryInstallPath,
      "update-host-agent-loop",
      "--cluster-id",
      rc.ClusterID,
      "--state-dir",
      rc.StateDir,
      "--binary-path",
      firstNonEmpty(cfg.BinaryInstallPath, kDefaultHostAgentBinaryPath),
      "--current-version",
      selfVersion(cfg),
      "--interval-seconds",
      std::to_string(cfg.IntervalSeconds),
      "--initial-delay-seconds",
      std::to_string(cfg.InitialDelaySeconds + kSelfUpdaterExtraDelaySeconds),
      "--jitter",
      formatJitter(cfg.Jitter),
  };
  const std::string channel = TrimSpace(cfg.Channel);
  if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
  args = appendFabricUpdateArgs(std::move(args), rc, true);
  ServiceUnit unit;
  // RestartSec is 60 here, against 30 for the other two units.
  unit.Text = unitText("ZEL host-agent self updater", args, 60);
  // A fixed name, unlike the per-container updater and monitor units.
  unit.Name = std::string(kSelfUpdaterUnitName);
  unit.Path = base::JoinPath(cfg.UnitDir, unit.Name);
  return unit;
}

base::Result<ServiceUnit> buildHostAgentMonitorUnit(const UpdateServiceConfig& input) {
  const UpdateServiceConfig cfg = withServiceDefaults(input);
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  if (!hasHostAgentBasics(rc)) {
    return Error::New(
        "fabric-registry-records-json, cluster-authority-public-key, cluster-id, and state-dir are required for "
        "host monitor");
  }
  std::vector<std::string> watched;
  // Names are trimmed, blanks skipped and repeats dropped, with the unit's own container first:
  // "web", " web ", "db" watch web and db.
  auto watch = [&watched](std::string_view name) {
    std::string trimmed = TrimSpace(name);
    if (trimmed.empty()) return;
    for (const std::string& seen : watched) {
      if (seen == trimmed) return;
    }
    watched.push_back(std::move(trimmed));
  };
  watch(rc.ContainerName);
  for (const std::string& name : cfg.MonitorContainers) watch(name);
  // Reached only when the container name is blank and no monitor container is given.
  if (watched.empty()) return Error::New("at least one monitor container is required");

  std::vector<std::string> args = {
      cfg.BinaryInstallPath,
      "monitor-loop",
      "--cluster-id",
      rc.ClusterID,
      "--state-dir",
      rc.StateDir,
      "--current-version",
      selfVersion(cfg),
      "--interval-seconds",
      std::to_string(defaultIfZero(cfg.MonitorIntervalSec, kDefaultMonitorIntervalSec)),
      "--disk-warn-percent",
      std::to_string(defaultIfZero(cfg.MonitorDiskWarn, kDefaultDiskWarn)),
      "--disk-cleanup-percent",
      std::to_string(defaultIfZero(cfg.MonitorDiskCleanup, kDefaultDiskCleanup)),
      "--disk-critical-percent",
      std::to_string(defaultIfZero(cfg.MonitorDiskCritical, kDefaultDiskCritical)),
  };
  if (cfg.MonitorCleanupDocker) args.emplace_back("--cleanup-docker");
  const std::string statusFile = TrimSpace(cfg.MonitorStatusFile);
  if (!statusFile.empty()) args.insert(args.end(), {"--status-file", statusFile});
  for (const std::string& name : watched) args.insert(args.end(), {"--watch-container", name});
  args = appendFabricUpdateArgs(std::move(args), rc, true);
  ServiceUnit unit;
  unit.Text = unitText("ZEL host-agent monitor for " + rc.ContainerName, args, 30);
  unit.Name = monitorServiceUnitName(rc.ContainerName);
  unit.Path = base::JoinPath(cfg.UnitDir, unit.Name);
  return unit;
}

// ---------------------------------------------------------------------------
// Installation

Error InstallUpdateService(const base::Context& ctx, base::CommandRunner* runner, UpdateServiceConfig input,
                           UpdateServiceResult& result) {
  // Reset first so no field from an earlier call survives.
  result = UpdateServiceResult{};
  const UpdateServiceConfig cfg = withServiceDefaults(std::move(input));
  const RuntimeConfig& rc = cfg.RuntimeConfig;

  // Filled before validation, so the names and paths are set even when building the unit fails.
  result.UnitName = updateServiceUnitName(rc.ContainerName);
  result.UnitPath = base::JoinPath(cfg.UnitDir, result.UnitName);
  result.BinaryPath = cfg.BinaryInstallPath;

  // Built from the defaulted cfg; the builder's second pass of withServiceDefaults changes
  // nothing.
  auto unit = buildUpdateServiceUnit(cfg);
  if (!unit.ok()) return unit.error();
  result.Unit = std::move(unit.value());

  auto buildSelf = [&]() -> Error {
    auto self = buildHostAgentSelfUpdateUnit(cfg);
    if (!self.ok()) return self.error();
    result.SelfUnitName = self->Name;
    result.SelfUnitPath = self->Path;
    result.SelfUnit = self->Text;
    return {};
  };
  auto buildMonitor = [&]() -> Error {
    auto monitor = buildHostAgentMonitorUnit(cfg);
    if (!monitor.ok()) return monitor.error();
    result.MonitorUnitName = monitor->Name;
    result.MonitorUnitPath = monitor->Path;
    result.MonitorUnit = monitor->Text;
    return {};
  };

  // A dry run builds the requested units into result but writes no file, installs no executable
  // and starts nothing.
  if (cfg.DryRun) {
    if (cfg.InstallSelfUpdater) {
      if (Error e = buildSelf()) return e;
    }
    if (cfg.InstallMonitor) {
      if (Error e = buildMonitor()) return e;
    }
    return {};
  }

  // The executable is installed before any unit is written, since every ExecStart runs it.
  if (Error e = installHostAgentBinary(cfg.SourceBinaryPath, cfg.BinaryInstallPath)) return e;
  if (Error e = base::MkdirAll(cfg.UnitDir, 0755)) return e;
  if (Error e = writeUnit(result.UnitPath, result.Unit)) return e;
  if (cfg.InstallSelfUpdater) {
    // The self-updater unit is built only here, so a build failure leaves the executable and the
    // updater unit already written.
    if (Error e = buildSelf()) return e;
    if (Error e = writeUnit(result.SelfUnitPath, result.SelfUnit)) return e;
  }
  if (cfg.InstallMonitor) {
    if (Error e = buildMonitor()) return e;
    if (Error e = writeUnit(result.MonitorUnitPath, result.MonitorUnit)) return e;
  }
  // Set once the files are written, even if a systemctl call below fails.
  result.Installed = true;

  if (cfg.ManageSystemd) {
    ServiceControl systemd(runner);
    // daemon-reload comes before enabling so systemd reads the units just written; the updater
    // unit is enabled and started before the optional units.
    if (Error e = systemd.DaemonReload(ctx)) return e;
    if (Error e = systemd.EnableNow(ctx, result.UnitName)) return e;
    if (cfg.InstallSelfUpdater) {
      if (Error e = systemd.EnableNow(ctx, result.SelfUnitName)) return e;
    }
    if (cfg.InstallMonitor) {
      if (Error e = systemd.EnableNow(ctx, result.MonitorUnitName)) return e;
    }
    result.Started = true;
  }
  return {};
}

Error installHostAgentBinary(std::string_view sourcePath, std::string_view targetPath) {
  std::string source = TrimSpace(sourcePath);
  const std::string target = TrimSpace(targetPath);
  if (target.empty()) return Error::New("host-agent binary install path is required");
  // A blank source means the running executable, so the agent can install itself.
  if (source.empty()) {
    auto self = runningExecutable();
    if (!self.ok()) return self.error();
    source = std::move(self.value());
  }
  // When source and target are the same file, copying is skipped and only the mode is set.
  if (samePath(source, target)) {
    if (::chmod(target.c_str(), 0755) != 0) return base::ErrnoError("chmod", target, errno);
    return {};
  }
  return copyThroughTemp(source, target, 0755, true);
}

// Without forceMode the new file's mode is what open left, subject to the umask, or a leftover
// temporary file's own mode.
Error copyFile(const std::string& source, const std::string& target, mode_t mode) {
  return copyThroughTemp(source, target, mode, false);
}

bool samePath(std::string_view a, std::string_view b) {
  std::string absA;
  std::string absB;
  // If either path cannot be made absolute, the raw strings are compared.
  if (!absPath(a, absA) || !absPath(b, absB)) return a == b;
  return absA == absB;
}

base::Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  // readlink does not add a terminator; one byte is kept spare and the string is built from the
  // returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::ErrnoError("readlink", "/proc/self/exe", errno);
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable replaced on disk; the path is still the one to use.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/local/bin/zel-host-agent (deleted)" gives "/usr/local/bin/zel-host-agent".
  if (base::HasSuffix(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// ---------------------------------------------------------------------------
// Command output

std::string installUpdaterOutput(const UpdateServiceResult& result, bool dryRun) {
  // A dry run prints the unit texts back to back; a unit that was not built adds an empty string.
  if (dryRun) return result.Unit + result.SelfUnit + result.MonitorUnit;
  return "updater_service=" + result.UnitName + " unit=" + result.UnitPath + " binary=" + result.BinaryPath +
         " started=" + (result.Started ? "true" : "false") + " self_updater=" + result.SelfUnitName +
         " monitor_service=" + result.MonitorUnitName + "\n";
}

// Only the updater and monitor unit texts, without the self-updater unit.
std::string installServiceDryRunText(const UpdateServiceResult& result) { return result.Unit + result.MonitorUnit; }

// The same line as installUpdaterOutput, but without the self_updater field.
std::string installServiceResultLine(const UpdateServiceResult& result) {
  return "updater_service=" + result.UnitName + " unit=" + result.UnitPath + " binary=" + result.BinaryPath +
         " started=" + (result.Started ? "true" : "false") + " monitor_service=" + result.MonitorUnitName + "\n";
}

base::Result<std::string> RunInstallUpdater(const base::Context& ctx, base::CommandRunner* runner,
                                            UpdateServiceConfig cfg) {
  // The command sets only these node-agent settings, so the units carry no
  // mesh locality options.
  RuntimeConfig runtime;
  // Only these five runtime fields carry over; all others, the mesh options among them, stay at
  // their defaults.
  runtime.ClusterID = cfg.RuntimeConfig.ClusterID;
  runtime.ClusterAuthorityPublicKey = cfg.RuntimeConfig.ClusterAuthorityPublicKey;
  runtime.FabricRegistryRecordsJSON = cfg.RuntimeConfig.FabricRegistryRecordsJSON;
  runtime.ContainerName = cfg.RuntimeConfig.ContainerName;
  runtime.StateDir = cfg.RuntimeConfig.StateDir;
  cfg.RuntimeConfig = std::move(runtime);
  // systemd is managed on every real install and never on a dry run, whatever the caller set.
  cfg.ManageSystemd = !cfg.DryRun;
  // selfVersion then gives the self-updater and monitor units this version for --current-version.
  cfg.SelfUpdateVersion = std::string(kRescueHoldVersion);
  UpdateServiceResult result;
  if (Error e = InstallUpdateService(ctx, runner, cfg, result)) return e;
  return installUpdaterOutput(result, cfg.DryRun);
}

}  // namespace zel::hostagent
