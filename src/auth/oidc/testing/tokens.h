#pragma once

// Tokens for the tests of the validators and principal sources: HS256 tokens of the shared-secret
// test mode, and the request context a bearer-token middleware makes of a validated one.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "auth/jwt/validator.h"
#include "platform/base/context.h"

namespace brinmor::auth::oidc::testing {

// Seconds since the Unix epoch.
int64_t UnixNow();

// An HS256 token over claims, with "iss" and "aud" "local-smoke", "iat" now and "exp" in an hour
// unless claims set them (a null claim is left out).
std::string SignHS256(const std::string& secret, const nlohmann::ordered_json& claims);

// What the bearer-token middleware leaves in a request context for an accepted token.
Context AuthenticatedContext(Context ctx, const jwt::TokenClaims& claims, const std::string& token);

}  // namespace brinmor::auth::oidc::testing
