/*
 * Pins where the console's paths lead in three settings of local accounts, what the embedded files
 * contain, and which Host headers a loopback console accepts. The HTTP tests mount the management
 * routes on a real server at a free port and compare its answers row by row. The redirect and
 * status tests call Resource directly, without a server, and the host rule is checked both as a
 * plain function and over raw requests.
 */
#include "agent/management/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/management/api_testing.h"
#include "agent/management/host_check.h"
#include "agent/management/server.h"
#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/client.h"
#include "platform/http/recorder.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using common::httpserver::testing::Fetch;

// "admin" with "open-sesame", at bcrypt's least cost.
constexpr const char* kAccount = "admin:$2b$04$abcdefghijklmnopqrstuuXcjcm5avyCiJoD2uS24xa2lb6fjMB3G\n";

// The htpasswd file of one setting. Its path can be asked for from the start but the file exists
// only after Add, so a missing file stands for no account yet.
class AccountsDir {
 public:
  AccountsDir() {
    static int next = 0;
    dir_ = fs::temp_directory_path() / ("console-root-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    fs::create_directories(dir_);
  }
  ~AccountsDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string File() const { return (dir_ / "htpasswd").string(); }
  void Add() const {
    std::ofstream(File(), std::ios::trunc) << kAccount;
    ::chmod(File().c_str(), 0600);
  }

 private:
  fs::path dir_;
};

struct Question {
  const char* Method;
  const char* Path;
  bool WithCredentials;
  int Want;
  std::string WantLocation;  // empty: not looked at
  std::string WantInBody;    // empty: not looked at
};

struct Setting {
  const char* Name;
  bool WithAccount;
  bool LocalAuthDisabled;
  std::vector<Question> Questions;
};

constexpr const char* kTitle = "<title>Quarn Brinmor — Agent Management Console</title>";

// Built outside the coroutine: g++ 12 miscompiles braced lists of records inside one.
std::vector<Setting> Settings() {
  // Without an account the console's files are 404, not a redirect, while the other paths go to
  // /setup with a temporary 302, since that ends once an account exists. With an account the files
  // need credentials (401) but the redirect to them does not. /ui answers like /ui/, and
  // index.html is sent back to its folder, so the page keeps one address.
  return {
      {"no account yet", false, false,
       {{"GET", "/", false, 302, "/setup", ""},
        {"GET", "/anything", false, 302, "/setup", ""},
        {"POST", "/favicon.ico", false, 302, "/setup", ""},
        {"GET", "/ui/", false, 404, "", ""},
        {"GET", "/ui/theme-bridge.js", false, 404, "", ""}}},
      {"an account", true, false,
       {{"GET", "/", false, 308, "/ui/", ""},
        {"GET", "/favicon.ico", false, 308, "/ui/", ""},
        {"POST", "/favicon.ico", false, 308, "/ui/", ""},
        {"GET", "/ui/", false, 401, "", ""},
        {"GET", "/ui/", true, 200, "", kTitle},
        {"GET", "/ui", true, 200, "", kTitle},
        {"HEAD", "/ui/", true, 200, "", ""},
        {"GET", "/ui/theme-bridge.js", true, 200, "", "export function resolveEnvelopeTheme"},
        {"GET", "/ui/index.html", true, 301, "./", ""},
        {"GET", "/ui/no-such-file", true, 404, "", ""},
        {"POST", "/ui/", true, 405, "", ""}}},
      {"no local accounts", false, true,
       {{"GET", "/", false, 308, "/ui/", ""},
        {"PUT", "/nothing/here", false, 308, "/ui/", ""},
        {"GET", "/ui/", false, 200, "", "<div id=\"root\"></div>"},
        {"GET", "/ui/assets/", false, 200, "", "<pre>"},
        {"GET", "/ui/assets", false, 301, "assets/", ""},
        {"POST", "/ui/", false, 405, "", ""}}},
  };
}

// Takes the setting by value, so the coroutine owns it across its suspensions.
asio::awaitable<void> AskSetting(Setting s) {
  auto ex = co_await asio::this_coro::executor;
  SCOPED_TRACE(s.Name);
  AccountsDir accounts;
  if (s.WithAccount) accounts.Add();
  AccessConfig access;
  access.ListenAddress = "127.0.0.1:0";
  access.NormalisedAddress = access.ListenAddress;
  access.LocalAuthDisabled = s.LocalAuthDisabled;
  access.LocalAuth.HTPasswdFile = accounts.File();
  // Reads as an empty environment, so variables of the machine running the test cannot change the
  // outcome.
  access.Getenv = [](std::string_view) { return std::string(); };
  common::httpserver::Config settings;
  settings.ListenAddress = "127.0.0.1:0";
  settings.EnableStatus = true;
  auto server = std::make_shared<common::httpserver::Server>(std::move(settings));
  auto manager = testing::NewManager(ex, nullptr);
  ManagementServerOptions options;
  options.SearchService = manager->GetSearchService();
  Result<ManagementRoutes> routes = MountManagementRoutes(*server, access, std::move(options));
  BRINMOR_CO_ASSERT_OK(routes);
  TaskGroup tasks(ex, Background());
  Result<common::httpserver::testing::Running> running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  for (const Question& q : s.Questions) {
    SCOPED_TRACE(std::string(q.Method) + " " + q.Path);
    std::vector<std::pair<std::string, std::string>> headers;
    if (q.WithCredentials) headers.emplace_back("Authorization", platform::http::BasicAuth("admin", "open-sesame"));
    // Redirects are not followed: the rows expect the 30x answers themselves.
    Result<common::httpserver::testing::Got> got = co_await Fetch(q.Method, running->Url + q.Path, headers);
    EXPECT_TRUE(got.has_value());
    // A failed result must not be dereferenced, and the remaining questions are still asked.
    if (!got) continue;
    EXPECT_EQ(got->Status, q.Want) << got->Body;
    if (!q.WantLocation.empty()) {
      EXPECT_EQ(got->Header.Get("Location"), q.WantLocation);
    }
    if (!q.WantInBody.empty()) {
      EXPECT_THAT(got->Body, HasSubstr(q.WantInBody));
    }
  }
  co_await common::httpserver::testing::Stop(tasks, *running);
  co_await tasks.Stop(5 * Second);
}

BRINMOR_CO_TEST(ConsoleRootTest, RedirectsToSetupOrConsoleAndServesTheConsole) {
  for (Setting& s : Settings()) co_await AskSetting(std::move(s));
}

struct Prefix {
  const char* Given;
  const char* Want;
};

// An empty prefix falls back to /ui, and one that already ends in a slash gets no second:
// "/console/" stays as it is.
std::vector<Prefix> Prefixes() { return {{"/ui", "/ui/"}, {"", "/ui/"}, {"/console/", "/console/"}}; }

BRINMOR_CO_TEST(ConsoleRootTest, IndexRedirectsToThePrefixWithASlash) {
  for (const Prefix& p : Prefixes()) {
    SCOPED_TRACE(p.Given);
    std::shared_ptr<Resource> root = NewRootResource(p.Given);
    // An arbitrary method and path, because Index redirects without looking at either.
    Result<platform::http::Request> r = platform::http::NewServerRequest(Background(), "DELETE", "/x");
    BRINMOR_CO_ASSERT_OK(r);
    platform::http::ResponseRecorder w;
    co_await root->Index()(w, *r);
    EXPECT_EQ(w.Code(), 308);
    EXPECT_EQ(w.ResultHeader().Get("Location"), p.Want);
  }
  // The predicate is asked per request, after the server has taken the handler.
  std::shared_ptr<Resource> root = NewRootResource("/ui");
  // Taken while the predicate is still empty. A handler that copied the fields at this point would
  // answer 308 both times.
  platform::http::ServeFunc index = root->Index();
  bool incomplete = true;
  root->SetupIncomplete = [&incomplete] { return incomplete; };
  // The same handler is asked twice: incomplete is true in the first round, giving 302, and false
  // in the second, giving 308.
  for (int want : {302, 308}) {
    Result<platform::http::Request> r = platform::http::NewServerRequest(Background(), "GET", "/");
    BRINMOR_CO_ASSERT_OK(r);
    platform::http::ResponseRecorder w;
    co_await index(w, *r);
    EXPECT_EQ(w.Code(), want);
    incomplete = false;
  }
}

BRINMOR_CO_TEST(ConsoleRootTest, TheStatusIsOK) {
  // The temporary resource lives until the whole statement ends, so it is still there while Status
  // is awaited.
  Result<nlohmann::ordered_json> status = co_await NewRootResource("/ui")->Status(Background());
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_EQ(status->dump(), R"({"Status":"OK"})");
}

TEST(ConsoleRootTest, TheBuiltInConsoleHasItsPageAndThemeBridge) {
  std::shared_ptr<const platform::http::EmbeddedFileSet> files = ConsoleFiles();
  const platform::http::EmbeddedAsset* page = files->Find("index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->ContentType, "text/html; charset=utf-8");
  // Browsers resolve the page's relative links against this base, so the built-in page expects to
  // be mounted at /ui/ whatever PathPrefix says.
  EXPECT_THAT(std::string(page->Bytes), HasSubstr("<base href=\"/ui/\">"));
  EXPECT_THAT(std::string(page->Bytes), HasSubstr(kTitle));
  EXPECT_THAT(std::string(page->ETag), StartsWith("\""));
  const platform::http::EmbeddedAsset* bridge = files->Find("theme-bridge.js");
  ASSERT_NE(bridge, nullptr);
  EXPECT_THAT(std::string(bridge->ContentType), StartsWith("text/javascript"));
  EXPECT_NE(page->ETag, bridge->ETag);
  EXPECT_TRUE(files->IsFolder("assets"));
}

TEST(LoopbackHostCheckTest, AcceptsOnlyNamesOfTheListener) {
  struct HostCase {
    const char* Host;
    uint16_t Port;
    bool Want;
  };
  // The port must match as a whole, so 44444 fails against 4444, and a Host without one means port
  // 80. IPv6 needs its brackets and IPv4 must not have them. Names are compared whole and without
  // regard to case, so a longer name that merely begins with localhost fails. An empty port or one
  // with a plus sign is refused.
  const std::vector<HostCase> cases = {
      {"127.0.0.1:4444", 4444, true},
      {"127.0.0.2:4444", 4444, true},
      {"localhost:4444", 4444, true},
      {"LocalHost:4444", 4444, true},
      {"[::1]:4444", 4444, true},
      {"127.0.0.1:4445", 4444, false},
      {"localhost:44444", 4444, false},
      {"localhost", 4444, false},
      {"127.0.0.1", 4444, false},
      {"localhost", 80, true},
      {"[::1]", 80, true},
      {"evil.example:4444", 4444, false},
      {"localhost.evil.example:4444", 4444, false},
      {"10.0.0.1:4444", 4444, false},
      {"[::2]:4444", 4444, false},
      {"::1:4444", 4444, false},
      {"[127.0.0.1]:4444", 4444, false},
      {"localhost:", 4444, false},
      {"localhost:+4444", 4444, false},
      {"", 4444, false},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(LoopbackHostAllowed(c.Host, c.Port), c.Want) << c.Host << " on " << c.Port;
  }
}

struct Sent {
  std::string Host;
  std::string Path;
  std::string WantLoopback;
};

// A function of the port, because the system picks it at the start. The last row has a good name
// with a wrong port, and the foreign name gets 421 even on the health route, so the check covers
// more than the console's own pages.
std::vector<Sent> SentHosts(const std::string& port) {
  return {
      {"localhost:" + port, "/health/live", "HTTP/1.1 200"},
      {"127.0.0.1:" + port, "/", "HTTP/1.1 308"},
      {"[::1]:" + port, "/api/agent-status", "HTTP/1.1 200"},
      {"rebound.example:" + port, "/health/live", "HTTP/1.1 421"},
      {"rebound.example:" + port, "/api/tunnels", "HTTP/1.1 421"},
      {"localhost:1", "/", "HTTP/1.1 421"},
  };
}

asio::awaitable<void> ExpectHostAnswers(bool loopback) {
  auto ex = co_await asio::this_coro::executor;
  SCOPED_TRACE(loopback ? "loopback" : "not loopback");
  AccessConfig access;
  // This describes the console to the assembly; the server itself binds a loopback port in both
  // modes, so the test can reach it.
  access.ListenAddress = loopback ? "127.0.0.1:0" : "0.0.0.0:0";
  access.NormalisedAddress = access.ListenAddress;
  access.Loopback = loopback;
  access.LocalAuthDisabled = true;
  // With neither a login nor local accounts, the assembly needs this permission to serve off
  // loopback.
  access.AllowUnauthenticatedNonLoopback = true;
  common::httpserver::Config settings;
  settings.ListenAddress = "127.0.0.1:0";
  settings.EnableHealth = true;
  auto server = std::make_shared<common::httpserver::Server>(std::move(settings));
  auto manager = testing::NewManager(ex, nullptr);
  ManagementServerOptions options;
  options.SearchService = manager->GetSearchService();
  BRINMOR_CO_ASSERT_OK(MountManagementRoutes(*server, access, std::move(options)));
  TaskGroup tasks(ex, Background());
  Result<common::httpserver::testing::Running> running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  // The last colon comes before the port: from host:53124 this takes 53124.
  const std::string port = running->Addr.substr(running->Addr.rfind(':') + 1);
  for (const Sent& s : SentHosts(port)) {
    SCOPED_TRACE(s.Host + s.Path);
    // Sent raw so that Host can differ from the address connected to. Connection: close has the
    // server end the stream after its answer.
    Result<std::string> answer = co_await common::httpserver::testing::RawExchange(
        running->Addr, "GET " + s.Path + " HTTP/1.1\r\nHost: " + s.Host + "\r\nConnection: close\r\n\r\n");
    BRINMOR_CO_ASSERT_OK(answer);
    if (loopback) {
      EXPECT_THAT(*answer, StartsWith(s.WantLoopback));
    } else {
      // Off loopback the Host is not checked, so whatever else the route answers is accepted.
      EXPECT_THAT(*answer, ::testing::Not(StartsWith("HTTP/1.1 421")));
    }
  }
  co_await common::httpserver::testing::Stop(tasks, *running);
  co_await tasks.Stop(5 * Second);
}

// The second call is the control: the same requests, sent to a console off loopback, must not get
// 421.
BRINMOR_CO_TEST(LoopbackHostCheckTest, ALoopbackConsoleRefusesOtherHosts) {
  co_await ExpectHostAnswers(true);
  co_await ExpectHostAnswers(false);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent::management
