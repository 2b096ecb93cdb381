/*
 * Builds token validators from configs and checks, often by exact error text, which configs build
 * and which tokens they accept. Most tests start from one shared-secret config, sign a token with
 * the same secret and run the validation coroutine to its end; a helper then takes the typed
 * claims record out of the result. One test uses a fake issuer and a hand-moved clock instead, to
 * count how often the key set is fetched. The rest cover a list of validators, the logging
 * wrapper, decoding of the audience claim and the config's JSON text.
 */
#include "auth/oidc/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/oidc/introspection.h"
#include "auth/oidc/machine/flyio_claims.h"
#include "auth/oidc/machine/oidcutil.h"
#include "auth/oidc/testing/tokens.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/jose/jws.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/record/json.h"
#include "test/fakes/issuer.h"

namespace brinmor::auth::oidc {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using json = nlohmann::ordered_json;
using platform::jose::Algorithm;
using platform::log::testing::CaptureWriter;
using testing::SignHS256;
using testing::UnixNow;

// Used both to configure the validator and to sign its tokens. A token signed with another text,
// such as "other", fails on its signature.
constexpr char kSecret[] = "shared-test-secret";

// Smallest shared-secret config that builds: the secret is refused unless AllowInsecureHMAC is set
// too. Issuer, audiences and algorithms stay unset, so a test sees the defaults unless it changes
// them on its own copy.
ValidatorConfig HMACConfig() {
  ValidatorConfig c;
  c.HMACSecret = common::util::MaskedString(kSecret, {});
  c.AllowInsecureHMAC = true;
  return c;
}

// Runs the coroutine to its end, so that plain TEST bodies can use it. The debugger test passes
// its own ctx because the logger travels in it.
Result<jwt::TokenClaims> Validate(const TokenValidator& v, const std::string& token, Context ctx = Background()) {
  return RunCoroutine(v.ValidateToken(ctx, token));
}

// For algorithms other than HS256. The starting claims satisfy a default validator: local-smoke as
// issuer and audience, and an expiry ten minutes ahead, so that a refusal comes from the algorithm
// or from a claim the caller changed.
std::string SignWith(Algorithm alg, const std::string& secret, json claims) {
  json payload = {{"iss", "local-smoke"}, {"aud", "local-smoke"}, {"exp", UnixNow() + 600}};
  // A given claim replaces the default of the same name: {"aud": "api"} would change the audience
  // and leave iss and exp alone. An empty {} changes nothing.
  for (auto& [k, v] : claims.items()) payload[k] = v;
  return *platform::jose::SignCompact(platform::jose::NewHMACKey(secret), alg, payload.dump());
}

// Each case spoils a fresh HMACConfig in one respect and expects the build itself to fail, before
// there is a token to look at.
TEST(OIDCNewValidatorFromConfig, BuildErrors) {
  struct Case {
    const char* Name;
    std::function<void(ValidatorConfig&)> change;
    std::string Want;
  };
  const Case cases[] = {
      {"secret without the insecure flag", [](ValidatorConfig& c) { c.AllowInsecureHMAC = false; },
       "HMACSecret requires AllowInsecureHMAC: true — HMAC shared secrets are not suitable for production"},
      {"no audiences outside test mode",
       [](ValidatorConfig& c) {
         // Clearing the secret leaves the test mode even though AllowInsecureHMAC is still true.
         // The issuer is filled in so that the audiences are the only thing missing.
         c.HMACSecret = {};
         c.Issuer = "https://issuer.test";
       },
       "audiences must be configured in non-HMAC mode"},
      {"no issuer outside test mode",
       [](ValidatorConfig& c) {
         // The reverse of the case above: audiences are given, so the build gets as far as the
         // missing issuer.
         c.HMACSecret = {};
         c.Audiences = {"api"};
       },
       "issuer or URL must be provided"},
      {"unknown algorithm", [](ValidatorConfig& c) { c.SignatureAlgorithm = "XS256"; },
       "resolving signature algorithms: unsupported signature algorithm \"XS256\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Built anew in each round, so one case's change cannot leak into the next.
    ValidatorConfig config = HMACConfig();
    c.change(config);
    auto v = NewValidatorFromConfig(config);
    // Must be an ASSERT, since error() is read on the next line and a successful build has no
    // error.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.Want);
  }
  // The URL stands in for the issuer.
  ValidatorConfig by_url;
  by_url.URL = "https://issuer.test";
  by_url.Audiences = {"api"};
  EXPECT_TRUE(NewValidatorFromConfig(by_url).has_value());
}

// Pairs a config with a token and states the outcome. The tokens are signed while the table is
// built, so their expiry times count from that moment.
TEST(OIDCNewValidatorFromConfig, SharedSecretMode) {
  struct Case {
    const char* Name;
    std::function<void(ValidatorConfig&)> change;
    std::string Token;
    std::string WantError;  // empty: accepted
  };
  // Expected for a token without an issuer; the empty quotes are the missing name. With no issuer
  // configured any name will do, but there has to be one.
  const std::string anything = "jose: token issuer \"\" is not accepted";
  // The default skew is 60 s: a token 61 s past its expiry is refused, one 55 s past it is
  // accepted, with 5 s to spare for the test's own running time. With the skew set to 10 s the
  // same 55 s is too late. In the algorithm cases the list {"RS256", "HS384"} leaves only HS384
  // usable with a shared secret, so HS256, accepted by default, is refused.
  const Case cases[] = {
      {"defaults: local-smoke", nullptr, SignHS256(kSecret, {{"sub", "a"}}), ""},
      {"defaults: any issuer the token names", nullptr, SignHS256(kSecret, {{"iss", "https://anywhere.test"}}), ""},
      {"defaults: a token naming no issuer", nullptr, SignHS256(kSecret, {{"iss", nullptr}}), anything},
      {"defaults: another audience", nullptr, SignHS256(kSecret, {{"aud", "api"}}),
       "jose: token is not for an accepted audience"},
      {"defaults: another secret", nullptr, SignHS256("other", {}), "jose: signature is invalid"},
      {"defaults: HS384 is not accepted", nullptr, SignWith(Algorithm::HS384, kSecret, {}),
       "jose: algorithm HS384 is not accepted"},
      {"defaults: an expired token", nullptr, SignHS256(kSecret, {{"exp", UnixNow() - 61}}), "jose: token has expired"},
      {"defaults: 60 s of skew", nullptr, SignHS256(kSecret, {{"exp", UnixNow() - 55}}), ""},
      {"skew set to 10 s", [](ValidatorConfig& c) { c.AllowedClockSkew = 10; },
       SignHS256(kSecret, {{"exp", UnixNow() - 55}}), "jose: token has expired"},
      {"issuer set: must be equal", [](ValidatorConfig& c) { c.Issuer = "local-test"; },
       SignHS256(kSecret, {{"iss", "local-test"}}), ""},
      {"issuer set: another is refused", [](ValidatorConfig& c) { c.Issuer = "local-test"; },
       SignHS256(kSecret, {{"iss", "local-test2"}}), "jose: token issuer \"local-test2\" is not accepted"},
      {"url stands in for the issuer", [](ValidatorConfig& c) { c.URL = "https://idp.test"; },
       SignHS256(kSecret, {}), "jose: token issuer \"local-smoke\" is not accepted"},
      {"only the HS algorithms of the list", [](ValidatorConfig& c) { c.SignatureAlgorithms = {"RS256", "HS384"}; },
       SignWith(Algorithm::HS384, kSecret, {}), ""},
      {"HS256 is then refused", [](ValidatorConfig& c) { c.SignatureAlgorithms = {"RS256", "HS384"}; },
       SignHS256(kSecret, {}), "jose: algorithm HS256 is not accepted"},
      {"audiences set", [](ValidatorConfig& c) { c.Audiences = {"api"}; }, SignHS256(kSecret, {{"aud", "api"}}), ""},
      {"audiences set: local-smoke is refused", [](ValidatorConfig& c) { c.Audiences = {"api"}; },
       SignHS256(kSecret, {}), "jose: token is not for an accepted audience"},
      {"claim predicates", [](ValidatorConfig& c) { c.ClaimPredicate = {{"team", "a"}}; },
       SignHS256(kSecret, {{"team", "b"}}), "predicate validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ValidatorConfig config = HMACConfig();
    // A null change keeps the defaults. The check is needed because calling an empty std::function
    // throws.
    if (c.change) c.change(config);
    auto v = NewValidatorFromConfig(config);
    // All these configs must build; the errors in the table are about tokens. The streamed message
    // is evaluated only when the assertion fails, so error() is not touched on success.
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    auto got = Validate(**v, c.Token);
    if (c.WantError.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.WantError);
    }
  }
}

// Gives null both for a failed validation and for a result holding another type, so callers need
// just one assertion.
platform::jose::ValidatedClaimsPtr ValidatedOf(const Result<jwt::TokenClaims>& got) {
  if (!got) return nullptr;
  // Given a pointer, any_cast reports a type mismatch as null instead of throwing.
  auto* v = std::any_cast<platform::jose::ValidatedClaimsPtr>(&*got);
  return v ? *v : nullptr;
}

// Reads one token under several values of Type. It carries app_id, groups and two audiences, so
// that each kind of record has something to show.
TEST(OIDCNewValidatorFromConfig, ClaimsRecordOfTheType) {
  const std::string token =
      SignHS256(kSecret, {{"sub", "app:web"}, {"app_id", "a1"}, {"groups", {"g"}}, {"aud", {"local-smoke", "x"}}});
  ValidatorConfig fly = HMACConfig();
  fly.Type = "flyio";
  // The validator is a temporary that lasts until the end of this statement, which is long enough
  // because Validate returns only once the coroutine has finished.
  auto got = ValidatedOf(Validate(**NewValidatorFromConfig(fly), token));
  ASSERT_TRUE(got);
  // CustomClaims is held through a base type, so the cast is what proves which record was chosen;
  // it gives null for any other class.
  auto claims = std::dynamic_pointer_cast<const auth::oidc::machine::flyio::Claims>(got->CustomClaims);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->AppID, "a1");

  // Without a record of its type, the test mode reads the payload as an IntrospectionResponse,
  // with the type and audience defaults.
  for (const char* type : {"", "keycloak"}) {
    SCOPED_TRACE(type);
    ValidatorConfig generic = HMACConfig();
    generic.Type = type;
    auto got = ValidatedOf(Validate(**NewValidatorFromConfig(generic), token));
    ASSERT_TRUE(got);
    auto record = std::dynamic_pointer_cast<const IntrospectionResponse>(got->CustomClaims);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Subject, "app:web");
    EXPECT_EQ(record->Groups, (std::vector<std::string>{"g"}));
    EXPECT_EQ(record->FlyIO.AppID, "a1");
    // The token was signed without a token_type, so this value is the default.
    EXPECT_EQ(record->TokenType, "Bearer");
    // The record has room for one audience: of "local-smoke" and "x" it holds the first.
    EXPECT_EQ(record->Audience, "local-smoke");
  }
}

// The fake issuer is started on this coroutine's own executor, so the test awaits the validator
// rather than blocking in RunCoroutine.
BRINMOR_CO_TEST(OIDCNewValidatorFromConfig, AgainstTheIssuer) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto issuer = test::fakes::Issuer::Start(tasks, Algorithm::RS256, "k");
  BRINMOR_CO_ASSERT_OK(issuer);
  // The lambda in the options holds the same pointer, so adding to *clock here moves the cache's
  // time without any waiting.
  auto clock = std::make_shared<TimePoint>(TimePoint() + std::chrono::hours(1000));

  ValidatorConfig config;
  config.URL = (*issuer)->URL();
  config.Audiences = {"api"};
  config.Type = "flyio";
  ValidatorOptions options;
  options.Client = test::fakes::LoopbackClient();
  options.CacheClock = [clock] { return *clock; };
  auto v = NewValidatorFromConfigWithOptions(config, options);
  BRINMOR_CO_ASSERT_OK(v);
  auto token = (*issuer)->Sign("k", {{"sub", "app:web"}, {"aud", "api"}, {"app_id", "a1"}});
  BRINMOR_CO_ASSERT_OK(token);
  // The first validation needs the issuer's keys and causes the single fetch counted below.
  auto got = co_await (*v)->ValidateToken(Background(), *token);
  BRINMOR_CO_ASSERT_OK(got);
  auto* validated = std::any_cast<platform::jose::ValidatedClaimsPtr>(&*got);
  BRINMOR_CO_ASSERT(validated && *validated);
  EXPECT_TRUE(std::dynamic_pointer_cast<const auth::oidc::machine::flyio::Claims>((*validated)->CustomClaims));

  // cache_ttl_seconds 0: the key set is kept 300 s.
  EXPECT_EQ((*issuer)->KeySetFetches(), 1);
  *clock += std::chrono::seconds(299);
  // At 299 s the key set is still within its 300 s, so the count stays at 1.
  EXPECT_TRUE((co_await (*v)->ValidateToken(Background(), *token)).has_value());
  EXPECT_EQ((*issuer)->KeySetFetches(), 1);
  *clock += std::chrono::seconds(2);
  // Now 299 + 2 = 301 s have passed since the fetch. The set is too old, and this validation
  // fetches it a second time.
  EXPECT_TRUE((co_await (*v)->ValidateToken(Background(), *token)).has_value());
  EXPECT_EQ((*issuer)->KeySetFetches(), 2);

  // A base option naming the IntrospectionResponse record, as the tunnel server does, for a type
  // without a record of its own.
  config.Type = "";
  // The option sets the record factory directly on the underlying validator's options, in place of
  // the one a Type such as "flyio" would bring.
  options.BaseOptions = {[](platform::jose::ValidatorOptions& o) { o.CustomClaims = auth::oidc::machine::ClaimsFactory<IntrospectionResponse>(); }};
  auto generic = NewValidatorFromConfigWithOptions(config, options);
  BRINMOR_CO_ASSERT_OK(generic);
  got = co_await (*generic)->ValidateToken(Background(), *token);
  BRINMOR_CO_ASSERT_OK(got);
  // Assigning to got replaced the object the old pointer referred to, so the pointer has to be
  // taken again before use.
  validated = std::any_cast<platform::jose::ValidatedClaimsPtr>(&*got);
  auto record = std::dynamic_pointer_cast<const IntrospectionResponse>((*validated)->CustomClaims);
  BRINMOR_CO_ASSERT(record);
  EXPECT_EQ(record->TokenType, "Bearer");
  EXPECT_EQ(record->Audience, "api");
  // Outside the test mode nothing fills a record that no option names.
  options.BaseOptions.clear();
  auto plain = NewValidatorFromConfigWithOptions(config, options);
  BRINMOR_CO_ASSERT_OK(plain);
  got = co_await (*plain)->ValidateToken(Background(), *token);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_FALSE((*std::any_cast<platform::jose::ValidatedClaimsPtr>(&*got))->CustomClaims);

  // The issuer was started on the task group, so it is stopped first; the group then gets five
  // seconds to end.
  co_await (*issuer)->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

// A list builds as a whole or not at all, and at validation time a later entry can accept what an
// earlier one refuses.
TEST(OIDCNewMultiValidatorFromConfig, FirstFailureStopsTheBuild) {
  ValidatorConfig other = HMACConfig();
  other.Issuer = "local-other";
  ValidatorConfig broken;
  broken.Audiences = {"api"};
  // The faulty config, with neither issuer nor URL, stands between two good ones. Its error comes
  // back with the same text as from a single build.
  auto none = NewMultiValidatorFromConfig({HMACConfig(), broken, other});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "issuer or URL must be provided");

  // The order gives the check its point: the first validator accepts only "local-other" and
  // refuses "somewhere", so success has to come from the second, which takes any named issuer.
  auto multi = NewMultiValidatorFromConfig({other, HMACConfig()});
  ASSERT_TRUE(multi.has_value()) << multi.error().Message();
  EXPECT_TRUE(Validate(**multi, SignHS256(kSecret, {{"iss", "somewhere"}})).has_value());
}

// The wrapper must hand on the inner validator's outcome unchanged in kind, success or failure,
// and log one line for each.
TEST(OIDCNewValidatorDebugger, LogsOnTheRequestLogger) {
  auto v = NewValidatorFromConfig(HMACConfig());
  ASSERT_TRUE(v.has_value());
  // Kept in a variable because the test still needs the inner validator's String() after the
  // debugger has been built on it.
  TokenValidatorPtr inner = std::move(*v);
  auto debugger = NewValidatorDebugger(inner);
  EXPECT_EQ(debugger->String(), "ValidatorDebugger(" + inner->String() + ")");

  auto lines = std::make_shared<CaptureWriter>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(lines));
  EXPECT_TRUE(Validate(*debugger, SignHS256(kSecret, {{"sub", "alice"}, {"iss", "me"}}), ctx).has_value());
  // Signed with another secret, so it fails on the signature. It runs second, which makes it
  // records[1] below.
  EXPECT_FALSE(Validate(*debugger, SignHS256("wrong", {}), ctx).has_value());
  auto records = lines->Records();
  // An ASSERT, because the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "debug");
  EXPECT_EQ(records[0]["message"], "token validation succeeded");
  EXPECT_EQ(records[0]["issuer"], "me");
  EXPECT_EQ(records[0]["subject"], "alice");
  EXPECT_EQ(records[1]["level"], "error");
  EXPECT_EQ(records[1]["message"], "token validation failed");
  EXPECT_EQ(records[1]["error"], "jose: signature is invalid");
}

// The aud claim may be a text or a list, but the record keeps one text. Null, absent and [] all
// give an empty audience without an error. A list is checked in full: ["a",5] fails on the 5
// instead of settling for "a".
TEST(IntrospectionResponse, Audience) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Audience;
    std::string Error;
  };
  const Case cases[] = {
      {"list keeps the first", R"({"aud":["a","b"],"sub":"s"})", "a", ""},
      {"text", R"({"aud":"a"})", "a", ""},
      {"null", R"({"aud":null})", "", ""},
      {"absent", R"({"sub":"s"})", "", ""},
      {"empty list", R"({"aud":[]})", "", ""},
      {"number", R"({"aud":5})", "", "aud is neither a string nor a list of strings: cannot read number into a list of strings"},
      {"list with a number", R"({"aud":["a",5]})", "", "aud is neither a string nor a list of strings: cannot read number into a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new record for each case, so an audience decoded earlier cannot pass for this one's
    // result.
    IntrospectionResponse r;
    auto status = r.Decode(c.Text);
    if (c.Error.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error().Message();
      EXPECT_EQ(r.Audience, c.Audience);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Message(), c.Error);
    }
  }
  // A claims map whose audience cannot be read is read without it.
  auto r = IntrospectionFromClaimsMap(json{{"aud", 5}, {"sub", "s"}, {"token_type", "DPoP"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Subject, "s");
  EXPECT_EQ(r->TokenType, "DPoP");
  // Decode refuses the same 5 in the table above; here the audience alone is lost, and subject and
  // token type survive.
  EXPECT_EQ(r->Audience, "");
}

// Checks the JSON text as a whole, so the secret would be found under whatever key it appeared.
TEST(OIDCValidatorConfig, SecretNeverShownAndLeftOutWhenUnset) {
  ValidatorConfig c = HMACConfig();
  const std::string text = platform::record::ToJsonText(c);
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  // Shows that the HMAC settings are written at all; otherwise the check before it would pass on
  // an empty text.
  EXPECT_NE(text.find("\"allow_insecure_hmac\":true"), std::string::npos) << text;
  // With nothing set, no key containing "hmac" appears, so the flag is left out when false as
  // well.
  const std::string unset = platform::record::ToJsonText(ValidatorConfig{});
  EXPECT_EQ(unset.find("hmac"), std::string::npos) << unset;
}

}  // namespace
}  // namespace brinmor::auth::oidc
