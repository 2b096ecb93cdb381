/*
 * Runs DefaultWaiter against scripted answers and checks both the result and the number of fetches
 * it took. Wait turns a list of answers into a shared Script, gives the waiter a fetch that steps
 * through it by way of Next, and returns the result with the script's call count. One test walks a
 * table of accepted, refused and failed answers; the other starts from a context that is already
 * cancelled.
 */
#include "tunnel/model/waiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/base/testing/run.h"

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

// Answers from a script, one entry per fetch; an empty entry is a failed fetch.
struct Script {
  std::vector<std::optional<int>> Answers;
  int Calls = 0;
};

// Calls past the end of the script fail like an empty entry, so a surplus fetch yields an error
// and still raises the count.
asio::awaitable<Result<int>> Next(std::shared_ptr<Script> s) {
  int i = s->Calls++;
  if (i >= static_cast<int>(s->Answers.size()) || !s->Answers[i]) co_return Errorf("fetch %d failed", i);
  co_return *s->Answers[i];
}

struct Outcome {
  Result<int> Got = Error("not run");
  int Calls = 0;
};

asio::awaitable<Outcome> Wait(DefaultWaiter<int> w, std::vector<std::optional<int>> answers, Context ctx) {
  auto s = std::make_shared<Script>();
  s->Answers = std::move(answers);
  Outcome out;
  // The lambda shares ownership of the script, so Calls can still be read here after the wait.
  typename Waiter<int>::Fetch fetch = [s] { return Next(s); };
  out.Got = co_await w.WaitForResponse(ctx, fetch);
  out.Calls = s->Calls;
  co_return out;
}

TEST(DefaultWaiterTest, FetchesUntilAcceptedOrGivesUp) {
  struct Case {
    std::string Name;
    int MaxPoll;
    bool PositiveOnly;
    std::vector<std::optional<int>> Answers;
    std::optional<int> Want;
    std::string WantError;
    int WantCalls;
  };
  // MaxPoll counts fetches after the first: with 2, fetches 0, 1 and 2 run, so WantCalls is 3 and
  // the error names fetch 2.
  std::vector<Case> cases = {
      {"first answer taken", 3, false, {7}, 7, "", 1},
      {"failures, then an answer", 3, false, {std::nullopt, std::nullopt, 5}, 5, "", 3},
      {"answers refused by the wait function, then one taken", 3, true, {0, -1, 4}, 4, "", 3},
      {"gives up after max poll more fetches with the last error", 2, false, {std::nullopt, std::nullopt, std::nullopt},
       std::nullopt, "timeout waiting for response: fetch 2 failed", 3},
      {"gives up on refused answers without an error", 1, true, {0, 0}, std::nullopt, "timeout waiting for response", 2},
      {"no poll: one fetch only", 0, false, {std::nullopt, 1}, std::nullopt, "timeout waiting for response: fetch 0 failed",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    DefaultWaiter<int> w;
    w.PollTime = Millisecond;
    w.MaxPoll = c.MaxPoll;
    if (c.PositiveOnly) w.WaitFunc = [](const int& v) { return v > 0; };
    Outcome out = RunCoroutine(Wait(w, c.Answers, Background()));
    EXPECT_EQ(out.Calls, c.WantCalls);
    if (c.Want) {
      ASSERT_TRUE(out.Got.has_value()) << out.Got.error().Message();
      EXPECT_EQ(*out.Got, *c.Want);
    } else {
      ASSERT_FALSE(out.Got.has_value());
      EXPECT_EQ(out.Got.error().Message(), c.WantError);
    }
  }
}

TEST(DefaultWaiterTest, AnEndedContextEndsTheWaitWithItsError) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  DefaultWaiter<int> w;
  // With an hour between fetches, the test ends promptly only if the cancelled context cuts the
  // sleep short.
  w.PollTime = Hour;
  w.MaxPoll = 5;
  // Refusing the answer leaves no fetch error, so the sleep's own error is the one reported.
  w.WaitFunc = [](const int&) { return false; };
  Outcome out = RunCoroutine(Wait(w, {1, 1}, ctx));
  ASSERT_FALSE(out.Got.has_value());
  EXPECT_EQ(out.Got.error().Message(), "timeout waiting for response: context canceled");
  EXPECT_TRUE(out.Got.error().Is(ErrCanceled));
  EXPECT_EQ(out.Calls, 1);
}

}  // namespace
}  // namespace brinmor::tunnel::model
