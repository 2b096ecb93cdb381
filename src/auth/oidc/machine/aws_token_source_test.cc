/*
 * Drives the AWS token source against a fake that plays both the instance metadata service and
 * STS, with the environment and the clock supplied by the tests. A test sets the fake's answers,
 * builds a source through With, awaits Token, and then reads the recorded requests back from the
 * fake. Signatures are checked by signing the arrived request again with the same secret and time.
 * Errors are compared by their message text.
 */
#include "auth/oidc/machine/aws_token_source.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <map>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/http/url.h"
#include "platform/oauth2/sigv4.h"
#include "test/fakes/platform_identity.h"

namespace brinmor::auth::oidc::machine::aws {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using test::fakes::PlatformIdentity;
using test::fakes::PlatformRequest;

// The token carries an XML-escaped ampersand and the expiration a fractional second, so the parser
// has to unescape the one and accept the other.
constexpr char kAnswer[] = R"(<GetWebIdentityTokenResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <GetWebIdentityTokenResult>
    <WebIdentityToken>eyJ.a&amp;b.sig</WebIdentityToken>
    <Expiration>2026-12-15T18:00:00.123Z</Expiration>
  </GetWebIdentityTokenResult>
</GetWebIdentityTokenResponse>)";

// 17:00 UTC on 15 December 2026, which fixes both the date in the credential scope (20261215) and
// the X-Amz-Date value (20261215T170000Z).
const auto kSigningTime = std::chrono::sys_days{std::chrono::December / 15 / 2026} + std::chrono::hours(17);

using Env = std::map<std::string, std::string>;

// Settings come from env alone and the signing time is fixed, so results do not depend on the
// machine that runs the tests.
Options With(std::string audience, Env env) {
  Options o;
  o.Audience = std::move(audience);
  // The closure must own the map, because the source reads its settings during Token, after With
  // has returned.
  o.Getenv = [env = std::move(env)](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  o.Now = [] { return std::chrono::system_clock::time_point(kSigningTime); };
  return o;
}

// Compares the target exactly, so a doubled slash in a path gives no match; the order of the input
// is kept.
std::vector<PlatformRequest> Matching(const std::vector<PlatformRequest>& all, std::string_view method,
                                      std::string_view target) {
  std::vector<PlatformRequest> out;
  for (const auto& r : all)
    if (r.Method == method && r.Target == target) out.push_back(r);
  return out;
}

// The signature a server holding the secret computes from the request as it arrived: a request
// whose sent body, path or headers differ from what was signed does not verify.
std::string ServerSideAuthorization(const PlatformRequest& r, const platform::oauth2::SigV4Credentials& creds,
                                    std::string_view region) {
  // Host and Content-Type are taken from the received request, so the result matches only if the
  // client signed what it sent. The time must be the one With gave the source, since it is part of
  // what is signed.
  platform::oauth2::SigV4Request seen{r.Method, r.Target, "",
                                      {{"Host", r.Host}, {"Content-Type", r.Header.Get("Content-Type")}}, r.Body};
  auto sig = platform::oauth2::SignV4(seen, creds, region, "sts", std::chrono::system_clock::time_point(kSigningTime));
  for (const auto& [k, v] : sig.Headers)
    if (k == "Authorization") return v;
  return "";
}

// The fake metadata service and STS, serving for the whole test.
using AWSTokenSourceTest = brinmor::testing::FakeFixture<PlatformIdentity>;

// Region, endpoint and keys are all set and metadata is disabled, so the one request to expect is
// the POST to STS.
BRINMOR_CO_TEST_F(AWSTokenSourceTest, FromEnvironmentCredentials) {
  PlatformIdentity& fake = Fake();
  fake.SetAnswer("POST /", {.Body = kAnswer, .ContentType = "text/xml"});

  auto source = NewTokenSource(With("https://tunnel.test", {{"AWS_REGION", "eu-west-1"},
                                                            {"AWS_ENDPOINT_URL_STS", fake.URL()},
                                                            {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                                            {"AWS_SECRET_ACCESS_KEY", "secret-key"},
                                                            {"AWS_EC2_METADATA_DISABLED", "true"}}));
  auto got = co_await source->Token(Background());
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->AccessToken.UnmaskedString(), "eyJ.a&b.sig");
  EXPECT_EQ(got->TokenType, "bearer");
  // 18:00:00 exactly: the .123 s in the answer is dropped.
  EXPECT_EQ(got->Expiry, std::chrono::sys_days{std::chrono::December / 15 / 2026} + std::chrono::hours(18));

  auto seen = fake.Requests();
  // Another count must end the test, or seen[0] would be out of range. gtest's own ASSERT macros
  // hold a plain return, which a coroutine may not contain.
  BRINMOR_CO_ASSERT(seen.size() == 1);
  const PlatformRequest& r = seen[0];
  auto form = platform::http::ParseQuery(r.Body).Values;
  EXPECT_EQ(form.Get("Action"), "GetWebIdentityToken");
  EXPECT_EQ(form.Get("Audience.member.1"), "https://tunnel.test");
  EXPECT_FALSE(form.Has("Audience.member.2"));
  EXPECT_EQ(form.Get("SigningAlgorithm"), "RS256");
  EXPECT_EQ(r.Header.Get("X-Amz-Date"), "20261215T170000Z");
  EXPECT_EQ(r.Header.Get("X-Amz-Security-Token"), "");
  const std::string auth = r.Header.Get("Authorization");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261215/eu-west-1/sts/aws4_request, ", 0), 0u)
      << auth;
  EXPECT_EQ(auth, ServerSideAuthorization(r, {"AKIDEXAMPLE", "secret-key", ""}, "eu-west-1"));

}

// No region or keys in the environment: both come from the instance metadata service (with its
// session token), and the empty audience is still sent as a one-element list.
BRINMOR_CO_TEST_F(AWSTokenSourceTest, FromInstanceMetadata) {
  PlatformIdentity& fake = Fake();
  // The final newline must be trimmed, as the GET requests are checked for the bare
  // "imds-session". The role name below ends in one too and becomes the last part of the
  // credentials path.
  fake.SetAnswer("PUT /latest/api/token", {.Body = "imds-session\n", .ContentType = "text/plain"});
  fake.SetAnswer("GET /latest/meta-data/placement/region", {.Body = "ap-south-1", .ContentType = "text/plain"});
  fake.SetAnswer("GET /latest/meta-data/iam/security-credentials/", {.Body = "agent-role\n", .ContentType = "text/plain"});
  fake.SetAnswer("GET /latest/meta-data/iam/security-credentials/agent-role",
                 {.Body = R"({"Code":"Success","AccessKeyId":"ASIAROLE","SecretAccessKey":"role-secret","Token":"sess-tok"})"});
  fake.SetAnswer("POST /sts", {.Body = kAnswer, .ContentType = "text/xml"});

  // The extra slash on the metadata endpoint must not double in the request paths. Without
  // AWS_ENDPOINT_URL_STS the general AWS_ENDPOINT_URL applies, and its /sts path tells STS calls
  // from metadata calls on the same fake.
  auto source = NewTokenSource(With("", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.URL() + "/"},
                                         {"AWS_ENDPOINT_URL", fake.URL() + "/sts"}}));
  auto got = co_await source->Token(Background());
  BRINMOR_CO_ASSERT_OK(got);
  // A second token asks STS again, but the region is looked up only once.
  auto again = co_await source->Token(Background());
  BRINMOR_CO_ASSERT_OK(again);

  auto all = fake.Requests();
  EXPECT_EQ(Matching(all, "GET", "/latest/meta-data/placement/region").size(), 1u);
  // Only the GETs must carry the session token; the PUT is the request that obtains it.
  for (const auto& r : all) {
    if (r.Method != "GET") continue;
    SCOPED_TRACE(r.Target);
    EXPECT_EQ(r.Header.Get("X-aws-ec2-metadata-token"), "imds-session");
  }
  auto token_puts = Matching(all, "PUT", "/latest/api/token");
  BRINMOR_CO_ASSERT(!token_puts.empty());
  EXPECT_EQ(token_puts[0].Header.Get("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  auto calls = Matching(all, "POST", "/sts");
  BRINMOR_CO_ASSERT(calls.size() == 2);
  const PlatformRequest& r = calls[0];
  auto form = platform::http::ParseQuery(r.Body).Values;
  // Has shows that the key was sent at all, which an empty value from Get would not prove.
  EXPECT_TRUE(form.Has("Audience.member.1"));
  EXPECT_EQ(form.Get("Audience.member.1"), "");
  EXPECT_EQ(r.Header.Get("X-Amz-Security-Token"), "sess-tok");
  const std::string auth = r.Header.Get("Authorization");
  EXPECT_NE(auth.find("Credential=ASIAROLE/20261215/ap-south-1/sts/aws4_request"), std::string::npos) << auth;

}

BRINMOR_CO_TEST_F(AWSTokenSourceTest, Failures) {
  PlatformIdentity& fake = Fake();
  const Env keys = {{"AWS_REGION", "eu-west-1"},
                    {"AWS_ENDPOINT_URL_STS", fake.URL()},
                    {"AWS_ACCESS_KEY_ID", "AKID"},
                    {"AWS_SECRET_ACCESS_KEY", "secret"},
                    {"AWS_EC2_METADATA_DISABLED", "true"}};
  struct Case {
    const char* Name;
    test::fakes::PlatformAnswer Answer;
    // Spelled out because the member is itself named Env: using the alias here would change the
    // meaning of that name within the struct.
    std::map<std::string, std::string> Env;
    std::string Error;
  };
  // The access key ID stays, so half a pair counts as no environment credentials. The search goes
  // on to metadata, which is disabled, and both reasons end up in the message.
  Env no_keys = keys;
  no_keys.erase("AWS_SECRET_ACCESS_KEY");
  const Case cases[] = {
      {"refused by STS",
       {.Status = 403,
        .Body = "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not &lt;allowed&gt;</Message></Error></ErrorResponse>",
        .ContentType = "text/xml"},
       keys,
       "failed to get web identity token: POST /: status 403: AccessDenied: not <allowed>"},
      {"server error without a body", {.Status = 500, .Body = ""}, keys,
       "failed to get web identity token: POST /: status 500"},
      {"empty answer", {.Body = "", .ContentType = "text/xml"}, keys, "received nil response from GetWebIdentityToken"},
      {"no expiration",
       {.Body = "<R><WebIdentityToken>t</WebIdentityToken></R>", .ContentType = "text/xml"},
       keys,
       "response missing required fields: WebIdentityToken or Expiration"},
      {"empty token",
       {.Body = "<R><WebIdentityToken></WebIdentityToken><Expiration>2026-12-15T18:00:00Z</Expiration></R>",
        .ContentType = "text/xml"},
       keys,
       "response missing required fields: WebIdentityToken or Expiration"},
      {"bad expiration",
       {.Body = "<R><WebIdentityToken>t</WebIdentityToken><Expiration>tomorrow</Expiration></R>", .ContentType = "text/xml"},
       keys,
       "failed to get web identity token: invalid time stamp \"tomorrow\""},
      {"no credentials anywhere", {.Body = kAnswer, .ContentType = "text/xml"}, no_keys,
       "failed to get web identity token: no AWS credentials: not in the environment, and from instance metadata: "
       "instance metadata service disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fake.SetAnswer("POST /", c.Answer);
    // A new source per case keeps the cases independent. The temporary lives to the end of the
    // full expression, so it outlasts the awaited call.
    auto got = co_await NewTokenSource(With("aud", c.Env))->Token(Background());
    BRINMOR_CO_ASSERT(!got.has_value());
    EXPECT_EQ(got.error().Message(), c.Error);
  }

  // A bad endpoint fails the preparation, and that failure is final: nothing is ever sent.
  Env bad = keys;
  bad["AWS_ENDPOINT_URL_STS"] = "ftp://sts.test";
  // The cases above have already left requests in the fake, so counts are compared instead of
  // expecting zero.
  const size_t before = fake.Requests().size();
  auto source = NewTokenSource(With("aud", bad));
  for (int i = 0; i < 2; ++i) {
    auto got = co_await source->Token(Background());
    BRINMOR_CO_ASSERT(!got.has_value());
    EXPECT_EQ(got.error().Message(), "failed to load AWS config: invalid STS endpoint \"ftp://sts.test\"");
  }
  EXPECT_EQ(fake.Requests().size(), before);

  // STS that never answers: the call's own 5 s bound ends it, not the caller.
  fake.SetAnswer("POST /", {.Hold = true});
  auto held = co_await NewTokenSource(With("aud", keys))->Token(Background());
  BRINMOR_CO_ASSERT(!held.has_value());
  EXPECT_EQ(held.error().Message().rfind("failed to get web identity token: ", 0), 0u) << held.error().Message();
  fake.Release();

}

}  // namespace
}  // namespace brinmor::auth::oidc::machine::aws
