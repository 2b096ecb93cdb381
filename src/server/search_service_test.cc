// The server's forward-target searchers as assembled: the registry's search path at the root of
// its host, and the management search route over the local searcher.

#include "server/search_service.h"

#include <gtest/gtest.h>

#include "common/httpserver/testing/server.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/request.h"
#include "server/management_server.h"
#include "test/fakes/agent_registry.h"

namespace brinmor::server {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
namespace fakes = brinmor::test::fakes;
namespace http = platform::http;

// The proxy is cleared so that requests go straight to the test's own servers.
http::Client Direct() {
  http::ClientConfig c;
  c.Proxy = nullptr;
  return http::Client(c);
}

struct RegistryCase {
  std::string Name;
  std::string Suffix;  // after the registry's scheme, host and port
};

// Three forms of registry URL that must lead to the same request target. In the last one
// "/api/v1?x=1" has to give way to "/endpoint/search", query included.
std::vector<RegistryCase> RegistryCases() {
  return {{"no path", ""}, {"a path of its own", "/api"}, {"a path and a query", "/api/v1?x=1"}};
}

BRINMOR_CO_TEST(ServerSearchTest, RegistryIsSearchedAtTheRootOfItsHost) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto registry = fakes::AgentRegistry::Start(tasks);
  BRINMOR_CO_ASSERT_OK(registry);
  (*registry)->SetAnswer(R"([{"hostname":"app.example.test","service_ip_address":"192.0.2.4","service_port":443}])");
  const std::vector<RegistryCase> cases = RegistryCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    auto built = BuildSearchService(Direct(), (*registry)->URL() + cases[i].Suffix, "brinmor/9.9.9",
                                    platform::log::Logger());
    BRINMOR_CO_ASSERT_OK(built);
    // With a registry, Searcher is the combined searcher around the local one, so the two pointers
    // differ.
    EXPECT_NE(built->Searcher, built->Local);
    // The hosts know nothing: the registry answers.
    server::tunnels::ForwardTargetSearchOpts anything;
    auto found = co_await built->Searcher->FindTargets(Background(), anything);
    BRINMOR_CO_ASSERT_OK(found);
    BRINMOR_CO_ASSERT(found->size() == 1u);
    // The address is the answer's service_ip_address and service_port joined by a colon.
    EXPECT_EQ((*found)[0].ServiceAddress, "192.0.2.4:443");
    auto requests = (*registry)->Requests();
    // One registry serves all the cases, so its list grows to 1, 2 and then 3 requests. This also
    // shows that a search asks the registry just once.
    BRINMOR_CO_ASSERT(requests.size() == i + 1);
    EXPECT_EQ(requests.back().Target, "/endpoint/search");
    EXPECT_EQ(requests.back().Header.Get("User-Agent"), "brinmor/9.9.9");
  }
  // The registry stops first, so that the group has its work finished within the five seconds
  // allowed.
  co_await (*registry)->Stop();
  bool stopped = co_await tasks.Stop(5 * Second);
  EXPECT_TRUE(stopped);
}

// An empty URL is valid and leaves both fields on one searcher. A URL that cannot be parsed is an
// error instead; here the bracket of the IPv6 host is never closed. Calling rfind from position 0
// tests for a prefix only.
TEST(ServerSearchTest, WithoutARegistryTheHostsAloneAreSearched) {
  auto built = BuildSearchService(Direct(), "", "", platform::log::Logger());
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->Searcher, built->Local);
  auto bad = BuildSearchService(Direct(), "http://[::1", "", platform::log::Logger());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("failed to parse agent registry URL \"http://[::1\": ", 0), 0u)
      << bad.error().Message();
}

// ---- the management route ----

asio::awaitable<int> PostSearch(std::string address) {
  // Returns -1 when the request cannot be built and -2 when no response comes. Neither is an HTTP
  // status, so the caller's comparison fails and shows which step went wrong.
  auto request = http::Request::New(Background(), "POST", "http://" + address + "/search", std::string("{}"));
  if (!request) co_return -1;
  request->Header.Set("Content-Type", "application/json");
  http::Client client = Direct();
  auto response = co_await client.Do(Background(), std::move(*request));
  if (!response) co_return -2;
  auto body = co_await response->ReadBody(1 << 16);
  // No host has a tunnel: an empty list.
  if (response->StatusCode == 200) {
    // Only the first two characters are compared, so anything after the list is ignored. A body
    // that could not be read counts as empty and fails the check.
    EXPECT_EQ(body.value_or("").substr(0, 2), "[]");
  }
  co_return response->StatusCode;
}

// Runs a new management server for each setting and posts a search to it. The local searcher is
// passed both times, so EnableSearch alone decides between 200 and 404.
BRINMOR_CO_TEST(ServerSearchTest, ManagementServesSearchOnlyWhenEnabled) {
  auto ex = co_await asio::this_coro::executor;
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enable-search" : "search not enabled");
    auto control = std::make_shared<common::httpserver::Server>(common::httpserver::Config{});
    ManagementConfig config;
    // Port 0 lets the system pick a free port; the request goes to the address reported in
    // running->Addr.
    config.ListenAddress = "127.0.0.1:0";
    config.EnableSearch = enabled;
    auto local = server::tunnels::NewLocalForwardTargetSearcher(platform::log::Logger());
    common::cli::BuildInfo build;
    auto mgmt = co_await NewManagementServer(Background(), config, control, build, local);
    BRINMOR_CO_ASSERT_OK(mgmt);
    // Each round has its own task group, which is stopped with its server before the next round
    // begins.
    TaskGroup tasks(ex);
    auto running = co_await common::httpserver::testing::Start(tasks, *mgmt);
    BRINMOR_CO_ASSERT_OK(running);
    int status = co_await PostSearch(running->Addr);
    EXPECT_EQ(status, enabled ? 200 : 404);
    co_await common::httpserver::testing::Stop(tasks, *running);
  }
}

}  // namespace
}  // namespace brinmor::server
