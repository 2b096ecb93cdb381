#pragma once

// The server's outgoing HTTP clients: the privilege client (the account service, the agent
// registry, the tunnel endpoints' authorisation calls) over the identity TLS settings, and the
// event client (the event broker) over the events TLS settings. With an identity configured,
// both carry the server's own bearer token.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "server/config.h"

namespace brinmor::server {

namespace asio = boost::asio;

// The bound of each outgoing request.
inline constexpr Duration kOutgoingRequestTimeout = 10 * Second;

struct HTTPClients {
  // Both carry the server's own bearer token when it has an identity, from one shared source.
  platform::http::Client Privilege;  // asks the account service; the identity section's TLS
  std::shared_ptr<platform::http::Client> Event;  // posts to the event broker; the events section's TLS
};

// Reads the TLS files on the blocking pool. Fails with "failed to create event TLS config: %w",
// "failed to create identity TLS config: %w" or "failed to create token source: %w".
asio::awaitable<Result<HTTPClients>> BuildHTTPClients(Context ctx, Config cfg);

}  // namespace brinmor::server
