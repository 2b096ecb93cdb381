#pragma once

// The bearer-token middleware: a token from the Authorization header (or a cookie), validated,
// and the caller's identity left in the request context.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "auth/jwt/validator.h"
#include "common/httpserver/resource.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http::jwt_middleware {

namespace asio = boost::asio;

struct Options {
  // Refuse requests that carry no token; else they pass with no identity.
  bool RequireToken = false;
};

class Handler {
 public:
  Handler(auth::jwt::TokenValidatorPtr validator, std::string cookie_name, Options options = {});

  // Every refusal is 401 {"error":"unauthorized"}; the cause goes to the request's log only.
  // The header must be absent, or be one "Bearer <token>" (the scheme in any case); a "DPoP"
  // token is refused, since its proof is not checked. The cookie is read only without a header.
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;
  // Wrap as a middleware of a chain.
  common::httpserver::Middleware Middleware() const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

std::unique_ptr<Handler> NewHandler(auth::jwt::TokenValidatorPtr validator, std::string cookie_name,
                                    Options options = {});

}  // namespace brinmor::auth::http::jwt_middleware
