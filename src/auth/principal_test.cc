/*
 * Checks how the caller is picked from an ordered list of sources, and what the JWT, GitHub and
 * allow-all sources each read from the request context. Sources with canned answers and a log
 * writer that keeps its lines make the order of asking and the handling of errors visible. The JWT
 * tests fill several context slots with conflicting values to show which one wins and how role
 * lists are merged.
 */
#include "auth/principal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/sources.h"
#include "platform/log/logger.h"

namespace brinmor::auth {
namespace BRINMOR_UNITY_ID {

using json = nlohmann::ordered_json;
namespace jose = platform::jose;

// Gives the same answer or error on each call and ignores the context, so a test decides exactly
// what the extractor meets.
struct FixedSource final : PrincipalSource {
  std::string name;
  Result<SourcePrincipal> answer;
  FixedSource(std::string n, Result<SourcePrincipal> a) : name(std::move(n)), answer(std::move(a)) {}
  std::string Name() const override { return name; }
  Result<SourcePrincipal> Extract(Context) const override { return answer; }
};

PrincipalSourcePtr Fixed(std::string name, Result<SourcePrincipal> answer) {
  return std::make_shared<FixedSource>(std::move(name), std::move(answer));
}

// Parses each record as it is written; text that is not JSON makes json::parse throw at that
// point.
struct Lines final : platform::log::Writer {
  std::vector<json> lines;
  Status Write(std::string_view r) override {
    lines.push_back(json::parse(r));
    return Ok();
  }
};

// Puts an error and an empty answer before the winner, and another valid caller after it, so both
// the skipping and the stopping are tested.
TEST(PrincipalExtractor, FirstSourceThatRecognisesWins) {
  auto lines = std::make_shared<Lines>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(lines));
  auto extractor = NewPrincipalExtractor({
      Fixed("broken", Error("metadata service unreachable")),
      Fixed("empty", SourcePrincipal{}),
      Fixed("winner", SourcePrincipal{"bob", nullptr, std::vector<std::string>{"ops"}, true}),
      Fixed("later", SourcePrincipal{"carol", nullptr, std::nullopt, false}),
  });
  auto p = extractor->ExtractPrincipal(ctx);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)->ID, "bob");
  EXPECT_EQ((*p)->Source, "winner");
  EXPECT_TRUE((*p)->IsService);
  EXPECT_TRUE(HasRole(p->get(), "ops"));
  // Role names are compared exactly, including case.
  EXPECT_FALSE(HasRole(p->get(), "Ops"));
  // Only "broken" leaves a line: not recognising the caller is a normal answer and is not logged.
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_EQ(lines->lines[0]["level"], "trace");
  EXPECT_EQ(lines->lines[0]["source"], "broken");
  EXPECT_EQ(lines->lines[0]["error"], "metadata service unreachable");
  EXPECT_EQ(lines->lines[0]["message"], "principal source returned error, continuing to next source");
}

// The context is empty, so the real sources find nobody either.
TEST(PrincipalExtractor, NobodyRecognised) {
  struct Case {
    const char* name;
    std::vector<PrincipalSourcePtr> sources;
    std::string want;
  };
  // The error lists each source asked, in list order: "aws" is named although it failed, and
  // "flyio" although it merely had no ID.
  const Case cases[] = {
      {"jwt alone", {std::make_shared<JWTPrincipalSource>()}, "no principal found: tried sources [jwt]"},
      {"in list order",
       {Fixed("flyio", SourcePrincipal{}), Fixed("aws", Error("x")), std::make_shared<JWTPrincipalSource>(),
        std::make_shared<GitHubPrincipalSource>()},
       "no principal found: tried sources [flyio aws jwt github]"},
      {"no sources", {}, "no principal found: tried sources []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPrincipalExtractor(c.sources)->ExtractPrincipal(Background());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.want);
    // The text has the source names added, yet the error still matches the sentinel.
    EXPECT_TRUE(p.error().Is(ErrNoPrincipalFound));
  }
}

// The result must not depend on the context: "alice" is ignored when present.
TEST(PrincipalExtractor, AllowAll) {
  // With or without an authenticated caller.
  for (Context ctx : {Background(), auth::ContextWithAuthenticatedPrincipal(Background(), "alice")}) {
    auto p = NewAllowAllPrincipalExtractor()->ExtractPrincipal(ctx);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->ID, "unauthenticated");
    EXPECT_EQ((*p)->Source, "allow-all");
    EXPECT_TRUE((*p)->IsService);
    // Attributes is an empty map here rather than null, while Roles is not set at all.
    ASSERT_NE((*p)->Attributes, nullptr);
    EXPECT_TRUE((*p)->Attributes->empty());
    EXPECT_FALSE((*p)->Roles.has_value());
    EXPECT_TRUE(IsAllowAll(p->get()));
  }
  // Here the ID alone decides, as the source is "jwt".
  PrincipalContext named{"unauthenticated", "jwt", nullptr, std::nullopt, false};
  EXPECT_TRUE(IsAllowAll(&named));
  PrincipalContext other{"alice", "jwt", nullptr, std::nullopt, false};
  EXPECT_FALSE(IsAllowAll(&other));
  EXPECT_FALSE(IsAllowAll(nullptr));
  EXPECT_FALSE(HasRole(nullptr, "admin"));
}

// Returns fixed roles and keeps the claims it was given. seen is mutable because MapRoles is
// const.
struct FixedMapper final : auth::Mapper {
  std::vector<std::string> roles;
  mutable json seen;
  std::vector<std::string> MapRoles(const ClaimsMap& claims) const override {
    seen = claims;
    return roles;
  }
};

// Fills the principal, registered, custom and validated token slots with values that partly
// disagree, so each expectation shows which slot won.
TEST(JWTPrincipalSource, ClaimsFromEverySlot) {
  auto validated = std::make_shared<jose::ValidatedClaims>();
  validated->RegisteredClaims.Subject = "alice";
  validated->RegisteredClaims.Issuer = "https://i.test";
  validated->RegisteredClaims.Audience = {"api"};
  jose::RegisteredClaims registered = validated->RegisteredClaims;
  // Differs from the validated token's "api" so that the aud check below can tell the two slots
  // apart.
  registered.Audience = {"other"};

  Context ctx = jose::ContextWithValidatedToken(Background(), jose::ValidatedClaimsPtr(validated));
  ctx = auth::ContextWithAuthenticatedPrincipal(ctx, "alice");
  ctx = auth::ContextWithAuthenticatedRegisteredClaims(ctx, registered);
  // "mallory" must lose to the principal slot's "alice". The roles list holds an empty name, a
  // repeat and a number, all of which have to disappear.
  ctx = auth::ContextWithAuthenticatedCustomClaims(
      ctx, json{{"principal", "mallory"}, {"roles", {"admin", "", "admin", "ops", 7}}, {"email", "a@x"},
                {"realm_access", {{"roles", {"realm-user"}}}}});
  auto mapper = std::make_shared<FixedMapper>();
  // "ops" is also in the claims, so it must not show up twice.
  mapper->roles = {"ops", "mapped"};
  JWTPrincipalSource source(mapper);
  auto got = source.Extract(ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "alice");
  EXPECT_FALSE(got->IsService);
  ASSERT_NE(got->Claims, nullptr);
  const json& c = *got->Claims;
  EXPECT_EQ(c["principal"], "alice");
  EXPECT_EQ(c["sub"], "alice");
  EXPECT_EQ(c["aud"], json::array({"api"}));  // the validated token's own claims come last
  EXPECT_EQ(c["email"], "a@x");
  ASSERT_TRUE(got->Roles.has_value());
  // Traced through: realm_access gives realm-user; roles gives admin and ops once "", the second
  // admin and 7 are dropped; the mapper's ops is already there, so it adds only mapped.
  EXPECT_EQ(*got->Roles, (std::vector<std::string>{"realm-user", "admin", "ops", "mapped"}));
  // The mapper is handed the merged claims, so it sees the custom ones too.
  EXPECT_EQ(mapper->seen["email"], "a@x");
}

TEST(JWTPrincipalSource, EdgeCases) {
  JWTPrincipalSource source;
  // A "principal" custom claim does not make a principal entry without the slot.
  Context custom_only = auth::ContextWithAuthenticatedCustomClaims(Background(), json{{"principal", "mallory"}});
  // Once "principal" is skipped nothing is left, and no claims means null rather than an empty
  // map.
  EXPECT_EQ(source.Claims(custom_only), nullptr);
  auto none = source.Extract(custom_only);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ID.empty());

  struct Case {
    const char* name;
    json claims;
    std::optional<std::vector<std::string>> want;
  };
  // No usable name gives no list at all, not an empty one. Only an array counts as a list, so the
  // text "admin" is not taken as one role.
  const Case cases[] = {
      {"deduplicated, empty dropped", {{"roles", {"admin", "", "admin", "ops"}}}, std::vector<std::string>{"admin", "ops"}},
      {"only empty strings", {{"roles", {"", ""}}}, std::nullopt},
      {"a single text is no list", {{"roles", "admin"}}, std::nullopt},
      {"groups are not read", {{"groups", {"admin"}}}, std::nullopt},
      {"realm_access not a map", {{"realm_access", {"admin"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractRolesFromClaimsMap(&c.claims), c.want);
  }
  EXPECT_EQ(ExtractRolesFromClaimsMap(nullptr), std::nullopt);
}

// The source recognises a caller by the GitHub user info in the context; without it the answer is
// an empty ID, not an error.
TEST(GitHubPrincipalSource, LoginAndEmail) {
  GitHubPrincipalSource source;
  auto none = source.Extract(Background());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ID.empty());
  auto info = std::make_shared<auth::GitHubUserInfo>();
  info->Login = "octo";
  auto got = source.Extract(auth::NewContextWithGitHubUserInfo(Background(), info));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "octo");
  // No email was set, so the claims leave the key out instead of holding an empty text.
  EXPECT_EQ(*got->Claims, json({{"login", "octo"}}));
  EXPECT_FALSE(got->Roles.has_value());
}

TEST(PrincipalContext, TravelsInTheContext) {
  EXPECT_EQ(PrincipalContextFromContext(Background()), nullptr);
  auto p = std::make_shared<const PrincipalContext>(PrincipalContext{"a", "jwt", nullptr, std::nullopt, false});
  // Compares pointers: the context gives back the same object, not a copy.
  EXPECT_EQ(PrincipalContextFromContext(ContextWithPrincipalContext(Background(), p)), p);
}

}  // namespace
}  // namespace brinmor::auth
