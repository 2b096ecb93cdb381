/*
 * Checks routing, middleware order, request IDs, the PROXY-protocol front and cross-origin
 * handling by the answers a client would get. The networked tests build a server with NewServer,
 * register routes and middlewares, start it on a task group, send requests with Fetch or
 * RawExchange, and shut it down before they end. Middlewares must be in place before the start,
 * because the first Serve fixes the chain. Two tests open no listener: they call Shutdown, which
 * also initialises the server, and then ask the multiplexer which route a request would take. The
 * cross-origin tests need no server and call the origin check or the wrapped handler directly.
 * Small handlers write back what they saw of the request, so a body shows how the request arrived.
 */
#include "common/httpserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/httpserver/operational.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/net/listen.h"
#include "platform/prometheus/counter.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;  // NOLINT: this package's test helpers

// Joins the decoded path and the raw one with a bar, so one body shows both. RawPath is empty
// unless the path was sent in an encoding that Path alone could not reproduce: "/x" gives "/x|",
// while "/a%2Fb" gives "/a/b|/a%2Fb".
asio::awaitable<void> EchoPath(platform::http::ResponseWriter& w, platform::http::Request& r) {
  (void)co_await w.WriteString(r.URL.Path + "|" + r.URL.RawPath);
}

asio::awaitable<void> WriteOK(platform::http::ResponseWriter& w, platform::http::Request&) { (void)co_await w.WriteString("ok"); }

// Shows which client address the server attributes to the connection, which is what a PROXY header
// changes. Its body also differs from the "ok" of WriteOK, so a test can tell which of the two
// handlers answered.
asio::awaitable<void> WriteRemote(platform::http::ResponseWriter& w, platform::http::Request& r) {
  (void)co_await w.WriteString(r.RemoteAddr);
}

// Answers with the path it sees.
class PathResource : public Resource {
 public:
  platform::http::HandlerPtr Handler() override { return platform::http::MakeHandler(&EchoPath); }
};

using Seen = std::shared_ptr<std::vector<std::string>>;

// Records the stage before calling next, so the list reads from the outermost middleware inwards.
// The ID is looked up in the response header, so "+id" means that the request-ID middleware had
// already run when this stage was entered. The shared pointer, the name and the next handler are
// taken by value because the coroutine's frame must own them across the co_await.
asio::awaitable<void> Mark(Seen seen, std::string name, platform::http::HandlerPtr next, platform::http::ResponseWriter& w,
                           platform::http::Request& r) {
  seen->push_back(name + (w.Header().Get("X-Request-Id").empty() ? "" : "+id"));
  co_await next->ServeHTTP(w, r);
}

// Each handler built here keeps its own copy of the name and of the next handler, but shares the
// vector with the test, which reads it after the answer has arrived.
Middleware MarkMiddleware(Seen seen, std::string name) {
  return [seen, name](platform::http::HandlerPtr next) { return platform::http::MakeHandler(std::bind_front(&Mark, seen, name, next)); };
}

BRINMOR_CO_TEST(ServerTest, MountedResourceSeesThePathBelowItsPrefix) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = NewServer(Config{});
  s->AddResource("/api", std::make_shared<PathResource>());
  s->AddResource("/v2/", std::make_shared<PathResource>());
  // A resource at "/" takes whatever the other two do not match, so a path that wrongly missed its
  // prefix would show up in the body unstripped instead of as a 404.
  s->AddResource("/", std::make_shared<PathResource>());
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  struct Case {
    std::string Path;
    std::string Want;
  };
  // Both spellings of a mount serve the bare prefix and what lies below it, and the resource sees
  // at least "/". "/apix" only shares letters with "/api", not a whole segment, so it falls to the
  // "/" resource with its path intact. For "/api/a%2Fb" the prefix has to go from both forms of
  // the path, which leaves "/a/b" and "/a%2Fb".
  std::vector<Case> cases = {
      {"/api", "/|"},           {"/api/", "/|"},      {"/api/x/y", "/x/y|"}, {"/api/a%2Fb", "/a/b|/a%2Fb"},
      {"/v2", "/|"},            {"/v2/", "/|"},       {"/v2/x/y", "/x/y|"},  {"/other/p", "/other/p|"},
      {"/apix", "/apix|"},      {"/", "/|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await Fetch("GET", run->Url + c.Path);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, 200);
    EXPECT_EQ(got->Body, c.Want);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : s->Resource_map()) keys.push_back(k);
  // The map keeps the paths as they were given, so "/v2/" retains its slash, and std::map yields
  // them in sorted order, not in the order of mounting.
  EXPECT_THAT(keys, ElementsAre("/", "/api", "/v2/"));
  co_await Stop(tasks, *run);
}

BRINMOR_CO_TEST(ServerTest, MiddlewareOrder) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto seen = std::make_shared<std::vector<std::string>>();
  // Middlewares given as options come after the request-ID middleware and before those of Use.
  auto s = NewServer(Config{}, {.Middlewares = {Middleware(), MarkMiddleware(seen, "O")}});
  // The empty middleware between A and B must be skipped, as must the one in the options above;
  // neither may break the chain or shift the order around it.
  s->AddResource("/r", std::make_shared<PathResource>(),
                 {MarkMiddleware(seen, "A"), Middleware(), MarkMiddleware(seen, "B")});
  // Added after the resource, yet C runs before A and B: server-wide middlewares wrap the whole
  // multiplexer, while those given to AddResource wrap only that resource, inside it.
  s->Use({MarkMiddleware(seen, "C")});
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  auto got = co_await Fetch("GET", run->Url + "/r/x");
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->Body, "/x|");
  // The request-ID middleware runs first: every later stage sees the header.
  EXPECT_THAT(*seen, ElementsAre("O+id", "C+id", "A+id", "B+id"));

  // Emptied so that the marks of the second request are compared on their own.
  seen->clear();
  s->Use({MarkMiddleware(seen, "late")});  // after the first Serve: no effect
  got = co_await Fetch("GET", run->Url + "/r/x");
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_THAT(*seen, ElementsAre("O+id", "C+id", "A+id", "B+id"));
  co_await Stop(tasks, *run);
}

BRINMOR_CO_TEST(ServerTest, NotFoundMethodNotAllowedAndRedirects) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = NewServer(Config{.EnableStatus = true});
  // Only the subtree pattern is registered. "/tree" itself therefore has no handler and is
  // redirected to "/tree/".
  s->AddHandlerFunc("/tree/", &WriteOK);
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  struct Case {
    std::string Method;
    std::string Path;
    int Status;
    std::string Header;  // name=value expected in the answer
    std::string Body;    // expected body, when not empty
  };
  // The status route is registered for GET, which also admits HEAD, hence the Allow value in the
  // answer to POST. The path with ".." is redirected to its clean form, "/tree/b", before the
  // handler is reached. The 301 rows also rely on Fetch handing back the redirect itself and not
  // following it.
  std::vector<Case> cases = {
      {"GET", "/nothing", 404, "Content-Type=text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/status", 405, "Allow=GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/tree", 301, "Location=/tree/", ""},
      {"GET", "/tree/a/../b", 301, "Location=/tree/b", ""},
      {"GET", "/tree/x", 200, "", "ok"},
  };
  // Collects the IDs of the answers. Errors and redirects come from the router and not from a
  // registered handler, so this also shows that the request-ID middleware wraps the router.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    auto got = co_await Fetch(c.Method, run->Url + c.Path);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, c.Status);
    if (!c.Header.empty()) {
      // Splits at the first "=" only, because a value may hold another: "Content-Type=text/plain;
      // charset=utf-8" must keep "charset=utf-8" in its value.
      auto eq = c.Header.find('=');
      EXPECT_EQ(got->Header.Get(c.Header.substr(0, eq)), c.Header.substr(eq + 1));
    }
    if (!c.Body.empty()) {
      EXPECT_EQ(got->Body, c.Body);
    }
    std::string id = got->Header.Get("X-Request-Id");
    EXPECT_EQ(id.size(), 36u);
    ids.insert(id);
  }
  // A set drops duplicates, so an ID used twice would leave fewer entries than there are cases.
  EXPECT_EQ(ids.size(), cases.size());
  co_await Stop(tasks, *run);
}

BRINMOR_CO_TEST(ServerTest, EveryAnswerHasAFreshRequestID) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = NewServer(Config{});
  s->AddHandlerFunc("/x", &WriteOK);
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  // This ID is itself a well-formed version 4 UUID. If the server adopted the client's value, the
  // checks of the form below would still pass; only the comparisons with it and between the two
  // answers would fail.
  const std::string mine = "00000000-0000-4000-8000-000000000000";
  std::vector<std::pair<std::string, std::string>> own_id = {{"X-Request-ID", mine}};
  auto a = co_await Fetch("GET", run->Url + "/x", own_id);
  auto b = co_await Fetch("GET", run->Url + "/x", own_id);
  BRINMOR_CO_ASSERT_OK(a);
  BRINMOR_CO_ASSERT_OK(b);
  std::string ia = a->Header.Get("X-Request-Id"), ib = b->Header.Get("X-Request-Id");
  EXPECT_NE(ia, ib);
  EXPECT_NE(ia, mine);
  std::vector<std::string> both = {ia, ib};
  for (const std::string& id : both) {
    EXPECT_EQ(id.size(), 36u);
    // EXPECT_EQ does not end the test, so an ID of the wrong length is skipped here; otherwise the
    // fixed indexes below could read past its end.
    if (id.size() != 36u) continue;
    // Hyphens stand at 8, 13, 18 and 23, which gives groups of 8, 4, 4, 4 and 12; the other
    // characters must be lower-case hex digits. The casts are needed because the character
    // functions are undefined for negative char values.
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(id[i], '-');
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
            << id;
    }
    // In a UUID, index 14 holds the version, 4 for a random one, and index 19 begins with the
    // variant bits 10, which leaves only the digits 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  co_await Stop(tasks, *run);
}

BRINMOR_CO_TEST(ServerTest, RootResourceAnswersUnroutedPaths) {
  struct Root : RootResource {
    platform::http::ServeFunc Index() override { return &WriteOK; }
  };
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto plain = NewServer(Config{});
  auto with_root = NewServer(Config{});
  with_root->AddRootResource(std::make_shared<Root>());
  // A route of its own must win over the root resource, which would otherwise catch this path too.
  // WriteRemote is used because its body cannot be mistaken for the root's "ok".
  with_root->AddHandlerFunc("/own", &WriteRemote);
  auto r1 = co_await Start(tasks, plain);
  auto r2 = co_await Start(tasks, with_root);
  BRINMOR_CO_ASSERT_OK(r1);
  BRINMOR_CO_ASSERT_OK(r2);
  auto nothing = co_await Fetch("GET", r1->Url + "/nothing");
  auto any = co_await Fetch("GET", r2->Url + "/any/path");
  auto own = co_await Fetch("GET", r2->Url + "/own");
  BRINMOR_CO_ASSERT_OK(nothing);
  BRINMOR_CO_ASSERT_OK(any);
  BRINMOR_CO_ASSERT_OK(own);
  EXPECT_EQ(nothing->Status, 404);
  EXPECT_EQ(nothing->Body, "404 page not found\n");
  EXPECT_EQ(any->Status, 200);
  EXPECT_EQ(any->Body, "ok");
  EXPECT_NE(own->Body, "ok");
  // Both servers run in the same task group, so each is shut down by hand and the group is stopped
  // once, afterwards. The two shutdowns share a single deadline of five seconds.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  EXPECT_TRUE((co_await plain->Shutdown(ctx)).has_value());
  EXPECT_TRUE((co_await with_root->Shutdown(ctx)).has_value());
  cancel();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

BRINMOR_CO_TEST(ServerTest, ShutdownBeforeServeInitialises) {
  auto s = NewServer(Config{.EnableStatus = true, .EnableHealth = true});
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status st = co_await s->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st.has_value()) << st.Err().Message();
  // Initialised: the default routes exist.
  auto req = platform::http::NewServerRequest(Background(), "GET", "/health/live");
  // Asks the multiplexer for the matching pattern without calling the handler, so no listener is
  // needed. Before initialisation neither default route would be found here.
  EXPECT_EQ(s->Mux()->Handler(*req).Pattern, "GET /health/live");
  req = platform::http::NewServerRequest(Background(), "GET", "/status");
  EXPECT_EQ(s->Mux()->Handler(*req).Pattern, "GET /status");
}

// A path from configuration is routed exactly as written, or refused with its reason; a refused
// one leaves the server able to initialise its default routes (before, one that collided with
// them stopped the process there).
struct PathCase {
  std::string Name;
  // The type is written with its namespace because the member has the same name; an unqualified
  // Config would change its meaning within the struct.
  httpserver::Config Config = {};
  std::string Path;
  std::vector<std::string> Reaches = {};  // request targets that the path's handler serves
  std::vector<std::string> Misses = {};   // and some that it does not
  // The whole expected message; empty means that the path must be accepted.
  std::string Err = "";
  std::string Taken = "";  // registered before, when set
};

// Paths are given as configured, targets as a client sends them: "/sign in" is reached by
// "/sign%20in", and "/100%" by "/100%25". The "/status" row is accepted, unlike "/metrics" and
// "/debug", because the default route there is "GET /status". That pattern is more specific than
// the same path without a method, so the two can coexist, but a GET goes to the default route and
// misses the configured handler.
std::vector<PathCase> PathCases() {
  return {
      {.Name = "a plain path", .Path = "/login", .Reaches = {"/login"}, .Misses = {"/login/x", "/loginx", "/"}},
      {.Name = "a blank is matched as itself", .Path = "/sign in", .Reaches = {"/sign%20in"}, .Misses = {"/sign"}},
      {.Name = "braces are no wildcard", .Path = "/cb/{id}", .Reaches = {"/cb/%7Bid%7D"}, .Misses = {"/cb/7"}},
      {.Name = "a percent sign is matched as itself", .Path = "/100%", .Reaches = {"/100%25"}, .Misses = {"/100"}},
      {.Name = "a final slash matches only itself", .Path = "/auth/", .Reaches = {"/auth/"}, .Misses = {"/auth/x"}},
      {.Name = "a method is not read from it", .Path = "/GET /x", .Reaches = {"/GET%20/x"}, .Misses = {"/x"}},
      {.Name = "not absolute", .Path = "login", .Err = "invalid path \"login\": it does not begin with \"/\""},
      {.Name = "empty", .Path = "", .Err = "invalid path \"\": it does not begin with \"/\""},
      {.Name = "not clean", .Path = "/a/../b",
       .Err = "invalid path \"/a/../b\": it is not in clean form, so no request reaches it"},
      {.Name = "a doubled slash", .Path = "/a//b", .Err = "invalid path \"/a//b\": it is not in clean form, so no request reaches it"},
      {.Name = "the metrics route", .Config = Config{.EnablePrometheusMetrics = true}, .Path = "/metrics",
       .Err = "invalid path \"/metrics\": pattern \"/metrics\" conflicts with pattern \"/metrics\": they match the "
              "same requests"},
      {.Name = "the profiling resource", .Config = Config{.EnableDebug = true}, .Path = "/debug",
       .Err = "invalid path \"/debug\": pattern \"/debug\" conflicts with pattern \"/debug\": they match the same "
              "requests"},
      {.Name = "the status route", .Config = Config{.EnableStatus = true}, .Path = "/status", .Reaches = {},
       .Misses = {"/status"}},
      {.Name = "a path taken before", .Path = "/x", .Err = "invalid path \"/x\": pattern \"/x\" conflicts with "
                                                             "pattern \"/x\": they match the same requests",
       .Taken = "/x"},
  };
}

BRINMOR_CO_TEST(ServerTest, PathsFromConfigurationAreRoutedAsWrittenOrRefused) {
  std::vector<PathCase> cases = PathCases();
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = NewServer(c.Config);
    if (!c.Taken.empty()) {
      // Uses a handler object of its own, so that the lookups below could not confuse it with the
      // one under test.
      Status first = s->AddPathHandler(c.Taken, platform::http::MakeHandler(&WriteOK));
      EXPECT_TRUE(first.has_value());
    }
    // Kept in a variable because the lookups compare handler pointers: what counts is that this
    // very object was chosen, not that some handler answers "ok".
    platform::http::HandlerPtr handler = platform::http::MakeHandler(&WriteOK);
    Status added = s->AddPathHandler(c.Path, handler);
    // A collision with a default route has to be reported at this point, although the default
    // routes themselves are added only by the Shutdown below.
    EXPECT_EQ(added.Err() ? added.Err().Message() : "", c.Err);
    auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
    Status down = co_await s->Shutdown(ctx);  // initialises: adds the default routes
    cancel();
    EXPECT_TRUE(down.has_value());
    // The lookups come after initialisation, so the configured path competes with the default
    // routes as it would in service. For refused paths both lists are empty, and the check is that
    // Shutdown still succeeds.
    for (const std::string& target : c.Reaches) {
      auto req = platform::http::NewServerRequest(Background(), "GET", target);
      EXPECT_EQ(s->Mux()->Handler(*req).Handler, handler) << target;
    }
    for (const std::string& target : c.Misses) {
      auto req = platform::http::NewServerRequest(Background(), "GET", target);
      EXPECT_NE(s->Mux()->Handler(*req).Handler, handler) << target;
    }
  }
}

BRINMOR_CO_TEST(ServerTest, ProxyProtocolPolicies) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto log = std::make_shared<CaptureWriter>();
  // The policy is compared with its case, so "Optional" is unknown although "optional" is valid.
  // NewServer accepts it; the error comes from Serve.
  auto s = NewServer(Config{.EnableProxyProtocol = true, .ProxyProtocolPolicy = "Optional"},
                     {.Logger = platform::log::Logger(log)});
  s->AddHandlerFunc("/who", &WriteRemote);
  auto listener = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  // Port 0 lets the system pick a free port. The resulting address is kept for the raw connections
  // made further down, when another server serves this listener.
  std::string addr = (*listener)->Address().Address;
  // Awaited directly and not started as a task, because Serve is expected to return at once with
  // the error.
  Status st = co_await s->Serve(Background(), *listener);
  if (st.has_value()) {
    ADD_FAILURE() << "Serve accepted the policy Optional";
    co_return;
  }
  EXPECT_EQ(st.error().Message(), "unknown proxy protocol policy \"Optional\": want \"require\" or \"optional\"");
  // The refusal comes after the start has been logged but is only returned to the caller: it is
  // logged neither as a server error nor as a stop.
  EXPECT_EQ(log->WithMessage("starting server").size(), 1u);
  EXPECT_TRUE(log->WithMessage("server error").empty());
  EXPECT_TRUE(log->WithMessage("server stopped").empty());

  // The listener was left open: serve it again, now requiring a header (the empty policy).
  auto required = NewServer(Config{.EnableProxyProtocol = true, .ProxyProtocolPolicy = ""});
  required->AddHandlerFunc("/who", &WriteRemote);
  Running run = ServeOn(tasks, required, *listener);
  auto with_header = co_await RawExchange(
      addr, "PROXY TCP4 203.0.113.9 127.0.0.1 5555 80\r\nGET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(with_header);
  EXPECT_THAT(*with_header, HasSubstr("HTTP/1.1 200 OK"));
  // This is the source address and port from the PROXY line. The real peer is on the loopback
  // address, so the value can only come from the header.
  EXPECT_THAT(*with_header, HasSubstr("203.0.113.9:5555"));
  // The answer's header goes on the wire in canonical form.
  EXPECT_THAT(*with_header, HasSubstr("\r\nX-Request-Id: "));
  // The same request without a PROXY line, sent below under both policies: refused under
  // "require", answered under "optional".
  const std::string plain = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto without = co_await RawExchange(addr, plain);
  // Closed without an answer (a reset is a close too); a connection held open until the
  // client's deadline is not a refusal.
  if (without.has_value()) {
    EXPECT_EQ(*without, "");
  } else {
    EXPECT_FALSE(without.error().Is(platform::net::ErrIOTimeout)) << without.error().Message();
  }
  // Only that connection was refused: the server goes on.
  auto again = co_await RawExchange(
      addr, "PROXY TCP4 198.51.100.2 127.0.0.1 6000 80\r\nGET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(again);
  EXPECT_THAT(*again, HasSubstr("198.51.100.2:6000"));
  co_await Stop(tasks, run);

  // "optional": the header's source address when there is one, the peer's when there is none.
  auto opt = NewServer(Config{.EnableProxyProtocol = true, .ProxyProtocolPolicy = "optional"});
  opt->AddHandlerFunc("/who", &WriteRemote);
  // The first group has already been stopped together with the server before, so this server gets
  // a group of its own.
  TaskGroup tasks2(ex);
  auto run2 = co_await Start(tasks2, opt);
  BRINMOR_CO_ASSERT_OK(run2);
  auto opt_with = co_await RawExchange(
      run2->Addr, "PROXY TCP4 203.0.113.9 127.0.0.1 5555 80\r\nGET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto opt_without = co_await RawExchange(run2->Addr, plain);
  BRINMOR_CO_ASSERT_OK(opt_with);
  BRINMOR_CO_ASSERT_OK(opt_without);
  EXPECT_THAT(*opt_with, HasSubstr("203.0.113.9:5555"));
  EXPECT_THAT(*opt_without, HasSubstr("HTTP/1.1 200 OK"));
  // The blank line ends the headers, so the match ties the address to the start of the body. The
  // client's port differs from run to run and is left out.
  EXPECT_THAT(*opt_without, HasSubstr("\r\n\r\n127.0.0.1:"));
  co_await Stop(tasks2, *run2);
}

TEST(CORSTest, AllowLocalhostOrigin) {
  struct Case {
    std::string Origin;
    bool Want;
  };
  // The host is cut at its first ":" and must then equal "localhost" exactly. "localhost:3000"
  // becomes "localhost" and passes; "[::1]:3000" becomes "[" and fails, as do other spellings of
  // loopback, upper case and longer names that merely begin with "localhost". An origin that does
  // not parse, such as the one with "%zz", gives false.
  std::vector<Case> cases = {
      {"http://localhost:3000", true}, {"http://localhost", true},      {"https://localhost", true},
      {"http://127.0.0.1:3000", false}, {"http://LOCALHOST:3000", false}, {"http://[::1]:3000", false},
      {"http://localhost.example.com", false}, {"http://%zz", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Origin);
    EXPECT_EQ(CORSAllowLocalhostOrigin(c.Origin), c.Want);
  }
}

BRINMOR_CO_TEST(CORSTest, Handler) {
  auto log = std::make_shared<CaptureWriter>();
  // The wrapped handler answers "ok", so the body tells whether a request was passed on or was
  // answered by the cross-origin layer as a preflight.
  platform::http::HandlerPtr h = CORSHandler(platform::log::Logger(log), false)(platform::http::MakeHandler(&WriteOK));
  struct Case {
    std::string Name;
    std::string Method;
    std::vector<std::pair<std::string, std::string>> Headers;
    int Status;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Want;  // header values; empty value: absent
  };
  // Only OPTIONS with Access-Control-Request-Method is a preflight; it ends here with 204. A
  // refusal does not change the status: the allow headers are just missing, and the browser
  // enforces that. A DELETE from localhost therefore still reaches the handler and gets 200. Vary
  // is set even without an Origin, since a cached answer depends on that header. A requested "get"
  // is matched and returned as "GET", and 86400 is one day in seconds.
  std::vector<Case> cases = {
      {"preflight from localhost",
       "OPTIONS",
       {{"Origin", "http://localhost:3000"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "Content-Type, Authorization"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", "http://localhost:3000"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Access-Control-Allow-Headers", "content-type, authorization"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Private-Network", "true"},
        {"Access-Control-Max-Age", "86400"}}},
      {"preflight from elsewhere",
       "OPTIONS",
       {{"Origin", "http://example.com"}, {"Access-Control-Request-Method", "GET"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", ""}}},
      {"preflight for a method not allowed",
       "OPTIONS",
       {{"Origin", "http://localhost"}, {"Access-Control-Request-Method", "DELETE"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", ""}}},
      {"preflight for a header not allowed",
       "OPTIONS",
       {{"Origin", "http://localhost"}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "X-Secret"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", ""}}},
      {"actual request from localhost",
       "GET",
       {{"Origin", "http://localhost:5173"}},
       200,
       "ok",
       {{"Access-Control-Allow-Origin", "http://localhost:5173"}, {"Access-Control-Allow-Credentials", "true"},
        {"Vary", "Origin"}}},
      {"preflight without private-network access asked",
       "OPTIONS",
       {{"Origin", "http://localhost"}, {"Access-Control-Request-Method", "get"}},
       204,
       "",
       {{"Access-Control-Allow-Origin", "http://localhost"},
        {"Access-Control-Allow-Methods", "GET"},
        {"Access-Control-Allow-Headers", ""},
        {"Access-Control-Allow-Private-Network", ""}}},
      {"options without a requested method is an actual request",
       "OPTIONS",
       {{"Origin", "http://localhost"}},
       200,
       "ok",
       {{"Access-Control-Allow-Origin", "http://localhost"}, {"Access-Control-Allow-Methods", ""}}},
      {"actual request with a method not allowed",
       "DELETE",
       {{"Origin", "http://localhost"}},
       200,
       "ok",
       {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Credentials", ""}}},
      {"actual request without an origin",
       "GET",
       {},
       200,
       "ok",
       {{"Access-Control-Allow-Origin", ""}, {"Vary", "Origin"}}},
      {"actual request from elsewhere",
       "GET",
       {{"Origin", "http://127.0.0.1:5173"}},
       200,
       "ok",
       {{"Access-Control-Allow-Origin", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::http::ResponseRecorder rec;
    auto req = platform::http::NewServerRequest(Background(), c.Method, "/x");
    BRINMOR_CO_ASSERT_OK(req);
    for (const auto& [k, v] : c.Headers) req->Header.Add(k, v);
    co_await h->ServeHTTP(rec, *req);
    EXPECT_EQ(rec.Code(), c.Status);
    EXPECT_EQ(rec.Body(), c.Body);
    for (const auto& [k, v] : c.Want) EXPECT_EQ(rec.Header().Get(k), v) << k;
  }
  // The debug argument above is false, yet records are still written; they must carry the debug
  // level and the component name.
  for (const auto& l : log->Records()) {
    EXPECT_EQ(l["level"], "debug");
    EXPECT_EQ(l["component"], "cors");
  }
  // Without at least one record the loop above would check nothing and pass.
  EXPECT_FALSE(log->Records().empty());
}

}  // namespace
}  // namespace brinmor::common::httpserver
