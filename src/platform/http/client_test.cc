/*
 * Exercises the HTTP client against in-process servers: proxy choice, redirects, request editing,
 * timeouts, pooling, JSON helpers, CONNECT tunnels and certificate checks. Handlers such as
 * Describe echo what arrived, so a test can compare one string to learn which method, headers and
 * body reached the server. The coroutine tests follow one path: a TaskGroup on the test's
 * executor, a server started in it, a Client, the calls, then a shutdown that waits for the group.
 * Counters and logs are held by shared_ptr, so they live as long as the handler or callback that
 * writes them. The ProxyConfig tests need no server, but one of them changes process-wide
 * environment variables.
 */
#include "platform/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/json.h"
#include "platform/http/proxy.h"
#include "platform/http/testing/server.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::DirectClient;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::Signal;
using testing::StartServer;
using testing::Stop;
using testing::WriteText;

TEST(ProxyConfigTest, PicksTheProxyBySchemeAndNoProxy) {
  ProxyConfig cfg{"proxy.test:3128", "https://secure.proxy:8443",
                  "internal.example, .corp.example, *.wild.example, 10.0.0.0/8, 192.0.2.7, other.example:8080"};
  struct Case {
    const char* Url;
    const char* Proxy;  // empty: direct
  };
  const Case cases[] = {
      {"http://api.example.com/x", "http://proxy.test:3128"},
      {"https://api.example.com/x", "https://secure.proxy:8443"},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1/", ""},
      {"http://[::1]:80/", ""},
      {"http://internal.example/", ""},
      {"http://a.internal.example/", ""},
      {"http://corp.example/", "http://proxy.test:3128"},  // ".corp.example" leaves the domain itself
      {"http://x.corp.example/", ""},
      {"http://x.wild.example/", ""},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.test:3128"},
      {"http://192.0.2.7:9000/", ""},
      {"http://other.example:8080/", ""},
      {"http://other.example:9090/", "http://proxy.test:3128"},
      {"ftp://api.example.com/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto u = URL::Parse(c.Url);
    ASSERT_TRUE(u.has_value());
    auto p = cfg.ProxyFor(*u);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    // There are two layers here: p itself fails on an error, while *p is an optional that may hold
    // no proxy.
    EXPECT_EQ(*p ? (*p)->String() : "", c.Proxy);
  }
  // A lone * sends every host direct, even with an HTTP proxy set.
  ProxyConfig all{"http://p:1", "", "*"};
  auto u = URL::Parse("http://anything.example/");
  ASSERT_TRUE(u.has_value());
  auto p = all.ProxyFor(*u);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
}

// Both spellings of the http variable are set to different values, so the result shows which one
// wins; the other two exist only in lower case and must be picked up as the fallback. HTTPS_PROXY
// and NO_PROXY are unset first, because a value inherited from the shell would take precedence.
TEST(ProxyConfigTest, ReadsUpperCaseThenLowerCaseVariables) {
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  ::unsetenv("HTTPS_PROXY");
  ::setenv("https_proxy", "http://lower-secure:2", 1);
  ::setenv("no_proxy", "skip.example", 1);
  ::unsetenv("NO_PROXY");
  ProxyConfig cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.HTTPProxy, "http://upper:1");
  EXPECT_EQ(cfg.HTTPSProxy, "http://lower-secure:2");
  EXPECT_EQ(cfg.NoProxy, "skip.example");
  // The environment belongs to the whole process, so the variables are removed again for later
  // tests. The checks above are EXPECT, which carries on after a failure, so this line is still
  // reached.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) ::unsetenv(v);
}

// Answers with what it saw of the request.
asio::awaitable<void> Describe(ResponseWriter& w, Request& r) {
  // Reads up to 1 MiB. A failed read is not dropped: its message takes the place of the body text,
  // so a comparing test shows the cause.
  auto body = co_await r.ReadBody(1 << 20);
  std::string tls = r.TLS ? Sprintf("tls=%s,%t", r.TLS->Version, r.TLS->HandshakeComplete) : "plain";
  (void)co_await w.WriteString(Sprintf("%s %s ua=%s %s body=%s", r.Method, r.URL.RequestURI(), r.Header.Get("User-Agent"),
                                       tls, body ? *body : body.error().Message()));
}

// Paths other than the three redirecting ones, /target included, fall through to Describe, so the
// final answer tells with which method and body the client arrived.
asio::awaitable<void> Redirects(ResponseWriter& w, Request& r) {
  if (r.URL.Path == "/loop") {
    co_await Redirect(w, r, "/loop", 302);
  } else if (r.URL.Path == "/moved") {
    co_await Redirect(w, r, "/target?from=moved", 301);
  } else if (r.URL.Path == "/keep") {
    co_await Redirect(w, r, "/target", 307);
  } else {
    co_await Describe(w, r);
  }
}

BRINMOR_CO_TEST(ClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&Redirects));
  BRINMOR_CO_ASSERT_OK(s);

  // By default a redirect is the answer.
  Client plain(DirectClient());
  auto resp = co_await plain.Get(Background(), s->Url + "/moved");
  BRINMOR_CO_ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 301);
  EXPECT_EQ(resp->Header.Get("Location"), "/target?from=moved");
  resp->Body->Close();

  ClientConfig follow_cfg = DirectClient();
  follow_cfg.MaxRedirects = 3;
  follow_cfg.UserAgent = "brinmor-test/1";
  Client follow(follow_cfg);
  struct Case {
    const char* Method;
    const char* Path;
    std::optional<std::string> Body;
    std::string Want;
  };
  // The 301 turns the POST into a GET and drops its body "x", while the 307 repeats method and
  // body, so "kept" arrives at /target. The query in the Location survives the hop.
  const Case cases[] = {
      {"GET", "/moved", std::nullopt, "GET /target?from=moved ua=brinmor-test/1 plain body="},
      {"POST", "/moved", std::string("x"), "GET /target?from=moved ua=brinmor-test/1 plain body="},
      {"POST", "/keep", std::string("kept"), "POST /target ua=brinmor-test/1 plain body=kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    auto req = Request::New(Background(), c.Method, s->Url + c.Path, c.Body);
    BRINMOR_CO_ASSERT_OK(req);
    auto r = co_await follow.Do(Background(), std::move(*req));
    BRINMOR_CO_ASSERT_OK(r);
    EXPECT_EQ(r->StatusCode, 200);
    auto body = co_await r->ReadBody(1024);
    BRINMOR_CO_ASSERT_OK(body);
    EXPECT_EQ(*body, c.Want);
  }
  // /loop redirects to itself, so only the limit of 3 ends the call. The caller then gets an
  // error, not the last 302 answer.
  auto loop = co_await follow.Get(Background(), s->Url + "/loop");
  BRINMOR_CO_ASSERT(!loop.has_value());
  EXPECT_EQ(loop.error().Message(), Sprintf("Get \"%s/loop\": stopped after 3 redirects", s->Url));

  // A request's own User-Agent wins over the client's.
  auto req = Request::New(Background(), "GET", s->Url + "/ua");
  BRINMOR_CO_ASSERT_OK(req);
  req->Header.Set("User-Agent", "own/2");
  auto ua = co_await follow.Do(Background(), std::move(*req));
  BRINMOR_CO_ASSERT_OK(ua);
  auto ua_body = co_await ua->ReadBody(1024);
  BRINMOR_CO_ASSERT_OK(ua_body);
  EXPECT_THAT(*ua_body, HasSubstr("ua=own/2 "));
  co_await Stop(*s, &tasks);
}

// seen counts the requests that reach the server, redirect hops included, whereas CountingEditor
// counts its runs on the client; comparing the two shows when the editor ran. It is the first
// parameter so that bind_front can fix it and leave the plain handler signature.
asio::awaitable<void> EchoAuthorization(std::shared_ptr<std::atomic<int>> seen, ResponseWriter& w, Request& r) {
  ++*seen;
  if (r.URL.Path == "/moved") {
    co_await Redirect(w, r, "/target", 302);
    co_return;
  }
  (void)co_await w.WriteString(r.URL.Path + " " + r.Header.Get("Authorization"));
}

// Counts its calls and sets the count as the credential; fails once the count passes limit.
asio::awaitable<Status> CountingEditor(std::shared_ptr<int> calls, int limit, Context, Request* r) {
  // Counting comes before the limit check, so the refused call is counted too: with a limit of 2,
  // the third call leaves 3.
  ++*calls;
  if (*calls > limit) co_return Error("no more credentials");
  r->Header.Set("Authorization", Sprintf("Bearer n%d", *calls));
  co_return Ok();
}

BRINMOR_CO_TEST(ClientTest, EditRequestRunsOncePerCallBeforeSending) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  ServerConfig cfg;
  auto seen = std::make_shared<std::atomic<int>>(0);
  cfg.Handler = MakeHandler(std::bind_front(&EchoAuthorization, seen));
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  auto calls = std::make_shared<int>(0);
  ClientConfig ccfg = DirectClient();
  ccfg.MaxRedirects = 2;
  // The limit of 2 is used up by the two cases in the table, so the later call for /b is the third
  // and gets the error.
  ccfg.EditRequest = std::bind_front(&CountingEditor, calls, 2);
  Client client(ccfg);
  struct Case {
    const char* Path;
    std::string Want;
  };
  // Once per call: a redirect on the same host keeps the first edit.
  const Case cases[] = {{"/a", "/a Bearer n1"}, {"/moved", "/target Bearer n2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto r = co_await client.Get(Background(), s->Url + c.Path);
    BRINMOR_CO_ASSERT_OK(r);
    auto body = co_await r->ReadBody(1024);
    BRINMOR_CO_ASSERT_OK(body);
    EXPECT_EQ(*body, c.Want);
  }
  // A failing edit ends the call before anything is sent.
  auto failed = co_await client.Get(Background(), s->Url + "/b");
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().Message(), Sprintf("Get \"%s/b\": no more credentials", s->Url));
  // Both counts are 3 for different reasons: the editor ran for /a, /moved and /b but not for the
  // hop to /target, and the server saw nothing of /b.
  EXPECT_EQ(*calls, 3);
  EXPECT_EQ(seen->load(), 3);  // /a, /moved and /target
  co_await Stop(*s, &tasks);
}

// Sends the head and a first piece of body, then holds the response open until the request's
// context ends. Without the flush the piece might stay in a buffer, and the client would run out
// of time waiting for the head instead of the body.
asio::awaitable<void> WaitForCancel(ResponseWriter& w, Request& r) {
  (void)co_await w.WriteString("partial");
  (void)co_await w.Flush();
  (void)co_await WaitDone(r.Context());
}

BRINMOR_CO_TEST(ClientTest, TimeoutAndContextBoundTheExchange) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&WaitForCancel));
  BRINMOR_CO_ASSERT_OK(s);
  ClientConfig ccfg = DirectClient();
  // Room for the head on a slow (sanitizer) build; the body never ends, so the timeout ends it.
  ccfg.Timeout = Second;
  Client client(ccfg);
  // The header comes in time; the timeout still bounds reading the body.
  auto resp = co_await client.Get(Background(), s->Url + "/slow");
  BRINMOR_CO_ASSERT_OK(resp);
  // The 7 bytes of "partial" do not make this a success: ReadBody wants the end of the body and
  // fails when the time runs out.
  auto body = co_await resp->ReadBody(1024);
  BRINMOR_CO_ASSERT(!body.has_value());
  EXPECT_EQ(body.error().Message(), "context deadline exceeded");
  // A context that is already done fails the request before it is sent.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto gone = co_await client.Get(ctx, s->Url + "/x");
  BRINMOR_CO_ASSERT(!gone.has_value());
  EXPECT_THAT(gone.error().Message(), HasSubstr("context canceled"));
  co_await Stop(*s, &tasks);
}

BRINMOR_CO_TEST(ClientTest, RetriesOnAPooledConnectionTheServerClosed) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // Counts the connections the server accepted, which is how the test tells a reused connection
  // from a new one.
  auto news = std::make_shared<int>(0);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Describe);
  cfg.IdleTimeout = 20 * Millisecond;
  // Set from the server's state hook, so the loop below waits for the actual close instead of
  // sleeping for a guessed multiple of the 20 ms limit.
  auto closed = std::make_shared<Event>();
  cfg.OnConnState = [news, closed](const net::Conn&, ConnState st) {
    if (st == ConnState::kNew) ++*news;
    if (st == ConnState::kClosed) closed->Set();
  };
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  Client client(DirectClient());
  for (int i = 0; i < 2; ++i) {
    auto resp = co_await client.Get(Background(), s->Url + "/x");
    BRINMOR_CO_ASSERT_OK(resp);
    // The body is read to its end so that the connection can go back to the pool; otherwise the
    // second pass would have no stale connection to retry on.
    auto body = co_await resp->ReadBody(1024);
    BRINMOR_CO_ASSERT_OK(body);
    EXPECT_THAT(*body, StartsWith("GET /x"));
    // Past the idle limit the server closes the pooled connection; the client notices on its
    // next request and sends it again on a new one.
    if (i == 0) BRINMOR_CO_ASSERT_OK(co_await closed->Wait(Background()));
  }
  // One connection for each pass: the first was closed as idle, the second was opened for the
  // retry.
  EXPECT_EQ(*news, 2);
  co_await Stop(*s, &tasks);
}

// Takes client and url by value, because a coroutine does not extend the life of what a reference
// parameter points to, and callers pass temporaries such as s->Url + "/b". A failed Get is
// returned at once; otherwise up to 1024 bytes of body are read.
asio::awaitable<Result<std::string>> GetText(Client client, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(auto resp, co_await client.Get(Background(), url));
  co_return co_await resp.ReadBody(1024);
}

BRINMOR_CO_TEST(ClientTest, PooledConnectionsServeTasksOnOtherExecutors) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto news = std::make_shared<int>(0);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Describe);
  cfg.OnConnState = [news](const net::Conn&, ConnState st) {
    if (st == ConnState::kNew) ++*news;
  };
  auto s = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);
  Client client(DirectClient());
  auto first = co_await GetText(client, s->Url + "/a");
  BRINMOR_CO_ASSERT_OK(first);
  // The pooled connection was made on this coroutine's executor; a task on a strand of its own
  // uses it through that executor.
  auto second = co_await asio::co_spawn(asio::make_strand(ex), GetText(client, s->Url + "/b"), asio::use_awaitable);
  BRINMOR_CO_ASSERT_OK(second);
  EXPECT_THAT(*second, StartsWith("GET /b "));
  // Still one connection after both calls: the copies of client share a pool, and the second call
  // reused the first one's connection although it ran on another strand.
  EXPECT_EQ(*news, 1);
  co_await Stop(*s, &tasks);
}

// Shared by the handler that writes the members and the test that counts them, so the two cannot
// drift apart.
constexpr int kManyKeys = 40000;

asio::awaitable<void> JSONEcho(ResponseWriter& w, Request& r) {
  auto body = co_await r.ReadBody(1 << 20);
  if (r.URL.Path == "/missing") {
    co_await WriteError(w, "no such thing", 404);
    co_return;
  }
  if (r.URL.Path == "/many") {
    // An object of kManyKeys members, "k0": 0 to "k39999": 39999.
    std::string many = "{";
    // The comma goes in front of each member but the first, which gives {"k0":0,"k1":1 and so on
    // with no trailing comma, which JSON forbids.
    for (int i = 0; i < kManyKeys; ++i) many += Sprintf("%s\"k%d\":%d", i ? "," : "", i, i);
    many += "}";
    (void)co_await w.WriteString(many);
    co_return;
  }
  // The status stays 200, so the failure the test sees comes from decoding and not from the status
  // check.
  if (r.URL.Path == "/truncated") {
    (void)co_await w.WriteString(R"({"a":)");
    co_return;
  }
  w.Header().Set("Content-Type", "application/json");
  // ordered_json keeps members in the order written, so the test can compare the whole dump as one
  // string. An empty body becomes null, since parsing an empty string would throw.
  nlohmann::ordered_json answer = {{"method", r.Method},
                                   {"accept", r.Header.Get("Accept")},
                                   {"type", r.Header.Get("Content-Type")},
                                   {"got", body && !body->empty() ? nlohmann::ordered_json::parse(*body)
                                                                  : nlohmann::ordered_json()}};
  (void)co_await w.WriteString(answer.dump());
}

BRINMOR_CO_TEST(ClientTest, JSONHelpers) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = StartServer(tasks, MakeHandler(&JSONEcho));
  BRINMOR_CO_ASSERT_OK(s);
  Client client(DirectClient());
  auto got = co_await GetJSON(Background(), client, s->Url + "/thing");
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->dump(), R"({"method":"GET","accept":"application/json","type":"","got":null})");
  // The outer list becomes an object because each element is a pair that starts with a string,
  // while {true, "x"} becomes an array. Putting b before a shows that the keys are not sorted on
  // the way.
  nlohmann::ordered_json payload = {{"b", 1}, {"a", {true, "x"}}};
  auto posted = co_await PostJSON(Background(), client, s->Url + "/thing", payload);
  BRINMOR_CO_ASSERT_OK(posted);
  EXPECT_EQ(posted->dump(),
            R"({"method":"POST","accept":"application/json","type":"application/json","got":{"b":1,"a":[true,"x"]}})");
  auto missing = co_await GetJSON(Background(), client, s->Url + "/missing");
  BRINMOR_CO_ASSERT(!missing.has_value());
  // As gives null when the error is of another kind. Through it the status and body can be checked
  // as fields, not picked out of the message.
  const StatusError* se = missing.error().As<StatusError>();
  BRINMOR_CO_ASSERT(se != nullptr);
  EXPECT_EQ(se->StatusCode, 404);
  // The handler passes the text without a newline; WriteError adds it.
  EXPECT_EQ(se->Body, "no such thing\n");
  EXPECT_EQ(missing.error().Message(), Sprintf("GET %s/missing: unexpected status 404 Not Found: no such thing\n", s->Url));

  // A large answer is decoded whole: every member, in order, with its value.
  auto many = co_await GetJSON(Background(), client, s->Url + "/many");
  BRINMOR_CO_ASSERT_OK(many);
  BRINMOR_CO_ASSERT(many->is_object());
  EXPECT_EQ(many->size(), size_t(kManyKeys));
  int i = 0;
  // Walks the members in order instead of looking up each key, and stops at the first mismatch so
  // that a broken answer gives one message, not thousands. i then stays below kManyKeys, and the
  // check after the loop fails too.
  for (const auto& [key, value] : many->items()) {
    if (key != Sprintf("k%d", i) || value != i) {
      ADD_FAILURE() << "member " << i << " is " << key << ": " << value.dump();
      break;
    }
    ++i;
  }
  EXPECT_EQ(i, kManyKeys);
  // A body that is not JSON fails with the request and the parser's account.
  auto truncated = co_await GetJSON(Background(), client, s->Url + "/truncated");
  BRINMOR_CO_ASSERT(!truncated.has_value());
  EXPECT_THAT(truncated.error().Message(), StartsWith(Sprintf("GET %s/truncated: decoding JSON: ", s->Url)));
  EXPECT_THAT(truncated.error().Message(), HasSubstr("unexpected end of input"));
  co_await Stop(*s, &tasks);
}

// A tiny forward proxy: CONNECT tunnels, and absolute-form requests answered with their request
// line (it forwards nothing).
struct ProxyLog {
  std::vector<std::string> Lines;
  // Gets an entry only when the header is present, so fewer entries than Lines would mean a
  // request without credentials.
  std::vector<std::string> Auths;
};

// Moves bytes one way until a read or write fails, then shuts only the sending side of `to`. The
// other direction can still carry what is left, so an end of stream passes through the tunnel as
// it would on a direct connection.
asio::awaitable<void> Copy(net::ConnPtr from, net::ConnPtr to) {
  uint8_t buf[16384];
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    if (!co_await to->Write(net::Bytes(buf, *n))) break;
  }
  (void)co_await to->CloseWrite();
}

asio::awaitable<void> ProxyConn(net::ConnPtr conn, std::shared_ptr<ProxyLog> log, TaskGroup* tasks) {
  auto head = co_await ReadUntil(conn, "\r\n\r\n");
  if (!head) co_return;
  std::string line = head->substr(0, head->find("\r\n"));
  log->Lines.push_back(line);
  // The search text begins with the CRLF of the previous line, so the name matches only at the
  // start of a header line. `at` then moves past it to the value, which runs to the next CRLF.
  if (auto at = head->find("\r\nProxy-Authorization: "); at != std::string::npos) {
    at += std::string("\r\nProxy-Authorization: ").size();
    log->Auths.push_back(head->substr(at, head->find("\r\n", at) - at));
  }
  if (line.starts_with("CONNECT ")) {
    std::string target = line.substr(8, line.find(' ', 8) - 8);
    auto up = co_await net::Dial(Background(), "tcp", target);
    if (!up) {
      (void)co_await WriteText(conn, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    (void)co_await WriteText(conn, "HTTP/1.1 200 Connection established\r\n\r\n");
    // One direction runs as a task while this coroutine carries the other. Run one after the
    // other, an exchange that goes back and forth, such as a TLS handshake, would stall.
    tasks->Spawn(Copy(*up, conn));
    co_await Copy(conn, *up);
    co_return;
  }
  std::string body = "via-proxy " + line;
  (void)co_await WriteText(
      conn, Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", body.size(), body));
  conn->Close();
}

asio::awaitable<void> ProxyServe(net::ListenerPtr listener, std::shared_ptr<ProxyLog> log, TaskGroup* tasks) {
  for (;;) {
    auto conn = co_await listener->Accept();
    // Closing the listener makes Accept fail, which is how this loop ends; connections already
    // spawned go on in the group.
    if (!conn) co_return;
    tasks->Spawn(ProxyConn(*conn, log, tasks));
  }
}

// A certificate for 127.0.0.1, and a client configuration that trusts it.
struct TestTLS {
  std::shared_ptr<const tls::ServerContext> Server;
  std::shared_ptr<const tls::ClientContext> Client;
};

Result<TestTLS> MakeTestTLS() {
  tls::SelfSignedOptions opts;
  opts.Subject.CommonName = "brinmor test";
  opts.IpAddresses = {net::IP::V4(127, 0, 0, 1)};
  opts.Validity = Hour;
  BRINMOR_TRY_ASSIGN(auto pair, tls::CreateSelfSigned(opts));
  auto shared = std::make_shared<const tls::KeyPair>(std::move(pair));
  tls::ServerConfig sc;
  sc.Certificates = {shared};
  TestTLS out;
  BRINMOR_TRY_ASSIGN(out.Server, tls::ServerContext::New(std::move(sc)));
  tls::ClientConfig cc;
  tls::CertPool roots;
  // A self-signed certificate is its own issuer, so the leaf itself serves as the client's root.
  roots.Add(shared->Leaf());
  cc.RootCas = roots;
  BRINMOR_TRY_ASSIGN(out.Client, tls::ClientContext::New(std::move(cc)));
  return out;
}

BRINMOR_CO_TEST(ClientTest, ThroughAConnectProxy) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto tls_config = MakeTestTLS();
  BRINMOR_CO_ASSERT_OK(tls_config);
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Describe);
  auto plain = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(plain);
  auto secure = StartServer(tasks, cfg, tls_config->Server);
  BRINMOR_CO_ASSERT_OK(secure);

  auto log = std::make_shared<ProxyLog>();
  auto proxy_listener = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(proxy_listener);
  // The proxy has a group of its own because it is stopped separately from the servers at the end.
  // Through the pointer given to ProxyServe, the group also holds the connection and tunnel tasks.
  TaskGroup proxy_tasks(ex);
  proxy_tasks.Spawn(ProxyServe(*proxy_listener, log, &proxy_tasks));
  auto proxy_url = URL::Parse("http://user:pass@" + (*proxy_listener)->Address().Address);
  BRINMOR_CO_ASSERT_OK(proxy_url);

  ClientConfig ccfg;
  ccfg.Proxy = [proxy = *proxy_url](const Request&) -> Result<std::optional<URL>> { return std::optional<URL>(proxy); };
  ccfg.TLS = tls_config->Client;
  Client client(ccfg);

  // https goes through a CONNECT tunnel, TLS end to end.
  auto resp = co_await client.Get(Background(), secure->Url + "/secret?x=1");
  BRINMOR_CO_ASSERT_OK(resp);
  auto body = co_await resp->ReadBody(1024);
  BRINMOR_CO_ASSERT_OK(body);
  EXPECT_THAT(*body, StartsWith("GET /secret?x=1 ua= tls=TLSv1.3,true"));
  BRINMOR_CO_ASSERT(resp->TLS.has_value());
  EXPECT_TRUE(resp->TLS->HandshakeComplete);

  // http goes to the proxy in absolute form.
  auto via = co_await client.Get(Background(), "http://127.0.0.1:9/page?q=1#frag");
  BRINMOR_CO_ASSERT_OK(via);
  auto via_body = co_await via->ReadBody(1024);
  BRINMOR_CO_ASSERT_OK(via_body);
  EXPECT_EQ(*via_body, "via-proxy GET http://127.0.0.1:9/page?q=1 HTTP/1.1");

  // The tunnel on its own, carrying plain HTTP.
  auto tunnel = co_await DialConnect(Background(), *proxy_url, plain->Addr);
  BRINMOR_CO_ASSERT_OK(tunnel);
  // "Connection: close" makes the server end the stream after its answer, and that end is what
  // ReadToEnd waits for.
  auto st = co_await WriteText(*tunnel, "GET /raw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(st);
  auto raw = co_await ReadToEnd(*tunnel);
  BRINMOR_CO_ASSERT_OK(raw);
  EXPECT_THAT(*raw, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*raw, HasSubstr("\r\n\r\nGET /raw ua= plain body="));

  // A target the proxy cannot reach.
  auto refused = co_await DialConnect(Background(), *proxy_url, "127.0.0.1:1");
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), "proxyconnect 127.0.0.1:1: proxy answered 502 Bad Gateway");

  // The calls ran one after another, so the order is fixed. The line for the https request shows
  // host and port only, because /secret?x=1 travels inside TLS.
  EXPECT_EQ(log->Lines, (std::vector<std::string>{"CONNECT " + secure->Addr + " HTTP/1.1",
                                                  "GET http://127.0.0.1:9/page?q=1 HTTP/1.1",
                                                  "CONNECT " + plain->Addr + " HTTP/1.1", "CONNECT 127.0.0.1:1 HTTP/1.1"}));
  // All four requests carried the credentials of the proxy URL, including the two that DialConnect
  // made without a Client.
  EXPECT_EQ(log->Auths, std::vector<std::string>(4, "Basic dXNlcjpwYXNz"));

  // Idle connections go first: a pooled tunnel can keep its two Copy loops and the secure server's
  // connection alive, and the waits below would have to sit through that.
  client.CloseIdleConnections();
  (*proxy_listener)->Close();
  // Both servers run in `tasks`, so both are shut down before that group is waited for.
  for (auto* served : {&*plain, &*secure}) {
    Status shut = co_await served->Server->Shutdown(Background());
    EXPECT_TRUE(shut.has_value());
  }
  EXPECT_TRUE(co_await tasks.Wait(5 * Second));
  EXPECT_TRUE(co_await proxy_tasks.Stop(5 * Second));
}

BRINMOR_CO_TEST(ClientTest, RefusesAnUntrustedCertificate) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto tls_config = MakeTestTLS();
  BRINMOR_CO_ASSERT_OK(tls_config);
  auto lines = std::make_shared<std::vector<std::string>>();
  ServerConfig cfg;
  cfg.Handler = MakeHandler(&Describe);
  cfg.ErrorLog = [lines](std::string_view line) { lines->emplace_back(line); };
  auto s = StartServer(tasks, cfg, tls_config->Server);
  BRINMOR_CO_ASSERT_OK(s);
  // The system's roots do not know the test certificate.
  Client client(DirectClient());
  auto resp = co_await client.Get(Background(), s->Url + "/");
  EXPECT_FALSE(resp.has_value());
  // The server is stopped before its log is read, so that the failed handshake has been logged by
  // then.
  co_await Stop(*s, &tasks);
  BRINMOR_CO_ASSERT(lines->size() == 1);
  // The client's port differs from run to run, so the comparison ends at the colon.
  EXPECT_THAT(lines->front(), StartsWith("http: TLS handshake error from 127.0.0.1:"));
}

}  // namespace
}  // namespace brinmor::platform::http
