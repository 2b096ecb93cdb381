#pragma once

// JWT validation: a compact JWS whose signature, issuer, audience and times are checked, with
// keys from a KeyProvider.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/jose/algorithm.h"
#include "platform/jose/key_set_cache.h"

namespace brinmor::platform::jose {

// Claims as decoded from a JSON object: text keys to any JSON value.
using ClaimsMap = nlohmann::ordered_json;

// The registered claims of a token. Times are Unix seconds, 0 when absent.
struct RegisteredClaims {
  std::string Issuer;  // "iss"
  std::string Subject;  // "sub"
  std::vector<std::string> Audience;  // "aud": a lone string becomes one entry
  int64_t Expiry = 0;  // "exp"; a validated token always has it
  int64_t NotBefore = 0;  // "nbf"
  int64_t IssuedAt = 0;  // "iat"
  std::string ID;  // "jti"
};

// Claims beyond the registered ones, in a record of the validator user's own type.
class CustomClaims {
 public:
  virtual ~CustomClaims() = default;
  // The record as a JSON object text.
  virtual Result<std::string> JSON() const = 0;
};
using CustomClaimsPtr = std::shared_ptr<const CustomClaims>;
// Makes the custom claims of a verified token from its payload (a JSON object text).
using CustomClaimsFunc = std::function<Result<CustomClaimsPtr>(std::string_view payload)>;

// What a validator gives for a token it accepts.
struct ValidatedClaims {
  CustomClaimsPtr CustomClaims;  // null unless the validator makes them
  jose::RegisteredClaims RegisteredClaims;  // those of the token, checked as Validate says
};
using ValidatedClaimsPtr = std::shared_ptr<const ValidatedClaims>;

struct ValidatorOptions {
  // Where the signing keys come from; required.
  std::shared_ptr<KeyProvider> Keys;
  // The "iss" a token must carry; an http or https URL.
  std::string Issuer;
  // Replaces the check against Issuer (which is then not needed): whether a token's "iss" is
  // accepted. For a local test mode with shared secrets, whose issuers need not be URLs.
  std::function<bool(std::string_view iss)> AcceptIssuer;
  // A token's "aud" must hold one of these; at least one.
  std::vector<std::string> Audiences;
  // The algorithms accepted; at least one.
  std::vector<Algorithm> Algorithms;
  // Tolerance on "exp", "nbf" and "iat"; negative counts as zero.
  Duration AllowedClockSkew;
  // Custom claims of accepted tokens; null: none.
  CustomClaimsFunc CustomClaims;
  // The clock; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

class Validator {
 public:
  virtual ~Validator() = default;
  // The claims of a token that is signed by a key of the provider with an accepted algorithm,
  // names the issuer and an accepted audience, carries "exp", and is within its times give or
  // take the skew. Safe for concurrent use.
  virtual asio::awaitable<Result<ValidatedClaimsPtr>> Validate(Context ctx, std::string token) const = 0;
};

// Fails for missing keys, an issuer that is not a URL, no audience or no algorithm.
Result<std::unique_ptr<Validator>> NewValidator(ValidatorOptions options);

// The context entry of a validated token: whatever a token validator returned for it (a
// ValidatedClaimsPtr from Validator, a claims map from another kind of validator).
Context ContextWithValidatedToken(Context ctx, std::any claims);
// The entry, or null.
const std::any* ValidatedTokenFromContext(Context ctx);

}  // namespace brinmor::platform::jose
