// Installation of the updater, self-updater and monitor units and of the
// host agent's executable they run.
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "base/version.h"
#include "hostagent/services/internal.h"

namespace zel::hostagent {

using base::Error;
using base::TrimSpace;

namespace {

Error writeUnit(const std::string& path, const std::string& text) {
  // Through a temporary file so systemd never reads half a unit.
  return base::WriteFileAtomic(path, text, 0644);
}

}  // namespace

Error InstallUpdateService(const base::Context& ctx, std::shared_ptr<base::CommandRunner> runner,
                           UpdateServiceConfig input, UpdateServiceResult& result) {
  // The result is reset first so nothing from an earlier call survives. The updater's unit name,
  // path and binary are set before any check, so even a failed call reports them.
  result = UpdateServiceResult{};
  const UpdateServiceConfig cfg = withServiceDefaults(std::move(input));
  const RuntimeConfig& rc = cfg.RuntimeConfig;

  result.UnitName = updateServiceUnitName(rc.ContainerName);
  result.UnitPath = base::JoinPath(cfg.UnitDir, result.UnitName);
  result.BinaryPath = cfg.BinaryInstallPath;

  // Every name and unit text is settled before anything is written.
  if (Error e = checkServiceNames(cfg)) return e;
  // All unit texts are built before anything is written, so an invalid self-updater or monitor
  // setting fails before the binary or any file is touched.
  auto unit = buildUpdateServiceUnit(cfg);
  if (!unit.ok()) return unit.error();
  result.Unit = std::move(unit.value());
  if (cfg.InstallSelfUpdater) {
    auto self = buildHostAgentSelfUpdateUnit(cfg);
    if (!self.ok()) return self.error();
    result.SelfUnitName = self->Name;
    result.SelfUnitPath = self->Path;
    result.SelfUnit = self->Text;
  }
  if (cfg.InstallMonitor) {
    auto monitor = buildHostAgentMonitorUnit(cfg);
    if (!monitor.ok()) return monitor.error();
    result.MonitorUnitName = monitor->Name;
    result.MonitorUnitPath = monitor->Path;
    result.MonitorUnit = monitor->Text;
  }
  // A dry run returns with the texts filled in, while Installed and Started stay false.
  if (cfg.DryRun) return {};

  // The steps run in order: the binary, the unit directory, then each unit. A failure stops there
  // and leaves the earlier steps in place.
  if (Error e = installHostAgentBinary(cfg.SourceBinaryPath, cfg.BinaryInstallPath)) return e;
  if (Error e = base::MkdirAll(cfg.UnitDir, 0755)) return e;
  if (Error e = writeUnit(result.UnitPath, result.Unit)) return e;
  if (cfg.InstallSelfUpdater) {
    if (Error e = writeUnit(result.SelfUnitPath, result.SelfUnit)) return e;
  }
  if (cfg.InstallMonitor) {
    if (Error e = writeUnit(result.MonitorUnitPath, result.MonitorUnit)) return e;
  }
  // Installed is set only after every requested unit has been written.
  result.Installed = true;

  if (cfg.ManageSystemd) {
    // ServiceControl is built only when systemd is managed. Daemon-reload runs first so systemd
    // reads the new or changed unit files before enable --now starts them; the first failing call
    // ends the sequence with Started still false.
    ServiceControl systemd(std::move(runner));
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

// A blank source means the running executable. When the source and target are the same path, only
// the mode is set to 0755 and nothing is copied; otherwise the parent directory is created and the
// file is copied atomically with mode 0755.
Error installHostAgentBinary(std::string_view sourcePath, std::string_view targetPath) {
  std::string source = TrimSpace(sourcePath);
  const std::string target = TrimSpace(targetPath);
  // The target is checked before the running executable is looked up, so a blank target fails
  // without any other work.
  if (target.empty()) return Error::New("host-agent binary install path is required");
  if (source.empty()) {
    auto self = base::RunningExecutable();
    if (!self.ok()) return self.error();
    source = std::move(self.value());
  }
  if (base::SamePath(source, target)) {
    if (::chmod(target.c_str(), 0755) != 0) return base::ErrnoError("chmod", target, errno);
    return {};
  }
  if (Error e = base::MkdirAll(base::DirName(target), 0755)) return e;
  return base::CopyFileAtomic(source, target, 0755, true);
}

base::Result<std::string> RunInstallUpdater(const base::Context& ctx, std::shared_ptr<base::CommandRunner> runner,
                                            UpdateServiceConfig cfg) {
  // The command sets only these node-agent settings, so the units carry no
  // mesh locality options.
  RuntimeConfig runtime;
  runtime.ClusterID = cfg.RuntimeConfig.ClusterID;
  runtime.ClusterAuthorityPublicKey = cfg.RuntimeConfig.ClusterAuthorityPublicKey;
  runtime.FabricRegistryRecordsJSON = cfg.RuntimeConfig.FabricRegistryRecordsJSON;
  runtime.ContainerName = cfg.RuntimeConfig.ContainerName;
  runtime.StateDir = cfg.RuntimeConfig.StateDir;
  cfg.RuntimeConfig = std::move(runtime);
  // Whatever the caller set, systemd is managed exactly when this is not a dry run.
  cfg.ManageSystemd = !cfg.DryRun;
  // The units run a copy of this executable: its version is this one's.
  cfg.SelfUpdateVersion = std::string(base::BuildVersion());
  UpdateServiceResult result;
  // The runner is handed on as given; a null runner means ServiceControl runs real processes.
  if (Error e = InstallUpdateService(ctx, std::move(runner), cfg, result)) return e;
  // Unlike install's own output, this text includes the self-updater unit in a dry run and the
  // self_updater name on the result line.
  return installUpdaterOutput(result, cfg.DryRun);
}

}  // namespace zel::hostagent
