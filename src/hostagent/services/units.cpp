// Unit texts: naming, quoting and the command lines of the updater,
// self-updater and monitor units.
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/config/internal.h"
#include "hostagent/services/internal.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;

namespace {

inline constexpr std::string_view kDefaultProduct = "zel-node-agent";
inline constexpr std::string_view kSelfUpdaterUnitName = "zel-host-agent-self-updater.service";

constexpr int64_t kDefaultIntervalSeconds = 120;
constexpr double kDefaultJitter = 0.15;
constexpr int64_t kDefaultHealthTimeoutSec = 30;
constexpr int64_t kDefaultMonitorIntervalSec = 60;
constexpr int64_t kDefaultDiskWarn = 80;
constexpr int64_t kDefaultDiskCleanup = 85;
constexpr int64_t kDefaultDiskCritical = 95;
constexpr int64_t kSelfUpdaterExtraDelaySeconds = 30;

// Always three decimals, so the default 0.15 prints as 0.150 and 0.1234 as 0.123.
std::string formatJitter(double jitter) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", jitter);
  return buf;
}

// Only zero is replaced; a negative value passes through as it is.
int64_t defaultIfZero(int64_t value, int64_t fallback) { return value == 0 ? fallback : value; }

std::string selfVersion(const UpdateServiceConfig& cfg) {
  return firstNonEmpty(cfg.SelfUpdateVersion, TrimSpace(cfg.CurrentVersion));
}

// unitLineValue keeps a free-text value on its one unit line and literal:
// no line break or continuation, no specifier expansion.
std::string unitLineValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Doubling '%' stops systemd from expanding specifiers, and doubling '\' keeps backslashes
    // literal. Control bytes, line breaks and DEL become \xNN escapes, so "a\nb" is written as
    // a\x0ab and stays on one line.
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Every unit gets the same ordering after network-online.target and docker.service, a hard
// dependency on docker.service, and Restart=always. Only the description, the command line and the
// restart delay differ, and each argument is quoted separately by systemdJoin.
std::string unitText(const std::string& description, const std::vector<std::string>& execArgs, int restartSec) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + unitLineValue(description) + "\n";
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
  // The container name is not part of this check; the monitor checks it through its watch list,
  // and the self-updater does not use it.
  return !rc.FabricRegistryRecordsJSON.empty() && !rc.ClusterAuthorityPublicKey.empty() && !rc.ClusterID.empty() &&
         !rc.StateDir.empty();
}

}  // namespace

// Defaults and Normalize are applied first, so the checked container name is the one the units
// will carry. Blank monitor entries are skipped, the same ones the monitor's watch list drops, and
// a bad entry's error is wrapped with "monitor container".
Error checkServiceNames(const UpdateServiceConfig& input) {
  const UpdateServiceConfig cfg = withServiceDefaults(input);
  if (Error e = checkContainerName(cfg.RuntimeConfig.ContainerName)) return e;
  for (const std::string& name : cfg.MonitorContainers) {
    const std::string trimmed = TrimSpace(name);
    if (trimmed.empty()) continue;
    if (Error e = checkContainerName(trimmed)) return e.Wrap("monitor container");
  }
  return {};
}

// For numbers, only zero counts as unset, so a jitter of 0 becomes 0.15. InitialDelaySeconds and
// the disk thresholds are not defaulted here; the monitor unit fills in the thresholds itself.
UpdateServiceConfig withServiceDefaults(UpdateServiceConfig cfg) {
  cfg.RuntimeConfig = cfg.RuntimeConfig.Normalize();
  cfg.Product = firstNonEmpty(cfg.Product, kDefaultProduct);
  if (cfg.IntervalSeconds == 0) cfg.IntervalSeconds = kDefaultIntervalSeconds;
  if (cfg.Jitter == 0) cfg.Jitter = kDefaultJitter;
  if (cfg.HealthTimeoutSec == 0) cfg.HealthTimeoutSec = kDefaultHealthTimeoutSec;
  if (cfg.MonitorIntervalSec == 0) cfg.MonitorIntervalSec = kDefaultMonitorIntervalSec;
  cfg.BinaryInstallPath = firstNonEmpty(cfg.BinaryInstallPath, kDefaultHostAgentBinaryPath);
  cfg.UnitDir = firstNonEmpty(cfg.UnitDir, kDefaultUnitDir);
  return cfg;
}

// The value is trimmed and lower-cased, each run of characters outside a-z and 0-9 becomes one
// dash, and leading and trailing dashes are cut. For example, " My_Node..1 " gives my-node-1. A
// blank or all-punctuation value gives the default node-agent container name.
std::string safeUnitSlug(std::string_view value) {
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
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return std::string(kDefaultNodeAgentContainer);
  size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

// Quotes are added only when a space, tab, line break, quote or backslash appears, but backslash,
// '"', line breaks, '%' and '$' are escaped either way. So 50% becomes 50%% unquoted, "a b"
// becomes "a b" quoted, and an empty argument becomes "" so it still counts as one argument.
std::string systemdQuote(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsQuotes = false;
  for (char c : arg) {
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

// Single spaces join the separately quoted arguments, so an argument that contains spaces stays
// one word on the ExecStart line.
std::string systemdJoin(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += systemdQuote(args[i]);
  }
  return out;
}

// The name carries the container's slug, so a container named "Node A" gets
// zel-host-agent-updater-node-a.service.
std::string updateServiceUnitName(std::string_view containerName) {
  return "zel-host-agent-updater-" + safeUnitSlug(containerName) + ".service";
}

std::string monitorServiceUnitName(std::string_view containerName) {
  return "zel-host-agent-monitor-" + safeUnitSlug(containerName) + ".service";
}

// Each option is added only when its trimmed value is non-empty, as two arguments: the flag, then
// the value. The registry records are added only when includeStructured is set, which every caller
// here does.
std::vector<std::string> appendFabricUpdateArgs(std::vector<std::string> args, const RuntimeConfig& runtimeCfg,
                                                bool includeStructured) {
  auto add = [&args](const char* option, const std::string& value) {
    std::string trimmed = TrimSpace(value);
    if (trimmed.empty()) return;
    args.emplace_back(option);
    args.push_back(std::move(trimmed));
  };
  if (includeStructured) add("--fabric-registry-records-json", runtimeCfg.FabricRegistryRecordsJSON);
  add("--cluster-authority-public-key", runtimeCfg.ClusterAuthorityPublicKey);
  add("--mesh-region", runtimeCfg.MeshRegion);
  add("--mesh-site-id", runtimeCfg.MeshSiteID);
  add("--mesh-locality-group-id", runtimeCfg.MeshLocalityGroupID);
  add("--mesh-nat-group-id", runtimeCfg.MeshNATGroupID);
  return args;
}

base::Result<std::string> buildUpdateServiceUnit(const UpdateServiceConfig& input) {
  const UpdateServiceConfig cfg = withServiceDefaults(input);
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  std::vector<std::string> missing;
  // All missing settings are gathered before returning, so one error names every one of them, for
  // example "missing required update service settings: cluster-id, state-dir".
  if (rc.FabricRegistryRecordsJSON.empty()) missing.emplace_back("fabric-registry-records-json");
  if (rc.ClusterAuthorityPublicKey.empty()) missing.emplace_back("cluster-authority-public-key");
  if (rc.ClusterID.empty()) missing.emplace_back("cluster-id");
  if (rc.ContainerName.empty()) missing.emplace_back("container-name");
  if (rc.StateDir.empty()) missing.emplace_back("state-dir");
  if (!missing.empty()) {
    return Error::New("missing required update service settings: " + base::Join(missing, ", "));
  }
  // Presence alone is not enough: the container name must also pass checkContainerName, because it
  // goes into the description and the unit name.
  if (Error e = checkContainerName(rc.ContainerName)) return e;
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
  // The channel is added only when it is non-empty after trimming.
  if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
  args = appendFabricUpdateArgs(std::move(args), rc, true);
  return unitText("ZEL host-agent updater for " + rc.ContainerName, args, 30);
}

// The self-updater's name is fixed and does not depend on the container, unlike the updater and
// monitor units. The container name is not required here.
base::Result<ServiceUnit> buildHostAgentSelfUpdateUnit(const UpdateServiceConfig& input) {
  const UpdateServiceConfig cfg = withServiceDefaults(input);
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  if (!hasHostAgentBasics(rc)) {
    return Error::New(
        "fabric-registry-records-json, cluster-authority-public-key, cluster-id, and state-dir are required for "
        "host-agent self updater");
  }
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
  // This unit restarts after 60 seconds; the updater and monitor units restart after 30.
  unit.Text = unitText("ZEL host-agent self updater", args, 60);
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
  // The watch list starts with the node-agent container, followed by the monitor containers, all
  // trimmed, with blank and duplicate entries dropped. For example, container "a" and monitor
  // entries {" a", "b", ""} give a, b.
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
  // The list can be empty only when the container name is blank and every monitor entry is blank
  // too.
  if (watched.empty()) return Error::New("at least one monitor container is required");
  // Every watched name has passed checkContainerName before it is put on the command line.
  if (Error e = checkServiceNames(cfg)) return e;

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
  // A blank container name still yields a unit name, through safeUnitSlug's default.
  unit.Name = monitorServiceUnitName(rc.ContainerName);
  unit.Path = base::JoinPath(cfg.UnitDir, unit.Name);
  return unit;
}

// Only the first line that contains the flag is rewritten: the old value is removed (a
// double-quoted string when quoted, else the first word) and the trimmed new value is put in its
// place. For example, "--channel stable --x" with value beta gives "--channel beta --x". An empty
// value removes the flag together with its value.
std::string replaceCLIArg(std::string_view script, std::string_view flag, std::string_view rawValue, bool quoted) {
  const std::string value = TrimSpace(rawValue);
  auto render = [&](std::string_view v) {
    return quoted ? std::string(" \"") + std::string(v) + "\"" : " " + std::string(v);
  };
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = script.find('\n', start);
    lines.emplace_back(script.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (std::string& line : lines) {
    const size_t pos = flag.empty() ? std::string::npos : line.find(flag);
    if (pos == std::string::npos) continue;
    const std::string before = line.substr(0, pos);
    std::string rest = line.substr(pos + flag.size());
    // Spaces and tabs between the flag and the old value are dropped.
    rest.erase(0, rest.find_first_not_of(" \t") == std::string::npos ? rest.size() : rest.find_first_not_of(" \t"));
    if (quoted && !rest.empty() && rest.front() == '"') {
      // A quote escaped for the program's argument parser (an odd run of
      // backslashes before it) belongs to the value.
      size_t close = 1;
      // The scan starts after the opening quote. A quote ends the value only when the run of
      // backslashes just before it is even, so in "a\"b" x the escaped quote belongs to the value
      // and " x" remains. With no closing quote, the whole rest of the line is dropped.
      for (size_t backslashes = 0; close < rest.size(); ++close) {
        if (rest[close] == '"' && backslashes % 2 == 0) break;
        backslashes = rest[close] == '\\' ? backslashes + 1 : 0;
      }
      if (close == rest.size()) close = std::string::npos;
      rest = close == std::string::npos ? "" : rest.substr(close + 1);
    } else {
      const std::vector<std::string> words = base::Fields(rest);
      // The old unquoted value is the first whitespace-separated field, and it is removed only
      // when the rest of the line starts with it.
      if (!words.empty() && base::HasPrefix(rest, words.front())) rest.erase(0, words.front().size());
    }
    if (!value.empty()) {
      line = before + std::string(flag) + render(value) + rest;
    } else {
      line = before + rest;
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    // The function returns after the first matching line, so later lines that carry the same flag
    // stay unchanged.
    return base::Join(lines, "\n");
  }
  std::string out(script);
  if (value.empty()) return out;
  // When no line has the flag, it is inserted right after the first "update-loop"; a script
  // without "update-loop" is returned unchanged.
  const size_t at = out.find("update-loop");
  if (at == std::string::npos) return out;
  out.replace(at, std::string_view("update-loop").size(), "update-loop " + std::string(flag) + render(value));
  return out;
}

}  // namespace zel::hostagent
