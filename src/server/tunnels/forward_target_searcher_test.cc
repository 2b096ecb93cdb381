// The searchers of forward targets: the live reverse tunnels of the server's own hosts, several
// searchers in turn, and the agent registry (a loopback fake) over HTTP.

#include "server/tunnels/forward_target_searcher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/util/filter.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/listen.h"
#include "server/tunnels/remote_forward_target_searcher.h"
#include "server/tunnels/tunnel_host_testing.h"
#include "test/fakes/agent_registry.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the tunnel host fixture
using brinmor::testing::RunCoroutine;
namespace fakes = brinmor::test::fakes;

// ---- the server's own hosts ----

struct TunnelSpec {
  std::string Principal;
  std::vector<std::string> Domains;
  std::vector<std::string> Tags;
  tunnel::model::ServiceKind Service = tunnel::model::kServiceTypeTLS;
  std::vector<std::string> PublicIps;
};

// A host with live tunnels, their agents' sessions kept here.
struct Host {
  Fixture F;
  std::vector<std::unique_ptr<platform::yamux::Session>> Agents;
  std::vector<TunnelPtr> Tunnels;

  asio::awaitable<bool> Start(tunnel::model::ServiceKind service, bool proxy_protocol) {
    auto ex = co_await asio::this_coro::executor;
    TunnelHostConfig c = F.Config(ex);
    c.ServiceType = service;
    c.EnableProxyProtocol = proxy_protocol;
    c.Metrics = nullptr;
    bool made = co_await F.Make(std::move(c), F.Options());
    co_return made;
  }

  asio::awaitable<bool> Reverse(TunnelSpec spec) {
    auto ex = co_await asio::this_coro::executor;
    auto [server_end, agent_end] = platform::net::Pipe(ex);
    auto agent = platform::yamux::Server(agent_end);
    if (!agent) co_return false;
    Agents.push_back(std::move(*agent));
    auto info = Info(spec.Principal);
    info->EndpointDomains = spec.Domains;
    info->Tags = spec.Tags;
    info->ServiceType = spec.Service;
    info->PublicIPAddresses = spec.PublicIps;
    auto tunnel = F.Host->CreateReverseTunnel(F.Ctx, server_end, info);
    if (!tunnel) co_return false;
    Tunnels.push_back(*tunnel);
    bool registered = co_await F.Publisher->WaitFor(tunnel::model::kTunnelConnected, Tunnels.size());
    co_return registered;
  }

  // A forward tunnel carrying the given tags: never a target.
  asio::awaitable<bool> Forward(std::string principal, std::vector<std::string> tags) {
    auto ex = co_await asio::this_coro::executor;
    auto [server_end, agent_end] = platform::net::Pipe(ex);
    auto agent = platform::yamux::Client(agent_end);
    if (!agent) co_return false;
    Agents.push_back(std::move(*agent));
    auto info = std::make_shared<ForwardTunnelInfo>();
    info->Principal = std::move(principal);
    info->Type = "tcp";
    info->ServiceType = tunnel::model::kServiceTypeTLS;
    info->DirectionType = tunnel::model::kDirectionForward;
    info->Tags = std::move(tags);
    auto tunnel = F.Host->CreateForwardTunnel(F.Ctx, server_end, info);
    if (!tunnel) co_return false;
    Tunnels.push_back(*tunnel);
    bool registered = co_await F.Publisher->WaitFor(tunnel::model::kTunnelConnected, Tunnels.size());
    co_return registered;
  }

  std::string Address() const { return F.Host->Transport().TCPProxy()->Addresses().at(0).Address; }

  asio::awaitable<void> Finish() {
    co_await F.Finish();
    for (auto& a : Agents) a->Close();
  }
};

ForwardTargetSearchOpts Opts(std::string endpoint, std::string principal = {}, std::vector<std::string> tags = {},
                             tunnel::model::ServiceKind service = {}) {
  return ForwardTargetSearchOpts{std::move(endpoint), std::move(principal), std::move(tags), std::move(service)};
}

std::vector<std::string> Endpoints(const std::vector<ForwardTargetSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Endpoint);
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::map<std::string, std::string> ForwardService(std::string value) { return {{"forward_service", value}}; }

struct LocalCase {
  std::string Name;
  ForwardTargetSearchOpts Opts;
  std::vector<std::string> Want;  // the endpoints answered, sorted
};

std::vector<TunnelSpec> LocalTunnels() {
  return {{"alice", {"a.example.test", "a2.example.test"}, {"web", "blue"}, tunnel::model::kServiceTypeTLS, {"203.0.113.7"}},
          {"bob", {"b.example.test"}, {"web"}, tunnel::model::kServiceTypeHTTPS, {}},
          {"erin", {}, {"web", "blue"}, tunnel::model::kServiceTypeTLS, {}}};
}

std::vector<std::string> WebBlue() { return {"web", "blue"}; }

std::vector<LocalCase> LocalCases() {
  using tunnel::model::kServiceTypeHTTPS;
  return {
      {"nothing asked: every live reverse tunnel", Opts(""), {"", "a.example.test", "b.example.test"}},
      {"second endpoint name answers with the first", Opts("a2.example.test"), {"a.example.test"}},
      {"first endpoint name", Opts("a.example.test"), {"a.example.test"}},
      {"endpoint names are exact", Opts("A.example.test"), {}},
      {"unknown endpoint", Opts("c.example.test"), {}},
      {"both tags in another order", Opts("", "", {"blue", "web"}), {"", "a.example.test"}},
      {"one tag of two is not enough", Opts("", "", {"blue", "red"}), {}},
      {"a tag all carry", Opts("", "", {"web"}), {"", "a.example.test", "b.example.test"}},
      {"service type", Opts("", "", {}, kServiceTypeHTTPS), {"b.example.test"}},
      {"principal", Opts("", "bob"), {"b.example.test"}},
      {"principal of a forward tunnel", Opts("", "carol"), {}},
      {"endpoint and a service type it lacks", Opts("a.example.test", "", {}, kServiceTypeHTTPS), {}},
  };
}

BRINMOR_CO_TEST(LocalForwardTargetSearcherTest, AnswersLiveReverseTunnelsThatMatch) {
  Host h;
  BRINMOR_CO_ASSERT(co_await h.Start(tunnel::model::kServiceTypeTLS, false));
  for (const auto& spec : LocalTunnels()) {
    bool added = co_await h.Reverse(spec);
    BRINMOR_CO_ASSERT(added);
  }
  BRINMOR_CO_ASSERT(co_await h.Forward("carol", WebBlue()));

  auto searcher = NewLocalForwardTargetSearcher(platform::log::Logger());
  searcher->AddTunnelHost(h.F.Host);
  const std::vector<LocalCase> cases = LocalCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto found = co_await searcher->FindTargets(Background(), c.Opts);
    BRINMOR_CO_ASSERT_OK(found);
    EXPECT_EQ(Sorted(Endpoints(*found)), c.Want);
  }

  // What a result carries: the host's listener, its PROXY switch and service type, the tunnel's
  // announced addresses.
  auto one = co_await searcher->FindTarget(Background(), Opts("a.example.test"));
  BRINMOR_CO_ASSERT_OK(one);
  EXPECT_EQ(one->ServiceAddress, h.Address());
  EXPECT_FALSE(one->RequiresProxyProtocol);
  EXPECT_EQ(one->TLVValues, ForwardService("tls"));
  EXPECT_EQ(one->RemoteInternetAddresses, LocalTunnels()[0].PublicIps);

  auto several = co_await searcher->FindTarget(Background(), Opts("", "", WebBlue()));
  BRINMOR_CO_ASSERT(!several.has_value());
  EXPECT_TRUE(several.error().Is(common::util::ErrTooManyElements));
  EXPECT_EQ(several.error().Message(), "failed to find exactly one matching forward target: too many elements");
  auto none = co_await searcher->FindTarget(Background(), Opts("c.example.test"));
  BRINMOR_CO_ASSERT(!none.has_value());
  EXPECT_TRUE(none.error().Is(common::util::ErrNoElement));

  // A tunnel whose connection has just closed is not answered, though still registered.
  (void)h.Tunnels.at(0)->Close();
  EXPECT_EQ(h.F.Host->Tunnels().size(), 4u);
  auto after = searcher->Search(*h.F.Host, Opts("a.example.test"));
  EXPECT_TRUE(after.empty());
  co_await h.Finish();
}

TunnelSpec Spec(std::string principal, std::string domain) {
  return TunnelSpec{std::move(principal), {std::move(domain)}, {"web"}, tunnel::model::kServiceTypeTLS, {}};
}

BRINMOR_CO_TEST(LocalForwardTargetSearcherTest, AnswersInHostOrder) {
  Host first, second;
  BRINMOR_CO_ASSERT(co_await first.Start(tunnel::model::kServiceTypeTLS, false));
  BRINMOR_CO_ASSERT(co_await second.Start(tunnel::model::kServiceTypeHTTPS, true));
  BRINMOR_CO_ASSERT(co_await second.Reverse(Spec("bob", "b.example.test")));
  BRINMOR_CO_ASSERT(co_await first.Reverse(Spec("alice", "a.example.test")));
  auto searcher = NewLocalForwardTargetSearcher(platform::log::Logger());
  searcher->AddTunnelHost(first.F.Host);
  searcher->AddTunnelHost(second.F.Host);
  auto found = co_await searcher->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT_OK(found);
  BRINMOR_CO_ASSERT(found->size() == 2u);
  // Host order, each with its own listener, PROXY switch and service type.
  EXPECT_EQ((*found)[0].Endpoint, "a.example.test");
  EXPECT_EQ((*found)[0].ServiceAddress, first.Address());
  EXPECT_FALSE((*found)[0].RequiresProxyProtocol);
  EXPECT_EQ((*found)[1].Endpoint, "b.example.test");
  EXPECT_EQ((*found)[1].ServiceAddress, second.Address());
  EXPECT_TRUE((*found)[1].RequiresProxyProtocol);
  EXPECT_EQ((*found)[1].TLVValues.at("forward_service"), "https");
  co_await first.Finish();
  co_await second.Finish();
}

BRINMOR_CO_TEST(LocalForwardTargetSearcherTest, KeepsNoHostAlive) {
  auto ex = co_await asio::this_coro::executor;
  auto searcher = NewLocalForwardTargetSearcher(platform::log::Logger());
  std::weak_ptr<TunnelHost> watched;
  {
    Fixture f;
    auto host = NewTunnelHost(f.Ctx, f.Publisher, searcher, f.Config(ex));
    BRINMOR_CO_ASSERT_OK(host);
    searcher->AddTunnelHost(*host);
    watched = *host;
  }
  // The host searches with the searcher; were it held back, neither would ever be freed.
  EXPECT_TRUE(watched.expired());
  auto found = co_await searcher->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
}

// ---- several in turn ----

class ScriptedSearcher final : public ForwardTargetSearcher {
 public:
  Result<std::vector<ForwardTargetSearchResult>> answer = std::vector<ForwardTargetSearchResult>{};
  int calls = 0;

  asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(Context, ForwardTargetSearchOpts) override {
    ++calls;
    if (!answer) co_return answer.error();
    if (answer->empty()) co_return Error("nothing here");
    co_return answer->front();
  }
  asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(Context, ForwardTargetSearchOpts) override {
    ++calls;
    co_return answer;
  }
};

ForwardTargetSearchResult At(std::string endpoint) {
  ForwardTargetSearchResult r;
  r.Endpoint = std::move(endpoint);
  return r;
}

using Answer = Result<std::vector<ForwardTargetSearchResult>>;
struct MultiCase {
  std::string Name;
  Answer first, second;
  std::vector<std::string> Want;
  int SecondCalls;
};

std::vector<MultiCase> MultiCases() {
  using List = std::vector<ForwardTargetSearchResult>;
  return {
      {"first answers", Answer(List{At("a")}), Answer(List{At("b")}), {"a"}, 0},
      {"first empty", Answer(List{}), Answer(List{At("b")}), {"b"}, 1},
      {"first fails", Answer(Error("registry down")), Answer(List{At("b")}), {"b"}, 1},
      {"none answers", Answer(Error("registry down")), Answer(List{}), {}, 1},
  };
}

BRINMOR_CO_TEST(MultiForwardTargetSearcherTest, FirstNonEmptyAnswerWins) {
  const std::vector<MultiCase> cases = MultiCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto first = std::make_shared<ScriptedSearcher>();
    auto second = std::make_shared<ScriptedSearcher>();
    first->answer = c.first;
    second->answer = c.second;
    auto multi = NewMultiForwardTargetSearcher({first, second});
    auto found = co_await multi->FindTargets(Background(), Opts(""));
    BRINMOR_CO_ASSERT_OK(found);
    EXPECT_EQ(Endpoints(*found), c.Want);
    EXPECT_EQ(second->calls, c.SecondCalls);

    second->calls = 0;
    auto one = co_await multi->FindTarget(Background(), Opts(""));
    if (c.Want.empty()) {
      BRINMOR_CO_ASSERT(!one.has_value());
      EXPECT_TRUE(one.error().Is(ErrForwardTargetNotFound));
    } else {
      BRINMOR_CO_ASSERT_OK(one);
      EXPECT_EQ(one->Endpoint, c.Want.front());
    }
    EXPECT_EQ(second->calls, c.SecondCalls);
  }
}

// ---- the agent registry ----

struct Registry {
  TaskGroup Tasks;
  std::unique_ptr<fakes::AgentRegistry> Fake;
  std::shared_ptr<RemoteForwardTargetSearcher> Searcher;

  explicit Registry(asio::any_io_executor ex) : Tasks(ex) {}

  bool Start() {
    auto started = fakes::AgentRegistry::Start(Tasks);
    if (!started) return false;
    Fake = std::move(*started);
    platform::http::ClientConfig config;
    config.Proxy = nullptr;
    auto made = NewRemoteForwardTargetSearcher(platform::http::Client(config), Fake->URL() + "/endpoint/search",
                                               "brinmor/1.2.3");
    if (!made) return false;
    Searcher = *made;
    return true;
  }
  asio::awaitable<void> Stop() {
    co_await Fake->Stop();
    bool stopped = co_await Tasks.Stop(5 * Second);
    EXPECT_TRUE(stopped);
  }
};

struct RequestCase {
  std::string Name;
  ForwardTargetSearchOpts Opts;
  std::string Body;
};

std::vector<RequestCase> RequestCases() {
  return {
      {"every option", Opts("app.example.test", "alice", {"web", "blue"}, tunnel::model::kServiceTypeTLS),
       R"({"principal":"alice","hostname":"app.example.test","tags":["web","blue"],"service_type":"tls"})"
       "\n"},
      {"empty options are left out", Opts(""), "{}\n"},
      {"endpoint only", Opts("app.example.test"), "{\"hostname\":\"app.example.test\"}\n"},
  };
}

BRINMOR_CO_TEST(RemoteForwardTargetSearcherTest, PostsTheSearchOptions) {
  Registry r(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT(r.Start());
  const std::vector<RequestCase> cases = RequestCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const RequestCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    auto found = co_await r.Searcher->FindTargets(Background(), c.Opts);
    BRINMOR_CO_ASSERT_OK(found);
    auto requests = r.Fake->Requests();
    BRINMOR_CO_ASSERT(requests.size() == i + 1);
    const auto& got = requests.back();
    EXPECT_EQ(got.Method, "POST");
    EXPECT_EQ(got.Target, "/endpoint/search");
    EXPECT_EQ(got.Header.Get("Content-Type"), "application/json");
    EXPECT_EQ(got.Header.Get("User-Agent"), "brinmor/1.2.3");
    EXPECT_EQ(got.Body, c.Body);
  }
  co_await r.Stop();
}

struct Want {
  std::string Endpoint;
  std::string Address;
  std::vector<std::string> Internet;
};
struct AnswerCase {
  std::string Name;
  std::string Answer;
  std::vector<struct Want> Want;
};
std::vector<AnswerCase> AnswerCases() {
  return {
      {"IPv4 with the fields it uses and those it only reads",
       R"([{"principal":"alice","connection_id":"c1","hostname":"app.example.test","service_ip_address":"192.0.2.10",)"
       R"("service_port":8443,"tags":["web"],"remote_internet_addresses":["203.0.113.7"],"extra":{"x":1}}])",
       {{"app.example.test", "192.0.2.10:8443", {"203.0.113.7"}}}},
      {"IPv6 in brackets", R"([{"hostname":"v6.example.test","service_ip_address":"2001:db8::5","service_port":443}])",
       {{"v6.example.test", "[2001:db8::5]:443", {}}}},
      {"port beyond 65535", R"([{"hostname":"h","service_ip_address":"192.0.2.10","service_port":65536}])",
       {{"h", "", {}}}},
      {"negative port", R"([{"hostname":"h","service_ip_address":"192.0.2.10","service_port":-1}])", {{"h", "", {}}}},
      {"highest port", R"([{"hostname":"h","service_ip_address":"192.0.2.10","service_port":65535}])",
       {{"h", "192.0.2.10:65535", {}}}},
      {"host name instead of an address",
       R"([{"hostname":"h","service_ip_address":"registry.example.test","service_port":443}])", {{"h", "", {}}}},
      {"absent keys", R"([{}])", {{"", "", {}}}},
      {"null", "null", {}},
      {"empty list", "[]", {}},
      {"two in order", R"([{"hostname":"one"},{"hostname":"two"}])", {{"one", "", {}}, {"two", "", {}}}},
  };
}

BRINMOR_CO_TEST(RemoteForwardTargetSearcherTest, TurnsTheAnswerIntoResults) {
  Registry r(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT(r.Start());
  const std::vector<AnswerCase> cases = AnswerCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    r.Fake->SetAnswer(c.Answer);
    auto found = co_await r.Searcher->FindTargets(Background(), Opts(""));
    BRINMOR_CO_ASSERT_OK(found);
    BRINMOR_CO_ASSERT(found->size() == c.Want.size());
    for (size_t i = 0; i < c.Want.size(); ++i) {
      EXPECT_EQ((*found)[i].Endpoint, c.Want[i].Endpoint);
      EXPECT_EQ((*found)[i].ServiceAddress, c.Want[i].Address);
      EXPECT_EQ((*found)[i].RemoteInternetAddresses, c.Want[i].Internet);
      EXPECT_FALSE((*found)[i].RequiresProxyProtocol);
      EXPECT_TRUE((*found)[i].TLVValues.empty());
    }
  }
  r.Fake->SetAnswer(R"([{"hostname":"one"},{"hostname":"two"}])");
  auto first = co_await r.Searcher->FindTarget(Background(), Opts(""));
  BRINMOR_CO_ASSERT_OK(first);
  EXPECT_EQ(first->Endpoint, "one");
  r.Fake->SetAnswer("[]");
  auto none = co_await r.Searcher->FindTarget(Background(), Opts(""));
  BRINMOR_CO_ASSERT(!none.has_value());
  EXPECT_EQ(none.error().Message(), "not found");
  co_await r.Stop();
}

BRINMOR_CO_TEST(RemoteForwardTargetSearcherTest, ReportsEveryFailure) {
  Registry r(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT(r.Start());
  const std::string url = r.Fake->URL() + "/endpoint/search";

  r.Fake->SetReady(false);
  auto unready = co_await r.Searcher->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT(!unready.has_value());
  EXPECT_EQ(unready.error().Message(), "request to " + url + " failed: 503 503 Service Unavailable");

  // The local searcher found nothing either: the multi searcher answers empty, without error.
  auto local = NewLocalForwardTargetSearcher(platform::log::Logger());
  auto multi = NewMultiForwardTargetSearcher({local, r.Searcher});
  auto fallback = co_await multi->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT_OK(fallback);
  EXPECT_TRUE(fallback->empty());
  EXPECT_EQ(r.Fake->Requests().size(), 2u);

  r.Fake->SetReady(true);
  r.Fake->SetAnswer("[]", 404);
  auto missing = co_await r.Searcher->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT(!missing.has_value());
  EXPECT_EQ(missing.error().Message(), "request to " + url + " failed: 404 404 Not Found");

  r.Fake->SetAnswer(R"({"not":"a list"})");
  auto object = co_await r.Searcher->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT(!object.has_value());
  EXPECT_EQ(object.error().Message().rfind("failed to decode response: ", 0), 0u) << object.error().Message();
  r.Fake->SetAnswer(R"([{"service_port":"443"}])");
  auto typed = co_await r.Searcher->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT(!typed.has_value());
  EXPECT_EQ(typed.error().Message().rfind("failed to decode response: ", 0), 0u) << typed.error().Message();
  co_await r.Stop();

  // Nothing listens: a transport failure, the password hidden.
  auto ex = co_await asio::this_coro::executor;
  auto closed = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(closed);
  std::string port = (*closed)->Address().Address.substr((*closed)->Address().Address.rfind(':') + 1);
  (*closed)->Close();
  platform::http::ClientConfig config;
  config.Proxy = nullptr;
  auto gone = NewRemoteForwardTargetSearcher(platform::http::Client(config),
                                             "http://user:secret@127.0.0.1:" + port + "/endpoint/search", "");
  BRINMOR_CO_ASSERT_OK(gone);
  auto refused = co_await (*gone)->FindTargets(Background(), Opts(""));
  BRINMOR_CO_ASSERT(!refused.has_value());
  const std::string text = refused.error().Message();
  EXPECT_EQ(text.rfind("failed to make request: failed to POST http://user:xxxxx@127.0.0.1:" + port, 0), 0u) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  auto bad = NewRemoteForwardTargetSearcher(platform::http::Client(config), "http://[::1", "");
  BRINMOR_CO_ASSERT(!bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("failed to parse base URL \"http://[::1\": ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace brinmor::server::tunnels
