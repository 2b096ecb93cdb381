/*
 * Reads an ID token's expiry without verifying the token, and turns already validated claims into
 * the principal, registered claims and custom claims that the request context carries.
 */
#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/http/oidc_middleware_state.h"
#include "auth/jwt/claims.h"

namespace brinmor::auth::http::oidc_middleware::internal {

namespace jose = platform::jose;
using WallTime = std::chrono::system_clock::time_point;

bool IDTokenExpired(std::string_view id_token, WallTime now) {
  if (id_token.empty()) return true;
  auto claims = auth::jwt::ClaimsMapFromToken(id_token);
  // A token whose claims cannot be read, or whose exp is missing or not a number, counts as still
  // running; only an empty token or a readable exp that has passed gives true.
  if (!claims || !claims->is_object()) return false;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return false;
  // The bound is inclusive: an exp of 1000 has run out at exactly 1000 seconds after the epoch.
  return WallTime(std::chrono::seconds(exp->get<int64_t>())) <= now;
}

Context WithPrincipal(Context ctx, const jose::ValidatedClaimsPtr& claims, std::string_view id_token) {
  const auto& registered = claims->RegisteredClaims;
  // Without a subject neither the principal nor the registered claims are set, though custom
  // claims may still be added below.
  if (!registered.Subject.empty()) {
    ctx = auth::ContextWithAuthenticatedPrincipal(ctx, registered.Subject);
    ctx = auth::ContextWithAuthenticatedRegisteredClaims(ctx, registered);
  }
  // The client's validator keeps only the nonce as its own record; the claims of the principal
  // are the whole payload.
  auto without_nonce = std::make_shared<jose::ValidatedClaims>(*claims);
  // Cleared on a copy, because the caller still holds the original claims object.
  without_nonce->CustomClaims = nullptr;
  auto custom = auth::jwt::ResolveCustomClaimsMap(without_nonce, id_token);
  // Guards the double dereference; a failed lookup or an empty map leaves the context without
  // custom claims instead of failing the request.
  if (custom && *custom && (*custom)->is_object() && !(*custom)->empty())
    ctx = auth::ContextWithAuthenticatedCustomClaims(ctx, std::move(**custom));
  return ctx;
}

}  // namespace brinmor::auth::http::oidc_middleware::internal
