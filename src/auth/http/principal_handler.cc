/*
 * Puts an access check in front of another HTTP handler. Wrap binds Serve to a copy of the
 * settings; Serve asks AuthRequest, then either writes the refusal or passes the request on. The
 * name is taken from the request's context, so the step that authenticates the caller has to run
 * earlier in the chain.
 */
#include "auth/http/principal_handler.h"

#include <functional>

#include "auth/authctx.h"
#include "platform/base/format.h"

namespace brinmor::auth::http::principal {

namespace phttp = platform::http;

namespace {

asio::awaitable<void> Serve(std::shared_ptr<const Handler> handler, phttp::HandlerPtr next, phttp::ResponseWriter& w,
                            phttp::Request& r) {
  auto ctx = handler->AuthRequest(r);
  if (!ctx) {
    // Every error other than ErrUnauthorized becomes 403.
    const int status = ctx.error().Is(ErrUnauthorized) ? 401 : 403;
    co_return co_await phttp::WriteError(w, std::string(phttp::StatusText(status)), status);
  }
  phttp::Request inner = r.WithContext(*ctx);
  co_await next->ServeHTTP(w, inner);
}

}  // namespace

Result<Context> Handler::AuthRequest(const phttp::Request& r) const {
  // The flag decides, not the name: a present but empty name goes on to the list check.
  auto [name, present] = auth::AuthenticatedPrincipalFromContext(r.Context());
  if (!present) return Error(ErrUnauthorized);
  bool admitted = common::acl::IsPrincipalAuthorised(Config, name);
  // An explicit false with nobody listed means nobody, not everybody.
  if ((!Config.AllowList || Config.AllowList->empty()) && Config.AllowByDefault == false) admitted = false;
  if (!admitted) return Errorf("user %s: %w", name, Error(ErrForbidden));
  return r.Context();
}

phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  // The copy lets the returned handler outlive this object, as the one stored by Middleware does
  // too.
  return phttp::MakeHandler(std::bind_front(&Serve, std::make_shared<const Handler>(*this), std::move(next)));
}

common::httpserver::Middleware Handler::Middleware() const { return std::bind_front(&Handler::Wrap, Handler(*this)); }

std::unique_ptr<Handler> NewHandler(common::acl::PrincipalACLConfig config) {
  return std::make_unique<Handler>(std::move(config));
}

}  // namespace brinmor::auth::http::principal
