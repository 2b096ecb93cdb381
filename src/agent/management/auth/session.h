#pragma once

// The console login's session: one cookie per browser, signed (not encrypted) with HMAC-SHA-256
// under the session secret, that carries a sign-in under way (what the provider's callback must
// bring back) and, once the callback has succeeded, who signed in. A cookie older than its
// maximum age, or not signed with this secret, reads as no session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"
#include "platform/jose/key.h"

namespace brinmor::agent::management::auth {

// The session secret has at least this many bytes.
inline constexpr size_t kMinSessionSecretBytes = 32;
inline constexpr Sentinel ErrSessionSecretEmpty{"session secret must not be empty"};
inline constexpr Sentinel ErrSessionSecretTooShort{"session secret must be at least 32 bytes"};

inline constexpr std::string_view kSessionCookie = "brinmor_console_session";
// The cookie's Max-Age, and the oldest signature the store accepts.
inline constexpr std::chrono::seconds kSessionMaxAge{86400};

using SessionClock = std::function<std::chrono::system_clock::time_point()>;

struct Session {
  // A sign-in under way: the state the provider must send back, the PKCE verifier and the nonce
  // that redeem its code, and the callback URL the authorisation request named.
  std::string State;
  std::string CodeVerifier;
  std::string Nonce;
  std::string CallbackURL;
  // A completed sign-in: the ID token's subject, and its e-mail address when the provider has
  // verified it.
  std::string Subject;
  std::string Email;
};

class SessionStore {
 public:
  // secret signs every cookie; secure adds the Secure attribute; now: null is the system clock.
  SessionStore(std::string_view secret, bool secure, SessionClock now);

  // The browser's session; an empty one when the request has no cookie of the store, or one
  // that is tampered with, signed under another secret or older than kSessionMaxAge.
  Session Load(const platform::http::Request& r) const;
  // Sets the cookie to session, signed now: host-only, path "/", HttpOnly, SameSite Lax.
  Status Save(platform::http::ResponseWriter& w, const Session& session) const;

  // The cookie's value for session, signed at issued (tests make old and foreign cookies).
  Result<std::string> Encode(const Session& session, std::chrono::system_clock::time_point issued) const;
  // The session of a cookie value; an error for every value Load ignores.
  Result<Session> Decode(std::string_view value) const;

 private:
  platform::jose::Key key_;
  bool secure_;
  SessionClock now_;
};

// "session secret must not be empty", "session secret must be at least 32 bytes".
Status ValidateSessionSecret(std::string_view secret);
// 32 bytes of the operating system's cryptographic source; "failed to generate session secret: %w".
Result<std::string> GenerateSessionSecret();

}  // namespace brinmor::agent::management::auth
