/*
 * Turns one reading of a process into the figures reported for it, converted to MiB, percent and a
 * duration text, and maps those figures to their record names. Nothing is kept between calls, so
 * the CPU figure is an average since the process began, not its load at the moment.
 */
#include "agent/exec/process_stats.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/process/stats.h"

namespace brinmor::agent::exec {

const platform::record::Record<Stats>& Stats::Fields() {
  static const auto fields = platform::record::Record<Stats>()
      .Field(BRINMOR_FIELD(Status), "status").Doc("the process's state word")
      .Field(BRINMOR_FIELD(MemoryUsage), "memory_usage").Doc("resident memory in MiB")
      .Field(BRINMOR_FIELD(CPUUsage), "cpu_usage").Doc("CPU use in percent")
      .Field(BRINMOR_FIELD(Uptime), "uptime").Doc("time since the process was created")
      .Field(BRINMOR_FIELD(Pid), "pid").Doc("the process id");
  return fields;
}

Result<Stats> GetProcessStats(int64_t pid) {
  if (pid < 1) return Errorf("invalid PID: %d", pid);
  if (pid > std::numeric_limits<int32_t>::max()) return Errorf("PID %d exceeds int32 range", pid);
  auto info = platform::process::ReadProcessInfo(static_cast<int>(pid));
  if (!info) return Errorf("failed to get process info: %w", info.error());
  const auto now = std::chrono::system_clock::now();
  const double alive = std::chrono::duration<double>(now - info->StartTime).count();
  Stats stats;
  stats.Status = info->State.empty() ? "unknown" : info->State;
  stats.MemoryUsage = static_cast<double>(info->ResidentBytes) / 1024 / 1024;
  // Several busy cores can take this over 100: 30 CPU seconds in 20 seconds of life give 150. A
  // start time not before `now` gives 0 instead of a division by zero or a negative figure.
  stats.CPUUsage = alive > 0 ? info->CPUSeconds / alive * 100 : 0;
  stats.Uptime = (std::llround(std::max(alive, 0.0)) * Second).String();
  stats.Pid = pid;
  return stats;
}

}  // namespace brinmor::agent::exec
