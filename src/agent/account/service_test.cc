/*
 * Runs the account service against a local HTTP server and a counting token source. The handler
 * and the test share one Seen record: the test sets the next answer in it, and the handler notes
 * the target and Authorization header of each request. Comparing those notes with the token count
 * shows how far a call got before it ended. Tests that start a server stop it through the same
 * task group before they return.
 */
#include "agent/account/service.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/handler.h"
#include "platform/http/testing/server.h"

namespace brinmor::agent::account {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;

// Counts a call before deciding whether to fail, so refused attempts show in the count too. The
// number also goes into the token: the second call gives "tok-2", which ties a request to the call
// that supplied its token.
class CountingToken final : public auth::TokenSource {
 public:
  explicit CountingToken(bool fail) : fail_(fail) {}
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    ++calls;
    if (fail_) co_return Errorf("not signed in");
    auth::Token t;
    t.AccessToken = auth::Secret("tok-" + std::to_string(calls));
    co_return t;
  }
  int calls = 0;

 private:
  bool fail_;
};

// What the fake server saw.
struct Seen {
  std::vector<std::string> Targets;
  std::vector<std::string> Authorizations;
  int Status = 200;
  std::string Body = R"({"plan":"free"})";
};

// Status and body are read when a request arrives, so a test can change them between calls without
// restarting the server. The handler holds a shared pointer, which keeps the record alive as long
// as the handler.
asio::awaitable<void> ServeSummary(std::shared_ptr<Seen> seen, phttp::ResponseWriter& w, phttp::Request& r) {
  seen->Targets.push_back(r.RequestURI);
  seen->Authorizations.push_back(r.Header.Get("Authorization"));
  w.WriteHeader(seen->Status);
  // Moving from a copy leaves the stored body in place for later requests.
  std::string body = seen->Body;
  (void)co_await w.WriteString(std::move(body));
}

// Leaves TLS unset, and takes an empty URL or a null token source as given, so a test can build an
// unavailable service.
Options Direct(std::string url, auth::TokenSourcePtr tokens) {
  Options o;
  o.ServerURL = std::move(url);
  o.TokenSource = std::move(tokens);
  o.HTTP = phttp::testing::DirectClient();
  return o;
}

BRINMOR_CO_TEST(AccountSummary, AsksTheServersOriginWithTheTokenAndReturnsAnyAnswerAsItCame) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto seen = std::make_shared<Seen>();
  auto served = phttp::testing::StartServer(tasks, phttp::MakeHandler(std::bind_front(&ServeSummary, seen)));
  BRINMOR_CO_ASSERT_OK(served);
  auto tokens = std::make_shared<CountingToken>(false);
  struct Case {
    int Status;
    std::string Body;
  };
  // The last body is not JSON, so the case would fail if the service parsed answers or turned
  // error statuses into errors.
  const Case cases[] = {{200, R"({"plan":"free"})"}, {401, R"({"error":"unauthorized"})"}, {501, "not here"}};
  // The endpoint's path, query and user information are not used.
  Service service(Direct("http://user:pw@" + served->Addr + "/brinmor/tls?x=1", tokens));
  EXPECT_TRUE(service.Available());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    seen->Status = c.Status;
    seen->Body = c.Body;
    auto got = co_await service.GetSummary(Background());
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->StatusCode, c.Status);
    EXPECT_EQ(got->Body, c.Body);
  }
  EXPECT_EQ(seen->Targets, (std::vector<std::string>(3, "/api/account/summary")));
  // A token is taken for each request.
  EXPECT_EQ(seen->Authorizations, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2", "Bearer tok-3"}));
  co_await phttp::testing::Stop(*served, &tasks);
}

BRINMOR_CO_TEST(AccountSummary, BeforeSignInNothingIsSent) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto seen = std::make_shared<Seen>();
  auto served = phttp::testing::StartServer(tasks, phttp::MakeHandler(std::bind_front(&ServeSummary, seen)));
  BRINMOR_CO_ASSERT_OK(served);
  auto tokens = std::make_shared<CountingToken>(true);
  Service service(Direct(served->Url, tokens));
  auto got = co_await service.GetSummary(Background());
  BRINMOR_CO_ASSERT(!got.has_value());
  EXPECT_EQ(got.error().Message(), "not signed in");
  // One call shows that the error came from the token source and not from an earlier step.
  EXPECT_EQ(tokens->calls, 1);
  EXPECT_TRUE(seen->Targets.empty());
  co_await phttp::testing::Stop(*served, &tasks);
}

BRINMOR_CO_TEST(AccountSummary, AvailableOnlyWithAServerAndATokenSource) {
  auto tokens = std::make_shared<CountingToken>(false);
  EXPECT_TRUE(Service(Direct("https://tunnels.example.com", tokens)).Available());
  EXPECT_FALSE(Service(Direct("", tokens)).Available());
  EXPECT_FALSE(Service(Direct("https://tunnels.example.com", nullptr)).Available());
  // The bracket of the IPv6 host is never closed, so the URL fails to parse, though Available()
  // would accept it because it only looks for an empty string.
  Service broken(Direct("http://[::1", tokens));
  auto bad = co_await broken.GetSummary(Background());
  BRINMOR_CO_ASSERT(!bad.has_value());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().Message().rfind("failed to parse server URL \"http://[::1\": ", 0), 0u) << bad.error().Message();
  // The URL is parsed before a token is requested, so a bad one costs no token call.
  EXPECT_EQ(tokens->calls, 0);
}

BRINMOR_CO_TEST(AccountSummary, TheTLSClientSettingsAreBuiltOrRefused) {
  common::tlsconfig::ClientConfig missing;
  missing.RootCAFile = "/nonexistent/ca.pem";
  // Named values only: g++ 12 mishandles temporaries in a co_await expression.
  Options options;
  auto refused = co_await Service::New(Background(), options, missing);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message().rfind("failed to build account service TLS config: ", 0), 0u)
      << refused.error().Message();
  // Default TLS settings are accepted, and New does not require a server URL or token source.
  common::tlsconfig::ClientConfig none;
  auto plain = co_await Service::New(Background(), options, none);
  BRINMOR_CO_ASSERT_OK(plain);
}

}  // namespace
}  // namespace brinmor::agent::account
