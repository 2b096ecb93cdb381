/*
 * Turns the Authorization header of a request into an authenticated context. Authenticate does the
 * work in order: it extracts the token, has the TokenAuthenticator resolve it to a user, adds
 * login and profile to the context and lets the principal lists decide last. AuthRequest and Wrap
 * run this same function over the same State, so they cannot disagree; Wrap also turns an error
 * into a status through WriteFailure.
 */
#include "auth/http/github_handler.h"

#include <functional>

#include "auth/authctx.h"
#include "auth/http/authmw.h"
#include "auth/http/principal_handler.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/log/logger.h"

namespace brinmor::auth::http::github {

namespace phttp = platform::http;

// Held by shared_ptr to const: a wrapped handler binds its own reference, so it keeps working
// after the Handler that made it is gone.
struct Handler::State {
  std::shared_ptr<const TokenAuthenticator> Authenticator;
  auth::http::principal::Handler Principals;
};

namespace {

// The token of "<scheme> <token>", split at every single space.
Result<std::string> TokenOf(std::string_view header) {
  // Exactly one space is accepted. "Bearer  abc" and "Bearer abc x" both have a second one and
  // fail, as does an empty header, which has none.
  size_t space = header.find(' ');
  if (space == std::string_view::npos || header.find(' ', space + 1) != std::string_view::npos)
    return Error(ErrInvalidAuthHeader);
  // The scheme alone is lowered, so "BEARER" matches; the token keeps its case.
  const std::string scheme = ToLower(header.substr(0, space));
  if (scheme != "bearer" && scheme != "token") return Error(ErrInvalidAuthType);
  return std::string(header.substr(space + 1));
}

asio::awaitable<Result<Context>> Authenticate(std::shared_ptr<const Handler::State> state, phttp::Request& r) {
  BRINMOR_CO_TRY_ASSIGN(std::string token, TokenOf(r.Header.Get("Authorization")));
  Result<GitHubUserInfo> user = co_await state->Authenticator->AuthenticateToken(r.Context(), std::move(token));
  if (!user) co_return Errorf("failed to authenticate token: %w", user.error());
  Context ctx = auth::ContextWithAuthenticatedPrincipal(r.Context(), user->Login);
  ctx = auth::NewContextWithGitHubUserInfo(ctx, std::make_shared<const GitHubUserInfo>(*user));
  // Written before the principal lists are consulted, so a login that is then refused with 403
  // leaves this line too. The token is not among the fields.
  platform::log::FromContext(r.Context())
      .Debug()
      .Str("principal", user->Login)
      .Str("email", user->PrimaryEmail)
      .Str("company", user->Company)
      .Msg("authn");
  // The lists must see the new context, since the login they judge is not in the original request.
  co_return state->Principals.AuthRequest(r.WithContext(ctx));
}

asio::awaitable<void> WriteFailure(phttp::ResponseWriter& w, phttp::Request&, Error err) {
  // Every error but ErrForbidden becomes 401, and its cause is not sent to the client.
  co_await auth::http::WriteStatus(w, err.Is(auth::http::principal::ErrForbidden) ? 403 : 401);
}

}  // namespace

Handler::Handler(std::shared_ptr<const TokenAuthenticator> authenticator, common::acl::PrincipalACLConfig principals)
    : state_(std::make_shared<const State>(State{std::move(authenticator), auth::http::principal::Handler(std::move(principals))})) {}

asio::awaitable<Result<Context>> Handler::AuthRequest(phttp::Request& r) const { return Authenticate(state_, r); }

phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  return auth::http::Wrap(std::bind_front(&Authenticate, state_), &WriteFailure, std::move(next));
}

std::unique_ptr<Handler> NewHandler(ServerConfig config, Options options) {
  // Copied out first because the next line moves the whole config away.
  common::acl::PrincipalACLConfig principals = config.PrincipalACLConfig;
  std::shared_ptr<const TokenAuthenticator> authenticator = NewGitHubAuthenticator(std::move(config), std::move(options));
  return std::make_unique<Handler>(std::move(authenticator), std::move(principals));
}

}  // namespace brinmor::auth::http::github
