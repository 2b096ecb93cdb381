#include "common/httpserver/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/http/testing/server.h"
#include "platform/net/listen.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::MatchesRegex;
namespace phttp = platform::http;

// What the service saw of each request.
struct Seen {
  int Requests = 0;
  std::string UserAgent;
  std::optional<std::string> ContentType;
  std::string Authorization;
  std::string Body;
};

// A small JSON service: /echo answers with what it was sent, /missing with 404 and a JSON error,
// /broken with 500.
asio::awaitable<void> Service(std::shared_ptr<Seen> seen, phttp::ResponseWriter& w, phttp::Request& r) {
  ++seen->Requests;
  seen->UserAgent = r.Header.Get("User-Agent");
  seen->ContentType = r.Header.Has("Content-Type") ? std::optional(r.Header.Get("Content-Type")) : std::nullopt;
  seen->Authorization = r.Header.Get("Authorization");
  auto body = co_await r.ReadBody(1 << 20);
  seen->Body = body ? *body : "";
  w.Header().Set("Content-Type", "application/json");
  if (r.URL.Path == "/missing") {
    w.WriteHeader(404);
    (void)co_await w.WriteString(R"({"error":"no such tunnel"})");
    co_return;
  }
  if (r.URL.Path == "/broken") {
    w.WriteHeader(500);
    (void)co_await w.WriteString(R"({"error":"internal"})");
    co_return;
  }
  nlohmann::json answer = {{"method", r.Method}, {"received", nlohmann::json::parse(seen->Body, nullptr, false)}};
  (void)co_await w.WriteString(answer.dump());
}

// A running service, and the settings of API clients for it.
struct Fixture {
  std::shared_ptr<struct Seen> Seen = std::make_shared<struct Seen>();
  platform::http::testing::Served Served;

  static Result<Fixture> Start(TaskGroup& tasks) {
    Fixture f;
    BRINMOR_TRY_ASSIGN(f.Served,
                       platform::http::testing::StartServer(tasks, phttp::MakeHandler(std::bind_front(&Service, f.Seen))));
    return f;
  }

  static std::shared_ptr<ClientConfig> Config(std::string user_agent) {
    auto c = std::make_shared<ClientConfig>();
    c->Client = phttp::Client(platform::http::testing::DirectClient());
    c->UserAgent = std::move(user_agent);
    return c;
  }
};

TEST(ClientTokenTest, NamesTheClientAndAVersion) {
  EXPECT_THAT(ClientToken(), MatchesRegex("QuarnClient/[^ ]+"));
}

BRINMOR_CO_TEST(ClientTest, UserAgentAndContentType) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto f = Fixture::Start(tasks);
  BRINMOR_CO_ASSERT_OK(f);
  struct Case {
    const char* Name;
    std::string UserAgent;
    std::optional<std::string> Body;
    std::optional<std::string> ContentType;  // set by the caller
    int64_t DeclaredLength;                  // -1: unknown, kept as such
    std::string WantAgent;
    std::optional<std::string> WantType;
  };
  const Case cases[] = {
      {"two-word product, json body", "Brinmor Agent", std::string(R"({"name":"web"})"), std::nullopt, 14,
       "Brinmor Agent " + ClientToken(), "application/json"},
      {"no user agent, no body", "", std::nullopt, std::nullopt, 0, ClientToken(), std::nullopt},
      {"own content type kept", "", std::string("name=web"), "application/x-www-form-urlencoded", 8, ClientToken(),
       "application/x-www-form-urlencoded"},
      {"unknown length counts as a body", "", std::string(R"({"a":1})"), std::nullopt, -1, ClientToken(),
       "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Client client(Fixture::Config(c.UserAgent));
    auto req = phttp::Request::New(Background(), c.Body ? "POST" : "GET", f->Served.Url + "/echo", c.Body);
    BRINMOR_CO_ASSERT_OK(req);
    req->Header.Set("User-Agent", "curl/8.0");  // replaced, not kept
    if (c.ContentType) req->Header.Set("Content-Type", *c.ContentType);
    req->ContentLength = c.DeclaredLength;
    auto resp = co_await client.Request(Background(), std::move(*req));
    BRINMOR_CO_ASSERT_OK(resp);
    auto body = co_await resp->ReadBody(1 << 20);
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(f->Seen->UserAgent, c.WantAgent);
    EXPECT_EQ(f->Seen->ContentType, c.WantType);
    EXPECT_EQ(f->Seen->Body, c.Body.value_or(""));
    if (c.Body && c.WantType == "application/json") {
      auto answer = nlohmann::json::parse(body.value_or(""), nullptr, false);
      EXPECT_EQ(answer, (nlohmann::json{{"method", "POST"}, {"received", nlohmann::json::parse(*c.Body)}}));
    }
  }
  co_await platform::http::testing::Stop(f->Served, &tasks);
}

BRINMOR_CO_TEST(ClientTest, ErrorStatusesAreAnswersNotErrors) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto f = Fixture::Start(tasks);
  BRINMOR_CO_ASSERT_OK(f);
  Client client(Fixture::Config(""));
  const std::pair<std::string, int> cases[] = {{"/missing", 404}, {"/broken", 500}};
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    auto req = phttp::Request::New(Background(), "GET", f->Served.Url + path);
    BRINMOR_CO_ASSERT_OK(req);
    auto resp = co_await client.Request(Background(), std::move(*req));
    BRINMOR_CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->StatusCode, status);
    auto body = co_await resp->ReadBody(1 << 20);
    auto problem = nlohmann::json::parse(body.value_or(""), nullptr, false);
    EXPECT_TRUE(problem.contains("error")) << body.value_or("");
  }
  EXPECT_EQ(f->Seen->Requests, 2);  // no retries
  co_await platform::http::testing::Stop(f->Served, &tasks);
}

Status AddToken(phttp::Request& r) {
  // The modifier runs after the client's own headers are set.
  if (!r.Header.Get("User-Agent").starts_with("Brinmor ")) return Error("user agent not set yet");
  r.Header.Set("Authorization", "Bearer abc");
  return Ok();
}

inline constexpr Sentinel kNoToken{"no token available"};
Status RefuseToken(phttp::Request&) { return Error(kNoToken); }

BRINMOR_CO_TEST(ClientTest, RequestModifier) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto f = Fixture::Start(tasks);
  BRINMOR_CO_ASSERT_OK(f);
  auto config = Fixture::Config("Brinmor");
  config->RequestModifier = &AddToken;
  Client client(config);
  auto req = phttp::Request::New(Background(), "GET", f->Served.Url + "/echo");
  BRINMOR_CO_ASSERT_OK(req);
  auto resp = co_await client.Request(Background(), std::move(*req));
  BRINMOR_CO_ASSERT_OK(resp);
  EXPECT_EQ(f->Seen->Authorization, "Bearer abc");

  config->RequestModifier = &RefuseToken;
  req = phttp::Request::New(Background(), "GET", f->Served.Url + "/echo");
  BRINMOR_CO_ASSERT_OK(req);
  resp = co_await client.Request(Background(), std::move(*req));
  BRINMOR_CO_ASSERT(!resp.has_value());
  EXPECT_TRUE(resp.error().Is(kNoToken)) << resp.error().Message();
  EXPECT_EQ(f->Seen->Requests, 1);  // the refused request was never sent
  co_await platform::http::testing::Stop(f->Served, &tasks);
}

BRINMOR_CO_TEST(ClientTest, SendingErrorsAreReturned) {
  auto ex = co_await asio::this_coro::executor;
  // A port that was free a moment ago: nothing listens there now.
  auto listener = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  std::string url = "http://" + (*listener)->Address().Address + "/echo";
  (void)(*listener)->Close();
  Client client(Fixture::Config(""));
  auto req = phttp::Request::New(Background(), "GET", url);
  BRINMOR_CO_ASSERT_OK(req);
  auto resp = co_await client.Request(Background(), std::move(*req));
  EXPECT_FALSE(resp.has_value());
}

TEST(ClientTest, ResolveRelativeRequestPath) {
  Client without(Fixture::Config(""));
  auto r = without.ResolveRelativeRequestPath("/v1/tunnels");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no base url configured for client");

  auto config = Fixture::Config("");
  config->BaseURL = *phttp::URL::Parse("https://api.example.test/v1/");
  Client client(config);
  struct Case {
    const char* Path;
    const char* Want;
  };
  const Case cases[] = {
      {"tunnels?page=2", "https://api.example.test/v1/tunnels?page=2"},
      {"/health", "https://api.example.test/health"},
      {"../v2/agents", "https://api.example.test/v2/agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto u = client.ResolveRelativeRequestPath(c.Path);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->String(), c.Want);
  }

  const std::string bad = "%zz";
  auto parse = phttp::URL::Parse(bad);
  ASSERT_FALSE(parse.has_value());
  auto failed = client.ResolveRelativeRequestPath(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), parse.error().Message());
}

}  // namespace
}  // namespace brinmor::common::httpserver
