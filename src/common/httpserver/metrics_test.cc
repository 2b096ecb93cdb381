/*
 * Checks the request metrics at three levels: the label helpers on tables of inputs, a running
 * server whose "/metrics" text is compared after a known series of requests, and the middleware
 * alone around a handler that throws. The server test depends on exact totals, so adding or
 * removing a request there changes the expected lines.
 */
#include "common/httpserver/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/httpserver/testing/server.h"
#include <nlohmann/json.hpp>
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/prometheus/text.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;  // NOLINT: this package's test helpers

// Writes exactly two bytes; the expected response size sum for "/ws" is built on that.
asio::awaitable<void> WriteOK(platform::http::ResponseWriter& w, platform::http::Request&) { (void)co_await w.WriteString("ok"); }
// Finishes without a status or a body, to reach the case where the recorded status is 0.
asio::awaitable<void> WriteNothing(platform::http::ResponseWriter&, platform::http::Request&) { co_return; }

// Both headers have to agree, so the cases leave out or change one at a time.
TEST(MetricsTest, WebsocketHandshake) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Headers;
    bool Want;
  };
  std::vector<Case> cases = {
      {"upgrade listed after keep-alive", {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}}, true},
      {"upgrade alone", {{"Upgrade", "websocket"}, {"Connection", "upgrade"}}, true},
      {"no connection header", {{"Upgrade", "websocket"}}, false},
      {"other protocol", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false},
      {"only the first connection line counts",
       {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}, {"Connection", "Upgrade"}},
       false},
      {"no upgrade header", {{"Connection", "Upgrade"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = platform::http::NewServerRequest(Background(), "GET", "/");
    ASSERT_TRUE(r.has_value());
    // Add keeps repeated names as separate lines, which the case with two Connection headers
    // needs.
    for (const auto& [k, v] : c.Headers) r->Header.Add(k, v);
    EXPECT_EQ(IsWebsocketHandshake(*r), c.Want);
  }
}

TEST(MetricsTest, MethodLabel) {
  struct Case {
    std::string Method;
    std::string Want;
  };
  // "Get" is a known method in mixed case and "PURGE" an unlisted one in proper case; they become
  // "unknown" by different branches.
  std::vector<Case> cases = {{"GET", "get"},         {"get", "get"},          {"Get", "unknown"},
                             {"PURGE", "unknown"},   {"PATCH", "patch"},      {"notify", "notify"},
                             {"CONNECT", "connect"}, {"OPTIONS", "options"},  {"", "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    EXPECT_EQ(MetricMethod(c.Method), c.Want);
  }
}

// Sends nine requests before reading the metrics: four through the client and five as raw text.
// Their routes, methods and headers are chosen so that each expected line has a total that can be
// worked out by hand.
BRINMOR_CO_TEST(MetricsTest, RequestMetricsOnTheMetricsRoute) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = NewServer(Config{.EnablePrometheusMetrics = true});
  s->AddHandlerFunc("/silent", &WriteNothing);
  s->AddHandlerFunc("/ws", &WriteOK);
  // The method in the pattern makes a POST to "/only" answer 405, and as no pattern serves that
  // request its route label is "unmatched".
  s->AddHandlerFunc("GET /only", &WriteOK);
  // The trailing slash makes the multiplexer redirect "/tree" to "/tree/".
  s->AddHandlerFunc("/tree/", &WriteOK);
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);

  struct Call {
    std::string Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
  };
  // In order these lead to 404, 200, 405 and 301.
  std::vector<Call> calls = {{"GET", "/nothing", {}},
                             {"GET", "/silent", {}},
                             {"POST", "/only", {}},
                             {"GET", "/tree", {}},
};
  for (const auto& c : calls) {
    auto r = co_await Fetch(c.Method, run->Url + c.Path, c.Headers);
    BRINMOR_CO_ASSERT_OK(r);
  }
  // The client sets Connection itself: these go out as raw requests, each answered and closed.
  std::vector<std::string> raw_requests = {
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade, close\r\n\r\n",
      "GET /ws HTTP/1.0\r\nUpgrade: websocket\r\n\r\n",
  };
  // All three go to "/silent". "get" shares its label with the client's earlier GET, making 2,
  // while "Get" and "PURGE" both fall under "unknown", making 2 as well.
  std::vector<std::string> methods = {"get", "Get", "PURGE"};
  for (const std::string& method : methods)
    raw_requests.push_back(method + " /silent HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The first "/ws" request carries both handshake headers and is labelled ws="true"; the second
  // has no Connection header and is "false". Each answers "ok", so the response size sum is 2 + 2
  // = 4.
  for (const std::string& request : raw_requests) {
    auto raw = co_await RawExchange(run->Addr, request);
    BRINMOR_CO_ASSERT_OK(raw);
    EXPECT_THAT(*raw, HasSubstr(" 200 OK")) << request;
  }

  // Has to come after all the other requests, since the body is a snapshot of the totals at this
  // moment.
  auto got = co_await Fetch("GET", run->Url + "/metrics");
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = got->Body;
  std::vector<std::string> want = {
      "# HELP quarn_net_http_requests_total Counter of HTTP requests.\n",
      "# TYPE quarn_net_http_requests_total counter\n",
      "quarn_net_http_requests_total{code=\"404\",method=\"get\",route=\"unmatched\"} 1\n",
      "quarn_net_http_requests_total{code=\"405\",method=\"post\",route=\"unmatched\"} 1\n",
      // A redirect counts under the pattern it leads to.
      "quarn_net_http_requests_total{code=\"301\",method=\"get\",route=\"/tree/\"} 1\n",
      // The handler wrote nothing: counted as 200. The raw "get" joins the client's GET.
      "quarn_net_http_requests_total{code=\"200\",method=\"get\",route=\"/silent\"} 2\n",
      "quarn_net_http_requests_total{code=\"200\",method=\"unknown\",route=\"/silent\"} 2\n",
      "quarn_net_http_request_duration_seconds_count{method=\"get\",route=\"/ws\",ws=\"true\"} 1\n",
      "quarn_net_http_request_duration_seconds_count{method=\"get\",route=\"/ws\",ws=\"false\"} 1\n",
      "quarn_net_http_request_duration_seconds_bucket{method=\"get\",route=\"/ws\",ws=\"true\",le=\"120\"} 1\n",
      "# TYPE quarn_net_http_request_duration_seconds histogram\n",
      "quarn_net_http_response_size_bytes_sum{method=\"get\",route=\"/ws\"} 4\n",
      "quarn_net_http_response_size_bytes_bucket{method=\"get\",route=\"/ws\",le=\"1e+09\"} 2\n",
      "quarn_net_http_request_size_bytes_count{method=\"get\",route=\"/silent\"} 2\n",
      "# HELP quarn_net_http_in_flight_requests Gauge of requests currently being served by the wrapped handler.\n",
      // This request itself.
      "quarn_net_http_in_flight_requests 1\n",
  };
  // Each wanted line ends in a newline, so a value of 1 can't match the start of 10. The "1e+09"
  // bucket is the last finite size bound: 100 multiplied by 10 seven times.
  for (const auto& line : want) EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_THAT(text, Not(HasSubstr("route=\"/metrics\"")));  // counted once it has been served
  co_await Stop(tasks, *run);
}

// A request whose handler fails is not counted, but the in-flight gauge comes down again.
asio::awaitable<void> Throws(platform::http::ResponseWriter&, platform::http::Request&) {
  // The co_return below is never reached, but it makes this function a coroutine, so the exception
  // surfaces where the handler is awaited and not at the call.
  throw std::runtime_error("handler failed");
  co_return;
}

// Runs without a server, so the exception can be seen coming out of the middleware itself.
BRINMOR_CO_TEST(MetricsTest, FailingHandlerIsNotCounted) {
  auto mux = std::make_shared<platform::http::ServeMux>();
  BRINMOR_CO_ASSERT_OK(mux->HandleFunc("/boom", &Throws));
  auto set = NewMetricSet(std::make_shared<platform::prometheus::Registry>());
  // The multiplexer plays both roles: it supplies the route label and serves the request.
  auto h = set->Middleware(mux, mux);
  platform::http::ResponseRecorder rec;
  // True here means the exception passed through the middleware and was not swallowed.
  EXPECT_TRUE(co_await ServeRethrows(h, rec, "/boom"));
  EXPECT_EQ(set->InFlightGauge->Value(), 0);
  auto text = platform::prometheus::GatherText(*set->Registry());
  BRINMOR_CO_ASSERT_OK(text);
  // The brace limits the check to labelled samples; HELP and TYPE lines name the metric without
  // one.
  EXPECT_THAT(*text, Not(HasSubstr("quarn_net_http_requests_total{")));
}

}  // namespace
}  // namespace brinmor::common::httpserver
