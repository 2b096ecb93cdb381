/*
 * Runs validators against tokens signed on the spot, with a static key provider in place of a
 * remote one. Claims gives a set of claims that passes, and the tests alter it, sign it and
 * compare the outcome or the exact error. The validators that judge tokens use a clock fixed at
 * kNow, so the time limits can be tested to the second. Further tests cover the options
 * NewValidator refuses and the making of custom claims.
 */
#include "platform/jose/jwt.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/jose/jws.h"

namespace brinmor::platform::jose {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using json = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

// The claims and the fixed clocks both start from this value, so no result depends on when the
// tests run.
constexpr int64_t kNow = 1'800'000'000;
constexpr char kIssuer[] = "https://issuer.test";

// The key pairs the tests sign with. Other shares its kid with Es, so the lookup by kid settles on
// the published Es and only the signature can give the token away.
struct Keys {
  Key Rs = *GenerateKey(Algorithm::RS256, "rs");
  Key Es = *GenerateKey(Algorithm::ES256, "es");
  Key Other = *GenerateKey(Algorithm::ES256, "es");  // same kid, not published
};
// Built on the first call and then shared, so the published keys and the signing keys of different
// tests belong together.
const Keys& K() {
  static Keys k;
  return k;
}

// Goes through the public JWK and back, so the provider gets a key without its private part, as it
// would from a published set.
Key Public(const Key& k) { return *ParseJWK(*k.PublicJWK()); }

// Passes as it stands for a validator that expects kIssuer and "api". It has no "nbf", so a test
// that needs one adds it.
json Claims() {
  return json{{"iss", kIssuer}, {"sub", "alice"}, {"aud", "api"}, {"exp", kNow + 600}, {"iat", kNow}, {"jti", "t1"}};
}

std::string Sign(const Key& key, Algorithm alg, const json& claims) { return *SignCompact(key, alg, claims.dump()); }

// Each row changes one aspect of a good token. The error texts are compared in full, which also
// shows that the token got past the earlier checks and failed at the intended one.
BRINMOR_CO_TEST(Validator, AcceptsOnlyWhatItShould) {
  ValidatorOptions options;
  options.Keys = NewStaticKeyProvider(KeySet{{Public(K().Rs), Public(K().Es)}, {}});
  options.Issuer = kIssuer;
  options.Audiences = {"api", "other"};
  options.Algorithms = {Algorithm::RS256, Algorithm::ES256};
  options.AllowedClockSkew = 60 * Second;
  options.Now = [] { return SysClock::time_point(std::chrono::seconds(kNow)); };
  auto v = NewValidator(options);
  BRINMOR_CO_ASSERT_OK(v);

  // Merges the patch into the good claims. A null value erases the member, so {"exp", nullptr}
  // gives a token without "exp" and not one with a null in it.
  auto with = [](json patch) {
    json c = Claims();
    for (auto& [k, val] : patch.items()) {
      if (val.is_null()) c.erase(k);
      else c[k] = val;
    }
    return c;
  };
  // SignCompact would add the kid of the key, so this header is written out by hand. Without a kid
  // the RSA key is passed over as unfit for ES256 and the EC key verifies.
  json no_kid_header = {{"alg", "ES256"}};
  struct Case {
    const char* Name;
    std::string Token;
    std::string WantError;  // empty: accepted
  };
  // The time rows sit one second either side of the 60-second skew. An "exp" of kNow - 59 lasts
  // until kNow + 1 and passes, while kNow - 61 ended at kNow - 1. For "nbf", kNow + 59 is good
  // from kNow - 1, but kNow + 61 only from kNow + 1.
  const Case cases[] = {
      {"RS256", Sign(K().Rs, Algorithm::RS256, Claims()), ""},
      {"ES256", Sign(K().Es, Algorithm::ES256, Claims()), ""},
      {"audience list with one accepted", Sign(K().Rs, Algorithm::RS256, with({{"aud", {"x", "other"}}})), ""},
      {"no kid tries every fitting key",
       *SignCompactWithHeader(K().Es, Algorithm::ES256, no_kid_header, Claims().dump()), ""},
      {"expired within the skew", Sign(K().Rs, Algorithm::RS256, with({{"exp", kNow - 59}})), ""},
      {"not yet valid within the skew", Sign(K().Rs, Algorithm::RS256, with({{"nbf", kNow + 59}})), ""},
      {"expired past the skew", Sign(K().Rs, Algorithm::RS256, with({{"exp", kNow - 61}})), "jose: token has expired"},
      {"not yet valid", Sign(K().Rs, Algorithm::RS256, with({{"nbf", kNow + 61}})), "jose: token is not valid yet"},
      {"issued in the future", Sign(K().Rs, Algorithm::RS256, with({{"iat", kNow + 120}})),
       "jose: token was issued in the future"},
      {"no expiry", Sign(K().Rs, Algorithm::RS256, with({{"exp", nullptr}})), "jose: token has no expiry"},
      {"wrong issuer", Sign(K().Rs, Algorithm::RS256, with({{"iss", "https://evil.test"}})),
       "jose: token issuer \"https://evil.test\" is not \"https://issuer.test\""},
      {"issuer with a trailing slash", Sign(K().Rs, Algorithm::RS256, with({{"iss", std::string(kIssuer) + "/"}})),
       "jose: token issuer \"https://issuer.test/\" is not \"https://issuer.test\""},
      {"wrong audience", Sign(K().Rs, Algorithm::RS256, with({{"aud", "elsewhere"}})),
       "jose: token is not for an accepted audience"},
      {"no audience", Sign(K().Rs, Algorithm::RS256, with({{"aud", nullptr}})),
       "jose: token is not for an accepted audience"},
      {"audience of the wrong type", Sign(K().Rs, Algorithm::RS256, with({{"aud", 5}})),
       "jose: claim \"aud\" is neither a string nor a list"},
      {"expiry as text", Sign(K().Rs, Algorithm::RS256, with({{"exp", "soon"}})), "jose: claim \"exp\" is not a number"},
      {"unlisted algorithm", Sign(K().Rs, Algorithm::RS512, Claims()), "jose: algorithm RS512 is not accepted"},
      {"unknown kid", Sign(*GenerateKey(Algorithm::RS256, "new"), Algorithm::RS256, Claims()),
       "jose: no key for kid \"new\" and RS256"},
      {"key of the issuer's kid but not the issuer's", Sign(K().Other, Algorithm::ES256, Claims()),
       "jose: signature is invalid"},
      {"payload not an object", *SignCompact(K().Rs, Algorithm::RS256, "[1]"),
       "jose: token payload is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = co_await (*v)->Validate(Background(), c.Token);
    if (c.WantError.empty()) {
      BRINMOR_CO_ASSERT_OK(got);
      // The accepted rows patch only "aud", "exp" and "nbf", so these four claims must come
      // through as Claims set them.
      EXPECT_EQ((*got)->RegisteredClaims.Subject, "alice");
      EXPECT_EQ((*got)->RegisteredClaims.Issuer, kIssuer);
      EXPECT_EQ((*got)->RegisteredClaims.IssuedAt, kNow);
      EXPECT_EQ((*got)->RegisteredClaims.ID, "t1");
      // No callback was set, so there is no custom record.
      EXPECT_EQ((*got)->CustomClaims, nullptr);
    } else {
      BRINMOR_CO_ASSERT(!got.has_value());
      EXPECT_EQ(got.error().Message(), c.WantError);
    }
  }
}

// Any finite number is a time claim; those beyond int64_t seconds read as its ends.
BRINMOR_CO_TEST(Validator, ClampsTimesBeyondWholeSeconds) {
  ValidatorOptions options;
  options.Keys = NewStaticKeyProvider(KeySet{{Public(K().Rs)}, {}});
  options.Issuer = kIssuer;
  options.Audiences = {"api"};
  options.Algorithms = {Algorithm::RS256};
  options.Now = [] { return SysClock::time_point(std::chrono::seconds(kNow)); };
  auto v = NewValidator(options);
  BRINMOR_CO_ASSERT_OK(v);
  json claims = Claims();
  // Both values are finite and lie far outside the int64_t range, which ends near 9.2e18. The time
  // checks work on the doubles, so the token counts as neither expired nor early, and only the
  // reported fields are clamped.
  claims["exp"] = 1e300;
  claims["nbf"] = -1e300;
  auto got = co_await (*v)->Validate(Background(), Sign(K().Rs, Algorithm::RS256, claims));
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ((*got)->RegisteredClaims.Expiry, std::numeric_limits<int64_t>::max());
  EXPECT_EQ((*got)->RegisteredClaims.NotBefore, std::numeric_limits<int64_t>::min());
}

// The unedited options are accepted first, so each refusal below is due to the single edit of its
// row. AcceptIssuer stays unset, which is what makes the issuer rows matter.
TEST(Validator, RefusesIncompleteOptions) {
  ValidatorOptions good;
  // An empty key set will do: NewValidator asks for a provider and does not look at its keys.
  good.Keys = NewStaticKeyProvider({});
  good.Issuer = kIssuer;
  good.Audiences = {"api"};
  good.Algorithms = {Algorithm::RS256};
  EXPECT_TRUE(NewValidator(good).has_value());
  struct Case {
    const char* Name;
    std::function<void(ValidatorOptions&)> edit;
  };
  const Case cases[] = {
      {"no keys", [](ValidatorOptions& o) { o.Keys = nullptr; }},
      {"issuer not a URL", [](ValidatorOptions& o) { o.Issuer = "issuer"; }},
      {"issuer of another scheme", [](ValidatorOptions& o) { o.Issuer = "ftp://issuer.test"; }},
      {"no audience", [](ValidatorOptions& o) { o.Audiences.clear(); }},
      {"no algorithm", [](ValidatorOptions& o) { o.Algorithms.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every row edits its own copy, so the edits do not add up.
    ValidatorOptions o = good;
    c.edit(o);
    EXPECT_FALSE(NewValidator(o).has_value());
  }
}

// A custom record that simply keeps the payload text it was made from.
struct Names final : CustomClaims {
  std::string Text;
  Result<std::string> JSON() const override { return Text; }
};

// Follows a callback's record from the validator to the caller, who gets it back as a pointer to
// the base class.
BRINMOR_CO_TEST(Validator, CustomClaimsAreMade) {
  ValidatorOptions options;
  options.Keys = NewStaticKeyProvider(KeySet{{Public(K().Es)}, {}});
  options.Issuer = kIssuer;
  options.Audiences = {"api"};
  options.Algorithms = {Algorithm::ES256};
  options.Now = [] { return SysClock::time_point(std::chrono::seconds(kNow)); };
  options.CustomClaims = [](std::string_view payload) -> Result<CustomClaimsPtr> {
    auto n = std::make_shared<Names>();
    // The payload arrives as a view, so the record takes a copy that it can keep.
    n->Text = std::string(payload);
    return CustomClaimsPtr(n);
  };
  auto v = NewValidator(options);
  BRINMOR_CO_ASSERT_OK(v);
  json c = Claims();
  // Not one of the registered claims, so the test can find it only through the payload handed to
  // the callback.
  c["team"] = "a";
  auto got = co_await (*v)->Validate(Background(), Sign(K().Es, Algorithm::ES256, c));
  BRINMOR_CO_ASSERT_OK(got);
  // The result holds the base type, so the caller has to know which record its callback makes; a
  // null here would mean another type or no record.
  auto* names = dynamic_cast<const Names*>((*got)->CustomClaims.get());
  BRINMOR_CO_ASSERT(names != nullptr);
  EXPECT_EQ(json::parse(names->Text)["team"], "a");
}

}  // namespace
}  // namespace brinmor::platform::jose
