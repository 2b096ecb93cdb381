/*
 * Turns a Session into a signed cookie value and back. Save passes the session through Encode,
 * which signs a JSON payload as a compact JWS, and sets the result as a cookie; Load takes the
 * cookie from a request, unescapes it and passes it to Decode. Decode reports why a value is
 * refused, while Load turns each such failure into an empty Session. Both directions share the
 * store's key and clock, so signing and the age check agree.
 */
#include "agent/management/auth/session.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "auth/http/oidc_middleware_config.h"
#include "platform/http/cookie.h"
#include "platform/http/url.h"
#include "platform/jose/jws.h"

namespace brinmor::agent::management::auth {

namespace {

namespace jose = platform::jose;
namespace phttp = platform::http;
using json = nlohmann::ordered_json;

// Whole seconds since 1970.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A missing member and one that is not a string both read as empty, which matches Encode leaving
// empty members out.
std::string Member(const json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

SessionStore::SessionStore(std::string_view secret, bool secure, SessionClock now)
    : key_(jose::NewHMACKey(std::string(secret))), secure_(secure), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Result<std::string> SessionStore::Encode(const Session& s, std::chrono::system_clock::time_point issued) const {
  json payload = {{"iat", UnixSeconds(issued)}};
  const std::pair<const char*, const std::string*> members[] = {
      {"state", &s.State}, {"verifier", &s.CodeVerifier}, {"nonce", &s.Nonce},
      {"callback", &s.CallbackURL}, {"sub", &s.Subject}, {"email", &s.Email}};
  for (const auto& [name, value] : members) {
    // Leaving out empty members keeps the cookie short: a sign-in under way carries no "sub" or
    // "email".
    if (!value->empty()) payload[name] = *value;
  }
  return jose::SignCompact(key_, jose::Algorithm::HS256, payload.dump());
}

Result<Session> SessionStore::Decode(std::string_view value) const {
  BRINMOR_TRY_ASSIGN(jose::CompactJWS jws, jose::ParseCompact(value));
  // Only the store's own algorithm: a token that names another one was not made here.
  if (jws.Alg != jose::Algorithm::HS256) return Error("session cookie is not signed with HS256");
  BRINMOR_TRY(jose::VerifyCompact(jws, key_));
  // Parsed only once the signature holds. With exceptions turned off, malformed JSON gives a
  // discarded value, which is no object and fails the next check.
  const json doc = json::parse(jws.Payload, nullptr, false);
  if (!doc.is_object()) return Error("session cookie holds no session");
  auto iat = doc.find("iat");
  if (iat == doc.end() || !iat->is_number_integer()) return Error("session cookie has no issue time");
  const int64_t age = UnixSeconds(now_()) - iat->get<int64_t>();
  // The limit itself still passes: a cookie issued at second 1000 is accepted at 87400 (age 86400)
  // and refused at 87401.
  if (age > kSessionMaxAge.count()) return Error("session cookie has expired");
  Session s;
  s.State = Member(doc, "state");
  s.CodeVerifier = Member(doc, "verifier");
  s.Nonce = Member(doc, "nonce");
  s.CallbackURL = Member(doc, "callback");
  s.Subject = Member(doc, "sub");
  s.Email = Member(doc, "email");
  return s;
}

Session SessionStore::Load(const phttp::Request& r) const {
  Result<std::string> raw = phttp::CookieValue(r.Header, kSessionCookie);
  if (!raw) return {};
  Result<std::string> value = phttp::QueryUnescape(*raw);
  if (!value) return {};
  Result<Session> s = Decode(*value);
  return s ? std::move(*s) : Session{};
}

Status SessionStore::Save(phttp::ResponseWriter& w, const Session& session) const {
  // Signed with the current time, so saving a session again restarts its age.
  BRINMOR_TRY_ASSIGN(std::string value, Encode(session, now_()));
  // Host-only (no Domain), so the cookie goes back to this console alone.
  brinmor::auth::http::oidc_middleware::CookieConfig cookie;
  cookie.Name = std::string(kSessionCookie);
  cookie.Path = "/";
  cookie.Secure = secure_;
  // The same limit Decode applies, so a client that keeps the cookie longer gains nothing.
  cookie.MaxAge = kSessionMaxAge;
  return cookie.Set(w, value);
}

Status ValidateSessionSecret(std::string_view secret) {
  // Tested before the length, since an empty secret would otherwise be reported as too short.
  if (secret.empty()) return Error(ErrSessionSecretEmpty);
  if (secret.size() < kMinSessionSecretBytes) return Error(ErrSessionSecretTooShort);
  return Ok();
}

Result<std::string> GenerateSessionSecret() {
  // 32 bytes meet kMinSessionSecretBytes, so the result passes ValidateSessionSecret. They are raw
  // bytes and may include NUL, so the secret must be handled by its size.
  std::string secret(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1)
    return Errorf("failed to generate session secret: %w", Error("the random source failed"));
  return secret;
}

}  // namespace brinmor::agent::management::auth
