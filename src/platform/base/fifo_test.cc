#include "platform/base/fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace brinmor {
namespace BRINMOR_UNITY_ID {

// Each pattern runs against std::deque as the model: same order, same sizes, and the room stays
// bounded by what the queue held at its fullest, never by how much went through it.
TEST(FifoTest, KeepsOrderAndHoldsRoomOnlyForWhatItHolds) {
  struct Case {
    const char* Name;
    // Before each step: how many to push, then how many to pop (at most what is there).
    std::function<std::pair<int, int>(int step, std::mt19937& rng)> step;
    int Steps;
  };
  const Case cases[] = {
      {"burst then drain", [](int s, std::mt19937&) { return s == 0 ? std::pair{1000, 0} : std::pair{0, 7}; }, 200},
      {"never empty, one in one out", [](int s, std::mt19937&) { return s == 0 ? std::pair{3, 0} : std::pair{1, 1}; },
       5000},
      {"sawtooth", [](int s, std::mt19937&) { return s % 20 < 10 ? std::pair{9, 2} : std::pair{0, 9}; }, 400},
      {"random", [](int, std::mt19937& rng) { return std::pair{int(rng() % 5), int(rng() % 5)}; }, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fifo<std::string> q;
    std::deque<std::string> model;
    std::mt19937 rng(7);
    size_t fullest = 0, next = 0;
    for (int s = 0; s < c.Steps; ++s) {
      auto [push, pop] = c.step(s, rng);
      for (int i = 0; i < push; ++i) {
        q.push_back(std::to_string(next));
        model.push_back(std::to_string(next++));
      }
      fullest = std::max(fullest, model.size());
      for (int i = 0; i < pop && !model.empty(); ++i) {
        ASSERT_FALSE(q.empty());
        ASSERT_EQ(q.front(), model.front());
        q.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size());
      ASSERT_EQ(q.empty(), model.empty());
      ASSERT_LE(q.capacity(), 4 * fullest + 4) << "after step " << s;
      if (model.empty()) {
        ASSERT_EQ(q.capacity(), 0u) << "an empty queue holds room, step " << s;
      }
    }
  }
}

TEST(FifoTest, TakenAndClearedElementsAreReleasedAtOnce) {
  auto held = std::make_shared<int>(1);
  Fifo<std::shared_ptr<int>> q;
  for (int i = 0; i < 4; ++i) q.push_back(held);
  EXPECT_EQ(held.use_count(), 5);
  q.pop_front();
  EXPECT_EQ(held.use_count(), 4);
  Fifo<std::shared_ptr<int>> moved(std::move(q));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(moved.size(), 3u);
  q = std::move(moved);
  EXPECT_EQ(held.use_count(), 4);
  q.clear();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(q.capacity(), 0u);
}

}  // namespace
}  // namespace brinmor
