/*
 * Checks the claims helpers without any real validator or key. Tokens are put together by hand
 * with a dummy signature, custom claims come from a stub that returns a preset text or error, and
 * contexts are filled directly with the value a validator would leave. Error texts are compared in
 * full, so rewording a prefix in the code under test breaks these tests.
 */
#include "auth/jwt/claims.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/jose/base64url.h"

namespace brinmor::auth::jwt {
namespace BRINMOR_UNITY_ID {

using json = nlohmann::ordered_json;

// Three segments with "sig" as the last, which works because the payload is read without looking
// at the signature.
std::string Token(const json& payload) {
  return platform::jose::Base64URLEncode(R"({"alg":"RS256"})") + "." + platform::jose::Base64URLEncode(payload.dump()) + ".sig";
}

// Returns the preset result from JSON(), so a test can choose between valid text, an empty object
// and an encoding failure.
struct Custom final : platform::jose::CustomClaims {
  Result<std::string> Answer;
  explicit Custom(Result<std::string> a) : Answer(std::move(a)) {}
  Result<std::string> JSON() const override { return Answer; }
};

// The registered claims keep their defaults; only the custom part matters to the callers.
platform::jose::ValidatedClaimsPtr WithCustom(Result<std::string> text) {
  auto v = std::make_shared<platform::jose::ValidatedClaims>();
  v->CustomClaims = std::make_shared<Custom>(std::move(text));
  return v;
}

TEST(Claims, PayloadWithManyKeysIsReadWhole) {
  // The payload is read before any signature check: a large one must not cost quadratic time.
  constexpr int kKeys = 40000;
  std::string payload = "{";
  // The comma is left out before the first key only, giving {"k0":0,"k1":1 and so on.
  for (int i = 0; i < kKeys; ++i) payload += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  payload += "}";
  auto got = ClaimsMapFromToken(platform::jose::Base64URLEncode(R"({"alg":"RS256"})") + "." + platform::jose::Base64URLEncode(payload) + ".sig");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), size_t(kKeys));
  // Walking with a counter also checks that the keys keep the order of the payload, not just that
  // all 40000 are there.
  int i = 0;
  for (const auto& [key, value] : got->items()) {
    ASSERT_EQ(key, "k" + std::to_string(i));
    ASSERT_EQ(value, i);
    ++i;
  }
  // The payload is cut off after the colon: valid base64url, but not JSON.
  auto broken = ClaimsMapFromToken(platform::jose::Base64URLEncode(R"({"alg":"RS256"})") + "." + platform::jose::Base64URLEncode(R"({"a":)") + ".sig");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "parse token claims: token payload is not JSON");
}

TEST(Claims, ResolveCustomClaimsMap) {
  const std::string token = Token({{"sub", "alice"}, {"team", "a"}});
  struct Case {
    const char* Name;
    platform::jose::ValidatedClaimsPtr Claims;
    std::string Token;
    // Empty means success without a map, which differs from an error; errors are told by
    // WantError.
    std::optional<json> Want;
    std::string WantError;
  };
  // The token carries other claims than the custom ones, so the result shows which source was
  // used. The last two cases differ in whether the custom claims failed as well, and only then
  // does the message name both causes.
  const Case cases[] = {
      {"nothing and no token", nullptr, "", std::nullopt, ""},
      {"custom claims win", WithCustom(std::string(R"({"role":"x"})")), token, json{{"role", "x"}}, ""},
      {"empty custom claims fall back on the token", WithCustom(std::string("{}")), token,
       json{{"sub", "alice"}, {"team", "a"}}, ""},
      {"no custom claims: the token", std::make_shared<platform::jose::ValidatedClaims>(), token,
       json{{"sub", "alice"}, {"team", "a"}}, ""},
      {"empty custom claims, bad token", WithCustom(std::string("{}")), "nodots", std::nullopt,
       "parse token claims: token contains an invalid number of segments"},
      {"both fail", WithCustom(Error("cannot encode")), "nodots", std::nullopt,
       "marshal custom claims: cannot encode; fallback parse token claims: parse token claims: token contains an "
       "invalid number of segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ResolveCustomClaimsMap(c.Claims, c.Token);
    if (!c.WantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.WantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->has_value(), c.Want.has_value());
    // Both sides must hold a value before they are dereferenced; a mismatch has already been
    // reported above.
    if (c.Want && *got) {
      EXPECT_EQ(**got, *c.Want);
    }
  }
}

TEST(Claims, FromTheContext) {
  EXPECT_EQ(ValidatedClaimsFromContext(Background()), nullptr);
  EXPECT_FALSE(RegisteredClaimsFromContext(Background()).has_value());

  auto v = std::make_shared<platform::jose::ValidatedClaims>();
  // The three numbers are expiry, not-before and issued-at. The 0 in the middle must come out as
  // an absent NotBefore.
  v->RegisteredClaims = {"https://i.test", "alice", {"api"}, 1'700'000'600, 0, 1'700'000'000, "t1"};
  auto custom = std::make_shared<Custom>(std::string("{}"));
  v->CustomClaims = custom;
  Context ctx = platform::jose::ContextWithValidatedToken(Background(), platform::jose::ValidatedClaimsPtr(v));
  EXPECT_EQ(ValidatedClaimsFromContext(ctx), v);
  auto rc = RegisteredClaimsFromContext(ctx);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->Subject, "alice");
  EXPECT_EQ(rc->Audience, std::vector<std::string>{"api"});
  ASSERT_TRUE(rc->ExpiresAt.has_value());
  EXPECT_EQ(rc->ExpiresAt->time_since_epoch(), std::chrono::seconds(1'700'000'600));
  EXPECT_FALSE(rc->NotBefore.has_value());
  EXPECT_TRUE(rc->IssuedAt.has_value());
  // Compares pointers: the caller gets the very object from the record, not a copy.
  EXPECT_EQ(CustomClaimsFromContext<Custom>(ctx), custom);

  // Another validator's own value under the same entry.
  Context map_ctx = platform::jose::ContextWithValidatedToken(Background(), ClaimsMap(json{{"sub", "x"}}));
  // The entry exists but holds a map, so both lookups must return null rather than fail on the
  // type.
  EXPECT_EQ(ValidatedClaimsFromContext(map_ctx), nullptr);
  EXPECT_EQ(CustomClaimsFromContext<Custom>(map_ctx), nullptr);
  RegisteredClaims bob;
  bob.Subject = "bob";
  // The const matters: the stored type has to be exactly std::shared_ptr<const RegisteredClaims>
  // for the lookup to find it.
  auto direct = std::make_shared<const RegisteredClaims>(bob);
  Context direct_ctx = platform::jose::ContextWithValidatedToken(Background(), direct);
  EXPECT_EQ(RegisteredClaimsFromContext(direct_ctx)->Subject, "bob");
}

TEST(Claims, ValidatedClaimsToMapClaims) {
  platform::jose::ValidatedClaims v;
  // The empty subject, the zero not-before and the empty id must leave no keys in the map.
  v.RegisteredClaims = {"https://i.test", "", {"api"}, 100, 0, 50, ""};
  v.CustomClaims = std::make_shared<Custom>(std::string(R"({"iss":"custom","team":"a"})"));
  auto map = ValidatedClaimsToMapClaims(v);
  ASSERT_TRUE(map.has_value());
  // The custom "iss" wins over the registered one. Objects of ordered_json also compare by key
  // order, so "iss" must still come first and "team" last.
  EXPECT_EQ(*map, json::parse(R"({"iss":"custom","aud":["api"],"exp":100,"iat":50,"team":"a"})"));
}

}  // namespace
}  // namespace brinmor::auth::jwt
