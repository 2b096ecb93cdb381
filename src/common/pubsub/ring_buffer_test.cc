/*
 * Checks the ring buffer's order and fill count, first from one thread at several fill levels,
 * then with four threads pushing at once.
 */
#include "common/pubsub/ring_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brinmor::common::pubsub {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAreArray;

TEST(RingBufferTest, KeepsTheLastPushesOldestFirst) {
  struct Case {
    const char* Name;
    uint64_t Size;
    int Pushes;
    std::vector<int> Want;
  };
  // In the "wrapped around" case, pushes 1 to 6 leave the cells holding 5, 6, 3, 4; reading starts
  // at index (0 + 6 - 4) % 4 = 2 and gives 3, 4, 5, 6.
  const Case cases[] = {
      {"empty", 4, 0, {}},
      {"partly filled", 4, 2, {1, 2}},
      {"exactly full", 4, 4, {1, 2, 3, 4}},
      {"wrapped around", 4, 6, {3, 4, 5, 6}},
      {"wrapped several times", 3, 10, {8, 9, 10}},
      {"one cell", 1, 3, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto rb = New<int>(c.Size);
    for (int i = 1; i <= c.Pushes; ++i) rb->Push(i);
    EXPECT_THAT(rb->GetAll(), ElementsAreArray(c.Want));
    EXPECT_EQ(rb->Len(), c.Want.size());
    EXPECT_EQ(rb->Cap(), c.Size);
  }
}

TEST(RingBufferTest, ConcurrentPushesFillEveryCellOnce) {
  auto rb = New<int>(64);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&rb, t] {
      for (int i = 0; i < 1000; ++i) rb->Push(t * 1000 + i);
    });
  for (std::thread& w : writers) w.join();
  // The 4000 pushes go round the 64 cells many times, yet the fill count must stop at 64.
  EXPECT_EQ(rb->Len(), 64u);
  EXPECT_EQ(rb->GetAll().size(), 64u);
}

}  // namespace
}  // namespace brinmor::common::pubsub
