// The finder of forward targets: a static target without a search, or a search retried until it
// answers, fails, runs out of time, or its context ends.

#include "server/tunnels/forward_targets.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

// Answers empty until its turn comes, then with its results; writes down what it was asked.
class Scripted final : public ForwardTargetSearcher {
 public:
  int empty_answers = 0;  // searches answered empty before the results
  // May hold an error instead, which makes the search fail once the empty answers are used up.
  Result<std::vector<ForwardTargetSearchResult>> results = std::vector<ForwardTargetSearchResult>{};
  std::vector<ForwardTargetSearchOpts> asked;
  Event searched;  // set at the first search

  asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(Context, ForwardTargetSearchOpts) override {
    // The finder calls the searcher's FindTargets even when it wants one target, so a call that
    // lands here shows up as an error.
    co_return Error("not used");
  }
  asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(Context,
                                                                              ForwardTargetSearchOpts opts) override {
    // Recorded before the event is set, so whoever wakes on searched already finds this search in
    // asked.
    asked.push_back(std::move(opts));
    searched.Set();
    // The current search is already counted: with empty_answers at 2, the first and second
    // searches come back empty and the third gets the results.
    if (static_cast<int>(asked.size()) <= empty_answers) co_return std::vector<ForwardTargetSearchResult>{};
    // Returns a copy of the member, so later searches get the same answer.
    co_return results;
  }
};

ForwardTargetSearchResult Result1(std::string endpoint, std::string address) {
  ForwardTargetSearchResult r;
  r.Endpoint = std::move(endpoint);
  r.ServiceAddress = std::move(address);
  return r;
}

// Makes a new object on each call, so a test can change its settings without touching another's.
// StaticTargetAddress stays empty, which sends the finder to the searcher unless the test fills it
// in.
std::shared_ptr<ForwardTargetConfig> Settings() {
  auto c = std::make_shared<ForwardTargetConfig>();
  c->InternalTargetEndpoint = "app.example.test";
  c->Tags = {"web", "blue"};
  c->TargetServiceType = tunnel::model::kServiceTypeHTTPS;
  return c;
}

struct StaticCase {
  std::string name, address, hostname;
};

// The brackets of an IPv6 address are dropped from the host name but kept in the service address.
// Without a port the split fails, so the host name is empty while the address passes through
// unchanged.
std::vector<StaticCase> StaticCases() {
  return {{"host and port", "db.internal.test:5432", "db.internal.test"},
          {"IPv6", "[2001:db8::1]:443", "2001:db8::1"},
          {"no port", "db.internal.test", ""}};
}

BRINMOR_CO_TEST(ForwardTunnelFinderTest, StaticTargetNeedsNoSearch) {
  for (const auto& c : StaticCases()) {
    SCOPED_TRACE(c.name);
    auto searcher = std::make_shared<Scripted>();
    auto finder = NewForwardTunnelFinder(searcher);
    auto settings = Settings();
    // The endpoint, tags and service type are still set, so this also shows that a static address
    // wins over them.
    settings->StaticTargetAddress = c.address;
    auto found = co_await ForwardTunnelFinder::FindTargets(finder, Background(), settings);
    BRINMOR_CO_ASSERT_OK(found);
    BRINMOR_CO_ASSERT(found->size() == 1u);
    EXPECT_EQ((*found)[0].Hostname, c.hostname);
    EXPECT_EQ((*found)[0].ServiceAddress, c.address);
    EXPECT_FALSE((*found)[0].RequiresProxyProtocol);
    EXPECT_TRUE(searcher->asked.empty());
  }
}

BRINMOR_CO_TEST(ForwardTunnelFinderTest, SearchesAgainUntilATargetShowsUp) {
  auto searcher = std::make_shared<Scripted>();
  // Two empty answers put the target in the third search, about 20 ms into a budget of 5 x 10 ms.
  searcher->empty_answers = 2;
  ForwardTargetSearchResult r = Result1("app.example.test", "192.0.2.1:443");
  r.RemoteInternetAddresses.push_back("203.0.113.9");
  r.RequiresProxyProtocol = true;
  r.TLVValues.emplace("forward_service", "https");
  // The vector holds a copy, so r keeps its values for the comparisons below.
  searcher->results = std::vector{r};
  auto finder = std::make_shared<const ForwardTunnelFinder>(searcher, 5, 10 * Millisecond);
  auto found = co_await ForwardTunnelFinder::FindTargets(finder, Background(), Settings());
  BRINMOR_CO_ASSERT_OK(found);
  EXPECT_EQ(searcher->asked.size(), 3u);
  // The search options come from the settings, and never name a principal.
  for (const auto& opts : searcher->asked) {
    EXPECT_EQ(opts.Endpoint, "app.example.test");
    EXPECT_EQ(opts.Principal, "");
    EXPECT_EQ(opts.Tags, Settings()->Tags);
    EXPECT_EQ(opts.ServiceType, tunnel::model::kServiceTypeHTTPS);
  }
  BRINMOR_CO_ASSERT(found->size() == 1u);
  const ForwardTunnelTarget& t = (*found)[0];
  EXPECT_EQ(t.Hostname, "app.example.test");
  EXPECT_EQ(t.ServiceAddress, "192.0.2.1:443");
  // A search result has no field for this one, so it keeps its default.
  EXPECT_EQ(t.RemoteAddress, "");
  EXPECT_EQ(t.RemoteInternetAddresses, r.RemoteInternetAddresses);
  EXPECT_TRUE(t.RequiresProxyProtocol);
  EXPECT_EQ(t.TLVValues, r.TLVValues);
}

BRINMOR_CO_TEST(ForwardTunnelFinderTest, GivesUpAtTheDeadlineOrOnAFailedSearch) {
  // Never found: the deadline is the checks times the interval.
  auto searcher = std::make_shared<Scripted>();
  // Far more than the 5 checks can use up, so the results are never reached.
  searcher->empty_answers = 1000;
  auto finder = std::make_shared<const ForwardTunnelFinder>(searcher, 5, 5 * Millisecond);
  auto never = co_await ForwardTunnelFinder::FindTargets(finder, Background(), Settings());
  BRINMOR_CO_ASSERT(!never.has_value());
  // The time in the message is the whole budget, 5 x 5 ms, and not the time that really passed.
  EXPECT_EQ(never.error().Message(), "no forward targets found for app.example.test in 25ms");
  // Searches at about 0, 5, 10, 15 and 20 ms make five. A late wake-up skips ticks and lowers the
  // count, so the test checks a range instead of an exact number.
  EXPECT_GE(searcher->asked.size(), 1u);
  EXPECT_LE(searcher->asked.size(), 6u);

  // A failed search ends it at once.
  auto failing = std::make_shared<Scripted>();
  failing->results = Error("registry down");
  // With an hour between checks, a finder that retried after the error would hang here instead of
  // returning.
  auto finder2 = std::make_shared<const ForwardTunnelFinder>(failing, 5, Hour);
  auto failed = co_await ForwardTunnelFinder::FindTargets(finder2, Background(), Settings());
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().Message(), "failed to find dynamic targets: registry down");
  EXPECT_EQ(failing->asked.size(), 1u);
}

// Waits for the first search before cancelling, so the context ends while the finder is at work
// and not before it starts. The searcher is held by value, which keeps its event alive during the
// wait.
asio::awaitable<void> Cancel(std::shared_ptr<Scripted> searcher, CancelFunc cancel) {
  Status searched = co_await searcher->searched.Wait(Background());
  (void)searched;
  cancel();
}

BRINMOR_CO_TEST(ForwardTunnelFinderTest, TheContextEndsTheWait) {
  auto ex = co_await asio::this_coro::executor;
  auto searcher = std::make_shared<Scripted>();
  searcher->empty_answers = 1000;
  // The deadline is 5 hours off, so only the cancelled context can end this test in time.
  auto finder = std::make_shared<const ForwardTunnelFinder>(searcher, 5, Hour);
  auto [ctx, cancel] = WithCancel(Background());
  TaskGroup tasks(ex);
  tasks.Spawn(Cancel(searcher, cancel));
  auto ended = co_await ForwardTunnelFinder::FindTargets(finder, ctx, Settings());
  BRINMOR_CO_ASSERT(!ended.has_value());
  // The context's error comes back without the "failed to find dynamic targets" prefix, because it
  // comes from the sleep and not from a search.
  EXPECT_EQ(ended.error().Message(), "context canceled");
  EXPECT_TRUE(ended.error().Is(ErrCanceled));
  bool stopped = co_await tasks.Stop(5 * Second);
  EXPECT_TRUE(stopped);
}

// A function, because the commas of a braced list written inside EXPECT_EQ would be taken as
// separating macro arguments.
std::set<std::string> All() { return {"a", "b", "c"}; }

BRINMOR_CO_TEST(ForwardTunnelFinderTest, OneTargetIsPickedAmongAllAtRandom) {
  auto searcher = std::make_shared<Scripted>();
  searcher->results = std::vector{Result1("a", "192.0.2.1:1"), Result1("b", "192.0.2.2:1"), Result1("c", "192.0.2.3:1")};
  auto finder = NewForwardTunnelFinder(searcher);
  std::shared_ptr<const ForwardTargetConfig> settings = Settings();
  // Can be called repeatedly: each call runs a new search and a new draw.
  ForwardTargetFunc one = ForwardTunnelFinder::FindTargetFunc(finder, settings);
  std::set<std::string> seen;
  // Stops as soon as all three were seen. With uniform draws, the chance that 300 of them miss one
  // of the three is below 1 in 10^50, so a failure points to the picking and not to bad luck.
  for (int i = 0; i < 300 && seen.size() < 3; ++i) {
    auto t = co_await one(Background());
    BRINMOR_CO_ASSERT_OK(t);
    seen.insert(t->Hostname);
  }
  EXPECT_EQ(seen, All());
  // Uses the same finder and settings, but returns the whole group without a draw.
  ForwardTargetsFunc all = ForwardTunnelFinder::FindTargetsFunc(finder, settings);
  auto every = co_await all(Background());
  BRINMOR_CO_ASSERT_OK(every);
  EXPECT_EQ(every->size(), 3u);
}

}  // namespace
}  // namespace brinmor::server::tunnels
