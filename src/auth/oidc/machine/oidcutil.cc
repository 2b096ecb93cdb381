/*
 * Reads claims, tidies role lists and turns a JWT's text into a bearer token.
 * PlatformPrincipalSource::Extract draws on the helpers above it: the claims function decides
 * whether the caller belongs to the platform, RegisteredSubject names it and GenericRoles maps its
 * roles. TokenFromJWT stands apart from these and needs only the payload's expiry.
 */
#include "auth/oidc/machine/oidcutil.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "auth/jwt/claims.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/jose/base64url.h"

namespace brinmor::auth::oidc::machine {

bool HasNonEmptyString(const ClaimsMap& claims, std::string_view name) {
  if (!claims.is_object()) return false;
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool HasAnyNonEmptyString(const ClaimsMap& claims, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return HasNonEmptyString(claims, n); });
}

// Searches the output for each role, which keeps the first occurrences in order: {"b", "", "a",
// "b"} gives {"b", "a"}. The search is linear, so the cost can grow with the square of the list.
std::optional<std::vector<std::string>> DedupeRoles(const std::vector<std::string>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles)
    if (!r.empty() && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> GenericRoles(const ClaimsMap& claims, const auth::Mapper* mapper) {
  if (!mapper) return std::nullopt;
  return DedupeRoles(mapper->MapRoles(claims));
}

std::string RegisteredSubject(Context ctx) {
  auto registered = jwt::RegisteredClaimsFromContext(ctx);
  return registered ? registered->Subject : std::string();
}

Result<auth::Token> TokenFromJWT(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Keeps empty pieces, so "a..c" counts as three parts and "a.b" as two; the last piece is added
  // before the loop ends.
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Error("invalid token format");
  auto payload = platform::jose::Base64URLDecode(parts[1]);
  if (!payload) return Errorf("failed to decode token payload: %w", Error("illegal base64 data"));
  auto claims = nlohmann::ordered_json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object())
    return Errorf("failed to unmarshal token payload: %w", Error("payload is not a JSON object"));
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return Error("failed to extract expiry from token");
  auth::Token out;
  out.AccessToken = auth::Secret(std::string(TrimSpace(text)));
  out.TokenType = "bearer";
  // Floor goes to the earlier second, so the expiry is not set later than "exp": 1900000000.75
  // becomes 1900000000.
  out.Expiry = auth::WallTime(std::chrono::seconds(static_cast<int64_t>(std::floor(exp->get<double>()))));
  return out;
}

Result<SourcePrincipal> PlatformPrincipalSource::Extract(Context ctx) const {
  SourcePrincipal out;
  auto claims = claims_(ctx);
  // No platform claims, or no subject below, gives an empty principal and not an error.
  if (!claims) return out;
  out.ID = RegisteredSubject(ctx);
  if (out.ID.empty()) return out;
  // Roles are mapped before claims is moved into the result, which leaves it null.
  out.Roles = GenericRoles(*claims, RoleMapper.get());
  out.Claims = std::move(claims);
  out.IsService = true;
  return out;
}

}  // namespace brinmor::auth::oidc::machine
