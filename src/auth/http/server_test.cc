/*
 * Exercises server-wide authentication from three sides. Some tests start a real server and talk
 * to it over connections, some apply the option to a server that never listens and read its error
 * or its log, and some push single requests through a middleware in memory. In the server tests
 * the order is the same: build the server, await the option from WithServerAuth on it, then start
 * or shut it down. The fake issuers and the started servers run in a TaskGroup owned by the test
 * and are stopped before the test ends.
 */
#include "auth/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/http/testing/serve.h"
#include "auth/http/testing/users_file.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/proxy.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::http {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;
namespace phttp = platform::http;
namespace plog = platform::log;
namespace nhttp = common::httpserver;
using platform::log::testing::CaptureWriter;

using testing::UsersFile;

// Makes the guard's outcome visible in the body: a request with a principal set answers for
// example "principal=alice", one without answers "anonymous". The flag decides this, not an empty
// name.
asio::awaitable<void> WritePrincipal(phttp::ResponseWriter& w, phttp::Request& r) {
  std::pair<std::string, bool> principal = auth::AuthenticatedPrincipalFromContext(r.Context());
  std::string text = principal.second ? "principal=" + principal.first : std::string("anonymous");
  (void)co_await w.WriteString(std::move(text));
}

// Builds the raw bytes of one connection. The PROXY line has to come before the request line,
// since it describes the connection and is no part of HTTP. The authorization text goes in
// unchanged, so it must already carry its scheme.
std::string Exchange(std::string_view source, std::string_view authorization) {
  return "PROXY TCP4 " + std::string(source) + " 127.0.0.1 5555 80\r\nGET /who HTTP/1.1\r\nHost: x\r\nAuthorization: " +
         std::string(authorization) + "\r\nConnection: close\r\n\r\n";
}

// Basic authentication behind PROXY headers: the throttle counts the header's source.
asio::awaitable<void> BasicBehindProxyHeaders(std::string users_file) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // Without this setting the PROXY line would not be taken as the source of the client's address,
  // and the two clients could not be told apart.
  auto server = nhttp::NewServer(nhttp::Config{.EnableProxyProtocol = true});
  server->AddHandlerFunc("/who", &WritePrincipal);
  http::ServerConfig config;
  config.BasicAuthConfig.HTPasswdFile = users_file;
  // Matches the number of wrong attempts in the loop below; a higher limit would leave the address
  // unlocked when the right password is tried.
  config.BasicAuthConfig.Throttle.MaxFailures = 2;
  ServerOption option = WithServerAuth(config);
  // The option does its work when awaited, not when created, and its failure comes back as a
  // Status. It has to succeed before the server is started.
  Status applied = co_await option(Background(), server);
  BRINMOR_CO_ASSERT_OK(applied);
  auto run = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(run);

  const std::string wrong = phttp::BasicAuth("alice", "guess");
  const std::string right = phttp::BasicAuth("alice", "secret");
  // Both wrong attempts still get 401, including the second one that reaches the limit. The lock
  // shows from the next request on.
  for (int i = 0; i < 2; ++i) {
    auto refused = co_await common::httpserver::testing::RawExchange(run->Addr, Exchange("203.0.113.7", wrong));
    BRINMOR_CO_ASSERT_OK(refused);
    EXPECT_THAT(*refused, HasSubstr("HTTP/1.1 401 Unauthorized"));
    EXPECT_THAT(*refused, HasSubstr("Www-Authenticate: Basic realm=\"Quarn Brinmor\""));
  }
  // The password is right this time, so a 429 can only come from the lock: valid credentials do
  // not lift it.
  auto locked = co_await common::httpserver::testing::RawExchange(run->Addr, Exchange("203.0.113.7", right));
  BRINMOR_CO_ASSERT_OK(locked);
  EXPECT_THAT(*locked, HasSubstr("HTTP/1.1 429 Too Many Requests"));
  // The section sets only MaxFailures, so these 300 seconds are the wait that applies when no
  // other is configured.
  EXPECT_THAT(*locked, HasSubstr("Retry-After: 300"));
  // Another client behind the same proxy connection address is not locked.
  auto other = co_await common::httpserver::testing::RawExchange(run->Addr, Exchange("203.0.113.8", right));
  BRINMOR_CO_ASSERT_OK(other);
  EXPECT_THAT(*other, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(*other, HasSubstr("principal=alice"));
  // The server was started in tasks, so it is stopped while that group is still alive.
  co_await common::httpserver::testing::Stop(tasks, *run);
}

// The users file is removed with its UsersFile, so the value stays in this frame while the
// coroutine, which gets only the path, runs.
TEST(WithServerAuth, BasicThrottleKeysOnTheProxyHeadersSource) {
  UsersFile users;
  RunCoroutine(BasicBehindProxyHeaders(users.Path()));
}

// Covers the two ends of the option: a section with nothing in it applies and guards nothing, and
// a section with an unusable type returns an error instead of a guard.
BRINMOR_CO_TEST(WithServerAuth, OpenSectionAndOneThatCannotBeBuilt) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // An empty section leaves the server open.
  auto open = nhttp::NewServer(nhttp::Config{});
  open->AddHandlerFunc("/who", &WritePrincipal);
  ServerOption none = WithServerAuth(http::ServerConfig{});
  Status applied = co_await none(Background(), open);
  BRINMOR_CO_ASSERT_OK(applied);
  auto run = co_await common::httpserver::testing::Start(tasks, open);
  BRINMOR_CO_ASSERT_OK(run);
  auto got = co_await common::httpserver::testing::Fetch("GET", run->Url + "/who");
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "anonymous");
  co_await common::httpserver::testing::Stop(tasks, *run);

  // A section that cannot be built is that surface's error, logged once, and not the end of the
  // process.
  auto log = std::make_shared<CaptureWriter>();
  // The server gets its own logger, so the record made by the failing option can be read back from
  // the capture.
  auto failing = nhttp::NewServer(nhttp::Config{}, nhttp::Options{.Logger = plog::Logger(log)});
  http::ServerConfig bad;
  // The accepted name is "basic" in lower case; the capital letter is enough to make the type
  // unknown.
  bad.Type = "Basic";
  ServerOption option = WithServerAuth(bad);
  Status st = co_await option(Background(), failing);
  BRINMOR_CO_ASSERT(!st.has_value());
  // The returned error joins the context and the reason in one text. The log record below keeps
  // them apart, with the context as its message, ending in a full stop, and the reason alone in
  // the "error" field.
  EXPECT_EQ(st.error().Message(),
            "error creating auth handler: unknown auth type \"Basic\" — use one of: github, basic, hmac, jwt, oidc");
  auto lines = log->WithMessage("error creating auth handler.");
  // Exactly one record is required, which also makes the access to lines[0] below valid.
  BRINMOR_CO_ASSERT(lines.size() == 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "unknown auth type \"Basic\" — use one of: github, basic, hmac, jwt, oidc");
}

// One listen address combined with one auth section, and how many plain HTTP warnings applying
// that section must log.
struct WarningCase {
  std::string Name;
  std::string Listen;
  http::ServerConfig Config;
  size_t Warnings;
};

// Holds the cases that need no file on disk. Those for basic authentication need a users file and
// are added in Warnings.
std::vector<WarningCase> WarningCases() {
  http::ServerConfig hmac;
  hmac.HMACAuthConfig.SharedKey = common::util::NewMaskedString("k");
  // Copied after the key is set, so the two sections differ only in AllowInsecureHTTP and the
  // missing warning can be put down to that flag.
  http::ServerConfig hmac_allowed = hmac;
  hmac_allowed.HMACAuthConfig.AllowInsecureHTTP = true;
  http::ServerConfig jwt;
  jwt.JWTAuthConfig.Issuer = "http://127.0.0.1:9";
  jwt.JWTAuthConfig.Audiences = {"api"};
  http::ServerConfig github;
  github.GitHubAuthConfig.ClientID = "app";
  // The host part decides for HMAC. An empty host as in ":8080" means every interface and warns,
  // and a name other than localhost warns too, while a wholly empty address gives nothing to judge
  // and stays quiet. The JWT, GitHub and open sections stay quiet even on ":8080".
  return {
      {"hmac on every interface", ":8080", hmac, 1},
      {"hmac on a public address", "192.0.2.10:8080", hmac, 1},
      {"hmac on a name", "example.com:80", hmac, 1},
      {"hmac on loopback", "127.0.0.1:8080", hmac, 0},
      {"hmac on IPv6 loopback", "[::1]:8080", hmac, 0},
      {"hmac on localhost", "localhost:8080", hmac, 0},
      {"hmac allowed by its section", ":8080", hmac_allowed, 0},
      {"no listen address yet", "", hmac, 0},
      {"jwt is not warned about", ":8080", jwt, 0},
      {"github is not warned about", ":8080", github, 0},
      {"open surface", ":8080", {}, 0},
  };
}

// Applies each section to a server that is never started, which is enough because the warning is
// logged while the option runs.
asio::awaitable<void> Warnings(std::string users_file) {
  std::vector<WarningCase> cases = WarningCases();
  http::ServerConfig basic;
  basic.BasicAuthConfig.HTPasswdFile = users_file;
  http::ServerConfig basic_allowed = basic;
  basic_allowed.BasicAuthConfig.AllowInsecureHTTP = true;
  cases.push_back({"basic on every interface", "0.0.0.0:8080", basic, 1});
  cases.push_back({"basic allowed by its section", "0.0.0.0:8080", basic_allowed, 0});
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new capture for each case keeps the warnings of earlier cases out of the count.
    auto log = std::make_shared<CaptureWriter>();
    auto server = nhttp::NewServer(nhttp::Config{.ListenAddress = c.Listen}, nhttp::Options{.Logger = plog::Logger(log)});
    ServerOption option = WithServerAuth(c.Config);
    Status st = co_await option(Background(), server);
    BRINMOR_CO_ASSERT_OK(st);
    size_t warnings = 0;
    // Only records with both this level and this opening text count, so other lines the server
    // logs do not disturb the result. The exact number is compared, so a warning logged twice
    // fails as well as a missing one.
    for (const json& line : log->Records())
      if (line["level"] == "warn" && line["message"].get<std::string>().starts_with("authentication over plain HTTP"))
        ++warnings;
    EXPECT_EQ(warnings, c.Warnings);
  }
}

TEST(WithServerAuth, WarnsOncePerBasicOrHMACSurfaceOnPlainHTTPBeyondLoopback) {
  UsersFile users;
  RunCoroutine(Warnings(users.Path()));
}

// The two issuers differ in algorithm and key id. A token from the second one must pass although
// the first configuration in the list cannot accept it.
BRINMOR_CO_TEST(OAuth2ValidatorHandler, AnyConfiguredIssuer) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto first = test::fakes::Issuer::Start(tasks, platform::jose::Algorithm::RS256, "a");
  BRINMOR_CO_ASSERT_OK(first);
  auto second = test::fakes::Issuer::Start(tasks, platform::jose::Algorithm::ES384, "b");
  BRINMOR_CO_ASSERT_OK(second);
  oidc::ValidatorConfig one;
  one.Issuer = (*first)->URL();
  one.Audiences = {"api"};
  oidc::ValidatorConfig two;
  two.Issuer = (*second)->URL();
  two.Audiences = {"api"};
  oidc::ValidatorOptions options;
  // The same options go into each validator built in this test, including the one built directly
  // further down, so their error texts can be compared.
  options.Client = test::fakes::LoopbackClient();
  auto middleware = OAuth2ValidatorHandler({one, two}, options);
  BRINMOR_CO_ASSERT_OK(middleware);
  // An empty list is not a construction error. The cases below show what it yields: a middleware
  // that refuses even a well-signed token.
  auto none = OAuth2ValidatorHandler({}, options);
  BRINMOR_CO_ASSERT_OK(none);

  json claims = {{"sub", "bob"}, {"aud", "api"}};
  const std::string by_second = *(*second)->Sign("b", claims);
  // Signed with the same good key as the other token, so the audience is the only reason to refuse
  // it.
  json elsewhere = {{"sub", "bob"}, {"aud", "other"}};
  const std::string wrong_audience = *(*second)->Sign("b", elsewhere);

  // Middleware points into the results held above, which must outlive the cases. Cookie is the
  // whole field value, name included, and an empty Authorization or Cookie means that the field is
  // not sent.
  struct Case {
    std::string Name;
    nhttp::Middleware* Middleware;
    std::string Authorization;
    std::string Cookie;
    int Code;
  };
  std::vector<Case> cases;
  cases.push_back({"token of the second issuer", &*middleware, "Bearer " + by_second, "", 200});
  cases.push_back({"in the auth_token cookie", &*middleware, "", "auth_token=" + by_second, 200});
  // The header's token is refused and the cookie's token is good, so a 401 shows that the cookie
  // is no second chance once a header is present.
  cases.push_back({"cookie not read beside a header", &*middleware, "Bearer " + wrong_audience,
                   "auth_token=" + by_second, 401});
  cases.push_back({"no token", &*middleware, "", "", 401});
  cases.push_back({"no issuers, no token", &*none, "", "", 401});
  cases.push_back({"no issuers, a good token", &*none, "Bearer " + by_second, "", 401});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = testing::NewRequest(Background(), c.Authorization, c.Cookie);
    BRINMOR_CO_ASSERT_OK(r);
    testing::Answer a = co_await testing::Serve(*c.Middleware, *r);
    EXPECT_EQ(a.Code, c.Code);
    // A refused request never reaches the recording handler, so there is a principal to compare
    // only after a 200.
    if (c.Code == 200) {
      EXPECT_EQ(a.Principal, "bob");
    }
  }

  // The first configuration that cannot be built is the error, unchanged.
  oidc::ValidatorConfig broken = one;
  broken.SignatureAlgorithm = "XX999";
  // Building the same broken configuration alone gives the expected text, so the test need not
  // spell out the validator's own message.
  auto direct = oidc::NewValidatorFromConfigWithOptions(broken, options);
  BRINMOR_CO_ASSERT(!direct.has_value());
  // The broken entry stands between two good ones: neither a good one before it nor one after it
  // may hide the failure.
  auto refused = OAuth2ValidatorHandler({two, broken, one}, options);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), direct.error().Message());
  co_await (*first)->Stop();
  co_await (*second)->Stop();
}

// An issuer that also serves the OAuth2 endpoints a cookie login uses.
Result<std::unique_ptr<test::fakes::Issuer>> StartOAuth2Issuer(TaskGroup& tasks) {
  BRINMOR_TRY_ASSIGN(auto issuer, test::fakes::Issuer::Start(tasks, platform::jose::Algorithm::RS256, "k"));
  // A failure here returns the error instead of the issuer, so a caller that gets a value can rely
  // on the OAuth2 endpoints being there.
  BRINMOR_TRY(issuer->ServeOAuth2());
  return issuer;
}

// A cookie login section against the issuer, with its client "console".
http::ServerConfig CookieLoginSection(std::string issuer, std::string redirect, std::string login, std::string logout) {
  http::ServerConfig config;
  config.OIDCAuthConfig.URL = std::move(issuer);
  config.OIDCAuthConfig.ClientID = "console";
  config.OIDCAuthConfig.RedirectURI = std::move(redirect);
  config.OIDCAuthConfig.LoginPath = std::move(login);
  config.OIDCAuthConfig.LogoutPath = std::move(logout);
  return config;
}

// The cookie login's routes are mounted beside the guard.
BRINMOR_CO_TEST(WithServerAuth, MountsTheCookieLoginsRoutes) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto issuer = StartOAuth2Issuer(tasks);
  BRINMOR_CO_ASSERT_OK(issuer);
  auto server = nhttp::NewServer(nhttp::Config{});
  // Added before the option is applied, and still guarded by it, as the last request of this test
  // shows.
  server->AddHandlerFunc("/who", &WritePrincipal);
  // Only the path of the redirect address matters to the routes: "/auth/callback" is mounted on
  // the test server although the address names another port.
  http::ServerConfig config = CookieLoginSection((*issuer)->URL(), "http://127.0.0.1:9/auth/callback", "/sign-in",
                                                "/sign-out");
  http::Options options;
  options.OIDCClient = test::fakes::LoopbackClient();
  ServerOption option = WithServerAuth(config, options);
  Status applied = co_await option(Background(), server);
  BRINMOR_CO_ASSERT_OK(applied);
  auto run = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(run);

  auto start = co_await common::httpserver::testing::Fetch("GET", run->Url + "/sign-in");
  BRINMOR_CO_ASSERT_OK(start);
  EXPECT_EQ(start->Status, 302);
  EXPECT_TRUE(start->Header.Get("Location").starts_with((*issuer)->URL())) << start->Header.Get("Location");
  // The code and state are made up, so the login cannot complete. The 400 shows that the callback
  // route is mounted and answered; a path without a route would give 404.
  auto callback = co_await common::httpserver::testing::Fetch("GET", run->Url + "/auth/callback?code=x&state=y");
  BRINMOR_CO_ASSERT_OK(callback);
  EXPECT_EQ(callback->Status, 400);
  auto logout = co_await common::httpserver::testing::Fetch("GET", run->Url + "/sign-out");
  BRINMOR_CO_ASSERT_OK(logout);
  EXPECT_EQ(logout->Status, 302);
  auto guarded = co_await common::httpserver::testing::Fetch("GET", run->Url + "/who");
  BRINMOR_CO_ASSERT_OK(guarded);
  // The guard sends a request without a login to the login path with 303, which differs from the
  // 302 that the login route itself uses towards the issuer.
  EXPECT_EQ(guarded->Status, 303);
  EXPECT_EQ(guarded->Header.Get("Location"), "/sign-in");
  co_await common::httpserver::testing::Stop(tasks, *run);
  co_await (*issuer)->Stop();
}

// The cookie login's paths come from its section: each is routed as written, or the option fails
// with the reason, and the server still initialises (before, such a path stopped the process).
struct LoginPathCase {
  std::string Name;
  std::string Login;
  std::string Redirect;
  std::string Logout;
  // Settings of the server itself, needed where a login path is to collide with a route that the
  // server adds on its own.
  nhttp::Config Server = {};
  std::string Reaches = "";  // a request target that one of the login routes serves: its own pattern
  // The full message expected from the option; empty means that the option must succeed.
  std::string Err = "";
};

// The accepted cases show escaping: a blank is reached as "%20", and escaped braces in the
// callback stay plain text instead of turning into a wildcard. The refused ones are a relative
// path, a clash with the server's metrics route, a clash between two routes of the same section,
// and a path with a double slash.
std::vector<LoginPathCase> LoginPathCases() {
  const std::string refused = "error adding auth routes: ";
  return {
      {.Name = "a blank in the login path", .Login = "/sign in", .Redirect = "http://127.0.0.1:9/cb",
       .Logout = "/out", .Reaches = "/sign%20in"},
      {.Name = "braces in the callback path", .Login = "/in", .Redirect = "http://127.0.0.1:9/cb/%7Bstate%7D",
       .Logout = "/out", .Reaches = "/cb/%7Bstate%7D"},
      {.Name = "a login path that is not absolute", .Login = "sign-in", .Redirect = "http://127.0.0.1:9/cb",
       .Logout = "/out", .Err = refused + "invalid path \"sign-in\": it does not begin with \"/\""},
      {.Name = "a logout path on the metrics route", .Login = "/in", .Redirect = "http://127.0.0.1:9/cb",
       .Logout = "/metrics", .Server = nhttp::Config{.EnablePrometheusMetrics = true},
       .Err = refused + "invalid path \"/metrics\": pattern \"/metrics\" conflicts with pattern \"/metrics\": "
                        "they match the same requests"},
      {.Name = "a callback on the login path", .Login = "/in", .Redirect = "http://127.0.0.1:9/in", .Logout = "/out",
       .Err = refused + "invalid path \"/in\": pattern \"/in\" conflicts with pattern \"/in\": they match the "
                        "same requests"},
      {.Name = "an unclean logout path", .Login = "/in", .Redirect = "http://127.0.0.1:9/cb", .Logout = "/a//b",
       .Err = refused + "invalid path \"/a//b\": it is not in clean form, so no request reaches it"},
  };
}

BRINMOR_CO_TEST(WithServerAuth, LoginPathsAreRoutedAsWrittenOrRefused) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto issuer = StartOAuth2Issuer(tasks);
  BRINMOR_CO_ASSERT_OK(issuer);
  std::vector<LoginPathCase> cases = LoginPathCases();
  for (const LoginPathCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new server for each case, because routes left by one case would conflict with those of the
    // next.
    auto server = nhttp::NewServer(c.Server);
    http::ServerConfig config = CookieLoginSection((*issuer)->URL(), c.Redirect, c.Login, c.Logout);
    http::Options options;
    options.OIDCClient = test::fakes::LoopbackClient();
    ServerOption option = WithServerAuth(config, options);
    Status applied = co_await option(Background(), server);
    // Success is mapped to an empty text, so one comparison covers the accepted and the refused
    // cases.
    EXPECT_EQ(applied.Err() ? applied.Err().Message() : "", c.Err);
    auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
    Status down = co_await server->Shutdown(ctx);  // initialises: adds the default routes
    cancel();
    // Required for the refused cases too: a failed option must leave a server that can still add
    // its own routes and shut down.
    EXPECT_TRUE(down.has_value());
    if (!c.Reaches.empty()) {
      auto req = phttp::NewServerRequest(Background(), "GET", c.Reaches);
      BRINMOR_CO_ASSERT_OK(req);
      // Asks the mux directly, without a connection. Comparing the pattern and not just finding a
      // handler rules out that a broader route caught the request.
      EXPECT_EQ(server->Mux()->Handler(*req).Pattern, c.Reaches) << "the path is routed as itself";
    }
  }
  co_await (*issuer)->Stop();
}

TEST(PlainHTTPBeyondLoopback, Addresses) {
  struct Case {
    const char* Listen;
    bool Beyond;
  };
  const Case cases[] = {{":80", true},           {"0.0.0.0:80", true},    {"[::]:80", true}, {"10.0.0.1:80", true},
                        {"127.0.0.1:80", false}, {"127.1.2.3:80", false}, {"[::1]:80", false}, {"localhost:80", false},
                        {"", false}};
  for (const Case& c : cases) EXPECT_EQ(PlainHTTPBeyondLoopback(nhttp::Config{.ListenAddress = c.Listen}), c.Beyond) << c.Listen;
}

}  // namespace
}  // namespace brinmor::auth::http
