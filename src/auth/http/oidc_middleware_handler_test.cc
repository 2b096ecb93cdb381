/*
 * Drives the login middleware end to end against a fake issuer that serves on loopback, and checks
 * redirects, cookies, refreshes and log records. NewEnv builds the issuer, a client, a handler and
 * a guarded application around one settable clock, so expiry is tested by moving that clock and
 * not by waiting. Requests go straight into a handler through Serve or Browse, or over real HTTP
 * through Fetch, while a Jar carries the cookies from one answer to the next request. Many tests
 * walk a table of rows and build a new environment for each row, so no row sees another's state.
 * An environment has to be stopped with Stop before the test ends.
 */
#include "auth/http/oidc_middleware_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <regex>

#include "auth/authctx.h"
#include "auth/http/oidc_middleware_seal.h"
#include "auth/oidc/endpoint.h"
#include "auth/oidc/token_file.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/cookie.h"
#include "platform/http/recorder.h"
#include "platform/http/serve_mux.h"
#include "platform/http/testing/server.h"
#include "platform/log/logger.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/oauth2/pkce.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::http::oidc_middleware {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
namespace plog = platform::log;
using brinmor::testing::RunCoroutine;
using json = nlohmann::ordered_json;
using test::fakes::Issuer;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// 32 bytes, the shortest secret NewHandler takes: SealedCookiesAndMadeUpSessions expects 31 to be
// refused. Tests also give it to Sealer directly to open or make cookies as the handler would.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// The order matters: Deleted() keeps the order of the answer's Set-Cookie lines and is compared
// with this list element by element.
const char* const kSessionCookies[] = {"oidc_token", "oidc_refresh", "oidc_expires_in", "oidc_id_token"};

// What the guarded application saw.
struct Seen {
  // Grows over the life of an environment, so a test that shares one across rows compares the
  // difference and not the total.
  int Calls = 0;
  // Overwritten by each request that reaches the application; a refused request leaves the values
  // of the one before it.
  std::string Principal;
  std::string Subject;
  std::string Email;
};

// Bound with std::bind_front to a shared Seen, so the handler keeps the record alive for as long
// as it may be called.
asio::awaitable<void> ServeApp(std::shared_ptr<Seen> seen, phttp::ResponseWriter& w, phttp::Request& r) {
  ++seen->Calls;
  auto principal = auth::AuthenticatedPrincipalFromContext(r.Context());
  // The second member of the pair tells whether a principal was found; the empty string stands for
  // none, as in BearerPassthrough.
  seen->Principal = principal.second ? principal.first : "";
  seen->Subject = auth::AuthenticatedRegisteredClaimsFromContext(r.Context()).first.Subject;
  auto custom = auth::AuthenticatedCustomClaimsFromContext(r.Context());
  // The contains check comes first because indexing a missing key would add a null, and
  // get<std::string> throws on a null.
  seen->Email = custom.second && custom.first.contains("email") ? custom.first["email"].get<std::string>() : "";
  // Written through the request's own logger, so the record carries the fields added on the way
  // in. Tests read auth_source and token_refreshed from it.
  plog::FromContext(r.Context()).Info().Msg("served");
  (void)co_await w.WriteString("app " + seen->Principal);
}

// The browser's side: cookies as Set-Cookie answers leave them.
struct Jar {
  // Keyed by name alone: path, domain and Secure are stored but do not decide what is sent.
  // Nothing ages either, so a cookie with Max-Age=3600 stays after the clock has moved an hour,
  // and rows that need it gone erase it themselves.
  std::map<std::string, phttp::Cookie> Cookies;

  // Applies the lines in order, so the last one for a name wins, as when a cookie is deleted and
  // then set again.
  void Take(const phttp::Header& h) {
    for (const auto& line : h.Values("Set-Cookie")) {
      auto c = phttp::ParseSetCookie(line);
      if (!c) continue;
      // Zero or a negative Max-Age deletes. Without a Max-Age the cookie is kept, hence the test
      // for presence before the value is read.
      if (c->MaxAge && *c->MaxAge <= 0) Cookies.erase(c->Name);
      else Cookies[c->Name] = *c;
    }
  }
  std::string Header() const {
    std::vector<phttp::RequestCookie> list;
    for (const auto& [name, c] : Cookies) list.push_back({name, c.Value});
    return phttp::CookieHeader(list);
  }
  // A missing cookie and an empty one both give "", so a test that must tell them apart looks in
  // Cookies.
  std::string Value(const std::string& name) const {
    auto it = Cookies.find(name);
    return it == Cookies.end() ? "" : it->second.Value;
  }
};

struct Answer {
  int Code = 0;
  phttp::Header Header;
  std::string Body;

  std::string Location() const { return Header.Get("Location"); }
  std::vector<phttp::Cookie> SetCookies() const {
    std::vector<phttp::Cookie> out;
    for (const auto& line : Header.Values("Set-Cookie"))
      if (auto c = phttp::ParseSetCookie(line)) out.push_back(*c);
    return out;
  }
  // The names of the cookies this answer deletes (empty, Max-Age=0), in order.
  std::vector<std::string> Deleted() const {
    std::vector<std::string> out;
    // MaxAge is optional and an absent one does not equal 0, so an empty cookie without Max-Age is
    // not counted as a deletion.
    for (const auto& c : SetCookies())
      if (c.Value.empty() && c.MaxAge == 0) out.push_back(c.Name);
    return out;
  }
};

std::vector<std::string> AllSessionCookies() { return {std::begin(kSessionCookies), std::end(kSessionCookies)}; }

// An issuer, a client of it named "web", a handler over the client, and a clock they share.
struct Env {
  // Declared before Idp because members are destroyed in reverse order: the issuer goes first,
  // then the group it runs on.
  std::unique_ptr<TaskGroup> Tasks;  // the issuer serves on it
  std::unique_ptr<Issuer> Idp;
  auth::oidc::ClientPtr Client;
  std::unique_ptr<oidc_middleware::Handler> Handler;
  // A fraction of a second, which the expiry cookie drops.
  std::shared_ptr<Clock::time_point> now =
      std::make_shared<Clock::time_point>(std::chrono::floor<std::chrono::seconds>(Clock::now()) + 250ms);
  // The word struct is needed because the member has the same name as its type and hides it inside
  // Env.
  std::shared_ptr<struct Seen> Seen = std::make_shared<struct Seen>();
  phttp::HandlerPtr Guarded;
  // Serve and ServeVia attach a logger over this writer to the request context, which is how
  // records made while handling a request end up here.
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs = std::make_shared<platform::log::testing::CaptureWriter>();

  // Stops the issuer and the tasks it served on.
  asio::awaitable<void> Stop() {
    // The issuer first, since the group can finish only when the work served on it has ended; the
    // group then has five seconds to do so.
    co_await Idp->Stop();
    EXPECT_TRUE(co_await Tasks->Stop(5 * Second));
  }
  // The issuer, the client and the handler read the same time point, so one call ages tokens and
  // cookies alike for all of them.
  void Advance(std::chrono::milliseconds d) { *now += d; }
  std::function<Clock::time_point()> ClockFunc() const {
    // The function holds the shared time point and not the Env, and reads it on each call, so an
    // Advance made after it was handed out is still seen.
    auto p = now;
    return [p] { return *p; };
  }
  int Refreshes() const {
    int n = 0;
    // The comparison adds 1 or 0. The code exchange of a login has another grant type and does not
    // count, so the number is 0 right after Login.
    for (const auto& f : Idp->TokenRequests()) n += f.Get("grant_type") == "refresh_token";
    return n;
  }
  // Log records with this message.
  std::vector<std::map<std::string, std::string>> Logged(const std::string& message) const {
    std::vector<std::map<std::string, std::string>> out;
    // r is not const because operator[] of std::map may insert the key.
    for (auto& r : Logs->TextRecords())
      if (r["message"] == message) out.push_back(r);
    return out;
  }
};

OIDCConfig BaseConfig() {
  OIDCConfig c;
  // Nothing needs to listen at this address when handlers are called directly: Login takes the
  // path and query of the redirect and drops the host. The HTTP test puts its own server's address
  // here.
  c.RedirectURI = "http://127.0.0.1:9/auth/callback";
  c.Scopes = {"openid", "email"};
  c.CookieSecret = auth::Secret(kSecret);
  return c;
}

// The base configuration with this refresh window.
OIDCConfig WindowConfig(Duration window) {
  OIDCConfig c = BaseConfig();
  // A zero window refreshes from the expiry on; a window of five minutes also refreshes when five
  // minutes or less remain.
  c.RefreshWindow = window;
  return c;
}

// The client of an environment, for a second handler over the same issuer.
Result<auth::oidc::ClientPtr> NewClient(const Issuer& idp, std::function<Clock::time_point()> clock) {
  BRINMOR_TRY_ASSIGN(auto endpoint, auth::oidc::NewEndpoint(idp.URL(), auth::oidc::EndpointOptions{test::fakes::LoopbackClient()}));
  auth::oidc::ClientOptions o;
  o.HTTP = test::fakes::LoopbackClient();
  // Has to match the audience "web" that ForgedCases signs into the one ID token that should be
  // admitted.
  o.ClientID = "web";
  // With the test's clock here the client judges token lifetimes by the same time as the issuer
  // that stamps them.
  o.Clock = std::move(clock);
  return std::make_shared<const auth::oidc::Client>(endpoint, std::move(o));
}

// An environment whose issuer serves on ex.
Result<std::unique_ptr<Env>> NewEnv(asio::any_io_executor ex, OIDCConfig config, Options options = {}) {
  auto env = std::make_unique<Env>();
  // The group has to exist before the issuer is started on it. A failure in any step below returns
  // its error to the test at once.
  env->Tasks = std::make_unique<TaskGroup>(ex);
  BRINMOR_TRY_ASSIGN(env->Idp, Issuer::Start(*env->Tasks, platform::jose::Algorithm::RS256, "k1"));
  BRINMOR_TRY(env->Idp->ServeOAuth2());
  env->Idp->SetClock(env->ClockFunc());
  // The default identity of a login. Tests call this again to change what later ID tokens say.
  env->Idp->IssueIDTokens("k1", json{{"sub", "alice"}, {"email", "alice@example.com"}});
  BRINMOR_TRY_ASSIGN(env->Client, NewClient(*env->Idp, env->ClockFunc()));
  // Set before config is moved into the handler, and it replaces whatever clock the caller put
  // there.
  config.Now = env->ClockFunc();
  BRINMOR_TRY_ASSIGN(env->Handler, NewHandler(env->Client, std::move(config), options));
  env->Guarded = env->Handler->Wrap(phttp::MakeHandler(std::bind_front(&ServeApp, env->Seen)));
  return env;
}

// Calls the handler without a network and records its answer. The target and cookies are taken by
// value so that they live in the coroutine's frame across the await; env is a plain pointer and
// must outlive it.
asio::awaitable<Answer> Serve(const Env* env, phttp::HandlerPtr h, std::string target, std::string cookies) {
  Context ctx = plog::WithLogger(Background(), plog::Logger(env->Logs));
  auto req = phttp::NewServerRequest(ctx, "GET", target);
  EXPECT_TRUE(req.has_value());
  // EXPECT_TRUE records a failure but goes on, so the early return is what keeps an absent request
  // from being used. The default Answer has code 0, which fails the caller's checks too.
  if (!req) co_return Answer{};
  if (!cookies.empty()) req->Header.Set("Cookie", cookies);
  phttp::ResponseRecorder rec;
  co_await h->ServeHTTP(rec, *req);
  co_return Answer{rec.Code(), rec.ResultHeader(), rec.Body()};
}

// A request through the guard with the jar's cookies; the jar takes the answer's.
asio::awaitable<Answer> Browse(const Env* env, Jar* jar, std::string target) {
  // The jar is read before the request and changed after it, so the cookies of a refresh are sent
  // from the next request on.
  Answer a = co_await Serve(env, env->Guarded, target, jar->Header());
  jar->Take(a.Header);
  co_return a;
}

// The path and query of a URL.
std::string Target(const std::string& url) {
  auto u = phttp::URL::Parse(url);
  if (!u) return "";
  return u->Path + (u->RawQuery.empty() ? "" : "?" + u->RawQuery);
}

// Start, the provider's authorization answer, and the callback; the callback's answer.
asio::awaitable<Answer> Login(const Env* env, Jar* jar) {
  // Goes to the start and callback handlers directly and not through the guard, so a failure here
  // does not depend on which paths the guard lets pass.
  Answer start = co_await Serve(env, env->Handler->AuthStart(), "/login", jar->Header());
  jar->Take(start.Header);
  EXPECT_EQ(start.Code, 302);
  // A real request to the issuer over loopback. The check for 302 below needs a client that hands
  // back the redirect and does not follow it.
  auto provider = co_await test::fakes::LoopbackClient().Get(Background(), start.Location());
  EXPECT_TRUE(provider.has_value());
  if (!provider) co_return Answer{};
  EXPECT_EQ(provider->StatusCode, 302);
  // The callback compares the state in the query with the oidc_state cookie, so the start's
  // cookies must already be in the jar.
  Answer back = co_await Serve(env, env->Handler->Callback(), Target(provider->Header.Get("Location")), jar->Header());
  jar->Take(back.Header);
  co_return back;
}

// The expiry text in a zone two hours east of UTC.
std::string PlusTwoHours(Clock::time_point t) {
  // The time is moved two hours and its final Z replaced, so the text names the same instant:
  // 10:00:00Z becomes 12:00:00+02:00. This needs a formatter that ends UTC times in one Z.
  std::string text = auth::oidc::FormatRFC3339(t + 2h);
  text.pop_back();
  return text + "+02:00";
}

// Case tables are built outside the coroutines: braced lists of string literals inside one trip
// g++ 12.
struct PathCase {
  std::string Path;
  bool Passes;
};

// "/auth/callback/x" is refused to show that a public path is matched whole and not as a prefix.
std::vector<PathCase> PublicPathCases() {
  return {{"/login", true}, {"/auth/callback", true}, {"/logout", true}, {"/auth/callback/x", false}, {"/", false}};
}

// Once other paths are configured the defaults lose their exemption, so /login and /logout are
// guarded like any page.
std::vector<PathCase> ConfiguredPathCases() { return {{"/signin", true}, {"/bye", true}, {"/login", false}, {"/logout", false}}; }

BRINMOR_CO_TEST(OIDCLoginTest, WithoutASessionTheBrowserIsSentToTheLogin) {
  auto env = NewEnv(co_await asio::this_coro::executor, BaseConfig());
  BRINMOR_CO_ASSERT_OK(env);
  Jar jar;
  Answer a = co_await Browse(env->get(), &jar, "/app");
  EXPECT_EQ(a.Code, 303);
  EXPECT_EQ(a.Location(), "/login");
  // The deletions are sent although the request carried no cookies at all.
  EXPECT_EQ(a.Deleted(), AllSessionCookies());
  for (const auto& c : a.SetCookies()) {
    SCOPED_TRACE(c.Name);
    // A browser replaces a cookie only when name, domain and path agree, so a deletion must carry
    // the path that the cookie was set with.
    EXPECT_EQ(c.Path, "/");
    EXPECT_TRUE(c.Secure);
    EXPECT_TRUE(c.HttpOnly);
    EXPECT_EQ(c.SameSite, phttp::SameSite::kLax);
  }
  EXPECT_EQ((*env)->Seen->Calls, 0);
  // Having no session is not a failed refresh and must not be logged as one.
  EXPECT_TRUE((*env)->Logged("Failed to refresh token").empty());

  // The public paths pass without any cookie check.
  for (const auto& c : PublicPathCases()) {
    SCOPED_TRACE(c.Path);
    const int before = (*env)->Seen->Calls;
    Answer p = co_await Serve(env->get(), (*env)->Guarded, c.Path, "");
    EXPECT_EQ((*env)->Seen->Calls - before, c.Passes ? 1 : 0);
    EXPECT_EQ(p.Code, c.Passes ? 200 : 303);
    // A public path leaves the browser's cookies alone; a refused one answers with the deletions.
    EXPECT_EQ(p.Header.Has("Set-Cookie"), !c.Passes);
  }
  co_await (*env)->Stop();
}

BRINMOR_CO_TEST(OIDCLoginTest, ConfiguredLoginAndLogoutPaths) {
  OIDCConfig config = BaseConfig();
  config.LoginPath = "/signin";
  config.LogoutPath = "/bye";
  auto env = NewEnv(co_await asio::this_coro::executor, config);
  BRINMOR_CO_ASSERT_OK(env);
  EXPECT_EQ((*env)->Handler->LoginPath(), "/signin");
  // The callback path has no setting of its own in this test and equals the path of RedirectURI in
  // BaseConfig.
  EXPECT_EQ((*env)->Handler->CallbackPath(), "/auth/callback");
  EXPECT_EQ((*env)->Handler->LogoutPath(), "/bye");
  for (const auto& c : ConfiguredPathCases()) {
    SCOPED_TRACE(c.Path);
    Answer p = co_await Serve(env->get(), (*env)->Guarded, c.Path, "");
    EXPECT_EQ(p.Code, c.Passes ? 200 : 303);
    if (!c.Passes) {
      EXPECT_EQ(p.Location(), "/signin");
    }
  }
  co_await (*env)->Stop();
}

BRINMOR_CO_TEST(OIDCLoginTest, StartRedirectsWithStateNonceAndChallenge) {
  auto env = NewEnv(co_await asio::this_coro::executor, BaseConfig());
  BRINMOR_CO_ASSERT_OK(env);
  Env& e = **env;
  std::set<std::string> states;
  // Three starts on one handler, so that the states can be compared with each other below.
  for (int i = 0; i < 3; ++i) {
    Answer a = co_await Serve(&e, e.Handler->AuthStart(), "/login", "");
    EXPECT_EQ(a.Code, 302);
    auto u = phttp::URL::Parse(a.Location());
    BRINMOR_CO_ASSERT_OK(u);
    EXPECT_EQ(u->Scheme + "://" + u->Host, e.Idp->URL());
    EXPECT_EQ(u->Path, "/authorize");
    phttp::Values q = u->Query();
    EXPECT_EQ(q.Get("client_id"), "web");
    EXPECT_EQ(q.Get("redirect_uri"), "http://127.0.0.1:9/auth/callback");
    EXPECT_EQ(q.Get("scope"), "openid email");
    EXPECT_EQ(q.Get("response_type"), "code");
    EXPECT_EQ(q.Get("code_challenge_method"), "S256");
    EXPECT_FALSE(q.Get("code_challenge").empty());
    EXPECT_FALSE(q.Get("nonce").empty());
    // 32 hexadecimal digits of four bits each make 128 bits.
    EXPECT_TRUE(std::regex_match(q.Get("state"), std::regex("[0-9a-f]{32}"))) << q.Get("state");
    states.insert(q.Get("state"));
    auto cookies = a.SetCookies();
    // Must be an assertion and not an expectation, as cookies[0] is read next.
    BRINMOR_CO_ASSERT(cookies.size() == 1u);
    EXPECT_EQ(cookies[0].Name, "oidc_state");
    // The browser has 300 seconds to come back from the provider before it drops this cookie.
    EXPECT_EQ(cookies[0].MaxAge, 300);
    // The verifier and nonce ride in the cookie, sealed.
    EXPECT_EQ(cookies[0].Value.find(q.Get("state")), std::string::npos);
  }
  // The set drops duplicates, so a size of 3 means that no state was used twice.
  EXPECT_EQ(states.size(), 3u);

  // The starts above succeeded on this handler, so the expected 500 also requires that the changed
  // discovery document is noticed by a later start.
  e.Idp->SetDiscoveryField("authorization_endpoint", "");
  Answer failed = co_await Serve(&e, e.Handler->AuthStart(), "/login", "");
  EXPECT_EQ(failed.Code, 500);
  EXPECT_EQ(failed.Body, "Failed to start authentication\n");
  // A failed start must not leave a state cookie for a login that cannot go on.
  EXPECT_FALSE(failed.Header.Has("Set-Cookie"));
  EXPECT_EQ(e.Logged("Failed to create authorization URL").size(), 1u);
  co_await e.Stop();
}

// How a callback row prepares the browser and the provider.
enum class Prep { kNone, kStarted, kGarbageStateCookie, kStateWithoutVerifier };

struct CallbackCase {
    const char* Name;
    enum Prep Prep;
    // The query; "{state}" and "{code}" stand for the started login's values.
    std::string Query;
    // Runs after the provider has given out the code and before the callback, so it affects the
    // token exchange and leaves the start alone.
    std::function<void(Issuer&)> provider;
    int Code;
    // Null skips the body check, as for the redirect of the successful row.
    const char* Body;
    std::vector<std::string> Set;      // cookies written
    std::vector<std::string> Deleted;  // cookies deleted
};

// The rows fall in two groups. Refusals made before the code is exchanged answer 400 and write no
// cookie, so the started login stays usable. Once the exchange has been tried, oidc_state is
// deleted whether it succeeded (302) or failed (500). A provider's error carries no code and so is
// answered as a missing code.
std::vector<CallbackCase> CallbackCases() {
  auto none = [](Issuer&) {};
  return {
      {"no code", Prep::kStarted, "state={state}", none, 400, "Missing code\n", {}, {}},
      {"provider's error", Prep::kStarted, "error=access_denied&state={state}", none, 400, "Missing code\n", {}, {}},
      {"no state", Prep::kStarted, "code={code}", none, 400, "Missing state\n", {}, {}},
      {"no state cookie", Prep::kNone, "code=c&state=s", none, 400, "Invalid state cookie\n", {}, {}},
      {"state cookie not sealed here", Prep::kGarbageStateCookie, "code=c&state=s", none, 400,
       "Invalid state cookie\n", {}, {}},
      {"state cookie without verifier and nonce", Prep::kStateWithoutVerifier, "code={code}&state=s", none, 400,
       "Invalid state cookie\n", {}, {}},
      {"wrong state", Prep::kStarted, "code={code}&state=00000000000000000000000000000000", none, 400,
       "Invalid state\n", {}, {}},
      {"state of another case", Prep::kStarted, "code={code}&state={STATE}", none, 400, "Invalid state\n", {}, {}},
      {"spent code", Prep::kStarted, "code=code-999&state={state}", none, 500, "Token exchange failed\n", {},
       {"oidc_state"}},
      {"ID token of another login", Prep::kStarted, "code={code}&state={state}",
       [](Issuer& idp) { idp.IssueIDTokens("k1", json{{"sub", "alice"}, {"nonce", "another"}}); }, 500,
       "Token exchange failed\n", {}, {"oidc_state"}},
      {"no ID token", Prep::kStarted, "code={code}&state={state}",
       [](Issuer& idp) { idp.SetTokenAnswer(json{{"id_token", nullptr}}); }, 500, "Token exchange failed\n", {},
       {"oidc_state"}},
      {"matching state", Prep::kStarted, "code={code}&state={state}", none, 302, nullptr,
       {"oidc_token", "oidc_refresh", "oidc_expires_in", "oidc_id_token"}, {"oidc_state"}},
  };
}

// Each row starts an issuer of its own, hence the longer limit.
BRINMOR_CO_TEST_LIMIT(OIDCLoginTest, CallbackChecksStateCodeAndIDToken, 60 * Second) {
  for (const auto& c : CallbackCases()) {
    SCOPED_TRACE(c.Name);
    auto env = NewEnv(co_await asio::this_coro::executor, BaseConfig());
    BRINMOR_CO_ASSERT_OK(env);
    Env& e = **env;
    Jar jar;
    std::string state, code;
    // Not a sealed value, so it has to be refused before its content is looked at.
    if (c.Prep == Prep::kGarbageStateCookie) jar.Cookies["oidc_state"].Value = "s";
    if (c.Prep == Prep::kStarted || c.Prep == Prep::kStateWithoutVerifier) {
      Answer start = co_await Serve(&e, e.Handler->AuthStart(), "/login", "");
      jar.Take(start.Header);
      auto provider = co_await test::fakes::LoopbackClient().Get(Background(), start.Location());
      BRINMOR_CO_ASSERT_OK(provider);
      auto back = phttp::URL::Parse(provider->Header.Get("Location"));
      BRINMOR_CO_ASSERT_OK(back);
      state = back->Query().Get("state");
      code = back->Query().Get("code");
    }
    if (c.Prep == Prep::kStateWithoutVerifier) {
      auto sealer = Sealer::New(kSecret);
      BRINMOR_CO_ASSERT_OK(sealer);
      // Sealed under the name and secret the handler uses, with a state equal to the row's
      // state=s. Neither the seal nor the state comparison can then explain the 400.
      jar.Cookies["oidc_state"].Value = sealer->Seal("oidc_state", "s  ").value_or("");
    }
    // Has to come after the authorization request above, since that one must succeed for the row
    // to have a code.
    c.provider(*e.Idp);
    std::string query = c.Query;
    // Replaces the first occurrence and leaves a query without the key as it is, so all keys can
    // be tried on each row.
    auto put = [&query](const std::string& key, const std::string& value) {
      if (auto at = query.find(key); at != std::string::npos) query.replace(at, key.size(), value);
    };
    // The search is case-sensitive, so this call does not touch "{STATE}", which is filled further
    // down with the upper-case text.
    put("{state}", state);
    put("{code}", code);
    std::string upper = state;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values of
    // char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    put("{STATE}", upper);
    Answer a = co_await Serve(&e, e.Handler->Callback(), "/auth/callback?" + query, jar.Header());
    EXPECT_EQ(a.Code, c.Code);
    if (c.Body) {
      EXPECT_EQ(a.Body, c.Body);
    }
    if (c.Code == 302) {
      EXPECT_EQ(a.Location(), "/");
    }
    // An answer may write and delete cookies at once: those with a value are collected here, and
    // the deletions are compared on their own below.
    std::vector<std::string> set;
    for (const auto& cookie : a.SetCookies())
      if (!cookie.Value.empty()) set.push_back(cookie.Name);
    EXPECT_EQ(set, c.Set);
    EXPECT_EQ(a.Deleted(), c.Deleted);
    co_await e.Stop();
  }
}

struct Lifetime {
  std::string Name;
  int64_t MaxAge;
};

std::vector<Lifetime> SessionLifetimes() {
  // The refresh cookie lasts a day and the others an hour, as long as the tokens. After that hour
  // the browser still has what it needs to renew the session without a new login.
  return {{"oidc_token", 3600}, {"oidc_refresh", 86400}, {"oidc_expires_in", 3600}, {"oidc_id_token", 3600}};
}

// oidc_expires_in is left out because it is not sealed: its text is readable and only
// query-escaped.
std::vector<std::string> SealedCookies() { return {"oidc_token", "oidc_refresh", "oidc_id_token"}; }

BRINMOR_CO_TEST(OIDCLoginTest, SessionCookiesAdmitTheBrowserUntilLogout) {
  auto env = NewEnv(co_await asio::this_coro::executor, BaseConfig());
  BRINMOR_CO_ASSERT_OK(env);
  Env& e = **env;
  Jar jar;
  Answer back = co_await Login(&e, &jar);
  EXPECT_EQ(back.Code, 302);
  // The verifier of the authorization request redeemed the code.
  const auto asked = e.Idp->AuthorizeRequests().back();
  // PKCE ties the two requests together: the challenge sent at the start must be the S256 hash of
  // the verifier sent with the code.
  EXPECT_EQ(platform::oauth2::S256Challenge(e.Idp->TokenRequests().back().Get("code_verifier")),
            asked.Get("code_challenge"));

  for (const auto& w : SessionLifetimes()) {
    SCOPED_TRACE(w.Name);
    auto it = jar.Cookies.find(w.Name);
    BRINMOR_CO_ASSERT(it != jar.Cookies.end());
    EXPECT_EQ(it->second.MaxAge, w.MaxAge);
    EXPECT_EQ(it->second.Path, "/");
    EXPECT_TRUE(it->second.Secure && it->second.HttpOnly);
    EXPECT_EQ(it->second.SameSite, phttp::SameSite::kLax);
  }
  // The expiry in RFC 3339 with whole seconds, query-escaped; the tokens sealed.
  EXPECT_EQ(phttp::QueryUnescape(jar.Value("oidc_expires_in")).value_or(""),
            auth::oidc::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*e.now + 3600s)));
  // The raw value is compared as well, because unescaping a text whose colons were left unescaped
  // gives the same result and would pass the check above.
  EXPECT_EQ(jar.Value("oidc_expires_in"), phttp::QueryEscape(auth::oidc::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*e.now + 3600s))));
  // Sealed: each opens under the configured secret to what the issuer gave, and its text does not
  // carry that token (a fixed prefix could turn up in random base64 by chance).
  auto sealer = Sealer::New(kSecret);
  BRINMOR_CO_ASSERT_OK(sealer);
  for (const auto& name : SealedCookies()) {
    SCOPED_TRACE(name);
    // The cookie's name is part of the seal: a value sealed for oidc_token does not open as
    // oidc_id_token, which a row of ForgedCases checks.
    auto opened = sealer->Open(name, jar.Value(name));
    BRINMOR_CO_ASSERT_OK(opened);
    // The first two prefixes are those of the fake issuer's access and refresh tokens; a JWT such
    // as the ID token starts with eyJ, its encoded JSON header.
    const std::string_view prefix = name == "oidc_token" ? "at-" : name == "oidc_refresh" ? "rt-" : "eyJ";
    EXPECT_TRUE(opened->starts_with(prefix)) << *opened;
    EXPECT_EQ(jar.Value(name).find(*opened), std::string::npos);
  }

  Answer app = co_await Browse(&e, &jar, "/app");
  EXPECT_EQ(app.Code, 200);
  EXPECT_EQ(app.Body, "app alice");
  // A request that needs no refresh must not rewrite the session cookies.
  EXPECT_FALSE(app.Header.Has("Set-Cookie"));
  EXPECT_EQ(e.Seen->Principal, "alice");
  EXPECT_EQ(e.Seen->Subject, "alice");
  EXPECT_EQ(e.Seen->Email, "alice@example.com");
  auto served = e.Logged("served");
  BRINMOR_CO_ASSERT(served.size() == 1u);
  EXPECT_EQ(served[0]["auth_source"], "oidc_session");
  // The field is absent, not "false", when nothing was refreshed, so tests ask for its presence.
  EXPECT_FALSE(served[0].contains("token_refreshed"));
  EXPECT_EQ(e.Refreshes(), 0);

  Answer out = co_await Serve(&e, e.Handler->Logout(), "/logout", jar.Header());
  jar.Take(out.Header);
  EXPECT_EQ(out.Code, 302);
  EXPECT_EQ(out.Location(), "/");
  EXPECT_EQ(out.Deleted(), AllSessionCookies());
  // Logout deletes only the four session cookies, so an empty jar also shows that the callback had
  // removed oidc_state.
  EXPECT_TRUE(jar.Cookies.empty());
  Answer after = co_await Browse(&e, &jar, "/app");
  EXPECT_EQ(after.Code, 303);
  co_await e.Stop();
}

struct AttributeCase {
  const char* Name;
  bool AllowInsecure;
  std::function<void(CookieConfig&)> token_cookie;
  // Compared as a whole string, so the order of the attributes counts as well as their values.
  const char* Want;  // the token cookie's Set-Cookie after the value
};

// Secure is dropped only when insecure cookies are allowed and the cookie's own setting is false;
// with either one missing it stays. Max-Age is cut to whole seconds and not rounded: 1500 ms gives
// 1.
std::vector<AttributeCase> AttributeCases() {
  return {
      {"defaults", false, [](CookieConfig&) {}, "; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {"secure false is forced on", false, [](CookieConfig& c) { c.Secure = false; },
       "; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {"insecure allowed", true, [](CookieConfig& c) { c.Secure = false; },
       "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax"},
      {"insecure allowed, secure kept", true, [](CookieConfig& c) { c.Secure = true; },
       "; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {"configured", false,
       [](CookieConfig& c) {
         c.Name = "tok";
         c.Path = "/app";
         c.Domain = "example.com";
         // Shorter than the hour the access token lasts, so Max-Age=90 shows that the configured
         // value wins over the token's lifetime.
         c.MaxAge = 90 * Second;
       },
       "; Path=/app; Domain=example.com; Max-Age=90; HttpOnly; Secure; SameSite=Lax"},
      {"fraction dropped", false, [](CookieConfig& c) { c.MaxAge = Duration(1500ms); },
       "; Path=/; Max-Age=1; HttpOnly; Secure; SameSite=Lax"},
  };
}

BRINMOR_CO_TEST_LIMIT(OIDCLoginTest, CookieAttributes, 60 * Second) {
  for (const auto& c : AttributeCases()) {
    SCOPED_TRACE(c.Name);
    OIDCConfig config = BaseConfig();
    config.AllowInsecureCookies = c.AllowInsecure;
    c.token_cookie(config.TokenCookie);
    // An empty configured name means the default, and the test has to follow the same rule to find
    // the cookie.
    const std::string name = config.TokenCookie.Name.empty() ? "oidc_token" : config.TokenCookie.Name;
    auto env = NewEnv(co_await asio::this_coro::executor, config);
    BRINMOR_CO_ASSERT_OK(env);
    Jar jar;
    Answer back = co_await Login(env->get(), &jar);
    std::string line;
    // The equals sign keeps a cookie whose name merely begins with this one from matching.
    for (const auto& l : back.Header.Values("Set-Cookie"))
      if (l.starts_with(name + "=")) line = l;
    const auto semi = line.find(';');
    // The check for npos is needed because substr throws when it starts past the end, which would
    // hide the useful failure message.
    EXPECT_EQ(semi == std::string::npos ? "" : line.substr(semi), c.Want) << line;
    // The cookie is read back under its configured name.
    Answer app = co_await Browse(env->get(), &jar, "/app");
    EXPECT_EQ(app.Code, 200);
    co_await (*env)->Stop();
  }
}

// Each row logs in at t0 (access and ID tokens for an hour), then changes the session and the
// clock and makes one request.
struct ExpiryCase {
    const char* Name;
    Duration Window;
    // How far the clock moves after change has run, counted from the login.
    std::chrono::milliseconds Advance;
    std::function<void(Jar&, Clock::time_point t0)> change;
    int Code;
    int Refreshes;
};

std::vector<ExpiryCase> ExpiryCases() {
  auto keep = [](Jar&, Clock::time_point) {};
  // The returned function keeps its own copy of the text, since it runs long after this call. One
  // row passes the year-1 time, which stands for an unknown expiry: the session goes on without a
  // refresh.
  auto expiry = [](std::string text) {
    return [text](Jar& jar, Clock::time_point) { jar.Cookies["oidc_expires_in"].Value = phttp::QueryEscape(text); };
  };
  auto no_refresh = [](Jar& jar, Clock::time_point) { jar.Cookies.erase("oidc_refresh"); };
  // With S the whole second the clock starts in, the login is at S+0.25 s and the cookie says
  // S+3600. Moving 3599 s leaves 0.75 s, so no refresh; 3600 s is past it. With a window of 300 s,
  // moving 3299.75 s leaves exactly 300 s and refreshes, while 3299.749 s leaves 300.001 s and
  // does not. The limit itself is inside the window.
  return {
      {"fresh", Duration(), 0s, keep, 200, 0},
      {"a second before the expiry", Duration(), 3599s, keep, 200, 0},
      {"at the expiry", Duration(), 3600s, keep, 200, 1},
      {"window 5m, expiring in 4m", 5 * Minute, 3360s, keep, 200, 1},
      // The clock started 250 ms into a second, which the expiry cookie dropped.
      {"window 5m, expiring in exactly 5m", 5 * Minute, 3300s - 250ms, keep, 200, 1},
      {"window 5m, expiring in 5m and a millisecond", 5 * Minute, 3300s - 251ms, keep, 200, 0},
      {"window 5m, expiring in 6m", 5 * Minute, 3240s, keep, 200, 0},
      {"+02:00 expiry an hour on", Duration(), 0s,
       [](Jar& jar, Clock::time_point t0) {
         jar.Cookies["oidc_expires_in"].Value = phttp::QueryEscape(PlusTwoHours(t0 + 3600s));
       },
       200, 0},
      {"+02:00 expiry a minute past", Duration(), 0s,
       [](Jar& jar, Clock::time_point t0) {
         // The row that shows the offset is honoured: read as UTC, this text would lie 119 minutes
         // ahead and no refresh would follow.
         jar.Cookies["oidc_expires_in"].Value = phttp::QueryEscape(PlusTwoHours(t0 - 60s));
       },
       200, 1},
      {"no expiry known", Duration(), 1800s, expiry("0001-01-01T00:00:00Z"), 200, 0},
      {"expiry not RFC 3339, no refresh token", Duration(), 0s,
       [](Jar& jar, Clock::time_point) {
         // An expiry that cannot be read counts as run out. Without a refresh token that ends the
         // session; the row that keeps the token expects one refresh instead.
         jar.Cookies["oidc_expires_in"].Value = "tomorrow";
         jar.Cookies.erase("oidc_refresh");
       },
       303, 0},
      {"empty expiry, no refresh token", Duration(), 0s,
       [](Jar& jar, Clock::time_point) {
         jar.Cookies["oidc_expires_in"].Value = "";
         jar.Cookies.erase("oidc_refresh");
       },
       303, 0},
      {"expiry not RFC 3339, refresh token", Duration(), 0s, expiry("tomorrow"), 200, 1},
      {"cookies expired by the browser, refresh token", Duration(), 3600s,
       [](Jar& jar, Clock::time_point) {
         // Does by hand what a browser does after an hour, when the cookies with Max-Age=3600 are
         // gone and only the refresh cookie is left.
         jar.Cookies.erase("oidc_token");
         jar.Cookies.erase("oidc_expires_in");
         jar.Cookies.erase("oidc_id_token");
       },
       200, 1},
      {"expired, no refresh token", Duration(), 3601s, no_refresh, 303, 0},
      {"no access token, refresh token", Duration(), 0s, [](Jar& jar, Clock::time_point) { jar.Cookies.erase("oidc_token"); },
       200, 1},
      {"no access token, no refresh token", Duration(), 0s,
       [](Jar& jar, Clock::time_point) {
         // The expiry and ID token cookies stay, so the row shows that they do not admit a browser
         // without an access token.
         jar.Cookies.erase("oidc_token");
         jar.Cookies.erase("oidc_refresh");
       },
       303, 0},
  };
}

BRINMOR_CO_TEST_LIMIT(OIDCLoginTest, ExpiryCookieAndRefreshWindow, 90 * Second) {
  for (const auto& c : ExpiryCases()) {
    SCOPED_TRACE(c.Name);
    auto env = NewEnv(co_await asio::this_coro::executor, WindowConfig(c.Window));
    BRINMOR_CO_ASSERT_OK(env);
    Env& e = **env;
    Jar jar;
    (void)co_await Login(&e, &jar);
    // The clock stands still during the login, so this is also the moment the tokens were issued.
    const Clock::time_point t0 = *e.now;
    c.change(jar, t0);
    e.Advance(c.Advance);
    // Read after change, so it is empty in rows that erased the token; the comparison below then
    // just asks that a new one was written.
    const std::string old_token = jar.Value("oidc_token");
    Answer a = co_await Browse(&e, &jar, "/app");
    EXPECT_EQ(a.Code, c.Code);
    EXPECT_EQ(e.Refreshes(), c.Refreshes);
    auto served = e.Logged("served");
    if (c.Code == 200) {
      BRINMOR_CO_ASSERT(served.size() == 1u);
      // The log field and the Set-Cookie lines must both appear exactly when a refresh took place.
      EXPECT_EQ(served[0].contains("token_refreshed"), c.Refreshes > 0);
      EXPECT_EQ(a.Header.Has("Set-Cookie"), c.Refreshes > 0);
      if (c.Refreshes > 0) {
        EXPECT_NE(jar.Value("oidc_token"), old_token);
        // The new expiry counts from the moved clock, an hour after the refresh and not after the
        // login.
        EXPECT_EQ(phttp::QueryUnescape(jar.Value("oidc_expires_in")).value_or(""),
                  auth::oidc::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*e.now + 3600s)));
      }
    } else {
      EXPECT_EQ(a.Deleted(), AllSessionCookies());
      EXPECT_TRUE(served.empty());
    }
    co_await e.Stop();
  }
}

// Rows log in, change what the provider answers, then make requests, each after moving the
// clock.
struct Step {
  // Counted from the step before, as the clock is not set back between steps.
  std::chrono::seconds Advance;
  int Code;
};

struct RefreshCase {
  const char* Name;
  Duration Window;
  // Shapes the tokens handed out at the login itself, while provider shapes what a later refresh
  // gets. It is given the time because an exp claim is an absolute second.
  std::function<void(Issuer&, int64_t now)> at_login;  // before the login, at now (Unix seconds)
  std::function<void(Issuer&)> provider;                // after it
  std::vector<Step> Steps;
  // Null where no request is admitted, which skips the check.
  const char* Principal;  // of the last admitted request
};

std::vector<RefreshCase> RefreshCases() {
  auto at_login = [](Issuer&, int64_t) {};
  // The ID token lives a minute, the access token an hour.
  auto short_id_token = [](Issuer& idp, int64_t now) { idp.IssueIDTokens("k1", json{{"sub", "alice"}, {"exp", now + 60}}); };
  // Also undoes short_id_token: its exp is fixed at 60 s after the login, so at 120 s a refreshed
  // ID token with that claim would be out of date on arrival.
  auto normal_id_tokens = [](Issuer& idp) { idp.IssueIDTokens("k1", json{{"sub", "alice"}}); };
  auto no_id_token = [](Issuer& idp) { idp.SetTokenAnswer(json{{"id_token", nullptr}}); };
  // Moving 7200 s outlasts both tokens, so a refresh without a new ID token ends in 303. In the
  // last row 3360 s falls inside the five-minute window but the old ID token still has about four
  // minutes, so it goes on serving; the step of 0 s shows that the jar still holds it. Two steps
  // of 7200 s show that the first refresh token works again when no new one is given.
  return {
      {"expired with the ID token: the new ID token is checked", Duration(), at_login,
       [](Issuer& idp) { idp.IssueIDTokens("k1", json{{"sub", "alice2"}}); }, {{7200s, 200}}, "alice2"},
      {"expired with the ID token, no new ID token", Duration(), at_login, no_id_token, {{7200s, 303}}, nullptr},
      {"refused refresh", Duration(), at_login, [](Issuer& idp) { idp.QueueTokenErrors({"invalid_grant"}); },
       {{7200s, 303}}, nullptr},
      {"no new refresh token: the old one is kept", Duration(), at_login,
       [](Issuer& idp) { idp.SetTokenAnswer(json{{"refresh_token", nullptr}}); }, {{7200s, 200}, {7200s, 200}},
       "alice"},
      {"ID token runs out first", Duration(), short_id_token, normal_id_tokens, {{120s, 200}}, "alice"},
      {"ID token runs out first, no refresh token", Duration(),
       [short_id_token](Issuer& idp, int64_t now) {
         short_id_token(idp, now);
         // Applies to the login's own answer, so the session never has a refresh token. The access
         // token is good for an hour, yet the ID token's end at 60 s refuses the request at 120 s.
         idp.SetTokenAnswer(json{{"refresh_token", nullptr}});
       },
       normal_id_tokens, {{120s, 303}}, nullptr},
      {"refreshed early without a new ID token: the old one stays", 5 * Minute, at_login, no_id_token,
       {{3360s, 200}, {0s, 200}}, "alice"},
  };
}

BRINMOR_CO_TEST_LIMIT(OIDCLoginTest, RefreshOutcomes, 60 * Second) {
  for (const auto& c : RefreshCases()) {
    SCOPED_TRACE(c.Name);
    auto env = NewEnv(co_await asio::this_coro::executor, WindowConfig(c.Window));
    BRINMOR_CO_ASSERT_OK(env);
    Env& e = **env;
    c.at_login(*e.Idp, std::chrono::duration_cast<std::chrono::seconds>(e.now->time_since_epoch()).count());
    Jar jar;
    Answer back = co_await Login(&e, &jar);
    EXPECT_EQ(back.Code, 302);
    c.provider(*e.Idp);
    // The jar is shared by the steps, so each one runs on the cookies that the previous refresh
    // left.
    for (const auto& step : c.Steps) {
      e.Advance(step.Advance);
      Answer a = co_await Browse(&e, &jar, "/app");
      EXPECT_EQ(a.Code, step.Code);
    }
    if (c.Principal) {
      EXPECT_EQ(e.Seen->Principal, c.Principal);
    }
    co_await e.Stop();
  }
}

// The handler, set after the server is up (it needs the server's address), and the log that
// each request's logger writes to.
struct Via {
  // Breaks a circle: the handler's RedirectURI needs the server's address, and the server needs a
  // handler to start. It is null until the test fills it in, so no request may be sent before
  // that.
  phttp::HandlerPtr Handler;
  std::shared_ptr<platform::log::testing::CaptureWriter> Logs;
};

asio::awaitable<void> ServeVia(std::shared_ptr<Via> via, phttp::ResponseWriter& w, phttp::Request& r) {
  // Kept in this coroutine's frame because the handler uses it by reference until the await ends.
  phttp::Request inner = r.WithContext(plog::WithLogger(r.Context(), plog::Logger(via->Logs)));
  co_await via->Handler->ServeHTTP(w, inner);
}

// A request of a browser that follows no redirect; the jar sends and takes the cookies.
asio::awaitable<Answer> Fetch(Jar* jar, std::string url) {
  // Unlike Serve this goes over the network, so url must be absolute.
  auto req = phttp::Request::New(Background(), "GET", url);
  EXPECT_TRUE(req.has_value());
  if (!req) co_return Answer{};
  // The jar does not look at hosts, so a request to the provider carries the same cookies as one
  // to the application.
  if (!jar->Cookies.empty()) req->Header.Set("Cookie", jar->Header());
  auto resp = co_await test::fakes::LoopbackClient().Do(Background(), std::move(*req));
  EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Message());
  if (!resp) co_return Answer{};
  // Reads at most 1 MiB (1 << 20 bytes); a body that cannot be read becomes "".
  auto body = co_await resp->ReadBody(1 << 20);
  jar->Take(resp->Header);
  co_return Answer{resp->StatusCode, resp->Header, body.value_or("")};
}

BRINMOR_CO_TEST(OIDCLoginTest, FullLoginWithACookieJarOverHTTP) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto via = std::make_shared<Via>();
  phttp::ServerConfig sc;
  sc.Handler = phttp::MakeHandler(std::bind_front(&ServeVia, via));
  auto served = platform::http::testing::StartServer(tasks, sc);
  BRINMOR_CO_ASSERT_OK(served);
  const std::string url = served->Url;
  OIDCConfig config = BaseConfig();
  // The address has to be real here, because the jar follows the provider's redirect to it. The
  // server is therefore started before the environment is built.
  config.RedirectURI = url + "/auth/callback";
  auto env = NewEnv(tasks.Executor(), config);
  BRINMOR_CO_ASSERT_OK(env);
  Env& e = **env;
  // As a server mounts it: the login routes beside the application, the guard around them all.
  auto mux = std::make_shared<phttp::ServeMux>();
  BRINMOR_CO_ASSERT_OK(mux->Handle("GET " + e.Handler->LoginPath(), e.Handler->AuthStart()));
  BRINMOR_CO_ASSERT_OK(mux->Handle("GET " + e.Handler->CallbackPath(), e.Handler->Callback()));
  BRINMOR_CO_ASSERT_OK(mux->Handle("GET " + e.Handler->LogoutPath(), e.Handler->Logout()));
  BRINMOR_CO_ASSERT_OK(mux->Handle("/", phttp::MakeHandler(std::bind_front(&ServeApp, e.Seen))));
  // The guard also covers the login routes, so they work only because it lets its public paths
  // pass; otherwise /login would redirect to itself.
  via->Handler = e.Handler->Wrap(mux);
  via->Logs = e.Logs;

  Jar jar;
  Answer a = co_await Fetch(&jar, url + "/app");
  EXPECT_EQ(a.Code, 303);
  EXPECT_EQ(a.Location(), "/login");
  // The guard's redirect is a bare path, so the server's address is put in front; the redirects to
  // and from the provider are absolute and used as they are.
  a = co_await Fetch(&jar, url + a.Location());
  EXPECT_EQ(a.Code, 302);
  EXPECT_TRUE(a.Location().starts_with(e.Idp->URL() + "/authorize?")) << a.Location();
  EXPECT_TRUE(jar.Cookies.contains("oidc_state"));
  a = co_await Fetch(&jar, a.Location());  // the provider signs the user in and sends them back
  EXPECT_EQ(a.Code, 302);
  EXPECT_TRUE(a.Location().starts_with(url + "/auth/callback?")) << a.Location();
  a = co_await Fetch(&jar, a.Location());
  EXPECT_EQ(a.Code, 302);
  EXPECT_EQ(a.Location(), "/");
  EXPECT_FALSE(jar.Cookies.contains("oidc_state"));
  // The four session cookies and nothing else, once the state cookie is gone.
  EXPECT_EQ(jar.Cookies.size(), 4u);

  a = co_await Fetch(&jar, url + "/app");
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Body, "app alice");

  // Two hours on, both tokens have run out: the session is refreshed, not sent to the login.
  e.Advance(2h);
  const std::string old_id_token = jar.Value("oidc_id_token");
  a = co_await Fetch(&jar, url + "/app");
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Body, "app alice");
  EXPECT_EQ(e.Refreshes(), 1);
  auto lines = e.Logged("served");
  BRINMOR_CO_ASSERT(lines.size() == 2u);
  EXPECT_EQ(lines[1]["token_refreshed"], "true");
  EXPECT_EQ(lines[1]["auth_source"], "oidc_session");
  EXPECT_NE(jar.Value("oidc_id_token"), old_id_token);
  // A second request at the same time must run on the refreshed cookies, so the number of
  // refreshes stays at 1.
  a = co_await Fetch(&jar, url + "/app");
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(e.Refreshes(), 1);

  a = co_await Fetch(&jar, url + "/logout");
  EXPECT_EQ(a.Code, 302);
  EXPECT_EQ(a.Location(), "/");
  EXPECT_TRUE(jar.Cookies.empty());
  a = co_await Fetch(&jar, url + "/app");
  EXPECT_EQ(a.Code, 303);
  // Only the three admitted /app requests count. The login, callback and logout requests end at
  // their own routes, and the refused ones stop at the guard.
  EXPECT_EQ(e.Seen->Calls, 3);

  // The callback's refusals: no state, then a state that is not the login's.
  a = co_await Fetch(&jar, url + "/auth/callback?code=code-1");
  EXPECT_EQ(a.Code, 400);
  EXPECT_EQ(a.Body, "Missing state\n");
  // Sets a new state cookie; without it the next callback would fail on the cookie and not on the
  // state.
  a = co_await Fetch(&jar, url + "/login");
  EXPECT_EQ(a.Code, 302);
  // Well formed, 32 hexadecimal digits, so it is refused for its value and not its shape.
  a = co_await Fetch(&jar, url + "/auth/callback?code=code-1&state=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a.Code, 400);
  EXPECT_EQ(a.Body, "Invalid state\n");
  // A wrong state leaves the cookie in place, so the login that set it can still be completed.
  EXPECT_TRUE(jar.Cookies.contains("oidc_state"));
  EXPECT_EQ(e.Logged("Missing state in callback").size(), 1u);
  EXPECT_EQ(e.Logged("Invalid state in callback").size(), 1u);

  co_await e.Stop();
  // The server runs on tasks, so it is stopped before the group is.
  co_await platform::http::testing::Stop(*served, &tasks);
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

struct SecretCase {
  std::string Name;
  std::string Secret;
  int Code;
};

std::vector<SecretCase> SecretCases() {
  // The sealing key decides whether another instance can take over a session, which is why
  // instances that share users need the same secret.
  return {{"same secret", kSecret, 200}, {"another secret", std::string(32, 'x'), 303}, {"no secret", "", 303}};
}

struct Forged {
  std::string Name;
  // The whole Cookie header as sent, written by hand and not taken from a Jar.
  std::string Cookies;
  int Code;
};

// Sessions a client could make up with the service's secret in hand: only an ID token of the
// provider admits. stranger is another issuer that names the provider.
Result<std::vector<Forged>> ForgedCases(const Issuer& idp, const Issuer& stranger) {
  BRINMOR_TRY_ASSIGN(auto sealer, Sealer::New(kSecret));
  auto seal = [&sealer](const std::string& name, const std::string& value) {
    return phttp::QueryEscape(sealer.Seal(name, value).value_or(""));
  };
  BRINMOR_TRY_ASSIGN(auto valid, idp.Sign("k1", json{{"sub", "mallory"}, {"aud", "web"}}));
  BRINMOR_TRY_ASSIGN(auto other_audience, idp.Sign("k1", json{{"sub", "mallory"}, {"aud", "api"}}));
  // Signed by a key the provider never published.
  BRINMOR_TRY_ASSIGN(auto foreign, stranger.Sign("k1", json{{"sub", "mallory"}, {"aud", "web"}, {"iss", idp.URL()}}));
  // Far ahead of the test's clock, so no row is refused because its session has run out.
  const std::string far = phttp::QueryEscape("2100-01-01T00:00:00Z");
  // The sealed rows share this part and differ in the ID token alone, so the ID token decides
  // between 303 and 200.
  const std::string base = "oidc_token=" + seal("oidc_token", "made-up") + "; oidc_expires_in=" + far;
  return std::vector<Forged>{
      {"clear access token, far expiry", "oidc_token=made-up; oidc_expires_in=" + far, 303},
      {"sealed access token, no ID token", base, 303},
      {"ID token for another audience", base + "; oidc_id_token=" + seal("oidc_id_token", other_audience), 303},
      {"ID token of a stranger's key", base + "; oidc_id_token=" + seal("oidc_id_token", foreign), 303},
      {"ID token in the clear", base + "; oidc_id_token=" + valid, 303},
      {"ID token sealed for another cookie", base + "; oidc_id_token=" + seal("oidc_token", valid), 303},
      {"ID token of the provider", base + "; oidc_id_token=" + seal("oidc_id_token", valid), 200},
  };
}

BRINMOR_CO_TEST(OIDCLoginTest, SealedCookiesAndMadeUpSessions) {
  auto env = NewEnv(co_await asio::this_coro::executor, BaseConfig());
  BRINMOR_CO_ASSERT_OK(env);
  Env& e = **env;
  Jar jar;
  (void)co_await Login(&e, &jar);

  // Another handler with the same secret reads the session; one with another secret, or with
  // none (a random key), does not.
  for (const auto& c : SecretCases()) {
    SCOPED_TRACE(c.Name);
    OIDCConfig config = BaseConfig();
    config.CookieSecret = auth::Secret(c.Secret);
    // The session was issued by the environment's clock, so the second handler has to judge it by
    // the same one.
    config.Now = e.ClockFunc();
    auto other = NewHandler(e.Client, config);
    BRINMOR_CO_ASSERT_OK(other);
    Answer a = co_await Serve(&e, (*other)->Wrap(phttp::MakeHandler(std::bind_front(&ServeApp, e.Seen))), "/app",
                              jar.Header());
    EXPECT_EQ(a.Code, c.Code);
  }
  OIDCConfig short_secret = BaseConfig();
  // One byte short of the minimum.
  short_secret.CookieSecret = auth::Secret(std::string(31, 'x'));
  auto refused = NewHandler(e.Client, short_secret);
  // Stops the test if the handler was made after all, because error() is read next.
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), "oidc auth: cookie-secret must be at least 32 bytes");

  // A group of its own, so the second issuer can be stopped apart from the environment's.
  TaskGroup other_tasks(co_await asio::this_coro::executor);
  auto stranger = Issuer::Start(other_tasks, platform::jose::Algorithm::RS256, "k1");
  BRINMOR_CO_ASSERT_OK(stranger);
  auto forged = ForgedCases(*e.Idp, **stranger);
  BRINMOR_CO_ASSERT_OK(forged);
  for (const auto& f : *forged) {
    SCOPED_TRACE(f.Name);
    Answer a = co_await Serve(&e, e.Guarded, "/app", f.Cookies);
    EXPECT_EQ(a.Code, f.Code);
    if (f.Code == 303) {
      EXPECT_EQ(a.Deleted(), AllSessionCookies());
    } else {
      EXPECT_EQ(e.Seen->Principal, "mallory");
    }
  }
  // Covers the rows with other secrets too: the jar had a refresh token, but a handler that cannot
  // open its cookie has nothing to send to the provider.
  EXPECT_EQ(e.Refreshes(), 0);
  EXPECT_FALSE(e.Logged("unable to validate oidc id token for principal extraction").empty());
  co_await (*stranger)->Stop();
  EXPECT_TRUE(co_await other_tasks.Stop(5 * Second));
  co_await e.Stop();
}

struct PassCase {
  std::string Name;
  bool Option;
  // Empty means that no header is set at all.
  std::string Authorization;
  int Code;
};

std::vector<PassCase> PassCases() {
  return {{"on, with a bearer header", true, "Bearer abc", 200},
          {"on, without a header", true, "", 303},
          {"off, with a bearer header", false, "Bearer abc", 303}};
}

BRINMOR_CO_TEST(OIDCLoginTest, BearerPassthrough) {
  for (const auto& c : PassCases()) {
    SCOPED_TRACE(c.Name);
    Options options;
    options.BearerPassthrough = c.Option;
    auto env = NewEnv(co_await asio::this_coro::executor, BaseConfig(), options);
    BRINMOR_CO_ASSERT_OK(env);
    // Built by hand because Serve can set only the Cookie header.
    auto req = phttp::NewServerRequest(Background(), "GET", "/app");
    BRINMOR_CO_ASSERT_OK(req);
    if (!c.Authorization.empty()) req->Header.Set("Authorization", c.Authorization);
    phttp::ResponseRecorder rec;
    co_await (*env)->Guarded->ServeHTTP(rec, *req);
    EXPECT_EQ(rec.Code(), c.Code);
    // Empty in each row for two reasons: a bearer request passes without a principal being
    // attached, and a refused one never reaches the application.
    EXPECT_EQ((*env)->Seen->Principal, "");
    co_await (*env)->Stop();
  }
}

}  // namespace
}  // namespace brinmor::auth::http::oidc_middleware
