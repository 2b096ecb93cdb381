/*
 * Turns a validator configuration into a chain of token validators. The builder settles
 * algorithms, keys, claims record, audiences and issuer, hands them to the JOSE library's
 * validator, and wraps that in layers which complete the claims record, apply claim predicates and
 * log. A shared secret switches to a test mode with its own keys, algorithms and fallbacks. The
 * wrappers call the inner validator first and work on its result, so they add to accepted tokens
 * and never turn a refusal into an acceptance.
 */
#include "auth/oidc/validator.h"

#include <nlohmann/json.hpp>

#include "auth/jwt/claims.h"
#include "auth/oidc/introspection.h"
#include "auth/oidc/machine/aws_claims.h"
#include "auth/oidc/machine/flyio_claims.h"
#include "auth/oidc/machine/githubactions_claims.h"
#include "auth/oidc/machine/oidcutil.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::auth::oidc {

namespace record = platform::record;
namespace http = platform::http;
using json = nlohmann::ordered_json;

const record::Record<ValidatorConfig>& ValidatorConfig::Fields() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. A field has a configuration name and a JSON name, which can differ: "keycloak-realm"
  // against "keycloak_realm". Renaming either breaks existing configurations.
  static const auto fields =
      record::Record<ValidatorConfig>()
          .Field(BRINMOR_FIELD(Type), "type").Json("type")
          .Doc("identity type; aws, flyio and githubactions select their claims")
          .Field(BRINMOR_FIELD(URL), "url").Json("url").Doc("issuer URL, used when issuer is empty")
          .Field(BRINMOR_FIELD(KeycloakRealm), "keycloak-realm").Json("keycloak_realm").Doc("Keycloak realm name")
          .Field(BRINMOR_FIELD(Audiences), "audiences").Json("audiences").Doc("accepted audiences")
          .Field(BRINMOR_FIELD(Issuer), "issuer").Json("issuer")
          .Doc("expected issuer; also the base of key-set discovery")
          .Field(BRINMOR_FIELD(CacheTTL), "cache_ttl_seconds").Json("cache_ttl_seconds")
          .Doc("seconds the issuer's key set is kept; 0 or less means 300")
          .Field(BRINMOR_FIELD(SignatureAlgorithm), "signature_algorithm").Json("signature_algorithm")
          .Doc("one accepted signature algorithm")
          .Field(BRINMOR_FIELD(SignatureAlgorithms), "signature_algorithms").Json("signature_algorithms")
          .Doc("accepted signature algorithms; wins over signature_algorithm")
          .Field(BRINMOR_FIELD(AllowedClockSkew), "allowed_clock_skew_seconds").Json("allowed_clock_skew_seconds")
          .Doc("seconds of tolerance on the time claims; 0 or less means 60")
          .Field(BRINMOR_FIELD(Debug), "debug").Json("debug").Doc("check and log each token's payload")
          .Field(BRINMOR_FIELD(ClaimPredicate), "claim_predicates").Json("claim_predicates")
          .Doc("claims a token must carry (keys, or and/or lists of such maps)")
          .Field(BRINMOR_FIELD(HMACSecret), "hmac_secret").Json("hmac_secret").OmitEmpty()
          .Doc("shared secret of the local test mode; never for production")
          .Field(BRINMOR_FIELD(AllowInsecureHMAC), "allow_insecure_hmac").Json("allow_insecure_hmac").OmitEmpty()
          .Doc("must be true when hmac_secret is set");
  return fields;
}

namespace {

// The validated-claims record of a result, or null.
platform::jose::ValidatedClaimsPtr Validated(const jwt::TokenClaims& result) {
  // The pointer form of any_cast yields null for another type instead of throwing, so callers can
  // pass on results they do not understand.
  if (auto* v = std::any_cast<platform::jose::ValidatedClaimsPtr>(&result)) return *v;
  return nullptr;
}

// Test mode: a token without a claims record gets its payload as an IntrospectionResponse.
class EnrichingValidator final : public TokenValidator {
 public:
  explicit EnrichingValidator(std::unique_ptr<TokenValidator> inner) : inner_(std::move(inner)) {}
  std::string String() const override { return inner_->String(); }
  asio::awaitable<Result<jwt::TokenClaims>> ValidateToken(Context ctx, std::string token) const override {
    // The token is copied here, not moved, because its payload is read again below once the inner
    // validator has accepted it.
    auto result = co_await inner_->ValidateToken(std::move(ctx), token);
    if (!result) co_return result;
    auto validated = Validated(*result);
    // A claims record that is already there wins, for example one chosen by identity type.
    if (!validated || validated->CustomClaims) co_return result;
    // From here on a failure is not a refusal: the token has passed validation, so a payload that
    // does not fit the record leaves the result as it was.
    auto claims = jwt::ClaimsMapFromToken(token);
    if (!claims) co_return result;
    auto record = IntrospectionFromClaimsMap(*claims);
    if (!record) co_return result;
    // Changes a copy, since the record is shared and others may hold the same pointer.
    auto enriched = std::make_shared<platform::jose::ValidatedClaims>(*validated);
    enriched->CustomClaims = std::make_shared<const IntrospectionResponse>(std::move(*record));
    co_return jwt::TokenClaims(platform::jose::ValidatedClaimsPtr(std::move(enriched)));
  }

 private:
  std::unique_ptr<TokenValidator> inner_;
};

// An IntrospectionResponse without a token type reads "Bearer", without an audience the token's
// first one.
class JWTIntrospectionDefaults final : public TokenValidator {
 public:
  explicit JWTIntrospectionDefaults(std::unique_ptr<TokenValidator> inner) : inner_(std::move(inner)) {}
  std::string String() const override { return inner_->String(); }
  asio::awaitable<Result<jwt::TokenClaims>> ValidateToken(Context ctx, std::string token) const override {
    auto result = co_await inner_->ValidateToken(std::move(ctx), std::move(token));
    if (!result) co_return result;
    auto validated = Validated(*result);
    if (!validated) co_return result;
    // Yields null both when there is no claims record and when it is of another type, such as a
    // machine identity's. Those results pass through untouched.
    auto record = std::dynamic_pointer_cast<const IntrospectionResponse>(validated->CustomClaims);
    if (!record) co_return result;
    const auto& audiences = validated->RegisteredClaims.Audience;
    const bool no_type = record->TokenType.empty();
    // A token without audiences leaves the field empty, which also keeps front() below from being
    // called on an empty list.
    const bool no_audience = record->Audience.empty() && !audiences.empty();
    // Nothing to fill in, so the two copies below are saved.
    if (!no_type && !no_audience) co_return result;
    // Two levels are copied, the claims record and the result around it. A record with neither
    // field, from a token with audiences "a" and "b", comes out with type "Bearer" and audience
    // "a".
    auto filled = std::make_shared<IntrospectionResponse>(*record);
    if (no_type) filled->TokenType = "Bearer";
    if (no_audience) filled->Audience = audiences.front();
    auto out = std::make_shared<platform::jose::ValidatedClaims>(*validated);
    out->CustomClaims = std::move(filled);
    co_return jwt::TokenClaims(platform::jose::ValidatedClaimsPtr(std::move(out)));
  }

 private:
  std::unique_ptr<TokenValidator> inner_;
};

// Reports the outcome of the inner validator and returns it unchanged. The token itself is not
// written to the log.
class ValidatorDebugger final : public TokenValidator {
 public:
  explicit ValidatorDebugger(TokenValidatorPtr inner) : inner_(std::move(inner)) {}
  std::string String() const override { return Sprintf("ValidatorDebugger(%s)", inner_->String()); }
  asio::awaitable<Result<jwt::TokenClaims>> ValidateToken(Context ctx, std::string token) const override {
    // The context is copied into the call because the logger is taken from it afterwards.
    auto result = co_await inner_->ValidateToken(ctx, std::move(token));
    auto logger = platform::log::FromContext(ctx);
    if (!result) {
      logger.Error().Err(result.error()).Msg("token validation failed");
    } else if (auto validated = Validated(*result)) {
      logger.Debug()
          .Str("issuer", validated->RegisteredClaims.Issuer)
          .Str("subject", validated->RegisteredClaims.Subject)
          .Msg("token validation succeeded");
    } else {
      logger.Debug().Msg("token validation succeeded");
    }
    co_return result;
  }

 private:
  TokenValidatorPtr inner_;
};

bool IsHMACAlgorithm(std::string_view name) { return name.starts_with("HS"); }

// Joins with commas for the debug labels: "a" and "b" give "a,b", an empty list gives an empty
// string.
std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

// The match is exact and case-sensitive. Null tells the builder that the type brings no claims
// record of its own.
platform::jose::CustomClaimsFunc CustomClaimsFactoryForType(std::string_view type) {
  if (type == "aws") return auth::oidc::machine::ClaimsFactory<auth::oidc::machine::aws::Claims>();
  if (type == "flyio") return auth::oidc::machine::ClaimsFactory<auth::oidc::machine::flyio::Claims>();
  if (type == "githubactions") return auth::oidc::machine::ClaimsFactory<auth::oidc::machine::githubactions::Claims>();
  return nullptr;
}

Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfig(const ValidatorConfig& config) {
  return NewValidatorFromConfigWithOptions(config, {});
}

// The order of the steps matters: test mode comes before the checks for a missing issuer and key
// provider because it can supply both. The options are taken by value, so what is filled in here
// does not reach the caller's copy.
Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfigWithOptions(const ValidatorConfig& config,
                                                                          ValidatorOptions options) {
  std::string issuer = config.Issuer.empty() ? config.URL : config.Issuer;
  auto algorithms = jwt::ResolveSignatureAlgorithms(config.SignatureAlgorithm, config.SignatureAlgorithms,
                                                    jwt::DefaultSignatureAlgorithms());
  if (!algorithms) return Errorf("resolving signature algorithms: %w", algorithms.error());

  // An unset secret and one set to an empty string both leave test mode off.
  const bool hmac = !config.HMACSecret.IsZero() && !config.HMACSecret.UnmaskedString().empty();
  bool issuer_defaulted = false;
  if (hmac) {
    if (!config.AllowInsecureHMAC)
      return Error(
          "HMACSecret requires AllowInsecureHMAC: true — HMAC shared secrets are not suitable for production");
    // A key provider given by the caller is kept; the secret then still selects test mode but is
    // not used as a key.
    if (!options.KeyProvider) {
      platform::jose::KeySet set;
      set.Keys.push_back(platform::jose::NewHMACKey(config.HMACSecret.UnmaskedString()));
      options.KeyProvider = platform::jose::NewStaticKeyProvider(std::move(set));
    }
    // Keeps the HMAC algorithms alone, as a shared secret cannot check the others. RS256 with
    // HS384 leaves HS384; the defaults RS256 and ES384 leave nothing, so HS256 is put in.
    std::vector<std::string> hs;
    for (const auto& a : *algorithms)
      if (IsHMACAlgorithm(a)) hs.push_back(a);
    if (hs.empty()) hs.push_back("HS256");
    *algorithms = std::move(hs);
    if (issuer.empty()) {
      issuer = std::string(kLocalSmoke);
      // Remembered because a defaulted issuer is just a name: the acceptance rule below must not
      // compare tokens with it.
      issuer_defaulted = true;
    }
  }
  // Stands after the test-mode block, which fills in an issuer when none is configured.
  if (issuer.empty()) return Error("issuer or URL must be provided");

  // Test mode has set a provider by now, so key-set discovery from the issuer is reached only
  // without a shared secret. A failure to set it up is returned to the caller.
  if (!options.KeyProvider) {
    BRINMOR_TRY_ASSIGN(options.KeyProvider, jwt::ResolveKeyFunc(issuer, config.CacheTTL * Second, nullptr,
                                                                jwt::DiscoveryClient(options.Client),
                                                                options.CacheClock));
  }
  // A factory passed in the options takes precedence over the one belonging to the configured
  // type.
  if (!options.CustomClaims) options.CustomClaims = CustomClaimsFactoryForType(config.Type);

  platform::jose::ValidatorOptions vo;
  // The caller's changes run first, so the assignments below overwrite them where both touch the
  // same setting.
  for (const auto& apply : options.BaseOptions) apply(vo);
  vo.Keys = options.KeyProvider;
  vo.AllowedClockSkew = jwt::ResolveAllowedClockSkew(config.AllowedClockSkew);
  // Drops the library's defaults and anything a base option added, so that the resolved list is
  // the whole list.
  vo.Algorithms.clear();
  // The dereference relies on the names being known to the library; they come from the resolver
  // above or are the literal HS256.
  for (const auto& name : *algorithms) vo.Algorithms.push_back(*platform::jose::AlgorithmFromName(name));
  // Assigned only when there is a factory, so one installed by a base option survives if neither
  // the options nor the type provides another.
  if (options.CustomClaims) vo.CustomClaims = options.CustomClaims;
  if (!config.Audiences.empty()) {
    vo.Audiences = config.Audiences;
  } else if (hmac) {
    // Without configured audiences a test token must name "local-smoke"; outside test mode the
    // build fails instead of accepting tokens meant for anyone.
    vo.Audiences = {std::string(kLocalSmoke)};
  } else {
    return Error("audiences must be configured in non-HMAC mode");
  }
  vo.Issuer = issuer;
  if (issuer_defaulted) {
    // Whatever issuer the token names; a token that names none is not accepted.
    vo.AcceptIssuer = [](std::string_view iss) { return !iss.empty(); };
  } else if (hmac) {
    // Captures the issuer by value, because the callback lives on in the validator after this
    // function has returned.
    vo.AcceptIssuer = [issuer](std::string_view iss) { return iss == issuer; };
  } else {
    // Written explicitly to clear a callback that a base option may have set; otherwise it could
    // replace the configured issuer rule.
    vo.AcceptIssuer = nullptr;
  }
  auto library = platform::jose::NewValidator(std::move(vo));
  if (!library) return Errorf("failed to create validator: %w", library.error());

  std::unique_ptr<TokenValidator> v = jwt::NewIssuerValidator(std::move(*library), issuer);
  // Has to sit inside the next layer: the record it creates may lack a token type or audience,
  // which JWTIntrospectionDefaults then fills in.
  if (hmac) v = std::make_unique<EnrichingValidator>(std::move(v));
  v = std::make_unique<JWTIntrospectionDefaults>(std::move(v));
  jwt::DebuggerOptions labels;
  labels.Labels = {{"issuer", issuer},
                   {"audiences", JoinComma(config.Audiences)},
                   {"signatureAlgorithms", jwt::SignatureAlgorithmsLabel(*algorithms)},
                   {"allowedClockSkew", jwt::ResolveAllowedClockSkew(config.AllowedClockSkew).String()}};
  // Goes on last, so it wraps the finished chain and the claims it receives are already completed.
  return jwt::WrapValidator(std::move(v), config.ClaimPredicate, config.Debug, std::move(labels));
}

Result<std::unique_ptr<TokenValidator>> NewMultiValidatorFromConfig(const std::vector<ValidatorConfig>& configs,
                                                                    ValidatorOptions options) {
  std::vector<TokenValidatorPtr> validators;
  for (const auto& config : configs) {
    // The options are copied for each configuration, so a key provider or claims factory derived
    // for one issuer is not carried over to the next. One set by the caller, however, is shared by
    // the whole list.
    BRINMOR_TRY_ASSIGN(auto v, NewValidatorFromConfigWithOptions(config, options));
    validators.push_back(std::move(v));
  }
  return std::unique_ptr<TokenValidator>(std::make_unique<jwt::MultiValidator>(std::move(validators)));
}

std::unique_ptr<TokenValidator> NewValidatorDebugger(TokenValidatorPtr validator) {
  return std::make_unique<ValidatorDebugger>(std::move(validator));
}

}  // namespace brinmor::auth::oidc
