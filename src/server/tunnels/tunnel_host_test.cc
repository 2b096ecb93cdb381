// The tunnel host: lifecycle, events, counts, metrics, routes, stop, failures and registries.

#include "server/tunnels/tunnel_host.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "server/tunnels/host_registry.h"
#include "server/tunnels/tunnel_host_testing.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the test fixture
using brinmor::testing::RunCoroutine;

// ---- tests ----

BRINMOR_CO_TEST(TunnelHostTest, AgentDisconnectAnnouncesCountsAndDeregisters) {
  Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Start());
  // A tunnel leaves the registry before its bytes are committed: the live reader, asked at
  // that moment, no longer lists it.
  std::vector<LiveTunnelInfo> live_at_commit{LiveTunnelInfo{}};
  // The list starts with one blank entry, so the check for an empty list below fails both when the
  // tunnel is still listed and when this callback never ran.
  f.Metrics->OnBytes = [&] { live_at_commit = f.Metrics->Reader(); };

  auto tunnel = co_await f.Connect();
  BRINMOR_CO_ASSERT_OK(tunnel);
  bool connected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelConnected, 1);
  BRINMOR_CO_ASSERT(connected);
  EXPECT_EQ(f.Host->TunnelCount(), 1);
  EXPECT_EQ(f.Host->TunnelCountForPrincipal("alice"), 1);
  // Principals are matched by exact case, so "Alice" does not count the tunnel of "alice".
  EXPECT_EQ(f.Host->TunnelCountForPrincipal("Alice"), 0);
  EXPECT_EQ(f.Host->Tunnels().size(), 1u);
  // The status map is keyed by TunnelID(), while the events below carry the text form from ID().
  EXPECT_EQ(f.Host->Status().count((*tunnel)->TunnelID()), 1u);
  BRINMOR_CO_ASSERT(static_cast<bool>(f.Metrics->Reader));
  auto live = f.Metrics->Reader();
  BRINMOR_CO_ASSERT(live.size() == 1);
  // The clock has not been moved yet, so the connection time is its base exactly.
  EXPECT_EQ(live[0].ConnectedAt, f.Clock->Base);
  EXPECT_GT(live[0].BytesWritten, 0u);  // Start's ping

  auto event = f.Publisher->OfType(tunnel::model::kTunnelConnected)[0].Locations.at(0);
  EXPECT_EQ(event.TunnelID, (*tunnel)->ID());
  EXPECT_EQ(event.Principal, "alice");
  EXPECT_EQ(event.ConnectionID, "conn-1");
  EXPECT_EQ(event.SourceAddress, "pipe");
  EXPECT_EQ(event.ExternalPort, 443);
  EXPECT_EQ(event.Tags, (std::vector<std::string>{"web"}));
  EXPECT_TRUE(event.Status.Established);

  // The clock is moved before the agent closes, so the recorded lifetime is exactly 10 s:
  // connected at the base, ended at the base plus ten.
  f.Clock->Set(10 * Second);
  f.Agents[0]->Close();
  bool disconnected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 1);
  BRINMOR_CO_ASSERT(disconnected);
  bool waited = co_await f.Drained();
  EXPECT_TRUE(waited);

  // The agent went away before the tunnel was stopped: the last status is still established.
  auto gone = f.Publisher->OfType(tunnel::model::kTunnelDisconnected)[0].Locations.at(0);
  EXPECT_EQ(gone.TunnelID, (*tunnel)->ID());
  EXPECT_TRUE(gone.Status.Established);
  EXPECT_EQ(Types(f.Publisher->Posts()),
            (std::vector<std::string>{tunnel::model::kTunnelConnected, tunnel::model::kTunnelDisconnected}));
  EXPECT_EQ(f.Host->TunnelCount(), 0);
  EXPECT_TRUE(f.Host->Tunnels().empty());
  EXPECT_TRUE(live_at_commit.empty()) << "the tunnel was still registered when its bytes were committed";
  EXPECT_EQ(f.Metrics->Lifetime, 10 * Second);
  EXPECT_GT(f.Metrics->BytesWritten, 0u);
  // The order matters as much as the set: the active count drops before lifetime and bytes are
  // recorded, and the deletion comes last. A repeated call would also fail here.
  EXPECT_EQ(f.Metrics->Calls(),
            (std::vector<std::string>{"RecordTunnelCreation", "IncrActiveTunnels", "DecrActiveTunnels",
                                      "RecordTunnelLifetime", "RecordTunnelBytes", "RecordTunnelDeletion"}));
  EXPECT_EQ(f.Routes->Calls(), (std::vector<std::string>{"register begun", "register ended", "deregister"}));
  // An agent leaving is ordinary and must not be reported as a failure of the host.
  EXPECT_FALSE(f.Host->Failed()->Failure().has_value());
  co_await f.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, StopClosesEveryTunnelAndWaitReturnsOnceTheyEnded) {
  Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Start());
  auto both = co_await f.ConnectAliceAndBob();
  BRINMOR_CO_ASSERT_OK(both);
  auto one = both->first;
  auto two = both->second;

  // This form of Stop does not wait. The stopped flag can be read at once, while the tunnels end
  // later on the loop, hence the waits that follow.
  f.Host->Stop();
  EXPECT_TRUE(f.Host->IsStopped());
  bool disconnected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 2);
  BRINMOR_CO_ASSERT(disconnected);
  bool waited = co_await f.Drained();
  EXPECT_TRUE(waited);
  // Stopped by the host before the clean-up: no longer established.
  for (const auto& p : f.Publisher->OfType(tunnel::model::kTunnelDisconnected))
    EXPECT_FALSE(p.Locations.at(0).Status.Established);
  EXPECT_EQ(one->CurrentState(), tunnel::model::State::kClosed);
  EXPECT_EQ(two->CurrentState(), tunnel::model::State::kClosed);
  // A stopped listener is no failure.
  EXPECT_FALSE(f.Host->Failed()->Failure().has_value());
  // Dead, Err and Failed all stay unset after a requested stop; the next test shows the same three
  // set when the listener ends by itself.
  EXPECT_FALSE(f.Host->Dead()->IsSet());
  EXPECT_FALSE(f.Host->Err());
  co_await f.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, ListenerThatStopsOnItsOwnFailsTheHostOnce) {
  Fixture f;
  auto ex = co_await asio::this_coro::executor;
  TunnelHostConfig config = f.Config(ex);
  BRINMOR_CO_ASSERT(co_await f.Make(config, f.Options()));
  auto [bound, done] = WithTimeout(Background(), 10 * Second);
  // The signal is taken before the proxy is closed. Closing the proxy directly, without the host's
  // Stop, is what makes the host see a listener that ended on its own.
  std::shared_ptr<common::service::FailureSignal> failed = f.Host->Failed();
  (void)f.Host->Transport().TCPProxy()->Close();
  Status reported = co_await failed->Wait(bound);
  done();
  BRINMOR_CO_ASSERT(reported.has_value());
  // The name in the message holds the configured address, port 0 included, and not the port that
  // was actually bound.
  EXPECT_EQ(failed->Failure()->Message(), "tls@127.0.0.1:0 stopped accepting connections: use of closed network connection");
  EXPECT_TRUE(f.Host->Dead()->IsSet());
  EXPECT_TRUE(f.Host->Err().Is(platform::net::ErrClosed));
  co_await f.Finish();
  // Finishing stops the host after it has already failed; the first failure must stay as it was
  // and not be replaced by the later stop.
  EXPECT_EQ(failed->Failure()->Message(), "tls@127.0.0.1:0 stopped accepting connections: use of closed network connection");
}

BRINMOR_CO_TEST(TunnelHostTest, RoutesAreDeregisteredOnlyAfterTheirRegistrationEnded) {
  Fixture f;
  // The hold must be in place before the tunnel connects, or the registration could run through
  // before the agent leaves.
  f.Routes->Hold = true;
  auto ex = co_await asio::this_coro::executor;
  BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex), f.Options()));
  auto tunnel = co_await f.Connect();
  BRINMOR_CO_ASSERT_OK(tunnel);
  Status begun = co_await f.Routes->Registering.Wait(Background());
  BRINMOR_CO_ASSERT(begun.has_value());
  // The agent goes away while the routes are still being added.
  f.Agents[0]->Close();
  bool disconnected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 1);
  BRINMOR_CO_ASSERT(disconnected);
  // The disconnect has been announced, yet "deregister" is missing: the removal has to wait for
  // the registration, or routes added late would stay behind with no tunnel.
  EXPECT_EQ(f.Routes->Calls(), std::vector<std::string>{"register begun"});
  // The drain waits for the routes to go.
  auto [short_ctx, short_cancel] = WithCancel(Background());
  short_cancel();
  // With a context that is already cancelled, Wait works as a probe: it returns an error at once
  // if there is still something to wait for. Here that is the held registration.
  Status early = co_await f.Host->Wait(short_ctx);
  EXPECT_FALSE(early.has_value());
  f.Routes->Release.Set();
  bool waited = co_await f.Drained();
  EXPECT_TRUE(waited);
  EXPECT_EQ(f.Routes->Calls(), (std::vector<std::string>{"register begun", "register ended", "deregister"}));
  co_await f.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, ARouteManagerThatCannotBeMadeRefusesTheTunnel) {
  Fixture f;
  auto ex = co_await asio::this_coro::executor;
  TunnelHostConfig config = f.Config(ex);
  config.RouteFactory = [](std::shared_ptr<const ReverseTunnelInfo>,
                           std::shared_ptr<platform::yamux::Session>) -> Result<std::unique_ptr<RouteManager>> {
    // This error stands for a route manager that refuses its settings. The host is expected to
    // pass its text on behind a prefix of its own.
    return Error("invalid network ACL: bad");
  };
  BRINMOR_CO_ASSERT(co_await f.Make(std::move(config), f.Options()));
  auto tunnel = co_await f.Connect();
  BRINMOR_CO_ASSERT(!tunnel.has_value());
  EXPECT_EQ(tunnel.error().Message(), "failed to create route manager: invalid network ACL: bad");
  // The host closed the tunnel: the agent's session ends.
  Error ended = co_await f.Agents[0]->Wait();
  EXPECT_TRUE(ended.Is(platform::yamux::ErrSessionShutdown));
  EXPECT_EQ(f.Host->TunnelCount(), 0);
  EXPECT_TRUE(f.Publisher->Posts().empty());
  // A tunnel refused this early leaves no trace in the metrics, not even a failed creation. That
  // differs from a tunnel whose Start fails, which is recorded as one.
  EXPECT_TRUE(f.Metrics->Calls().empty());
  co_await f.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, AListenerThatCannotOpenFailsStart) {
  auto ex = co_await asio::this_coro::executor;
  // This listener keeps its port for the whole test, so the host, given the same address, cannot
  // bind it.
  auto taken = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(taken);
  std::string address = (*taken)->Address().Address;
  Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex, address), f.Options(), false));
  Status started = f.Host->Start();
  BRINMOR_CO_ASSERT(!started.has_value());
  // Only the start of the message is compared, since the rest is the reason given by the system.
  EXPECT_EQ(started.error().Message().rfind("failed to start tunnel host tls@" + address + ": ", 0), 0u)
      << started.error().Message();
  EXPECT_TRUE(f.Host->Err());
  // A failed Start is returned to the caller and kept in Err, but it does not set Dead or Failed:
  // those signal a host that was running. The metrics reader is not installed either.
  EXPECT_FALSE(f.Host->Dead()->IsSet());
  EXPECT_FALSE(f.Host->Failed()->Failure().has_value());
  EXPECT_FALSE(static_cast<bool>(f.Metrics->Reader));

  // The server's registry reports it by position.
  Fixture ok;
  BRINMOR_CO_ASSERT(co_await ok.Make(ok.Config(ex), ok.Options()));
  TunnelHostRegistry registry;
  registry.Add(ok.Host);
  registry.Add(f.Host);
  EXPECT_EQ(registry.Count(), 2);
  // Positions count from zero in the order of adding: the working host is 0 and the failed one 1,
  // which gives "host[1]: ".
  Error health = registry.Health();
  BRINMOR_CO_ASSERT(static_cast<bool>(health));
  EXPECT_EQ(health.Message(), "host[1]: " + f.Host->Err().Message());
  EXPECT_TRUE(health.Is(f.Host->Err()) || health.Message().find(f.Host->Err().Message()) != std::string::npos);
  TunnelHostRegistry healthy;
  healthy.Add(ok.Host);
  EXPECT_FALSE(healthy.Health());
  // The list handed out is a copy: the registry grows to three entries below while this one stays
  // at two.
  auto copy = registry.GetAll();
  // The same host is now in the registry twice, so StopAll stops it twice, and it also stops a
  // host that never started. Both must be harmless.
  registry.Add(ok.Host);
  EXPECT_EQ(copy.size(), 2u);
  registry.StopAll();
  EXPECT_TRUE(ok.Host->IsStopped());
  EXPECT_TRUE(f.Host->IsStopped());
  co_await ok.Finish();
  (*taken)->Close();
}

BRINMOR_CO_TEST(TunnelHostRegistryTest, WaitAllEndsWithTheLastTunnelOrTheContext) {
  auto ex = co_await asio::this_coro::executor;
  Fixture a, b;
  BRINMOR_CO_ASSERT(co_await a.Make(a.Config(ex), a.Options()));
  BRINMOR_CO_ASSERT(co_await b.Make(b.Config(ex), b.Options()));
  TunnelHostRegistry registry;
  registry.Add(a.Host);
  registry.Add(b.Host);
  // No tunnels: at once.
  co_await registry.WaitAll(Background());
  auto tunnel = co_await b.Connect();
  BRINMOR_CO_ASSERT_OK(tunnel);
  // A context already done: at once, although a tunnel is open.
  auto [done_ctx, cancel_done] = WithCancel(Background());
  cancel_done();
  co_await registry.WaitAll(done_ctx);
  // The tunnel is still open, so it was the finished context that ended the wait, not the end of
  // the tunnel.
  EXPECT_EQ((*tunnel)->Done().Done(), false);
  // Otherwise once the last tunnel has ended.
  b.Agents[0]->Close();
  auto [bound, cancel_bound] = WithTimeout(Background(), 10 * Second);
  co_await registry.WaitAll(bound);
  // The bound has not run out, so the wait ended because the last tunnel did. Without this check a
  // timeout would look the same, as WaitAll returns nothing.
  EXPECT_FALSE(bound.Done());
  cancel_bound();
  EXPECT_TRUE((*tunnel)->Done().Done());
  co_await a.Finish();
  co_await b.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, UpdatesListEveryTunnelOnlyWhileThereAreTunnels) {
  Fixture f;
  auto ex = co_await asio::this_coro::executor;
  // A short period keeps the test quick: each quiet check sleeps five periods, 100 ms, long enough
  // for several ticks.
  const Duration period = 20 * Millisecond;
  BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex), f.Options(period)));
  // Without tunnels nothing is posted, tick after tick.
  Status idle = co_await Sleep(Background(), 5 * period);
  (void)idle;
  EXPECT_TRUE(f.Publisher->Posts().empty());
  auto both = co_await f.ConnectAliceAndBob();
  BRINMOR_CO_ASSERT_OK(both);
  auto one = both->first;
  auto two = both->second;
  // Wait for an update after both were registered; it lists both.
  size_t before = f.Publisher->OfType(tunnel::model::kTunnelUpdates).size();
  // An update counted from here on was posted after both tunnels were there. An earlier one could
  // have listed just the first.
  bool updated = co_await f.Publisher->WaitFor(tunnel::model::kTunnelUpdates, before + 1);
  BRINMOR_CO_ASSERT(updated);
  auto last = f.Publisher->OfType(tunnel::model::kTunnelUpdates).back();
  std::set<std::string> ids;
  for (const auto& l : last.Locations) ids.insert(l.TunnelID);
  EXPECT_EQ(ids, (std::set<std::string>{one->ID(), two->ID()}));
  // A failed update post is only logged; the loop goes on.
  f.Publisher->Answer = Error("broker down");
  size_t failing = f.Publisher->OfType(tunnel::model::kTunnelUpdates).size();
  // Two more posts are awaited, not one: the first may be the one that fails, and the second
  // proves that the loop outlived it. Failed posts count too, as the publisher records them before
  // or despite its answer.
  bool again = co_await f.Publisher->WaitFor(tunnel::model::kTunnelUpdates, failing + 2);
  EXPECT_TRUE(again);
  f.Publisher->Answer = Error();
  // Once the tunnels are gone, no update follows.
  f.Agents[0]->Close();
  f.Agents[1]->Close();
  bool disconnected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 2);
  BRINMOR_CO_ASSERT(disconnected);
  // The count is taken after both disconnects were announced, so an update sent while a tunnel was
  // still leaving is not held against the host.
  size_t after = f.Publisher->OfType(tunnel::model::kTunnelUpdates).size();
  Status quiet = co_await Sleep(Background(), 5 * period);
  (void)quiet;
  EXPECT_EQ(f.Publisher->OfType(tunnel::model::kTunnelUpdates).size(), after);
  co_await f.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, StatusIsCachedForTwoSeconds) {
  Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Start());
  auto one = co_await f.Connect("alice");
  BRINMOR_CO_ASSERT_OK(one);
  bool first = co_await f.Publisher->WaitFor(tunnel::model::kTunnelConnected, 1);
  BRINMOR_CO_ASSERT(first);
  // This first call builds the cached map at clock zero with one tunnel in it. Leaving it out
  // would make the first case below build the map with both.
  auto at_start = f.Host->Status();
  EXPECT_EQ(at_start.size(), 1u);
  auto two = co_await f.Connect("bob");
  BRINMOR_CO_ASSERT_OK(two);
  bool second = co_await f.Publisher->WaitFor(tunnel::model::kTunnelConnected, 2);
  BRINMOR_CO_ASSERT(second);
  // The cases share one host and depend on their order. At 1.9 s the map is still the one with a
  // single tunnel, although bob has connected; at exactly 2 s it is built again and has two. The
  // limit itself therefore counts as expired.
  struct Case {
    const char* Name;
    Duration At;
    size_t Tunnels;
  } cases[] = {
      {"within the 2 s: the cached map", 1900 * Millisecond, 1},
      {"after 2 s: built again", 2 * Second, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    f.Clock->Set(c.At);
    auto got = f.Host->Status();
    EXPECT_EQ(got.size(), c.Tunnels);
    // Each caller has its own copy.
    got.clear();
    EXPECT_EQ(f.Host->Status().size(), c.Tunnels);
  }
  co_await f.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, EventLocationsCarryTheServicePort) {
  auto ex = co_await asio::this_coro::executor;
  // The port is taken from the listen address when its host is an IP address or empty. A host name
  // such as "localhost" gives 0 even though a port is written there.
  struct Case {
    const char* Listen;
    int64_t ServicePort;
  } cases[] = {
      {"127.0.0.1:8443", 8443},
      {"0.0.0.0:8443", 8443},
      {"[::1]:8443", 8443},
      {":8443", 8443},  // an empty host is every address: the port is still the service's
      {"localhost:8443", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Listen);
    Fixture f;
    // The host is made but not started, so port 8443 is not bound and the cases run whether or not
    // it is free.
    BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex, c.Listen), f.Options(), false));
    EXPECT_EQ(f.Host->Name(), std::string("tls@") + c.Listen);
    auto [server_end, agent_end] = platform::net::Pipe(ex);
    // The tunnel is made directly and not through the host, and it is never started. That is why
    // its status below is not established.
    auto tunnel = NewReverseTunnelWithLogger(server_end, Info("alice"), platform::log::Logger());
    BRINMOR_CO_ASSERT_OK(tunnel);
    TunnelLocation l = f.Host->TunnelLocation(**tunnel);
    EXPECT_EQ(l.ServicePort, c.ServicePort);
    // The external port comes from the fixture's configuration and stays 443 whatever the listen
    // address says.
    EXPECT_EQ(l.ExternalPort, 443);
    EXPECT_EQ(l.ServiceType, tunnel::model::kServiceTypeTLS);
    EXPECT_EQ(l.VisibilityType, tunnel::model::kVisibilityPublic);
    EXPECT_EQ(l.DirectionType, tunnel::model::kDirectionReverse);
    EXPECT_TRUE(l.ServiceIPAddress.empty());
    EXPECT_FALSE(l.Status.Established);
    (void)(*tunnel)->Close();
    agent_end->Close();
  }
}


BRINMOR_CO_TEST(HostTunnelRegistryTest, EntriesAndConnectionTimes) {
  auto ex = co_await asio::this_coro::executor;
  auto [server_end, agent_end] = platform::net::Pipe(ex);
  auto made = NewReverseTunnelWithLogger(server_end, Info("alice"), platform::log::Logger());
  BRINMOR_CO_ASSERT_OK(made);
  TunnelPtr tunnel = *made;
  HostTunnelRegistry registry;
  // A fixed time that differs from the zero SysTime, which stands for an entry with no connection
  // time.
  const SysTime at = SysTime(std::chrono::seconds(1000));
  registry.Add(tunnel);
  // Two kinds of absence are told apart: a listed tunnel without a time gives the zero time, while
  // a tunnel that is not listed gives no value, as checked after the removal below.
  EXPECT_EQ(registry.ConnectedAt(tunnel->TunnelID()), SysTime{});
  registry.SetConnectedAt(tunnel->TunnelID(), at);
  EXPECT_EQ(registry.ConnectedAt(tunnel->TunnelID()), at);
  // Added again: replaced, with no connection time.
  registry.Add(tunnel);
  EXPECT_EQ(registry.All().size(), 1u);
  EXPECT_EQ(registry.ConnectedAt(tunnel->TunnelID()), SysTime{});
  registry.Remove(tunnel->TunnelID());
  registry.Remove(tunnel->TunnelID());  // absent: no error
  // A late connection time does not bring a removed tunnel back.
  registry.SetConnectedAt(tunnel->TunnelID(), at);
  EXPECT_FALSE(registry.ConnectedAt(tunnel->TunnelID()).has_value());
  EXPECT_TRUE(registry.All().empty());
  EXPECT_TRUE(registry.Entries().empty());
  (void)tunnel->Close();
  agent_end->Close();
}

// Runs the host's Wait as a task of its own, so a test can look on while it is still pending. The
// event is set even if the wait fails, and the failure itself is reported by the expectation; the
// test then does not hang on top of it.
asio::awaitable<void> WaitInto(TunnelHostPtr host, std::shared_ptr<Event> drained) {
  auto [bound, done] = WithTimeout(Background(), 10 * Second);
  Status waited = co_await host->Wait(bound);
  done();
  EXPECT_TRUE(waited.has_value());
  drained->Set();
}

// The server's stop closes the broker's client after the drain: the drain must not end before
// the last tunnel's "TunnelDisconnected" has been handed to the publisher.
BRINMOR_CO_TEST(TunnelHostTest, WaitEndsOnlyOnceTheDisconnectEventIsPosted) {
  Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Start());
  auto tunnel = co_await f.Connect();
  BRINMOR_CO_ASSERT_OK(tunnel);
  BRINMOR_CO_ASSERT(co_await f.Publisher->WaitFor(tunnel::model::kTunnelConnected, 1));
  // The hold is set after the connect event and before Stop, so it catches the disconnect post and
  // nothing earlier.
  f.Publisher->HoldDisconnected = std::make_shared<Event>();
  auto ex = co_await asio::this_coro::executor;
  TaskGroup waiters(ex);
  auto drained = std::make_shared<Event>();
  // The waiter is started before the stop, as a server would already be draining when the last
  // tunnel ends.
  waiters.Spawn(WaitInto(f.Host, drained));
  f.Host->Stop();
  auto [bound, done] = WithTimeout(Background(), 10 * Second);
  // From this point the disconnect post has begun and is held, which is the state the test is
  // about.
  BRINMOR_CO_ASSERT_OK(co_await f.Publisher->DisconnectedBegun->Wait(bound));
  done();
  // Time for the clean-up to finish on its own: the routes go, the tunnel's connection ends.
  for (int i = 0; i < 100; ++i) co_await asio::post(ex, asio::use_awaitable);
  // The routes are already gone, so the held post is what keeps the drain open. Without this check
  // the next one could pass merely because the clean-up was slow.
  EXPECT_EQ(f.Routes->Calls(), (std::vector<std::string>{"register begun", "register ended", "deregister"}));
  EXPECT_FALSE(drained->IsSet());
  f.Publisher->HoldDisconnected->Set();
  auto [later, later_done] = WithTimeout(Background(), 10 * Second);
  BRINMOR_CO_ASSERT_OK(co_await drained->Wait(later));
  later_done();
  // Holding the post must not lead to a second one.
  EXPECT_EQ(f.Publisher->OfType(tunnel::model::kTunnelDisconnected).size(), 1u);
  co_await f.Finish();
}

// Holds each public connection it is handed until the proxy ends it.
class HoldingTarget final : public tunnel::routing::Target {
 public:
  std::shared_ptr<Event> Handling = std::make_shared<Event>();
  std::shared_ptr<Event> Ended = std::make_shared<Event>();
  // The connection is neither read nor written, so the handler can return only when its context is
  // done. Ended being set therefore proves that the proxy cancelled the context.
  asio::awaitable<void> HandleConn(Context ctx, platform::net::ConnPtr conn) override {
    Handling->Set();
    Error done = co_await WaitDone(ctx);
    (void)done;
    Ended->Set();
    conn->Close();
  }
};

// A connection in the proxy's hands when the host stops is ended by the stop, not left to run
// on after the server has gone.
BRINMOR_CO_TEST(TunnelHostTest, StopEndsThePublicConnectionsInTheProxysHands) {
  Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Start());
  auto target = std::make_shared<HoldingTarget>();
  // The default target takes a connection that matches no route; the client below sends nothing,
  // so it has no server name to be routed by.
  f.Host->Transport().TCPProxy()->SetDefaultTarget(f.Host->Transport().ListenAddress(), target);
  auto addresses = f.Host->Transport().TCPProxy()->Addresses();
  BRINMOR_CO_ASSERT(!addresses.empty());
  auto conn = co_await platform::net::Dial(Background(), "tcp", addresses[0].String(), 5 * Second);
  BRINMOR_CO_ASSERT_OK(conn);
  auto [bound, done] = WithTimeout(Background(), 10 * Second);
  // Stopping before the target has the connection would test something else: a connection not yet
  // handed over.
  BRINMOR_CO_ASSERT_OK(co_await target->Handling->Wait(bound));
  // This form of Stop takes a context and reports whether everything ended within it.
  bool ended = co_await f.Host->Stop(bound);
  done();
  EXPECT_TRUE(ended);
  // Looked at straight after Stop, with no further wait: the stop must not return before the
  // handler has seen its context end.
  EXPECT_TRUE(target->Ended->IsSet());
  (*conn)->Close();
  co_await f.Finish();
}

BRINMOR_CO_TEST(TunnelHostTest, ATunnelStartingDuringStopIsClosedOnceRegistered) {
  Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Start());
  // The lifecycle task has not run yet: Stop finds no registered tunnel to close.
  auto tunnel = co_await f.Connect();
  BRINMOR_CO_ASSERT_OK(tunnel);
  // There is no co_await between the return of Connect and this call, so the lifecycle task gets
  // no turn on the loop. An await added here would let the tunnel register first and turn this
  // into the ordinary stop test.
  f.Host->Stop();
  EXPECT_EQ(f.Host->TunnelCount(), 0);
  // The tunnel is closed as soon as it registers, and announced like the others.
  bool disconnected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 1);
  BRINMOR_CO_ASSERT(disconnected);
  // The late tunnel still gets both events in order, so whoever follows them sees no disconnect
  // without a connect.
  EXPECT_EQ(Types(f.Publisher->Posts()),
            (std::vector<std::string>{tunnel::model::kTunnelConnected, tunnel::model::kTunnelDisconnected}));
  Error ended = co_await f.Agents[0]->Wait();
  EXPECT_TRUE(ended.Is(platform::yamux::ErrSessionShutdown));
  co_await f.Finish();
  EXPECT_EQ((*tunnel)->CurrentState(), tunnel::model::State::kClosed);
}

BRINMOR_CO_TEST(TunnelHostTest, FailedPostsAreLoggedAndCountedNeverFatal) {
  auto ex = co_await asio::this_coro::executor;
  // Each case gives the publisher's answer to the posts, the warnings expected from it, and the
  // last metrics call. A skipped post is not warned about, yet its error still reaches the
  // deletion metric.
  struct Case {
    const char* Name;
    Error Answer;
    std::vector<std::string> Warnings;
    std::string Deletion;
  } cases[] = {
      {"a failing publisher", Error("broker down"),
       {"failed to post tunnel connected event", "failed to post tunnel disconnected event"},
       "RecordTunnelDeletion broker down"},
      {"a skipped post is no failure", Error(events::ErrSkippedPostEvent), {}, "RecordTunnelDeletion skipped post event"},
      {"a post that went out", Error(), {}, "RecordTunnelDeletion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    auto records = std::make_shared<platform::log::testing::CaptureWriter>();
    // Logger and answer are both set before the host is made, so its very first records and posts
    // are covered.
    f.Ctx = platform::log::WithLogger(f.Ctx, platform::log::Logger(records));
    f.Publisher->Answer = c.Answer;
    BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex), f.Options()));
    auto tunnel = co_await f.Connect();
    BRINMOR_CO_ASSERT_OK(tunnel);
    // The publisher counts a post even when it answers with an error, so this wait also ends in
    // the failing case.
    bool connected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelConnected, 1);
    BRINMOR_CO_ASSERT(connected);
    // A failed post changes nothing for the tunnel.
    EXPECT_EQ(f.Host->TunnelCount(), 1);
    f.Agents[0]->Close();
    // Finishing first lets the clean-up end, so the disconnect warning and the deletion metric are
    // there when they are read.
    co_await f.Finish();
    std::vector<std::string> warnings;
    for (const auto& r : records->TextRecords()) {
      // Records at other levels are passed over, and so are those with no level, for which at()
      // would throw.
      if (r.count("level") == 0 || r.at("level") != "warn") continue;
      warnings.push_back(r.at("message"));
      EXPECT_EQ(r.at("tunnel_id"), (*tunnel)->ID());
      EXPECT_EQ(r.at("principal"), "alice");
      EXPECT_EQ(r.at("connection_id"), "conn-1");
      EXPECT_EQ(r.at("error"), c.Answer.Message());
    }
    EXPECT_EQ(warnings, c.Warnings);
    // The deletion is the last metrics call, and its text ends with the error of the disconnect
    // post when there was one.
    EXPECT_EQ(f.Metrics->Calls().back(), c.Deletion);
  }
}

BRINMOR_CO_TEST(TunnelHostTest, ATunnelWhoseStartFailsIsCountedAsAFailedCreationOnly) {
  Fixture f;
  auto records = std::make_shared<platform::log::testing::CaptureWriter>();
  f.Ctx = platform::log::WithLogger(f.Ctx, platform::log::Logger(records));
  BRINMOR_CO_ASSERT(co_await f.Start());
  // The connection's loop runs only once the tunnel has been closed, so its lifecycle task
  // starts on a closed tunnel and its Start is refused.
  asio::io_context loop(1);
  // The pipe belongs to a second loop that is not running yet. CreateReverseTunnel can thus
  // succeed while the tunnel's lifecycle task stays queued on that loop.
  auto [server_end, agent_end] = platform::net::Pipe(loop.get_executor());
  auto agent = platform::yamux::Server(agent_end);
  BRINMOR_CO_ASSERT_OK(agent);
  auto tunnel = f.Host->CreateReverseTunnel(f.Ctx, server_end, Info("alice"));
  BRINMOR_CO_ASSERT_OK(tunnel);
  // The close has to come before the runner thread starts. Once the loop runs, Start could win and
  // the tunnel would come up normally.
  BRINMOR_CO_ASSERT_OK((*tunnel)->Close());
  // The guard keeps run() from returning whenever the loop is out of work for a moment, which
  // would leave later handlers without a thread.
  auto guard = asio::make_work_guard(loop);
  std::thread runner([&loop] { loop.run(); });
  bool drained = co_await f.Drained();
  EXPECT_TRUE(drained);
  (*agent)->Close();
  // The guard must go before the join: while it holds the loop open, run() does not return and the
  // join would wait forever. The loop is declared before both, so it outlives the thread.
  guard.reset();
  runner.join();
  co_await f.Finish();
  // One failed creation and nothing else: no active tunnel was counted, so none is counted down,
  // and no lifetime, bytes or deletion follow.
  EXPECT_EQ(f.Metrics->Calls(), std::vector<std::string>{"RecordTunnelCreation cannot start tunnel in state closed"});
  EXPECT_TRUE(f.Publisher->Posts().empty());
  EXPECT_EQ(f.Host->TunnelCount(), 0);
  // The checks in the loop run only for a matching record, so this flag is what fails the test
  // when the error was not logged.
  bool logged = false;
  for (const auto& r : records->TextRecords()) {
    if (r.at("message") != "tunnel lifecycle error") continue;
    logged = true;
    EXPECT_EQ(r.at("tunnel_id"), (*tunnel)->ID());
    // The error is searched for the reason and not compared whole, which leaves room for text
    // around it.
    EXPECT_NE(r.at("error").find("cannot start tunnel in state closed"), std::string::npos) << r.at("error");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace brinmor::server::tunnels
