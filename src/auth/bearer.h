#pragma once

// Outgoing HTTP calls that carry a token source's bearer token.

#include "auth/token.h"
#include "platform/base/duration.h"
#include "platform/http/client.h"

namespace brinmor::auth {

// How long before its expiry a reused token is fetched again, so it does not expire in flight.
inline constexpr Duration kReuseExpiryMargin = 10 * Second;

// Hands out inner's token until it is within kReuseExpiryMargin of its expiry (a token without
// an expiry for ever), then asks inner again. A failure is not kept: the next call asks again.
// null clock: the system clock.
TokenSourcePtr NewReuseTokenSource(TokenSourcePtr inner, WallClock clock);

// config, with every request carrying source's token in Authorization ("Bearer " and the token;
// a token of another type under its own type name); a failure to get one fails the call before
// it is sent. source is asked on every call: a NewReuseTokenSource keeps its token until it
// expires (and may serve several clients).
platform::http::ClientConfig WithBearerToken(platform::http::ClientConfig config, TokenSourcePtr source);

}  // namespace brinmor::auth
