/*
 * Turns authentication settings into middleware for an HTTP server. WithServerAuth only stores its
 * arguments; the work happens in Apply, when the server runs the option: it builds the handler,
 * mounts any login routes, warns about plain HTTP and installs the middleware last.
 * OAuth2ValidatorHandler instead builds its validators at once and returns the middleware, or an
 * error, to the caller. In both cases the middleware holds a shared pointer to its handler, which
 * keeps the handler alive for as long as the middleware exists.
 */
#include "auth/http/server.h"

#include <nlohmann/json.hpp>  // the jwt section's claim predicates

#include "auth/http/jwt_middleware_handler.h"
#include "auth/jwt/validator.h"
#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"

namespace brinmor::auth::http {

namespace phttp = platform::http;

namespace {

phttp::HandlerPtr WrapWith(std::shared_ptr<const http::Handler> handler, phttp::HandlerPtr next) {
  return handler->Wrap(std::move(next));
}

phttp::HandlerPtr WrapWithBearer(std::shared_ptr<const auth::http::jwt_middleware::Handler> handler, phttp::HandlerPtr next) {
  return handler->Wrap(std::move(next));
}

// Basic passwords and HMAC signatures (and what they guard) are readable on the way over plain
// HTTP; say so once at start unless the section says it is meant.
void WarnWhenInsecure(const common::httpserver::Server& server, const http::Handler& handler) {
  // Starts as true so that kinds other than basic and hmac give no warning.
  bool allowed = true;
  if (handler.Kind() == "basic") allowed = handler.Config.BasicAuthConfig.AllowInsecureHTTP;
  if (handler.Kind() == "hmac") allowed = handler.Config.HMACAuthConfig.AllowInsecureHTTP;
  if (allowed || !PlainHTTPBeyondLoopback(server.Settings())) return;
  server.Logger()
      .Warn()
      .Str("auth", handler.Kind())
      .Str("listen_address", server.Settings().ListenAddress)
      .Msg("authentication over plain HTTP on a non-loopback address: credentials cross the network in the clear "
           "(set allow-insecure-http: true if that is meant)");
}

// The paths come from the section, so one that cannot be routed fails the server instead of
// stopping the process; each is matched exactly as written, as the handler compares it.
Status AddLoginRoutes(common::httpserver::Server& server, const http::LoginRoutable& login) {
  // The login path is mounted unconditionally, whereas an empty callback or logout path means that
  // there is no such route.
  BRINMOR_TRY(server.AddPathHandler(login.LoginPath(), login.AuthStart()));
  if (!login.CallbackPath().empty()) BRINMOR_TRY(server.AddPathHandler(login.CallbackPath(), login.Callback()));
  if (!login.LogoutPath().empty()) BRINMOR_TRY(server.AddPathHandler(login.LogoutPath(), login.Logout()));
  return Ok();
}

asio::awaitable<Status> Apply(http::ServerConfig config, http::Options options, Context ctx,
                              std::shared_ptr<common::httpserver::Server> server) {
  // Both arguments are moved away here, so later steps read the settings through the handler, as
  // WarnWhenInsecure does with handler.Config.
  Result<std::unique_ptr<http::Handler>> built = co_await http::NewHandler(ctx, std::move(config), std::move(options));
  if (!built) {
    server->Logger().Error().Err(built.error()).Msg("error creating auth handler.");
    co_return Errorf("error creating auth handler: %w", built.error());
  }
  // Ownership becomes shared because the middleware bound below has to keep the handler after this
  // coroutine has ended.
  std::shared_ptr<const http::Handler> handler = std::move(*built);
  auto [login, has_login] = handler->LoginRoutes();
  if (has_login) {
    // Has to stay ahead of Use: a path that cannot be routed returns from here while no middleware
    // has been installed.
    Status added = AddLoginRoutes(*server, *login);
    if (!added) co_return Errorf("error adding auth routes: %w", added.error());
  }
  WarnWhenInsecure(*server, *handler);
  std::vector<common::httpserver::Middleware> middlewares;
  middlewares.emplace_back(std::bind_front(&WrapWith, handler));
  server->Use(std::move(middlewares));
  co_return Ok();
}

}  // namespace

Result<common::httpserver::Middleware> OAuth2ValidatorHandler(const std::vector<oidc::ValidatorConfig>& configs,
                                                     oidc::ValidatorOptions options) {
  std::vector<jwt::TokenValidatorPtr> validators;
  for (const oidc::ValidatorConfig& config : configs) {
    // The options are passed on without a move because each configuration in the loop needs them.
    BRINMOR_TRY_ASSIGN(auto validator, oidc::NewValidatorFromConfigWithOptions(config, options));
    validators.push_back(std::move(validator));
  }
  // The validators are combined into one, so a single bearer handler serves all the issuers.
  auto multi = std::make_shared<const jwt::MultiValidator>(std::move(validators));
  auth::http::jwt_middleware::Options jwt_options;
  jwt_options.RequireToken = true;
  std::shared_ptr<const auth::http::jwt_middleware::Handler> handler = auth::http::jwt_middleware::NewHandler(multi, "auth_token", jwt_options);
  return common::httpserver::Middleware(std::bind_front(&WrapWithBearer, handler));
}

Result<common::httpserver::Middleware> OAuth2ValidatorHandler(const std::vector<oidc::ValidatorConfig>& configs) {
  return OAuth2ValidatorHandler(configs, oidc::ValidatorOptions{});
}

ServerOption WithServerAuth(http::ServerConfig config, http::Options options) {
  // Both values are stored inside the option. Apply takes its parameters by value, so each call
  // through the option works on fresh copies, and the moves in Apply leave the stored ones intact.
  return std::bind_front(&Apply, std::move(config), std::move(options));
}

ServerOption WithServerAuth(http::ServerConfig config) { return WithServerAuth(std::move(config), http::Options{}); }

bool PlainHTTPBeyondLoopback(const common::httpserver::Config& config) {
  // With TLS the traffic is not plain HTTP, and an empty listen address is reported as false as
  // well.
  if (config.TLSConfig || config.ListenAddress.empty()) return false;
  auto hp = platform::net::SplitHostPort(config.ListenAddress);
  // An address that cannot be split into host and port counts as exposed, so doubt leads to the
  // warning and not to silence.
  if (!hp) return true;
  // The name is compared as text because the parse below accepts only literal addresses and
  // resolves nothing.
  if (hp->Host == "localhost") return false;
  auto ip = platform::net::IP::Parse(hp->Host);
  return !(ip && ip->IsLoopback());
}

}  // namespace brinmor::auth::http
