#pragma once

// The warning that an identity token travels in the clear: a bearer token sent to an http://
// endpoint off this machine can be read and replayed by anyone on the path.

#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::auth {

// Whether a token sent to url crosses the network unencrypted: an http URL whose host is neither
// a loopback address nor "localhost".
bool SendsTokenInTheClear(const platform::http::URL& url);

// Logs the warning "identity token sent over unencrypted http to a non-loopback endpoint" with the
// endpoint's scheme and host (never its path, user information or the token), once per endpoint
// in the life of the process. True when it logged now.
bool WarnIfTokenSentInTheClear(const platform::http::URL& url, const platform::log::Logger& logger);

}  // namespace brinmor::auth
