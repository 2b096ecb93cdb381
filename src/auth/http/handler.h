#pragma once

// Chooses and builds the one authentication middleware of an HTTP surface from its
// `authentication` section, with the login routes a browser sign-in needs.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "auth/http/basic_handler.h"
#include "auth/http/config.h"
#include "auth/http/github_authenticator.h"
#include "auth/http/hmac_handler.h"
#include "auth/jwt/validator.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http {

namespace asio = boost::asio;

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const = 0;
};

// The routes of a browser sign-in; only the OIDC cookie login has them.
class LoginRoutable {
 public:
  virtual ~LoginRoutable() = default;
  virtual platform::http::HandlerPtr AuthStart() const = 0;
  virtual platform::http::HandlerPtr Callback() const = 0;
  virtual std::string CallbackPath() const = 0;
  virtual std::string LoginPath() const = 0;
  virtual platform::http::HandlerPtr Logout() const = 0;
  virtual std::string LogoutPath() const = 0;
};

// What the code that builds a handler may add; nothing in the system sets these.
struct Options {
  basic::Options Basic;  // the login throttle's clock
  hmac::Options HMAC;    // the clock signatures are checked against
  // The GitHub API's base URL and client.
  github::Options GitHub;
  jwt::ValidatorOptions JWT;
  // The identity provider's client (discovery, key set, token requests).
  std::optional<platform::http::Client> OIDCClient;
};

class Handler final : public Middleware {
 public:
  // kind: the chosen section's name, empty for none; middleware: null for none.
  Handler(ServerConfig config, std::string kind, std::shared_ptr<const Middleware> middleware,
          std::shared_ptr<const LoginRoutable> login);

  // The chosen middleware's Wrap of next; next itself when none was chosen.
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const override;
  // The login routes, when the chosen middleware has them.
  std::pair<std::shared_ptr<const LoginRoutable>, bool> LoginRoutes() const;
  // "github", "basic", "hmac", "jwt", "oidc", or empty when the surface is open.
  const std::string& Kind() const { return kind_; }

  const ServerConfig Config;  // as given; only the chosen section is in use

 private:
  std::string kind_;
  std::shared_ptr<const Middleware> middleware_;
  std::shared_ptr<const LoginRoutable> login_;
};

// Builds the middleware that `type` names, or the first section set (github, basic, hmac, jwt,
// oidc); none set leaves the surface open. A section that cannot be built is an error.
asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config);
asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config, Options options);

}  // namespace brinmor::auth::http
