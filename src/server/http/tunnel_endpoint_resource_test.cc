/*
 * Checks the tunnel endpoint from its plain helper functions up to whole requests. The first tests
 * run tables over the limits, the address key and the capacity reasons. The others build a
 * resource on a fixture's tunnel host, serve it over real connections and compare the raw HTTP
 * answers, with Send for one request at a time and RushOne for many at once. A header names the
 * caller in place of a token: WhoHandler puts it into the context and ContextExtractor finds it
 * there. A tunnel ends with its connection, so tests that count tunnels have to control when
 * connections close.
 */
#include "server/http/tunnel_endpoint_resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/principal.h"
#include "platform/base/format.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/wait_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/server.h"
#include "platform/http/testing/server.h"
#include "platform/net/dial.h"
#include "platform/prometheus/registry.h"
#include "platform/prometheus/text.h"
#include "server/tunnels/tunnel_host_testing.h"

namespace brinmor::server::http::tunnel_endpoint {
namespace BRINMOR_UNITY_ID {

namespace http = platform::http;
namespace pnet = platform::net;

TEST(ResourceLimitsTest, DefaultsAndBounds) {
  struct Case {
    std::string Name;
    std::optional<RateLimiterConfig> Config;
    common::ratelimit::Limits Principal;
    common::ratelimit::Limits Address;
  };
  // Arguments run principal first, then address, like the two expected columns below.
  auto cfg = [](double rps, int64_t burst, double ip_rps, int64_t ip_burst) {
    RateLimiterConfig c;
    c.RequestsPerSecond = rps;
    c.Burst = burst;
    c.IPRequestsPerSecond = ip_rps;
    c.IPBurst = ip_burst;
    return std::optional<RateLimiterConfig>(c);
  };
  // The zero and negative rows show each field falling back to its default. The last row uses a
  // principal burst of 1, the smallest value that is accepted, to pin the lower bound.
  std::vector<Case> cases = {
      {"no section", std::nullopt, {1, 3}, {50, 200}},
      {"zeros take the defaults", cfg(0, 0, 0, 0), {1, 3}, {50, 200}},
      {"negatives take the defaults", cfg(-2, -1, -5, -7), {1, 3}, {50, 200}},
      {"values given", cfg(2.5, 1, 7, 9), {2.5, 1}, {7, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto p = RateLimiterLimits(c.Config);
    auto a = IpRateLimiterLimits(c.Config);
    EXPECT_EQ(p.RequestsPerSecond, c.Principal.RequestsPerSecond);
    EXPECT_EQ(p.Burst, c.Principal.Burst);
    EXPECT_EQ(a.RequestsPerSecond, c.Address.RequestsPerSecond);
    EXPECT_EQ(a.Burst, c.Address.Burst);
  }
  RateLimiterConfig off;
  off.DisableIPLimit = true;
  // The null registerer and the default logger go unused here, because making a LazyLimiter does
  // not build the limiter inside it.
  EXPECT_EQ(NewIPRateLimiter(off, nullptr, {}), nullptr);
  EXPECT_NE(NewIPRateLimiter(std::nullopt, nullptr, {}), nullptr);
}

TEST(ResourceLimitsTest, ClientAddressPrincipal) {
  struct Case {
    std::string addr, want;
  };
  // The bare "2001:db8::1" is the case to watch: cutting at its last colon would leave
  // "2001:db8:", so several colons without brackets must mean that there is no port.
  std::vector<Case> cases = {
      {"192.0.2.7:50000", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    http::Request r;
    r.RemoteAddr = c.addr;
    EXPECT_EQ(ClientAddressPrincipal(r), c.want);
  }
}

TEST(ResourceCapacityTest, Reasons) {
  struct Case {
    std::string Name;
    int64_t max, per_principal, count, principal_count;
    std::string Principal;
    std::optional<std::string> Want;
  };
  // The numbers are the total cap, the per-principal cap, the total count and the principal's
  // count. In {0, 1, 5, 1} the total cap is skipped, as 0 means none, and 1 >= 1 refuses on the
  // second. {2, 1, 2, 1} reaches both caps and pins which one is reported.
  std::vector<Case> cases = {
      {"no caps", 0, 0, 100, 100, "alice", std::nullopt},
      {"below max-tunnels", 2, 0, 1, 1, "alice", std::nullopt},
      {"at max-tunnels", 2, 0, 2, 0, "alice", "max-tunnels"},
      {"max-tunnels first", 2, 1, 2, 1, "alice", "max-tunnels"},
      {"at the principal's cap", 0, 1, 5, 1, "alice", "max-tunnels-per-principal"},
      {"below the principal's cap", 0, 2, 5, 1, "alice", std::nullopt},
      {"no principal never reaches the cap", 0, 1, 5, 3, "", std::nullopt},
      {"negative caps are none", -1, -1, 5, 5, "alice", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServiceConfig config;
    config.MaxTunnels = c.max;
    config.MaxTunnelsPerPrincipal = c.per_principal;
    EXPECT_EQ(CapacityReason(config, c.count, c.principal_count, c.Principal), c.Want);
  }
}

// Stands in for bearer-token validation: the caller named by "X-Who" is the request's principal.
class WhoHandler final : public http::Handler {
 public:
  explicit WhoHandler(http::HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string who = r.Header.Get("X-Who");
    // Without the header the request goes on with no principal, which lets a test reach the 401 of
    // the authorisation.
    if (who.empty()) {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    auto principal = std::make_shared<const auth::PrincipalContext>(auth::PrincipalContext{.ID = who, .Source = "test", .Attributes = nullptr, .Roles = std::nullopt});
    // The principal goes into a copy of the request. The copy lives in this coroutine's frame, so
    // it lasts until the awaited handler is done.
    http::Request with = r.WithContext(auth::ContextWithPrincipalContext(r.Context(), principal));
    co_await next_->ServeHTTP(w, with);
  }

 private:
  http::HandlerPtr next_;
};
http::HandlerPtr WhoMiddleware(http::HandlerPtr next) { return std::make_shared<WhoHandler>(std::move(next)); }

// Depends on WhoHandler having run earlier in the chain. Its error is what a request without
// "X-Who" runs into.
class ContextExtractor final : public auth::PrincipalExtractor {
 public:
  Result<auth::PrincipalContextPtr> ExtractPrincipal(Context ctx) const override {
    auto p = auth::PrincipalContextFromContext(ctx);
    if (!p) return Errorf("no principal found");
    return p;
  }
};

// The default domain turns the subdomain "shop" into the "shop.tunnel.example" of the refusals
// expected below. No rate limit section is set, so a test that sends many requests has to add one.
ServiceConfig AllowAllService() {
  ServiceConfig c;
  c.ServiceType = "tls";
  c.DefaultDomain = "tunnel.example";
  c.ExternalPort = "443";
  c.AuthoriserConfig.DefaultAllowAll = true;
  return c;
}

// AllowAllService with these caps on its tunnels (0: none) and a rate limit no test reaches.
ServiceConfig CappedService(int64_t max_tunnels, int64_t per_principal) {
  ServiceConfig c = AllowAllService();
  c.MaxTunnels = max_tunnels;
  c.MaxTunnelsPerPrincipal = per_principal;
  RateLimiterConfig limits;
  // One case sends five requests at once for a single principal. With the default burst of 3 some
  // of them would be answered 429 before the tunnel caps were tried.
  limits.Burst = 100;
  c.RateLimiter = limits;
  return c;
}

// The defaults make a valid upgrade request from alice, so a case names just the fields in which
// it differs.
struct Exchange {
  std::string Name;
  std::string Method = "POST";
  std::string Path = "/";
  std::string Who = "alice";
  std::string Body = "{\"type\":\"tcp\"}";
  std::string WantHead = {};  // the answer begins with this
  std::string WantAfter = {};  // and, when set, contains this (the header or the body)
};

// The exchange is held by reference while the coroutine is suspended, so it must outlive the
// await, as it does in RunExchanges.
asio::awaitable<Result<std::string>> Send(std::string addr, const Exchange& e) {
  auto conn = co_await pnet::Dial(Background(), "tcp", addr, 5 * Second);
  if (!conn) co_return conn.error();
  std::string who = e.Who.empty() ? "" : "X-Who: " + e.Who + "\r\n";
  // The length is computed from the body, so the oversized bodies are announced as they are.
  // "Connection: close" asks the server to end the connection, which is what ReadToEnd waits for
  // on a refusal.
  std::string request = Sprintf("%s %s HTTP/1.1\r\nHost: control.example\r\n%sConnection: close\r\nContent-Length: %d\r\n\r\n%s",
                                e.Method, e.Path, who, e.Body.size(), e.Body);
  auto sent = co_await platform::http::testing::WriteText(*conn, request);
  if (!sent) co_return sent.error();
  // After a 101 the connection belongs to the tunnel: read its head only.
  bool upgrade = e.WantHead.starts_with("HTTP/1.1 101");
  Result<std::string> answer = std::string();
  if (upgrade) {
    auto head = co_await platform::http::testing::ReadUntil(*conn, "\r\n\r\n");
    answer = std::move(head);
  } else {
    auto all = co_await platform::http::testing::ReadToEnd(*conn);
    answer = std::move(all);
  }
  (*conn)->Close();
  co_return answer;
}

asio::awaitable<void> RunExchanges(std::shared_ptr<Resource> resource, std::vector<Exchange> exchanges) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  http::ServerConfig cfg;
  cfg.Handler = resource->Handler();
  auto s = platform::http::testing::StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  // The exchanges run one after another against one resource, so what an earlier one takes from a
  // limiter is missing for the later ones. In a list about limits the order is part of the test.
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.Name);
    auto answer = co_await Send(s->Addr, e);
    BRINMOR_CO_ASSERT_OK(answer);
    // A search that starts at position 0 going backwards can match at the start alone, so this is
    // a prefix test that shows the whole answer when it fails.
    EXPECT_EQ(answer->rfind(e.WantHead, 0), 0u) << *answer;
    if (!e.WantAfter.empty()) {
      EXPECT_NE(answer->find(e.WantAfter), std::string::npos) << *answer;
    }
  }
  co_await platform::http::testing::Stop(*s, &tasks);
}

Result<std::shared_ptr<Resource>> MakeResource(std::shared_ptr<server::tunnels::TunnelHost> host, ServiceConfig config,
                                               std::vector<ResourceOption> options = {}) {
  // WhoMiddleware takes the place of the token check. Metrics and the HTTP client are absent,
  // which the factory allows.
  return NewBrinmorResource(host, nullptr, &WhoMiddleware, std::make_shared<ContextExtractor>(), std::nullopt,
                            std::move(config), {}, std::move(options));
}

// Starts with the blank line that ends the head, so a match shows that this text opens the body.
const char* kCapacity = "\r\n\r\ntunnel capacity reached, try again later\n";

// One configuration and the exchanges run against it. An empty Direction leaves the service at its
// default, reverse.
struct Road {
  std::string Name;
  int64_t max, per_principal;
  std::string Direction;
  std::vector<Exchange> Exchanges;
};


// Written for a host on which alice already has two tunnels: a total cap of 2 stops every caller,
// while 2 per principal stops alice and lets bob in. The body cases sit on either side of the
// bound. The JSON is 14 bytes and gets 10226 spaces, which makes 10240 and is read; 10241 bytes
// are answered 400.
std::vector<Road> Roads() {
  return {
      {"max-tunnels 2 with 2 open", 2, 0, "",
       {{.Name = "alice", .WantHead = "HTTP/1.1 503 ", .WantAfter = kCapacity},
        {.Name = "bob too", .Who = "bob", .WantHead = "HTTP/1.1 503 ", .WantAfter = "Retry-After: 60\r\n"}}},
      {"one tunnel per principal", 0, 2, "",
       {{.Name = "alice at her cap", .WantHead = "HTTP/1.1 503 ", .WantAfter = kCapacity},
        {.Name = "bob is upgraded", .Who = "bob", .WantHead = "HTTP/1.1 101 Switching Protocols\r\n"}}},
      {"the rest of the road", 0, 0, "",
       {{.Name = "no principal on a GET: the authorisation answers first", .Method = "GET", .Who = "",
         .WantHead = "HTTP/1.1 401 "},
        {.Name = "another method", .Method = "GET", .WantHead = "HTTP/1.1 405 "},
        {.Name = "another path", .Path = "/x", .WantHead = "HTTP/1.1 404 "},
        {.Name = "a body over the bound", .Who = "carol", .Body = std::string(10241, ' '),
         .WantHead = "HTTP/1.1 400 ", .WantAfter = "Content-Length: 0\r\n"},
        {.Name = "a body at the bound is read", .Who = "dave",
         .Body = "{\"type\":\"tcp\"}" + std::string(10240 - 14, ' '),
         .WantHead = "HTTP/1.1 101 Switching Protocols\r\n",
         .WantAfter = "X-Tunnel-Principal: dave\r\n"}}},
      {"a direction nobody serves", 0, 0, "sideways",
       {{.Name = "refused", .WantHead = "HTTP/1.1 400 ", .WantAfter = "HTTP 400: unknown direction type: sideways\n"}}},
  };
}

BRINMOR_CO_TEST(ResourceTest, RefusalsBeforeTheUpgrade) {
  auto ex = co_await asio::this_coro::executor;
  server::tunnels::testing::Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex), f.Options()));
  for (int i = 0; i < 2; i++) {
    auto t = co_await f.Connect("alice");
    BRINMOR_CO_ASSERT_OK(t);
  }
  // Both connected events are awaited before the first road, so the capacity cases start from a
  // settled count of 2.
  bool connected = co_await f.Publisher->WaitFor(tunnel::model::kTunnelConnected, 2);
  BRINMOR_CO_ASSERT(connected);
  BRINMOR_CO_ASSERT(f.Host->TunnelCount() == 2);

  std::vector<Road> roads = Roads();
  for (const auto& road : roads) {
    SCOPED_TRACE(road.Name);
    ServiceConfig config = CappedService(road.max, road.per_principal);
    config.DirectionType = road.Direction;
    // A new resource for each road brings unused limiters, while the host stays the same and keeps
    // alice's two tunnels.
    auto resource = MakeResource(f.Host, config);
    BRINMOR_CO_ASSERT_OK(resource);
    co_await RunExchanges(*resource, road.Exchanges);
    (*resource)->Close();
  }
  co_await f.Finish();
}

// One agent of a rush: sends its request, keeps the answer, and holds its connection (and so its
// tunnel) open until every agent has its answer.
asio::awaitable<void> RushOne(std::string addr, Exchange e, std::shared_ptr<std::vector<std::string>> answers,
                              size_t slot, std::shared_ptr<WaitGroup> answered, std::shared_ptr<Event> release) {
  auto conn = co_await pnet::Dial(Background(), "tcp", addr, 5 * Second);
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    // Needed on this path too: without it the test would sit out its whole 10 second wait for an
    // agent that has already given up.
    answered->Done();
    co_return;
  }
  // Unlike Send, this does not ask for the connection to be closed, so a refusal is read up to the
  // newline that ends its text and not to the end of the stream.
  std::string request = Sprintf("POST / HTTP/1.1\r\nHost: control.example\r\nX-Who: %s\r\nContent-Length: %d\r\n\r\n%s",
                                e.Who, e.Body.size(), e.Body);
  Status sent = co_await platform::http::testing::WriteText(*conn, request);
  Result<std::string> head = sent.has_value() ? Result<std::string>() : Result<std::string>(sent.error());
  if (sent) head = co_await platform::http::testing::ReadUntil(*conn, "\r\n\r\n");
  std::string answer = head ? *head : "failed: " + head.error().Message();
  // A refusal's body follows its head; an upgraded connection belongs to the tunnel now.
  if (head && !head->starts_with("HTTP/1.1 101")) {
    auto rest = co_await platform::http::testing::ReadUntil(*conn, "\n");
    if (rest) answer += *rest;
  }
  (*answers)[slot] = std::move(answer);
  // Signalled after the slot is filled, because the test reads the answers as soon as the group is
  // done.
  answered->Done();
  // Closing earlier would free the tunnel's slot and names, and a slower agent could then be
  // upgraded as well.
  Status released = co_await release->Wait(Background());
  (void)released;
  (*conn)->Close();
}

// Agents that ask at the same moment. Each of them alone would be upgraded; together only as
// many as the caps and the names allow.
BRINMOR_CO_TEST(ResourceTest, SimultaneousRequestsAreAdmittedOnce) {
  struct Case {
    std::string Name;
    int64_t MaxTunnels = 0;
    int64_t PerPrincipal = 0;
    std::vector<std::pair<std::string, std::string>> Requests;  // who asks, with which body
    std::string WantRefusal;  // what every answer but the one upgrade holds
  };
  const std::string plain = "{\"type\":\"tcp\"}";
  const std::string shop = "{\"type\":\"tcp\",\"subdomain\":\"shop\",\"endpoints\":[\"@\"]}";
  // Either agent may win against this one, so its case expects just the part of the refusal that
  // names no domain.
  const std::string shop_www = "{\"type\":\"tcp\",\"subdomain\":\"shop\",\"endpoints\":[\"www\"]}";
  std::vector<Case> cases = {
      {.Name = "one custom name asked for by two principals", .Requests = {{"alice", shop}, {"bob", shop}},
       .WantRefusal = "HTTP 403: endpoint domain \"shop.tunnel.example\" is in use by another principal\n"},
      // No name is the same; the second would still serve below the first one's base domain.
      {.Name = "one base domain, different names", .Requests = {{"alice", shop}, {"bob", shop_www}},
       .WantRefusal = " is in use by another principal\n"},
      {.Name = "max-tunnels-per-principal 1", .PerPrincipal = 1,
       .Requests = {{"carol", plain}, {"carol", plain}, {"carol", plain}, {"carol", plain}, {"carol", plain}},
       .WantRefusal = kCapacity},
      {.Name = "max-tunnels 1", .MaxTunnels = 1, .Requests = {{"a", plain}, {"b", plain}, {"c", plain}, {"d", plain}},
       .WantRefusal = kCapacity},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has a host of its own, so counts start at zero and names taken in one case cannot
    // cause refusals in the next.
    server::tunnels::testing::Fixture f;
    BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex), f.Options()));
    auto resource = MakeResource(f.Host, CappedService(c.MaxTunnels, c.PerPrincipal));
    BRINMOR_CO_ASSERT_OK(resource);

    TaskGroup tasks(ex);
    http::ServerConfig cfg;
    cfg.Handler = (*resource)->Handler();
    auto s = platform::http::testing::StartServer(tasks, cfg);
    BRINMOR_CO_ASSERT_OK(s);
    // Sized up front, so that each agent writes to its own slot and the vector is not resized
    // while they run.
    auto answers = std::make_shared<std::vector<std::string>>(c.Requests.size());
    auto answered = std::make_shared<WaitGroup>();
    auto release = std::make_shared<Event>();
    TaskGroup agents(ex);
    // The full number is added before the first agent starts, so the group cannot reach zero while
    // others are still to be spawned.
    answered->Add(static_cast<int64_t>(c.Requests.size()));
    for (size_t i = 0; i < c.Requests.size(); ++i) {
      Exchange e{.Name = c.Name, .Who = c.Requests[i].first, .Body = c.Requests[i].second};
      agents.Spawn(RushOne(s->Addr, std::move(e), answers, i, answered, release));
    }
    // The bound turns an agent that gets no answer into a failed expectation instead of a test
    // that hangs.
    auto [bound, done] = WithTimeout(Background(), 10 * Second);
    Status all = co_await answered->Wait(bound);
    done();
    EXPECT_TRUE(all.has_value());

    int upgraded = 0;
    for (const std::string& answer : *answers) {
      if (answer.starts_with("HTTP/1.1 101 ")) {
        ++upgraded;
        continue;
      }
      // A name conflict is answered 403 and a reached cap 503. A 429 would mean that a rate limit
      // got in the way, and a text starting with "failed: " that the exchange itself broke; both
      // are reported here.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ") || answer.starts_with("HTTP/1.1 503 ")) << answer;
      EXPECT_NE(answer.find(c.WantRefusal), std::string::npos) << answer;
    }
    // With a total cap of 1 and four agents this means one upgrade and three refusals. The host's
    // own count has to agree, which shows that the refused requests left no admission behind.
    EXPECT_EQ(upgraded, 1);
    EXPECT_EQ(f.Host->AdmittedCount(), 1);

    // Set before the agents are stopped, since each connected one is waiting for it and closes its
    // connection afterwards.
    release->Set();
    bool ended = co_await agents.Stop(5 * Second);
    EXPECT_TRUE(ended);
    co_await platform::http::testing::Stop(*s, &tasks);
    (*resource)->Close();
    co_await f.Finish();
    // The one tunnel ended with its connection: its slot and names are free again.
    EXPECT_EQ(f.Host->AdmittedCount(), 0);
  }
}

// All requests share one address, with burst 4 for it and burst 2 for each principal. alice's
// third request is let through by the address limit but finds her own burst spent. bob takes the
// address's fourth and last place, so carol is refused although she has not asked before. A 503
// comes from the stopped host and shows that both limits were passed.
std::vector<Exchange> LimitExchanges() {
  const std::string stopped = "Content-Length: 0\r\n";
  return {
      {.Name = "alice 1: host stopped", .WantHead = "HTTP/1.1 503 ", .WantAfter = stopped},
      {.Name = "alice 2: host stopped", .WantHead = "HTTP/1.1 503 ", .WantAfter = stopped},
      {.Name = "alice 3: past her burst", .WantHead = "HTTP/1.1 429 ", .WantAfter = "\r\n\r\nrate limit exceeded\n"},
      {.Name = "bob has a bucket of his own", .Who = "bob", .WantHead = "HTTP/1.1 503 "},
      {.Name = "the address's burst is spent", .Who = "carol", .WantHead = "HTTP/1.1 429 ", .WantAfter = "Retry-After: "},
  };
}

// Five callers with one request each stay inside their own burst of 2, so an address limit of 4 is
// the one thing that could refuse the fifth.
std::vector<Exchange> OpenExchanges() {
  return {
      {.Name = "a", .Who = "a", .WantHead = "HTTP/1.1 503 "},
      {.Name = "b", .Who = "b", .WantHead = "HTTP/1.1 503 "},
      {.Name = "c", .Who = "c", .WantHead = "HTTP/1.1 503 "},
      {.Name = "d", .Who = "d", .WantHead = "HTTP/1.1 503 "},
      {.Name = "e", .Who = "e", .WantHead = "HTTP/1.1 503 "},
  };
}

BRINMOR_CO_TEST(ResourceTest, LimitsAndAStoppedHost) {
  auto ex = co_await asio::this_coro::executor;
  server::tunnels::testing::Fixture f;
  BRINMOR_CO_ASSERT(co_await f.Make(f.Config(ex), f.Options()));
  // A stopped host answers 503 as soon as a request is past the limits. No tunnel is opened, and
  // the status tells which stage answered.
  f.Host->Stop();

  ServiceConfig config = AllowAllService();
  RateLimiterConfig limits;
  // One request in 1000 seconds: next to nothing is regained while the test runs, so the bursts
  // alone decide the outcome.
  limits.RequestsPerSecond = 0.001;
  limits.Burst = 2;
  limits.IPRequestsPerSecond = 0.001;
  limits.IPBurst = 4;
  config.RateLimiter = limits;
  auto registry = std::make_shared<platform::prometheus::Registry>();
  auto resource = MakeResource(f.Host, config, {WithMetricsRegisterer(registry)});
  BRINMOR_CO_ASSERT_OK(resource);
  // Making the resource must register nothing; the counter appears once a request has built a
  // limiter.
  EXPECT_TRUE(registry->Gather().Families.empty());
  co_await RunExchanges(*resource, LimitExchanges());

  (*resource)->Close();
  std::string text;
  platform::prometheus::WriteText(text, registry->Gather().Families);
  // Both limiters add to the same counter. The address limit lets four requests pass and the
  // principal limit three, which makes 7 allowed. The 2 blocked are alice's third, by the
  // principal limit, and carol's, by the address limit.
  EXPECT_NE(text.find("quarn_net_http_rate_limit_requests_total{result=\"blocked\"} 2"), std::string::npos) << text;
  EXPECT_NE(text.find("quarn_net_http_rate_limit_requests_total{result=\"allowed\"} 7"), std::string::npos) << text;

  // Without the address limit the fifth caller is not refused.
  limits.DisableIPLimit = true;
  config.RateLimiter = limits;
  // The second resource has limiters of its own, so the bursts spent above do not count against
  // these callers.
  auto open = MakeResource(f.Host, config);
  BRINMOR_CO_ASSERT_OK(open);
  EXPECT_EQ((*open)->IPRateLimiter(), nullptr);
  co_await RunExchanges(*open, OpenExchanges());

  (*open)->Close();
  co_await f.Finish();
}

}  // namespace
}  // namespace brinmor::server::http::tunnel_endpoint
