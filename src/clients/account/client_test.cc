/*
 * Runs the account client against a fake service and checks what it sends and what it makes of the
 * answers. The coroutine tests take the service from the fixture, point a client at its address
 * and usually set an answer before calling. An answer set once stays in force for later calls
 * until another replaces it. The last test needs no service and feeds header values straight to
 * the parser.
 */
#include "clients/account/client.h"

#include <gtest/gtest.h>

#include "common/httpserver/api_client.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "test/fakes/account_service.h"
#include "test/fakes/issuer.h"

namespace brinmor::clients::account {
namespace BRINMOR_UNITY_ID {

namespace http = platform::http;
using test::fakes::AccountAnswer;
using test::fakes::Answered;
using test::fakes::AccountService;

// Hands over its own HTTP client, so the default one with its 5 s limit plays no part in these
// tests.
std::unique_ptr<Client> ClientFor(const std::string& base) {
  auto url = http::URL::Parse(base);
  EXPECT_TRUE(url.has_value());
  return NewClient(*url, test::fakes::LoopbackClient());
}

// The fake account service, serving for the whole test.
using AccountClient = brinmor::testing::FakeFixture<AccountService>;

// What goes on the wire: the path (one escaped segment, at the root of the base's host), the
// body, its type and length, and the user agent.
BRINMOR_CO_TEST_F(AccountClient, RequestsAsSent) {
  AccountService& service = Fake();
  // The expected header is the fixed client name, a space and the system's client token.
  const std::string agent = "Quarn Brinmor Account Client " + common::httpserver::ClientToken();

  // The base has a path and a query on purpose: the targets checked below contain neither, as
  // requests start at the root of the host.
  auto client = ClientFor(service.URL() + "/v1/base?x=1");
  std::vector<CapabilityKey> keys;
  keys.push_back("tunnel:a");
  keys.push_back("tunnel:b");
  // The slash and the space in the name must both arrive escaped, as %2F and %20.
  auto decision = co_await client->Authorize(Background(), "team/a b", keys);
  BRINMOR_CO_ASSERT_OK(decision);
  (void)co_await client->Authorize(Background(), "bob", std::vector<CapabilityKey>());
  (void)co_await client->GetPrivilege(Background(), "a/b");
  (void)co_await client->GetQuota(Background(), "c d");

  auto seen = service.Requests();
  // Stops the test here if a request is missing, since the indexes below rely on four in the order
  // of the calls.
  BRINMOR_CO_ASSERT(seen.size() == 4);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/api/account/team%2Fa%20b/authorize");
  EXPECT_EQ(seen[0].Body, R"({"capabilities":["tunnel:a","tunnel:b"]})");
  EXPECT_EQ(seen[0].ContentLength, static_cast<int64_t>(seen[0].Body.size()));
  EXPECT_EQ(seen[0].ContentType, "application/json");
  EXPECT_EQ(seen[0].UserAgent, agent);
  EXPECT_EQ(seen[1].Target, "/api/account/bob/authorize");
  // An empty list of keys goes out as null, which differs from an empty array.
  EXPECT_EQ(seen[1].Body, R"({"capabilities":null})");
  EXPECT_EQ(seen[2].Method, "GET");
  EXPECT_EQ(seen[2].Target, "/api/account/a%2Fb/privilege");
  EXPECT_EQ(seen[2].Body, "");
  EXPECT_EQ(seen[2].UserAgent, agent);
  EXPECT_EQ(seen[3].Target, "/api/account/c%20d/quota");
}

// One answer of the service and what Authorize must make of it. Status and NotFound are separate
// because a 404 has to satisfy both checks, while a decoding failure satisfies neither.
struct AuthorizeCase {
  const char* Name;
  AccountAnswer Answer;
  bool Ok;
  int Status;                 // the StatusError's code; 0: none expected
  Duration RetryAfter;
  bool NotFound;
  const char* TextPrefix;    // of the error's text
};

// The optional third argument of Answered is the "Retry-After" value. A date there still gives a
// StatusError, but with a zero delay. The last row shows that a refusal is a successful call: the
// caller must look at Allowed.
std::vector<AuthorizeCase> AuthorizeCases() {
  return {
      {"404", Answered(404, "{}"), false, 404, {}, true, "principal not found: request to "},
      {"503 with seconds", Answered(503, "{}", "30"), false, 503, 30 * Second, false, "request to "},
      {"503 with a date", Answered(503, "{}", "Wed, 21 Oct 2026 07:28:00 GMT"), false, 503, {}, false, "request to "},
      {"201 is no decision", Answered(201, R"({"allowed":true})"), false, 201, {}, false, "request to "},
      {"bad JSON", Answered(200, "{not json"), false, 0, {}, false, "failed to decode authorization response: "},
      {"wrong type", Answered(200, R"({"allowed":"yes"})"), false, 0, {}, false,
       "failed to decode authorization response: "},
      {"allowed false is a decision", Answered(200, R"({"allowed":false})"), true, 0, {}, false, ""},
  };}

BRINMOR_CO_TEST_F(AccountClient, AuthorizeAnswers) {
  AccountService& service = Fake();
  // A password in the base URL never reaches an error text.
  std::string base = service.URL();
  base.insert(std::string("http://").size(), "user:hunter2@");
  auto client = ClientFor(base);
  const std::string url = service.URL();
  // Redaction keeps the user name and puts "xxxxx" in place of the password; substr(7) drops the
  // scheme already written in front.
  const std::string redacted = "http://user:xxxxx@" + url.substr(7);

  const std::vector<AuthorizeCase> cases = AuthorizeCases();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    service.SetAnswer(c.Answer);
    auto got = co_await client->Authorize(Background(), "alice", std::vector<CapabilityKey>(1, "k"));
    EXPECT_EQ(got.has_value(), c.Ok);
    // A decision carries no error to look at, so the remaining checks are for failures.
    if (got) continue;
    const Error& err = got.error();
    EXPECT_TRUE(err.Message().starts_with(c.TextPrefix)) << err.Message();
    EXPECT_EQ(err.Is(ErrPrincipalNotFound), c.NotFound);
    EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
    const auto* status = err.As<StatusError>();
    // Zero marks the decoding failures: the service did answer 200, so there is no status to
    // report.
    if (c.Status == 0) {
      EXPECT_EQ(status, nullptr);
      continue;
    }
    // The pointer is read next, so a missing detail must end the test here.
    BRINMOR_CO_ASSERT(status != nullptr);
    EXPECT_EQ(status->StatusCode, c.Status);
    EXPECT_EQ(status->RetryAfter, c.RetryAfter);
    // The code is expected twice, as in "status 404 404", because the message prints the number
    // and then a status text that itself begins with it.
    EXPECT_NE(err.Message().find(redacted + "/api/account/alice/authorize failed with status " +
                                 std::to_string(c.Status) + " " + std::to_string(c.Status)),
              std::string::npos)
        << err.Message();
  }
}

// Answers are read leniently: any letter case, unknown keys ignored, absent keys empty.
BRINMOR_CO_TEST_F(AccountClient, LenientAnswers) {
  AccountService& service = Fake();
  auto client = ClientFor(service.URL());
  // Mixes the letter case of keys, adds an unknown "plan", and allows the principal while listing
  // "quota_exceeded". The client passes both facts on unchanged; weighing them is left to the
  // caller.
  service.SetAnswer(Answered(200,
                     R"({"Allowed":true,"CAPABILITIES":{"tunnel:a":true,"tunnel:b":false},"plan":"x",)"
                     R"("meters":{"bw":{"included_units":10,"used_units":3,"reset_at":"2026-01-02T03:04:05Z"}},)"
                     R"("denial_reasons":["quota_exceeded"],"on_quota_exceeded":"block"})"));
  auto d = co_await client->Authorize(Background(), "alice", std::vector<CapabilityKey>(1, "tunnel:a"));
  BRINMOR_CO_ASSERT_OK(d);
  EXPECT_TRUE(d->Allowed);
  EXPECT_EQ(d->Capabilities.size(), 2u);
  EXPECT_TRUE(d->Capabilities["tunnel:a"]);
  // at() throws for a missing key, so this proves that "tunnel:b" was stored as false. With
  // operator[] a missing key would look the same.
  EXPECT_FALSE(d->Capabilities.at("tunnel:b"));
  // Checked first because operator[] below would quietly add an empty meter.
  BRINMOR_CO_ASSERT(d->Meters.contains("bw"));
  EXPECT_EQ(d->Meters["bw"].IncludedUnits, 10);
  EXPECT_EQ(d->Meters["bw"].UsedUnits, 3);
  EXPECT_EQ(d->Meters["bw"].ResetAt.String(), "2026-01-02T03:04:05Z");
  BRINMOR_CO_ASSERT(d->DenialReasons.size() == 1);
  EXPECT_EQ(d->DenialReasons[0], "quota_exceeded");
  EXPECT_EQ(d->OnQuotaExceeded, "block");

  service.SetAnswer(Answered(200, R"({"has_custom_domain":true,"ENABLE_FORWARD_TUNNELS":true})"));
  auto p = co_await client->GetPrivilege(Background(), "alice");
  BRINMOR_CO_ASSERT_OK(p);
  EXPECT_TRUE(p->HasCustomDomain);
  // This key is absent from the answer, so the member keeps its default of false.
  EXPECT_FALSE(p->HasCustomSubdomain);
  EXPECT_TRUE(p->EnableForwardTunnels);

  service.SetAnswer(Answered(200, R"({"account_id":"acc","plan_id":"free","period_end":"2026-02-01T00:00:00Z"})"));
  auto q = co_await client->GetQuota(Background(), "alice");
  BRINMOR_CO_ASSERT_OK(q);
  EXPECT_EQ(q->AccountID, "acc");
  EXPECT_EQ(q->PlanID, "free");
  // "period_start" was left out of the answer, which gives the zero time and not an error.
  EXPECT_TRUE(q->PeriodStart.IsZero());
  EXPECT_EQ(q->PeriodEnd.String(), "2026-02-01T00:00:00Z");

  // The two plain operations: 404 matches the sentinel but carries no StatusError; decoding
  // failures name the operation.
  service.SetAnswer(Answered(404, "{}"));
  auto p404 = co_await client->GetPrivilege(Background(), "alice");
  BRINMOR_CO_ASSERT(!p404.has_value());
  EXPECT_TRUE(p404.error().Is(ErrPrincipalNotFound));
  EXPECT_EQ(p404.error().As<StatusError>(), nullptr);
  service.SetAnswer(Answered(500, "{}"));
  // A status other than 404 gives the plain message and does not match the sentinel.
  auto q500 = co_await client->GetQuota(Background(), "alice");
  BRINMOR_CO_ASSERT(!q500.has_value());
  EXPECT_FALSE(q500.error().Is(ErrPrincipalNotFound));
  EXPECT_TRUE(q500.error().Message().starts_with("request to ")) << q500.error().Message();
  // An array that never closes, so decoding fails; the same answer serves both calls below.
  service.SetAnswer(Answered(200, "["));
  auto pbad = co_await client->GetPrivilege(Background(), "alice");
  BRINMOR_CO_ASSERT(!pbad.has_value());
  EXPECT_TRUE(pbad.error().Message().starts_with("failed to decode privilege response: "));
  auto qbad = co_await client->GetQuota(Background(), "alice");
  BRINMOR_CO_ASSERT(!qbad.has_value());
  EXPECT_TRUE(qbad.error().Message().starts_with("failed to decode quota response: "));
}

// A service that does not answer: the caller's deadline ends the request.
BRINMOR_CO_TEST_F(AccountClient, SlowService) {
  AccountService& service = Fake();
  auto client = ClientFor(service.URL());
  AccountAnswer held;
  // The fake holds its reply back, so nothing but the deadline can end the call.
  held.Hold = true;
  service.SetAnswer(held);
  // The 200 ms limit comes from the caller's context and reaches the HTTP exchange through ctx.
  auto [ctx, cancel] = WithTimeout(Background(), 200 * Millisecond);
  auto got = co_await client->Authorize(ctx, "alice", std::vector<CapabilityKey>(1, "k"));
  cancel();
  BRINMOR_CO_ASSERT(!got.has_value());
  // The failure comes from the exchange itself. No status was received, so there is no StatusError
  // either.
  EXPECT_TRUE(got.error().Message().starts_with("HTTP request failed: ")) << got.error().Message();
  EXPECT_EQ(got.error().As<StatusError>(), nullptr);
}

TEST_F(AccountClient, RetryAfterFromHeader) {
  // An empty Want is the zero duration, which stands for no usable delay. "12abc" and "1.5" show
  // that reading stops at the first character that is not a digit and keeps what came before.
  struct Case {
    const char* Value;
    Duration Want;
  } cases[] = {
      {"", {}},          {"30", 30 * Second},   {"  7", 7 * Second}, {"12abc", 12 * Second},
      {"0", {}},         {"-5", {}},            {"abc", {}},         {"Wed, 21 Oct 2026 07:28:00 GMT", {}},
      {"1.5", Second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(RetryAfterFromHeader(c.Value), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::clients::account
