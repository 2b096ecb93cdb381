#pragma once

// Lock-free counters of a broker client and their snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/base/duration.h"

namespace brinmor::clients::eventbroker {

class AtomicInt64 {
 public:
  explicit AtomicInt64(int64_t value = 0) : value_(value) {}
  // The new value.
  int64_t Add(int64_t delta) { return value_.fetch_add(delta) + delta; }
  int64_t Increment() { return Add(1); }
  int64_t Decrement() { return Add(-1); }
  int64_t Load() const { return value_.load(); }
  void Store(int64_t v) { value_.store(v); }
  // The old value.
  int64_t Swap(int64_t v) { return value_.exchange(v); }
  bool CompareAndSwap(int64_t expected, int64_t desired) { return value_.compare_exchange_strong(expected, desired); }

 private:
  std::atomic<int64_t> value_;
};

inline AtomicInt64 NewAtomicInt64(int64_t value) { return AtomicInt64(value); }

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A snapshot; the counts are read one by one, not under one lock.
struct EventMetrics {
  int64_t Published = 0;  // events the broker accepted, counted per event
  // publish calls that failed, one per call whatever its event count, after retries
  int64_t PublishErrors = 0;
  int64_t Received = 0;  // nothing in this system receives events, so it stays 0
  Duration ProcessingTime;  // always zero
  // the last change of any count, whole seconds; start time before any
  std::chrono::system_clock::time_point LastActivity;
  int64_t Buffered = 0;  // events waiting in the buffer now
  int64_t Dropped = 0;  // events evicted or refused for a full buffer
};

// Every change also stamps the last activity, to the second.
class SafeMetrics {
 public:
  SafeMetrics();
  explicit SafeMetrics(WallClock now);

  void IncrementBuffered();
  void DecrementBuffered();
  // Counts of zero or less are ignored.
  void IncrementDropped(int64_t count);
  void IncrementPublished();
  void IncrementPublishErrors();
  void IncrementReceived();
  // Lowers buffered by n (a whole group leaving the buffer at once).
  void SubtractBuffered(int64_t n);
  // Raises buffered by n.
  void AddBuffered(int64_t n);
  // Raises published by n.
  void AddPublished(int64_t n);
  EventMetrics GetMetrics() const;
  // Zeroes everything but buffered.
  void Reset();

 private:
  void Touch();

  WallClock now_;
  AtomicInt64 published_;
  AtomicInt64 publishErrors_;
  AtomicInt64 received_;
  AtomicInt64 lastActivity_;
  AtomicInt64 buffered_;
  AtomicInt64 dropped_;
};

}  // namespace brinmor::clients::eventbroker
