#pragma once

// For the tests whose token sources are called from several event loops at once.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "auth/token.h"
#include "platform/base/wait_group.h"
#include "platform/http/client.h"

namespace brinmor::auth::oidc::testing {

// Asks source for a token, puts the answer in *out and marks itself done.
boost::asio::awaitable<void> TokenInto(auth::TokenSourcePtr source, Result<auth::Token>* out,
                                       std::shared_ptr<WaitGroup> done);

// A client that keeps no connection between requests: a kept one would belong to an event loop
// that may end before the next request.
platform::http::Client OneShotClient();

}  // namespace brinmor::auth::oidc::testing
