/*
 * Runs token validation from configuration down to single claims. Most fixture tests add keys to a
 * fake issuer, build a validator from a config, sign tokens and await ValidateToken, then compare
 * the outcome with the issuer's fetch counters or the exact error text. A key has to be added
 * before a token can be signed with its kid. Tests that need time to pass move a shared time point
 * read by the key-set cache, while token expiry follows the real clock. The wrapping validators
 * are also tested alone over Stub parents, which answer what they were given and count their
 * calls.
 */
#include "auth/jwt/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/jwt/claims.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"
#include "platform/http/client.h"
#include "platform/jose/base64url.h"
#include "platform/jose/jws.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::jwt {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using json = nlohmann::ordered_json;
using platform::jose::Algorithm;
using test::fakes::Issuer;

// Whole seconds since the Unix epoch, the unit of the exp claim, so a test can write now - 61 for
// a token that ended 61 seconds ago.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Options with only the loopback client set; tests that also need a key provider or a cache clock
// add it to the returned copy.
ValidatorOptions Direct() {
  ValidatorOptions o;
  o.Client = test::fakes::LoopbackClient();
  return o;
}

TEST(SignatureAlgorithms, Resolution) {
  struct Case {
    const char* Name;
    std::string Single;
    std::vector<std::string> List;
    std::vector<std::string> Defaults;
    std::vector<std::string> Want;
    std::string WantError;
  };
  const std::vector<std::string> defaults = DefaultSignatureAlgorithms();
  // In the first row " rs256 " becomes RS256, the second RS256 is dropped as a repeat and es384
  // becomes ES384, in order of first appearance. The index in an error counts from 0. A bad name
  // is an error even though defaults are at hand, and a single value of one space counts as unset,
  // so with no defaults either nothing is left to use.
  const Case cases[] = {
      {"list trimmed, folded and deduplicated", "", {" rs256 ", "RS256", "es384"}, defaults, {"RS256", "ES384"}, ""},
      {"blank entry", "", {"RS256", "  "}, defaults, {}, "signature_algorithms[1] must not be empty"},
      {"eddsa", "eddsa", {}, defaults, {"EdDSA"}, ""},
      {"es256k", "", {"es256k"}, defaults, {"ES256K"}, ""},
      {"list wins over single", "HS256", {"PS512"}, defaults, {"PS512"}, ""},
      {"none", "none", {}, defaults, {}, "unsupported signature algorithm \"none\""},
      {"unknown name quoted as received", "", {" RS1 "}, defaults, {}, "unsupported signature algorithm \" RS1 \""},
      {"defaults", "", {}, defaults, {"RS256", "ES384"}, ""},
      {"nothing at all", " ", {}, {}, {}, "no signature algorithms configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ResolveSignatureAlgorithms(c.Single, c.List, c.Defaults);
    // An empty WantError marks a row that must succeed. ASSERT leaves the test on failure, so the
    // result is not read as a value when it holds an error.
    if (c.WantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.WantError);
    }
  }
  // Callers may change what they get.
  auto mine = DefaultSignatureAlgorithms();
  mine.clear();
  EXPECT_EQ(DefaultSignatureAlgorithms().size(), 2u);
  EXPECT_EQ(SignatureAlgorithmsLabel({"RS256", "ES384"}), "RS256,ES384");
  // Zero and negative settings both give the default of 60 seconds, so a skew of 0 does not switch
  // the tolerance off; a positive value such as 90 is kept.
  EXPECT_EQ(ResolveAllowedClockSkew(-5), 60 * Second);
  EXPECT_EQ(ResolveAllowedClockSkew(0).String(), "1m0s");
  EXPECT_EQ(ResolveAllowedClockSkew(90), 90 * Second);
}

TEST(NewValidatorFromConfig, ConstructionErrors) {
  struct Case {
    const char* Name;
    // An empty optional stands for a null config pointer, which the loop passes on as nullptr.
    std::optional<ValidatorConfig> Config;
    std::string Want;
  };
  // An empty config lacks both issuer and audience, and its message shows that the issuer is
  // checked first. The prefix of a message tells the stage that failed: resolving algorithms, or
  // creating the underlying validator.
  const Case cases[] = {
      {"nil", std::nullopt, "validator config is nil"},
      {"no issuer", ValidatorConfig{}, "issuer must be provided"},
      {"bad algorithm", ValidatorConfig{.Issuer = "https://i.test", .Audiences = std::vector<std::string>{"a"}, .SignatureAlgorithm = "none"},
       "resolving signature algorithms: unsupported signature algorithm \"none\""},
      {"no audience", ValidatorConfig{.Issuer = "https://i.test"},
       "failed to create validator: jose: a validator needs at least one audience"},
      {"issuer not a URL", ValidatorConfig{.Issuer = "issuer", .Audiences = std::vector<std::string>{"a"}},
       "failed to create validator: jose: issuer \"issuer\" is not an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto v = NewValidatorFromConfigWithOptions(c.Config ? &*c.Config : nullptr, Direct());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.Want);
  }
  ValidatorConfig ok{.Issuer = "https://i.test", .Audiences = std::vector<std::string>{"a"}};
  auto v = NewValidatorFromConfigWithOptions(&ok, Direct());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->String(), "IssuerValidator(https://i.test)");
  // The same config is extended and built again to show the nesting: the debugger is outermost,
  // then the predicates, then the issuer check. A token therefore reaches the debugger first, and
  // the predicates judge only what the issuer check let through.
  ok.ClaimPredicate = std::map<std::string, json>{{"team", "a"}};
  ok.Debug = true;
  v = NewValidatorFromConfigWithOptions(&ok, Direct());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->String(), "ValidatorDebugger(PredicateValidator(IssuerValidator(https://i.test), team == a))");
}

// The fake issuer, serving for the whole test.
using ValidatorAgainstTheIssuer = brinmor::testing::FakeFixture<Issuer>;
using PredicateValidatorTest = brinmor::testing::FakeFixture<Issuer>;

// Tokens of every family against the key set of a loopback issuer.
BRINMOR_CO_TEST_F(ValidatorAgainstTheIssuer, AgainstTheIssuer) {
  Issuer& issuer = Fake();
  // Asymmetric algorithms only: a token of each must validate, while the HS256 key added below
  // must never be usable for verification.
  const Algorithm families[] = {Algorithm::RS256, Algorithm::PS384, Algorithm::ES256, Algorithm::ES256K,
                                Algorithm::EdDSA};
  std::map<Algorithm, platform::jose::Key> keys;
  // The set also publishes a symmetric key; whoever reads the set knows its secret.
  BRINMOR_CO_ASSERT_OK(issuer.AddKey(Algorithm::HS256, "HS256"));
  for (Algorithm alg : families) {
    // The kid is the algorithm's own name, so later calls can pick a key by writing
    // issuer.Sign("RS256", ...).
    auto key = issuer.AddKey(alg, std::string(platform::jose::AlgorithmName(alg)));
    BRINMOR_CO_ASSERT_OK(key);
    keys[alg] = *key;
  }

  ValidatorConfig config;
  config.Issuer = issuer.URL();
  config.Audiences = std::vector<std::string>{"api"};
  // HS256 is listed on purpose. The HS256 refusals below then come from the key lookup, not from
  // the list of accepted algorithms, as their messages show.
  config.SignatureAlgorithms = {"HS256", "RS256", "PS384", "ES256", "ES256K", "EdDSA"};
  // The issuer's key-set cache, on a clock the test moves.
  auto clock = std::make_shared<TimePoint>(Clock::now());
  platform::jose::KeySetCacheOptions cache_options;
  // The lambda shares ownership of the time point and reads it on every call, so adding seconds to
  // *clock later is seen by the cache already built.
  cache_options.Now = [clock] { return *clock; };
  ValidatorOptions options = Direct();
  options.KeyProvider =
      platform::jose::NewKeySetCache(platform::jose::NewDiscoveryKeySetSource(issuer.URL(), *options.Client), cache_options);
  auto made = NewValidatorFromConfigWithOptions(&config, options);
  BRINMOR_CO_ASSERT_OK(made);
  // A reference into the validator held by made, which must stay alive for the rest of the test.
  const TokenValidator& v = **made;

  for (Algorithm alg : families) {
    std::string name(platform::jose::AlgorithmName(alg));
    SCOPED_TRACE(name);
    auto token = issuer.Sign(name, {{"sub", "alice"}, {"aud", "api"}});
    BRINMOR_CO_ASSERT_OK(token);
    auto claims = co_await v.ValidateToken(Background(), *token);
    BRINMOR_CO_ASSERT_OK(claims);
    // The pointer form of any_cast gives null on another type instead of throwing, so a wrong
    // claims type fails the assertion below.
    auto* validated = std::any_cast<platform::jose::ValidatedClaimsPtr>(&*claims);
    BRINMOR_CO_ASSERT(validated != nullptr);
    EXPECT_EQ((*validated)->RegisteredClaims.Subject, "alice");
  }
  // One discovery and one key-set fetch served every token.
  EXPECT_EQ(issuer.DiscoveryFetches(), 1);
  EXPECT_EQ(issuer.KeySetFetches(), 1);

  // The attacks and mistakes, each refused.
  const int64_t now = Now();
  auto pem = keys[Algorithm::RS256].PublicKeyPEM();
  BRINMOR_CO_ASSERT_OK(pem);
  // Issuer, audience and a lifetime of 600 seconds are all acceptable, so the tokens built from
  // this payload can only be refused for their algorithm or key.
  json payload = {{"iss", issuer.URL()}, {"aud", "api"}, {"sub", "mallory"}, {"exp", now + 600}};
  // The HMAC secret is the RSA public key's PEM text and the kid names that RSA key. The lookup
  // goes by kid and algorithm together, so the RSA key is never used as an HMAC secret and the
  // answer is "no key".
  auto hs_with_rsa_bytes = platform::jose::SignCompactWithHeader(platform::jose::NewHMACKey(*pem), Algorithm::HS256,
                                                       json{{"alg", "HS256"}, {"kid", "RS256"}}, payload.dump());
  BRINMOR_CO_ASSERT_OK(hs_with_rsa_bytes);
  // The trailing dot leaves the third part, the signature, empty.
  std::string none_token =
      platform::jose::Base64URLEncode(R"({"alg":"none","kid":"RS256"})") + "." + platform::jose::Base64URLEncode(payload.dump()) + ".";
  // The validator has already cached the key set without this key, and its config does not list
  // RS512. The expected message is about the algorithm, so that check comes before the key lookup.
  BRINMOR_CO_ASSERT_OK(issuer.AddKey(Algorithm::RS512, "RS512"));

  // Token keeps the signing Result, so a failure to sign is reported in the loop under the row's
  // name instead of being dereferenced in the table.
  struct Case {
    const char* Name;
    Result<std::string> Token;
    std::string Want;
  };
  // The default skew is 60 seconds, so exp = now - 61 is already one second beyond it, and a slow
  // run only makes the token older. The other rows break one rule each, and the exact text proves
  // that the intended check refused the token.
  const Case cases[] = {
      {"wrong audience", issuer.Sign("RS256", {{"aud", "other"}}), "jose: token is not for an accepted audience"},
      {"wrong issuer", issuer.Sign("RS256", {{"aud", "api"}, {"iss", "http://127.0.0.2"}}),
       "jose: token issuer \"http://127.0.0.2\" is not \"" + issuer.URL() + "\""},
      {"unlisted algorithm", issuer.Sign("RS512", {{"aud", "api"}}), "jose: algorithm RS512 is not accepted"},
      {"expired past the skew", issuer.Sign("ES256", {{"aud", "api"}, {"exp", now - 61}}), "jose: token has expired"},
      {"HS256 signed with the RSA key's bytes", hs_with_rsa_bytes, "jose: no key for kid \"RS256\" and HS256"},
      {"HS256 signed with the published secret", issuer.Sign("HS256", {{"aud", "api"}}),
       "jose: no key for kid \"HS256\" and HS256"},
      {"none", none_token, "jose: unsigned tokens are refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    BRINMOR_CO_ASSERT_OK(c.Token);
    auto claims = co_await v.ValidateToken(Background(), *c.Token);
    BRINMOR_CO_ASSERT(!claims.has_value());
    EXPECT_EQ(claims.error().Message(), c.Want);
  }
  // Within the skew still passes.
  auto recent = issuer.Sign("ES256", {{"aud", "api"}, {"exp", now - 30}});
  // Thirty seconds past exp leaves about 30 seconds of the 60 second skew, enough for the time the
  // test itself takes.
  auto got = co_await v.ValidateToken(Background(), *recent);
  EXPECT_TRUE(got.has_value());

  // A rotated-in key: right after a fetch the set is not fetched again for it; a little later an
  // unknown kid refreshes the set, and the removed key is gone with it.
  EXPECT_EQ(issuer.KeySetFetches(), 1);
  BRINMOR_CO_ASSERT_OK(issuer.AddKey(Algorithm::ES256, "rotated"));
  auto rotated = issuer.Sign("rotated", {{"aud", "api"}});
  // Signed while the issuer still has the key, since the next line removes it. The token itself
  // stays well formed; only the published key disappears.
  auto eddsa = issuer.Sign("EdDSA", {{"aud", "api"}});
  issuer.RemoveKey("EdDSA");
  got = co_await v.ValidateToken(Background(), *rotated);
  BRINMOR_CO_ASSERT(!got.has_value());
  EXPECT_EQ(got.error().Message(), "jose: no key for kid \"rotated\" and ES256");
  EXPECT_EQ(issuer.KeySetFetches(), 1);
  *clock += std::chrono::seconds(11);
  // With the clock 11 seconds on, the unknown kid causes a second fetch, which brings in the
  // rotated key. That set replaces the old one, so the EdDSA token signed earlier now has no key.
  EXPECT_TRUE((co_await v.ValidateToken(Background(), *rotated)).has_value());
  EXPECT_EQ(issuer.KeySetFetches(), 2);
  EXPECT_TRUE((co_await v.ValidateToken(Background(), *eddsa)).has_value() == false);
}

// One validator goes through two failures and then succeeds, which shows that a failed discovery
// or key-set fetch does not stop a later attempt.
BRINMOR_CO_TEST_F(ValidatorAgainstTheIssuer, IssuerThatMisnamesItselfOrFails) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.AddKey(Algorithm::RS256, "k"));
  ValidatorConfig config{.Issuer = idp.URL(), .Audiences = std::vector<std::string>{"api"}};
  auto v = NewValidatorFromConfigWithOptions(&config, Direct());
  BRINMOR_CO_ASSERT_OK(v);
  auto token = idp.Sign("k", {{"aud", "api"}});

  idp.SetDiscoveryIssuer("http://elsewhere.test");
  auto got = co_await (*v)->ValidateToken(Background(), *token);
  BRINMOR_CO_ASSERT(!got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("is for another issuer"));
  // The mismatch between the configured issuer and the one in the discovery document stops the
  // work before the key set is requested.
  EXPECT_EQ(idp.KeySetFetches(), 0);

  // Discovery has to be right again first, or its error would hide the key-set failure being
  // tested.
  idp.SetDiscoveryIssuer(idp.URL());
  idp.FailKeySet(true);
  got = co_await (*v)->ValidateToken(Background(), *token);
  BRINMOR_CO_ASSERT(!got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("fetching key set"));

  idp.FailKeySet(false);
  EXPECT_TRUE((co_await (*v)->ValidateToken(Background(), *token)).has_value());
}

// A coroutine without captures or parameters. The request hook below stays a plain function that
// records the path at once and returns this awaitable, so no suspended frame depends on the
// lambda's captures.
asio::awaitable<Status> Proceed() { co_return Ok(); }

// The discovery document and the key set come through the client the options give.
BRINMOR_CO_TEST_F(ValidatorAgainstTheIssuer, FetchesWithTheClientItIsGiven) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.AddKey(Algorithm::RS256, "k"));
  // Shared between the hook and the test, so the recorded paths can be read however long the
  // client keeps its copy of the hook.
  auto paths = std::make_shared<std::vector<std::string>>();
  platform::http::ClientConfig cc;
  cc.Proxy = nullptr;
  cc.Timeout = 10 * Second;
  cc.EditRequest = [paths](Context, platform::http::Request* r) {
    paths->push_back(r->URL.Path);
    return Proceed();
  };
  ValidatorOptions options;
  options.Client = platform::http::Client(cc);
  ValidatorConfig config{.Issuer = idp.URL(), .Audiences = std::vector<std::string>{"api"}};
  auto v = NewValidatorFromConfigWithOptions(&config, options);
  BRINMOR_CO_ASSERT_OK(v);
  auto token = idp.Sign("k", {{"aud", "api"}});
  BRINMOR_CO_ASSERT_OK(token);
  BRINMOR_CO_ASSERT_OK(co_await (*v)->ValidateToken(Background(), *token));
  // Equality on the whole list checks the order as well: discovery comes first because it tells
  // where the keys are, and each document is fetched once.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/.well-known/openid-configuration", "/keys"}));
}

BRINMOR_CO_TEST_F(PredicateValidatorTest, OrAndKeysThroughTheValidator) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.AddKey(Algorithm::ES384, "k"));
  ValidatorConfig config{.Issuer = idp.URL(), .Audiences = std::vector<std::string>{"api"}};
  // Both top-level keys must hold, while one alternative inside "or" is enough. Team "c" with a
  // verified email fails the first, and team "a" with an unverified email fails the second.
  config.ClaimPredicate = std::map<std::string, json>{{"or", json::array({json{{"team", "a"}}, json{{"team", "b"}}})}, {"email_verified", true}};
  auto v = NewValidatorFromConfigWithOptions(&config, Direct());
  BRINMOR_CO_ASSERT_OK(v);
  struct Case {
    const char* Name;
    json Claims;
    bool Ok;
  };
  // The JSON braces {"x", "b"} make a list, not an object, so the second row tests a list that
  // holds the wanted team. The last row shows that the text "true" is not the boolean true.
  const Case cases[] = {
      {"team a", {{"team", "a"}, {"email_verified", true}}, true},
      {"team b in a list", {{"team", {"x", "b"}}, {"email_verified", true}}, true},
      {"team c", {{"team", "c"}, {"email_verified", true}}, false},
      {"unverified", {{"team", "a"}, {"email_verified", false}}, false},
      {"verified as text", {{"team", "a"}, {"email_verified", "true"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    json claims = c.Claims;
    // Without the accepted audience the issuer check would refuse every row before the predicates
    // were reached.
    claims["aud"] = "api";
    auto got = co_await (*v)->ValidateToken(Background(), *idp.Sign("k", claims));
    EXPECT_EQ(got.has_value(), c.Ok);
    // The text is compared only when a refusal was both wanted and received; an unexpected outcome
    // is already reported by the line above, and there may be no error to read.
    if (!c.Ok && !got) {
      EXPECT_EQ(got.error().Message(), "predicate validation failed");
    }
  }
}

// cache_ttl_seconds and allowed_clock_skew_seconds, by what they change.
BRINMOR_CO_TEST_F(ValidatorAgainstTheIssuer, LifetimeAndSkewSettings) {
  Issuer& idp = Fake();
  BRINMOR_CO_ASSERT_OK(idp.AddKey(Algorithm::RS256, "k"));
  const int64_t now = Now();
  struct Case {
    const char* Name;
    int64_t CacheTtl;
    int64_t Skew;
    int64_t Idle;         // seconds between the two validations, on the cache's clock
    int WantKeyFetches;
    int64_t ExpiredAgo;  // a token that expired this long ago
    bool WantExpiredOk;
  };
  // In the first row 299 seconds idle is under the 300 second lifetime, giving one fetch, and 90
  // seconds past exp exceeds the 60 second skew. In the second, negative settings mean the same
  // defaults: 301 forces a second fetch and 50 is within the skew. The last row widens the skew to
  // 120, so 90 passes.
  const Case cases[] = {
      {"defaults keep the set 300 s", 0, 0, 299, 1, 90, false},
      {"defaults refetch after 300 s", -1, -5, 301, 2, 50, true},
      {"a lifetime of 20 s", 20, 0, 21, 2, 90, false},
      {"a skew of 120 s", 0, 120, 10, 1, 90, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto clock = std::make_shared<TimePoint>(Clock::now());
    ValidatorOptions options = Direct();
    // This clock drives only the key-set cache. In the second row it has moved 301 seconds on, yet
    // a token 50 seconds past exp still passes a 60 second skew, so expiry is not judged by it.
    options.CacheClock = [clock] { return *clock; };
    ValidatorConfig config{.Issuer = idp.URL(), .Audiences = std::vector<std::string>{"api"}};
    config.CacheTTL = c.CacheTtl;
    config.AllowedClockSkew = c.Skew;
    auto v = NewValidatorFromConfigWithOptions(&config, options);
    BRINMOR_CO_ASSERT_OK(v);
    // The issuer's counter runs on across rows, so each row compares the difference. Every row
    // builds a new validator and so starts with an empty cache.
    const int before = idp.KeySetFetches();
    auto token = idp.Sign("k", {{"aud", "api"}});
    EXPECT_TRUE((co_await (*v)->ValidateToken(Background(), *token)).has_value());
    *clock += std::chrono::seconds(c.Idle);
    EXPECT_TRUE((co_await (*v)->ValidateToken(Background(), *token)).has_value());
    EXPECT_EQ(idp.KeySetFetches() - before, c.WantKeyFetches);
    auto expired = idp.Sign("k", {{"aud", "api"}, {"exp", now - c.ExpiredAgo}});
    EXPECT_EQ((co_await (*v)->ValidateToken(Background(), *expired)).has_value(), c.WantExpiredOk);
  }
}

// A validator that answers what it is told, counting calls.
struct Stub final : TokenValidator {
  std::string Name;
  Result<TokenClaims> Answer = Error("unset");
  // Mutable because ValidateToken is const; the debugger test reads it to prove that the parent
  // was not reached.
  mutable int Calls = 0;
  Stub(std::string n, Result<TokenClaims> a) : Name(std::move(n)), Answer(std::move(a)) {}
  std::string String() const override { return Name; }
  // The token is ignored and Answer is copied out, so one stub can serve several validators and
  // repeated calls.
  asio::awaitable<Result<TokenClaims>> ValidateToken(Context, std::string) const override {
    ++Calls;
    co_return Answer;
  }
};

// An error with an identity, so the test can check that Is finds it inside a combined error and
// not only that the text matches.
inline constexpr Sentinel kSecond{"second refused"};

BRINMOR_CO_TEST(MultiValidator, FirstSuccessOrEveryCause) {
  auto a = std::make_shared<Stub>("A", Error("first refused"));
  // The std::string is spelled out because std::any keeps the exact type: a bare literal would be
  // stored as const char* and the any_cast below would throw.
  auto b = std::make_shared<Stub>("B", TokenClaims(std::string("claims of B")));
  // Parents are asked in order. A refuses, B answers, and the result is B's claims with no trace
  // of A's refusal.
  MultiValidator first_refuses({a, b});
  EXPECT_EQ(first_refuses.String(), "MultiValidator(A, B)");
  auto got = co_await first_refuses.ValidateToken(Background(), "t");
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(std::any_cast<std::string>(*got), "claims of B");

  auto c = std::make_shared<Stub>("C", Error(kSecond));
  MultiValidator both_refuse({a, c});
  got = co_await both_refuse.ValidateToken(Background(), "t");
  BRINMOR_CO_ASSERT(!got.has_value());
  // The last refusal leads the message and the parentheses list every one in the order asked. The
  // combined error still answers to kSecond.
  EXPECT_EQ(got.error().Message(), "token validation failed: second refused (first refused, second refused)");
  EXPECT_TRUE(got.error().Is(kSecond));

  // With no parents nothing can accept the token, so the result is an error and not an empty
  // success.
  EXPECT_FALSE((co_await MultiValidator({}).ValidateToken(Background(), "t")).has_value());
}

BRINMOR_CO_TEST(PredicateValidator, FallsBackOnTheParentsClaims) {
  json map = {{"team", "a"}};
  auto parent_map = std::make_shared<Stub>("P", TokenClaims(map));
  PredicateValidator on_map(parent_map, ParseClaimPredicates(json{{"team", "a"}}));
  // Not a token at all, so the parent's claims map is judged.
  EXPECT_TRUE((co_await on_map.ValidateToken(Background(), "opaque")).has_value());
  PredicateValidator refusing(parent_map, ParseClaimPredicates(json{{"team", "b"}}));
  auto got = co_await refusing.ValidateToken(Background(), "opaque");
  BRINMOR_CO_ASSERT(!got.has_value());
  EXPECT_EQ(got.error().Message(), "predicate validation failed");

  auto validated = std::make_shared<platform::jose::ValidatedClaims>();
  validated->RegisteredClaims.Subject = "alice";
  // The conversion to ValidatedClaimsPtr comes before wrapping, since std::any would otherwise
  // hold the plain shared_ptr type made above and a cast to the alias might not match.
  auto parent_record = std::make_shared<Stub>("P", TokenClaims(platform::jose::ValidatedClaimsPtr(validated)));
  PredicateValidator on_record(parent_record, ParseClaimPredicates(json{{"sub", "alice"}}));
  EXPECT_TRUE((co_await on_record.ValidateToken(Background(), "opaque")).has_value());

  // An int is neither a claims map nor a validated record, so the predicates cannot be judged and
  // the token is refused with the type's name.
  auto parent_int = std::make_shared<Stub>("P", TokenClaims(7));
  PredicateValidator on_int(parent_int, ParseClaimPredicates(json{{"sub", "alice"}}));
  got = co_await on_int.ValidateToken(Background(), "opaque");
  BRINMOR_CO_ASSERT(!got.has_value());
  EXPECT_EQ(got.error().Message(), "unsupported claims type for predicate validation: int");

  // A parent's refusal comes back unchanged.
  auto parent_err = std::make_shared<Stub>("P", Error("bad signature"));
  // No predicates at all, so the only possible source of a refusal is the parent.
  PredicateValidator on_err(parent_err, ParseClaimPredicates(json::object()));
  got = co_await on_err.ValidateToken(Background(), "a.b.c");
  BRINMOR_CO_ASSERT(!got.has_value());
  EXPECT_EQ(got.error().Message(), "bad signature");
}

// Keeps each log record as parsed JSON, so tests can compare fields without depending on their
// order. A record that is not valid JSON makes parse throw.
class Capture final : public platform::log::Writer {
 public:
  Status Write(std::string_view record) override {
    lines.push_back(json::parse(record));
    return Ok();
  }
  std::vector<json> lines;
};

BRINMOR_CO_TEST(ValidatorDebugger, ChecksThePayloadFirst) {
  // This parent accepts everything, so each refusal below comes from the debugger itself.
  auto parent = std::make_shared<Stub>("P", TokenClaims(1));
  auto capture = std::make_shared<Capture>();
  DebuggerOptions options;
  options.Labels = {{"issuer", "https://i.test"}};
  options.Logger = platform::log::Logger(capture);
  auto v = NewValidatorDebugger(parent, options);
  EXPECT_EQ(v->String(), "ValidatorDebugger(P)");

  struct Case {
    const char* Name;
    std::string Token;
    std::string Want;
  };
  // Each row fails one step later than the row before: splitting into three parts, base64
  // decoding, then the JSON shape. The parts "a" and "c" are not decoded, as the accepted tokens
  // below use them too.
  const Case cases[] = {
      {"two parts", "a.b", "error decoding token data: invalid token format"},
      {"bad base64", "a.!!.c", "error decoding token data: failed to decode token payload: illegal base64 data"},
      {"not an object", "a." + platform::jose::Base64URLEncode("[1]") + ".c",
       "error decoding token data: failed to unmarshal token payload: payload is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = co_await v->ValidateToken(Background(), c.Token);
    BRINMOR_CO_ASSERT(!got.has_value());
    EXPECT_EQ(got.error().Message(), c.Want);
  }
  // Malformed tokens stop before the parent is asked and before anything is logged.
  EXPECT_EQ(parent->Calls, 0);
  EXPECT_TRUE(capture->lines.empty());

  auto got = co_await v->ValidateToken(Background(), "a." + platform::jose::Base64URLEncode(R"({"exp":0,"sub":"x"})") + ".c");
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(parent->Calls, 1);
  BRINMOR_CO_ASSERT(capture->lines.size() == 1u);
  // A reference into the captured lines; the loop further down clears them, so it must not be used
  // after that.
  const json& line = capture->lines[0];
  EXPECT_EQ(line["message"], "decoded token");
  EXPECT_EQ(line["issuer"], "https://i.test");
  EXPECT_EQ(line["validator"], "P");
  EXPECT_EQ(line["decoded_token"]["sub"], "x");
  EXPECT_TRUE(line["decoded_token"].contains("exp_datetime"));

  // The payload is not verified yet: times the clock cannot hold get no instant (and convert
  // nothing on the way).
  struct Time {
    const char* Name;
    json Exp;
    bool Shown;
  };
  // A signed 64-bit count of nanoseconds reaches about 9.22e9 seconds either side of 1970.
  // 9000000000 fits and gets an instant, 99999999999 does not, and 1e300 would not even fit an
  // integer of seconds.
  const Time times[] = {
      {"year 2255", 9000000000, true},
      {"before 1970", -86400, true},
      {"year 5138", 99999999999, false},
      {"far past", -99999999999, false},
      {"huge", 1e300, false},
      {"huge negative", -1e300, false},
  };
  for (const Time& t : times) {
    SCOPED_TRACE(t.Name);
    // Dropping the earlier lines lets the size check below count this row's record alone.
    capture->lines.clear();
    json payload = {{"exp", t.Exp}, {"nbf", t.Exp}, {"iat", t.Exp}};
    auto decoded = co_await v->ValidateToken(Background(), "a." + platform::jose::Base64URLEncode(payload.dump()) + ".c");
    // A time that cannot be shown only loses its readable form; the token still goes on to the
    // parent and is accepted.
    BRINMOR_CO_ASSERT_OK(decoded);
    BRINMOR_CO_ASSERT(capture->lines.size() == 1u);
    const json& token = capture->lines[0]["decoded_token"];
    for (const char* name : {"exp_datetime", "nbf_datetime", "iat_datetime"}) EXPECT_EQ(token.contains(name), t.Shown) << name;
  }
}

}  // namespace
}  // namespace brinmor::auth::jwt
