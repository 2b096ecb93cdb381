#pragma once

// What the kernel reports of a running process (Linux /proc): its state, resident memory, CPU
// time and start time.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/result.h"

namespace brinmor::platform::process {

struct ProcessInfo {
  std::string State;        // the state word: "running", "sleeping", "zombie", ...; empty: unknown
  uint64_t ResidentBytes = 0;  // resident set size
  double CPUSeconds = 0;    // user and system time used so far
  std::chrono::system_clock::time_point StartTime;  // when it was created (whole seconds of the kernel's ticks)
};

// The process's information; fails when the process does not exist (or cannot be read).
Result<ProcessInfo> ReadProcessInfo(int pid);

}  // namespace brinmor::platform::process
