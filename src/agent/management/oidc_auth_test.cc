/*
 * Checks how the console login is set up and that it guards the server. Some tests call the set-up
 * or the assembly directly with tables of secrets, provider types and access settings, and start
 * no server. The others run a fake issuer and a real server on a free port, walk a browser's
 * sign-in through SignInAt and try the resulting cookie on gated routes. The login is told port
 * 4444 while the server listens elsewhere, so the callback's path and query are replayed at the
 * real address. The issuer must be issuing tokens before a sign-in begins.
 */
#include "agent/management/oidc_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/management/api_testing.h"
#include "agent/management/auth/session.h"
#include "agent/management/server.h"
#include "auth/oidc/token_file.h"
#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/cookie.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/issuer.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace phttp = platform::http;
namespace plog = platform::log;
namespace oidc = brinmor::auth::oidc;
using common::httpserver::testing::Fetch;
using common::httpserver::testing::Got;
using json = nlohmann::ordered_json;
using test::fakes::Issuer;
using ::testing::HasSubstr;

// Exactly 32 bytes, the shortest secret the set-up accepts.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
constexpr char kGeneratedSecretWarning[] =
    "management.session-secret is not configured: a random session secret has been generated; sessions will not "
    "survive restarts and cannot be shared across agent instances; set management.session-secret to a value of at "
    "least 32 bytes for production deployments";

class TempDir {
 public:
  TempDir() {
    static int next = 0;
    // The process id separates test programs running at the same time, the counter separates
    // instances within one: -0, then -1.
    dir_ = fs::temp_directory_path() / ("console-login-setup-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    // Process ids are reused, so a folder left by a run that crashed would otherwise bring its old
    // files into this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TempDir() {
    // With an error code a failed removal is not thrown; an exception leaving a destructor would
    // end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes with this statement, so the text is in the file before the path
    // is returned; truncation replaces an earlier case's text.
    std::ofstream(Path(name), std::ios::trunc) << text;
    return Path(name);
  }

 private:
  fs::path dir_;
};

// A console login of an issuer (or of a URL nothing serves, for set-ups that never call it).
oidc::ClientConfig LoginConfig(const std::string& url, const std::string& token_file) {
  oidc::ClientConfig config;
  config.URL = url;
  config.ClientID = "console";
  config.TokenFile = token_file;
  return config;
}

std::shared_ptr<const OIDCService> LoopbackService() {
  oidc::ClientOptions client;
  client.HTTP = test::fakes::LoopbackClient();
  return std::make_shared<const DefaultOIDCService>(client);
}

struct Logged {
  // Declared before Logger, whose initialiser reads it: members are initialised in order of
  // declaration.
  std::shared_ptr<plog::testing::CaptureWriter> Writer = std::make_shared<plog::testing::CaptureWriter>();
  plog::Logger Logger{Writer};
  size_t Count(const std::string& message) const { return Writer->WithMessage(message).size(); }
};

TEST(ConsoleLoginSetupTest, TheSessionSecretComesFromTheSectionOrItsFile) {
  TempDir dir;
  struct Case {
    std::string Name;
    std::string Secret;
    std::string File;  // its content; "-" no file named, "missing" a file that does not exist
    std::string Want;  // empty: set up
    bool Warned = false;
  };
  // The file cases pin what is measured: 31 bytes and a line feed make 32 in the file yet are
  // refused, so the line feed does not count towards the length. An empty secret counts as not
  // configured, which is why the last case generates one.
  const std::vector<Case> cases = {
      {"32 bytes", std::string(32, 's'), "-", ""},
      {"31 bytes", std::string(31, 's'), "-", "session-secret is invalid: session secret must be at least 32 bytes"},
      {"both set", kSecret, kSecret, "management.session-secret and management.session-secret-file are both set - set only one"},
      {"a file of 32 bytes and a line feed", "", "  " + kSecret + "\n", ""},
      {"a file of 31 bytes", "", std::string(31, 'f') + "\n", "session-secret is invalid: session secret must be at least 32"},
      {"a file that is not there", "", "missing", "could not read management.session-secret-file: open "},
      {"neither", "", "-", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AccessConfig access;
    access.SessionSecret = brinmor::auth::Secret(c.Secret);
    if (c.File == "missing") access.SessionSecretFile = dir.Path("nowhere");
    else if (c.File != "-") access.SessionSecretFile = dir.Write("secret", c.File);
    Logged logs;
    Result<OIDCAuth> set = SetupOIDCAuth(4444, "/ui", *LoopbackService(), access,
                                         LoginConfig("http://127.0.0.1:9", dir.Path("auth.json")), {"alice"}, logs.Logger);
    if (c.Want.empty()) {
      ASSERT_TRUE(set.has_value()) << set.error().Message();
      EXPECT_TRUE(set->Handler);
      EXPECT_TRUE(set->Middleware);
    } else {
      ASSERT_FALSE(set.has_value());
      // Part of the message is enough: what follows "open " depends on the folder of this run.
      EXPECT_THAT(set.error().Message(), HasSubstr(c.Want));
    }
    // Looked at after failures too, because a refused secret must not be replaced by a generated
    // one.
    EXPECT_EQ(logs.Count(kGeneratedSecretWarning), c.Warned ? 1u : 0u);
  }
}

TEST(ConsoleLoginSetupTest, MachineIdentitiesAndNoConfigurationSetNothingUp) {
  TempDir dir;
  struct Case {
    std::string Name;
    std::string Type;
    std::string URL;
    // True where the set-up goes on to read the secret. As the secret is configured twice here,
    // true means that an error is expected.
    bool SetUp;
  };
  // The first and the last case differ in the URL alone, so with no type named the URL decides
  // whether there is a login.
  const std::vector<Case> cases = {
      {"no configuration", "", "", false},
      {"aws", "aws", "https://sts.example", false},
      {"flyio", "flyio", "https://oidc.fly.example", false},
      {"githubactions", "githubactions", "https://token.actions.example", false},
      // The control: an interactive type reads the secret, which is refused here.
      {"a generic provider", "", "https://id.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AccessConfig access;
    // Both set: reading the secret at all would fail.
    access.SessionSecret = brinmor::auth::Secret(kSecret);
    access.SessionSecretFile = dir.Path("secret");
    oidc::ClientConfig config;
    config.Type = c.Type;
    config.URL = c.URL;
    Logged logs;
    Result<OIDCAuth> set = SetupOIDCAuth(4444, "/ui", *LoopbackService(), access, config, {"alice"}, logs.Logger);
    if (c.SetUp) {
      EXPECT_FALSE(set.has_value());
      continue;
    }
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    EXPECT_FALSE(set->Handler);
    EXPECT_FALSE(set->Middleware);
    EXPECT_TRUE(logs.Writer->Lines().empty());
    // Mounted nothing either.
    common::httpserver::Server server{common::httpserver::Config{}};
    // A success can still hold an empty middleware, meaning no gate, so a caller has to tell the
    // two apart.
    Result<common::httpserver::Middleware> mounted =
        MountOIDCAuth(server, 4444, "/ui", *LoopbackService(), access, config, {"alice"}, logs.Logger);
    ASSERT_TRUE(mounted.has_value());
    EXPECT_FALSE(*mounted);
  }
}

// The session cookie an answer sets; empty when it sets none.
std::string SessionCookieOf(const phttp::Header& h) {
  // Lines that do not parse are passed over and the first with the session's name wins. A cookie
  // set to an empty value looks the same as none.
  for (const std::string& line : h.Values("Set-Cookie")) {
    Result<phttp::Cookie> c = phttp::ParseSetCookie(line);
    if (c && c->Name == auth::kSessionCookie) return c->Value;
  }
  return "";
}

asio::awaitable<Got> Get(std::string url, std::string cookie) {
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty cookie sends no header, so the result of a failed sign-in makes the request
  // anonymous.
  if (!cookie.empty()) headers.emplace_back("Cookie", std::string(auth::kSessionCookie) + "=" + cookie);
  Result<Got> got = co_await Fetch("GET", std::move(url), std::move(headers));
  // The ASSERT macros return from the function, which a coroutine cannot do, so a failed fetch is
  // recorded here and the caller goes on with a blank answer.
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
  co_return got ? *got : Got{};
}

// The path and query of a URL.
std::string PathOf(const std::string& url) {
  Result<phttp::URL> u = phttp::URL::Parse(url);
  if (!u) return "/";
  // The query is kept in its raw form so that its escapes reach the callback unchanged.
  return u->Path + (u->RawQuery.empty() ? "" : "?" + u->RawQuery);
}

// A sign-in at a console served at base: the start, the provider and the callback. The session
// cookie of the callback's answer, which must send the browser to the console.
asio::awaitable<std::string> SignInAt(std::string base) {
  Got start = co_await Get(base + "/auth/provider/openid-connect", "");
  EXPECT_EQ(start.Status, 307) << start.Body;
  // The start already sets a cookie under the session's name. It belongs to the sign-in in
  // progress and goes back with the callback, but opens nothing yet.
  const std::string flow = SessionCookieOf(start.Header);
  // The redirect back to the console is read from the answer, not followed, because it points at
  // port 4444 where this server does not listen.
  Result<phttp::Response> provider = co_await test::fakes::LoopbackClient().Get(Background(), start.Header.Get("Location"));
  EXPECT_TRUE(provider.has_value());
  if (!provider) co_return "";
  const std::string back = provider->Header.Get("Location");
  EXPECT_TRUE(back.starts_with("http://localhost:4444/auth/provider/openid-connect/callback?")) << back;
  Got done = co_await Get(base + PathOf(back), flow);
  EXPECT_EQ(done.Status, 307) << done.Body;
  EXPECT_EQ(done.Header.Get("Location"), "/ui");
  co_return SessionCookieOf(done.Header);
}

std::shared_ptr<common::httpserver::Server> NewServer() {
  common::httpserver::Config settings;
  // Port 0 lets the system pick a free port, so the address is known only after the start.
  settings.ListenAddress = "127.0.0.1:0";
  settings.EnablePrometheusMetrics = true;
  settings.EnableStatus = true;
  settings.EnableHealth = true;
  return std::make_shared<common::httpserver::Server>(std::move(settings));
}

AccessConfig ConsoleLoginAccess(bool loopback) {
  AccessConfig access;
  access.ListenAddress = loopback ? "127.0.0.1:4444" : "0.0.0.0:4444";
  access.NormalisedAddress = access.ListenAddress;
  access.Loopback = loopback;
  // The assembly refuses local accounts beside the console login, so a set-up meant to succeed
  // turns them off.
  access.LocalAuthDisabled = true;
  access.SessionSecret = brinmor::auth::Secret(kSecret);
  return access;
}

ManagementServerOptions ConsoleLoginOptions(const tunnels::ManagerServicePtr& manager, const std::string& issuer,
                                            const std::string& token_file) {
  ManagementServerOptions o;
  o.SearchService = manager->GetSearchService();
  o.Controller = manager;
  o.OIDCClientConfig = LoginConfig(issuer, token_file);
  o.OIDCService = LoopbackService();
  // Names the subject that AliceClaims puts in the tokens.
  o.OIDCAllowList = {"alice"};
  return o;
}

json AliceClaims() { return json{{"sub", "alice"}}; }

BRINMOR_CO_TEST(ConsoleLoginSetupTest, TheConsoleLoginGuardsTheManagementServer) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex, Background());
  Result<std::unique_ptr<Issuer>> idp = Issuer::Start(tasks, platform::jose::Algorithm::RS256, "k1");
  BRINMOR_CO_ASSERT_OK(idp);
  BRINMOR_CO_ASSERT_OK((*idp)->ServeOAuth2());
  (*idp)->IssueIDTokens("k1", AliceClaims());
  TempDir dir;
  const std::string token_file = dir.Path("auth.yaml");
  auto manager = testing::NewManager(ex, nullptr);
  auto server = NewServer();
  Result<ManagementRoutes> routes =
      MountManagementRoutes(*server, ConsoleLoginAccess(true), ConsoleLoginOptions(manager, (*idp)->URL(), token_file));
  BRINMOR_CO_ASSERT_OK(routes);
  EXPECT_FALSE(routes->Store);
  Result<common::httpserver::testing::Running> running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  const std::string base = running->Url;

  // Before the sign-in a gated route sends the browser to the login page, while that page, the
  // agent status and the readiness probe answer without a cookie.
  Got before = co_await Get(base + "/api/tunnels", "");
  EXPECT_EQ(before.Status, 307);
  EXPECT_EQ(before.Header.Get("Location"), "/auth/login");
  EXPECT_EQ((co_await Get(base + "/auth/login", "")).Status, 200);
  EXPECT_EQ((co_await Get(base + "/api/agent-status", "")).Status, 200);
  EXPECT_EQ((co_await Get(base + "/health/ready", "")).Status, 200);

  const std::string session = co_await SignInAt(base);
  // Going on with an empty session would only repeat the anonymous requests and hide where it
  // failed.
  BRINMOR_CO_ASSERT(!session.empty());
  // The folder began empty, so a token found in this file was saved by the sign-in.
  Result<brinmor::auth::Token> saved = oidc::ResolveTokenFromFile(token_file);
  BRINMOR_CO_ASSERT_OK(saved);
  EXPECT_TRUE(saved->AccessToken.UnmaskedString().starts_with("at-"));

  Got tunnels = co_await Get(base + "/api/tunnels", session);
  EXPECT_EQ(tunnels.Status, 200);
  EXPECT_EQ(tunnels.Body, "[]\n");
  EXPECT_EQ((co_await Get(base + "/ui/", session)).Status, 200);
  // 404 is the route's own answer for an unknown tunnel; had the gate refused the request it would
  // be 307.
  EXPECT_EQ((co_await Get(base + "/api/tunnel/x/state", session)).Status, 404);
  // Without the cookie, and for a browser that only started a sign-in, the console stays shut.
  EXPECT_EQ((co_await Get(base + "/api/tunnels", "")).Status, 307);
  EXPECT_EQ((co_await Get(base + "/ui/", "")).Status, 307);
  // A started sign-in hands out a cookie of the same name, so the gate has to judge what the
  // cookie holds, not merely that it is there.
  Got other_start = co_await Get(base + "/auth/provider/openid-connect", "");
  EXPECT_EQ((co_await Get(base + "/api/tunnels", SessionCookieOf(other_start.Header))).Status, 307);

  co_await common::httpserver::testing::Stop(tasks, *running);
  co_await (*idp)->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

asio::awaitable<void> ServeOK(phttp::ResponseWriter& w, phttp::Request&) { (void)co_await w.WriteString("ok"); }

// A management-like server with only the console login (secret as the section says) and one
// gated route, "/app".
asio::awaitable<Result<common::httpserver::testing::Running>> StartLogin(TaskGroup& tasks, const std::string& issuer,
                                                                         const std::string& token_file,
                                                                         std::string secret, const Logged& logs) {
  // The reference parameters are used across suspensions; callers await this coroutine in the same
  // statement, so even a temporary URL outlives it.
  auto server = NewServer();
  AccessConfig access;
  access.SessionSecret = brinmor::auth::Secret(std::move(secret));
  std::vector<std::string> allowed{"alice"};
  Result<common::httpserver::Middleware> gate = MountOIDCAuth(*server, 4444, "/ui", *LoopbackService(), access,
                                                              LoginConfig(issuer, token_file), allowed, logs.Logger);
  if (!gate) co_return gate.error();
  // The route is wrapped by hand and added before the start. The gate is not empty here, because
  // LoginConfig names an issuer.
  server->AddHandler("GET /app", (*gate)(phttp::MakeHandler(&ServeOK)));
  co_return co_await common::httpserver::testing::Start(tasks, server);
}

struct Run {
  std::string Secret;
  bool Warned;
  // The status of /app at the second run for the cookie of the first: 307 when it is refused, 200
  // when it still counts.
  int SecondRunAnswers;
};

// No secret: each run draws its own, so the second run refuses the first run's cookie. The same
// configured secret: the cookie outlives the restart.
std::vector<Run> Runs() { return {{"", true, 307}, {kSecret, false, 200}}; }

BRINMOR_CO_TEST(ConsoleLoginSetupTest, AGeneratedSecretEndsTheSessionsOfEarlierRuns) {
  auto ex = co_await asio::this_coro::executor;
  // Holds the issuer and no console server, so it lives on while those are stopped and started.
  TaskGroup tasks(ex, Background());
  Result<std::unique_ptr<Issuer>> idp = Issuer::Start(tasks, platform::jose::Algorithm::RS256, "k1");
  BRINMOR_CO_ASSERT_OK(idp);
  BRINMOR_CO_ASSERT_OK((*idp)->ServeOAuth2());
  (*idp)->IssueIDTokens("k1", AliceClaims());
  TempDir dir;
  const std::string token_file = dir.Path("auth.json");

  const std::vector<Run> runs = Runs();
  for (const Run& run : runs) {
    SCOPED_TRACE(run.Secret.empty() ? "generated" : "configured");
    // Stopping a test server stops its task group: one group for each.
    TaskGroup first_tasks(ex, Background());
    Logged first_logs;
    Result<common::httpserver::testing::Running> first =
        co_await StartLogin(first_tasks, (*idp)->URL(), token_file, run.Secret, first_logs);
    BRINMOR_CO_ASSERT_OK(first);
    EXPECT_EQ(first_logs.Count(kGeneratedSecretWarning), run.Warned ? 1u : 0u);
    const std::string session = co_await SignInAt(first->Url);
    EXPECT_EQ((co_await Get(first->Url + "/app", session)).Status, 200);
    // Stopped before the second starts, as in a restart; the issuer and the token file stay the
    // same.
    co_await common::httpserver::testing::Stop(first_tasks, *first);

    TaskGroup second_tasks(ex, Background());
    Logged second_logs;
    Result<common::httpserver::testing::Running> second =
        co_await StartLogin(second_tasks, (*idp)->URL(), token_file, run.Secret, second_logs);
    BRINMOR_CO_ASSERT_OK(second);
    // No sign-in takes place at the second server, so the answer depends on whether it still
    // accepts the old cookie.
    EXPECT_EQ((co_await Get(second->Url + "/app", session)).Status, run.SecondRunAnswers);
    co_await common::httpserver::testing::Stop(second_tasks, *second);
  }
  co_await (*idp)->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

TEST(ConsoleLoginSetupTest, TheAssemblyRefusesTheConsoleLoginBesideLocalAccounts) {
  TempDir dir;
  asio::io_context ioc;
  // The context is never run; it only lends the manager an executor, as nothing here serves a
  // request.
  auto manager = testing::NewManager(ioc.get_executor(), nullptr);
  struct Case {
    std::string Name;
    bool LocalAuthDisabled;
    bool Loopback;
    std::string Want;  // empty: mounted
  };
  const std::vector<Case> cases = {
      {"with local accounts", false, true,
       "management interface has both OIDC and local basic-auth middleware configured - combining them is not "
       "supported; configure exactly one"},
      {"alone on loopback", true, true, ""},
      // The console login is a gate: no permission to serve unauthenticated is needed.
      {"alone off loopback", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AccessConfig access = ConsoleLoginAccess(c.Loopback);
    access.LocalAuthDisabled = c.LocalAuthDisabled;
    // The path is set in each case and the file is never written, so it is LocalAuthDisabled being
    // false that brings in the local accounts.
    access.LocalAuth.HTPasswdFile = dir.Path("htpasswd");
    auto server = NewServer();
    Result<ManagementRoutes> routes =
        MountManagementRoutes(*server, access, ConsoleLoginOptions(manager, "http://127.0.0.1:9", dir.Path("auth.json")));
    if (c.Want.empty()) {
      ASSERT_TRUE(routes.has_value()) << routes.error().Message();
      EXPECT_TRUE(routes->Gate);
    } else {
      ASSERT_FALSE(routes.has_value());
      EXPECT_EQ(routes.error().Message(), c.Want);
    }
  }
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent::management
