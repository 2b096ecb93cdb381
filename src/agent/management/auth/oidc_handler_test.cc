/*
 * Runs the console login end to end against a fake provider on loopback, with in-memory requests
 * and recorders in place of a browser and server. NewEnv wires issuer, login handler, routes and a
 * gated application. Serve passes one request through a handler and lets a Browser keep its
 * session cookie. StartAtProvider and SignIn chain such requests into start, provider redirect and
 * callback, and GatedCode asks whether the middleware now lets that browser in. The session clock,
 * captured logs and served counter are shared pointers, so a test can move time and read effects
 * while the handlers hold their copies.
 */
#include "agent/management/auth/oidc_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "agent/management/auth/resource.h"
#include "agent/management/auth/session.h"
#include "auth/oidc/token_file.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/cookie.h"
#include "platform/http/recorder.h"
#include "platform/jose/base64url.h"
#include "platform/jose/jws.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/oauth2/pkce.h"
#include "test/fakes/issuer.h"

namespace brinmor::agent::management::auth {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace phttp = platform::http;
namespace plog = platform::log;
namespace oidc = brinmor::auth::oidc;
using json = nlohmann::ordered_json;
using test::fakes::Issuer;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// Exactly 32 bytes, the shortest length ValidateSessionSecret accepts. CookieCases signs with the
// same value, which is what makes its own cookies verify in the handler under test.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
constexpr char kBaseURL[] = "http://localhost:4444";
// Equals kBaseURL joined with the relative default of Setup::LoginCallback, so the two must change
// together. One test also configures it directly as an absolute callback.
constexpr char kCallbackURL[] = "http://localhost:4444/auth/provider/openid-connect/callback";

// One browser: the console's session cookie as the answers leave it.
struct Browser {
  // The bare cookie value; empty means that no Cookie header is sent. As the sole member it lets a
  // test write Browser{value} to present a cookie made elsewhere.
  std::string Session;

  // An answer without the session cookie leaves the held one in place, and the last matching line
  // wins. Max-Age and the other attributes are ignored, so an aged cookie is still sent and its
  // refusal has to come from the handler.
  void Take(const phttp::Header& h) {
    for (const std::string& line : h.Values("Set-Cookie")) {
      Result<phttp::Cookie> c = phttp::ParseSetCookie(line);
      if (c && c->Name == kSessionCookie) Session = c->Value;
    }
  }
  std::string CookieHeader() const {
    return Session.empty() ? "" : std::string(kSessionCookie) + "=" + Session;
  }
};

// Copied out of the recorder, so it outlives the request. Code stays 0 when the request could not
// be built, which matches no status a test expects.
struct Answer {
  int Code = 0;
  phttp::Header Header;
  std::string Body;
  std::string Location() const { return Header.Get("Location"); }
};

// What a test sets up differently: who the provider says signed in, and who is admitted.
struct Setup {
  // Handed to the fake issuer for the ID tokens it issues. Tests add e-mail claims here, or a
  // nonce or audience of their own to make the token unacceptable.
  json Claims = json{{"sub", "alice"}};
  // Lists the default subject, so an unchanged Setup describes a sign-in that succeeds.
  std::vector<std::string> Allowed = {"alice"};
  // Absolute: the start rebuilds it for the host the request came to.
  std::string LoginCallback = "/auth/provider/openid-connect/callback";
  // Its scheme decides whether the session cookie is Secure, and a relative LoginCallback is
  // joined to it.
  std::string BaseURL = kBaseURL;
};

// A provider, a console login over it (its routes as "/auth" sees them, and an application
// behind its middleware), the token file's folder and a clock the sessions are measured with.
struct Env {
  // Runs on the task group given to NewEnv; a test stops it before stopping that group.
  std::unique_ptr<Issuer> Idp;
  fs::path Dir;
  std::shared_ptr<OIDCHandler> Handler;
  std::shared_ptr<Resource> Routes;
  // Expects paths without the "/auth" mount point, such as "/login"; RouteTarget strips the prefix
  // from full URLs.
  phttp::HandlerPtr RouteHandler;
  phttp::HandlerPtr Gated;
  // Counts the requests that got past the middleware, which shows that a refused request did not
  // reach the application as well as being redirected.
  std::shared_ptr<int> Served = std::make_shared<int>(0);
  // Starts at the real time and then stands still until a test moves it, so an age limit can be
  // checked to the second.
  std::shared_ptr<Clock::time_point> Now = std::make_shared<Clock::time_point>(Clock::now());
  std::shared_ptr<plog::testing::CaptureWriter> Logs = std::make_shared<plog::testing::CaptureWriter>();

  // The error_code overload reports failure without throwing, as a destructor needs. It also runs
  // for a half-built Env when NewEnv returns early, so the folder is removed then too.
  ~Env() {
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  std::string TokenFile() const { return (Dir / "auth.json").string(); }
  // The count runs from the creation of the Env, so a test that repeats a refusal compares it with
  // a running total.
  size_t Logged(const std::string& message) const { return Logs->WithMessage(message).size(); }
};

// Takes the counter by value, so the coroutine frame shares ownership of it. It sets no status
// itself; a request that gets here is answered with 200, which the tests read as admitted.
asio::awaitable<void> ServeApp(std::shared_ptr<int> served, phttp::ResponseWriter& w, phttp::Request&) {
  ++*served;
  (void)co_await w.WriteString("console");
}

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart: process 812 gets "console-login-812-0", then "console-login-812-1". A process id
// can be reused, so leftovers are deleted first; an old auth.json would upset the checks that no
// token file was written.
fs::path NewDir() {
  static int next = 0;
  fs::path dir = fs::temp_directory_path() / ("console-login-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The client id and secret must match the pair NewEnv gives to RequireClient. No endpoint type is
// set, so the handler asks for the generic scopes that the first test expects as "openid
// microprofile-jwt".
oidc::ClientConfig ConfigOf(const Issuer& idp, const std::string& token_file) {
  oidc::ClientConfig config;
  config.URL = idp.URL();
  config.ClientID = "console";
  config.ClientSecret = brinmor::auth::Secret("client-secret");
  config.TokenFile = token_file;
  return config;
}

// The order matters: the issuer must be running before ConfigOf asks for its URL, and the cookie
// store and login provider must be installed before the handler serves. A failing step returns its
// error and destroys the partial Env.
Result<std::unique_ptr<Env>> NewEnv(TaskGroup& tasks, Setup setup) {
  auto env = std::make_unique<Env>();
  env->Dir = NewDir();
  BRINMOR_TRY_ASSIGN(env->Idp, Issuer::Start(tasks, platform::jose::Algorithm::RS256, "k1"));
  BRINMOR_TRY(env->Idp->ServeOAuth2());
  env->Idp->RequireClient("console", "client-secret");
  env->Idp->IssueIDTokens("k1", setup.Claims);
  HandlerOptions options;
  options.LoginPath = "/auth/login";
  options.LoginCallback = setup.LoginCallback;
  options.HomePath = "/ui";
  options.Allowed = setup.Allowed;
  // The lambda shares ownership of the time point instead of pointing into env, so advancing
  // *env->Now is seen by the handler at its next reading.
  std::shared_ptr<Clock::time_point> now = env->Now;
  options.Now = [now] { return *now; };
  oidc::ClientOptions client;
  client.HTTP = test::fakes::LoopbackClient();
  BRINMOR_TRY_ASSIGN(phttp::URL base, phttp::URL::Parse(setup.BaseURL));
  BRINMOR_TRY_ASSIGN(env->Handler,
                     NewOIDCHandler(base, std::move(options), ConfigOf(*env->Idp, env->TokenFile()), client));
  BRINMOR_TRY(env->Handler->SetLoginCookieStore(kSecret));
  BRINMOR_TRY(env->Handler->SetLoginProvider());
  BRINMOR_TRY_ASSIGN(env->Routes, NewResource(env->Handler));
  env->RouteHandler = env->Routes->Handler();
  // bind_front stores its own copy of the counter pointer and leaves the writer and request to be
  // supplied per call.
  env->Gated = env->Handler->AuthMiddleware(phttp::MakeHandler(std::bind_front(&ServeApp, env->Served)));
  return env;
}

// target as the handler sees it, with the browser's cookie; the browser keeps what it is given.
asio::awaitable<Answer> Serve(const Env& env, phttp::HandlerPtr h, std::string target, Browser* browser,
                              std::string host = "localhost:4444") {
  // The logger travels in the request's context, which is how lines logged by the handler end up
  // in env.Logs.
  Context ctx = plog::WithLogger(Background(), plog::Logger(env.Logs));
  Result<phttp::Request> req = phttp::NewServerRequest(ctx, "GET", target);
  EXPECT_TRUE(req.has_value());
  if (!req) co_return Answer{};
  // The start may rebuild an absolute callback for this host, so both halves of a sign-in have to
  // be sent with the same one.
  req->Host = host;
  req->RemoteAddr = "127.0.0.1:50000";
  // A null browser sends no cookie and keeps none; the caller then reads Set-Cookie from the
  // answer itself.
  if (browser && !browser->CookieHeader().empty()) req->Header.Set("Cookie", browser->CookieHeader());
  phttp::ResponseRecorder rec;
  co_await h->ServeHTTP(rec, *req);
  if (browser) browser->Take(rec.ResultHeader());
  co_return Answer{rec.Code(), rec.ResultHeader(), rec.Body()};
}

// The path and query of a URL, less the "/auth" the routes are mounted at.
std::string RouteTarget(const std::string& url) {
  Result<phttp::URL> u = phttp::URL::Parse(url);
  // The empty string that StartAtProvider returns on failure also ends here, whether or not it
  // parses, and the caller then fails on the status.
  if (!u || !u->Path.starts_with("/auth/")) return "/not-under-auth";
  // Five is the length of "/auth", so the slash after it stays:
  // "/auth/provider/openid-connect/callback" with query "code=c&state=s" becomes
  // "/provider/openid-connect/callback?code=c&state=s".
  return u->Path.substr(5) + (u->RawQuery.empty() ? "" : "?" + u->RawQuery);
}

// The browser starts a sign-in and follows the start's redirect to the provider; the provider's
// redirect back (the callback URL with code and state).
asio::awaitable<std::string> StartAtProvider(const Env& env, Browser* browser, std::string host = "localhost:4444") {
  // The answer also sets the session cookie that ties this browser to the pending sign-in. Without
  // keeping it, the callback would be refused as one with no session.
  Answer start = co_await Serve(env, env.RouteHandler, "/provider/openid-connect", browser, host);
  EXPECT_EQ(start.Code, 307) << start.Body;
  // A real request over loopback to the issuer's authorisation endpoint. The redirect must come
  // back unfollowed, because the callback is served in memory through Serve and not on a listening
  // port.
  Result<phttp::Response> provider = co_await test::fakes::LoopbackClient().Get(Background(), start.Location());
  EXPECT_TRUE(provider.has_value());
  if (!provider) co_return "";
  EXPECT_EQ(provider->StatusCode, 302);
  co_return provider->Header.Get("Location");
}

// A whole sign-in; the callback's answer.
asio::awaitable<Answer> SignIn(const Env& env, Browser* browser) {
  // The same Browser goes through both halves, so the callback carries the cookie that the start
  // handed out.
  const std::string back = co_await StartAtProvider(env, browser);
  co_return co_await Serve(env, env.RouteHandler, RouteTarget(back), browser);
}

// Gives 200 when the middleware lets the browser in and 307 when it does not; a redirect must also
// lead to the login page. An admitted call raises env.Served by one.
asio::awaitable<int> GatedCode(const Env& env, Browser* browser) {
  Answer a = co_await Serve(env, env.Gated, "/api/tunnels", browser);
  if (a.Code == 307) {
    EXPECT_EQ(a.Location(), "/auth/login");
  }
  co_return a.Code;
}

BRINMOR_CO_TEST(ConsoleLoginTest, ASignInOpensTheConsoleToThatBrowserAlone) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Result<std::unique_ptr<Env>> made = NewEnv(tasks, Setup{});
  BRINMOR_CO_ASSERT_OK(made);
  Env& env = **made;
  Browser first;
  EXPECT_EQ(co_await GatedCode(env, &first), 307);

  Answer back = co_await SignIn(env, &first);
  EXPECT_EQ(back.Code, 307) << back.Body;
  EXPECT_EQ(back.Location(), "/ui");
  // The provider was asked with a state, PKCE S256 and this console's callback.
  const std::vector<phttp::Values> asked = env.Idp->AuthorizeRequests();
  // Stops the test here on a wrong count, because the lines below index the first element.
  BRINMOR_CO_ASSERT(asked.size() == 1u);
  EXPECT_FALSE(asked[0].Get("state").empty());
  EXPECT_EQ(asked[0].Get("code_challenge_method"), "S256");
  EXPECT_EQ(asked[0].Get("redirect_uri"), kCallbackURL);
  EXPECT_EQ(asked[0].Get("scope"), "openid microprofile-jwt");
  const std::vector<phttp::Values> redeemed = env.Idp->TokenRequests();
  BRINMOR_CO_ASSERT(redeemed.size() == 1u);
  // Hashing the verifier sent at redemption must give the challenge sent at the start, which
  // proves that both requests belong to one PKCE exchange.
  EXPECT_EQ(platform::oauth2::S256Challenge(redeemed[0].Get("code_verifier")), asked[0].Get("code_challenge"));
  EXPECT_EQ(redeemed[0].Get("redirect_uri"), kCallbackURL);

  // The session cookie: host-only, for every path, out of scripts' reach, for a day.
  Result<phttp::Cookie> cookie = phttp::ParseSetCookie(back.Header.Get("Set-Cookie"));
  BRINMOR_CO_ASSERT_OK(cookie);
  EXPECT_EQ(cookie->Name, kSessionCookie);
  EXPECT_EQ(cookie->Domain, "");
  EXPECT_EQ(cookie->Path, "/");
  EXPECT_TRUE(cookie->HttpOnly);
  EXPECT_EQ(cookie->SameSite, phttp::SameSite::kLax);
  // Follows from the plain http base URL; the HTTPS test covers the opposite case.
  EXPECT_FALSE(cookie->Secure);
  // 24 × 60 × 60 seconds, the same limit that the session's own age is held to in the cookie test.
  EXPECT_EQ(cookie->MaxAge, 86400);

  Result<brinmor::auth::Token> saved = oidc::ResolveTokenFromFile(env.TokenFile());
  BRINMOR_CO_ASSERT_OK(saved);
  // The provider's tokens: it numbers everything it issues, the code first.
  EXPECT_EQ(saved->AccessToken.UnmaskedString(), "at-2");
  EXPECT_EQ(saved->RefreshToken.UnmaskedString(), "rt-2");
  EXPECT_EQ(saved->TokenType, "bearer");
  EXPECT_TRUE(saved->HasExpiry());

  EXPECT_EQ(co_await GatedCode(env, &first), 200);
  EXPECT_EQ(*env.Served, 1);
  Browser none;
  EXPECT_EQ(co_await GatedCode(env, &none), 307);
  // A second browser that went to the provider but never came back holds no sign-in.
  Browser second;
  EXPECT_FALSE((co_await StartAtProvider(env, &second)).empty());
  // The start alone already hands out a session, so holding a correctly signed cookie is not proof
  // of a completed sign-in.
  EXPECT_FALSE(second.Session.empty());
  EXPECT_EQ(co_await GatedCode(env, &second), 307);
  EXPECT_EQ(*env.Served, 1);

  // The sign-in alone is not enough: the token file must still hold an access token.
  brinmor::auth::Token refresh_only;
  // A file that reads well but has an empty access token. It takes a different branch from a
  // missing file, as the two log messages below show.
  refresh_only.RefreshToken = brinmor::auth::Secret("rt-9");
  BRINMOR_CO_ASSERT_OK(oidc::SaveTokenToFile(refresh_only, env.TokenFile()));
  EXPECT_EQ(co_await GatedCode(env, &first), 307);
  EXPECT_EQ(env.Logged("authMiddleware: empty access token, redirecting to login"), 1u);
  fs::remove(env.TokenFile());
  EXPECT_EQ(co_await GatedCode(env, &first), 307);
  EXPECT_EQ(env.Logged("authMiddleware: missing or unreadable token, redirecting to login"), 1u);
  // Still one after four refused requests: none of them reached the application.
  EXPECT_EQ(*env.Served, 1);

  // The issuer is stopped first, since it runs on the task group; the group then has five seconds
  // to finish, and a task left hanging fails the test.
  co_await env.Idp->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

struct AllowCase {
  std::string Name;
  json Claims;
  std::vector<std::string> Allowed;
  // True expects 307 from the callback, a token file and an open console; false expects 403, no
  // token file and a closed console.
  bool Admitted;
};

// Built outside the coroutine: g++ 12 trips on braced lists of records inside one.
std::vector<AllowCase> AllowCases() {
  return {
      {"the subject is listed", json{{"sub", "alice"}}, {"bob", "alice"}, true},
      {"the verified address is listed", json{{"sub", "u-1"}, {"email", "alice@example.com"}, {"email_verified", true}},
       {"alice@example.com"}, true},
      {"the verified address in other letters", json{{"sub", "u-1"}, {"email", "Alice@Example.com"}, {"email_verified", true}},
       {"alice@example.com"}, true},
      {"the address is listed but not verified",
       json{{"sub", "u-1"}, {"email", "alice@example.com"}, {"email_verified", false}}, {"alice@example.com"}, false},
      {"the address is listed, nothing says verified", json{{"sub", "u-1"}, {"email", "alice@example.com"}},
       {"alice@example.com"}, false},
      {"neither is listed", json{{"sub", "mallory"}, {"email", "mallory@example.com"}, {"email_verified", true}},
       {"alice", "alice@example.com"}, false},
      {"a subject that only resembles a listed one", json{{"sub", "alice2"}}, {"alice"}, false},
      {"an empty list", json{{"sub", "alice"}}, {}, false},
  };
}

// Claims and allow list are fixed when the Env is made, so each case gets its own issuer, folder
// and browser. That also keeps a token file of an admitted case from reaching the next one.
BRINMOR_CO_TEST(ConsoleLoginTest, OnlyAccountsOnTheAllowListAreAdmitted) {
  for (const AllowCase& c : AllowCases()) {
    SCOPED_TRACE(c.Name);
    TaskGroup tasks(co_await asio::this_coro::executor);
    Setup setup;
    setup.Claims = c.Claims;
    setup.Allowed = c.Allowed;
    Result<std::unique_ptr<Env>> made = NewEnv(tasks, setup);
    BRINMOR_CO_ASSERT_OK(made);
    Env& env = **made;
    Browser browser;
    Answer back = co_await SignIn(env, &browser);
    if (c.Admitted) {
      EXPECT_EQ(back.Code, 307) << back.Body;
      EXPECT_TRUE(fs::exists(env.TokenFile()));
      EXPECT_EQ(co_await GatedCode(env, &browser), 200);
    } else {
      // Forbidden, not the 500 of a failed exchange: the provider's answer was valid, but the
      // account is not on the list.
      EXPECT_EQ(back.Code, 403);
      EXPECT_EQ(back.Body, "this account is not allowed to use the management console\n");
      EXPECT_FALSE(fs::exists(env.TokenFile()));
      EXPECT_EQ(co_await GatedCode(env, &browser), 307);
      // Even with a token file that another sign-in left behind.
      brinmor::auth::Token other;
      other.AccessToken = brinmor::auth::Secret("at-other");
      BRINMOR_CO_ASSERT_OK(oidc::SaveTokenToFile(other, env.TokenFile()));
      // With a usable token file in place, the refusal can come only from the browser's session,
      // so one user's stored token does not open the console to another.
      EXPECT_EQ(co_await GatedCode(env, &browser), 307);
    }
    co_await env.Idp->Stop();
    EXPECT_TRUE(co_await tasks.Stop(5 * Second));
  }
}

// The cookie value with one character of its part changed (0 header, 1 payload, 2 signature).
std::string Tampered(const std::string& value, int part) {
  // Collects where the parts begin: for "aaaa.bbbb.cccc" that is 0, 5 and 10, so part 1 changes
  // the character at index 7.
  std::vector<size_t> starts = {0};
  for (size_t i = 0; i < value.size(); ++i)
    if (value[i] == '.') starts.push_back(i + 1);
  std::string out = value;
  // The third character is used because all its bits count. The last character of a base64url part
  // can hold unused bits, so a change there might decode to the same bytes. A value with too few
  // parts makes at() throw.
  char& c = out[starts.at(part) + 2];
  // Swapping to 'B' when the character is already 'A' guarantees that the value really changes.
  c = c == 'A' ? 'B' : 'A';
  return out;
}

struct CookieCase {
  std::string Name;
  std::string Value;
  // The status GatedCode should give: 200 for admitted, 307 for sent to the login page.
  int Want;
};

// The signed-in browser's cookie changed, and cookies made elsewhere.
std::vector<CookieCase> CookieCases(const std::string& signed_in, Clock::time_point now) {
  Session alice;
  alice.Subject = "alice";
  const SessionStore same(kSecret, false, nullptr);
  // At 34 bytes it clears the 32-byte minimum, so a cookie signed with it is refused for its key
  // and not for the secret's length.
  const SessionStore other("another secret of thirty-two bytes", false, nullptr);
  std::vector<CookieCase> out;
  // The control case: it shows that a cookie built here is acceptable in form, so the refusals
  // below come from what each one changes. A failed Encode or SignCompact drops its case, which
  // the caller notices by the number of entries.
  if (Result<std::string> v = same.Encode(alice, now)) out.push_back({"a session signed with this secret", *v, 200});
  // Signed here, but for an account the list no longer holds (a run with another list).
  Session mallory;
  mallory.Subject = "mallory";
  if (Result<std::string> v = same.Encode(mallory, now)) out.push_back({"a session of an unlisted account", *v, 307});
  out.push_back({"its header changed", Tampered(signed_in, 0), 307});
  out.push_back({"its payload changed", Tampered(signed_in, 1), 307});
  out.push_back({"its signature changed", Tampered(signed_in, 2), 307});
  if (Result<std::string> v = other.Encode(alice, now)) out.push_back({"signed with another secret", *v, 307});
  // Holds a current issue time and the listed subject, so the next two cases differ from an
  // acceptable session in how they are signed and not in what they claim.
  const json claims = {{"iat", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()},
                       {"sub", "alice"}};
  // The same claims under another algorithm of the same key, or with no signature at all.
  if (Result<std::string> v = platform::jose::SignCompact(platform::jose::NewHMACKey(kSecret),
                                                          platform::jose::Algorithm::HS384, claims.dump()))
    out.push_back({"signed with HS384", *v, 307});
  // The final dot leaves an empty third part, the compact form of an unsigned token.
  out.push_back({"not signed",
                 platform::jose::Base64URLEncode(R"({"alg":"none"})") + "." +
                     platform::jose::Base64URLEncode(claims.dump()) + ".",
                 307});
  out.push_back({"not a token", "alice", 307});
  return out;
}

BRINMOR_CO_TEST(ConsoleLoginTest, ACookieNotSignedHereOrOlderThanADayIsRefused) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Result<std::unique_ptr<Env>> made = NewEnv(tasks, Setup{});
  BRINMOR_CO_ASSERT_OK(made);
  Env& env = **made;
  Browser signed_in;
  EXPECT_EQ((co_await SignIn(env, &signed_in)).Code, 307);
  EXPECT_EQ(co_await GatedCode(env, &signed_in), 200);

  const std::vector<CookieCase> cases = CookieCases(signed_in.Session, *env.Now);
  // Catches a case that CookieCases left out because signing failed.
  BRINMOR_CO_ASSERT(cases.size() == 9u);
  for (const CookieCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new browser per case, so a cookie set by one answer cannot replace the value under test in
    // the next.
    Browser b{c.Value};
    EXPECT_EQ(co_await GatedCode(env, &b), c.Want);
  }

  // A day after the sign-in the cookie still counts; a second later it does not.
  *env.Now += std::chrono::seconds(86400);
  // The age is now exactly 86400 seconds, and the limit is inclusive.
  EXPECT_EQ(co_await GatedCode(env, &signed_in), 200);
  *env.Now += std::chrono::seconds(1);
  // At 86401 seconds the session is too old. The token file is untouched since the sign-in, so age
  // alone causes the refusal.
  EXPECT_EQ(co_await GatedCode(env, &signed_in), 307);

  co_await env.Idp->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

// The callback URL with one query parameter replaced.
std::string WithParam(const std::string& url, const std::string& key, const std::string& value) {
  Result<phttp::URL> u = phttp::URL::Parse(url);
  if (!u) return url;
  phttp::Values q = u->Query();
  // Replaces an existing parameter such as "state", or adds one the URL lacks. The refusal case
  // adds "error" this way while code and state stay valid.
  q.Set(key, value);
  u->RawQuery = q.Encode();
  return u->String();
}

struct CallbackCase {
  std::string Name;
  std::string Target;
  // Not owned; it points at a browser local to the test, which must outlive the list.
  Browser* Who;
};

// The second case has a genuine code and state, but they belong to the other browser's sign-in;
// the third has the right URL without the cookie. Both show that the callback is tied to the
// session.
std::vector<CallbackCase> CallbackCases(const std::string& back, const std::string& others_back, Browser* browser,
                                        Browser* none) {
  return {
      {"another state", WithParam(back, "state", "forged"), browser},
      {"another browser's callback", others_back, browser},
      {"no session", back, none},
      {"the provider's refusal", WithParam(back, "error", "access_denied"), browser},
  };
}

// Two sign-ins are left pending at the provider, then callbacks that do not fit are delivered. All
// get the same plain 500 body, while the cause goes to the log.
BRINMOR_CO_TEST(ConsoleLoginTest, ACallbackThatDoesNotBelongToTheBrowsersSignInIsRefused) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Result<std::unique_ptr<Env>> made = NewEnv(tasks, Setup{});
  BRINMOR_CO_ASSERT_OK(made);
  Env& env = **made;
  const std::string refusal = "oidc callback: failed to complete user auth";

  Browser browser;
  const std::string back = co_await StartAtProvider(env, &browser);
  Browser other;
  const std::string others_back = co_await StartAtProvider(env, &other);
  Browser none;
  const std::vector<CallbackCase> cases = CallbackCases(back, others_back, &browser, &none);
  size_t logged = 0;
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = co_await Serve(env, env.RouteHandler, RouteTarget(c.Target), c.Who);
    EXPECT_EQ(a.Code, 500);
    EXPECT_EQ(a.Body, "Internal Server Error\n");
    // Raises the expected total by one per case, so a refusal that logs nothing, or logs twice,
    // fails here.
    EXPECT_EQ(env.Logged(refusal), ++logged);
    EXPECT_FALSE(fs::exists(env.TokenFile()));
    EXPECT_EQ(co_await GatedCode(env, c.Who), 307);
  }
  // The code was never redeemed for any of them; the right callback still works.
  EXPECT_TRUE(env.Idp->TokenRequests().empty());
  // Three of the refused callbacks came from this same browser, so a refusal must leave its
  // pending sign-in usable.
  Answer good = co_await Serve(env, env.RouteHandler, RouteTarget(back), &browser);
  EXPECT_EQ(good.Code, 307) << good.Body;
  EXPECT_EQ(co_await GatedCode(env, &browser), 200);

  co_await env.Idp->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

// Both name the listed subject, so the allow list would admit them; the refusal has to come from
// checking the nonce or the audience. That is why the test expects 500 and not 403.
std::vector<json> BadIDTokenAnswers() {
  return {
      // An ID token of another sign-in carries another nonce.
      json{{"sub", "alice"}, {"nonce", "someone-elses"}},
      // One for another client.
      json{{"sub", "alice"}, {"aud", "another-client"}},
  };
}

// The member is present with the value JSON null, which is not the same as an empty object.
json NoIDToken() { return json{{"id_token", nullptr}}; }

BRINMOR_CO_TEST(ConsoleLoginTest, AnExchangeWithoutAValidIDTokenSignsNobodyIn) {
  for (const json& claims : BadIDTokenAnswers()) {
    SCOPED_TRACE(claims.dump());
    TaskGroup tasks(co_await asio::this_coro::executor);
    Setup setup;
    setup.Claims = claims;
    Result<std::unique_ptr<Env>> made = NewEnv(tasks, setup);
    BRINMOR_CO_ASSERT_OK(made);
    Env& env = **made;
    Browser browser;
    EXPECT_EQ((co_await SignIn(env, &browser)).Code, 500);
    EXPECT_FALSE(fs::exists(env.TokenFile()));
    EXPECT_EQ(co_await GatedCode(env, &browser), 307);
    co_await env.Idp->Stop();
    EXPECT_TRUE(co_await tasks.Stop(5 * Second));
  }
  TaskGroup tasks(co_await asio::this_coro::executor);
  Result<std::unique_ptr<Env>> made = NewEnv(tasks, Setup{});
  BRINMOR_CO_ASSERT_OK(made);
  Env& env = **made;
  // Set before the browser starts, so the one code exchange of this sign-in gets the altered
  // answer; claims and allow list keep their working defaults.
  env.Idp->SetTokenAnswer(NoIDToken());
  Browser browser;
  EXPECT_EQ((co_await SignIn(env, &browser)).Code, 500);
  EXPECT_FALSE(fs::exists(env.TokenFile()));
  co_await env.Idp->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

BRINMOR_CO_TEST(ConsoleLoginTest, AnAbsoluteLocalCallbackFollowsTheNameTheConsoleWasReachedBy) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Setup setup;
  setup.LoginCallback = kCallbackURL;
  Result<std::unique_ptr<Env>> made = NewEnv(tasks, setup);
  BRINMOR_CO_ASSERT_OK(made);
  Env& env = **made;
  Browser browser;
  const std::string back = co_await StartAtProvider(env, &browser, "127.0.0.1:4444");
  EXPECT_EQ(env.Idp->AuthorizeRequests().at(0).Get("redirect_uri"),
            "http://127.0.0.1:4444/auth/provider/openid-connect/callback");
  // The host must match the one used at the start, because the callback URL is worked out again
  // from this request and the redemption has to repeat the URL named to the provider.
  Answer done = co_await Serve(env, env.RouteHandler, RouteTarget(back), &browser, "127.0.0.1:4444");
  EXPECT_EQ(done.Code, 307) << done.Body;
  // The code is redeemed with the callback that the authorisation request named.
  EXPECT_EQ(env.Idp->TokenRequests().at(0).Get("redirect_uri"),
            "http://127.0.0.1:4444/auth/provider/openid-connect/callback");
  // A name that is not local keeps the configured callback.
  Browser elsewhere;
  EXPECT_FALSE((co_await StartAtProvider(env, &elsewhere, "console.example:4444")).empty());
  EXPECT_EQ(env.Idp->AuthorizeRequests().at(1).Get("redirect_uri"), kCallbackURL);
  co_await env.Idp->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

BRINMOR_CO_TEST(ConsoleLoginTest, TheCookieIsSecureWhenTheConsoleIsServedOverHTTPS) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Setup setup;
  // Only the configured scheme changes; requests still pass through Serve in memory. The Secure
  // flag therefore follows the base URL and not the connection.
  setup.BaseURL = "https://localhost:4444";
  Result<std::unique_ptr<Env>> made = NewEnv(tasks, setup);
  BRINMOR_CO_ASSERT_OK(made);
  Env& env = **made;
  // No browser is needed: the start's own answer already carries the session cookie, and the test
  // reads its attributes directly.
  Answer start = co_await Serve(env, env.RouteHandler, "/provider/openid-connect", nullptr);
  EXPECT_EQ(start.Code, 307);
  Result<phttp::Cookie> cookie = phttp::ParseSetCookie(start.Header.Get("Set-Cookie"));
  BRINMOR_CO_ASSERT_OK(cookie);
  EXPECT_TRUE(cookie->Secure);
  Result<phttp::URL> provider = phttp::URL::Parse(start.Location());
  BRINMOR_CO_ASSERT_OK(provider);
  // The relative callback is joined to the base URL and so takes over its https scheme.
  EXPECT_EQ(provider->Query().Get("redirect_uri"), "https://localhost:4444/auth/provider/openid-connect/callback");
  co_await env.Idp->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

BRINMOR_CO_TEST(ConsoleLoginTest, TheLoginPageCarriesAFreshNonceInItsPolicyAndItsStyle) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  Result<std::unique_ptr<Env>> made = NewEnv(tasks, Setup{});
  BRINMOR_CO_ASSERT_OK(made);
  Env& env = **made;
  // Eight base64 characters without padding encode six bytes. The pattern is matched against the
  // whole header, so an added, missing or reordered directive fails the test.
  const std::regex policy(
      "default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self' 'nonce-([A-Za-z0-9+/]{8})'; "
      "object-src 'none'");
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    Answer page = co_await Serve(env, env.RouteHandler, "/login", nullptr);
    EXPECT_EQ(page.Code, 200);
    EXPECT_EQ(page.Header.Get("Content-Type"), "text/html");
    // Browsers enforce every policy header they receive, so a second one could tighten the page
    // beyond what is checked here.
    EXPECT_EQ(page.Header.Values("Content-Security-Policy").size(), 1u);
    std::smatch m;
    // Needs to be a named string: the match results hold iterators into it until the nonce has
    // been copied out.
    const std::string csp = page.Header.Get("Content-Security-Policy");
    const bool matched = std::regex_match(csp, m, policy);
    EXPECT_TRUE(matched) << csp;
    BRINMOR_CO_ASSERT(matched);
    nonces.push_back(m[1]);
    // A browser applies an inline style only if its nonce equals the one in the policy, so both
    // must come from the same response.
    EXPECT_THAT(page.Body, HasSubstr("<style nonce=\"" + nonces.back() + "\">"));
    EXPECT_THAT(page.Body, ::testing::Not(HasSubstr("<script")));
    EXPECT_THAT(page.Body, HasSubstr("href=\"/auth/provider/openid-connect\""));
    EXPECT_THAT(page.Body, HasSubstr("Log in with Quarn Identity"));
    EXPECT_EQ(page.Header.Get("X-Frame-Options"), "DENY");
  }
  // Two answers must differ, which rules out a nonce fixed per process or per handler.
  EXPECT_NE(nonces[0], nonces[1]);
  // The routes answer only for the one provider.
  Answer unknown = co_await Serve(env, env.RouteHandler, "/provider/github", nullptr);
  EXPECT_EQ(unknown.Code, 404);
  co_await env.Idp->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

TEST(ConsoleLoginTest, TheSessionSecretNeedsThirtyTwoBytes) {
  struct Case {
    std::string Secret;
    std::string Want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "session secret must not be empty"},
      {std::string(31, 'x'), "session secret must be at least 32 bytes"},
      {std::string(32, 'x'), ""},
      {std::string(64, 'x'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Secret.size());
    // The cases at 31 and 32 bytes pin the boundary from both sides, and the empty secret has a
    // message of its own.
    Status valid = ValidateSessionSecret(c.Secret);
    EXPECT_EQ(valid ? "" : valid.error().Message(), c.Want);
  }
  Result<std::string> a = GenerateSessionSecret();
  Result<std::string> b = GenerateSessionSecret();
  ASSERT_TRUE(a && b);
  // Exactly the minimum that ValidateSessionSecret accepts, so raising that minimum means changing
  // the generator as well.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ValidateSessionSecret(*a).has_value());
}

TEST(ConsoleLoginTest, LocalhostIsALoopbackAddressOrTheNameLocalhost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},     {"LocalHost:4444", true}, {"127.0.0.1", true},      {"127.8.9.1:80", true},
      {"[::1]:4444", true},    {"::1", true},            {"10.0.0.1:4444", false}, {"localhost.example", false},
      {"example.com", false},  {"", false},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(IsLocalhost(host), want);
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent::management::auth
