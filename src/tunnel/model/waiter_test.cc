#include "tunnel/model/waiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/base/testing/run.h"

namespace brinmor::tunnel::model {
namespace {

using brinmor::testing::RunCoroutine;

// Answers from a script, one entry per fetch; an empty entry is a failed fetch.
struct Script {
  std::vector<std::optional<int>> answers;
  int calls = 0;
};

asio::awaitable<Result<int>> Next(std::shared_ptr<Script> s) {
  int i = s->calls++;
  if (i >= static_cast<int>(s->answers.size()) || !s->answers[i]) co_return Errorf("fetch %d failed", i);
  co_return *s->answers[i];
}

struct Outcome {
  Result<int> got = Error("not run");
  int calls = 0;
};

asio::awaitable<Outcome> Wait(DefaultWaiter<int> w, std::vector<std::optional<int>> answers, Context ctx) {
  auto s = std::make_shared<Script>();
  s->answers = std::move(answers);
  Outcome out;
  typename Waiter<int>::Fetch fetch = [s] { return Next(s); };
  out.got = co_await w.WaitForResponse(ctx, fetch);
  out.calls = s->calls;
  co_return out;
}

TEST(DefaultWaiterTest, FetchesUntilAcceptedOrGivesUp) {
  struct Case {
    std::string name;
    int max_poll;
    bool positive_only;
    std::vector<std::optional<int>> answers;
    std::optional<int> want;
    std::string want_error;
    int want_calls;
  };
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
    SCOPED_TRACE(c.name);
    DefaultWaiter<int> w;
    w.PollTime = Millisecond;
    w.MaxPoll = c.max_poll;
    if (c.positive_only) w.WaitFunc = [](const int& v) { return v > 0; };
    Outcome out = RunCoroutine(Wait(w, c.answers, Background()));
    EXPECT_EQ(out.calls, c.want_calls);
    if (c.want) {
      ASSERT_TRUE(out.got.has_value()) << out.got.error().Message();
      EXPECT_EQ(*out.got, *c.want);
    } else {
      ASSERT_FALSE(out.got.has_value());
      EXPECT_EQ(out.got.error().Message(), c.want_error);
    }
  }
}

TEST(DefaultWaiterTest, AnEndedContextEndsTheWaitWithItsError) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  DefaultWaiter<int> w;
  w.PollTime = Hour;
  w.MaxPoll = 5;
  w.WaitFunc = [](const int&) { return false; };
  Outcome out = RunCoroutine(Wait(w, {1, 1}, ctx));
  ASSERT_FALSE(out.got.has_value());
  EXPECT_EQ(out.got.error().Message(), "timeout waiting for response: context canceled");
  EXPECT_TRUE(out.got.error().Is(ErrCanceled));
  EXPECT_EQ(out.calls, 1);
}

}  // namespace
}  // namespace brinmor::tunnel::model
