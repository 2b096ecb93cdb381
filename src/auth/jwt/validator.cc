/*
 * Builds token validators from configuration and runs them as a chain. The innermost one delegates
 * to the JWT library. WrapValidator may put a predicate check around it, and a debugger around
 * both. A token passes from the outermost wrapper inward, and the result comes back out as a
 * std::any whose held type matters to the predicate check. Building resolves the algorithms, key
 * provider and clock skew first, since the library validator takes them all at once.
 */
#include "auth/jwt/validator.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <cmath>
#include <nlohmann/json.hpp>

#include "auth/jwt/claims.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"
#include "platform/jose/base64url.h"
#include "platform/record/json.h"

namespace brinmor::auth::jwt {

namespace record = platform::record;
namespace http = platform::http;
using json = nlohmann::ordered_json;

// The description is built on the first call and shared by later ones. The reference stays valid
// until the program's static objects are destroyed.
const record::Record<ValidatorConfig>& ValidatorConfig::Fields() {
  static const auto fields =
      record::Record<ValidatorConfig>()
          .Field(BRINMOR_FIELD(Issuer), "issuer").Json("issuer")
          .Doc("expected issuer; also the base of key-set discovery")
          .Field(BRINMOR_FIELD(Audiences), "audiences").Json("audiences").Doc("accepted audiences")
          .Field(BRINMOR_FIELD(SignatureAlgorithm), "signature_algorithm").Json("signature_algorithm")
          .Doc("one accepted signature algorithm")
          .Field(BRINMOR_FIELD(SignatureAlgorithms), "signature_algorithms").Json("signature_algorithms")
          .Doc("accepted signature algorithms; wins over signature_algorithm")
          .Field(BRINMOR_FIELD(CacheTTL), "cache_ttl_seconds").Json("cache_ttl_seconds")
          .Doc("seconds the issuer's key set is kept; 0 or less means 300")
          .Field(BRINMOR_FIELD(AllowedClockSkew), "allowed_clock_skew_seconds").Json("allowed_clock_skew_seconds")
          .Doc("seconds of tolerance on the time claims; 0 or less means 60")
          .Field(BRINMOR_FIELD(Debug), "debug").Json("debug").Doc("check and log each token's payload")
          .Field(BRINMOR_FIELD(ClaimPredicate), "claim_predicates").Json("claim_predicates")
          .Doc("claims a token must carry (keys, or and/or lists of such maps)");
  return fields;
}

namespace {

// The algorithm table, looked up by upper-case name.
const std::array<std::string_view, 14> kAlgorithms = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                                      "PS384", "PS512", "ES256", "ES384", "ES512", "ES256K", "EdDSA"};
const std::vector<std::string> kDefaultAlgorithms = {"RS256", "ES384"};

std::string TypeName(const std::any& value) {
  int status = 0;
  // The demangled name is allocated with malloc and belongs to the caller, so it is copied into
  // out before being freed. On failure the raw type name is used, and freeing the null pointer
  // does nothing.
  char* name = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : value.type().name();
  std::free(name);
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

class IssuerValidator final : public TokenValidator {
 public:
  IssuerValidator(std::unique_ptr<platform::jose::Validator> v, std::string issuer) : v_(std::move(v)), issuer_(std::move(issuer)) {}
  std::string String() const override { return "IssuerValidator(" + issuer_ + ")"; }
  asio::awaitable<Result<TokenClaims>> ValidateToken(Context ctx, std::string token) const override {
    auto claims = co_await v_->Validate(std::move(ctx), std::move(token));
    if (!claims) co_return claims.error();
    // The claims go into the std::any under the exact type the library returned. A reader must
    // name that same type in any_cast, so changing it here means changing PredicateValidator too.
    co_return TokenClaims(std::move(*claims));
  }

 private:
  std::unique_ptr<platform::jose::Validator> v_;
  std::string issuer_;
};

// Seconds from the epoch that the system clock can hold (about 292 years either way).
constexpr double kMaxDisplayedSeconds =
    static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count());

// The payload for display, with the times also as instants.
Result<json> DecodeTokenData(std::string_view token) {
  // The parts are views into token, so nothing is copied before decoding. Empty parts are kept:
  // "a..c" gives three parts, "a.b" two, and text without a dot one.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Error("invalid token format");
  auto bytes = platform::jose::Base64URLDecode(parts[1]);
  if (!bytes) return Errorf("failed to decode token payload: %w", Error("illegal base64 data"));
  // Before the signature is checked: record's parser, linear in the number of keys.
  auto parsed = record::ParseJson(*bytes);
  // A parse failure leaves a null value here, so that malformed JSON and JSON that is not an
  // object end in the same error.
  json data = parsed ? std::move(*parsed) : json();
  if (!parsed || !data.is_object())
    return Errorf("failed to unmarshal token payload: %w", Error("payload is not a JSON object"));
  for (const char* name : {"exp", "iat", "nbf"}) {
    auto it = data.find(name);
    if (it == data.end() || !it->is_number()) continue;
    // Unverified input: a time the clock cannot hold (its nanosecond ticks end in 2262)
    // gets no instant rather than an overflowing conversion.
    const double seconds = it->get<double>();
    // Written as a negated "less than" so that NaN is skipped too, since any comparison with NaN
    // is false. An exp of 1e12 lies beyond the limit of about 9.2e9 seconds and keeps only its
    // number.
    if (!(std::fabs(seconds) < kMaxDisplayedSeconds)) continue;
    // The cast to whole seconds drops any fraction, so 1700000000.9 is shown as the instant of
    // 1700000000.
    auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(static_cast<int64_t>(seconds))));
    // Adds for example "exp_datetime" and leaves "exp" as it was. ordered_json keeps its entries
    // in a vector, so this insertion can invalidate the iterator; it is not used afterwards, and
    // the next name is looked up afresh.
    data[std::string(name) + "_datetime"] = platform::log::FormatTime(at);
  }
  return data;
}

// Logs the payload and then asks the wrapped validator, whose verdict it passes on unchanged. The
// labels are bound to the logger once, at construction, so both log lines carry them.
class ValidatorDebugger final : public TokenValidator {
 public:
  ValidatorDebugger(TokenValidatorPtr parent, DebuggerOptions options) : parent_(std::move(parent)) {
    auto with = options.Logger.With();
    for (const auto& [k, v] : options.Labels) with.Str(k, v);
    logger_ = with.Logger();
  }
  std::string String() const override { return "ValidatorDebugger(" + parent_->String() + ")"; }
  asio::awaitable<Result<TokenClaims>> ValidateToken(Context ctx, std::string token) const override {
    auto data = DecodeTokenData(token);
    if (!data) co_return Errorf("error decoding token data: %w", data.error());
    // Logged before the parent is asked, so the payload of a token that is then refused appears as
    // well. At this point the values are only what the token claims.
    logger_.Debug().Str("validator", parent_->String()).Any("decoded_token", *data).Msg("decoded token");
    // The token can be moved because data is a decoded copy that does not refer to it.
    auto result = co_await parent_->ValidateToken(std::move(ctx), std::move(token));
    if (!result) logger_.Error().Err(result.error()).Msg("error validating token");
    co_return result;
  }

 private:
  TokenValidatorPtr parent_;
  platform::log::Logger logger_;
};

// The claims the predicate judges: the token's payload, else what the parent returned.
Result<ClaimsMap> ExtractClaimsMap(std::string_view token) {
  // Text without a dot cannot be a JWT. The error makes the caller fall back to the claims its
  // parent returned.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return Error("invalid token format");
  return ClaimsMapFromToken(token);
}

}  // namespace

std::string PredicateValidator::String() const {
  return "PredicateValidator(" + ParentValidator->String() + ", " + Predicate->String() + ")";
}

asio::awaitable<Result<TokenClaims>> PredicateValidator::ValidateToken(Context ctx, std::string token) const {
  // The parent runs first, so the predicate judges only tokens the parent has accepted. The token
  // is copied here because its payload is read again below.
  auto result = co_await ParentValidator->ValidateToken(std::move(ctx), token);
  if (!result) co_return result;
  auto claims = ExtractClaimsMap(token);
  if (!claims) {
    // The fallback when the token itself yields no claims map, as with one that has no dot. The
    // parent's value is tried as a ClaimsMap, then as the library's validated claims. A null
    // pointer of the latter type counts as unsupported, and a value of another type is refused
    // with its type name.
    if (auto* map = std::any_cast<ClaimsMap>(&*result)) {
      claims = *map;
    } else if (auto* validated = std::any_cast<platform::jose::ValidatedClaimsPtr>(&*result); validated && *validated) {
      auto built = ValidatedClaimsToMapClaims(**validated);
      if (!built) co_return Errorf("building claims map from validated claims: %w", built.error());
      claims = std::move(*built);
    } else {
      co_return Error(Sprintf("unsupported claims type for predicate validation: %s", TypeName(*result)));
    }
  }
  if (!Predicate->Validate(*claims)) co_return Error("predicate validation failed");
  // Returns the parent's own value, not the map built for the predicate, so callers see the same
  // claims type with or without predicates.
  co_return result;
}

std::string MultiValidator::String() const {
  std::vector<std::string> names;
  for (const auto& v : Validators) names.push_back(v->String());
  return "MultiValidator(" + Join(names, ", ") + ")";
}

asio::awaitable<Result<TokenClaims>> MultiValidator::ValidateToken(Context ctx, std::string token) const {
  // Answered separately because the error after the loop wraps the last member's error, and here
  // there would be none.
  if (Validators.empty()) co_return Error("token validation failed: no validators");
  std::vector<std::string> causes;
  Error last;
  for (const auto& v : Validators) {
    // Context and token are copied for each member, since a later one may still need them. Members
    // run one after another, so their order decides which result is returned and how long a
    // refusal takes.
    auto result = co_await v->ValidateToken(ctx, token);
    if (result) co_return result;
    last = result.error();
    causes.push_back(last.Message());
  }
  // Only the last error is wrapped; the others survive as text. If two members fail with "a" and
  // then "b", "b" is wrapped and the list reads "a, b".
  co_return Errorf("token validation failed: %w (%s)", last, Join(causes, ", "));
}

Result<std::string> ParseSignatureAlgorithm(std::string_view text) {
  std::string upper = ToUpper(TrimSpace(text));
  // Both sides are put in upper case because the table holds "EdDSA" in mixed case. Thus " eddsa "
  // is trimmed, compared as "EDDSA" and returned as "EdDSA", the spelling from the table.
  for (std::string_view name : kAlgorithms)
    if (ToUpper(name) == upper) return std::string(name);
  return Error(Sprintf("unsupported signature algorithm %q", text));
}

// Takes the first source that is set: the list, then the single name, then the defaults. A bad
// entry in the chosen source is an error and does not fall through to the next one.
Result<std::vector<std::string>> ResolveSignatureAlgorithms(std::string_view single, const std::vector<std::string>& list,
                                                            const std::vector<std::string>& defaults) {
  std::vector<std::string> out;
  if (!list.empty()) {
    for (size_t i = 0; i < list.size(); ++i) {
      // Blank entries are caught before parsing so that the message can give their position,
      // counted from 0: {"RS256", " "} reports signature_algorithms[1].
      if (TrimSpace(list[i]).empty()) return Error(Sprintf("signature_algorithms[%d] must not be empty", i));
      BRINMOR_TRY_ASSIGN(auto alg, ParseSignatureAlgorithm(list[i]));
      // Duplicates are compared after parsing, so "RS256" and "rs256" give one entry. The order of
      // first appearance is kept.
      if (std::find(out.begin(), out.end(), alg) == out.end()) out.push_back(alg);
    }
    return out;
  }
  // A name of only spaces counts as unset and leads on to the defaults.
  if (!TrimSpace(single).empty()) {
    BRINMOR_TRY_ASSIGN(auto alg, ParseSignatureAlgorithm(single));
    out.push_back(alg);
    return out;
  }
  if (!defaults.empty()) return defaults;
  return Error("no signature algorithms configured");
}

std::vector<std::string> DefaultSignatureAlgorithms() { return kDefaultAlgorithms; }

std::string SignatureAlgorithmsLabel(const std::vector<std::string>& algorithms) { return Join(algorithms, ","); }

http::Client DiscoveryClient(const std::optional<http::Client>& client) {
  if (client) return *client;
  http::ClientConfig config;
  config.Timeout = 30 * Second;
  return http::Client(config);
}

// Zero and negative values both select the default: 30 gives 30 s, while 0 and -5 give 60 s.
Duration ResolveAllowedClockSkew(int64_t seconds) { return seconds > 0 ? seconds * Second : 60 * Second; }

Result<std::shared_ptr<platform::jose::KeyProvider>> ResolveKeyFunc(std::string issuer, Duration cache_ttl,
                                                          std::shared_ptr<platform::jose::KeyProvider> provider,
                                                          http::Client client, std::function<TimePoint()> clock) {
  // A given provider is returned at once, so the issuer is not parsed and the lifetime, client and
  // clock go unused.
  if (provider) return provider;
  // Parsed only to reject a malformed issuer while building. The parsed form is dropped, and the
  // source below receives the issuer text as configured.
  auto url = http::URL::Parse(issuer);
  if (!url) return Errorf("invalid issuer URL: %w", url.error());
  platform::jose::KeySetCacheOptions options;
  options.TTL = cache_ttl > Duration() ? cache_ttl : 300 * Second;
  options.Now = std::move(clock);
  return platform::jose::NewKeySetCache(platform::jose::NewDiscoveryKeySetSource(std::move(issuer), std::move(client)), options);
}

std::unique_ptr<TokenValidator> NewIssuerValidator(std::unique_ptr<platform::jose::Validator> validator, std::string issuer) {
  return std::make_unique<IssuerValidator>(std::move(validator), std::move(issuer));
}

std::unique_ptr<TokenValidator> NewValidatorDebugger(TokenValidatorPtr validator, DebuggerOptions options) {
  return std::make_unique<ValidatorDebugger>(std::move(validator), std::move(options));
}

std::unique_ptr<TokenValidator> WrapValidator(std::unique_ptr<TokenValidator> validator,
                                              const std::map<std::string, json>& predicates, bool debug,
                                              DebuggerOptions debugger_options) {
  // The entries are gathered into one JSON map so that "or" and "and" at the top level are read
  // like those deeper down. The std::map yields its keys sorted, so the top-level tests run, and
  // print, in key order rather than the order of the configuration.
  if (!predicates.empty()) {
    json map = json::object();
    for (const auto& [k, v] : predicates) map[k] = v;
    validator = std::make_unique<PredicateValidator>(std::move(validator), ParseClaimPredicates(map));
  }
  // Applied last so that the debugger encloses the predicate check: a predicate refusal is then
  // logged like any other, and the logged validator name includes the predicate.
  if (debug) validator = NewValidatorDebugger(std::move(validator), std::move(debugger_options));
  return validator;
}

Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfig(const ValidatorConfig* config) {
  return NewValidatorFromConfigWithOptions(config, {});
}

Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfigWithOptions(const ValidatorConfig* config,
                                                                          ValidatorOptions options) {
  if (!config) return Error("validator config is nil");
  if (config->Issuer.empty()) return Error("issuer must be provided");
  // An absent list and an empty one become the same empty vector here.
  const std::vector<std::string> audiences = config->Audiences.value_or(std::vector<std::string>{});
  auto algorithms = ResolveSignatureAlgorithms(
      config->SignatureAlgorithm, config->SignatureAlgorithms.value_or(std::vector<std::string>{}), DefaultSignatureAlgorithms());
  if (!algorithms) return Errorf("resolving signature algorithms: %w", algorithms.error());
  // CacheTTL is a plain count of seconds and becomes a Duration here; zero and negative values
  // pass through, and ResolveKeyFunc replaces them with 300 s.
  BRINMOR_TRY_ASSIGN(auto keys, ResolveKeyFunc(config->Issuer, config->CacheTTL * Second, options.KeyProvider,
                                               DiscoveryClient(options.Client), options.CacheClock));
  const Duration skew = ResolveAllowedClockSkew(config->AllowedClockSkew);
  platform::jose::ValidatorOptions vo;
  vo.Keys = std::move(keys);
  vo.Issuer = config->Issuer;
  vo.Audiences = audiences;
  vo.AllowedClockSkew = skew;
  // The result is dereferenced without a check. This relies on each name being an entry of
  // kAlgorithms, either parsed through it or one of the two defaults, and on the library knowing
  // every such entry. A name added to the table must therefore be known to the library as well.
  for (const auto& name : *algorithms) vo.Algorithms.push_back(*platform::jose::AlgorithmFromName(name));
  auto library = platform::jose::NewValidator(std::move(vo));
  if (!library) return Errorf("failed to create validator: %w", library.error());

  // The labels carry the resolved settings, not the configured ones: with nothing set, the
  // algorithms read "RS256,ES384" and the skew is that of 60 s.
  DebuggerOptions labels;
  labels.Labels = {{"issuer", config->Issuer},
                   {"audiences", Join(audiences, ",")},
                   {"signatureAlgorithms", SignatureAlgorithmsLabel(*algorithms)},
                   {"allowedClockSkew", skew.String()}};
  return WrapValidator(NewIssuerValidator(std::move(*library), config->Issuer), config->ClaimPredicate.value_or(std::map<std::string, json>{}), config->Debug,
                       std::move(labels));
}

}  // namespace brinmor::auth::jwt
