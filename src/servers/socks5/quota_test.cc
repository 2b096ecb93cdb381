/*
 * Drives the quota with a clock the tests set by hand, so days pass without waiting. `RunSteps`
 * plays a list of timed connections against one quota and compares each answer; the other tests
 * look at how many records are kept, at counting from several threads and at how times are
 * written. Since messages hold local times, tests that compare them fix the time zone first.
 */
#include "servers/socks5/quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/capture_writer.h"

namespace brinmor::servers::socks5::internal {
namespace BRINMOR_UNITY_ID {

using std::chrono::hours;
using std::chrono::minutes;

// 2026-03-01T10:00:00Z
const WallTime kStart = std::chrono::system_clock::from_time_t(1772359200);

// A clock the test moves.
struct FakeClock {
  // Shared with the functions made by Func(), so Set() also moves the clock of a quota that
  // already holds its copy.
  std::shared_ptr<WallTime> Now = std::make_shared<WallTime>(kStart);
  WallClock Func() const {
    return [now = Now] { return *now; };
  }
  void Set(WallTime t) const { *Now = t; }
};

QuotaConfig Limit(int64_t per_day, Duration suspend_for) {
  QuotaConfig c;
  c.ConnectionsPerDay = per_day;
  c.SuspendFor = suspend_for;
  return c;
}

// One step of a principal's day: when, and what the quota answers.
struct Step {
  WallTime At;
  std::string Principal;
  std::string Error;  // empty: admitted
  bool Suspends = false;
};

// Plays the steps in order against a single quota, so each step sees the counts and suspensions
// left by those before it.
void RunSteps(const QuotaConfig& config, const std::vector<Step>& steps) {
  // The expected texts end in "Z", which FormatTime writes only when the local offset is zero.
  platform::log::testing::ScopedTimeZone utc("UTC0");
  FakeClock clock;
  Quota quota(config, clock.Func());
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    clock.Set(s.At);
    Quota::Admission a = quota.Admit(s.Principal);
    EXPECT_EQ(a.Err ? a.Err.Message() : "", s.Error);
    EXPECT_EQ(a.Suspended, s.Suspends);
    // A missing principal is not a quota refusal and does not wrap ErrQuotaExceeded, so it is left
    // out of this check.
    if (a.Err && a.Err.Message() != "connection has no principal") {
      EXPECT_TRUE(a.Err.Is(ErrQuotaExceeded));
    }
  }
}

TEST(Socks5QuotaTest, AdmitsNPerWindowThenSuspends) {
  struct Case {
    std::string Name;
    QuotaConfig Config;
    std::vector<Step> Steps;
  };
  const std::string over = "connection quota exceeded: 2 connections in 24h, suspended until ";
  const std::string still = "connection quota exceeded: suspended until ";
  // Suspension ends are worked out from different points. Without suspend-for the end is the
  // window's start plus 24 hours, whenever the limit was passed. With 48 hours, passing it at hour
  // 1 gives hour 49; with 10 minutes, passing it at minute 5 gives minute 15. The end itself is
  // already free, as Expired uses >=.
  const std::vector<Case> cases = {
      {"until the window ends",
       Limit(2, Duration()),
       {
           {kStart, "acme", ""},
           {kStart + hours(1), "acme", ""},
           {kStart + hours(2), "acme", over + "2026-03-02T10:00:00Z", true},
           {kStart + hours(3), "acme", still + "2026-03-02T10:00:00Z"},
           {kStart + hours(24) - std::chrono::seconds(1), "acme", still + "2026-03-02T10:00:00Z"},
           // The window has ended: a new one starts with this connection.
           {kStart + hours(24), "acme", ""},
           {kStart + hours(25), "acme", ""},
           {kStart + hours(26), "acme", over + "2026-03-03T10:00:00Z", true},
       }},
      {"for suspend-for beyond the window",
       Limit(2, 48 * Hour),
       {
           {kStart, "acme", ""},
           {kStart, "acme", ""},
           {kStart + hours(1), "acme", over + "2026-03-03T11:00:00Z", true},
           {kStart + hours(25), "acme", still + "2026-03-03T11:00:00Z"},
           {kStart + hours(49), "acme", ""},
       }},
      {"for a short suspend-for inside the window",
       Limit(1, 10 * Minute),
       {
           {kStart, "acme", ""},
           {kStart + minutes(5), "acme",
            "connection quota exceeded: 1 connections in 24h, suspended until 2026-03-01T10:15:00Z", true},
           {kStart + minutes(14), "acme", "connection quota exceeded: suspended until 2026-03-01T10:15:00Z"},
           // The suspension's end opens a new window at once.
           {kStart + minutes(15), "acme", ""},
       }},
      {"principals are counted apart",
       Limit(1, Duration()),
       {
           {kStart, "acme", ""},
           {kStart, "globex", ""},
           {kStart, "acme", "connection quota exceeded: 1 connections in 24h, suspended until 2026-03-02T10:00:00Z",
            true},
           {kStart + hours(1), "initech", ""},
       }},
      {"no principal under a quota", Limit(1, Duration()), {{kStart, "", "connection has no principal"}}},
      {"quota off", Limit(0, 10 * Minute), {{kStart, "", ""}, {kStart, "acme", ""}, {kStart, "acme", ""}}},
      {"negative is off", Limit(-1, Duration()), {{kStart, "acme", ""}, {kStart, "acme", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RunSteps(c.Config, c.Steps);
  }
}

TEST(Socks5QuotaTest, TheSweepDropsExpiredRecordsOnceADayAndKeepsLiveOnes) {
  FakeClock clock;
  // The limit of 1 lets a second connection suspend a principal, and 30 hours carries that
  // suspension past the first day's sweep.
  Quota quota(Limit(1, 30 * Hour), clock.Func());
  EXPECT_FALSE(quota.Admit("short").Err);
  clock.Set(kStart + hours(1));
  // Does not sweep: the first Admit did so at the start, only one hour ago.
  EXPECT_FALSE(quota.Admit("long").Err);
  EXPECT_TRUE(quota.Admit("long").Suspended);  // suspended until start + 31h
  EXPECT_EQ(quota.size(), 2u);
  // A day after the first sweep: "short" has expired, "long" is still suspended.
  clock.Set(kStart + hours(24));
  // This call sweeps "short", whose window began 24 hours ago, before it adds "third"; "long" and
  // "third" remain.
  EXPECT_FALSE(quota.Admit("third").Err);
  EXPECT_EQ(quota.size(), 2u);
  // Within a day of that sweep nothing is swept, even what has expired.
  clock.Set(kStart + hours(32));
  // The suspension of "long" ended at hour 31, but the last sweep was at hour 24 and the next is
  // due at hour 48, so its record still counts towards the 3.
  EXPECT_FALSE(quota.Admit("fourth").Err);
  EXPECT_EQ(quota.size(), 3u);
  // At hour 48 "long" is past its suspension and the window of "third" ends exactly now, so both
  // go. "fourth" began at hour 32 and lives until hour 56.
  clock.Set(kStart + hours(48));
  EXPECT_FALSE(quota.Admit("fifth").Err);
  EXPECT_EQ(quota.size(), 2u);  // "fourth" and "fifth"
}

TEST(Socks5QuotaTest, ConcurrentConnectionsOfOnePrincipalAreCountedExactly) {
  FakeClock clock;
  // The clock stands still in this test, so no window can end and renew the count while the
  // threads run.
  Quota quota(Limit(100, Duration()), clock.Func());
  std::atomic<int> admitted{0};
  std::atomic<int> suspensions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Quota::Admission a = quota.Admit("acme");
        if (!a.Err) ++admitted;
        if (a.Suspended) ++suspensions;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The 8 threads make 400 attempts: 100 are admitted, the 101st suspends, and the other 299 are
  // refused without being counted. A lost update would change one of these totals.
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(suspensions.load(), 1);
}

TEST(Socks5QuotaTest, TimesAreWrittenWithTheLocalOffset) {
  struct Case {
    const char* Tz;
    std::string Text;
  };
  // POSIX zone strings give the hours to add to reach UTC, so the sign is turned round: "XYZ-2"
  // lies two hours east and is written +02:00, while "XYZ5:30" lies west and is written -05:30.
  const std::vector<Case> cases = {
      {"UTC0", "2026-03-01T10:00:00Z"},
      {"XYZ-2", "2026-03-01T12:00:00+02:00"},
      {"XYZ5:30", "2026-03-01T04:30:00-05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tz);
    platform::log::testing::ScopedTimeZone zone(c.Tz);
    // The extra 900 milliseconds must vanish, not round the text up to the next second.
    EXPECT_EQ(FormatTime(kStart + std::chrono::milliseconds(900)), c.Text);
  }
}

}  // namespace
}  // namespace brinmor::servers::socks5::internal
