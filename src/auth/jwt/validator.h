#pragma once

// Token validators: the issuer validator over the JWT library, and the wrappers that add claim
// predicates, debugging and a list of issuers.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/jwt/predicate.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/jose/jwt.h"
#include "platform/jose/key_set_cache.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"

namespace brinmor::auth::jwt {

namespace asio = boost::asio;

// What ValidateToken gives: a platform::jose::ValidatedClaimsPtr from the validators of this package, any
// other value (a ClaimsMap, a record) from validators of other kinds.
using TokenClaims = std::any;

class TokenValidator {
 public:
  virtual ~TokenValidator() = default;
  // One line naming the validator.
  virtual std::string String() const = 0;
  virtual asio::awaitable<Result<TokenClaims>> ValidateToken(Context ctx, std::string token) const = 0;
};
using TokenValidatorPtr = std::shared_ptr<const TokenValidator>;

// An accepted issuer.
struct ValidatorConfig {
  std::string Issuer = {};  // the "iss" a token must name, and the base of key-set discovery; required
  // A token's "aud" must hold one; empty: refused when built. Optional so that a section of
  // only "audiences: []" is a section that is set (and then refused), not an absent one.
  std::optional<std::vector<std::string>> Audiences = {};
  std::string SignatureAlgorithm = {};      // one accepted algorithm, e.g. "RS256"
  // Accepted algorithms; wins over SignatureAlgorithm; both empty: RS256 and ES384.
  std::optional<std::vector<std::string>> SignatureAlgorithms = {};
  int64_t CacheTTL = 0;          // seconds; 0 or less: 300
  int64_t AllowedClockSkew = 0;  // seconds; 0 or less: 60
  bool Debug = false;  // log each token's payload before it is checked
  // "claim_predicates": claims a token must carry (keys, or and/or lists of such maps); empty: none.
  std::optional<std::map<std::string, nlohmann::ordered_json>> ClaimPredicate = {};

  static const platform::record::Record<ValidatorConfig>& Fields();
};

// What the code that builds a validator may add; nothing in the system sets these.
struct ValidatorOptions {
  // The keys to check signatures with, shared between validators; null: a cache of the issuer's
  // key set found through its discovery document.
  std::shared_ptr<platform::jose::KeyProvider> KeyProvider;
  // The client that fetches the discovery document and key set; none: a client with a 30 s limit.
  std::optional<platform::http::Client> Client;
  // The key-set cache's clock; null: the steady clock.
  std::function<TimePoint()> CacheClock;
};

Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfig(const ValidatorConfig* config);
Result<std::unique_ptr<TokenValidator>> NewValidatorFromConfigWithOptions(const ValidatorConfig* config,
                                                                          ValidatorOptions options);

// "IssuerValidator(<issuer>)" over a validator of the JWT library.
std::unique_ptr<TokenValidator> NewIssuerValidator(std::unique_ptr<platform::jose::Validator> validator, std::string issuer);

// The client that fetches the discovery document and key set: `client` when given, else one with
// a 30 s limit.
platform::http::Client DiscoveryClient(const std::optional<platform::http::Client>& client);

// The issuer's key provider: `provider` when given, else a cache of the issuer's key set for
// cache_ttl (300 s when zero or less).
Result<std::shared_ptr<platform::jose::KeyProvider>> ResolveKeyFunc(std::string issuer, Duration cache_ttl,
                                                          std::shared_ptr<platform::jose::KeyProvider> provider,
                                                          platform::http::Client client,
                                                          std::function<TimePoint()> clock = nullptr);

// Algorithm names as the JWT library knows them ("RS256", "EdDSA").
Result<std::string> ParseSignatureAlgorithm(std::string_view text);
Result<std::vector<std::string>> ResolveSignatureAlgorithms(std::string_view single, const std::vector<std::string>& list,
                                                            const std::vector<std::string>& defaults);
// RS256 and ES384; a fresh copy each call.
std::vector<std::string> DefaultSignatureAlgorithms();
std::string SignatureAlgorithmsLabel(const std::vector<std::string>& algorithms);
Duration ResolveAllowedClockSkew(int64_t seconds);

// The debugger's settings.
struct DebuggerOptions {
  // Text fields added to every line.
  std::vector<std::pair<std::string, std::string>> Labels;
  // Where the lines go; writes nowhere unless set.
  platform::log::Logger Logger;
};

// Adds a PredicateValidator when predicates has entries, then a ValidatorDebugger when debug is
// set (debugger outside).
std::unique_ptr<TokenValidator> WrapValidator(std::unique_ptr<TokenValidator> validator,
                                              const std::map<std::string, nlohmann::ordered_json>& predicates,
                                              bool debug, DebuggerOptions debugger_options);

// Decodes and logs the token's payload before asking validator; a token whose payload cannot be
// read is refused without asking it.
std::unique_ptr<TokenValidator> NewValidatorDebugger(TokenValidatorPtr validator, DebuggerOptions options);

// Accepts a token when the parent does and the claims of its payload satisfy predicate.
class PredicateValidator final : public TokenValidator {
 public:
  PredicateValidator(TokenValidatorPtr parent, std::unique_ptr<ClaimPredicate> predicate)
      : ParentValidator(std::move(parent)), Predicate(std::move(predicate)) {}
  std::string String() const override;
  asio::awaitable<Result<TokenClaims>> ValidateToken(Context ctx, std::string token) const override;

  const TokenValidatorPtr ParentValidator;                // checks the signature and the registered claims
  const std::shared_ptr<const ClaimPredicate> Predicate;  // then tested on the payload's claims
};

// The first member that accepts a token wins; no member refuses every token.
class MultiValidator final : public TokenValidator {
 public:
  explicit MultiValidator(std::vector<TokenValidatorPtr> validators) : Validators(std::move(validators)) {}
  std::string String() const override;
  asio::awaitable<Result<TokenClaims>> ValidateToken(Context ctx, std::string token) const override;

  const std::vector<TokenValidatorPtr> Validators;  // asked in order
};

}  // namespace brinmor::auth::jwt
