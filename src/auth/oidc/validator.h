#pragma once

// Token validators from configuration: one ValidatorConfig per accepted issuer, made into a
// TokenValidator with the claims record of its identity type, an optional shared-secret test
// mode, and the logging wrapper.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/jwt/validator.h"
#include "common/util/masked_string.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/jose/jwt.h"
#include "platform/jose/key_set_cache.h"
#include "platform/record/record.h"

namespace brinmor::auth::oidc {

namespace asio = boost::asio;
using jwt::TokenValidator;
using jwt::TokenValidatorPtr;

// The issuer a shared-secret validator names when none is configured, and the audience it wants.
inline constexpr std::string_view kLocalSmoke = "local-smoke";

struct ValidatorConfig {
  // Identity type: "aws", "flyio" and "githubactions" select their claims records.
  std::string Type;
  // The issuer when Issuer is empty.
  std::string URL;
  std::string KeycloakRealm;  // not read by validators
  // A token's "aud" must hold one; empty: "local-smoke" with an HMAC secret, else refused when built.
  std::vector<std::string> Audiences;
  // The "iss" a token must name; empty: URL; both empty with an HMAC secret: any non-empty one.
  std::string Issuer;
  int64_t CacheTTL = 0;  // seconds; 0 or less: 300
  std::string SignatureAlgorithm;  // one accepted algorithm, e.g. "RS256"
  // Accepted algorithms; wins over SignatureAlgorithm; both empty: RS256 and ES384 (HS256 with a secret).
  std::vector<std::string> SignatureAlgorithms;
  int64_t AllowedClockSkew = 0;  // seconds; 0 or less: 60
  bool Debug = false;  // log each token's payload before it is checked
  // "claim_predicates": claims a token must carry (keys, or and/or lists of such maps); empty: none.
  std::map<std::string, nlohmann::ordered_json> ClaimPredicate;
  // Test mode: tokens signed with this shared secret (HS*); needs AllowInsecureHMAC.
  common::util::MaskedString HMACSecret;
  bool AllowInsecureHMAC = false;

  static const platform::record::Record<ValidatorConfig>& Fields();
};

// A change to the JWT library's validator settings.
using LibraryOption = std::function<void(platform::jose::ValidatorOptions&)>;

// What the code that builds validators may add.
struct ValidatorOptions {
  // Applied first; the settings this package derives from the configuration win over them.
  std::vector<LibraryOption> BaseOptions;
  // The keys signatures are checked with; null: the shared secret in test mode, else a cache of
  // the issuer's key set.
  std::shared_ptr<platform::jose::KeyProvider> KeyProvider;
  // The claims record of accepted tokens; null: the one of the configured type, if any.
  platform::jose::CustomClaimsFunc CustomClaims;
  // Fetches the discovery document and key set; none: a client with a 30 s limit.
  std::optional<platform::http::Client> Client;
  // The key-set cache's clock; null: the steady clock.
  std::function<TimePoint()> CacheClock;
};

// The claims-record factory of an identity type; null for types without one.
platform::jose::CustomClaimsFunc CustomClaimsFactoryForType(std::string_view type);

Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfig(const ValidatorConfig& config);
Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfigWithOptions(const ValidatorConfig& config,
                                                                          ValidatorOptions options);
// One validator per configuration, tried in order; the first configuration that fails to build
// fails the whole list.
Result<std::unique_ptr<TokenValidator>> NewMultiValidatorFromConfig(const std::vector<ValidatorConfig>& configs,
                                                                    ValidatorOptions options = {});

// Logs each failed validation at error level ("token validation failed") and each success at
// debug level ("token validation succeeded", with issuer and subject) on the request's logger.
std::unique_ptr<TokenValidator> NewValidatorDebugger(TokenValidatorPtr validator);

}  // namespace brinmor::auth::oidc
