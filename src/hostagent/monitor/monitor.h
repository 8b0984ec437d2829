// The host monitor: one check measures the disk, relieves pressure (Docker
// prune, stale temporary build entries), inspects the watched containers and
// starts or restarts those that are stopped, unhealthy or stuck restarting.
// The loop repeats the check, writes the status file and reports to the
// control API; a restart history keeps it from flapping a container.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/timefmt.h"

namespace zel::hostagent {

struct MonitorConfig {
  std::string ClusterID{};
  std::string NodeID{};
  std::string StateDir{};
  std::string ClusterAuthorityPublicKey{};
  std::string FabricRegistryRecordsJSON{};
  std::string MeshRegion{};
  std::string Product{};
  std::string CurrentVersion{};
  std::chrono::nanoseconds Interval{0};
  std::chrono::nanoseconds InitialDelay{0};
  int64_t MaxRuns = 0;
  std::string DockerBinary{};
  std::vector<std::string> WatchContainers{};
  bool RestartContainers = false;
  std::chrono::nanoseconds RestartCooldown{0};
  std::chrono::nanoseconds StaleRestartingAfter{0};
  std::string DiskPath{};
  std::string TmpDir{};
  int64_t DiskWarnPercent = 0;
  int64_t DiskCleanupPercent = 0;
  int64_t DiskCriticalPercent = 0;
  std::chrono::nanoseconds TmpMinAge{0};
  bool CleanupDocker = false;
  std::string StatusFile{};
  // StateDir was given (option or its variable), not the default: a state
  // directory the watched container mounts instead is then named to Notef.
  bool StateDirGiven = false;
  // Null: the process runner.
  std::shared_ptr<base::CommandRunner> Runner{};
  // Empty: nothing is logged. Receives one line without its newline.
  std::function<void(const std::string&)> Logf{};
  // Empty: nothing is said. Receives a note for standard error, one line
  // without its newline.
  std::function<void(const std::string&)> Notef{};
};

struct DiskUsage {
  std::string Path{};            // path
  uint64_t TotalBytes = 0;       // total_bytes
  uint64_t FreeBytes = 0;        // free_bytes
  uint64_t UsedBytes = 0;        // used_bytes
  int64_t UsedPercent = 0;       // used_percent
  int64_t AvailablePercent = 0;  // available_percent
  bool operator==(const DiskUsage&) const = default;
};

struct MonitorContainerStatus {
  std::string Name{};             // name
  std::string Status{};           // status, omitted when empty
  bool Running = false;           // running
  bool Restarting = false;        // restarting
  int64_t ExitCode = 0;           // exit_code, omitted when zero
  std::string Health{};           // health, omitted when empty
  int64_t RestartCount = 0;       // restart_count, omitted when zero
  std::string StartedAt{};        // started_at, omitted when empty
  std::string FinishedAt{};       // finished_at, omitted when empty
  std::string LastAction{};       // last_action, omitted when empty
  bool LastActionOK = false;      // last_action_ok, omitted when false
  std::string LastActionError{};  // last_action_error, omitted when empty
  bool operator==(const MonitorContainerStatus&) const = default;
};

struct MonitorAction {
  std::string Kind{};    // kind
  std::string Target{};  // target, omitted when empty
  std::string Reason{};  // reason, omitted when empty
  bool Success = false;  // success
  std::string Error{};   // error, omitted when empty
  bool operator==(const MonitorAction&) const = default;
};

struct MonitorResult {
  std::string SchemaVersion{};                       // schema_version
  std::string Status{};                              // status: "ok", "warning" or "failed"
  base::Time ObservedAt{};                           // observed_at
  std::optional<DiskUsage> Disk{};                   // disk, omitted when absent
  std::vector<MonitorContainerStatus> Containers{};  // containers, omitted when empty
  std::vector<MonitorAction> Actions{};              // actions, omitted when empty
  std::vector<std::string> Errors{};                 // errors, omitted when empty
};

base::json::Value ToJSON(const MonitorResult& r);

// RunMonitorOnce makes one check. It never fails as a whole: problems become
// entries of the result's errors and actions.
MonitorResult RunMonitorOnce(const base::Context& ctx, const MonitorConfig& cfg);

// RunMonitorLoop checks, writes the status file and reports, then sleeps the
// interval, until MaxRuns (no error) or cancellation (the context's error).
base::Error RunMonitorLoop(const base::Context& ctx, const MonitorConfig& cfg);

}  // namespace zel::hostagent
