#pragma once

// Lock-wait sampling: how long threads waited for contended locks, and where. Off by default;
// while on, every wait for a SampledMutex or SampledSharedMutex that was held by another thread
// is recorded with its call stack (the block profile of a run). An uncontended lock costs one
// try_lock either way, and a contended one a relaxed load more while sampling is off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace brinmor {

// Starts (every contended wait recorded from now on) or stops sampling; samples stay until taken.
void SetLockWaitSampling(bool on);
bool LockWaitSampling();

// One call stack at which threads waited: how often, and for how long in all.
struct LockWaitSample {
  std::vector<uintptr_t> Stack;  // return addresses, innermost first
  int64_t Count = 0;
  int64_t DelayNanos = 0;
};

// The samples so far, one per distinct stack; they are cleared.
std::vector<LockWaitSample> TakeLockWaitSamples();

// Records one wait of `waited` at the caller's stack (the frames of the recording itself left
// out). Does nothing while sampling is off.
void RecordLockWait(std::chrono::nanoseconds waited);

namespace internal {
// Locks through lock(), timing it when the first try fails while sampling is on.
template <class TryLock, class Lock>
void LockSampled(TryLock&& try_lock, Lock&& lock) {
  if (try_lock()) return;
  if (!LockWaitSampling()) {
    lock();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  lock();
  RecordLockWait(std::chrono::steady_clock::now() - start);
}
}  // namespace internal

// A std::mutex whose contended waits are sampled.
class SampledMutex {
 public:
  void lock() {
    internal::LockSampled([this] { return mu_.try_lock(); }, [this] { mu_.lock(); });
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// A std::shared_mutex whose contended waits, exclusive and shared, are sampled.
class SampledSharedMutex {
 public:
  void lock() {
    internal::LockSampled([this] { return mu_.try_lock(); }, [this] { mu_.lock(); });
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() {
    internal::LockSampled([this] { return mu_.try_lock_shared(); }, [this] { mu_.lock_shared(); });
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

}  // namespace brinmor
