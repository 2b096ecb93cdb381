#pragma once

// The agent's profiles of its own run: CPU samples over the whole run, and a heap and a blocking
// profile taken when it stops, each to the file its setting names. Off unless a path is given.

#include <functional>
#include <string>

#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::agent::profiling {

struct Options {
  std::string CPUOutput = {};     // CPU samples, written from start to stop; empty: none
  std::string MemoryOutput = {};  // the heap profile, written at stop; empty: none
  std::string BlockOutput = {};   // the blocking profile, written at stop; empty: none
};

// Runs the stop steps once: CPU, then block, then heap.
using StopFunc = std::function<void()>;

// Starts what options ask for and returns the stop operation (which does nothing when nothing
// was asked for). Only the CPU profile can fail the start: "failed to create CPU profile output
// file: %w", "failed to start CPU profiling: %w". The heap and block profiles fail at stop, and
// only in the log.
Result<StopFunc> Start(const Options& options, platform::log::Logger logger);

// The CPU profile into path; returns its stop step.
Result<StopFunc> StartCPU(const std::string& path, platform::log::Logger logger);

// Writes the named profile ("heap" or "block") to path, created or truncated with mode 0666
// before the umask; failures are logged with the field profile.
void WriteProfile(const std::string& name, const std::string& path, const platform::log::Logger& logger);

}  // namespace brinmor::agent::profiling
