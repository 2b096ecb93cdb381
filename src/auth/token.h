#pragma once

// The bearer token that the agent and the server's service clients send, and the source that
// hands one out on demand. Every identity (a person's sign-in kept in a token file, client
// credentials, a machine identity of the platform the process runs on) is a TokenSource.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/util/masked_string.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::auth {

namespace asio = boost::asio;

// Wrapped by the failure to read a token file that does not exist (an agent not signed in yet).
inline constexpr Sentinel ErrTokenFileNotExist{"file does not exist"};

// Wall-clock time: token expiries are instants the identity provider names.
using WallTime = std::chrono::system_clock::time_point;
// Now, as a token source sees it; tests pass one they move.
using WallClock = std::function<WallTime()>;
// The system clock.
WallTime SystemNow();

// An OAuth 2.0 token. The token texts are secrets: they print and serialise only masked, and the
// code that sends one asks for it with UnmaskedString().
struct Token {
  common::util::MaskedString AccessToken;  // what a request sends in its Authorization header
  // "Bearer" in practice; compare with IsBearer, the type is case-insensitive.
  std::string TokenType;
  common::util::MaskedString RefreshToken;
  // The instant the access token stops working; the zero value means none is known.
  WallTime Expiry{};
  // The lifetime in seconds the provider gave, or 0.
  int64_t ExpiresIn = 0;
  // The OpenID Connect ID token of the answer, when there was one. Never stored in a token file.
  common::util::MaskedString IDToken;

  bool HasExpiry() const { return Expiry != WallTime{}; }
  // True once the expiry has passed; a token without expiry never expires by this test.
  bool ExpiredAt(WallTime now) const { return HasExpiry() && Expiry < now; }
  // The token type is "bearer" in any letter case, or empty (which OAuth 2.0 clients take as bearer).
  bool IsBearer() const;
};

// A secret from its clear text; an empty text gives the unset value.
common::util::MaskedString Secret(std::string text);

// Hands out a token on demand: each call returns one that is usable now, or an error. Sources
// may refresh, fetch or wait; ctx bounds the call.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual asio::awaitable<Result<auth::Token>> Token(Context ctx) = 0;
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

}  // namespace brinmor::auth
