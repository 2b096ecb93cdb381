/*
 * Checks the public state strings by table, then drives SearchService against a real manager whose
 * registry and states are set by hand, so that no tunnel has to connect. The search test is one
 * sequence: an empty manager, three tunnels in different conditions, the waiter, and last a
 * manager that has been destroyed. Later steps rely on the tunnels and options set up by earlier
 * ones, so their order matters.
 */
#include "agent/tunnels/search.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/tunnels/manager_testing.h"
#include "common/util/filter.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::agent::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the test neighbours
using brinmor::testing::RunCoroutine;
using tunnel::model::State;

TEST(UserStateStringTest, RunningFlagFirstThenTheMachine) {
  struct Case {
    std::optional<tunnel::model::State> State;
    bool Running;
    std::string Want;
  };
  // The same state appears with both flags where the flag decides: kFailed gives "failed" when
  // running and "stopped" when not, while kRegistered gives "registered" either way.
  std::vector<Case> cases = {
      {State::kConnected, true, "running"},    {State::kClosing, true, "stopping"},
      {State::kFailed, true, "failed"},        {State::kRegistered, true, "registered"},
      {State::kConnecting, true, "connecting"}, {State::kClosed, true, "connecting"},
      {std::nullopt, true, "connecting"},      {State::kRegistered, false, "registered"},
      {State::kConnected, false, "stopped"},   {State::kFailed, false, "stopped"},
      {State::kClosed, false, "stopped"},      {std::nullopt, false, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s running %t", c.State ? std::string(tunnel::model::StateName(*c.State)) : "none", c.Running));
    EXPECT_EQ(UserStateString(c.State, c.Running), c.Want);
  }
}

// Stats from Stats() carry no round trip; StatsWithPing() measures one.
class PingingStats final : public CloseableStatser {
 public:
  Status Close() override { return Ok(); }
  tunnel::model::TunnelStatus Stats() const override {
    tunnel::model::TunnelStatus s;
    // A marker value: finding 42 in a response proves that these statistics reached it.
    s.BytesRead = 42;
    return s;
  }
  asio::awaitable<tunnel::model::TunnelStatus> StatsWithPing(Context) const override {
    // Starts from Stats(), so the byte count is carried along and the ping is what sets the two
    // calls apart.
    tunnel::model::TunnelStatus s = Stats();
    s.Ping = 3 * Millisecond;
    s.Established = true;
    co_return s;
  }
};

// The search reports just whether an extension is present, so a null handler is enough here.
class NoHandler final : public common::httpserver::Resource {
 public:
  platform::http::HandlerPtr Handler() override { return nullptr; }
};

BRINMOR_CO_TEST_LIMIT(SearchServiceTest, SearchReadsEachTunnel, 30 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto m = NewTunnelManagerService(ex, {WithServiceLogger(platform::log::Logger())});
  std::shared_ptr<const SearchService> search = m->GetSearchService();

  tunnel::model::SearchOpts everything;
  // With no tunnels the plain search succeeds with an empty list, while SearchOne turns the same
  // outcome into an error.
  std::vector<SearchResponse> none = co_await search->Search(everything);
  EXPECT_TRUE(none.empty());
  Result<SearchResponse> no_one = co_await search->SearchOne(everything);
  BRINMOR_CO_ASSERT(!no_one.has_value());
  EXPECT_EQ(no_one.error().Message(), "failed to find exactly one matching tunnel: no element");
  EXPECT_TRUE(no_one.error().Is(common::util::ErrNoElement));

  auto web = Reverse("web", "http://127.0.0.1:1/");
  // Shares its name with web but has another type, so a search by name finds two tunnels and one
  // by name and type finds one.
  auto web_too = Reverse("web", "http://127.0.0.1:1/", "socks5");
  auto mail = Reverse("mail", "http://127.0.0.1:1/");
  m->Add({web, web_too, mail});
  // web: running and connected, with statistics and an extension; mail: ended in failed.
  m->Registry().SetCancel(web->ID(), [] {});
  m->PublishState(web->ID(), State::kConnecting);
  m->PublishState(web->ID(), State::kConnected);
  m->Registry().SetStats(web->ID(), std::make_shared<PingingStats>());
  m->Registry().SetExtension(web->ID(), std::make_shared<NoHandler>());
  // Unlike web, mail gets no cancel function, statistics or extension, which is why it later reads
  // as not running.
  m->PublishState(mail->ID(), State::kConnecting);
  m->PublishState(mail->ID(), State::kFailed);
  m->Registry().SetReason(mail->ID(), "quota_exceeded");

  std::vector<SearchResponse> all = co_await search->Search(everything);
  EXPECT_EQ(all.size(), 3u);
  tunnel::model::SearchOpts by_name;
  by_name.Name = "web";
  Result<SearchResponse> two = co_await search->SearchOne(by_name);
  BRINMOR_CO_ASSERT(!two.has_value());
  // Is looks through the wrapping message, so the cause is checked without comparing text.
  EXPECT_TRUE(two.error().Is(common::util::ErrTooManyElements));

  tunnel::model::SearchOpts one_web = by_name;
  // Narrows the two tunnels named "web" to one, because web_too is of type "socks5".
  one_web.Type = "tcp";
  Result<SearchResponse> w = co_await search->SearchOne(one_web);
  BRINMOR_CO_ASSERT_OK(w);
  EXPECT_EQ(w->Config, web);
  EXPECT_EQ(w->Metadata.ID, web->ID());
  // Stats() leaves the ping unset, so three milliseconds can only come from StatsWithPing().
  EXPECT_EQ(w->Stats.Ping, 3 * Millisecond);
  EXPECT_EQ(w->Stats.BytesRead, 42u);
  EXPECT_TRUE(w->HasExtension);
  EXPECT_EQ(w->State, "running");
  EXPECT_EQ(w->Reason, "");

  tunnel::model::SearchOpts by_mail;
  by_mail.Name = "mail";
  Result<SearchResponse> ml = co_await search->SearchOne(by_mail);
  BRINMOR_CO_ASSERT_OK(ml);
  // No statistics are registered for mail, so its response holds a default status.
  EXPECT_EQ(ml->Stats, tunnel::model::TunnelStatus{});
  EXPECT_FALSE(ml->HasExtension);
  EXPECT_EQ(ml->State, "stopped");  // not running: never "failed"
  // The reason is reported on its own and survives even though the state string hides the failure.
  EXPECT_EQ(ml->Reason, "quota_exceeded");

  tunnel::model::SearchOpts by_type;
  by_type.Type = "socks5";
  Result<SearchResponse> fresh = co_await search->SearchOne(by_type);
  BRINMOR_CO_ASSERT_OK(fresh);
  // web_too was added and never touched again, so it still has its first state and no running
  // lifecycle.
  EXPECT_EQ(fresh->State, "registered");

  // A waiter that accepts the first answer returns once exactly one tunnel matches.
  auto waiter = std::make_shared<tunnel::model::DefaultWaiter<SearchResponse>>();
  waiter->PollTime = Millisecond;
  // Bounds the failing wait below to a few polls of a millisecond each.
  waiter->MaxPoll = 3;
  Result<SearchResponse> waited = co_await search->SearchOneWithWaiter(Background(), waiter, one_web);
  BRINMOR_CO_ASSERT_OK(waited);
  EXPECT_EQ(waited->Config, web);
  // Two tunnels match by name on every poll, so the waiter runs out of polls. Its timeout error
  // must still wrap the last fetch's error.
  Result<SearchResponse> gave_up = co_await search->SearchOneWithWaiter(Background(), waiter, by_name);
  BRINMOR_CO_ASSERT(!gave_up.has_value());
  EXPECT_TRUE(gave_up.error().Is(common::util::ErrTooManyElements));
  EXPECT_TRUE(gave_up.error().Message().starts_with("timeout waiting for response: ")) << gave_up.error().Message();

  // A manager that is gone finds nothing.
  m.reset();
  // The test still owns the search service, but the service's weak pointer no longer locks, so
  // Search returns before it reads any tunnel.
  std::vector<SearchResponse> after = co_await search->Search(everything);
  EXPECT_TRUE(after.empty());
}

}  // namespace
}  // namespace brinmor::agent::tunnels
