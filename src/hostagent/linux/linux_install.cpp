// Installing the node agent on a Linux host without Docker.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "hostagent/config/internal.h"
#include "hostagent/linux/internal.h"
#include "hostagent/services/internal.h"
#include "hostagent/update/update_artifact.h"

namespace zel::hostagent {
namespace {

// Default roots: with no directory given, a node is installed under /opt/zel/<slug> and keeps its
// state under /var/lib/zel/nodes/<slug>.
inline constexpr std::string_view kLinuxInstallRoot = "/opt/zel";
inline constexpr std::string_view kLinuxStateRoot = "/var/lib/zel/nodes";
// Startup modes: "systemd" is the default, while "none" writes no unit, starts nothing and skips
// the updater.
inline constexpr std::string_view kLinuxStartupSystemd = "systemd";
inline constexpr std::string_view kLinuxStartupNone = "none";
// Both executables sit side by side in InstallDir, and the updater's command line names both
// paths.
inline constexpr std::string_view kNodeAgentExecutableName = "zel-node-agent";
inline constexpr std::string_view kHostAgentExecutableName = "zel-host-agent";

// The updater's current version: "0.0.0" when none is configured or when a
// replacement was asked and nothing was downloaded.
std::string linuxUpdaterCurrentVersion(const LinuxInstallConfig& cfg, const LinuxInstallResult& result);
// linuxHostAgentUpdaterArgs is the updater's command line, executable first.
std::vector<std::string> linuxHostAgentUpdaterArgs(const LinuxInstallResult& result, const LinuxInstallConfig& cfg);

// installLinuxHostAgentUpdater copies the host agent next to the node agent
// and writes and starts the updater unit, unless updates are off or the
// startup mode is none.
base::Error installLinuxHostAgentUpdater(const base::Context& ctx, LinuxManager& m, LinuxInstallResult& result,
                                         const LinuxInstallConfig& cfg);

using base::Error;
using base::TrimSpace;

// The mode is trimmed and lowercased, so " None " counts as none here.
bool isNone(std::string_view mode) { return base::ToLower(TrimSpace(mode)) == kLinuxStartupNone; }

std::string boolText(bool b) { return b ? "true" : "false"; }

// requireAbsolute refuses a relative directory that a unit would name: systemd
// would resolve it against its own working directory, not the installer's.
Error requireAbsolute(std::string_view dir, std::string_view what) {
  // An empty directory is refused as well, since it does not start with "/".
  if (!dir.empty() && dir.front() == '/') return {};
  return Error::New(std::string(what) + " " + base::QuoteGo(dir) + " must be an absolute path for systemd units");
}

}  // namespace

std::vector<std::string> linuxArtifactURLs(const LinuxInstallProfile& profile) { return nativeArtifactURLs(profile); }

// The profile's node slug sets the default state root passed to nativeRuntimeConfig and the
// default install and config directories. ConfigDir always takes the default, whatever the profile
// says.
LinuxInstallConfig LinuxInstallConfigFromProfile(const LinuxInstallProfile& profile) {
  const std::string slug = safeUnitSlug(profile.NodeName);
  LinuxInstallConfig cfg;
  // StateDir is read back from the runtime config rather than recomputed, so both hold the same
  // value.
  cfg.RuntimeConfig = nativeRuntimeConfig(profile, base::JoinPath(kLinuxStateRoot, slug));
  const RuntimeConfig& rc = cfg.RuntimeConfig;

  cfg.InstallDir = firstNonEmpty(profile.InstallDir, base::JoinPath(kLinuxInstallRoot, slug));
  cfg.StateDir = rc.StateDir;
  cfg.ConfigDir = base::JoinPath(kLinuxConfigRoot, slug);
  cfg.StartupMode = firstNonEmpty(profile.StartupMode, kLinuxStartupSystemd);
  cfg.ArtifactURLs = linuxArtifactURLs(profile);
  // Without a node-agent artifact the digest stays empty, and Install then refuses to download
  // from any URL.
  if (profile.NodeAgentArtifact) {
    cfg.ArtifactSHA256 = TrimSpace(profile.NodeAgentArtifact->SHA256);
    cfg.ArtifactSizeBytes = profile.NodeAgentArtifact->SizeBytes;
  }
  // Replace makes Install download even when an executable is already in place.
  cfg.Replace = true;
  cfg.AutoUpdateEnabled = true;
  return cfg;
}

base::CommandRunner& LinuxManager::runner() {
  // The exec runner is created once and then kept, so later calls reuse it.
  if (!Runner) Runner = std::make_shared<base::ExecRunner>();
  return *Runner;
}

void LinuxManager::stopService(const base::Context& ctx, const std::string& unitName) {
  // The stop's result is ignored: on a first install the unit does not exist yet, and that failure
  // must not end the install.
  if (TrimSpace(unitName).empty()) return;
  (void)runner().Run(ctx, "systemctl", {"stop", unitName});
}

Error LinuxManager::Install(const base::Context& ctx, LinuxInstallConfig cfg, LinuxInstallResult& result) {
  // Cleared first, so a validation failure leaves an empty result.
  result = LinuxInstallResult{};
  cfg.NodeID = TrimSpace(cfg.NodeID);
  cfg.RuntimeConfig.Replace = cfg.Replace;
  // An explicit StateDir replaces the runtime config's before Normalize, so ValidateInstall checks
  // the directory that will actually be used.
  if (!TrimSpace(cfg.StateDir).empty()) cfg.RuntimeConfig.StateDir = cfg.StateDir;
  cfg.RuntimeConfig = cfg.RuntimeConfig.Normalize();
  if (Error e = cfg.RuntimeConfig.ValidateInstall()) return e;
  const RuntimeConfig& rc = cfg.RuntimeConfig;

  // The slug comes from the normalized node name and sets every default directory and the unit
  // name "zel-node-agent-<slug>.service".
  const std::string slug = safeUnitSlug(rc.NodeName);
  cfg.InstallDir = firstNonEmpty(cfg.InstallDir, base::JoinPath(kLinuxInstallRoot, slug));
  cfg.StateDir = firstNonEmpty(cfg.StateDir, rc.StateDir);
  cfg.ConfigDir = firstNonEmpty(cfg.ConfigDir, base::JoinPath(kLinuxConfigRoot, slug));
  cfg.UnitDir = firstNonEmpty(cfg.UnitDir, kDefaultUnitDir);
  cfg.StartupMode = base::ToLower(firstNonEmpty(cfg.StartupMode, kLinuxStartupSystemd));

  LinuxInstallResult r;
  r.NodeName = rc.NodeName;
  r.InstallDir = cfg.InstallDir;
  r.StateDir = cfg.StateDir;
  r.ConfigDir = cfg.ConfigDir;
  r.NodeAgentPath = base::JoinPath(cfg.InstallDir, kNodeAgentExecutableName);
  r.HostAgentPath = base::JoinPath(cfg.InstallDir, kHostAgentExecutableName);
  r.EnvPath = base::JoinPath(cfg.ConfigDir, kNodeAgentEnvFileName);
  r.UpdaterEnvPath = base::JoinPath(cfg.ConfigDir, kUpdaterEnvFileName);
  r.UnitName = "zel-node-agent-" + slug + ".service";
  r.UnitPath = base::JoinPath(cfg.UnitDir, r.UnitName);
  // Published before any check or write, so the caller sees the planned paths even when a later
  // step fails.
  result = r;

  // Every text is built before anything is touched, so a value that systemd
  // could not read back is refused with nothing written, also in a dry run.
  auto envText = linuxEnvFile(cfg, cfg.StateDir);
  if (!envText.ok()) return envText.error();
  std::string unitText;
  // StartupMode was lowercased above, so "None" also skips the units and the directory checks.
  const bool units = cfg.StartupMode != kLinuxStartupNone;
  if (units) {
    for (const auto& [dir, what] : {std::pair{cfg.InstallDir, "install dir"}, std::pair{cfg.ConfigDir, "config dir"},
                                    std::pair{cfg.StateDir, "state dir"}}) {
      if (Error e = requireAbsolute(dir, what)) return e;
    }
    auto unit = linuxNodeAgentUnit(r);
    if (!unit.ok()) return unit.error();
    unitText = std::move(*unit);
    // The updater's texts are built here only to be checked; installLinuxHostAgentUpdater builds
    // them again before it writes them.
    if (cfg.AutoUpdateEnabled) {
      auto updaterEnv = linuxHostAgentUpdaterEnvFile(cfg);
      if (!updaterEnv.ok()) return updaterEnv.error();
      auto updaterUnit = linuxHostAgentUpdaterUnit(r, linuxHostAgentUpdaterArgs(r, cfg));
      if (!updaterUnit.ok()) return updaterUnit.error();
    }
  }
  // A dry run stops after every check, with result holding the paths that would have been used.
  if (cfg.DryRun) return {};

  if (Error e = base::MkdirAll(cfg.InstallDir, 0755)) return e;
  // The state directory is private (0700), unlike the install and config directories.
  if (Error e = base::MkdirAll(cfg.StateDir, 0700)) return e;
  if (Error e = base::MkdirAll(cfg.ConfigDir, 0755)) return e;

  // The executable is downloaded when URLs exist and either a replacement was asked or no
  // executable is in place; otherwise the existing one is kept.
  if (!cfg.ArtifactURLs.empty() && (cfg.Replace || !base::FileExists(result.NodeAgentPath))) {
    // The executable runs as root: it is placed only once its digest matched
    // the signed one.
    if (TrimSpace(cfg.ArtifactSHA256).empty()) {
      return Error::New("node-agent artifact has no sha256; refusing to install an unverified executable");
    }
    // The unit is stopped before the download, so the running executable is not in use when it is
    // overwritten.
    stopService(ctx, result.UnitName);
    auto copy = downloadFirstArtifact(ctx, cfg.ArtifactURLs, cfg.ArtifactSHA256, cfg.ArtifactSizeBytes);
    if (!copy.ok()) return copy.error();
    // Unlinks the downloaded copy on every way out of this block, whether the copy into place
    // succeeded or failed.
    struct RemoveCopy {
      std::string path;
      ~RemoveCopy() { ::unlink(path.c_str()); }
    } removeCopy{*copy};
    // The copy is retried only once, after a second stop. If the retry also fails, the first error
    // is returned.
    if (Error first = base::CopyFile(*copy, result.NodeAgentPath, 0755)) {
      // A running executable cannot be overwritten on every file system;
      // stop the unit once more and retry.
      stopService(ctx, result.UnitName);
      if (base::CopyFile(*copy, result.NodeAgentPath, 0755)) return first;
    }
    // Downloaded later decides which current version the updater reports.
    result.Downloaded = true;
  }
  // This covers a host with no URLs and no executable already in place.
  if (!base::FileExists(result.NodeAgentPath)) {
    return Error::New("node-agent binary is missing at " + result.NodeAgentPath + " and no artifact was available");
  }

  // The file is 0600 because its values may include the join token.
  if (Error e = base::WriteFileAtomic(result.EnvPath, *envText, 0600)) return e;

  if (units) {
    if (Error e = base::MkdirAll(cfg.UnitDir, 0755)) return e;
    if (Error e = base::WriteFileAtomic(result.UnitPath, unitText, 0644)) return e;
    // daemon-reload must come before enable, so systemd reads the unit text just written; "enable
    // --now" both enables the unit for boot and starts it.
    if (Error e = runner().Run(ctx, "systemctl", {"daemon-reload"}).err) return e;
    if (Error e = runner().Run(ctx, "systemctl", {"enable", "--now", result.UnitName}).err) return e;
    result.Started = true;
  }
  // The updater is installed last. If it fails, the error is returned while the node agent is
  // already running.
  return installLinuxHostAgentUpdater(ctx, *this, result, cfg);
}

namespace {

std::string linuxUpdaterCurrentVersion(const LinuxInstallConfig& cfg, const LinuxInstallResult& result) {
  // Example: Replace is true and ArtifactURLs is empty, so nothing is downloaded and the result is
  // "0.0.0" even when a version is configured. The updater then does not report that version for
  // an executable this run did not place.
  if (cfg.AutoUpdateCurrentVersion.empty() || (cfg.Replace && !result.Downloaded)) return "0.0.0";
  return cfg.AutoUpdateCurrentVersion;
}

std::vector<std::string> linuxHostAgentUpdaterArgs(const LinuxInstallResult& result, const LinuxInstallConfig& cfg) {
  const RuntimeConfig& rc = cfg.RuntimeConfig;
  const std::string version = linuxUpdaterCurrentVersion(cfg, result);
  // Zero means unset. For example, an interval of 0 becomes "120" and 45 stays "45"; a negative
  // value passes through unchanged.
  auto orDefault = [](int64_t v, int64_t def) { return std::to_string(v == 0 ? def : v); };
  // The same version string is given for both the node agent and the host agent, and the
  // architecture is always amd64.
  std::vector<std::string> args = {
      result.HostAgentPath,
      "update-loop",
      "--cluster-id",
      rc.ClusterID,
      "--state-dir",
      result.StateDir,
      "--current-version",
      version,
      "--os",
      "linux",
      "--arch",
      "amd64",
      "--install-type",
      "linux_binary",
      "--binary-path",
      result.NodeAgentPath,
      "--systemd-unit",
      result.UnitName,
      "--health-timeout-seconds",
      orDefault(cfg.AutoUpdateHealthTimeoutSeconds, 30),
      "--interval-seconds",
      orDefault(cfg.AutoUpdateIntervalSeconds, 120),
      "--initial-delay-seconds",
      orDefault(cfg.AutoUpdateInitialDelaySeconds, 15),
      "--host-agent-update-status-enabled",
      "--host-agent-current-version",
      version,
      "--host-agent-binary-path",
      result.HostAgentPath,
  };
  args = appendFabricUpdateArgs(std::move(args), rc, false);
  const std::string nodeID = TrimSpace(cfg.NodeID);
  // The node ID and channel flags are added only when they are non-blank after trimming.
  if (!nodeID.empty()) args.insert(args.end(), {"--node-id", nodeID});
  const std::string channel = TrimSpace(cfg.AutoUpdateChannel);
  if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
  return args;
}

Error installLinuxHostAgentUpdater(const base::Context& ctx, LinuxManager& m, LinuxInstallResult& result,
                                   const LinuxInstallConfig& cfg) {
  // Both texts are built and checked before anything is copied or written, so a bad value leaves
  // the host untouched.
  if (!cfg.AutoUpdateEnabled || isNone(cfg.StartupMode)) return {};
  auto envText = linuxHostAgentUpdaterEnvFile(cfg);
  if (!envText.ok()) return envText.error();
  auto unitText = linuxHostAgentUpdaterUnit(result, linuxHostAgentUpdaterArgs(result, cfg));
  if (!unitText.ok()) return unitText.error();

  // The host agent binary is copied before the updater's environment file and unit are written.
  if (Error e = installHostAgentBinary(cfg.HostAgentSourcePath, result.HostAgentPath)) return e;
  if (Error e = base::WriteFileAtomic(result.UpdaterEnvPath, *envText, 0600)) return e;
  // The unit name uses the same slug as the node agent's unit, so each node has its own updater.
  const std::string unitName = "zel-host-agent-updater-" + safeUnitSlug(result.NodeName) + ".service";
  // Applies the default unit directory again, in case cfg.UnitDir arrives blank.
  const std::string unitDir = firstNonEmpty(cfg.UnitDir, kDefaultUnitDir);
  if (Error e = base::MkdirAll(unitDir, 0755)) return e;
  if (Error e = base::WriteFileAtomic(base::JoinPath(unitDir, unitName), *unitText, 0644)) return e;
  if (Error e = m.runner().Run(ctx, "systemctl", {"daemon-reload"}).err) return e;
  if (Error e = m.runner().Run(ctx, "systemctl", {"enable", "--now", unitName}).err) return e;
  // UpdaterUnitName is set only after a successful start, so it stays blank when updates are
  // skipped or the start fails.
  result.UpdaterUnitName = unitName;
  result.UpdaterStarted = true;
  return {};
}

}  // namespace

std::string installLinuxResultLines(const LinuxInstallResult& r) {
  // Prints one line of key=value pairs, followed by a hint for the next step.
  return "node=" + r.NodeName + " install_dir=" + r.InstallDir + " state_dir=" + r.StateDir +
         " node_agent=" + r.NodeAgentPath + " unit=" + r.UnitName + " downloaded=" + boolText(r.Downloaded) +
         " started=" + boolText(r.Started) + " updater_unit=" + r.UpdaterUnitName +
         " updater_started=" + boolText(r.UpdaterStarted) +
         "\nnext: approve the join request in the platform admin panel, then the Linux node-agent will finish "
         "bootstrap and start heartbeats\n";
}

}  // namespace zel::hostagent
