#pragma once

// GitHub token authentication of HTTP requests: "Bearer <token>" or "token <token>".

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "auth/http/github_authenticator.h"
#include "auth/http/github_config.h"
#include "common/acl/principal_acl.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http::github {

inline constexpr Sentinel ErrInvalidAuthHeader{"invalid auth header"};
inline constexpr Sentinel ErrInvalidAuthType{"invalid auth type"};

class Handler {
 public:
  // principals: the logins admitted after authentication.
  Handler(std::shared_ptr<const TokenAuthenticator> authenticator, common::acl::PrincipalACLConfig principals);

  // The context with the login as the authenticated principal and the user's information; a
  // login that the principal lists refuse fails with principal::ErrForbidden.
  asio::awaitable<Result<Context>> AuthRequest(platform::http::Request& r) const;
  // 401 "Unauthorized" for a credential that does not authenticate, 403 "Forbidden" for a login
  // that the principal lists refuse.
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

std::unique_ptr<Handler> NewHandler(ServerConfig config, Options options = {});

}  // namespace brinmor::auth::http::github
