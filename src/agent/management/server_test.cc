#include "agent/management/server.h"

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
#include "common/httpserver/server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/client.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using common::httpserver::testing::Fetch;

// "admin" with "open-sesame", at bcrypt's least cost so the tests stay quick.
constexpr const char* kAdminLine = "admin:$2b$04$abcdefghijklmnopqrstuuXcjcm5avyCiJoD2uS24xa2lb6fjMB3G\n";

class UsersDir {
 public:
  UsersDir() {
    static int next = 0;
    dir_ = fs::temp_directory_path() / ("mgmt-server-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    fs::create_directories(dir_);
  }
  ~UsersDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string File() const { return (dir_ / "htpasswd").string(); }
  void Write(const std::string& text, mode_t mode = 0600) const {
    std::ofstream(File(), std::ios::trunc) << text;
    ::chmod(File().c_str(), mode);
  }

 private:
  fs::path dir_;
};

AccessConfig Access(const UsersDir& users, bool loopback) {
  AccessConfig a;
  a.ListenAddress = loopback ? "127.0.0.1:4444" : "0.0.0.0:4444";
  a.NormalisedAddress = a.ListenAddress;
  a.Loopback = loopback;
  a.LocalAuth.HTPasswdFile = users.File();
  a.SetupHint = "the setup hint";
  return a;
}

std::shared_ptr<common::httpserver::Server> NewBaseServer() {
  common::httpserver::Config settings;
  settings.ListenAddress = "127.0.0.1:0";
  settings.EnablePrometheusMetrics = true;
  settings.EnableStatus = true;
  settings.EnableHealth = true;
  return std::make_shared<common::httpserver::Server>(std::move(settings));
}

ManagementServerOptions Options(const tunnels::ManagerServicePtr& manager) {
  ManagementServerOptions o;
  o.SearchService = manager->GetSearchService();
  o.Controller = manager;
  o.EventSubscriber = NewManagerEventSubscriber(manager);
  // A person can sign this identity in: the wizard and the device flow are mounted.
  o.IdentityConfig.URL = "https://id.example";
  return o;
}

TEST(ManagementServerTest, TheStartIsRefusedWhereAnyoneCouldTakeTheConsole) {
  struct Case {
    const char* Name;
    bool Loopback;
    bool LocalAuthDisabled;
    bool AllowUnauthenticated;
    std::string Users;  // the users file; "-" none
    mode_t Mode;
    std::string WantError;  // empty: the routes are mounted
  };
  const std::vector<Case> cases = {
      {"loopback, no account yet", true, false, false, "-", 0600, ""},
      {"off loopback, no account yet", false, false, false, "-", 0600,
       "management.listen-address \"0.0.0.0:4444\" is not loopback and no local admin account exists yet, so anyone "
       "who can reach it could choose the admin password; the setup hint"},
      {"off loopback, only comments", false, false, false, "# none\n\n", 0600, "is not loopback and no local admin"},
      {"off loopback with an account", false, false, false, kAdminLine, 0600, ""},
      {"no local accounts on loopback", true, true, false, "-", 0600, ""},
      {"no local accounts off loopback", false, true, false, "-", 0600,
       "management.listen-address \"0.0.0.0:4444\" is not loopback and no authentication is configured"},
      {"no local accounts off loopback, allowed", false, true, true, "-", 0600, ""},
      {"a users file others can read", true, false, false, kAdminLine, 0644,
       "local-auth: local-auth: failed to load credentials file"},
      {"a malformed users file", true, false, false, "admin\n", 0600, "local-auth: local-auth: failed to load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UsersDir users;
    if (c.Users != "-") users.Write(c.Users, c.Mode);
    AccessConfig access = Access(users, c.Loopback);
    access.LocalAuthDisabled = c.LocalAuthDisabled;
    access.AllowUnauthenticatedNonLoopback = c.AllowUnauthenticated;
    asio::io_context ioc;
    auto manager = testing::NewManager(ioc.get_executor(), nullptr);
    auto server = NewBaseServer();
    Result<ManagementRoutes> routes = MountManagementRoutes(*server, access, Options(manager));
    if (c.WantError.empty()) {
      ASSERT_TRUE(routes.has_value()) << routes.error().Message();
      EXPECT_EQ(routes->Store != nullptr, !c.LocalAuthDisabled);
      EXPECT_EQ(static_cast<bool>(routes->Gate), !c.LocalAuthDisabled);
    } else {
      ASSERT_FALSE(routes.has_value());
      EXPECT_THAT(routes.error().Message(), HasSubstr(c.WantError));
    }
  }
}

struct Ask {
  const char* Method;
  const char* Path;
  bool WithCredentials;
  int Want;
};

// Serves the routes of one configuration and asks each question of it.
asio::awaitable<void> ExpectAnswers(const char* name, AccessConfig access, std::vector<Ask> asks) {
  auto ex = co_await asio::this_coro::executor;
  SCOPED_TRACE(name);
  auto manager = testing::NewManager(ex, nullptr);
  auto server = NewBaseServer();
  Result<ManagementRoutes> routes = MountManagementRoutes(*server, access, Options(manager));
  BRINMOR_CO_ASSERT_OK(routes);
  TaskGroup tasks(ex, Background());
  Result<common::httpserver::testing::Running> running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  for (const Ask& a : asks) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (a.WithCredentials) headers.emplace_back("Authorization", platform::http::BasicAuth("admin", "open-sesame"));
    Result<common::httpserver::testing::Got> got = co_await Fetch(a.Method, running->Url + a.Path, headers);
    EXPECT_TRUE(got.has_value()) << a.Path;
    if (!got) continue;
    EXPECT_EQ(got->Status, a.Want) << a.Method << " " << a.Path << (a.WithCredentials ? " with" : " without")
                                   << " credentials: " << got->Body;
    if (got->Status == 401) {
      EXPECT_THAT(got->Header.Get("WWW-Authenticate"), HasSubstr("Basic realm="));
    }
    if (got->Status == 404 && std::string_view(a.Path) == "/api/tunnels") {
      EXPECT_EQ(got->Body, "404 page not found\n");
    }
  }
  co_await common::httpserver::testing::Stop(tasks, *running);
  co_await tasks.Stop(5 * Second);
}

struct Scenario {
  const char* Name;
  bool Loopback;
  bool WithAccount;
  bool LocalAuthDisabled;
  std::vector<Ask> Asks;
};

// Built outside the coroutine: g++ 12 miscompiles braced lists of records inside one.
std::vector<Scenario> Scenarios() {
  return {
      {"loopback, no account yet", true, false, false,
       {{"GET", "/api/tunnels", false, 404},
        {"GET", "/api/tunnels", true, 404},
        {"GET", "/api/tunnel/x/state", true, 404},
        {"POST", "/api/tunnels", true, 404},
        {"GET", "/api/events", true, 404},
        {"GET", "/api/agent-status", false, 200},
        {"POST", "/api/agent-status", false, 405},
        {"GET", "/metrics", false, 200},
        {"GET", "/health/ready", false, 200},
        {"GET", "/api/wizard/steps", true, 404},
        {"GET", "/api/identity/device-flow/status", true, 404},
        {"GET", "/setup", false, 200},
        {"GET", "/setup/", false, 200}}},
      {"loopback with an account", true, true, false,
       {{"GET", "/api/tunnels", false, 401},
        {"GET", "/api/tunnels", true, 200},
        {"GET", "/api/tunnel/x/state", false, 401},
        {"GET", "/api/tunnel/x/state", true, 404},
        {"GET", "/extensions/x/", false, 401},
        {"GET", "/api/agent-status", false, 200},
        {"GET", "/metrics", false, 200},
        {"GET", "/status", false, 200},
        {"GET", "/api/wizard/steps", false, 401},
        {"GET", "/api/wizard/steps", true, 200},
        {"GET", "/api/identity/device-flow/status", false, 401},
        {"GET", "/api/identity/device-flow/status", true, 400},
        {"GET", "/setup", false, 200}}},
      {"off loopback with an account", false, true, false,
       {{"GET", "/api/tunnels", false, 401},
        {"GET", "/api/tunnels", true, 200},
        {"GET", "/metrics", false, 401},
        {"GET", "/metrics", true, 200},
        {"GET", "/status", false, 401},
        {"GET", "/health/live", false, 200},
        {"GET", "/api/agent-status", false, 200}}},
      {"no local accounts, allowed off loopback", false, false, true,
       {{"GET", "/api/tunnels", false, 200},
        {"GET", "/api/tunnel/x/state", false, 404},
        {"GET", "/metrics", false, 200},
        {"GET", "/api/agent-status", false, 200},
        // Without local accounts: no setup page (the path falls to the root's redirect to the
        // console) and no sign-in wizard.
        {"GET", "/setup", false, 308},
        {"GET", "/api/identity/device-flow/status", false, 404}}},
  };
}

BRINMOR_CO_TEST(ManagementServerTest, WhatARequestMeetsFollowsTheAccountsAndTheAddress) {
  for (const Scenario& scenario : Scenarios()) {
    UsersDir users;
    if (scenario.WithAccount) users.Write(kAdminLine);
    AccessConfig access = Access(users, scenario.Loopback);
    access.LocalAuthDisabled = scenario.LocalAuthDisabled;
    access.AllowUnauthenticatedNonLoopback = scenario.LocalAuthDisabled;
    co_await ExpectAnswers(scenario.Name, access, scenario.Asks);
  }
}

BRINMOR_CO_TEST(ManagementServerTest, TheFirstAccountOpensTheGatedRoutesWithoutARestart) {
  auto ex = co_await asio::this_coro::executor;
  UsersDir users;
  auto manager = testing::NewManager(ex, nullptr);
  auto server = NewBaseServer();
  Result<ManagementRoutes> routes = MountManagementRoutes(*server, Access(users, true), Options(manager));
  BRINMOR_CO_ASSERT_OK(routes);
  TaskGroup tasks(ex, Background());
  Result<common::httpserver::testing::Running> running = co_await common::httpserver::testing::Start(tasks, server);
  BRINMOR_CO_ASSERT_OK(running);
  const std::vector<std::pair<std::string, std::string>> creds = {
      {"Authorization", platform::http::BasicAuth("admin", "a-new-password")}};

  Result<common::httpserver::testing::Got> before = co_await Fetch("GET", running->Url + "/api/tunnels", creds);
  BRINMOR_CO_ASSERT_OK(before);
  EXPECT_EQ(before->Status, 404);
  Result<common::httpserver::testing::Got> status = co_await Fetch("GET", running->Url + "/api/agent-status");
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_EQ(status->Body, "{\"configured\":false,\"local_auth_enabled\":true}\n");

  BRINMOR_CO_ASSERT_OK(routes->Store->SetPassword("admin", "a-new-password"));
  Result<common::httpserver::testing::Got> after = co_await Fetch("GET", running->Url + "/api/tunnels", creds);
  BRINMOR_CO_ASSERT_OK(after);
  EXPECT_EQ(after->Status, 200);
  EXPECT_EQ(after->Body, "[]\n");
  status = co_await Fetch("GET", running->Url + "/api/agent-status");
  BRINMOR_CO_ASSERT_OK(status);
  EXPECT_EQ(status->Body, "{\"configured\":true,\"local_auth_enabled\":true}\n");

  co_await common::httpserver::testing::Stop(tasks, *running);
  co_await tasks.Stop(5 * Second);
}

}  // namespace
}  // namespace brinmor::agent::management
