/*
 * Checks the proxy in three layers: the header rewrite as a plain function call, Status against
 * canned RPC answers, and whole HTTP requests through a test server. In the last, FetchInto sends
 * the request in a task of its own, and in the test with a reachable plug-in the body takes the
 * stream from StreamTaker and answers as the plug-in. The task reports through a string and an
 * event, and the string is read only after the event is set.
 */
#include "agent/plugins/extension_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/plugins/plugins_testing.h"
#include "auth/authctx.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/client.h"
#include "platform/http/testing/server.h"
#include "platform/http/url.h"
#include "plugin/protocol/conn.h"

namespace brinmor::agent::plugins {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
namespace pnet = platform::net;
namespace protocol = plugin::protocol;

// Gives each plug-in an exit event that nothing here sets, so it counts as running throughout the
// test.
RunningPlugin EchoPlugin(std::shared_ptr<testing::FakeRPC> rpc) {
  return RunningPlugin{"echo-plugin", std::move(rpc), std::make_shared<Event>()};
}

// A console request as the extension route hands it on: its target as received, and its URL
// with the route's prefix cut off.
phttp::Request ConsoleRequest(Context ctx, std::string target, std::string path_after_route) {
  phttp::Request r(std::move(ctx));
  r.RequestURI = target;
  auto url = phttp::URL::ParseRequestURI(path_after_route);
  if (url) r.URL = *url;
  r.Host = "127.0.0.1:4444";
  return r;
}

TEST(ExtensionRewriteTest, CredentialsAndForwardingFieldsNeverReachThePlugin) {
  struct Case {
    const char* Name;
    // No value and an empty value differ: the first puts no principal into the context, the second
    // puts an empty one there. Neither may produce a header.
    std::optional<std::string> Principal;  // in the request's context
    std::string Target;
    std::string Path;        // after the route
    std::string Principal_;  // the header the plug-in gets; empty: none
    std::string Prefix;      // X-Forwarded-Prefix; empty: none
    std::string Query;
  };
  // The prefix is what the target has in front of the path: /extensions/t1/ui/app.js less
  // /ui/app.js gives /extensions/t1. Where the target does not end with the path, or equals it, no
  // prefix header is expected.
  const std::vector<Case> cases = {
      {"signed in, below the route", "alice@example.com", "/extensions/t1/ui/app.js", "/ui/app.js",
       "alice@example.com", "/extensions/t1", ""},
      {"a query stays out of the prefix", "alice@example.com", "/extensions/t1/api/items?limit=5&x=%2F",
       "/api/items?limit=5&x=%2F", "alice@example.com", "/extensions/t1", "limit=5&x=%2F"},
      {"no principal in the context", std::nullopt, "/extensions/t1/", "/", "", "/extensions/t1", ""},
      {"an empty principal", "", "/extensions/t1/", "/", "", "/extensions/t1", ""},
      {"an escaped path", std::nullopt, "/extensions/t1/a%20b", "/a%20b", "", "/extensions/t1", ""},
      {"a target that does not end with the path", std::nullopt, "/elsewhere", "/ui/", "", "", ""},
      {"nothing cut off", std::nullopt, "/ui/", "/ui/", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Context ctx = Background();
    if (c.Principal) ctx = auth::ContextWithAuthenticatedPrincipal(ctx, *c.Principal);
    phttp::Request in = ConsoleRequest(ctx, c.Target, c.Path);
    in.Header.Add("Cookie", "session=secret");
    in.Header.Add("Authorization", "Bearer token");
    in.Header.Add("Proxy-Authorization", "Basic cHJveHk=");
    in.Header.Add("Forwarded", "for=198.51.100.1");
    in.Header.Add("X-Forwarded-For", "198.51.100.1");
    // Added with its lower-case name kept, to show that the forwarding fields are matched without
    // regard to case.
    in.Header.AddRaw("x-forwarded-host", "console.example");
    in.Header.Add("X-Forwarded-Anything", "yes");
    // Sent by the client with another value than the context holds. It has to go in each case, and
    // is replaced only when the context has a non-empty principal.
    in.Header.Add("X-Brinmor-Principal", "mallory@example.com");
    in.Header.Add("Accept", "text/html");
    // out starts as a full copy; in stays unchanged and supplies the context, target and path.
    phttp::Request out = in;
    RewriteExtensionRequest(out, in);
    EXPECT_EQ(out.URL.Scheme, "http");
    EXPECT_EQ(out.URL.Host, "plugin");
    EXPECT_EQ(out.Host, "plugin");
    EXPECT_EQ(out.URL.RawQuery, c.Query);
    std::vector<std::string> names;
    for (const auto& [name, value] : out.Header) names.push_back(phttp::CanonicalHeaderKey(name) + "=" + value);
    std::vector<std::string> want = {"Accept=text/html"};
    if (!c.Principal_.empty()) want.push_back("X-Brinmor-Principal=" + c.Principal_);
    if (!c.Prefix.empty()) want.push_back("X-Forwarded-Prefix=" + c.Prefix);
    // Compares the whole list in order, so a field that slips through fails the case without being
    // named here. Accept is there to show that other fields pass.
    EXPECT_EQ(names, want);
  }
}

// The extension's status, as the plug-in answers it.
BRINMOR_CO_TEST(ExtensionStatusTest, TheAnswerBecomesTheStatus) {
  struct Case {
    const char* Name;
    Result<protocol::ExtensionStatusResponse> Answer;
    std::string Want;   // the status as JSON text
    std::string Error;  // instead; "..." at the end: a cause follows
  };
  auto answer = [](std::string json, std::string error) {
    protocol::ExtensionStatusResponse r;
    r.set_status_json(std::move(json));
    r.set_error(std::move(error));
    return Result<protocol::ExtensionStatusResponse>(r);
  };
  std::vector<Case> cases;
  cases.push_back({"nothing said", answer("", ""), R"({"Status":"OK"})", ""});
  cases.push_back({"an object", answer(R"({"queued":3,"ok":true})", ""), R"({"queued":3,"ok":true})", ""});
  cases.push_back({"a bare value", answer("[1,\"two\",null]", ""), "[1,\"two\",null]", ""});
  cases.push_back({"its own error wins over a value", answer(R"({"queued":3})", "queue is stuck"), "",
                   "queue is stuck"});
  cases.push_back({"a value that is not JSON", answer("{oops", ""), "",
                   "plugin echo-plugin: decode extension status: ..."});
  cases.push_back({"a failed call", Result<protocol::ExtensionStatusResponse>(Error("unavailable")), "",
                   "plugin echo-plugin: extension status: unavailable"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto rpc = std::make_shared<testing::FakeRPC>();
    Result<protocol::ExtensionStatusResponse> canned = c.Answer;
    std::string asked;
    // asked is captured by reference, which holds because the hook runs while Status is awaited
    // below, in the same scope. canned is copied into the hook.
    rpc->ExtStatus = [canned, &asked](const protocol::ExtensionStatusRequest& req) {
      asked = req.instance_id();
      return canned;
    };
    ExtensionProxy proxy(EchoPlugin(rpc), "i-7");
    Result<nlohmann::ordered_json> status = co_await proxy.Status(Background());
    EXPECT_EQ(asked, "i-7");
    if (c.Error.empty()) {
      BRINMOR_CO_ASSERT_OK(status);
      // ordered_json keeps the keys as received, so "queued" stays in front of "ok" in the dumped
      // text.
      EXPECT_EQ(status->dump(), c.Want);
    } else {
      BRINMOR_CO_ASSERT(!status.has_value());
      EXPECT_TRUE(plugin::manifest::testing::MessageMatches(status.error().Message(), c.Error))
          << status.error().Message();
    }
  }
}

// Reads an HTTP request head from conn.
asio::awaitable<std::string> ReadHead(pnet::ConnPtr conn) {
  // Reads until the blank line that ends a request head. A single Read may bring only part of it,
  // so the search covers all the text gathered so far. An early end returns that text with the
  // reason, as in "GET /<reason>".
  std::string got;
  uint8_t buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    Result<size_t> n = co_await conn->Read(buf);
    if (!n) co_return got + "<" + n.error().Message() + ">";
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

asio::awaitable<void> FetchInto(phttp::Client client, std::string url, std::string* out, std::shared_ptr<Event> done) {
  // Bounds the fetch, so an unanswered request ends as "<reason>" in *out instead of hanging the
  // test.
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  Result<phttp::Response> resp = co_await client.Get(ctx, url);
  if (!resp) {
    *out = "<" + resp.error().Message() + ">";
  } else {
    Result<std::string> body = co_await resp->ReadBody(1024);
    *out = std::to_string(resp->StatusCode) + " " + (body ? *body : body.error().Message());
  }
  cancel();
  // Set on success and failure alike, after *out is written.
  done->Set();
}

// A request through the proxy travels over a stream to the plug-in, with the extension's header;
// the idle stream is kept, and closing idle connections ends it.
BRINMOR_CO_TEST(ExtensionProxyTest, RequestsTravelOverStreamsToThePlugin) {
  auto ex = co_await asio::this_coro::executor;
  auto rpc = std::make_shared<testing::FakeRPC>();
  auto streams = std::make_shared<testing::StreamTaker>();
  rpc->Stream = [streams]() -> Result<std::shared_ptr<protocol::ClientFrameStream>> { return streams->Open(); };
  auto proxy = std::make_shared<ExtensionProxy>(EchoPlugin(rpc), "i-1");
  TaskGroup tasks(ex);
  auto served = phttp::testing::StartServer(tasks, proxy->Handler());
  BRINMOR_CO_ASSERT_OK(served);
  std::string answer;
  auto done = std::make_shared<Event>();
  // Runs as a task because the answer has to come from this same coroutine further down; awaiting
  // the fetch here would wait for a reply that nobody writes.
  tasks.Spawn(FetchInto(phttp::Client(phttp::testing::DirectClient()), served->Url + "/ui/?tab=1", &answer, done));

  std::shared_ptr<testing::FakeServerStream> end = co_await testing::StreamTaker::Next(streams, brinmor::testing::Bounded());
  BRINMOR_CO_ASSERT(end != nullptr);
  // The header frame is read by hand, and New then presents the rest of the stream as a
  // connection.
  Result<protocol::ConnFrame> first = co_await end->Recv();
  BRINMOR_CO_ASSERT(first.has_value() && first->has_open());
  const protocol::ConnOpen& open = first->open();
  EXPECT_EQ(open.instance_id(), "i-1");
  EXPECT_EQ(open.target(), quarn::brinmor::plugin::v1::CONN_TARGET_EXTENSION);
  EXPECT_EQ(open.local_network(), "plugin");
  EXPECT_EQ(open.local_addr(), "i-1/extension");
  EXPECT_EQ(open.remote_network(), "plugin");
  EXPECT_EQ(open.remote_addr(), "agent-management");
  EXPECT_FALSE(open.has_tls());
  protocol::Hooks hooks;
  hooks.CloseSend = [end] { end->Finish(); };
  protocol::ConnPtr plugin_conn = protocol::New(ex, end, open, std::move(hooks));
  std::string head = co_await ReadHead(plugin_conn);
  // The path and query arrive unchanged, and the Host is the fixed name set by the rewrite, not
  // the test server's address.
  EXPECT_THAT(head, ::testing::StartsWith("GET /ui/?tab=1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("Host: plugin\r\n"));
  // Content-Length tells the client where the body ends, so the stream need not close and can go
  // back to the idle ones.
  BRINMOR_CO_ASSERT((co_await plugin_conn->Write(pnet::AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))).has_value());
  BRINMOR_CO_ASSERT((co_await done->Wait(brinmor::testing::Bounded())).has_value());
  EXPECT_EQ(answer, "200 ok");

  proxy->CloseIdleConnections();
  // The stream ends here although the plug-in's side has not closed it, so it is the proxy that
  // let it go.
  BRINMOR_CO_ASSERT((co_await plugin_conn->PeerClosed().Wait(brinmor::testing::Bounded())).has_value());
  plugin_conn->Close();
  co_await phttp::testing::Stop(*served, &tasks);
}

// A plug-in that cannot be reached gets the proxy's failure answer.
BRINMOR_CO_TEST(ExtensionProxyTest, AnUnreachablePluginIsABadGateway) {
  auto ex = co_await asio::this_coro::executor;
  auto rpc = std::make_shared<testing::FakeRPC>();  // opens no streams
  auto proxy = std::make_shared<ExtensionProxy>(EchoPlugin(rpc), "i-1");
  TaskGroup tasks(ex);
  auto served = phttp::testing::StartServer(tasks, proxy->Handler());
  BRINMOR_CO_ASSERT_OK(served);
  std::string answer;
  auto done = std::make_shared<Event>();
  tasks.Spawn(FetchInto(phttp::Client(phttp::testing::DirectClient()), served->Url + "/", &answer, done));
  BRINMOR_CO_ASSERT((co_await done->Wait(brinmor::testing::Bounded())).has_value());
  // Only the status code is fixed; the text after it is the proxy's and is not compared.
  EXPECT_THAT(answer, ::testing::StartsWith("502 "));
  co_await phttp::testing::Stop(*served, &tasks);
}

}  // namespace
}  // namespace brinmor::agent::plugins
