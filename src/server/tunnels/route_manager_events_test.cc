/*
 * Checks the events that a tunnel's registration and deregistration post, and how the two behave
 * when posts fail, when they overlap or when they come in the wrong order. A recording publisher
 * stands at the centre: it decodes and keeps what is posted, can hold one chosen post until the
 * test opens its gate, and can answer posts with scripted errors. The tests compare its record
 * with the service's log and with what a client gets from the listener, so that events and routes
 * are seen to agree.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/record/json.h"
#include "server/tunnels/route_manager.h"
#include "server/tunnels/route_manager_testing.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::server::tunnels {
namespace route_manager_testing {

// A post is recorded even when the script makes it fail, so Posts() counts attempts, not
// successes.
asio::awaitable<Status> RecordingPublisher::PostSimpleEvent(Context, tunnel::model::Type type,
                                                          nlohmann::ordered_json payload) {
  // The number is taken before any wait, so HoldAt and Script go by the order in which calls
  // begin, counted from 0.
  size_t position = calls_++;
  if (HoldAt && *HoldAt == position) {
    // Held tells the test that the post has been reached; the post then stays here, and its caller
    // with it, until the test sets Gate.
    Held.Set();
    Status opened = co_await Gate.Wait(Background());
    (void)opened;
  }
  Posted p{type, {}};
  Status decoded = platform::record::FromJson(payload, p.Location);
  // A payload that does not decode fails the test and is still recorded, with whatever was read of
  // it.
  EXPECT_TRUE(decoded.has_value()) << payload.dump();
  {
    // The lock covers only the append and is never held across a co_await.
    std::lock_guard lock(mu_);
    posts_.push_back(std::move(p));
  }
  // An empty Error in the script stands for success, as does a position past its end, so a script
  // needs to reach only as far as its last failure.
  if (position < Script.size() && Script[position]) co_return Script[position];
  co_return Ok();
}

}  // namespace route_manager_testing

namespace BRINMOR_UNITY_ID {

using namespace route_manager_testing;

// ---- endpoint events ----

BRINMOR_CO_TEST(RouteManagerTest, EndpointEventsInOrder) {
  auto ex = co_await asio::this_coro::executor;
  auto info = Info({"a.example.test", "b.example.test", "a.example.test"});
  info->PrincipalOnlyDomains = {"p.example.test"};
  // Events and routes do not depend on listening, so the service is not started; the listen
  // address still matters, because the events' ServicePort is taken from it.
  Routed r(ex, {.Listen = ":8443", .Start = false}, info, ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  co_await r.Manager->DeregisterRoutes(Background());

  // A name listed twice is registered once.
  EXPECT_EQ(r.Svc->Publisher->Summary(), (std::vector<std::string>{
                                           "EndpointRegistered a.example.test",
                                           "EndpointRegistered b.example.test",
                                           "EndpointRegistered p.example.test",
                                           "EndpointDeregistered a.example.test",
                                           "EndpointDeregistered b.example.test",
                                           "EndpointDeregistered p.example.test",
                                       }));
  auto posts = r.Svc->Publisher->Posts();
  // Three posts for the registration and three for the deregistration: positions 0 to 2 and 3 to 5
  // hold the same domains in the same order.
  BRINMOR_CO_ASSERT(posts.size() == 6);
  // The two ports agree here but have different sources: ExternalPort is the tunnel's TrafficPort,
  // ServicePort is parsed from ":8443".
  EndpointLocation routed{.Principal = "alice",
                          .ConnectionID = "conn-1",
                          .Hostname = "a.example.test",
                          .ExternalPort = 8443,
                          .ServiceType = "tls",
                          .VisibilityType = "public",
                          .Tags = std::vector<std::string>{"team:a", "env:test"},
                          .ServiceIPAddress = "",
                          .ServicePort = 8443,
                          .RemoteInternetAddresses = std::vector<std::string>{"127.0.0.9"}};
  EXPECT_EQ(posts[0].Location, routed);
  // Deregistration must describe the endpoint exactly as registration did, so that a receiver can
  // match the two.
  EXPECT_EQ(posts[3].Location, routed);
  EndpointLocation principal_only = routed;
  principal_only.Hostname = "p.example.test";
  principal_only.ServiceType = "principal-only";
  principal_only.VisibilityType = "public";
  // The tags must be absent, not merely empty.
  principal_only.Tags.reset();
  EXPECT_EQ(posts[2].Location, principal_only);
  EXPECT_EQ(posts[5].Location, principal_only);

  auto added = r.Svc->Logged("addedSNIRoute");
  // Two for three listed names: the second a.example.test adds no route, and p.example.test never
  // has one.
  BRINMOR_CO_ASSERT(added.size() == 2);
  EXPECT_EQ(added[0]["sni_endpoint"], "a.example.test");
  EXPECT_EQ(added[0]["traffic_listen_address"], ":8443");
  EXPECT_EQ(added[0]["tags"], R"(["team:a","env:test"])");
  EXPECT_EQ(added[0]["route_id"].size(), 36u);
  auto removed = r.Svc->Logged("removedSNIRoute");
  BRINMOR_CO_ASSERT(removed.size() == 2);
  // The ids show that the routes removed are the very ones added, in the order they were added.
  EXPECT_EQ(removed[0]["route_id"], added[0]["route_id"]);
  EXPECT_EQ(removed[1]["route_id"], added[1]["route_id"]);
  r.Link.Server->Close();
}

BRINMOR_CO_TEST(RouteManagerTest, PrincipalOnlyDomainsGetEventsButNoRoute) {
  auto ex = co_await asio::this_coro::executor;
  auto info = Info({});
  // With no endpoint domains at all, whatever is posted below comes from the principal-only list
  // alone.
  info->PrincipalOnlyDomains = {"p.example.test", "q.example.test"};
  Routed r(ex, {}, info, ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  // No route: the name is closed like any other.
  std::string refused = co_await Exchange(r.Svc->Address(), Hello("p.example.test"));
  EXPECT_EQ(refused, "");
  co_await r.Manager->DeregisterRoutes(Background());
  EXPECT_EQ(r.Svc->Publisher->Summary(), (std::vector<std::string>{
                                           "EndpointRegistered p.example.test",
                                           "EndpointRegistered q.example.test",
                                           "EndpointDeregistered p.example.test",
                                           "EndpointDeregistered q.example.test",
                                       }));
  EXPECT_TRUE(r.Svc->Logged("addedSNIRoute").empty());
  // A client turned away for want of a route belongs to no tunnel, so it does not appear in the
  // connection metrics.
  EXPECT_EQ(r.Svc->Metrics->Opened.load(), 0);
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

// A service without a publisher routes all the same and reports no failed posts.
BRINMOR_CO_TEST(RouteManagerTest, WithoutPublisherNothingIsPosted) {
  auto ex = co_await asio::this_coro::executor;
  auto info = Info({"a.example.test"});
  info->PrincipalOnlyDomains = {"p.example.test"};
  Routed r(ex, {.WithPublisher = false}, info, ex);
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  std::string hello = Hello("a.example.test");
  auto both = co_await (Exchange(r.Svc->Address(), hello) && AgentServe(r.Link.Agent, "routed"));
  EXPECT_EQ(std::get<0>(both), "routed");
  co_await r.Manager->DeregisterRoutes(Background());
  EXPECT_EQ(r.Svc->Logged("removedSNIRoute").size(), 1u);
  // A missing publisher counts as success, so no line about a failed post may appear.
  for (auto& rec : r.Svc->Logs->TextRecords()) EXPECT_NE(rec["level"], "warn") << rec["message"];
  // The recorder still exists in the fixture but was not given to the service, and so must have
  // stayed empty.
  EXPECT_TRUE(r.Svc->Publisher->Posts().empty());
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

// The host must be empty or an IP address and the port a number up to 65535. So "[::]:443" gives
// 443, while "localhost:8443" (a name), "8443" (no colon), ":http" (no number) and ":65536" (one
// too many) give 0.
TEST(RouteManagerTest, ServicePortOfListenAddress) {
  struct Case {
    const char* Address;
    int64_t Want;
  } cases[] = {
      {":8443", 8443},         {"0.0.0.0:8443", 8443}, {"127.0.0.1:443", 443}, {"[::]:443", 443},
      {"localhost:8443", 0},   {"8443", 0},            {":http", 0},           {":65536", 0},
      {"[::1]:70000", 0},      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(ServicePort(c.Address), c.Want);
  }
}

// Failed posts are logged by kind and change nothing of the routes.
struct PostFailureCase {
  const char* Name;
  std::vector<Error> Script;  // by post: a.example.test, p.example.test, then the deregistrations
  std::vector<std::pair<std::string, std::string>> WantLogs;  // level, message
};

asio::awaitable<void> RunPostFailure(PostFailureCase c) {
  auto ex = co_await asio::this_coro::executor;
  auto info = Info({"a.example.test"});
  info->PrincipalOnlyDomains = {"p.example.test"};
  Routed r(ex, {}, info, ex);
  // Set before registering, since the first scripted answer is used by the first post of
  // RegisterRoutes.
  r.Svc->Publisher->Script = c.Script;
  BRINMOR_CO_ASSERT_OK(co_await r.Register());
  std::string hello = Hello("a.example.test");
  // The route has to work whatever became of its post: registration does not undo it when the
  // event fails.
  auto both = co_await (Exchange(r.Svc->Address(), hello) && AgentServe(r.Link.Agent, "routed"));
  auto& [answer, got] = both;
  EXPECT_EQ(answer, "routed");
  co_await r.Manager->DeregisterRoutes(Background());
  std::string after = co_await Exchange(r.Svc->Address(), hello);
  EXPECT_EQ(after, "");
  // Two domains, each posted once on the way in and once on the way out; a failed post is neither
  // repeated nor a reason to skip the next.
  EXPECT_EQ(r.Svc->Publisher->Posts().size(), 4u);

  std::vector<std::pair<std::string, std::string>> logged;
  for (auto& rec : r.Svc->Logs->TextRecords()) {
    const std::string& m = rec["message"];
    // The failure messages contain "post"; the one for an unknown target does not, and so is
    // matched by its full text.
    if (m.find("post") != std::string::npos || m == "endpoint already deregistered") {
      logged.emplace_back(rec["level"], m);
      if (rec["level"] == "warn") {
        EXPECT_EQ(rec["error"], "broker down");
      }
    }
  }
  // Compared as a sequence, so both the level and the order of the lines count.
  EXPECT_EQ(logged, c.WantLogs);
  (void)r.Svc->Transport->TCPProxy()->Close();
  r.Link.Server->Close();
}

TEST(RouteManagerTest, PostFailuresAreLoggedByKind) {
  const Error down = Errorf("broker down");
  // The sentinels are wrapped, here and in the next line, so a manager that compared errors
  // directly instead of looking through the chain would log the wrong kind.
  const Error skipped = Errorf("sink off: %w", events::ErrSkippedPostEvent);
  const Error unknown = Errorf("gone: %w", ErrEventTargetNotFound);
  using Logs = std::vector<std::pair<std::string, std::string>>;
  // Each script has four answers: registration of the endpoint, registration of the principal-only
  // domain, then the two deregistrations. In the second row the first two succeed and only the
  // last two report an unknown target, which gives exactly two debug lines.
  PostFailureCase cases[] = {
      {"skipped posts are silent", {skipped, skipped, skipped, skipped}, {}},
      {"unknown targets on deregistration",
       {Error(), Error(), unknown, unknown},
       Logs{{"debug", "endpoint already deregistered"}, {"debug", "endpoint already deregistered"}}},
      {"other failures",
       {down, down, down, down},
       Logs{{"warn", "failed to post EndpointRegistered event"},
            {"warn", "failed to post EndpointRegistered event for principal-only domain"},
            {"warn", "failed to post EndpointDeregistered event"},
            {"warn", "failed to post EndpointDeregistered event for principal-only domain"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(RunPostFailure(c));
  }
}

// ---- registration and deregistration of one tunnel ----

asio::awaitable<void> SpawnedRegister(RouteManager* manager, std::shared_ptr<Event> done) {
  // The pointer does not own the manager, so the test must keep the manager alive until done is
  // set.
  co_await manager->RegisterRoutes(Background());
  done->Set();
}

asio::awaitable<void> SpawnedDeregister(RouteManager* manager, std::shared_ptr<Event> done) {
  co_await manager->DeregisterRoutes(Background());
  done->Set();
}

BRINMOR_CO_TEST(RouteManagerTest, DeregistrationWaitsForASlowRegistration) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  svc->Publisher->HoldAt = 0;  // the post for a.example.test, once its route is in
  AgentLink link = NewAgentLink(ex);
  auto manager = svc->Factory(Info({"a.example.test", "b.example.test"}), link.Server);
  BRINMOR_CO_ASSERT_OK(manager);
  auto registered = std::make_shared<Event>(), deregistered = std::make_shared<Event>();
  // Spawned rather than awaited: registration stops inside its first post, and only this test can
  // release it.
  asio::co_spawn(ex, SpawnedRegister(manager->get(), registered), asio::detached);
  // Without this wait, deregistration might begin before the first route is in, and the test would
  // check a different order of events.
  Status held = co_await svc->Publisher->Held.Wait(Background());
  BRINMOR_CO_ASSERT_OK(held);
  asio::co_spawn(ex, SpawnedDeregister(manager->get(), deregistered), asio::detached);
  // Each round goes through the executor's queue, giving the spawned deregistration ample turns to
  // run as far as it can without waiting on a clock.
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_FALSE(deregistered->IsSet()) << "deregistration did not wait for the registration under way";
  // Releases the held post; registration then ends, and the waiting deregistration can go on to
  // remove the route.
  svc->Publisher->Gate.Set();
  Status r = co_await registered->Wait(Background());
  Status d = co_await deregistered->Wait(Background());
  BRINMOR_CO_ASSERT_OK(r);
  BRINMOR_CO_ASSERT_OK(d);

  // The route added before deregistration began is gone; the one after it was never added.
  EXPECT_EQ(svc->Publisher->Summary(), (std::vector<std::string>{
                                           "EndpointRegistered a.example.test",
                                           "EndpointDeregistered a.example.test",
                                       }));
  // Both names must be closed: a.example.test because its route was removed, b.example.test
  // because AddRoute refused it.
  for (const char* name : {"a.example.test", "b.example.test"}) {
    std::string answer = co_await Exchange(svc->Address(), Hello(name));
    EXPECT_EQ(answer, "") << name;
  }
  EXPECT_EQ(svc->Metrics->Opened.load(), 0);
  (void)svc->Transport->TCPProxy()->Close();
  link.Server->Close();
}

BRINMOR_CO_TEST(RouteManagerTest, RegistrationAfterDeregistrationAddsNothing) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto info = Info({"a.example.test"});
  info->PrincipalOnlyDomains = {"p.example.test"};
  auto manager = svc->Factory(info, link.Server);
  BRINMOR_CO_ASSERT_OK(manager);
  // No registration has started, so there is none to wait for and this call returns without one.
  co_await (*manager)->DeregisterRoutes(Background());
  co_await (*manager)->RegisterRoutes(Background());
  std::string answer = co_await Exchange(svc->Address(), Hello("a.example.test"));
  EXPECT_EQ(answer, "");
  // The endpoint domain had no route, so its removal posts nothing, while the principal-only
  // domain is deregistered regardless. The later registration adds no event for either.
  EXPECT_EQ(svc->Publisher->Summary(), (std::vector<std::string>{"EndpointDeregistered p.example.test"}));
  EXPECT_TRUE(svc->Logged("addedSNIRoute").empty());
  (void)svc->Transport->TCPProxy()->Close();
  link.Server->Close();
}

}  // namespace
}  // namespace brinmor::server::tunnels
