#pragma once

// Browser sign-in through an OpenID Connect provider, with the session kept in cookies: the
// login start, the provider's callback, the sign-out, and the guard of every other path, which
// refreshes the tokens when they run out and makes the ID token's subject the request's
// authenticated principal.

#include <memory>
#include <string>

#include "auth/http/oidc_middleware_config.h"
#include "auth/oidc/client.h"
#include "common/httpserver/resource.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http::oidc_middleware {

struct Options {
  // A request with a non-empty Authorization header passes the guard untouched: its bearer
  // token is for a later handler to check.
  bool BearerPassthrough = false;
};

class Handler {
 public:
  struct State;
  explicit Handler(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  const std::string& LoginPath() const;
  // The path of redirect-uri; empty when it does not parse.
  const std::string& CallbackPath() const;
  const std::string& LogoutPath() const;

  // Sends the browser to the provider (302) with a fresh state, nonce and PKCE challenge, which
  // the state cookie keeps for the callback.
  platform::http::HandlerPtr AuthStart() const;
  // Checks the state, redeems the code, checks the ID token with the nonce and writes the
  // session cookies; 302 to "/". Refusals are 400 and 500 plain-text answers.
  platform::http::HandlerPtr Callback() const;
  // Clears the session cookies; 302 to "/".
  platform::http::HandlerPtr Logout() const;

  // Lets the login, callback and logout paths through; every other request needs a session
  // whose ID token validates, else its cookies are cleared and it is sent to the login (303).
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;
  common::httpserver::Middleware Middleware() const;

 private:
  std::shared_ptr<const State> state_;
};

// Applies the defaults: login "/login", logout "/logout", the cookies' names, paths and
// lifetimes, and Secure on every cookie unless allow-insecure-cookies. Fails for a cookie
// secret shorter than 32 bytes.
Result<std::unique_ptr<Handler>> NewHandler(auth::oidc::ClientPtr client, OIDCConfig config, Options options);
Result<std::unique_ptr<Handler>> NewHandler(auth::oidc::ClientPtr client, OIDCConfig config);

}  // namespace brinmor::auth::http::oidc_middleware
