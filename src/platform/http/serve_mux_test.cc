/*
 * Exercises the multiplexer from outside, by registering handlers that report their own name and
 * the matched pattern and then serving requests into a recorder. RouteTable builds the patterns
 * most tests share, ServeVia carries one request through ServeHTTP, and the tests compare the
 * recorded code, headers and body with tables of cases. Each test builds its own multiplexer,
 * because some add patterns to it. The later tests look at registration itself: which patterns are
 * refused, and with what message.
 */
#include "platform/http/serve_mux.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/base/format.h"
#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

// Answers with its own name in "X-Handler" and the body "name|pattern|k=v,...".
asio::awaitable<void> Named(std::string name, std::vector<std::string> wildcards, ResponseWriter& w, Request& r) {
  std::string body = name + "|" + r.Pattern;
  // Values are looked up by name, so each route has to list its wildcards, in the order the
  // expected body shows them.
  for (const auto& k : wildcards) body += "|" + k + "=" + r.PathValue(k);
  w.Header().Set("X-Handler", name);
  (void)co_await w.WriteString(body);
}

HandlerPtr NamedHandler(std::string name, std::vector<std::string> wildcards = {}) {
  return MakeHandler(std::bind_front(&Named, std::move(name), std::move(wildcards)));
}

// What is kept of a response once the recorder in ServeVia is gone. The type is written
// http::Header because the member has the same name.
struct Answer {
  int Code = 0;
  http::Header Header;
  std::string Body;
};

// The arguments are taken by value: the coroutine starts only when it is run, and the frame then
// holds the multiplexer and strings for as long as it needs them.
asio::awaitable<Answer> ServeVia(std::shared_ptr<ServeMux> mux, std::string method, std::string target) {
  auto r = NewServerRequest(Background(), method, target);
  // EXPECT rather than ASSERT, since a fatal assertion expands to a plain return, which a
  // coroutine may not contain. The error text is evaluated only on failure.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  ResponseRecorder w;
  co_await mux->ServeHTTP(w, *r);
  co_return Answer{w.Code(), w.ResultHeader(), w.Body()};
}

// The table pairs patterns that compete for the same path, such as "/static/" with
// "/static/app.js" and "GET /items/{id}" with "GET /items/special", so a test can tell specificity
// from mere matching.
std::shared_ptr<ServeMux> RouteTable() {
  auto mux = std::make_shared<ServeMux>();
  struct Route {
    const char* Pattern;
    const char* Name;
    std::vector<std::string> Wildcards;
  };
  const Route routes[] = {
      {"/static/", "static-tree", {}},
      {"/static/app.js", "static-app", {}},
      {"GET /items/{id}", "get-item", {"id"}},
      {"POST /items/{id}", "post-item", {"id"}},
      {"GET /items/special", "special", {}},
      {"/files/{rest...}", "files", {"rest"}},
      {"/exact/{$}", "exact", {}},
      {"/users/{user}/keys/{key}", "user-key", {"user", "key"}},
      {"DELETE /only-delete", "only-delete", {}},
  };
  for (const auto& route : routes) {
    Status st = mux->Handle(route.Pattern, NamedHandler(route.Name, route.Wildcards));
    // Not an ASSERT, which would need a function returning void.
    EXPECT_TRUE(st.has_value()) << route.Pattern << ": " << st.error().Message();
  }
  return mux;
}

TEST(ServeMuxTest, RoutesByMostSpecificPattern) {
  auto mux = RouteTable();
  struct Case {
    const char* Name;
    const char* Method;
    const char* Target;
    int Code;
    std::string Body;  // compared when not empty
    // Compared in every case, so a row that leaves these out expects both headers to read as
    // empty.
    const char* Location = "";
    const char* Allow = "";
  };
  // Two rows differ only in where matching stops. PUT "/items/42" fits patterns of other methods,
  // so it gets 405 with HEAD added beside GET. GET "/items/" fits no pattern under any method,
  // since {id} refuses the bare slash, so it gets 404.
  const Case cases[] = {
      {"exact path beats its subtree", "GET", "/static/app.js", 200, "static-app|/static/app.js"},
      {"subtree takes what is below it", "GET", "/static/img/logo.png", 200, "static-tree|/static/"},
      {"subtree root itself", "GET", "/static/", 200, "static-tree|/static/"},
      {"subtree root without slash redirects", "GET", "/static", 301, "", "/static/"},
      {"redirect keeps the query", "GET", "/static?v=1", 301, "", "/static/?v=1"},
      {"wildcard segment", "GET", "/items/42", 200, "get-item|GET /items/{id}|id=42"},
      {"literal beats wildcard", "GET", "/items/special", 200, "special|GET /items/special"},
      {"method picks the pattern", "POST", "/items/42", 200, "post-item|POST /items/{id}|id=42"},
      {"escaped slash stays in one segment", "GET", "/items/a%2Fb", 200, "get-item|GET /items/{id}|id=a/b"},
      {"two wildcards", "GET", "/users/ann/keys/k1", 200, "user-key|/users/{user}/keys/{key}|user=ann|key=k1"},
      {"rest wildcard", "GET", "/files/a/b/c.txt", 200, "files|/files/{rest...}|rest=a/b/c.txt"},
      {"rest wildcard may be empty", "GET", "/files/", 200, "files|/files/{rest...}|rest="},
      {"{$} matches its path", "GET", "/exact/", 200, "exact|/exact/{$}"},
      {"{$} does not match below", "GET", "/exact/more", 404, "404 page not found\n"},
      {"{$} root redirects without slash", "GET", "/exact", 301, "", "/exact/"},
      {"other method only", "PUT", "/items/42", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"other method only, no GET", "GET", "/only-delete", 405, "", "", "DELETE"},
      {"no pattern", "GET", "/nothing", 404, "404 page not found\n"},
      {"one wildcard never matches a trailing slash", "GET", "/items/", 404, ""},
      {"double slash redirects to the clean path", "GET", "/static//app.js", 301, "", "/static/app.js"},
      {"dot segments redirect", "GET", "/static/../items/7?x=y", 301, "", "/items/7?x=y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = RunCoroutine(ServeVia(mux, c.Method, c.Target));
    EXPECT_EQ(a.Code, c.Code);
    // Redirect rows leave the body empty and are judged by code and Location.
    if (!c.Body.empty()) {
      EXPECT_EQ(a.Body, c.Body);
    }
    EXPECT_EQ(a.Header.Get("Location"), c.Location);
    EXPECT_EQ(a.Header.Get("Allow"), c.Allow);
  }
}

// Pins the full fallback answer, trailing newline included; "nosniff" tells browsers to keep to
// the declared type.
TEST(ServeMuxTest, NotFoundIsPlainText) {
  auto mux = RouteTable();
  Answer a = RunCoroutine(ServeVia(mux, "GET", "/nothing"));
  EXPECT_EQ(a.Code, 404);
  EXPECT_EQ(a.Body, "404 page not found\n");
  EXPECT_EQ(a.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMuxTest, HeadIsServedByGet) {
  auto mux = RouteTable();
  // The table has no HEAD pattern, so the GET one has to accept the method.
  Answer a = RunCoroutine(ServeVia(mux, "HEAD", "/items/9"));
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Header.Get("X-Handler"), "get-item");
  // HEAD for every item would overlap "GET /items/special" with neither more specific.
  EXPECT_FALSE(mux->Handle("HEAD /items/{id}", NamedHandler("head-item")).has_value());

  // Without that literal, an explicit HEAD pattern is more specific than GET.
  auto small = std::make_shared<ServeMux>();
  ASSERT_TRUE(small->Handle("GET /items/{id}", NamedHandler("get-item")).has_value());
  // Same path, narrower method: the comparison yields more specific, so registration succeeds.
  ASSERT_TRUE(small->Handle("HEAD /items/{id}", NamedHandler("head-item")).has_value());
  // Both patterns match HEAD and the narrower one wins; the GET request below shows that the HEAD
  // pattern takes nothing else.
  EXPECT_EQ(RunCoroutine(ServeVia(small, "HEAD", "/items/9")).Header.Get("X-Handler"), "head-item");
  EXPECT_EQ(RunCoroutine(ServeVia(small, "GET", "/items/9")).Header.Get("X-Handler"), "get-item");
}

TEST(ServeMuxTest, RootCatchesWhatNothingElseTakes) {
  auto mux = RouteTable();
  // "/" is wider than every pattern in the table, so it conflicts with none; "/{$}" is in turn
  // narrower than "/".
  ASSERT_TRUE(mux->Handle("/", NamedHandler("root")).has_value());
  ASSERT_TRUE(mux->Handle("/{$}", NamedHandler("home")).has_value());
  struct Case {
    const char* Target;
    const char* Handler;
  };
  // In the plain table "/nothing" and "/exact/more" are answered 404. None of these paths may be
  // redirected, although "/" also matches each of them with a slash added.
  for (const Case& c : {Case{"/nothing", "root"}, Case{"/", "home"}, Case{"/exact/more", "root"},
                        Case{"/static/x", "static-tree"}}) {
    SCOPED_TRACE(c.Target);
    Answer a = RunCoroutine(ServeVia(mux, "GET", c.Target));
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Header.Get("X-Handler"), c.Handler);
  }
  // With a catch-all, a method other patterns refuse falls through to it.
  Answer a = RunCoroutine(ServeVia(mux, "PUT", "/items/1"));
  // The search for allowed methods runs only when no pattern matches, so the 405 that PUT gets
  // from the plain table does not arise here.
  EXPECT_EQ(a.Header.Get("X-Handler"), "root");
}

TEST(ServeMuxTest, ReportsThePatternThatWouldServe) {
  auto mux = RouteTable();
  struct Case {
    const char* Method;
    const char* Target;
    const char* Pattern;
  };
  // For redirects the pattern is the one behind the destination, and for 405 and 404 it is empty.
  const Case cases[] = {
      {"GET", "/items/1", "GET /items/{id}"},
      {"HEAD", "/items/1", "GET /items/{id}"},
      {"GET", "/static", "/static/"},                 // the redirect's destination
      {"GET", "/static//app.js", "/static/app.js"},  // the clean path's pattern
      {"PUT", "/items/1", ""},                        // 405
      {"GET", "/nothing", ""},                        // 404
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    auto r = NewServerRequest(Background(), c.Method, c.Target);
    ASSERT_TRUE(r.has_value());
    auto route = mux->Handler(*r);
    EXPECT_EQ(route.Pattern, c.Pattern);
    // Holds for the rows with an empty pattern too: callers may invoke the handler without a null
    // check.
    EXPECT_NE(route.Handler, nullptr);
  }
}

TEST(ServeMuxTest, RefusesDuplicateConflictingAndMalformedPatterns) {
  auto mux = RouteTable();
  struct Case {
    const char* Pattern;
    const char* Message;
  };
  // Conflict messages name the new pattern first, then the first registered one it clashes with.
  // "GET /static/{file}" is simply narrower than "/static/" and passes it, but against
  // "/static/app.js" its method is narrower and its path wider. Wildcard names do not count, so
  // {name} equals {id}. The unclean path needs its method to be refused, as a pattern without one
  // may serve CONNECT.
  const Case cases[] = {
      {"/static/", "pattern \"/static/\" conflicts with pattern \"/static/\": they match the same requests"},
      {"GET /items/{name}",
       "pattern \"GET /items/{name}\" conflicts with pattern \"GET /items/{id}\": they match the same requests"},
      {"GET /static/{file}",
       "pattern \"GET /static/{file}\" conflicts with pattern \"/static/app.js\": both match some requests, and "
       "neither is more specific"},
      {"", "parsing \"\": empty pattern"},
      {"static", "parsing \"static\": host/path missing /"},
      {"example.com/x", "parsing \"example.com/x\": patterns with a host are not supported"},
      {"/a/{x}/{x}", "parsing \"/a/{x}/{x}\": duplicate wildcard name \"x\""},
      {"/a/{rest...}/b", "parsing \"/a/{rest...}/b\": {...} wildcard not at end"},
      {"/a/{$}/b", "parsing \"/a/{$}/b\": {$} not at end"},
      {"/a/x{y}", "parsing \"/a/x{y}\": bad wildcard segment (must start with '{')"},
      {"/a/{1x}", "parsing \"/a/{1x}\": bad wildcard name \"1x\""},
      {"GET /a/../b", "parsing \"GET /a/../b\": non-CONNECT pattern with unclean path can never match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pattern);
    Status st = mux->Handle(c.Pattern, NamedHandler("x"));
    // Fatal, because the next line reads an error that exists only if registration failed.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.Message);
  }
  // The table still routes as before.
  Answer a = RunCoroutine(ServeVia(mux, "GET", "/static/app.js"));
  EXPECT_EQ(a.Header.Get("X-Handler"), "static-app");
  // A nil handler is refused too.
  EXPECT_FALSE(mux->Handle("/new", nullptr).has_value());
}

// Two patterns conflict when some request matches both and neither is more specific, segment by
// segment and by method; either order of registration finds it.
TEST(ServeMuxTest, PatternsConflictWhenNeitherIsMoreSpecific) {
  // A false Conflict covers two outcomes, patterns that share no request and patterns of which one
  // is narrower; both register.
  struct Case {
    const char* First;
    const char* Second;
    bool Conflict;
  };
  // In "/a/{x}/c" with "/a/b/d" the second segment is wider, but the third is disjoint and
  // decides. In "/a/{x}/c/" with "/a/b/{y...}" the second segment is wider and the third narrower,
  // which makes an overlap.
  const Case cases[] = {
      {"/a/{x}/c", "/a/b/{y}", true},  // both match /a/b/c
      {"/a/{x}/{y}", "/a/b/c", false},
      {"/a/{x}/c", "/a/b/c", false},
      {"/a/{x}/c", "/a/b/d", false},   // nothing matches both
      {"/a/{x...}", "/a/b/{y}", false},
      {"/a/{x}/c/", "/a/b/{y...}", true},  // both match /a/b/c/
      {"/a/{$}", "/a/{x}", false},     // a wildcard never matches the trailing slash
      {"GET /a/{x}", "/a/b", true},    // the method is narrower, the path wider
      {"GET /a/b", "/a/{x}", false},
      {"HEAD /a/{x}", "GET /a/b", true},
      {"POST /a/{x}", "GET /a/b", false},
  };
  for (const Case& c : cases) {
    // Handle compares the new pattern with the old, so reversing the order runs the mirrored
    // branches of the comparison, which must agree.
    for (bool reversed : {false, true}) {
      const char* first = reversed ? c.Second : c.First;
      const char* second = reversed ? c.First : c.Second;
      SCOPED_TRACE(std::string(first) + " then " + second);
      // A fresh multiplexer for each order, so the only possible clash is between these two
      // patterns.
      ServeMux mux;
      ASSERT_TRUE(mux.Handle(first, NamedHandler("first")).has_value());
      Status st = mux.Handle(second, NamedHandler("second"));
      if (!c.Conflict) {
        EXPECT_TRUE(st.has_value()) << st.error().Message();
        continue;
      }
      ASSERT_FALSE(st.has_value());
      // The pattern being added comes first in the message, hence second before first.
      EXPECT_EQ(st.error().Message(), Sprintf("pattern %q conflicts with pattern %q: both match some requests, and "
                                              "neither is more specific",
                                              second, first));
    }
  }
}

}  // namespace
}  // namespace brinmor::platform::http
