/*
 * Starts, stops and reads three profilers of the running process. The CPU profiler writes to a
 * file of its own, the heap profiler hands back text through functions found at run time, and the
 * lock-wait profile is built from collected samples and encoded as gzipped pprof. Heap calls share
 * one mutex, and StartBlock sets the time from which BlockProfile measures its duration.
 */
#include "platform/profiling/profilers.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/base/format.h"
#include "platform/base/lock_wait.h"
#include "platform/profiling/pprof.h"

namespace brinmor::platform::profiling {

namespace {

// tcmalloc's heap profiler, looked up at run time: it exists only when tcmalloc is the process's
// allocator (linked into the program or preloaded), and a library must not impose that.
struct HeapFunctions {
  void (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  int (*running)() = nullptr;
  char* (*get)() = nullptr;
  // All four are needed; a partial set counts as no heap profiler.
  bool Available() const { return start && stop && running && get; }
};

const HeapFunctions& Heap() {
  // The lookup runs once, on first use, and its answer holds for the life of the process.
  static const HeapFunctions h = [] {
    HeapFunctions f;
    f.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    f.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
    f.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    f.get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    return f;
  }();
  return h;
}

// Held across the check for a running profiler and the call that follows, so that two callers
// cannot both see it stopped and start it.
std::mutex& HeapMu() {
  static std::mutex mu;
  return mu;
}

// A steady clock, so that setting the system time does not distort the duration.
std::chrono::steady_clock::time_point& BlockStart() {
  static std::chrono::steady_clock::time_point start;
  return start;
}

}  // namespace

Status StartCPU(const std::string& path) {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // Refusing here leaves a profile that is already running, and its file, untouched.
  if (state.enabled) return Errorf("cpu profiling already in use");
  if (ProfilerStart(path.c_str()) == 0) return Errorf("the profiler could not start writing to %s", path);
  return Ok();
}

void StopCPU() {
  ProfilerFlush();
  ProfilerStop();
}

bool HeapProfilerAvailable() { return Heap().Available(); }

Status StartHeap(const std::string& prefix) {
  const HeapFunctions& heap = Heap();
  if (!heap.Available()) return Errorf("heap profiling needs the process to run on tcmalloc");
  std::lock_guard lock(HeapMu());
  // If it is already running this still succeeds, and the earlier prefix stays in force.
  if (!heap.running()) heap.start(prefix.c_str());
  return Ok();
}

std::string HeapProfile() {
  const HeapFunctions& heap = Heap();
  std::lock_guard lock(HeapMu());
  if (heap.Available() && heap.running()) {
    if (char* text = heap.get()) {
      std::string out(text);
      // The caller of GetHeapProfile owns the text, which is malloc'ed, hence the copy and the
      // free.
      std::free(text);
      return out;
    }
  }
  // The header of gperftools' format with nothing in use, and no mapping to read.
  return "heap profile:      0:        0 [     0:        0] @ heapprofile\n\nMAPPED_LIBRARIES:\n";
}

void StopHeap() {
  const HeapFunctions& heap = Heap();
  std::lock_guard lock(HeapMu());
  if (heap.Available() && heap.running()) heap.stop();
}

void StartBlock() {
  BlockStart() = std::chrono::steady_clock::now();
  (void)TakeLockWaitSamples();
  // Switched on last, after earlier samples have been taken and dropped, so that they do not count
  // towards this profile.
  SetLockWaitSampling(true);
}

Result<std::string> BlockProfile() {
  Profile p;
  p.SampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.PeriodType = {"contentions", "count"};
  p.Period = 1;  // every contended wait is recorded
  p.TimeNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  p.DurationNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - BlockStart()).count();
  for (LockWaitSample& s : TakeLockWaitSamples()) {
    // The two values must keep the order of SampleTypes above: contentions, then delay.
    p.Samples.push_back(Sample{.Stack = std::move(s.Stack), .Values = {s.Count, s.DelayNanos}});
  }
  return EncodeGzipped(p);
}

void StopBlock() { SetLockWaitSampling(false); }

}  // namespace brinmor::platform::profiling
