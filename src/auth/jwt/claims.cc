/*
 * Turns token claims into JSON maps and reads validated claims back out of a request context.
 * Custom claims pass through their JSON text, while the token path decodes the middle segment and
 * checks no signature. ResolveCustomClaimsMap joins the two, preferring the custom claims.
 */
#include "auth/jwt/claims.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/jose/base64url.h"
#include "platform/record/json.h"

namespace brinmor::auth::jwt {

using json = nlohmann::ordered_json;

namespace {

// The two prefixes let each caller keep its own error wording for failed encoding and for text
// that is not an object.
Result<ClaimsMap> ParseCustom(const platform::jose::CustomClaims& custom, const char* marshal_fmt, const char* unmarshal_fmt) {
  auto text = custom.JSON();
  if (!text) return Error::Wrap(std::string(marshal_fmt) + ": " + text.error().Message(), {text.error()});
  // With exceptions turned off, bad text gives a discarded value, which is tested next.
  json map = json::parse(*text, nullptr, false);
  if (map.is_discarded() || !map.is_object())
    return Error(std::string(unmarshal_fmt) + ": custom claims are not a JSON object");
  return map;
}

}  // namespace

Result<ClaimsMap> ClaimsMapFromToken(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return Error("parse token claims: token contains an invalid number of segments");
  size_t second = token.find('.', first + 1);
  // For "a.b.c" the dots are at 1 and 3, so one character from index 2 is taken. Without a second
  // dot the rest of the text is the payload.
  std::string_view part = token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  auto bytes = platform::jose::Base64URLDecode(part);
  if (!bytes) return Error("parse token claims: token payload is not base64url");
  // record's parser is linear in the number of keys; nlohmann's own is quadratic for this type.
  auto parsed = platform::record::ParseJson(*bytes);
  if (!parsed) return Error("parse token claims: token payload is not JSON");
  json map = std::move(*parsed);
  if (!map.is_object()) return Error(Sprintf("unexpected claims type %s", std::string(map.type_name())));
  return map;
}

Result<std::optional<ClaimsMap>> CustomClaimsMapFromValidatedClaims(const platform::jose::ValidatedClaimsPtr& claims) {
  if (!claims || !claims->CustomClaims) return std::optional<ClaimsMap>();
  BRINMOR_TRY_ASSIGN(auto map, ParseCustom(*claims->CustomClaims, "marshal custom claims", "unmarshal custom claims"));
  return std::optional<ClaimsMap>(std::move(map));
}

Result<std::optional<ClaimsMap>> ResolveCustomClaimsMap(const platform::jose::ValidatedClaimsPtr& claims, std::string_view token) {
  auto custom = CustomClaimsMapFromValidatedClaims(claims);
  if (custom && *custom && !(*custom)->empty()) return custom;
  // Without a token there is nothing to fall back on, so the first result stands, be it empty or
  // an error.
  if (token.empty()) return custom;
  auto from_token = ClaimsMapFromToken(token);
  // A readable token also replaces a failure of the custom claims, which is then not reported.
  if (from_token) return std::optional<ClaimsMap>(std::move(*from_token));
  // Missing or empty custom claims are no error, so only the token's failure is returned;
  // otherwise both are joined.
  if (custom) return from_token.error();
  return Errorf("%w; fallback parse token claims: %w", custom.error(), from_token.error());
}

platform::jose::ValidatedClaimsPtr ValidatedClaimsFromContext(Context ctx) {
  const std::any* value = platform::jose::ValidatedTokenFromContext(ctx);
  if (!value) return nullptr;
  // The pointer form of any_cast gives null for another stored type instead of throwing.
  if (auto* claims = std::any_cast<platform::jose::ValidatedClaimsPtr>(value)) return *claims;
  return nullptr;
}

std::optional<RegisteredClaims> RegisteredClaimsFromContext(Context ctx) {
  if (auto claims = ValidatedClaimsFromContext(ctx)) {
    const auto& rc = claims->RegisteredClaims;
    RegisteredClaims out{rc.Issuer, rc.Subject, rc.Audience, std::nullopt, std::nullopt, std::nullopt, rc.ID};
    auto at = [](int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
    // Times are seconds since the epoch; zero or less counts as absent.
    if (rc.NotBefore > 0) out.NotBefore = at(rc.NotBefore);
    if (rc.IssuedAt > 0) out.IssuedAt = at(rc.IssuedAt);
    if (rc.Expiry > 0) out.ExpiresAt = at(rc.Expiry);
    return out;
  }
  if (auto direct = CustomClaimsFromContext<RegisteredClaims>(ctx)) return *direct;
  return std::nullopt;
}

Result<ClaimsMap> ValidatedClaimsToMapClaims(const platform::jose::ValidatedClaims& claims) {
  const auto& rc = claims.RegisteredClaims;
  json map = json::object();
  if (!rc.Issuer.empty()) map["iss"] = rc.Issuer;
  if (!rc.Subject.empty()) map["sub"] = rc.Subject;
  // Stays a list even with one entry: "api" becomes ["api"].
  if (!rc.Audience.empty()) map["aud"] = rc.Audience;
  if (rc.Expiry != 0) map["exp"] = rc.Expiry;
  if (rc.NotBefore != 0) map["nbf"] = rc.NotBefore;
  if (rc.IssuedAt != 0) map["iat"] = rc.IssuedAt;
  if (!rc.ID.empty()) map["jti"] = rc.ID;
  if (claims.CustomClaims) {
    BRINMOR_TRY_ASSIGN(auto custom, ParseCustom(*claims.CustomClaims, "marshaling custom claims", "unmarshaling custom claims"));
    // A custom claim of the same name replaces the registered value but keeps its place in the
    // ordered map.
    for (auto& [k, v] : custom.items()) map[k] = v;
  }
  return map;
}

}  // namespace brinmor::auth::jwt
