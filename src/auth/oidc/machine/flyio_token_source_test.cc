/*
 * Runs the Fly.io token source against a fake machine API listening on a real Unix socket in a
 * temporary directory. One test goes through success, an error status and a silent server in turn,
 * replacing the fake's answer between calls; the other dials a path where nothing listens.
 */
#include "auth/oidc/machine/flyio_token_source.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "auth/oidc/testing/env.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "test/fakes/platform_identity.h"

namespace brinmor::auth::oidc::machine::flyio {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using oidc::testing::UnsignedJWT;
using test::fakes::PlatformIdentity;

BRINMOR_CO_TEST(FlyIOTokenSource, FromTheMachineAPI) {
  brinmor::testing::TempDir dir("flyio");
  BRINMOR_CO_ASSERT(!dir.Path().empty());
  const std::string socket = dir.File("api");
  auto ex = co_await asio::this_coro::executor;
  // Holds the fake's running tasks, so it has to outlive the calls below and be stopped at the
  // end.
  TaskGroup tasks(ex);
  auto api = PlatformIdentity::Start(tasks, "unix", socket);
  BRINMOR_CO_ASSERT_OK(api);
  // The source takes the expiry from the token's own "exp", so 1900000000 must come back as
  // Expiry. The answer adds a newline that must not end up in the access token.
  const std::string jwt = UnsignedJWT(R"({"sub":"app:web","app_id":"a1","exp":1900000000})");
  (*api)->SetAnswer("POST /v1/tokens/oidc", {.Body = jwt + "\n"});

  auto source1 = NewTokenSource({.Audience = "https://tunnel.test", .SocketPath = socket});
  auto with_audience = co_await source1->Token(Background());
  BRINMOR_CO_ASSERT_OK(with_audience);
  EXPECT_EQ(with_audience->AccessToken.UnmaskedString(), jwt);
  EXPECT_EQ(with_audience->TokenType, "bearer");
  EXPECT_EQ(with_audience->Expiry, auth::WallTime(std::chrono::seconds(1900000000)));
  auto source = NewTokenSource({.SocketPath = socket});
  auto without_audience = co_await source->Token(Background());
  BRINMOR_CO_ASSERT_OK(without_audience);

  auto seen = (*api)->Requests();
  BRINMOR_CO_ASSERT(seen.size() == 2);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/v1/tokens/oidc");
  EXPECT_EQ(seen[0].Host, "localhost");
  EXPECT_EQ(seen[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Body, R"({"aud":"https://tunnel.test"})");
  // Without an audience the body is still a JSON object, with "aud" left out rather than sent
  // empty.
  EXPECT_EQ(seen[1].Body, "{}");

  // The status is not looked at: an error answer fails as a token.
  (*api)->SetAnswer("POST /v1/tokens/oidc", {.Status = 500, .Body = "internal error", .ContentType = "text/plain"});
  auto source2 = NewTokenSource({.SocketPath = socket});
  auto failed = co_await source2->Token(Background());
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_EQ(failed.error().Message(), "invalid token format");

  // A machine API that never answers: the request's limit ends the call.
  (*api)->SetAnswer("POST /v1/tokens/oidc", {.Hold = true});
  // 200 ms replaces the default 30 s to keep the test short.
  auto source3 = NewTokenSource({.SocketPath = socket, .Timeout = 200 * Millisecond});
  auto held = co_await source3->Token(Background());
  BRINMOR_CO_ASSERT(!held.has_value());
  EXPECT_EQ(held.error().Message().rfind("failed to get token: ", 0), 0u) << held.error().Message();

  // The server stops first, then its tasks get up to 5 s to finish.
  co_await (*api)->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

TEST(FlyIOTokenSource, NoMachineAPI) {
  // Dialing fails before any request is sent, and the error gets the same prefix as a timeout
  // because both come out of the client's Do.
  auto got = RunCoroutine(NewTokenSource({.SocketPath = "/nonexistent/fly/api"})->Token(Background()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("failed to get token: ", 0), 0u) << got.error().Message();
}

}  // namespace
}  // namespace brinmor::auth::oidc::machine::flyio
