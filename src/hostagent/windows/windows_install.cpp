// Placing the node agent on a Windows host, and the batch scripts it runs
// with.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "hostagent/config/internal.h"
#include "hostagent/services/internal.h"
#include "hostagent/windows/internal.h"

namespace zel::hostagent {
namespace {

// Root of the machine-wide install directory; each node gets its own subdirectory named by its
// slug. It is also the fallback in user mode when the host names no per-user base.
inline constexpr std::string_view kWindowsInstallRoot = "C:\\Program Files\\ZEL";
// Root of the machine-wide state directory. Install compares a state dir against it
// case-insensitively to decide whether to move the state into a per-user placement.
inline constexpr std::string_view kWindowsStateRoot = "C:\\ProgramData\\ZEL\\nodes";
inline constexpr std::string_view kWindowsNodeAgentExecutableName = "zel-node-agent.exe";
inline constexpr std::string_view kWindowsRunWrapperName = "zel-node-agent-run.cmd";
inline constexpr std::string_view kWindowsHostAgentExecutableName = "zel-host-agent.exe";
inline constexpr std::string_view kWindowsTaskPrefix = "ZEL Node Agent ";
inline constexpr std::string_view kWindowsUpdaterTaskPrefix = "ZEL Host Agent Updater ";
// Startup modes. Install lowercases the configured mode and treats a blank one as "auto".
// "user-task" switches to per-user placement, and "none" means no updater task is planned.
inline constexpr std::string_view kWindowsStartupAuto = "auto";
inline constexpr std::string_view kWindowsStartupUserTask = "user-task";
inline constexpr std::string_view kWindowsStartupNone = "none";

// windowsJoinPath joins with the host's separator, as every Windows path of
// this module is joined.
std::string windowsJoinPath(std::string_view dir, std::string_view name);

using base::Error;
using base::TrimSpace;

#ifdef _WIN32
// The separator follows the build's host, so a non-Windows build joins even the Windows roots
// above with '/'.
constexpr char kHostSeparator = '\\';
#else
constexpr char kHostSeparator = '/';
#endif

std::string boolText(bool b) { return b ? "true" : "false"; }

// perUserBase is the base of a per-user placement, empty when the host
// names none.
std::string perUserBase() {
  // An unset variable and one that holds only white space both come back empty, so either one
  // falls through to the next source.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : TrimSpace(v);
  };
  if (std::string local = env("LOCALAPPDATA"); !local.empty()) return local;
  if (std::string profile = env("USERPROFILE"); !profile.empty()) {
    return windowsJoinPath(windowsJoinPath(profile, "AppData"), "Local");
  }
  return "";
}

// Both sides are lowercased before comparing. A string shorter than the prefix never matches.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLower(s.substr(0, prefix.size())) == base::ToLower(prefix);
}

// Flags bytes below 0x20 (tab, CR, LF and NUL among them) and DEL. Bytes from 0x80 up pass here,
// so UTF-8 validity is checked separately.
bool hasControl(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// singleLine readies a value for one batch line, which ends at CR or LF and
// is cut short by a NUL. JSON spread over lines (registry records often are)
// loses only its insignificant white space, every token unchanged; anything
// else with a line break is refused.
base::Result<std::string> singleLine(std::string_view value, std::string_view what) {
  // The view is given length 3 so the NUL is part of the set; the bare literal would end before
  // it.
  auto unwritable = [](std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  // Compaction is tried only when a break is present, and its output is checked again. A value
  // that is not JSON fails to compact and is refused.
  if (!unwritable(value)) return std::string(value);
  if (auto compact = base::json::Compact(value); compact.ok() && !unwritable(*compact)) return *compact;
  // The error names only the kind of value, never the value itself.
  return Error::New(std::string(what) + " cannot be written into a batch script: it holds a line break or NUL byte");
}

// cmdEncode escapes text for cmd's two passes; quoted tells whether the text
// starts inside double quotes.
std::string cmdEncode(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Percent signs are doubled whether or not the text is inside quotes, because cmd expands
    // %...% in both.
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Each double quote flips the quote state and is written as is. Metacharacters get a caret
    // only outside quotes, so a&"b&c" becomes a^&"b&c".
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '^' || c == '&' || c == '|' || c == '<' || c == '>')) {
      out += '^';
    }
    out += c;
  }
  return out;
}

}  // namespace

bool isWindowsHost() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

namespace {

// An empty dir gives the name alone. Trailing separators are cut down to one before the name is
// added, so "C:\ZEL\\" and "a" give "C:\ZEL\a".
std::string windowsJoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && (out.back() == kHostSeparator)) out.pop_back();
  out += kHostSeparator;
  out += name;
  return out;
}

}  // namespace

// In user mode the result is <per-user base>\ZEL\<slug>. Without a per-user base, and outside user
// mode, it is <install root>\<slug>.
std::string defaultWindowsInstallDir(std::string_view nodeName, bool userMode) {
  const std::string slug = safeUnitSlug(nodeName);
  if (userMode) {
    if (std::string base = perUserBase(); !base.empty()) return windowsJoinPath(windowsJoinPath(base, "ZEL"), slug);
  }
  return windowsJoinPath(kWindowsInstallRoot, slug);
}

// The per-user form is <base>\ZEL\nodes\<slug>, with the same fallback to the machine root as the
// install dir.
std::string defaultWindowsStateDir(std::string_view nodeName, bool userMode) {
  const std::string slug = safeUnitSlug(nodeName);
  if (userMode) {
    if (std::string base = perUserBase(); !base.empty()) {
      return windowsJoinPath(windowsJoinPath(windowsJoinPath(base, "ZEL"), "nodes"), slug);
    }
  }
  return windowsJoinPath(kWindowsStateRoot, slug);
}

std::vector<std::string> binaryArtifactURLs(const WindowsInstallProfile& profile) {
  return nativeArtifactURLs(profile);
}

// Directories from the profile win over the defaults. The defaults here are always the
// machine-wide roots, whatever the startup mode; Install later moves a machine-default state dir
// for user-task mode.
WindowsInstallConfig WindowsInstallConfigFromProfile(const WindowsInstallProfile& profile) {
  const std::string slug = safeUnitSlug(profile.NodeName);
  WindowsInstallConfig cfg;
  cfg.RuntimeConfig = nativeRuntimeConfig(profile, windowsJoinPath(kWindowsStateRoot, slug));
  cfg.RuntimeConfig.StateDir = firstNonEmpty(profile.StateDir, windowsJoinPath(kWindowsStateRoot, slug));
  cfg.InstallDir = firstNonEmpty(profile.InstallDir, windowsJoinPath(kWindowsInstallRoot, slug));
  cfg.StartupMode = firstNonEmpty(profile.StartupMode, kWindowsStartupAuto);
  cfg.ArtifactURLs = binaryArtifactURLs(profile);
  // Hash and size are copied only when the profile names a node-agent artifact; otherwise they
  // keep their defaults.
  if (profile.NodeAgentArtifact) {
    cfg.ArtifactSHA256 = TrimSpace(profile.NodeAgentArtifact->SHA256);
    cfg.ArtifactSizeBytes = profile.NodeAgentArtifact->SizeBytes;
  }
  cfg.Replace = true;
  cfg.AutoUpdateEnabled = true;
  return cfg;
}

// The exec runner is created on first use and reused afterwards. A runner set beforehand is kept.
base::CommandRunner& WindowsManager::runner() {
  if (!Runner) Runner = std::make_shared<base::ExecRunner>();
  return *Runner;
}

void WindowsManager::stopExistingNodeAgent(const base::Context& ctx, const std::string& taskName,
                                           const std::string& nodeAgentPath) {
  runner();  // settles Runner, so the stop goes through this manager's runner
  ServiceControl(Runner).StopWindowsNodeAgent(ctx, taskName, nodeAgentPath);
}

// Install normalizes and validates the runtime config, resolves startup mode and placement, and
// fills the result. It then builds every script only to check it. A dry run returns the plan with
// no error; any other run returns the plan together with an error.
Error WindowsManager::Install(const base::Context& ctx, WindowsInstallConfig cfg, WindowsInstallResult& result) {
  (void)ctx;
  // Cleared first, so every early error return leaves an empty result rather than a partial plan.
  result = WindowsInstallResult{};
  cfg.NodeID = TrimSpace(cfg.NodeID);
  RuntimeConfig& rc = cfg.RuntimeConfig;
  const std::string slug = safeUnitSlug(rc.NodeName);
  // A blank state dir gets the machine default before Normalize and ValidateInstall see it.
  if (TrimSpace(rc.StateDir).empty()) rc.StateDir = windowsJoinPath(kWindowsStateRoot, slug);
  rc.Replace = cfg.Replace;
  rc = rc.Normalize();
  if (Error e = rc.ValidateInstall()) return e;

  // Lowercased, so "User-Task" selects user mode just as "user-task" does.
  cfg.StartupMode = base::ToLower(firstNonEmpty(cfg.StartupMode, kWindowsStartupAuto));
  const bool userMode = cfg.StartupMode == kWindowsStartupUserTask;
  cfg.InstallDir = firstNonEmpty(cfg.InstallDir, defaultWindowsInstallDir(rc.NodeName, userMode));
  // Only a state dir under the machine state root is moved, by a case-insensitive prefix match. An
  // explicitly chosen dir elsewhere is kept.
  if (userMode && hasPrefixFold(rc.StateDir, kWindowsStateRoot)) {
    rc.StateDir = defaultWindowsStateDir(rc.NodeName, true);
  }

  WindowsInstallResult r;
  r.NodeName = rc.NodeName;
  r.InstallDir = cfg.InstallDir;
  r.StateDir = rc.StateDir;
  r.NodeAgentPath = windowsJoinPath(cfg.InstallDir, kWindowsNodeAgentExecutableName);
  r.WrapperPath = windowsJoinPath(cfg.InstallDir, kWindowsRunWrapperName);
  r.StartupMode = cfg.StartupMode;
  r.TaskName = std::string(kWindowsTaskPrefix) + slug;
  r.HostAgentPath = windowsJoinPath(cfg.InstallDir, kWindowsHostAgentExecutableName);
  // The updater task name stays empty when auto-update is off or startup is "none"; the empty name
  // also skips the updater script check below.
  if (cfg.AutoUpdateEnabled && cfg.StartupMode != kWindowsStartupNone) {
    r.UpdaterTaskName = std::string(kWindowsUpdaterTaskPrefix) + slug;
  }

  // The scripts are built now so that a placement no batch file can carry
  // is refused before anything is planned or touched.
  if (auto s = windowsEnvScript(cfg, r.StateDir); !s.ok()) return s.error();
  if (auto s = windowsRunWrapperScript(r); !s.ok()) return s.error();
  if (!r.UpdaterTaskName.empty()) {
    if (auto s = windowsHostAgentUpdateScript(r, cfg); !s.ok()) return s.error();
  }

  // Published before the dry-run check, so callers see the resolved placement even alongside the
  // errors below.
  result = r;
  if (cfg.DryRun) return {};
  if (!isWindowsHost()) return Error::New("windows install is only supported on windows hosts");
  return Error::New("windows install is not available in this build yet");
}

// ---------------------------------------------------------------------------
// Batch scripts

base::Result<std::string> batchSetValue(std::string_view raw) {
  // Used for the text after "set KEY=", which is unquoted. "a&b" becomes "a^&b" and "50%" becomes
  // "50%%".
  auto value = singleLine(raw, "value");
  if (!value.ok()) return value.error();
  return cmdEncode(*value, false);
}

base::Result<std::string> batchQuotedArgument(std::string_view raw) {
  auto single = singleLine(raw, "argument");
  if (!single.ok()) return single.error();
  const std::string& value = *single;
  // The program's argument parser: backslashes are literal unless they
  // precede a double quote, where each one and the quote are escaped.
  std::string arg = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Example: x\" becomes x\\\", with both backslashes doubled and one more added to escape the
      // quote.
      arg.append(backslashes * 2 + 1, '\\');
      arg += '"';
    } else {
      arg.append(backslashes, '\\');
      arg += c;
    }
    backslashes = 0;
  }
  arg.append(backslashes * 2, '\\');
  arg += '"';
  // cmd knows no backslash escapes, so an escaped \" also flips the quote state that cmdEncode
  // tracks, just as cmd itself reads the line.
  return cmdEncode(arg, false);
}

base::Result<std::string> batchQuotedPath(std::string_view path) {
  // Paths are refused rather than escaped. Inside the quotes only % still needs work, so C:\100%\x
  // becomes "C:\100%%\x".
  if (path.empty() || path.find('"') != std::string_view::npos || hasControl(path) || !base::ValidUTF8(path)) {
    return Error::New("path " + base::QuoteGo(path) +
                      " cannot be written into a batch script (double quote, control character or invalid UTF-8)");
  }
  return cmdEncode("\"" + std::string(path) + "\"", false);
}

// A key is a plain name of letters, digits and underscores. The script is split on LF, and a line
// matches when, with CR dropped and trimmed, it starts case-insensitively with "set KEY=". Only
// the first match is replaced, or removed when the value is empty.
base::Result<std::string> upsertWindowsEnvValue(std::string_view script, std::string_view key, std::string_view value) {
  if (key.empty() || key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                         std::string_view::npos) {
    return Error::New("environment variable name " + base::QuoteGo(key) + " is not a plain name");
  }
  auto encoded = batchSetValue(value);
  // The error is wrapped with the key name only, never the value.
  if (!encoded.ok()) return encoded.error().Wrap("set " + std::string(key));
  const std::string prefix = "set " + std::string(key) + "=";
  const std::string lowerPrefix = base::ToLower(prefix);

  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = script.find('\n', start);
    // A trailing LF leaves a final empty element, so "a\nb\n" splits into "a", "b", "" and joins
    // back byte for byte.
    lines.emplace_back(script.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto bare = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return base::ToLower(TrimSpace(line));
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!base::HasPrefix(bare(lines[i]), lowerPrefix)) continue;
    if (value.empty()) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      // A "\r\n" script keeps its line ends.
      const bool crlf = !lines[i].empty() && lines[i].back() == '\r';
      lines[i] = prefix + *encoded + (crlf ? "\r" : "");
    }
    return base::Join(lines, "\n");
  }
  // Removing a key that is absent returns the script unchanged.
  if (value.empty()) return std::string(script);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A new line goes right after the first "@echo off", which keeps that line first, so the set
    // is not echoed.
    if (bare(lines[i]) != "@echo off") continue;
    const bool crlf = !lines[i].empty() && lines[i].back() == '\r';
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, prefix + *encoded + (crlf ? "\r" : ""));
    return base::Join(lines, "\n");
  }
  lines.push_back(prefix + *encoded);
  return base::Join(lines, "\n");
}

// Writes one set line per KEY=VALUE entry, splitting at the first '=' so values may hold '='.
// Entries without '=' are skipped, and each line ends with LF.
base::Result<std::string> windowsEnvScript(const WindowsInstallConfig& cfg, std::string_view stateDir) {
  std::string text = "@echo off\n";
  for (const std::string& entry : NodeAgentEnvWithStateDir(stateDir, cfg.RuntimeConfig)) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    // The join token's value never goes into an error text.
    auto value = batchSetValue(std::string_view(entry).substr(eq + 1));
    if (!value.ok()) return Error::New("environment variable " + key + " cannot be written into a batch script");
    text += "set " + key + "=" + *value + "\n";
  }
  return text;
}

// The env script is run with "call", so control comes back to the wrapper. Its sets stay in the
// same cmd session when the node agent starts.
base::Result<std::string> windowsRunWrapperScript(const WindowsInstallResult& result) {
  auto env = batchQuotedPath(windowsJoinPath(result.InstallDir, kWindowsEnvScriptName));
  if (!env.ok()) return env.error();
  auto exe = batchQuotedPath(result.NodeAgentPath);
  if (!exe.ok()) return exe.error();
  return "@echo off\ncall " + *env + "\n" + *exe + "\n";
}

// Produces a single "update-loop" command. Each option is appended in list order and skipped when
// its value is blank after trimming, while the three timing flags are always appended.
base::Result<std::string> windowsHostAgentUpdateScript(const WindowsInstallResult& result,
                                                       const WindowsInstallConfig& cfg) {
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  auto exe = batchQuotedPath(result.HostAgentPath);
  if (!exe.ok()) return exe.error();
  std::string line = *exe + " update-loop";
  auto add = [&line](std::string_view flag, std::string_view value) -> Error {
    auto arg = batchQuotedArgument(value);
    // The error is wrapped with the flag name.
    if (!arg.ok()) return arg.error().Wrap(std::string(flag));
    line += " " + std::string(flag) + " " + *arg;
    return {};
  };
  struct Option {
    std::string_view flag;
    std::string value;
  };
  const std::vector<Option> options = {
      {"--fabric-registry-records-json", TrimSpace(rc.FabricRegistryRecordsJSON)},
      {"--cluster-id", rc.ClusterID},
      {"--node-id", cfg.NodeID},
      {"--state-dir", result.StateDir},
      {"--cluster-authority-public-key", rc.ClusterAuthorityPublicKey},
      {"--mesh-region", rc.MeshRegion},
      {"--install-type", kInstallTypeWindowsService},
      {"--os", "windows"},
      {"--binary-path", result.NodeAgentPath},
      {"--windows-task-name", result.TaskName},
      {"--current-version", firstNonEmpty(cfg.AutoUpdateCurrentVersion, kRescueHoldVersion)},
      {"--channel", cfg.AutoUpdateChannel},
      {"--host-agent-binary-path", result.HostAgentPath},
  };
  for (const Option& o : options) {
    if (TrimSpace(o.value).empty()) continue;
    if (Error e = add(o.flag, o.value)) return e;
  }
  // Appended even when zero; the numbers need no quoting.
  line += " --interval-seconds " + std::to_string(cfg.AutoUpdateIntervalSeconds);
  line += " --initial-delay-seconds " + std::to_string(cfg.AutoUpdateInitialDelaySeconds);
  line += " --health-timeout-seconds " + std::to_string(cfg.AutoUpdateHealthTimeoutSeconds);
  return "@echo off\n" + line + "\n";
}

// One space-separated summary line followed by a next-step line. Field values are written as they
// are, without escaping.
std::string installWindowsResultLines(const WindowsInstallResult& r) {
  return "node=" + r.NodeName + " install_dir=" + r.InstallDir + " state_dir=" + r.StateDir +
         " node_agent=" + r.NodeAgentPath + " startup_mode=" + r.StartupMode + " task=" + r.TaskName +
         " downloaded=" + boolText(r.Downloaded) + " started=" + boolText(r.Started) +
         " updater_task=" + r.UpdaterTaskName + " updater_started=" + boolText(r.UpdaterStarted) +
         " admin_fallback=" + boolText(r.AdminFallback) +
         "\nnext: approve the join request in the platform admin panel, then the Windows node-agent will finish "
         "bootstrap and start heartbeats\n";
}

}  // namespace zel::hostagent
