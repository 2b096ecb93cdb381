/*
 * Exercises the path from configured claim rules to the roles on an extracted principal.
 * ValidatedBy signs a token and runs it through a real validator to produce the context that the
 * extractor reads. The DefaultExtractor tests check the resulting principal, while the
 * BuildExtractorConfig and DebugAwareMapper tests go one layer lower: they call the per-source
 * mappers directly with JSON claims and read the log through a CaptureWriter. Building and mapping
 * write to the same log, so tests that inspect evaluation records clear it in between.
 */
#include "auth/oidc/claimrolemapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/oidc/testing/tokens.h"
#include "auth/oidc/validator.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::auth::oidc {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using json = nlohmann::ordered_json;
using platform::log::testing::CaptureWriter;
namespace otesting = oidc::testing;

constexpr char kSecret[] = "test-mode-secret";

// The context a bearer middleware leaves for a test-mode token validated by a validator of the
// given identity type.
Context ValidatedBy(std::string type, const json& claims) {
  // An empty type builds a generic validator, whose tokens the extractor reports as source "oidc";
  // the named types used below lead to sources of the same name.
  oidc::ValidatorConfig config;
  config.Type = std::move(type);
  config.HMACSecret = common::util::MaskedString(kSecret, {});
  config.AllowInsecureHMAC = true;
  auto validator = oidc::NewValidatorFromConfig(config);
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // success. ASSERT_TRUE would not compile in a function that returns a value, hence the explicit
  // return of an empty context.
  EXPECT_TRUE(validator.has_value()) << validator.error().Message();
  if (!validator) return Background();
  const std::string token = otesting::SignHS256(kSecret, claims);
  auto result = RunCoroutine((*validator)->ValidateToken(Background(), token));
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  if (!result) return Background();
  return otesting::AuthenticatedContext(Background(), *result, token);
}

// Runs each row through BuildPrincipalExtractor. ctx is a function so that the token is signed and
// validated inside the loop, under the trace that names the row. A Roles of nullopt expects no
// role list at all, which differs from an empty one.
TEST(DefaultExtractor, ClaimRoleMappingTable) {
  struct Case {
    const char* Name;
    std::function<Context()> ctx;
    std::vector<ClaimRoleMappingConfig> Rules;
    std::string Source;
    std::string Id;
    std::optional<std::vector<std::string>> Roles;
    bool Service;
  };
  const json workflow = {{"sub", "repo:acme/deploy:ref:refs/heads/main"},
                         {"repository", "acme/deploy"},
                         {"actor", "octo"},
                         {"run_id", "42"},
                         {"ref", "refs/heads/main"}};
  // In the first row the acme/deploy rule grants deployer and the rule without a source grants
  // any-ref, because "*" accepts the non-empty ref; acme/other differs from the claim, and the
  // flyio and github rules belong to other sources. In the second row actor and username both hold
  // octo, since the username is taken from the actor, so two rules grant ops and one copy remains.
  const Case cases[] = {
      {"githubactions: its rules and the rules of every source",
       [&] { return ValidatedBy("githubactions", workflow); },
       {{"githubactions", {{"repository", "acme/deploy"}}, "deployer", false},
        {"", {{"ref", "*"}}, "any-ref", false},
        {"githubactions", {{"repository", "acme/other"}}, "other", false},
        {"flyio", {}, "fly", false},
        {"github", {}, "never", false}},
       "githubactions", "repo:acme/deploy:ref:refs/heads/main", std::vector<std::string>{"deployer", "any-ref"}, true},
      {"githubactions: the same role twice is granted once",
       [&] { return ValidatedBy("githubactions", workflow); },
       {{"", {{"actor", "octo"}}, "ops", false}, {"githubactions", {{"username", "octo"}}, "ops", false}},
       "githubactions", "repo:acme/deploy:ref:refs/heads/main", std::vector<std::string>{"ops"}, true},
      {"flyio", [] { return ValidatedBy("flyio", {{"sub", "app:web"}, {"app_id", "a1"}, {"machine_id", "m1"}}); },
       {{"flyio", {{"app_id", "a1"}}, "fly", false}, {"aws", {}, "aws", false}}, "flyio", "app:web",
       std::vector<std::string>{"fly"}, true},
      {"aws: flat claims from the STS object",
       [] {
         // The account sits one level down in the token, yet the rules name aws_account directly.
         // The match on 123 therefore shows that the nested object was flattened before mapping,
         // while 999 fails on the same claim.
         return ValidatedBy("aws", {{"sub", "arn:aws:iam::123:role/r"},
                                    {"https://sts.amazonaws.com/", {{"aws_account", "123"}, {"principal_id", "p"}}}});
       },
       {{"aws", {{"aws_account", "123"}}, "ops", false}, {"aws", {{"aws_account", "999"}}, "other", false}}, "aws",
       "arn:aws:iam::123:role/r", std::vector<std::string>{"ops"}, true},
      {"workflow-shaped claims from a generic issuer are no githubactions principal",
       [&] { return ValidatedBy("", workflow); },
       {{"githubactions", {{"repository", "acme/deploy"}}, "deployer", false}}, "oidc",
       "repo:acme/deploy:ref:refs/heads/main", std::nullopt, false},
      {"oidc: realm roles, groups, then rules",
       [] {
         // realm-admin comes from the realm roles and again from groups, and keeps its first
         // place; g1 follows, then member from the email rule. The jwt rule has no predicates and
         // would match, but this principal's source is oidc.
         return ValidatedBy("", {{"sub", "alice"},
                                 {"email", "alice@example.com"},
                                 {"realm_access", {{"roles", {"realm-admin"}}}},
                                 {"groups", {"g1", "realm-admin"}}});
       },
       {{"oidc", {{"email", "*"}}, "member", false}, {"jwt", {}, "jwt-only", false}}, "oidc", "alice",
       std::vector<std::string>{"realm-admin", "g1", "member"}, false},
      {"oidc: a token type other than bearer is a service",
       [] { return ValidatedBy("", {{"sub", "svc"}, {"token_type", "DPoP"}}); }, {}, "oidc", "svc", std::nullopt, true},
      {"oidc: token type bearer in lower case is a person",
       [] { return ValidatedBy("", {{"sub", "bob"}, {"token_type", "bearer"}}); }, {}, "oidc", "bob", std::nullopt,
       false},
      {"jwt: a principal without a validated token",
       [] {
         // A principal with custom claims but no validated token has the source jwt. Its roles
         // start with x from the roles claim, and the rule adds admin because the groups list
         // contains admins. Unlike in the oidc row, the group itself does not become a role.
         Context ctx = auth::ContextWithAuthenticatedPrincipal(Background(), "carol");
         return auth::ContextWithAuthenticatedCustomClaims(ctx, json{{"groups", {"admins"}}, {"roles", {"x"}}});
       },
       {{"jwt", {{"groups", "admins"}}, "admin", false}, {"oidc", {}, "oidc-only", false}}, "jwt", "carol",
       std::vector<std::string>{"x", "admin"}, false},
      {"github: no rules apply",
       [] {
         // A rule without a source covers the five role-mapped sources only, so it gives octocat
         // nothing and Roles stays nullopt.
         auto info = std::make_shared<auth::GitHubUserInfo>();
         info->Login = "octocat";
         return auth::NewContextWithGitHubUserInfo(Background(), info);
       },
       {{"", {}, "everyone", false}}, "github", "octocat", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExtractorConfig config;
    config.ClaimRoleMappings = c.Rules;
    auto extractor = BuildPrincipalExtractor(config, platform::log::Logger());
    auto p = extractor->ExtractPrincipal(c.ctx());
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ((*p)->Source, c.Source);
    EXPECT_EQ((*p)->ID, c.Id);
    EXPECT_EQ((*p)->Roles, c.Roles);
    EXPECT_EQ((*p)->IsService, c.Service);
  }
}

TEST(DefaultExtractor, PlatformClaims) {
  ExtractorConfig config;
  auto extractor = BuildPrincipalExtractor(config, platform::log::Logger());
  auto gh = extractor->ExtractPrincipal(
      ValidatedBy("githubactions", {{"sub", "repo:a/b"}, {"actor", "octo"}, {"repository", "a/b"}}));
  ASSERT_TRUE(gh.has_value()) << gh.error().Message();
  ASSERT_TRUE((*gh)->Attributes);
  // The actor, not the subject, is the user name.
  EXPECT_EQ((*(*gh)->Attributes)["username"], "octo");
  EXPECT_EQ((*(*gh)->Attributes)["repository"], "a/b");
  // A claim that the token lacks reads as empty text.
  EXPECT_EQ((*(*gh)->Attributes)["workflow_sha"], "");

  auto fly = extractor->ExtractPrincipal(ValidatedBy("flyio", {{"sub", "app:web"}, {"app_id", "a1"}}));
  ASSERT_TRUE(fly.has_value()) << fly.error().Message();
  EXPECT_EQ((*(*fly)->Attributes)["username"], "app:web");
  EXPECT_EQ((*(*fly)->Attributes)["app_id"], "a1");
}

// With an empty context no source recognises the caller, so the message lists them all in the
// order asked, with github last. The Is check shows that callers can recognise the error by kind
// without comparing text.
TEST(DefaultExtractor, NoPrincipalNamesTheSourcesInOrder) {
  auto extractor = BuildPrincipalExtractor(ExtractorConfig{}, platform::log::Logger());
  auto p = extractor->ExtractPrincipal(Background());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "no principal found: tried sources [flyio githubactions aws oidc jwt github]");
  EXPECT_TRUE(p.error().Is(ErrNoPrincipalFound));
}

TEST(BuildPrincipalExtractor, AllowUnauthenticatedIgnoresTheRules) {
  auto lines = std::make_shared<CaptureWriter>();
  ExtractorConfig config;
  config.AllowUnauthenticated = true;
  // Both rules would leave traces if they were built: the first alone has no predicates and asks
  // for debug logging, and each of these draws a warning. The empty log below thus shows that the
  // rules were skipped, not merely that their roles were dropped.
  config.ClaimRoleMappings = std::vector<ClaimRoleMappingConfig>{{"", {}, "admin", true}, {"nonsense", {{"x", "y"}}, "", false}};
  auto p = BuildPrincipalExtractor(config, platform::log::Logger(lines))
               ->ExtractPrincipal(ValidatedBy("githubactions", {{"sub", "s"}, {"repository", "a/b"}}));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->ID, "unauthenticated");
  EXPECT_EQ((*p)->Source, "allow-all");
  EXPECT_FALSE((*p)->Roles);
  EXPECT_TRUE(lines->Lines().empty());

  // Present but false is the same as absent.
  config.AllowUnauthenticated = false;
  auto q = BuildPrincipalExtractor(config, platform::log::Logger())->ExtractPrincipal(Background());
  EXPECT_FALSE(q.has_value());
}

TEST(BuildExtractorConfig, LogsWhatEachSourceKeeps) {
  auto lines = std::make_shared<CaptureWriter>();
  const std::vector<ClaimRoleMappingConfig> rules = {
      {"", {{"groups", "admins"}}, "admin", false},
      {"githubactions", {}, "everyone", false},
      {"github", {{"login", "x"}}, "never", false},
      {"githubaction", {{"a", "b"}}, "misspelt", false},
  };
  // The rule without a source counts for all five sources and the second rule for githubactions
  // alone, giving rule counts of 1, 2, 1, 1, 1. The github and githubaction rules name no
  // role-mapped source and are dropped silently, so five info lines and one warning make six.
  auto settings = BuildExtractorConfig(rules, platform::log::Logger(lines));

  auto configured = lines->WithMessage("claim-role-mapping: configured");
  ASSERT_EQ(configured.size(), 5u);
  const char* order[] = {"flyio", "githubactions", "aws", "oidc", "jwt"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(configured[i]["level"], "info");
    EXPECT_EQ(configured[i]["source"], order[i]);
    EXPECT_EQ(configured[i]["rule_count"], i == 1 ? 2 : 1);
    EXPECT_EQ(configured[i]["debug_logging"], false);
  }
  auto warned = lines->WithMessage(
      "claim-role-mapping: rule has no claim predicates — it will match every principal; review your configuration");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["source"], "githubactions");
  EXPECT_EQ(warned[0]["role"], "everyone");
  EXPECT_EQ(lines->Lines().size(), 6u) << "nothing about the github or misspelt rules";

  const json admin = {{"groups", {"admins"}}};
  ASSERT_TRUE(settings.FlyIO && settings.GitHubActions && settings.AWS && settings.OIDC && settings.JWT);
  EXPECT_EQ(settings.FlyIO->MapRoles(admin), (std::vector<std::string>{"admin"}));
  EXPECT_EQ(settings.JWT->MapRoles(admin), (std::vector<std::string>{"admin"}));
  EXPECT_EQ(settings.GitHubActions->MapRoles(json{{"login", "x"}}), (std::vector<std::string>{"everyone"}));
  // Roles follow the order of the rules: admin is configured before everyone.
  EXPECT_EQ(settings.GitHubActions->MapRoles(admin), (std::vector<std::string>{"admin", "everyone"}));

  // Without rules each mapper is null, not a mapper that grants nothing.
  auto none = BuildExtractorConfig({}, platform::log::Logger(lines));
  EXPECT_FALSE(none.FlyIO || none.GitHubActions || none.AWS || none.OIDC || none.JWT);
}

TEST(BuildExtractorConfig, RulesAreCopied) {
  std::vector<ClaimRoleMappingConfig> rules = {{"jwt", {{"team", "a"}}, "a-team", false}};
  auto settings = BuildExtractorConfig(rules, platform::log::Logger());
  // If the mapper still read the caller's vector, team a would no longer match and the role would
  // be b-team.
  rules[0].Claims["team"] = "b";
  rules[0].Role = "b-team";
  EXPECT_EQ(settings.JWT->MapRoles(json{{"team", "a"}}), (std::vector<std::string>{"a-team"}));
}

TEST(DebugAwareMapper, LogsEveryEvaluationAndTheDebugRules) {
  auto lines = std::make_shared<CaptureWriter>();
  const std::vector<ClaimRoleMappingConfig> rules = {
      {"oidc", {{"groups", "admins"}}, "admin", true},
      {"oidc", {{"email", "*"}}, "member", false},
      {"oidc", {{"team", "red"}}, "red", true},
  };
  auto settings = BuildExtractorConfig(rules, platform::log::Logger(lines));
  // Two of the three rules ask for debug logging, but the warning is given once for the source.
  auto debug_warning =
      lines->WithMessage("claim-role-mapping: debug logging enabled — claim values will be logged; do not enable in production");
  ASSERT_EQ(debug_warning.size(), 1u);
  EXPECT_EQ(debug_warning[0]["source"], "oidc");
  EXPECT_EQ(lines->WithMessage("claim-role-mapping: configured")[0]["debug_logging"], true);
  lines->Clear();

  const json claims = {{"groups", {"admins", "ops"}}, {"email", "a@b"}};
  // Four records are expected: the start, one for each of the two debug rules, and the end. The
  // email rule has Debug off, so it grants member without a record of its own, yet the role
  // appears in roles_granted.
  EXPECT_EQ(settings.OIDC->MapRoles(claims), (std::vector<std::string>{"admin", "member"}));
  auto records = lines->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["message"], "claim-role-mapping: evaluating claims");
  EXPECT_EQ(records[0]["rule_count"], 3);
  EXPECT_EQ(records[1]["message"], "claim-role-mapping: rule matched, role granted");
  EXPECT_EQ(records[1]["role"], "admin");
  EXPECT_EQ(records[1]["required_claims"], (json{{"groups", "admins"}}));
  EXPECT_EQ(records[1]["claims"], claims);
  EXPECT_EQ(records[2]["message"], "claim-role-mapping: rule did not match");
  EXPECT_EQ(records[2]["failed_claim"], "team");
  EXPECT_EQ(records[2]["want"], "red");
  EXPECT_EQ(records[2]["got"], "<missing>");
  EXPECT_EQ(records[3]["message"], "claim-role-mapping: evaluation complete");
  EXPECT_EQ(records[3]["roles_granted"], (json{"admin", "member"}));
  for (const auto& r : records) EXPECT_EQ(r["level"], "debug");
}

// Only text matches text, so the number 5 does not satisfy "5" and true does not satisfy "true";
// for these the log gives the type instead of the value. Lists are printed in brackets, and empty
// text gets a marker because it fails even "*".
TEST(DebugAwareMapper, WhatAMismatchGot) {
  struct Case {
    const char* Name;
    json Value;
    std::string Want;
    std::string Got;
  };
  const Case cases[] = {
      {"list", json::array({"a", "b"}), "c", "[a b]"},
      {"mixed list", json::array({"a", 1}), "c", "[a 1]"},
      {"empty text against star", "", "*", "<empty>"},
      {"other text", "blue", "red", "blue"},
      {"number", 5, "5", "<type:number>"},
      {"boolean", true, "true", "<type:boolean>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto lines = std::make_shared<CaptureWriter>();
    auto settings = BuildExtractorConfig({{"jwt", {{"team", c.Want}}, "r", true}}, platform::log::Logger(lines));
    lines->Clear();
    EXPECT_TRUE(settings.JWT->MapRoles(json{{"team", c.Value}}).empty());
    auto miss = lines->WithMessage("claim-role-mapping: rule did not match");
    ASSERT_EQ(miss.size(), 1u);
    EXPECT_EQ(miss[0]["got"], c.Got);
  }
}

}  // namespace
}  // namespace brinmor::auth::oidc
