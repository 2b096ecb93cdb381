// The acme-dns update API as NewAgent wires it: a service of its own only when accounts are
// configured, answering "/update" from the configured accounts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/http_services.h"
#include "agent/services.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;

// Filled in by the coroutine and checked by the test after the loop has ended. Answers stays empty
// when the agent has no acme-dns service, so its size also tells whether the requests were made.
struct AcmeDnsSeen {
  std::vector<std::string> Services;  // the agent's services by kind
  struct Answer {
    int Status = 0;
    std::string Body;
  };
  std::vector<Answer> Answers;  // of GET, then POST by an unknown user, then POST by "mail" with a wrong key
};

// Builds the agent but does not call Run: the acme-dns service alone is started and stopped here,
// so the requests meet only what NewAgent wired. The caller's seen must outlive the coroutine,
// which writes to it up to the last answer.
asio::awaitable<void> AcmeDnsAgent(Config cfg, AcmeDnsSeen* seen) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  cfg.Status.Disabled = true;
  std::vector<agent::types::ServerTypePtr> no_extra;
  Result<std::unique_ptr<Agent>> agent = co_await NewAgent(ctx, std::move(cfg), std::move(no_extra));
  BRINMOR_CO_ASSERT_OK(agent);
  seen->Services = (*agent)->Services().Names();
  // Without accounts the lookup fails and the coroutine ends normally, with the service names
  // already recorded for the test.
  auto acme = (*agent)->Services().GetAs<ACMEDNSService>(kACMEDNSService, "not the acme-dns service");
  if (!acme) co_return;
  BRINMOR_CO_ASSERT_OK(co_await (*acme)->Start(ctx));
  const std::string url = "http://" + (*acme)->BoundAddress() + "/update";
  const std::string body = R"({"subdomain":"sub","txt":"v"})";
  struct Sent {
    const char* Method;
    std::vector<std::pair<std::string, std::string>> Headers;
  };
  // Each request gets one check further than the one before: the method, then the user name, then
  // the key. The answers are stored in this order, and the test reads them by index.
  const std::vector<Sent> sent = {
      {"GET", {}},
      {"POST", {{"X-Api-User", "nobody"}, {"X-Api-Key", "k"}}},
      {"POST", {{"X-Api-User", "mail"}, {"X-Api-Key", std::string(48, '0')}}},
  };
  for (const Sent& s : sent) {
    // The table is const and Fetch takes its arguments by move, so each round hands over copies.
    std::vector<std::pair<std::string, std::string>> headers = s.Headers;
    std::optional<std::string> sent_body = body;
    auto got = co_await Fetch(s.Method, url, std::move(headers), std::move(sent_body));
    BRINMOR_CO_ASSERT_OK(got);
    seen->Answers.push_back({got->Status, got->Body});
  }
  BRINMOR_CO_ASSERT_OK(co_await (*acme)->Stop(ctx));
}

// Port 0 lets the kernel pick a free port. The listener is closed before the address is returned,
// as the service has to bind the same one.
std::string AcmeDnsFreeAddress() {
  asio::io_context ioc(1);
  auto l = platform::net::Listen(ioc.get_executor(), "tcp", "127.0.0.1:0");
  if (!l) return "127.0.0.1:1";
  std::string addr = (*l)->Address().String();
  (*l)->Close();
  return addr;
}

TEST(NewAgentACMEDNS, AServiceOfItsOwnOnlyWithAccounts) {
  Config without;
  without.ACMEDNS.ListenAddress = AcmeDnsFreeAddress();
  AcmeDnsSeen none;
  testing::RunCoroutine(AcmeDnsAgent(without, &none));
  EXPECT_THAT(none.Services, ::testing::Not(::testing::Contains(std::string(kACMEDNSService))))
      << "a listen address alone opens nothing";

  Config with;
  with.ACMEDNS.ListenAddress = AcmeDnsFreeAddress();
  with.ACMEDNS.Accounts = {{.Username = "mail", .Subdomain = "sub", .Domain = "example.org"}};
  AcmeDnsSeen one;
  testing::RunCoroutine(AcmeDnsAgent(with, &one));
  EXPECT_THAT(one.Services, ::testing::Contains(std::string(kACMEDNSService)));
  // An assertion, not an expectation: the lines below index three answers.
  ASSERT_EQ(one.Answers.size(), 3u);
  EXPECT_EQ(one.Answers[0].Status, 405);
  EXPECT_EQ(one.Answers[0].Body, "method not allowed\n");
  EXPECT_EQ(one.Answers[1].Status, 401);
  EXPECT_EQ(one.Answers[1].Body, "unknown username\n");
  // The configured account is known: only its key is wrong.
  EXPECT_EQ(one.Answers[2].Status, 401);
  EXPECT_EQ(one.Answers[2].Body, "invalid api key\n");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent
