#pragma once

// The request-context slots in which an authentication middleware leaves who the caller is, for
// the principal sources behind it. Each slot has a key of its own that only its setter uses.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "platform/base/context.h"
#include "platform/jose/jwt.h"

namespace brinmor::auth {

using ClaimsMap = platform::jose::ClaimsMap;

struct GitHubUserInfo {
  // From the GitHub user object; texts absent or null there are empty.
  std::string Login;                  // "login", the principal's name
  std::string Name;                   // "name", the display name
  std::string PrimaryEmail;           // the "email" of the entry flagged primary, verified or not
  bool PrimaryEmailVerified = false;  // that entry's "verified"
  std::string Company;                // "company"
  std::string WebSite;                // "blog"
  std::string Location;               // "location"
  std::string PlanName;               // "plan"."name"
};

Context ContextWithAuthenticatedPrincipal(Context ctx, std::string principal);
// (name, present)
std::pair<std::string, bool> AuthenticatedPrincipalFromContext(Context ctx);

Context ContextWithAuthenticatedRegisteredClaims(Context ctx, platform::jose::RegisteredClaims claims);
// (record, present); an empty record when absent.
std::pair<platform::jose::RegisteredClaims, bool> AuthenticatedRegisteredClaimsFromContext(Context ctx);

Context ContextWithAuthenticatedCustomClaims(Context ctx, ClaimsMap claims);
// (map, present); null when absent.
std::pair<ClaimsMap, bool> AuthenticatedCustomClaimsFromContext(Context ctx);

Context NewContextWithGitHubUserInfo(Context ctx, std::shared_ptr<const GitHubUserInfo> info);
// Null when absent.
std::shared_ptr<const GitHubUserInfo> GitHubUserInfoFromContext(Context ctx);

}  // namespace brinmor::auth
