/*
 * Runs scripts of timed lines through a RepeatLimiter on a hand-moved clock, so no test waits.
 * Each step moves the clock, offers its line and compares what Pass returns.
 */
#include "platform/log/repeat_limiter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brinmor::platform::log {
namespace BRINMOR_UNITY_ID {

// One line offered after moving the clock on, and what the limiter lets through.
struct Step {
  Duration Advance;
  std::string Line;
  std::optional<std::string> Written;
};

// Steps share one limiter and clock, so each depends on those before it.
struct Script {
  const char* Name;
  std::vector<Step> Steps;
};

// In the last script "a" passes at 0 s and "b" is held at 8 s. "c" passes at 11 s, which it would
// not if "b" had restarted the interval. That moves the next opening to 21 s, so "d" at 19 s is
// held and "e" passes.
TEST(RepeatLimiterTest, WritesOneLineAnIntervalWithTheCountHeldBack) {
  const Script scripts[] = {
      {"a burst gives one line, the next interval's first carries the count",
       {{Duration(), "a", "a"},
        {Duration(), "b", std::nullopt},
        {9 * Second, "c", std::nullopt},
        {Duration(), "d", std::nullopt},
        {1 * Second, "e", "e (3 similar lines suppressed)"},
        {Duration(), "f", std::nullopt}}},
      {"lines an interval apart all pass, with no count",
       {{Duration(), "a", "a"}, {10 * Second, "b", "b"}, {25 * Second, "c", "c"}}},
      {"the count starts again after each line written",
       {{Duration(), "a", "a"},
        {Second, "b", std::nullopt},
        {10 * Second, "c", "c (1 similar lines suppressed)"},
        {10 * Second, "d", "d"}}},
      {"the interval runs from the line written, not from the lines held back",
       {{Duration(), "a", "a"},
        {8 * Second, "b", std::nullopt},
        {3 * Second, "c", "c (1 similar lines suppressed)"},
        {8 * Second, "d", std::nullopt},
        {2 * Second, "e", "e (1 similar lines suppressed)"}}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.Name);
    // Declared before the limiter, whose clock refers to it.
    TimePoint now{};
    RepeatLimiter limiter(10 * Second, [&now] { return now; });
    for (const Step& step : s.Steps) {
      SCOPED_TRACE(step.Line);
      now += step.Advance.Chrono();
      EXPECT_EQ(limiter.Pass(step.Line), step.Written);
    }
  }
}

}  // namespace
}  // namespace brinmor::platform::log
