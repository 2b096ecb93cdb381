#include "platform/base/lock_wait.h"

#include <execinfo.h>

#include <map>

namespace brinmor {

namespace {

constexpr int kMaxFrames = 64;
// RecordLockWait's own frame; the lock's frame above it may be inlined, so it is kept.
constexpr int kSkippedFrames = 1;

std::atomic<bool> sampling{false};

struct Samples {
  // Not a sampled mutex: recording must not record itself.
  std::mutex mu;
  std::map<std::vector<uintptr_t>, LockWaitSample> by_stack;
};

Samples& All() {
  static Samples* samples = new Samples();  // never destroyed: locks may be waited for at exit
  return *samples;
}

}  // namespace

void SetLockWaitSampling(bool on) { sampling.store(on, std::memory_order_relaxed); }

bool LockWaitSampling() { return sampling.load(std::memory_order_relaxed); }

std::vector<LockWaitSample> TakeLockWaitSamples() {
  Samples& all = All();
  std::map<std::vector<uintptr_t>, LockWaitSample> taken;
  {
    std::lock_guard lock(all.mu);
    taken.swap(all.by_stack);
  }
  std::vector<LockWaitSample> out;
  out.reserve(taken.size());
  for (auto& [stack, sample] : taken) out.push_back(std::move(sample));
  return out;
}

void RecordLockWait(std::chrono::nanoseconds waited) {
  if (!LockWaitSampling()) return;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::vector<uintptr_t> stack;
  for (int i = kSkippedFrames; i < n; ++i) stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  Samples& all = All();
  std::lock_guard lock(all.mu);
  LockWaitSample& sample = all.by_stack[stack];
  if (sample.Stack.empty()) sample.Stack = stack;
  sample.Count += 1;
  sample.DelayNanos += waited.count();
}

}  // namespace brinmor
