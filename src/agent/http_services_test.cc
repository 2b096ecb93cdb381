/*
 * Tests the HTTP services first as objects built from configuration, then as running servers on
 * loopback sockets. The plain tests and the resource test look at what gets created, or refused,
 * for given addresses and accounts. The tests that start a service take addresses from
 * FreeAddress, fetch routes over HTTP and check the status, log and health around Start and Stop.
 * The last test feeds the same YAML to the configuration check and to the creation of the
 * management service, and expects both to reach the same verdict.
 */
#include "agent/http_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/config_testing.h"
#include "agent/identity.h"
#include "agent/management/api_testing.h"

#include "common/httpserver/testing/server.h"
#include "platform/http/recorder.h"
#include "platform/base/defer.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using common::httpserver::testing::Fetch;
using common::httpserver::testing::Got;
using platform::log::testing::CaptureWriter;

// A loopback address that was free a moment ago: bound, read and released.
std::string FreeAddress(asio::any_io_executor ex) {
  // Port 0 lets the system pick a free port.
  Result<platform::net::ListenerPtr> l = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  // The helper has no way to report an error, so a failed bind yields a fixed address instead.
  if (!l) return "127.0.0.1:1";
  // Copied out before the close; it carries the port actually chosen, not the 0 asked for.
  std::string addr = (*l)->Address().String();
  (*l)->Close();
  return addr;
}

// The status is read through the pointer when the coroutine runs, so a test can change the outcome
// after registering the check. Being a plain function, it keeps the pointer in its own frame and
// does not depend on the captures of the lambda that calls it.
asio::awaitable<Status> Checked(const Status* health) { co_return *health; }

TEST(CreateHTTPServices, WhichServicesExistFollowsTheAddresses) {
  struct Case {
    const char* Name;
    std::string Console, Operations;
    bool WantManagement, WantOperations;
  };
  // The second row is the telling one: an operations address without a console gives neither
  // service, because the operations service is built over the console's server.
  const std::vector<Case> cases = {
      {"neither", "", "", false, false},
      {"operations alone has no effect", "", "127.0.0.1:9091", false, false},
      {"console alone", "127.0.0.1:4444", "", true, false},
      {"both", "127.0.0.1:4444", "127.0.0.1:9091", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ManagementConfig cfg;
    cfg.ListenAddress = c.Console;
    cfg.OperationsListenAddress = c.Operations;
    Result<std::shared_ptr<ManagementService>> management = CreateManagementService(cfg, platform::log::Logger());
    // A missing console is still a success, with a null pointer inside; that null is then passed
    // on to CreateOperationsService, which must cope with it.
    ASSERT_TRUE(management.has_value()) << management.error().Message();
    EXPECT_EQ(*management != nullptr, c.WantManagement);
    std::shared_ptr<OperationsService> operations = CreateOperationsService(*management, platform::log::Logger());
    EXPECT_EQ(operations != nullptr, c.WantOperations);
  }
  ManagementConfig host;
  // A host name is not an IP address, so parsing fails before any server is made, and the error
  // arrives behind the creation prefix.
  host.ListenAddress = "localhost:4444";
  Result<std::shared_ptr<ManagementService>> refused = CreateManagementService(host, platform::log::Logger());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("failed to create management server: address localhost:4444: "));

  // The missing handler decides before the address does: the config here is empty too, yet no
  // service on the default address appears.
  EXPECT_EQ(CreateACMEDNSService(nullptr, ACMEDNSConfig{}, platform::log::Logger()), nullptr) << "no resource";
  // This handler is never called; it only has to be non-null.
  auto update = platform::http::MakeHandler([](platform::http::ResponseWriter&, platform::http::Request&) -> asio::awaitable<void> { co_return; });
  std::shared_ptr<ACMEDNSService> acme = CreateACMEDNSService(update, ACMEDNSConfig{}, platform::log::Logger());
  ASSERT_NE(acme, nullptr);
  // Both accessors show the default because it is written into the config before the server and
  // the service are built from it.
  EXPECT_EQ(acme->Config().ListenAddress, "127.0.0.1:8556");
  EXPECT_EQ(acme->Address(), "127.0.0.1:8556");
}

// The resource exists only with accounts (a listen address alone asks for none), carries the
// configured accounts as they are, and publishes into the store it is given.
BRINMOR_CO_TEST(BuildACMEDNSResource, OnlyWithAccountsAndOverTheGivenStore) {
  Config none;
  none.ACMEDNS.ListenAddress = "127.0.0.1:8556";
  Result<std::shared_ptr<servers::dns::ACMEDNSResource>> absent =
      BuildACMEDNSResource(none, servers::dns::NewChallengeStore());
  BRINMOR_CO_ASSERT_OK(absent);
  EXPECT_EQ(*absent, nullptr) << "no accounts and no maddy entry: no resource";

  Config duplicate;
  // The entries differ in subdomain and domain, so only the username clashes. Accounts are counted
  // from 0, which makes the second entry "account 1" in the message.
  duplicate.ACMEDNS.Accounts = {{"mail", "a", "example.org"}, {"mail", "b", "example.net"}};
  Result<std::shared_ptr<servers::dns::ACMEDNSResource>> refused =
      BuildACMEDNSResource(duplicate, servers::dns::NewChallengeStore());
  BRINMOR_CO_ASSERT(!refused);
  EXPECT_EQ(refused.error().Message(), "failed to create acme-dns resource: acme-dns account 1: duplicate username \"mail\"");

  Config one;
  one.ACMEDNS.Accounts = {{.Username = "mail", .Subdomain = "sub", .Domain = "example.org"}};
  std::shared_ptr<servers::dns::ChallengeStore> store = servers::dns::NewChallengeStore();
  Result<std::shared_ptr<servers::dns::ACMEDNSResource>> built = BuildACMEDNSResource(one, store);
  BRINMOR_CO_ASSERT_OK(built);
  BRINMOR_CO_ASSERT(*built != nullptr);
  // The three account fields are all strings, so swapping two of them would still compile. The
  // lookup takes username, subdomain, domain: the swapped call has to fail and the one after it
  // has to succeed.
  EXPECT_FALSE((*built)->Account("mail", "example.org", "sub")) << "subdomain and domain kept apart";
  Result<std::string> key = (*built)->Account("mail", "sub", "example.org");
  BRINMOR_CO_ASSERT_OK(key);
  // The request goes straight to the handler and the answer into a recorder, so no listener is
  // involved.
  Result<platform::http::Request> req = platform::http::NewServerRequest(
      Background(), "POST", "/update", R"({"subdomain":"sub","txt":"agent-value"})");
  BRINMOR_CO_ASSERT(req.has_value());
  req->Header.Set("X-Api-User", "mail");
  // The key is the one Account handed out above; it does not come from the configuration.
  req->Header.Set("X-Api-Key", *key);
  platform::http::ResponseRecorder rec;
  co_await (*built)->UpdateHandler()->ServeHTTP(rec, *req);
  EXPECT_EQ(rec.Code(), 200) << rec.Body();
  // The record name is built from the account's domain, not its subdomain: "example.org" becomes
  // "_acme-challenge.example.org." with a trailing dot. Finding the value in the test's own store
  // shows that the resource publishes there and not into a store of its own.
  EXPECT_EQ(store->Lookup("_acme-challenge.example.org."), std::vector<std::string>{"agent-value"});
}

BRINMOR_CO_TEST(OperationsService, ServesTheConsolesReadinessAndMetricsAndNothingElse) {
  // A test that ran before may have left the process-wide least level above info.
  const platform::log::Level saved = platform::log::GlobalLevel();
  platform::log::SetGlobalLevel(platform::log::Level::Trace);
  // Puts the saved level back whichever way the coroutine ends, so that later tests are not
  // affected.
  Defer restore([saved] { platform::log::SetGlobalLevel(saved); });
  auto ex = co_await asio::this_coro::executor;
  ManagementConfig cfg;
  cfg.ListenAddress = FreeAddress(ex);
  cfg.OperationsListenAddress = FreeAddress(ex);
  // One writer takes the log of both services, so lines are told apart by their message.
  auto log = std::make_shared<CaptureWriter>();
  Result<std::shared_ptr<ManagementService>> management = CreateManagementService(cfg, platform::log::Logger(log));
  BRINMOR_CO_ASSERT_OK(management);
  std::shared_ptr<OperationsService> operations = CreateOperationsService(*management, platform::log::Logger(log));
  BRINMOR_CO_ASSERT(operations != nullptr);
  // The registered check reads this variable at each readiness request, so assigning to it below
  // changes the answer without registering anything again.
  Status health = Ok();
  BRINMOR_CO_ASSERT_OK((*management)->AddHealthCheck([&health](Context) -> asio::awaitable<Status> {
    return Checked(&health);
  }));
  // Operations is started first on purpose of the order being free: it is built over the console's
  // server but does not need the console to be listening. Both must be up before the first fetch.
  BRINMOR_CO_ASSERT_OK(co_await operations->Start(Background()));
  BRINMOR_CO_ASSERT_OK(co_await (*management)->Start(Background()));
  EXPECT_EQ(log->WithMessage("operations service available").size(), 1u);
  auto console_line = log->WithMessage("management service available");
  BRINMOR_CO_ASSERT(console_line.size() == 1u);
  EXPECT_EQ(console_line[0]["url"], "http://" + cfg.ListenAddress + "/");

  const std::string ops = "http://" + cfg.OperationsListenAddress;
  Result<Got> ready = co_await Fetch("GET", ops + "/health/ready");
  BRINMOR_CO_ASSERT_OK(ready);
  EXPECT_EQ(ready->Status, 200) << ready->Body;
  // The true that HealthResource returns appears under the name the source was registered with,
  // "agent".
  EXPECT_EQ(nlohmann::json::parse(ready->Body)["details"]["agent"], true) << ready->Body;

  // From here the same check fails. Its message must reach the response unchanged, under "errors"
  // instead of "details", with status 503.
  health = Error("tunnel service: no tunnel is connected");
  Result<Got> failing = co_await Fetch("GET", ops + "/health/ready");
  BRINMOR_CO_ASSERT_OK(failing);
  EXPECT_EQ(failing->Status, 503);
  EXPECT_EQ(nlohmann::json::parse(failing->Body)["errors"]["agent"], "tunnel service: no tunnel is connected")
      << failing->Body;

  Result<Got> metrics = co_await Fetch("GET", ops + "/metrics");
  BRINMOR_CO_ASSERT_OK(metrics);
  EXPECT_EQ(metrics->Status, 200);
  // The console has "/status" switched on, so a 404 here shows that the operations listener shares
  // the console's registries but not its routes.
  for (const char* path : {"/status", "/debug/pprof/"}) {
    Result<Got> other = co_await Fetch("GET", ops + path);
    BRINMOR_CO_ASSERT_OK(other);
    EXPECT_EQ(other->Status, 404) << path;
  }
  Result<Got> console_status = co_await Fetch("GET", "http://" + cfg.ListenAddress + "/status");
  BRINMOR_CO_ASSERT_OK(console_status);
  EXPECT_EQ(console_status->Status, 200) << "the console serves its status route";

  BRINMOR_CO_ASSERT_OK(co_await (*management)->Stop(Background()));
  BRINMOR_CO_ASSERT_OK(co_await operations->Stop(Background()));
  // An orderly stop is no failure.
  EXPECT_FALSE(operations->Failed()->Failure().has_value());
  // With the two checks around it, this covers each way a failure could show: the signal, the
  // health status and the log.
  BRINMOR_CO_ASSERT_OK(co_await operations->Health(Background()));
  EXPECT_TRUE(log->WithMessage("operations server stopped unexpectedly").empty());
}

BRINMOR_CO_TEST(HTTPService, AnAddressInUseFailsTheStartWithTheKindAndTheAddress) {
  auto ex = co_await asio::this_coro::executor;
  // Held open until the end of the test, so the address stays taken when operations tries to bind
  // it.
  Result<platform::net::ListenerPtr> held = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(held);
  ManagementConfig cfg;
  // The console is never started, but it needs a valid address: without one there would be no
  // management service, and so no operations service to test.
  cfg.ListenAddress = FreeAddress(ex);
  cfg.OperationsListenAddress = (*held)->Address().String();
  Result<std::shared_ptr<ManagementService>> management = CreateManagementService(cfg, platform::log::Logger());
  BRINMOR_CO_ASSERT_OK(management);
  std::shared_ptr<OperationsService> operations = CreateOperationsService(*management, platform::log::Logger());
  Status started = co_await operations->Start(Background());
  BRINMOR_CO_ASSERT(!started.has_value());
  EXPECT_THAT(started.error().Message(),
              StartsWith("failed to bind operations listener on " + cfg.OperationsListenAddress + ": "));
  // The shutdown stops what a failed start attempted: a server that never served stops cleanly.
  BRINMOR_CO_ASSERT_OK(co_await operations->Stop(Background()));
  // A failed bind is reported through the status of Start alone. The failure signal records only
  // an unexpected end of serving, so Health still succeeds.
  BRINMOR_CO_ASSERT_OK(co_await operations->Health(Background()));
  (*held)->Close();
}

BRINMOR_CO_TEST(ACMEDNSService, RoutesUpdateToTheResourceAndServesNoOtherRoute) {
  auto ex = co_await asio::this_coro::executor;
  // Counts the requests that reach the handler, which a status code alone would not prove.
  int updates = 0;
  auto update = platform::http::MakeHandler(
      [&updates](platform::http::ResponseWriter& w, platform::http::Request&) -> asio::awaitable<void> {
        ++updates;
        w.WriteHeader(200);
        co_return;
      });
  ACMEDNSConfig cfg;
  cfg.ListenAddress = FreeAddress(ex);
  std::shared_ptr<ACMEDNSService> acme = CreateACMEDNSService(update, cfg, platform::log::Logger());
  BRINMOR_CO_ASSERT_OK(co_await acme->Start(Background()));
  const std::string base = "http://" + cfg.ListenAddress;
  // The test's handler does not read the body, so its content does not matter.
  Result<Got> posted = co_await Fetch("POST", base + "/update", {}, std::string("{}"));
  BRINMOR_CO_ASSERT_OK(posted);
  EXPECT_EQ(posted->Status, 200);
  EXPECT_EQ(updates, 1);
  // These include routes the management server switches on through its settings; the acme-dns
  // server sets none of those.
  for (const char* path : {"/metrics", "/health/ready", "/health/live", "/status", "/"}) {
    Result<Got> other = co_await Fetch("GET", base + path);
    BRINMOR_CO_ASSERT_OK(other);
    EXPECT_EQ(other->Status, 404) << path;
  }
  // Still 1 after five more requests: none of those paths, "/" included, fell through to the
  // update handler.
  EXPECT_EQ(updates, 1);
  BRINMOR_CO_ASSERT_OK(co_await acme->Stop(Background()));
}

}  // namespace
}  // namespace brinmor::agent

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

// One users file holding an account, so that local accounts guard the console from its start.
constexpr const char* kHTTPServicesAccount = "admin:$2b$04$abcdefghijklmnopqrstuuXcjcm5avyCiJoD2uS24xa2lb6fjMB3G\n";

// The configuration check and the agent's start agree on which consoles nothing would guard: the
// file's finding at management.listen-address comes exactly where the management server, put
// together as the agent does it (no console login, the effective identity for the wizard),
// refuses to be made.
TEST(CreateHTTPServices, TheStartRefusesExactlyTheUnguardedConsolesValidationReports) {
  struct Case {
    const char* Name;
    std::string Management;  // the section's settings besides its users file
    std::string Identity;    // the identity section, empty: none
    bool WantRefused;
  };
  const std::vector<Case> cases = {
      {"no local accounts on every interface, the built-in identity",
       "listen-address: '0.0.0.0:4444', local-auth-disabled: true", "", true},
      {"a machine identity", "listen-address: '0.0.0.0:4444', local-auth-disabled: true", "{type: aws}", true},
      {"an identity a person signs in to, on a private address",
       "listen-address: '[fd00::1]:4444', local-auth-disabled: true", "{token-file: /t.yaml}", true},
      {"allowed", "listen-address: '0.0.0.0:4444', local-auth-disabled: true, allow-unauthenticated-non-loopback: true",
       "{type: aws}", false},
      {"on loopback", "listen-address: '127.0.0.2:4444', local-auth-disabled: true", "{type: aws}", false},
      {"on the IPv6 loopback", "listen-address: '[::1]:4444', local-auth-disabled: true", "", false},
      {"local accounts on every interface", "listen-address: '0.0.0.0:4444'", "{type: aws}", false},
  };
  brinmor::testing::TempDir dir("brinmor-unguarded");
  // Written once and named in every case, so the cases differ in whether local accounts are
  // switched on, not in whether the file exists.
  const std::string users = dir.Write("htpasswd", kHTTPServicesAccount, 0600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string yaml = "management: {" + c.Management + ", local-auth: {htpasswd-file: '" + users + "'}}\n";
    // An empty string leaves the section out altogether, which is how the cases without an
    // identity are expressed.
    if (!c.Identity.empty()) yaml += "identity: " + c.Identity + "\n";
    Config cfg;
    Status decoded = testing::DecodeYamlText(yaml, &cfg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();

    std::vector<std::string> findings = testing::FindingLines(cfg.Validate().Err());
    // Matches both the key and the wording, so that other findings, including others at the same
    // key, do not count as this one.
    const bool reported = std::any_of(findings.begin(), findings.end(), [](const std::string& f) {
      return f.starts_with("management.listen-address: ") && f.find(" is not loopback and ") != std::string::npos;
    });
    EXPECT_EQ(reported, c.WantRefused) << ::testing::PrintToString(findings);

    // Nothing runs this context; it only supplies the executor for the manager. It is declared
    // before the manager and the routes so that it outlives them.
    asio::io_context ioc;
    management::ManagementServerOptions routes;
    auto manager = management::testing::NewManager(ioc.get_executor(), nullptr);
    routes.SearchService = manager->GetSearchService();
    routes.IdentityConfig = EffectiveIdentityConfig(cfg.Identity);
    // Creating the service does not start it, and the address is bound in Start, so addresses such
    // as [fd00::1]:4444 need not exist on the machine running the test.
    Result<std::shared_ptr<ManagementService>> made =
        CreateManagementService(cfg.Management, platform::log::Logger(), std::move(routes));
    // The same expectation was compared with the validation findings above, so a case passes only
    // if both sides agree with it. The text is matched as a substring because the creation error
    // puts its own prefix in front.
    if (c.WantRefused) {
      ASSERT_FALSE(made.has_value());
      EXPECT_THAT(made.error().Message(), HasSubstr("is not loopback and no authentication is configured"));
    } else {
      EXPECT_TRUE(made.has_value()) << made.error().Message();
    }
  }
}

}  // namespace
}  // namespace brinmor::agent
