/*
 * Tests the authoriser chain from YAML to verdict, mostly against a fake account service that
 * replies with a prepared answer and counts the requests it receives. A table of cases covers
 * precedence between authorisers, the sentinel each refusal matches and the retry delay it
 * carries. Further tests move a hand-driven clock through the cache, stale and circuit breaker
 * phases, and check construction errors, the allow-all warning, the privilege names and the
 * mapping from cause to delay. The service is shared by the cases of a test, so request counts are
 * compared as differences or running totals.
 */
#include "server/authz/authoriser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/decode.h"
#include "platform/record/yaml.h"
#include "server/authz/dynamic_authoriser.h"
#include "test/fakes/account_service.h"
#include "test/fakes/issuer.h"

namespace brinmor::server::authz {
namespace BRINMOR_UNITY_ID {

namespace account = clients::account;
using test::fakes::AccountAnswer;
using test::fakes::Answered;
using test::fakes::AccountService;

// The order matters: CapabilityKeys and Names pair this array by index with their own arrays of
// keys and fields.
constexpr Privilege kAll[] = {PrivilegeCustomDomain, PrivilegeCustomSubdomain, PrivilegeDynamicSubdomain,
                              PrivilegeNetworkACL, PrivilegeForwardTunnels};

// The configuration from YAML, with "URL" replaced by the fake service's address.
Result<TunnelAuthoriserConfig> ConfigFrom(std::string yaml, const std::string& url) {
  // Replaces each occurrence, searching from the start every time, so url must not contain the
  // upper-case text "URL" itself. The lower-case key url is not matched.
  for (size_t at; (at = yaml.find("URL")) != std::string::npos;) yaml.replace(at, 3, url);
  BRINMOR_TRY_ASSIGN(auto tree, platform::record::ParseYaml(yaml));
  TunnelAuthoriserConfig config;
  BRINMOR_TRY(platform::record::DecodeStrict(tree, config));
  return config;
}

// Fails either on the YAML or on the construction of the chain; the tests of bad sections read the
// second kind of error.
Result<TunnelAuthoriserPtr> ChainFrom(const std::string& yaml, const std::string& url,
                                      platform::log::Logger logger = {}) {
  BRINMOR_TRY_ASSIGN(auto config, ConfigFrom(yaml, url));
  return NewTunnelAuthoriser(config, test::fakes::LoopbackClient(), std::move(logger));
}

// The cases use designated initialisers, which must follow the order of declaration, so a new
// field has to be placed with that in mind. Fields left out keep the defaults below.
struct ChainCase {
  const char* Name;
  const char* Yaml;
  std::string Principal = {};
  std::vector<std::string> Roles = {};
  AccountAnswer Answer = {};
  // A grant: the privileges it holds (the others are checked to be false), or every name.
  bool Granted = false;
  // Checked exactly: a privilege that is granted but not listed here fails the case.
  std::vector<Privilege> Privileges = {};
  bool All = false;
  // A refusal: the sentinel it matches, its retry delay (unavailable only), the text's start.
  const Sentinel* Error = nullptr;
  Duration RetryAfter = {};
  std::string Text = {};
  // Requests caused by this case alone. The default of 0 asserts that the service was not asked.
  int Requests = 0;
};

// All four sections at once. The empty entry for alice differs from each later source, so a grant
// from the wrong authoriser shows up as an extra privilege.
constexpr const char* kEverything = R"(
inline: {privileges: {alice: {}}}
group-inline: {group-privileges: {admins: {has-custom-domain: true}}}
dynamic: {url: URL}
default-allow-all: true
)";
constexpr const char* kDynamicAndAllowAll = "dynamic: {url: URL}\ndefault-allow-all: true\n";

std::vector<ChainCase> ChainCases() {
  // Set even in cases that expect no request, so that the service would be ready to answer if it
  // were asked by mistake.
  const AccountAnswer yes = Answered(200, R"({"allowed":true})");
  std::vector<ChainCase> cases;
  // If an empty entry counted as no entry, the admins role would add the custom domain privilege
  // and the case would fail.
  cases.push_back({.Name = "an inline entry without privileges decides alone", .Yaml = kEverything,
                   .Principal = "alice", .Roles = {"admins"}, .Answer = yes, .Granted = true});
  cases.push_back({.Name = "the inline entry decides over a matching role",
                   .Yaml = "inline: {privileges: {alice: {has-network-acl: true}}}\n"
                           "group-inline: {group-privileges: {admins: {has-custom-domain: true}}}\n",
                   .Principal = "alice", .Roles = {"admins"}, .Answer = yes, .Granted = true,
                   .Privileges = {PrivilegeNetworkACL}});
  // Role x has no table entry and bob does not hold c, so neither may influence the union: network
  // ACL has to stay false.
  cases.push_back({.Name = "the entries of matching roles are joined",
                   .Yaml = "group-inline: {group-privileges: {a: {has-custom-domain: true}, "
                           "b: {enable-forward-tunnels: true}, c: {has-network-acl: true}}}\n",
                   .Principal = "bob", .Roles = {"x", "a", "b"}, .Answer = yes, .Granted = true,
                   .Privileges = {PrivilegeCustomDomain, PrivilegeForwardTunnels}});
  // The group table is the only authoriser, so its empty answer leaves no failure to report and
  // the error text ends after the principal.
  cases.push_back({.Name = "no roles: the group table gives no answer",
                   .Yaml = "group-inline: {group-privileges: {a: {has-custom-domain: true}}}\n", .Principal = "bob",
                   .Answer = yes, .Error = &ErrNoAuthorisation, .Text = "no authorisation found for principal: bob"});
  cases.push_back({.Name = "an empty chain refuses", .Yaml = "{}", .Principal = "alice", .Answer = yes,
                   .Error = &ErrNoAuthorisation, .Text = "no authorisation found for principal: alice"});
  // The table knows only carol. Its empty answer for alice must lead to exactly one request.
  cases.push_back({.Name = "a principal the inline table lacks goes on to the service",
                   .Yaml = "inline: {privileges: {carol: {}}}\ndynamic: {url: URL}\n", .Principal = "alice",
                   .Answer = Answered(200, R"({"allowed":true,"capabilities":{"tunnel:custom_subdomain":true}})"),
                   .Granted = true, .Privileges = {PrivilegeCustomSubdomain}, .Requests = 1});
  // A capability sent as false and the unknown key "x" both grant nothing. Allow-all is configured
  // but must not widen the service's grant.
  cases.push_back({.Name = "the service's capabilities grant",
                   .Yaml = kDynamicAndAllowAll, .Principal = "alice",
                   .Answer = Answered(200, R"({"allowed":true,"capabilities":{"tunnel:custom_domain":true,)"
                                         R"("tunnel:network_acl":false,"tunnel:forward_tunnels":true,"x":true}})"),
                   .Granted = true, .Privileges = {PrivilegeCustomDomain, PrivilegeForwardTunnels}, .Requests = 1});
  // A 404 counts as "no entry" and not as a failure, which is why allow-all may still grant here
  // although it is skipped after a 500.
  cases.push_back({.Name = "a principal the service does not know falls through to allow-all",
                   .Yaml = kDynamicAndAllowAll, .Principal = "alice", .Answer = Answered(404), .Granted = true,
                   .All = true, .Requests = 1});
  // The expected text shows the nesting: the chain's own prefix, then the failure naming the
  // authoriser, then the unavailable error with its cause. It stops before the transport's
  // wording, which is not fixed here.
  cases.push_back({.Name = "a service slower than the question time-out: allow-all is skipped",
                   .Yaml = "dynamic: {url: URL, authorization-timeout: 100ms}\ndefault-allow-all: true\n",
                   .Principal = "alice", .Answer = Answered(200, "{}", "", true), .Error = &ErrAuthoriserUnavailable,
                   .RetryAfter = 15 * Second,
                   .Text = "authoriser unavailable: alice: failed to get privileges for principal alice from dynamic: "
                           "authoriser unavailable: failed to authorise alice: HTTP request failed: ",
                   .Requests = 1});
  // The service's own delay is used but kept within 5 s to 300 s, so 2 is raised to 5. The next
  // two cases show 900 lowered to 300 and 42 left as it is.
  cases.push_back({.Name = "503 with Retry-After 2 waits at least 5 s", .Yaml = kDynamicAndAllowAll,
                   .Principal = "alice", .Answer = Answered(503, "{}", "2"), .Error = &ErrAuthoriserUnavailable,
                   .RetryAfter = 5 * Second, .Requests = 1});
  cases.push_back({.Name = "503 with Retry-After 900 waits at most 300 s", .Yaml = kDynamicAndAllowAll,
                   .Principal = "alice", .Answer = Answered(503, "{}", "900"), .Error = &ErrAuthoriserUnavailable,
                   .RetryAfter = 300 * Second, .Requests = 1});
  cases.push_back({.Name = "503 with Retry-After 42", .Yaml = kDynamicAndAllowAll, .Principal = "alice",
                   .Answer = Answered(503, "{}", "42"), .Error = &ErrAuthoriserUnavailable,
                   .RetryAfter = 42 * Second, .Requests = 1});
  // With no delay from the service, a failure status falls back to 60 s.
  cases.push_back({.Name = "500 without Retry-After waits 60 s", .Yaml = kDynamicAndAllowAll, .Principal = "alice",
                   .Answer = Answered(500), .Error = &ErrAuthoriserUnavailable, .RetryAfter = 60 * Second,
                   .Requests = 1});
  // The status is 200 but the body is not valid JSON. That is treated as an unanswered question,
  // not as a refusal, so allow-all is skipped.
  cases.push_back({.Name = "an undecodable answer waits 30 s", .Yaml = kDynamicAndAllowAll, .Principal = "alice",
                   .Answer = Answered(200, "{nope"), .Error = &ErrAuthoriserUnavailable, .RetryAfter = 30 * Second,
                   .Requests = 1});
  // The quota reason stands second in the list, so looking at the first reason alone would miss
  // it. The capability sent along must not turn the refusal into a grant.
  cases.push_back({.Name = "a quota refusal stops the chain before allow-all", .Yaml = kDynamicAndAllowAll,
                   .Principal = "alice",
                   .Answer = Answered(200, R"({"allowed":false,"denial_reasons":["other","quota_exceeded"],)"
                                         R"("capabilities":{"tunnel:custom_domain":true}})"),
                   .Error = &ErrAccountQuotaExceeded, .Text = "account quota exceeded: alice", .Requests = 1});
  // Without a quota reason the refusal matches ErrNoAuthorisation, and the account service's own
  // error follows the principal in the text.
  cases.push_back({.Name = "allowed false refuses, whatever the capabilities and allow-all",
                   .Yaml = kDynamicAndAllowAll, .Principal = "alice",
                   .Answer = Answered(200, R"({"allowed":false,"capabilities":{"tunnel:custom_domain":true}})"),
                   .Error = &ErrNoAuthorisation,
                   .Text = "no authorisation found for principal: alice: account service does not allow the "
                           "principal: alice",
                   .Requests = 1});
  return cases;
}

// The fake account service, serving for the whole test.
using DynamicAuthoriserTest = brinmor::testing::FakeFixture<AccountService>;

BRINMOR_CO_TEST_F(DynamicAuthoriserTest, Chain) {
  AccountService& service = Fake();
  int seen = 0;
  for (const ChainCase& c : ChainCases()) {
    SCOPED_TRACE(c.Name);
    // A new chain for each case. Nearly all cases ask about alice, so a reused chain could serve
    // an earlier answer from its cache and send no request.
    auto chain = ChainFrom(c.Yaml, service.URL());
    BRINMOR_CO_ASSERT_OK(chain);
    service.SetAnswer(c.Answer);
    auto got = co_await (*chain)->Privileges(Background(), c.Principal, c.Roles);
    // The service counts over the whole test, so the total before this case is subtracted.
    EXPECT_EQ(service.RequestCount() - seen, c.Requests);
    seen = service.RequestCount();
    if (c.Granted) {
      BRINMOR_CO_ASSERT_OK(got);
      BRINMOR_CO_ASSERT(got->has_value());
      const TunnelAuthorisation& grant = **got;
      EXPECT_EQ(grant.Principal, c.Principal);
      for (Privilege p : kAll) {
        const bool want = c.All || std::find(c.Privileges.begin(), c.Privileges.end(), p) != c.Privileges.end();
        EXPECT_EQ(grant.HasPrivilege(p), want) << p;
      }
      // A name outside the five is held only under allow-all, which tells a real allow-all grant
      // from one that merely lists all five.
      EXPECT_EQ(grant.HasPrivilege("unknown"), c.All);
      continue;
    }
    BRINMOR_CO_ASSERT(!got.has_value());
    const Error& err = got.error();
    EXPECT_TRUE(err.Is(*c.Error)) << err.Message();
    // A refusal must match exactly one of the three sentinels, so that a caller testing them in
    // any order reaches the same result.
    for (const Sentinel* other : {&ErrNoAuthorisation, &ErrAuthoriserUnavailable, &ErrAccountQuotaExceeded})
      if (other != c.Error) {
        EXPECT_FALSE(err.Is(*other)) << other->Text() << " in " << err.Message();
      }
    // A prefix is compared because some texts end in wording from lower layers. A case without
    // Text passes here and relies on the other checks.
    EXPECT_TRUE(err.Message().starts_with(c.Text)) << err.Message();
    const auto* unavailable = err.As<AuthoriserUnavailableError>();
    // The retry delay travels in this detail, so it has to be present for unavailability and
    // absent for the other refusals.
    EXPECT_EQ(unavailable != nullptr, c.Error == &ErrAuthoriserUnavailable);
    if (unavailable) {
      EXPECT_EQ(unavailable->RetryAfter, c.RetryAfter);
    }
  }
}

// An account service the server cannot reach: a transport failure waits 30 s.
BRINMOR_CO_TEST(TunnelAuthoriser, Unreachable) {
  // Relies on nothing listening on port 1 of the local host. Allow-all is configured too, so the
  // refusal also shows that it was skipped.
  auto chain = ChainFrom(kDynamicAndAllowAll, "http://127.0.0.1:1");
  BRINMOR_CO_ASSERT_OK(chain);
  auto got = co_await (*chain)->Privileges(Background(), "alice", {});
  BRINMOR_CO_ASSERT(!got.has_value());
  const auto* unavailable = got.error().As<AuthoriserUnavailableError>();
  BRINMOR_CO_ASSERT(unavailable != nullptr);
  EXPECT_EQ(unavailable->RetryAfter, 30 * Second);
}

// The five capability keys are asked in order, each granting its own privilege.
BRINMOR_CO_TEST_F(DynamicAuthoriserTest, CapabilityKeys) {
  AccountService& service = Fake();
  const char* keys[] = {"tunnel:custom_domain", "tunnel:custom_subdomain", "tunnel:dynamic_subdomain",
                        "tunnel:network_acl", "tunnel:forward_tunnels"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(keys[i]);
    // Built anew for each key: alice is asked about every time, and a cached answer would hide the
    // next key.
    auto chain = ChainFrom("dynamic: {url: URL}\n", service.URL());
    BRINMOR_CO_ASSERT_OK(chain);
    // Only the i-th capability is granted, so the check below must find the privilege with the
    // same index in kAll and no other.
    service.SetAnswer(Answered(200, std::string(R"({"allowed":true,"capabilities":{")") + keys[i] + R"(":true}})"));
    auto got = co_await (*chain)->Privileges(Background(), "alice", {});
    BRINMOR_CO_ASSERT_OK(got);
    BRINMOR_CO_ASSERT(got->has_value());
    for (size_t j = 0; j < std::size(kAll); ++j) EXPECT_EQ((*got)->HasPrivilege(kAll[j]), i == j) << kAll[j];
  }
  auto seen = service.Requests();
  BRINMOR_CO_ASSERT(!seen.empty());
  EXPECT_EQ(seen[0].Target, "/api/account/alice/authorize");
  // The request names all five keys in this order whatever the answer will be, so the first
  // request is enough to check.
  EXPECT_EQ(seen[0].Body,
            R"({"capabilities":["tunnel:custom_domain","tunnel:custom_subdomain","tunnel:dynamic_subdomain",)"
            R"("tunnel:network_acl","tunnel:forward_tunnels"]})");
}

// Zero lifetimes take 30 s and 10 min; the fifth failure opens the breaker, which asks for a
// retry after 10 s.
BRINMOR_CO_TEST_F(DynamicAuthoriserTest, DynamicCache) {
  AccountService& service = Fake();
  // The clock function shares this value, so advancing it moves the authoriser's time without any
  // waiting.
  auto now = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1));
  DynamicAuthoriserConfig config;
  config.URL = service.URL();
  auto dynamic = NewDynamicTunnelAuthoriser(config, test::fakes::LoopbackClient(), {}, [now] { return *now; });
  BRINMOR_CO_ASSERT_OK(dynamic);
  // Put together by hand because NewTunnelAuthoriser offers no way to pass a clock. Allow-all
  // comes last, as it would there.
  std::vector<TunnelAuthoriserPtr> list;
  list.push_back(std::move(*dynamic));
  list.push_back(std::make_unique<AllowAllAuthoriser>());
  MultiAuthoriser chain(std::move(list));

  service.SetAnswer(Answered(200, R"({"allowed":true,"capabilities":{"tunnel:network_acl":true}})"));
  BRINMOR_CO_ASSERT_OK(co_await chain.Privileges(Background(), "alice", {}));
  *now += std::chrono::seconds(29);
  // The answer is 29 s old and still fresh, so the count stays at 1.
  BRINMOR_CO_ASSERT_OK(co_await chain.Privileges(Background(), "alice", {}));
  EXPECT_EQ(service.RequestCount(), 1);
  *now += std::chrono::seconds(1);
  // At exactly 30 s the answer is no longer fresh. The service is asked again, and the new answer
  // restarts both lifetimes.
  BRINMOR_CO_ASSERT_OK(co_await chain.Privileges(Background(), "alice", {}));
  EXPECT_EQ(service.RequestCount(), 2);

  // Failing: alice is served her stale answer (not allow-all's) until it is 10 min old.
  service.SetAnswer(Answered(503));
  *now += std::chrono::seconds(9 * 60 + 59);
  // The second answer is now 599 s old, one second short of the stale limit. The service is asked
  // first, which is request 3 and the first failure in a row, and only then does the old answer
  // serve.
  auto stale = co_await chain.Privileges(Background(), "alice", {});
  BRINMOR_CO_ASSERT_OK(stale);
  BRINMOR_CO_ASSERT(stale->has_value());
  EXPECT_TRUE((*stale)->HasPrivilege(PrivilegeNetworkACL));
  // Allow-all would have granted this one, so its absence proves that the stale answer was used.
  EXPECT_FALSE((*stale)->HasPrivilege(PrivilegeCustomDomain));
  // bob has no earlier answer to fall back on. His four questions are failures 2 to 5, and each
  // still reaches the service and reports the 60 s of a status without a delay.
  for (int i = 0; i < 4; ++i) {
    auto failed = co_await chain.Privileges(Background(), "bob", {});
    BRINMOR_CO_ASSERT(!failed.has_value());
    const auto* unavailable = failed.error().As<AuthoriserUnavailableError>();
    BRINMOR_CO_ASSERT(unavailable != nullptr);
    EXPECT_EQ(unavailable->RetryAfter, 60 * Second);
  }
  // Two answers for alice, one failed attempt for her and four for bob.
  EXPECT_EQ(service.RequestCount(), 7);
  // The breaker is open after the fifth failure, so this question is refused without a request and
  // the count below stays at 7.
  auto open = co_await chain.Privileges(Background(), "bob", {});
  BRINMOR_CO_ASSERT(!open.has_value());
  // The cause can still be matched through the chain's wrapping and the unavailable error.
  EXPECT_TRUE(open.error().Is(ErrAccountServiceCircuitOpen));
  const auto* unavailable = open.error().As<AuthoriserUnavailableError>();
  BRINMOR_CO_ASSERT(unavailable != nullptr);
  EXPECT_EQ(unavailable->RetryAfter, 10 * Second);
  EXPECT_EQ(service.RequestCount(), 7);
  *now += std::chrono::seconds(1);
  // The answer is now exactly 600 s old, and the stale limit excludes that age. alice is refused
  // and does not fall through to allow-all.
  auto gone = co_await chain.Privileges(Background(), "alice", {});
  EXPECT_FALSE(gone.has_value());
}

// Each expected text begins with the prefix that NewTunnelAuthoriser adds, so it also shows which
// section failed. In the first case both tables are empty and the inline one is reported, as it is
// built first.
TEST(TunnelAuthoriser, ConstructionFailures) {
  struct Case {
    const char* Name;
    const char* Yaml;
    const char* Text;
  } cases[] = {
      {"empty inline table", "inline: {}\ngroup-inline: {}\n",
       "failed to create inline tunnel authoriser: inline authoriser config must contain privileges"},
      {"empty group table", "group-inline: {group-privileges: {}}\n",
       "failed to create group inline tunnel authoriser: group inline authoriser config must contain at least one "
       "group"},
      {"unparsable URL", "dynamic: {url: \"http://[::1\"}\n",
       "failed to create dynamic tunnel authoriser: failed to parse authorization URL: "},
      {"a present empty dynamic section has no URL", "dynamic: {}\n",
       "failed to create dynamic tunnel authoriser: failed to parse authorization URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto chain = ChainFrom(c.Yaml, "");
    ASSERT_FALSE(chain.has_value());
    // Compared as a prefix, since the URL cases end in the parser's own explanation.
    EXPECT_TRUE(chain.error().Message().starts_with(c.Text)) << chain.error().Message();
  }
  // A missing section cannot reach these functions through NewTunnelAuthoriser, which calls them
  // only for sections that are present, so they are called directly.
  EXPECT_FALSE(NewInlineTunnelAuthoriser(std::nullopt, {}).has_value());
  EXPECT_FALSE(NewGroupInlineTunnelAuthoriser(std::nullopt, {}).has_value());
  EXPECT_FALSE(NewDynamicTunnelAuthoriser(std::nullopt, std::nullopt, {}).has_value());
}

// Turning allow-all on is said once, at warn level.
TEST(TunnelAuthoriser, AllowAllWarning) {
  // Has to equal the text in NewTunnelAuthoriser word for word, because the log records are looked
  // up by the whole message.
  const std::string message =
      "default-allow-all authoriser is active: every authenticated principal that no earlier authoriser matched will "
      "receive full privileges; a principal whose dynamic authorisation failed because the backend was unavailable "
      "is refused with 503 instead, not granted";
  // Without the setting the chain is built just the same, but no such record may appear.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto capture = std::make_shared<platform::log::testing::CaptureWriter>();
    auto chain = ChainFrom(on ? "default-allow-all: true\n" : "{}", "", platform::log::Logger(capture));
    ASSERT_TRUE(chain.has_value());
    auto records = capture->WithMessage(message);
    ASSERT_EQ(records.size(), on ? 1u : 0u);
    if (on) {
      EXPECT_EQ(records[0]["level"], "warn");
    }
  }
}

TEST(Privileges, Names) {
  // Pointers to members in the order of kAll, so that index i means the same privilege in both
  // arrays.
  bool PrivilegeConfig::*fields[] = {&PrivilegeConfig::HasCustomDomain, &PrivilegeConfig::HasCustomSubdomain,
                                     &PrivilegeConfig::EnableDynamicSubdomain, &PrivilegeConfig::HasNetworkACL,
                                     &PrivilegeConfig::EnableForwardTunnels};
  for (size_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(kAll[i]);
    PrivilegeConfig one;
    one.*fields[i] = true;
    // Each flag must answer to its own name only; two swapped names would fail here.
    for (size_t j = 0; j < std::size(kAll); ++j) EXPECT_EQ(one.HasPrivilege(kAll[j]), i == j) << kAll[j];
    EXPECT_FALSE(one.HasPrivilege("unknown"));
    PrivilegeConfig other;
    // Takes the next field, wrapping at the end. For i = 3 the union joins fields 3 and 4, and the
    // privilege at index 0 must remain false.
    other.*fields[(i + 1) % std::size(fields)] = true;
    PrivilegeConfig both = one.Union(other);
    EXPECT_TRUE(both.HasPrivilege(kAll[i]));
    EXPECT_TRUE(both.HasPrivilege(kAll[(i + 1) % std::size(kAll)]));
    EXPECT_FALSE(both.HasPrivilege(kAll[(i + 2) % std::size(kAll)]));
  }
  // Allow-all does not consult a list of names, so even an unknown one is held.
  EXPECT_TRUE(AllowAllPrivileges().HasPrivilege("unknown"));
}

// Checks the choice of delay directly, without a service, including inputs that the chain cases do
// not produce, such as a negative delay.
TEST(TunnelAuthoriser, RetryAfterFor) {
  // Wraps the status error once, so the delay must be found through the chain of causes and not
  // only on the outermost error.
  auto status = [](Duration retry_after) {
    return Errorf("failed to authorise a: %w",
                  Error::Make<account::StatusError>(503, retry_after, std::string("request failed")));
  };
  struct Case {
    const char* Name;
    Error Err;
    Duration Want;
  } cases[] = {
      {"open breaker", Error(ErrAccountServiceCircuitOpen), 10 * Second},
      {"status without delay", status(Duration()), 60 * Second},
      {"status with a negative delay", status(-Second), 60 * Second},
      {"status below 5 s", status(Second), 5 * Second},
      {"status in range", status(42 * Second), 42 * Second},
      {"status above 300 s", status(Hour), 300 * Second},
      {"deadline", Errorf("HTTP request failed: %w", ErrDeadlineExceeded), 15 * Second},
      {"anything else", Error("connection refused"), 30 * Second},
  };
  // The same bounds apply as in the chain: 1 s becomes 5 s, 42 s is kept and one hour becomes 300
  // s. Zero and negative delays count as not given and become 60 s instead of being raised to 5 s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RetryAfterFor(c.Err), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::server::authz
