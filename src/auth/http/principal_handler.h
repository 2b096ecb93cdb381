#pragma once

// Admits or refuses an authenticated principal by allow and deny lists.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/acl/principal_acl.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace brinmor::auth::http::principal {

namespace asio = boost::asio;

inline constexpr Sentinel ErrUnauthorized{"unauthorized"};
inline constexpr Sentinel ErrForbidden{"forbidden"};

class Handler {
 public:
  explicit Handler(common::acl::PrincipalACLConfig config) : Config(std::move(config)) {}

  // The context for the next handler, or ErrUnauthorized without an authenticated principal,
  // or "user <name>: forbidden". A name passes when the allow list is empty or holds it and the
  // deny list does not; an explicit allow-by-default false with an empty allow list passes nobody.
  Result<Context> AuthRequest(const platform::http::Request& r) const;
  // Answers 401 or 403 in plain text when AuthRequest refuses.
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;
  common::httpserver::Middleware Middleware() const;

  const common::acl::PrincipalACLConfig Config;  // the allow and deny lists of principal names
};

std::unique_ptr<Handler> NewHandler(common::acl::PrincipalACLConfig config);

}  // namespace brinmor::auth::http::principal
