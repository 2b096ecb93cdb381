/*
 * Tests the CPU, heap and block profilers through their public calls. The block tests make lock
 * waits, either with stub callables given to LockSampled or with a real SampledMutex, and then
 * look at the gzipped profile, decoded by ReadGzippedProfile, or at the raw samples of
 * TakeLockWaitSamples. Lock-wait sampling is state of the whole process, so these tests bracket
 * their work with StartBlock and StopBlock. The heap test runs only where tcmalloc is absent.
 */
#include "platform/profiling/profilers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "platform/base/lock_wait.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/profiling/pprof.h"
#include "platform/profiling/testing/pprof_reader.h"

namespace brinmor::platform::profiling {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using testing::ReadGzippedProfile;

// A lock whose first try fails (another thread holds it) and whose wait ends at once.
[[gnu::noinline]] void ContendedLockHere() {
  brinmor::internal::LockSampled([] { return false; }, [] {});
  asm volatile("");  // keeps the call above a call, not a tail jump
}
[[gnu::noinline]] void UncontendedLock() {
  // The try succeeds, so the second callable, the wait, must not run; it fails the test if it
  // does.
  brinmor::internal::LockSampled([] { return true; }, [] { ADD_FAILURE() << "waited for a free lock"; });
  asm volatile("");
}

TEST(BlockProfile, AnEmptyProfileIsAValidOneOfNothing) {
  StartBlock();
  Result<std::string> bytes = BlockProfile();
  StopBlock();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto read = ReadGzippedProfile(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(read->SampleTypes, (std::vector<Pair>{{"contentions", "count"}, {"delay", "nanoseconds"}}));
  EXPECT_EQ(read->PeriodType, (Pair{"contentions", "count"}));
  EXPECT_EQ(read->Period, 1);
  EXPECT_GT(read->TimeNanos, 0);
  EXPECT_TRUE(read->Samples.empty());
}

TEST(BlockProfile, ContendedWaitsAreSamplesAtTheirStackOnlyWhileSampling) {
  ContendedLockHere();  // before the start: not recorded
  StartBlock();
  EXPECT_TRUE(LockWaitSampling());
  // One call site, so one stack (a counter the compiler cannot unroll the loop over).
  int times = 2;
  asm volatile("" : "+r"(times));
  for (int i = 0; i < times; ++i) ContendedLockHere();
  UncontendedLock();
  Result<std::string> bytes = BlockProfile();
  StopBlock();
  EXPECT_FALSE(LockWaitSampling());
  ContendedLockHere();  // after the stop: not recorded
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto read = ReadGzippedProfile(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // One stack, met twice; the free lock waited for nothing.
  ASSERT_EQ(read->Samples.size(), 1u);
  EXPECT_EQ(read->Samples[0].Values[0], 2);
  // The stub wait returns at once, so a delay of 0 is legitimate here.
  EXPECT_GE(read->Samples[0].Values[1], 0);
  ASSERT_GE(read->Samples[0].Locations.size(), 2u);
  for (uint64_t loc : read->Samples[0].Locations) EXPECT_NE(read->LocationAddresses.at(loc), 0u);
  EXPECT_TRUE(TakeLockWaitSamples().empty());
}

TEST(BlockProfile, ASampledMutexRecordsAWaitForItFromAnotherThread) {
  StartBlock();
  SampledMutex mu;
  mu.lock();
  // 0 means that the waiter has not yet published its thread id; it does so just before it asks
  // for the lock.
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = ::gettid();
    mu.lock();
    mu.unlock();
  });
  // Let go only once the other thread sleeps in the kernel, waiting for the lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool blocked = false;
  // The deadline keeps a waiter that never blocks from hanging the test; blocked then stays false
  // and is asserted below.
  while (!blocked && std::chrono::steady_clock::now() < deadline) {
    if (pid_t tid = waiter_tid.load(); tid != 0) {
      std::ifstream stat(fs::path("/proc/self/task") / std::to_string(tid) / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The thread name sits in parentheses and may itself hold spaces or ')', so the state letter
      // is found from the last ')'. In "42 (x) S 1" that is index 5, and the state is at index 7.
      const size_t close = text.rfind(')');
      blocked = close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
    }
    std::this_thread::yield();
  }
  mu.unlock();
  waiter.join();
  // The join comes first, so the waiter's lock() has returned before the samples are taken.
  std::vector<LockWaitSample> samples = TakeLockWaitSamples();
  StopBlock();
  // Asserted only after the join: a failed ASSERT returns at once, and destroying a joinable
  // std::thread ends the process.
  ASSERT_TRUE(blocked);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Count, 1);
  EXPECT_GT(samples[0].DelayNanos, 0);
}

TEST(CPUProfile, WritesAProfileAndRunsOnceAtATime) {
  brinmor::testing::TempDir dir("cpu-profile");
  const fs::path file = dir / "cpu.prof";
  ASSERT_TRUE(StartCPU(file.string()).has_value());
  Status again = StartCPU(file.string() + ".2");
  EXPECT_FALSE(again.has_value());
  // Busy work for the profiler to sample; volatile keeps the compiler from dropping the loop.
  volatile uint64_t x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + static_cast<uint64_t>(i);
  StopCPU();
  EXPECT_GT(fs::file_size(file), 0u);
  // The refused second start must not leave a file behind either.
  EXPECT_FALSE(fs::exists(file.string() + ".2"));
}

TEST(HeapProfile, WithoutTcmallocAValidProfileOfNothing) {
  if (HeapProfilerAvailable()) GTEST_SKIP() << "this test binary runs on tcmalloc";
  EXPECT_FALSE(StartHeap("/tmp/unused").has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(HeapProfile().rfind("heap profile:", 0), 0u);
}

}  // namespace
}  // namespace brinmor::platform::profiling
