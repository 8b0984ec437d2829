// The option set "monitor-loop", shared by monitor-once and monitor-loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "app/commands.h"
#include "base/error.h"
#include "base/output.h"
#include "hostagent/monitor/monitor.h"

namespace zel::app {

inline constexpr char kMonitorFlagSet[] = "monitor-loop";

// parseMonitor fills a monitor configuration from the options (each with its
// ZEL_* default). Logf writes each line to standard output. Option problems
// go to errOut (standard error when null) under the name "monitor-loop".
base::Result<hostagent::MonitorConfig> parseMonitor(const Args& args, base::Output* errOut = nullptr);

// monitorDuration turns a whole number of units into a duration, saturating
// instead of overflowing.
std::chrono::nanoseconds monitorDuration(int64_t count, std::chrono::nanoseconds unit);

}  // namespace zel::app
