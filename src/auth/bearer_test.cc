/*
 * Tests token reuse against a clock the test moves by hand, then the Authorization header against
 * a local HTTP server that echoes it. In both, a ListSource hands out prepared answers in order
 * and counts how often it was asked, which shows whether a token was reused or fetched again. The
 * cases are tables, run one after another inside a coroutine.
 */
#include "auth/bearer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/testing/server.h"

namespace brinmor::auth {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
namespace http = platform::http;

// Answers from a list, one per call; counts the calls.
class ListSource final : public TokenSource {
 public:
  explicit ListSource(std::deque<Result<auth::Token>> answers) : answers_(std::move(answers)) {}
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    ++calls;
    if (answers_.empty()) co_return Error("no more tokens");
    // The answer is copied out first, since pop_front destroys the element.
    auto next = answers_.front();
    answers_.pop_front();
    co_return next;
  }
  int calls = 0;

 private:
  std::deque<Result<auth::Token>> answers_;
};

// The default expiry is an empty time, which the reuse cases rely on as "no expiry".
auth::Token Made(std::string access, WallTime expiry = {}, std::string type = "Bearer") {
  auth::Token t;
  t.AccessToken = Secret(std::move(access));
  t.Expiry = expiry;
  t.TokenType = std::move(type);
  return t;
}

struct ReuseStep {
  std::chrono::seconds At;  // since the start
  std::string Want;         // the access token, or the error text
};
struct ReuseCase {
  std::string Name;
  std::deque<Result<auth::Token>> Answers;
  std::vector<ReuseStep> Steps;
  // How often the inner source must have been asked after all steps; fewer calls than steps means
  // that a token was reused.
  int InnerCalls;
};

// Built outside the coroutine that runs it (braced lists of texts in a coroutine miscompile).
std::vector<ReuseCase> ReuseCases(WallTime start) {
  using std::chrono::seconds;
  // With the 10 second margin and an expiry at 3600, second 3589 still reuses "a" because 3599 is
  // below 3600. At 3591 the sum is 3601, so "b" is fetched; it expires at 7200 and also serves
  // second 3600.
  const seconds hour(3600);
  return {
      {"a token without expiry is kept", {Made("a"), Made("b")}, {{seconds(0), "a"}, {seconds(0), "a"}, {hour * 24, "a"}}, 1},
      {"kept until the margin before its expiry",
       {Made("a", start + hour), Made("b", start + 2 * hour)},
       {{seconds(0), "a"}, {hour - seconds(11), "a"}, {hour - seconds(9), "b"}, {hour, "b"}},
       2},
      {"a failure is not kept",
       {Error("provider down"), Made("a")},
       {{seconds(0), "provider down"}, {seconds(0), "a"}, {seconds(0), "a"}},
       2},
      {"a token without an access token is refused",
       {Made(""), Made("a")},
       {{seconds(0), "token source gave a token without an access token"}, {seconds(0), "a"}},
       2},
  };
}

BRINMOR_CO_TEST(ReuseTokenSourceTest, KeepsATokenUntilItIsAboutToExpire) {
  const WallTime start = SystemNow();
  std::vector<ReuseCase> cases = ReuseCases(start);
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto inner = std::make_shared<ListSource>(c.Answers);
    auto now = std::make_shared<WallTime>(start);
    // The clock reads through the shared pointer, so each step can move the time without making a
    // new source.
    auto source = NewReuseTokenSource(inner, [now] { return *now; });
    for (const auto& step : c.Steps) {
      SCOPED_TRACE(step.At.count());
      *now = start + step.At;
      auto t = co_await source->Token(Background());
      EXPECT_EQ(t ? t->AccessToken.UnmaskedString() : t.error().Message(), step.Want);
    }
    EXPECT_EQ(inner->calls, c.InnerCalls);
  }
}

asio::awaitable<void> EchoAuthorization(std::shared_ptr<std::atomic<int>> seen, http::ResponseWriter& w,
                                        http::Request& r) {
  // Counts the requests that really arrive, so a call that fails before being sent leaves the
  // count alone.
  ++*seen;
  (void)co_await w.WriteString(r.Header.Get("Authorization"));
}

struct BearerCase {
  std::string Name;
  std::deque<Result<auth::Token>> Answers;
  std::vector<std::string> Want;  // per call: the Authorization the server saw, or the error
  int InnerCalls;
  int Served;
};

// The address is needed because a failed call's expected error text contains the URL it was made
// for.
std::vector<BearerCase> BearerCases(const std::string& url) {
  return {
      {"one token for every call", {Made("t1"), Made("t2")}, {"Bearer t1", "Bearer t1"}, 1, 2},
      {"bearer in another case", {Made("t1", {}, "bearer")}, {"Bearer t1"}, 1, 1},
      {"no type", {Made("t1", {}, "")}, {"Bearer t1"}, 1, 1},
      {"another type under its own name", {Made("t1", {}, "DPoP")}, {"DPoP t1"}, 1, 1},
      {"no token, no call", {Error("provider down")}, {"Get \"" + url + "/\": provider down"}, 1, 0},
  };
}

BRINMOR_CO_TEST(WithBearerTokenTest, EveryCallCarriesTheSourcesToken) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto seen = std::make_shared<std::atomic<int>>(0);
  http::ServerConfig cfg;
  cfg.Handler = http::MakeHandler(std::bind_front(&EchoAuthorization, seen));
  auto s = platform::http::testing::StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  std::vector<BearerCase> cases = BearerCases(s->Url);
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    seen->store(0);
    auto inner = std::make_shared<ListSource>(c.Answers);
    // Each case gets a fresh reusing source and client, so no token carries over from the case
    // before. The null clock selects the system clock, and the tokens here have no expiry.
    http::Client client(WithBearerToken(platform::http::testing::DirectClient(), NewReuseTokenSource(inner, nullptr)));
    for (const auto& want : c.Want) {
      auto r = co_await client.Get(Background(), s->Url + "/");
      if (!r) {
        EXPECT_EQ(r.error().Message(), want);
        // A failed call has no body to read; the remaining calls of the case still run.
        continue;
      }
      auto body = co_await r->ReadBody(1024);
      BRINMOR_CO_ASSERT_OK(body);
      EXPECT_EQ(*body, want);
    }
    EXPECT_EQ(inner->calls, c.InnerCalls);
    // In the "no token, no call" case the source is asked once, yet the server must have seen
    // nothing.
    EXPECT_EQ(seen->load(), c.Served);
  }
  // The server was started in tasks, so it is stopped before that group goes out of scope.
  co_await platform::http::testing::Stop(*s, &tasks);
}

}  // namespace
}  // namespace brinmor::auth
