/*
 * Runs the token source against a fake HTTP runner and checks both what it sends and what it makes
 * of the answers. The first test compares the recorded requests with and without an audience; the
 * second walks a table of failures and ends with a runner that holds its answer. The runner's
 * variables are set in the process environment through ScopedEnv, which must be alive while Token
 * runs, since the source reads them then and not when it is built.
 */
#include "auth/oidc/machine/githubactions_token_source.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/oidc/testing/env.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "test/fakes/platform_identity.h"

namespace brinmor::auth::oidc::machine::githubactions {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using json = nlohmann::ordered_json;
using oidc::testing::ScopedEnv;
using oidc::testing::UnsignedJWT;
using test::fakes::PlatformAnswer;
using test::fakes::PlatformIdentity;

// The fractional "exp" shows the rounding: 1900000000.75 must come out as an expiry of 1900000000
// seconds.
const std::string kJWT = UnsignedJWT(R"({"sub":"repo:a/b","exp":1900000000.75})");

// The fake runner, serving for the whole test.
using GitHubActionsTokenSource = brinmor::testing::FakeFixture<PlatformIdentity>;

BRINMOR_CO_TEST_F(GitHubActionsTokenSource, FromTheRunner) {
  PlatformIdentity& runner = Fake();
  // The added newline must be gone from the access token, and the extra "count" member must be
  // ignored.
  runner.SetAnswer("GET /token", {.Body = json{{"count", 1}, {"value", kJWT + "\n"}}.dump()});

  {
    // The runner's variables, as a job sees them.
    ScopedEnv env({{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "runner-secret"},
                   {"ACTIONS_ID_TOKEN_REQUEST_URL", runner.URL() + "/token?z=1&audience=old&api-version=2.0"}});
    auto source1 = NewTokenSource({.Audience = "api://brinmor"});
    auto with_audience = co_await source1->Token(Background());
    BRINMOR_CO_ASSERT_OK(with_audience);
    EXPECT_EQ(with_audience->AccessToken.UnmaskedString(), kJWT);
    EXPECT_EQ(with_audience->TokenType, "bearer");
    EXPECT_EQ(with_audience->Expiry, auth::WallTime(std::chrono::seconds(1900000000)));
    auto source2 = NewTokenSource();
    auto unchanged = co_await source2->Token(Background());
    BRINMOR_CO_ASSERT_OK(unchanged);
  }
  auto seen = runner.Requests();
  BRINMOR_CO_ASSERT(seen.size() == 2);
  // The old audience is replaced, the keys come out in sorted order, and "://" is escaped as
  // %3A%2F%2F.
  EXPECT_EQ(seen[0].Target, "/token?api-version=2.0&audience=api%3A%2F%2Fbrinmor&z=1");
  EXPECT_EQ(seen[0].Header.Get("Authorization"), "Bearer runner-secret");
  EXPECT_EQ(seen[0].Method, "GET");
  // Without an audience the URL is sent as the runner gave it.
  EXPECT_EQ(seen[1].Target, "/token?z=1&audience=old&api-version=2.0");
}

BRINMOR_CO_TEST_F(GitHubActionsTokenSource, Failures) {
  PlatformIdentity& runner = Fake();
  const std::string url = runner.URL() + "/token";
  // In the two variables, nullopt unsets and "" sets an empty value. Want is the whole error
  // message, not a part of it.
  struct Case {
    const char* Name;
    std::optional<std::string> request_token, request_url;
    PlatformAnswer Answer;
    std::string Want;
  };
  // The first three rows fail before a request is made, so their answers stay at the default.
  // "a.b" and "a.b.c.d" fail on the count of parts, while "a.!!.c" has three and so gets as far as
  // the base64url decoding.
  const Case cases[] = {
      {"no request token", std::nullopt, url, {}, "ACTIONS_ID_TOKEN_REQUEST_TOKEN environment variable not set"},
      {"empty request token", "", url, {}, "ACTIONS_ID_TOKEN_REQUEST_TOKEN environment variable not set"},
      {"no request URL", "t", std::nullopt, {}, "ACTIONS_ID_TOKEN_REQUEST_URL environment variable not set"},
      {"refused", "t", url, {.Status = 403, .Body = "no id-token permission"},
       "failed to get token: status=403, body=no id-token permission"},
      {"empty value", "t", url, {.Body = R"({"value":""})"}, "empty token received from GitHub Actions"},
      {"no value", "t", url, {.Body = R"({"count":0})"}, "empty token received from GitHub Actions"},
      {"not JSON", "t", url, {.Body = "<html>"},
       "failed to decode token response: the answer is not a JSON object"},
      {"two parts", "t", url, {.Body = R"({"value":"a.b"})"}, "invalid token format"},
      {"four parts", "t", url, {.Body = R"({"value":"a.b.c.d"})"}, "invalid token format"},
      {"expiry as text", "t", url, {.Body = json{{"value", UnsignedJWT(R"({"exp":"soon"})")}}.dump()},
       "failed to extract expiry from token"},
      {"payload not base64url", "t", url, {.Body = R"({"value":"a.!!.c"})"},
       "failed to decode token payload: illegal base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    runner.SetAnswer("GET /token", c.Answer);
    // Made anew in each pass, so the variables of one case are put back before the next sets its
    // own.
    ScopedEnv env({{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", c.request_token}, {"ACTIONS_ID_TOKEN_REQUEST_URL", c.request_url}});
    auto source3 = NewTokenSource();
    auto got = co_await source3->Token(Background());
    BRINMOR_CO_ASSERT(!got.has_value());
    EXPECT_EQ(got.error().Message(), c.Want);
  }

  // A runner that never answers: the request's limit ends the call.
  runner.SetAnswer("GET /token", {.Hold = true});
  ScopedEnv env({{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}, {"ACTIONS_ID_TOKEN_REQUEST_URL", url}});
  // Overrides the default of 30 seconds so that the held request ends after 200 ms.
  auto source4 = NewTokenSource({.Timeout = 200 * Millisecond});
  auto held = co_await source4->Token(Background());
  BRINMOR_CO_ASSERT(!held.has_value());
  EXPECT_EQ(held.error().Message().rfind("failed to get token: ", 0), 0u) << held.error().Message();
}

}  // namespace
}  // namespace brinmor::auth::oidc::machine::githubactions
