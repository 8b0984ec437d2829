// Steps of the host monitor that its tests drive one by one, and the seams
// they use: the disk usage source, the clock, the restart history, the wait
// clock of the loop and the transport of the status report. Also the status
// file, the report and the clean-up of temporary entries, which only the
// monitor runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostagent/monitor/monitor.h"
#include "hostagent/update/update_client.h"
#include "hostagent/update/update_status.h"
#include "hostagent/update/update_trigger.h"

namespace zel::hostagent {

inline constexpr char kMonitorStatusSchema[] = "zel.host_monitor_status.v1";

// normalizeMonitorConfig fills the defaults of values that are exactly zero
// or empty (Interval also when negative) and trims the identity settings.
MonitorConfig normalizeMonitorConfig(MonitorConfig cfg);

base::json::Value ToJSON(const DiskUsage& d);
base::json::Value ToJSON(const MonitorContainerStatus& c);
base::json::Value ToJSON(const MonitorAction& a);

// diskUsage reads the file-system statistics of path; reserved blocks count
// as used and the used percentage is rounded up.
base::Result<DiskUsage> diskUsage(const std::string& path);

// writeMonitorStatusFile writes the result, indented, without a trailing
// newline, through a ".tmp" sibling (mode 0644) into a 0755 directory. A
// blank path writes nothing.
base::Error writeMonitorStatusFile(const std::string& path, const MonitorResult& result);

// reportMonitorStatus sends the result to the control API as a "host_monitor"
// status record. A node without identity, or a configuration without records,
// authority key, cluster id or node id, is skipped without an error.
base::Error reportMonitorStatus(const base::Context& ctx, const MonitorConfig& cfg, const MonitorResult& result);

// What one clean-up of temporary entries did: how many entries went, and why
// each of those it had to leave stayed.
struct TmpCleanup {
  int64_t Removed = 0;
  std::vector<std::string> Refused{};
};

// cleanupStaleTmpEntries removes the "zel-*" and "go-build*" entries of dir
// that are at least minAge old, never following a symbolic link or leaving
// the directory's file system. An entry it cannot remove (a tree too deep,
// another file system, a removal that fails) is left, its error appended to
// Refused, and the pass goes on with the next. It fails only when dir is
// unsafe or cannot be read, with nothing removed.
base::Error cleanupStaleTmpEntries(const std::string& dir, std::chrono::nanoseconds minAge, TmpCleanup* out);

// Where the node agent keeps its state inside its container; the host side of
// that mount is the node's state directory.
inline constexpr char kNodeAgentStateMount[] = "/var/lib/zel-node-agent";

// How long a container the monitor started has to come up and stay up: time
// for the whole settle check of one that runs at once.
inline constexpr std::chrono::seconds kMonitorSettleTimeout{6};

// The restart history: container name to the time of its last start or
// restart by the monitor.
using MonitorRestartHistory = std::map<std::string, base::Time>;

inline constexpr char kMonitorRestartHistorySchema[] = "zel.host_monitor_restarts.v1";
inline constexpr char kMonitorRestartHistoryFileName[] = "monitor-restart-history.json";
// The history keeps at most this many containers, the most recent.
inline constexpr size_t kMonitorRestartHistoryLimit = 256;

// monitorRestartHistoryPath is where the restart history is kept: in the
// state directory, else beside the status file; empty when neither is set.
std::string monitorRestartHistoryPath(std::string_view stateDir, std::string_view statusFile);

// loadMonitorRestartHistory reads the history; a file that is missing, too
// large or does not parse is an empty history, and a time after now (a
// clock set back, or a planted file) is left out.
MonitorRestartHistory loadMonitorRestartHistory(const std::string& path, base::Time now);

// saveMonitorRestartHistory writes the times within the cool-down, at most
// the limit and the most recent first kept, through a temporary sibling
// (mode 0600).
base::Error saveMonitorRestartHistory(const std::string& path, const MonitorRestartHistory& history, base::Time now,
                                      std::chrono::nanoseconds cooldown);

// What one `docker inspect A B ...` said of one of the names asked.
struct MonitorInspection {
  // The record as the pass starts it; LastActionError set when the name was
  // not answered (missing, or the call failed).
  MonitorContainerStatus Record{};
  bool Found = false;
  // The host side of the node agent's state mount, and the cluster id of
  // its environment; empty when it has none.
  std::string StateMount{};
  std::string ClusterID{};
};

// monitorInspectBatch pairs the output (and the error) of one inspect of
// names with each name, in the same order.
std::vector<MonitorInspection> monitorInspectBatch(const std::vector<std::string>& names, std::string_view output,
                                                   const base::Error& err);

struct MonitorDeps {
  // Empty: diskUsage.
  std::function<base::Result<DiskUsage>(const std::string&)> DiskUsageOf{};
  // Empty: the wall clock.
  std::function<base::Time()> Now{};
  // The loop's own history, kept between its runs. Null: the history file
  // alone, when there is one; with neither, no cool-down.
  MonitorRestartHistory* RestartHistory = nullptr;
  // Zero: kMonitorSettleTimeout.
  std::chrono::nanoseconds SettleTimeout{0};
  // Lines already given to Notef, so that a loop says each once. Null: say
  // each every pass.
  std::set<std::string>* Noted = nullptr;
  // When set, receives the state directory the pass resolved.
  std::string* StateDir = nullptr;
};

MonitorResult runMonitorOnce(const base::Context& ctx, const MonitorConfig& cfg, const MonitorDeps& deps);

struct MonitorLoopDeps {
  MonitorDeps Once{};          // RestartHistory is the loop's own and ignored here
  WaitClock* Clock = nullptr;  // null: the steady clock
  UpdateFabricTransportFactory Transport{};
};

base::Error runMonitorLoop(const base::Context& ctx, const MonitorConfig& cfg, const MonitorLoopDeps& deps);

// monitorContainerFromInspect fills a record from `docker inspect` output.
MonitorContainerStatus monitorContainerFromInspect(const std::string& name, std::string_view output);

// monitorRestartingStale tells whether a restarting container has been so
// for at least staleAfter: finished_at, else started_at, decides; neither
// usable means stale.
bool monitorRestartingStale(const MonitorContainerStatus& c, std::chrono::nanoseconds staleAfter, base::Time now);

// monitorUsageFromStats is the arithmetic of diskUsage.
DiskUsage monitorUsageFromStats(const std::string& path, uint64_t blockSize, uint64_t totalBlocks,
                                uint64_t availableBlocks);

// monitorStatusRequest is the status record of one result.
NodeUpdateStatusRequest monitorStatusRequest(const MonitorConfig& cfg, const MonitorResult& result);

base::Error reportMonitorStatusVia(const base::Context& ctx, const MonitorConfig& cfg, const MonitorResult& result,
                                   const UpdateFabricTransportFactory& transport);

// cleanPathLexically is the shortest path equal to p by purely lexical
// processing ("" gives ".").
std::string cleanPathLexically(std::string_view p);

// The tmp clean-up calls the hook, when set, with each entry's path after it
// was listed and judged old and before it is removed.
void setTmpCleanupHookForTest(std::function<void(const std::string& path)> hook);

}  // namespace zel::hostagent
