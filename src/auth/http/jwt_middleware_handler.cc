/*
 * Checks the bearer token of a request before the next handler runs and puts what the token says
 * into the context that handler sees. Serve does the work: it takes the token from the header, or
 * from the cookie when there is no header, has the validator check it, and adds entries to a new
 * context step by step. A refusal goes through Refuse, and next is then not called. Handlers made
 * by Wrap share one read-only State, so they may outlive the Handler that made them.
 */
#include "auth/http/jwt_middleware_handler.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "auth/authctx.h"
#include "auth/jwt/claims.h"
#include "common/httpserver/response.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/jose/jwt.h"
#include "platform/log/logger.h"

namespace brinmor::auth::http::jwt_middleware {

namespace phttp = platform::http;
namespace jose = platform::jose;
namespace json = common::httpserver;

struct Handler::State {
  auth::jwt::TokenValidatorPtr Validator;
  std::string CookieName;
  jwt_middleware::Options Options;
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Splits on runs of spaces and tabs and yields no empty fields: "bearer    abc" gives "bearer" and
// "abc", and a blank string gives none. The views point into s, so its storage must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The token of the Authorization header; empty without a header.
Result<std::string> TokenFromHeader(const phttp::Request& r) {
  std::vector<std::string> values = r.Header.Values("Authorization");
  if (values.empty()) return std::string();
  if (values.size() > 1) return Error("more than one Authorization header");
  auto fields = Fields(values[0]);
  if (fields.size() != 2) return Error("authorization header format must be Bearer {token}");
  if (EqualFold(fields[0], "dpop")) return Error("DPoP tokens are not accepted: their proof is not checked");
  if (!EqualFold(fields[0], "bearer")) return Error("authorization header format must be Bearer {token}");
  return std::string(fields[1]);
}

// The value of the named cookie, or empty.
std::string CookieValue(const phttp::Request& r, std::string_view name) {
  for (const std::string& line : r.Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      // The npos case needs its own branch: semi + 1 would wrap to 0 and the loop would read the
      // same text for ever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

asio::awaitable<void> Refuse(phttp::ResponseWriter& w, phttp::Request& r, Error err) {
  co_await json::NewResponseFromRequest(w, r).Unauthorized(json::LogErr(std::move(err)));
}

// state and next are taken by value so that the coroutine frame keeps them alive across each
// co_await; w and r are references and must outlive the call.
asio::awaitable<void> Serve(std::shared_ptr<const Handler::State> state, phttp::HandlerPtr next,
                            phttp::ResponseWriter& w, phttp::Request& r) {
  auto token = TokenFromHeader(r);
  if (!token) co_return co_await Refuse(w, r, token.error());
  if (token->empty() && !r.Header.Has("Authorization") && !state->CookieName.empty())
    *token = CookieValue(r, state->CookieName);
  if (token->empty()) {
    if (state->Options.RequireToken) co_return co_await Refuse(w, r, Error("no token provided"));
    co_return co_await next->ServeHTTP(w, r);
  }

  // From here a token is present, so a failed validation is refused even when RequireToken is
  // false.
  auto claims = co_await state->Validator->ValidateToken(r.Context(), *token);
  if (!claims) co_return co_await Refuse(w, r, claims.error());

  Context ctx = jose::ContextWithValidatedToken(r.Context(), *claims);
  // The pointer form of any_cast gives null instead of throwing when the validator returned
  // another type; the request then goes on with the token entry alone.
  if (auto* validated = std::any_cast<jose::ValidatedClaimsPtr>(&*claims); validated && *validated) {
    const auto& registered = (*validated)->RegisteredClaims;
    if (!registered.Subject.empty()) {
      ctx = auth::ContextWithAuthenticatedPrincipal(ctx, registered.Subject);
      ctx = auth::ContextWithAuthenticatedRegisteredClaims(ctx, registered);
    }
    auto custom = auth::jwt::ResolveCustomClaimsMap(*validated, *token);
    // Custom claims that cannot be resolved are logged and left out; the request goes on, since
    // the token has already been validated.
    if (!custom) {
      platform::log::FromContext(r.Context()).Debug().Err(custom.error()).Msg("unable to resolve authenticated custom claims");
    } else if (*custom && (*custom)->is_object() && !(*custom)->empty()) {
      ctx = auth::ContextWithAuthenticatedCustomClaims(ctx, std::move(**custom));
    }
  }
  phttp::Request inner = r.WithContext(ctx);
  co_await next->ServeHTTP(w, inner);
}

}  // namespace

Handler::Handler(auth::jwt::TokenValidatorPtr validator, std::string cookie_name, Options options)
    : state_(std::make_shared<const State>(State{std::move(validator), std::move(cookie_name), options})) {}

phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  return phttp::MakeHandler(std::bind_front(&Serve, state_, std::move(next)));
}

common::httpserver::Middleware Handler::Middleware() const {
  // Binds a copy of this Handler, which shares state_, so the middleware does not depend on the
  // lifetime of the original.
  return std::bind_front(&Handler::Wrap, Handler(*this));
}

std::unique_ptr<Handler> NewHandler(auth::jwt::TokenValidatorPtr validator, std::string cookie_name, Options options) {
  return std::make_unique<Handler>(std::move(validator), std::move(cookie_name), options);
}

}  // namespace brinmor::auth::http::jwt_middleware
