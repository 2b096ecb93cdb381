#pragma once

// Authentication in front of an HTTP server: the middleware of an `authentication` section with
// its login routes, and a bearer-token middleware over several issuers.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "auth/http/config.h"
#include "auth/http/handler.h"
#include "auth/oidc/validator.h"
#include "common/httpserver/resource.h"
#include "common/httpserver/server.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::auth::http {

namespace asio = boost::asio;

// Applied to a server before it first serves.
using ServerOption = std::function<asio::awaitable<Status>(Context, std::shared_ptr<common::httpserver::Server>)>;

// Requires a bearer token (header, else the "auth_token" cookie) that one of the issuers
// accepts; the first configuration that cannot be built is the error.
Result<common::httpserver::Middleware> OAuth2ValidatorHandler(const std::vector<oidc::ValidatorConfig>& configs);
Result<common::httpserver::Middleware> OAuth2ValidatorHandler(const std::vector<oidc::ValidatorConfig>& configs,
                                                     oidc::ValidatorOptions options);

// Builds the section's handler (keeping its own copy of config), mounts its login routes and
// installs it as a server-wide middleware. A section that cannot be built is logged ("error
// creating auth handler.") and returned, and the server is left without the option applied, for
// its caller to refuse to serve. A login path that cannot be routed ("error adding auth routes:
// invalid path ...") is returned the same way, without the middleware installed.
ServerOption WithServerAuth(http::ServerConfig config);
ServerOption WithServerAuth(http::ServerConfig config, http::Options options);

// Whether a server of this configuration speaks plain HTTP on an address other than loopback.
bool PlainHTTPBeyondLoopback(const common::httpserver::Config& config);

}  // namespace brinmor::auth::http
