#pragma once

// The authenticate-or-refuse wrapper that the request authenticators share: an authenticator
// gives the request's context with the caller in it, or an error that the failure writer turns
// into the answer.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http {

namespace asio = boost::asio;

// May change the request (a body read for a signature is put back in memory).
using AuthRequestFunc = std::function<asio::awaitable<Result<Context>>(platform::http::Request&)>;
using FailureFunc =
    std::function<asio::awaitable<void>(platform::http::ResponseWriter&, platform::http::Request&, Error)>;

// Runs authenticate for each request: an error goes to on_failure and ends the request, else the
// request goes on to next carrying the returned context.
platform::http::HandlerPtr Wrap(AuthRequestFunc authenticate, FailureFunc on_failure, platform::http::HandlerPtr next);

// The plain-text answer of a refusal: the status text and a line feed; the cause never reaches
// the client.
asio::awaitable<void> WriteStatus(platform::http::ResponseWriter& w, int code);
// A failure writer that answers every failure 401 "Unauthorized".
asio::awaitable<void> Unauthorized(platform::http::ResponseWriter& w, platform::http::Request& r, Error err);

}  // namespace brinmor::auth::http
