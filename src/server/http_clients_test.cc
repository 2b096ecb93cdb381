/*
 * Checks the HTTP clients that BuildHTTPClients makes from a Config: which token each one sends,
 * which certificate roots it accepts, and how a failed build is worded. The first test starts a
 * fake issuer, account service and event broker on one task group, then walks a table of configs
 * and sends one call per client through CallBoth. The fakes live through all its cases, so
 * requests are counted as differences around each case. The second test needs no servers, because
 * its configs already fail while the clients are built.
 */
#include "server/http_clients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/token.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "test/fakes/account_service.h"
#include "test/fakes/event_broker.h"
#include "test/fakes/issuer.h"
#include "test/fakes/serve.h"

namespace brinmor::server {
namespace BRINMOR_UNITY_ID {

namespace fakes = test::fakes;
using brinmor::testing::RunCoroutine;

// What the account service and the event broker, both behind TLS, saw of one call from each client.
struct Seen {
  std::string Privilege;  // the Authorization of the call, or "failed"
  std::string Event;
};

struct Case {
  std::string Name;
  Config Cfg;
  Seen Want;
  size_t TokenFetches;  // one per client pair that has an identity, whatever the calls
};

// Sends one GET through each client and reports what the fake at the other end recorded. The
// counts taken before each call tell a new request from one left by an earlier case: "failed"
// means the client returned an error, "not seen" that it got a response though the fake recorded
// nothing new.
asio::awaitable<Seen> CallBoth(HTTPClients& clients, fakes::AccountService& accounts, fakes::EventBroker& broker) {
  Seen seen;
  const int accounts_before = accounts.RequestCount();
  auto a = co_await clients.Privilege.Get(Background(), accounts.URL() + "/account/alice");
  if (a) (void)co_await a->ReadBody(1 << 16);
  auto got = accounts.Requests();
  seen.Privilege = !a ? "failed" : accounts.RequestCount() > accounts_before ? got.back().Authorization : "not seen";
  const size_t broker_before = broker.Requests().size();
  auto e = co_await clients.Event->Get(Background(), broker.URL() + "/health/ready");
  if (e) (void)co_await e->ReadBody(1 << 16);
  auto requests = broker.Requests();
  seen.Event = !e ? "failed" : requests.size() > broker_before ? requests.back().Header.Get("Authorization") : "not seen";
  co_return seen;
}

BRINMOR_CO_TEST(BuildHTTPClientsTest, TokenAndTLSOfEachClient) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto certificate = fakes::NewLoopbackTLS();
  BRINMOR_CO_ASSERT_OK(certificate);
  // A second, unrelated certificate. Its root can be loaded, so the clients still build, but it
  // did not sign what the fakes serve.
  auto stranger = fakes::NewLoopbackTLS();
  BRINMOR_CO_ASSERT_OK(stranger);
  brinmor::testing::TempDir dir;
  const std::string root = dir.Write("root.pem", certificate->RootPEM);
  const std::string wrong_root = dir.Write("wrong.pem", stranger->RootPEM);

  // The issuer is not given the certificate. The cases with unsuitable roots still expect one
  // token fetch, so their "failed" comes from the calls to the other two fakes.
  auto issuer = fakes::Issuer::Start(tasks);
  BRINMOR_CO_ASSERT_OK(issuer);
  BRINMOR_CO_ASSERT_OK((*issuer)->ServeOAuth2());
  (*issuer)->RequireClient("edge", "pw");
  auto accounts = fakes::AccountService::Start(tasks, certificate->Server);
  BRINMOR_CO_ASSERT_OK(accounts);
  auto broker = fakes::EventBroker::Start(tasks, certificate->Server);
  BRINMOR_CO_ASSERT_OK(broker);

  Config trusting;
  trusting.Events.TLSClient.RootCAFile = root;
  // Later configs start as copies, so the order of assignments matters: wrong and no_roots take
  // the URL, client ID and secret from identity and then change only the roots.
  Config identity = trusting;
  identity.Identity.URL = (*issuer)->URL();
  identity.Identity.ClientID = "edge";
  identity.Identity.ClientSecret = auth::Secret("pw");
  identity.Identity.TLSClient.RootCAFile = root;
  Config wrong = identity;
  wrong.Identity.TLSClient.RootCAFile = wrong_root;
  wrong.Events.TLSClient.RootCAFile = wrong_root;
  Config no_roots = identity;
  no_roots.Identity.TLSClient.RootCAFile.clear();
  no_roots.Events.TLSClient.RootCAFile.clear();

  std::vector<Case> cases = {
      // Without an identity the privilege client keeps the system's roots, which do not know
      // the fake's certificate.
      {"no identity: no token", trusting, {"failed", ""}, 0},
      // The issuer's first client-credentials token, fetched once and sent by both clients.
      {"an identity: both clients send its token", identity, {"Bearer at-1", "Bearer at-1"}, 1},
      {"roots that did not sign the certificate", wrong, {"failed", "failed"}, 1},
      {"the system's roots", no_roots, {"failed", "failed"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto clients = co_await BuildHTTPClients(Background(), c.Cfg);
    BRINMOR_CO_ASSERT_OK(clients);
    // Read after the build, so only fetches caused by the calls count. With an identity the two
    // calls together add 1, not 2.
    const size_t fetches_before = (*issuer)->TokenRequests().size();
    Seen seen = co_await CallBoth(*clients, **accounts, **broker);
    EXPECT_EQ(seen.Privilege, c.Want.Privilege);
    EXPECT_EQ(seen.Event, c.Want.Event);
    EXPECT_EQ((*issuer)->TokenRequests().size() - fetches_before, c.TokenFetches);
  }

  // The fakes are stopped while the task group they were started on still exists.
  co_await (*broker)->Stop();
  co_await (*accounts)->Stop();
  co_await (*issuer)->Stop();
}

BRINMOR_CO_TEST(BuildHTTPClientsTest, FailuresNameTheirPart) {
  struct Failure {
    std::string Name;
    Config Cfg;
    std::string WantPrefix;
  };
  Config events_file;
  events_file.Events.TLSClient.RootCAFile = "/nonexistent/events-roots.pem";
  Config identity_file;
  identity_file.Identity.TLSClient.RootCAFile = "/nonexistent/identity-roots.pem";
  // Only tls-client set: the section is not empty, but no token source can be made of it.
  Config tls_only;
  tls_only.Identity.TLSClient.InsecureSkipVerify = true;
  std::vector<Failure> failures = {
      {"unreadable events roots", events_file, "failed to create event TLS config: "},
      {"unreadable identity roots", identity_file, "failed to create identity TLS config: "},
      {"an identity of TLS settings only", tls_only, "failed to create token source: "},
  };
  for (auto& f : failures) {
    SCOPED_TRACE(f.Name);
    auto clients = co_await BuildHTTPClients(Background(), f.Cfg);
    // Ends the test if the build succeeded, since there would be no error to read below.
    BRINMOR_CO_ASSERT(!clients.has_value());
    EXPECT_TRUE(clients.error().Message().starts_with(f.WantPrefix)) << clients.error().Message();
  }
}

}  // namespace
}  // namespace brinmor::server
