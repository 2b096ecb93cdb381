/*
 * Signs HS256 test tokens and fills a request context from validated claims. AuthenticatedContext
 * adds in steps: the validated token goes in first, then the subject and registered claims, then
 * the custom claims, and a later step with nothing to add is passed over.
 */
#include "auth/oidc/testing/tokens.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/jwt/claims.h"
#include "platform/jose/jws.h"

namespace brinmor::auth::oidc::testing {

namespace jose = platform::jose;
using json = nlohmann::ordered_json;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string SignHS256(const std::string& secret, const json& claims) {
  json payload = {{"iss", "local-smoke"}, {"aud", "local-smoke"}, {"iat", UnixNow()}, {"exp", UnixNow() + 3600}};
  // The caller's claims win over the defaults: {"exp": null} removes the expiry and {"iss": "x"}
  // replaces the issuer.
  for (auto& [k, v] : claims.items()) {
    if (v.is_null()) payload.erase(k);
    else payload[k] = v;
  }
  auto token = jose::SignCompact(jose::NewHMACKey(secret), jose::Algorithm::HS256, payload.dump());
  // A signing failure shows only as an empty string.
  return token ? *token : std::string();
}

Context AuthenticatedContext(Context ctx, const jwt::TokenClaims& claims, const std::string& token) {
  ctx = jose::ContextWithValidatedToken(ctx, claims);
  auto* validated = std::any_cast<jose::ValidatedClaimsPtr>(&claims);
  // Claims of another type, or a null pointer, leave just the validated token in the context.
  if (!validated || !*validated) return ctx;
  const auto& registered = (*validated)->RegisteredClaims;
  if (!registered.Subject.empty()) {
    ctx = auth::ContextWithAuthenticatedPrincipal(ctx, registered.Subject);
    ctx = auth::ContextWithAuthenticatedRegisteredClaims(ctx, registered);
  }
  auto custom = jwt::ResolveCustomClaimsMap(*validated, token);
  if (custom && *custom && (*custom)->is_object() && !(*custom)->empty())
    ctx = auth::ContextWithAuthenticatedCustomClaims(ctx, std::move(**custom));
  return ctx;
}

}  // namespace brinmor::auth::oidc::testing
