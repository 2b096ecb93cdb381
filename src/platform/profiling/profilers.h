#pragma once

// The process's profilers: gperftools' CPU profiler, tcmalloc's heap profiler (present when the
// process runs on tcmalloc), and the block profile of our own lock-wait sampling.

#include <string>

#include "platform/base/result.h"

namespace brinmor::platform::profiling {

// Samples the CPU into path (gperftools' profile format, read by pprof) until StopCPU; fails when
// the profiler is already running or cannot write there.
Status StartCPU(const std::string& path);
// Writes out and closes the profile.
void StopCPU();

// Whether the process runs on tcmalloc, whose heap profiler the heap functions below use.
bool HeapProfilerAvailable();
// Records every allocation from now on; interim dumps, if tcmalloc makes any, go to files that
// begin with prefix. Fails without tcmalloc.
Status StartHeap(const std::string& prefix);
// The live allocations as gperftools' heap profile text ("heap profile: ..."), which pprof reads;
// without a running heap profiler, a valid profile of no allocation.
std::string HeapProfile();
void StopHeap();

// Every contended lock wait from now on is recorded (SampledMutex, SampledSharedMutex).
void StartBlock();
// The waits recorded since StartBlock as a gzipped pprof profile (sample types "contentions"
// count and "delay" nanoseconds), valid and empty when none were; sampling goes on.
Result<std::string> BlockProfile();
void StopBlock();

}  // namespace brinmor::platform::profiling
