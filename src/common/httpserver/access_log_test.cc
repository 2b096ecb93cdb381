#include "common/httpserver/access_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/httpserver/testing/server.h"
#include <nlohmann/json.hpp>
#include "common/httpserver/request_id.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::ElementsAre;
using namespace testing;  // NOLINT: this package's test helpers

asio::awaitable<void> WriteOK(platform::http::ResponseWriter& w, platform::http::Request&) { (void)co_await w.WriteString("ok"); }
asio::awaitable<void> WriteNothing(platform::http::ResponseWriter&, platform::http::Request&) { co_return; }

class OKResource : public Resource {
 public:
  platform::http::HandlerPtr Handler() override { return platform::http::MakeHandler(&WriteOK); }
};

BRINMOR_CO_TEST(AccessLogTest, LineFieldsAndOrder) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto log = std::make_shared<CaptureWriter>();
  auto s = NewServer(Config{.EnablePrometheusMetrics = true}, {.Logger = platform::log::Logger(log)});
  s->AddResource("/api", std::make_shared<OKResource>());
  s->AddHandlerFunc("/silent", &WriteNothing);
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);

  std::vector<std::pair<std::string, std::string>> headers = {{"User-Agent", "probe/1"},
                                                              {"Referer", "http://ref.example/"},
                                                              {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"},
                                                              {"Via", "1.1 proxy"}};
  auto mounted = co_await Fetch("GET", run->Url + "/api/cb?code=abc&state=xyz&keep=1&password=pw", headers);
  BRINMOR_CO_ASSERT_OK(mounted);
  auto metrics = co_await Fetch("GET", run->Url + "/metrics");
  BRINMOR_CO_ASSERT_OK(metrics);
  auto silent = co_await Fetch("GET", run->Url + "/silent");
  BRINMOR_CO_ASSERT_OK(silent);
  co_await Stop(tasks, *run);

  auto lines = log->WithMessage("accessLog");
  BRINMOR_CO_ASSERT(lines.size() == 3);
  const auto& a = lines[0];
  EXPECT_EQ(a["level"], "info");
  // Fields added during the request (request ID, then the resource's), then the formatter's.
  EXPECT_THAT(Keys(a), ElementsAre("request_id", "method", "url", "host", "remote_addr", "user_agent", "status",
                                   "size", "duration", "referer", "resolved_client_ip", "proto", "x_forwarded_for",
                                   "via"));
  EXPECT_EQ(a["request_id"], mounted->Header.Get("X-Request-Id"));
  EXPECT_EQ(a["method"], "GET");
  EXPECT_EQ(a["url"], "/api/cb?code=xxxxx&state=xxxxx&keep=1&password=xxxxx");
  EXPECT_EQ(a["host"], run->Addr);
  EXPECT_EQ(a["user_agent"], "probe/1");
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["size"], 2);
  EXPECT_TRUE(a["duration"].is_number());
  EXPECT_EQ(a["referer"], "http://ref.example/");
  EXPECT_EQ(a["resolved_client_ip"], "203.0.113.7");
  EXPECT_EQ(a["proto"], "HTTP/1.1");
  EXPECT_EQ(a["x_forwarded_for"], "203.0.113.7, 10.0.0.1");
  EXPECT_EQ(a["via"], "1.1 proxy");

  const auto& m = lines[1];
  EXPECT_THAT(Keys(m), ElementsAre("request_id", "status", "size", "duration", "referer", "resolved_client_ip", "proto",
                                   "method", "url", "user_agent", "remote_addr", "host"));
  EXPECT_EQ(m["url"], "/metrics");
  EXPECT_EQ(m["referer"], "");
  EXPECT_EQ(m["resolved_client_ip"], "127.0.0.1");

  const auto& n = lines[2];
  EXPECT_EQ(n["status"], 0);
  EXPECT_EQ(n["size"], 0);
}

// An access-log handler given with a logger is kept: the access lines go to it, and the
// server's own lines to the logger.
BRINMOR_CO_TEST(AccessLogTest, GivenLogHandlerIsKept) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto own = std::make_shared<CaptureWriter>();
  auto access = std::make_shared<CaptureWriter>();
  auto s = NewServer(Config{}, {.Logger = platform::log::Logger(own), .LogHandler = StructuredLogHandler(platform::log::Logger(access))});
  s->AddHandlerFunc("/silent", &WriteNothing);
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  auto got = co_await Fetch("GET", run->Url + "/silent");
  BRINMOR_CO_ASSERT_OK(got);
  co_await Stop(tasks, *run);
  EXPECT_EQ(access->WithMessage("accessLog").size(), 1u);
  EXPECT_TRUE(own->WithMessage("accessLog").empty());
  EXPECT_EQ(own->WithMessage("starting server").size(), 1u);
}

TEST(AccessLogTest, RedactedURL) {
  struct Case {
    std::string Url;
    std::string Want;
  };
  std::vector<Case> cases = {
      {"/cb?code=abc&state=s1", "/cb?code=xxxxx&state=xxxxx"},
      {"/p?token=t&access_token=a&id_token=i&refresh_token=r&client_secret=c", 
       "/p?token=xxxxx&access_token=xxxxx&id_token=xxxxx&refresh_token=xxxxx&client_secret=xxxxx"},
      {"/p?a=1&b=2", "/p?a=1&b=2"},
      {"/p?codes=1&code", "/p?codes=1&code"},
      {"/p?%63ode=1", "/p?%63ode=xxxxx"},
      {"http://user:secret@host/x?password=p", "http://user:xxxxx@host/x?password=xxxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto u = platform::http::URL::Parse(c.Url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(RedactedURL(*u), c.Want);
  }
}

TEST(AccessLogTest, HeaderToSnakeCase) {
  EXPECT_EQ(HeaderToSnakeCase("X-Forwarded-For"), "x_forwarded_for");
  EXPECT_EQ(HeaderToSnakeCase("X-Real-IP"), "x_real_ip");
  EXPECT_EQ(HeaderToSnakeCase("Via"), "via");
}

// Stages of a request add fields to its own logger only; a logger shared by the process (here,
// one the server's base context carries) is never changed.
BRINMOR_CO_TEST(AccessLogTest, SharedLoggerIsNeverChanged) {
  auto shared_log = std::make_shared<CaptureWriter>();
  Context base = platform::log::WithLogger(Background(), platform::log::Logger(shared_log));
  auto server = NewServer(Config{});
  server->AddResource("/api", std::make_shared<OKResource>());
  platform::http::ResponseRecorder rec;
  auto req = platform::http::NewServerRequest(base, "GET", "/api/x");
  BRINMOR_CO_ASSERT_OK(req);
  // The server's chain without the access log: the request has no logger of its own.
  platform::http::HandlerPtr chain = RequestIDMiddleware(server->Mux());
  co_await chain->ServeHTTP(rec, *req);
  EXPECT_EQ(rec.Body(), "ok");
  platform::log::FromContext(base).Info().Msg("after");
  auto lines = shared_log->Records();
  BRINMOR_CO_ASSERT(lines.size() == 1);
  EXPECT_TRUE(Keys(lines[0]).empty()) << lines[0].dump();
}

asio::awaitable<void> Throws(platform::http::ResponseWriter& w, platform::http::Request&) {
  w.WriteHeader(502);
  throw std::runtime_error("handler failed");
  co_return;
}

// A handler that fails still gets its line, and the failure goes on to the server.
BRINMOR_CO_TEST(AccessLogTest, FailingHandlerStillLogged) {
  auto log = std::make_shared<CaptureWriter>();
  platform::http::HandlerPtr h = StructuredLogHandler(platform::log::Logger(log))(RequestIDMiddleware(platform::http::MakeHandler(&Throws)));
  platform::http::ResponseRecorder rec;
  EXPECT_TRUE(co_await ServeRethrows(h, rec, "/boom"));
  auto lines = log->WithMessage("accessLog");
  BRINMOR_CO_ASSERT(lines.size() == 1);
  EXPECT_EQ(lines[0]["status"], 502);
  EXPECT_EQ(lines[0]["url"], "/boom");
  EXPECT_EQ(lines[0]["request_id"], rec.Header().Get("X-Request-Id"));
}

}  // namespace
}  // namespace brinmor::common::httpserver
