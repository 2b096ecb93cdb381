#pragma once

// The statistics of a running exec process, as the exec service's Stat reports them.

#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::agent::exec {

struct Stats {
  std::string Status;      // the process's state word ("running", "sleeping", ...); "unknown" when none
  double MemoryUsage = 0;  // resident memory in MiB
  double CPUUsage = 0;     // CPU time over the process's life, in percent of one core
  std::string Uptime;      // since the process was created, in whole seconds ("1h30m5s")
  int64_t Pid = 0;         // the process id asked for

  static const platform::record::Record<Stats>& Fields();
};

// The statistics of the process with that id; fails for an id outside 1 .. 2^31-1 and for a
// process that cannot be read.
Result<Stats> GetProcessStats(int64_t pid);

}  // namespace brinmor::agent::exec
