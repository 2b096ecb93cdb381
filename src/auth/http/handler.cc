/*
 * Builds the one authentication middleware that an `authentication` section asks for. NewHandler
 * settles the kind, BuildByType hands it to the matching builder, and the result comes back as a
 * Built, whose parts the Handler keeps and forwards to. A builder's error is returned from
 * NewHandler, so a section that cannot be built yields no Handler at all. A section with nothing
 * set yields a Handler without middleware, which passes requests through.
 */
#include "auth/http/handler.h"

#include <nlohmann/json.hpp>  // the jwt section's claim predicates

#include "auth/http/github_handler.h"
#include "auth/http/jwt_middleware_handler.h"
#include "auth/http/oidc_middleware_handler.h"
#include "auth/oidc/client.h"
#include "platform/base/format.h"
#include "platform/http/url.h"
#include "platform/record/zero.h"

namespace brinmor::auth::http {

namespace phttp = platform::http;

namespace {

// Any authenticator with a Wrap, as a Middleware.
template <class T>
class Adapter final : public Middleware {
 public:
  explicit Adapter(std::unique_ptr<T> inner) : inner_(std::move(inner)) {}
  phttp::HandlerPtr Wrap(phttp::HandlerPtr next) const override { return inner_->Wrap(std::move(next)); }

 private:
  std::unique_ptr<T> inner_;
};

// Deduces T from the pointer, so that a builder need not name its handler's type.
template <class T>
std::shared_ptr<const Middleware> Adapt(std::unique_ptr<T> inner) {
  return std::make_shared<const Adapter<T>>(std::move(inner));
}

// Login is null for every kind but oidc, where both pointers refer to the same object.
struct Built {
  std::shared_ptr<const http::Middleware> Middleware;
  std::shared_ptr<const LoginRoutable> Login;
};

Result<Built> BuildJWT(const ServerConfig& config, const Options& options) {
  // A validator error returns from here, so no middleware is made for a section whose tokens could
  // not be validated.
  BRINMOR_TRY_ASSIGN(auto validator, jwt::NewValidatorFromConfigWithOptions(&config.JWTAuthConfig, options.JWT));
  auth::http::jwt_middleware::Options jwt_options;
  jwt_options.RequireToken = true;
  return Built{Adapt(auth::http::jwt_middleware::NewHandler(std::move(validator), "auth_token", jwt_options)), nullptr};
}

Result<Built> BuildHMAC(const ServerConfig& config, const Options& options) {
  BRINMOR_TRY_ASSIGN(auto handler, hmac::NewHandler(config.HMACAuthConfig, options.HMAC));
  return Built{Adapt(std::move(handler)), nullptr};
}

// Nothing is awaited here, so GitHub is not contacted: a wrong client secret shows up when the
// first token is checked and not at start-up.
Result<Built> BuildGitHub(const ServerConfig& config, const Options& options) {
  return Built{Adapt(github::NewHandler(config.GitHubAuthConfig, options.GitHub)), nullptr};
}

// The cookie login as a middleware with login routes.
class CookieLogin final : public Middleware, public LoginRoutable {
 public:
  explicit CookieLogin(std::unique_ptr<auth::http::oidc_middleware::Handler> inner) : inner_(std::move(inner)) {}
  phttp::HandlerPtr Wrap(phttp::HandlerPtr next) const override { return inner_->Wrap(std::move(next)); }
  phttp::HandlerPtr AuthStart() const override { return inner_->AuthStart(); }
  phttp::HandlerPtr Callback() const override { return inner_->Callback(); }
  std::string CallbackPath() const override { return inner_->CallbackPath(); }
  std::string LoginPath() const override { return inner_->LoginPath(); }
  phttp::HandlerPtr Logout() const override { return inner_->Logout(); }
  std::string LogoutPath() const override { return inner_->LogoutPath(); }

 private:
  std::unique_ptr<auth::http::oidc_middleware::Handler> inner_;
};

// Run before the login handler is built, so a bad value stops the start and not a user's login. An
// unset URI gets its own message; one that does not parse and one without a path share the other.
Status CheckRedirectURI(const std::string& uri) {
  if (uri.empty()) return Error("oidc auth: redirect-uri is required to complete a login");
  auto parsed = phttp::URL::Parse(uri);
  if (!parsed || parsed->Path.empty()) return Errorf("oidc auth: redirect-uri %q must be a valid absolute URL with a path", uri);
  return {};
}

Result<Built> BuildCookieLogin(oidc::ClientPtr client, const OIDCServerConfig& config) {
  BRINMOR_TRY(CheckRedirectURI(config.RedirectURI));
  BRINMOR_TRY_ASSIGN(auto handler, auth::http::oidc_middleware::NewHandler(std::move(client), config));
  auto login = std::make_shared<const CookieLogin>(std::move(handler));
  // One object behind both pointers, so the middleware and the login routes work on the same inner
  // handler.
  return Built{login, login};
}

// Config is taken by value because the coroutine suspends while the client is made and still needs
// it afterwards.
asio::awaitable<Result<Built>> BuildOIDC(Context ctx, ServerConfig config, Options options) {
  oidc::ClientOptions client_options;
  client_options.HTTP = options.OIDCClient;
  // Binds to the client part of the section without copying. It stays valid across the co_await
  // because `config` lives in this coroutine's frame.
  const oidc::ClientConfig& client_config = config.OIDCAuthConfig;
  Result<oidc::ClientPtr> client = co_await oidc::NewClientFromConfig(ctx, client_config, client_options);
  if (!client) co_return client.error();
  co_return BuildCookieLogin(std::move(*client), config.OIDCAuthConfig);
}

// The comparison is exact, so "JWT" ends in the unknown-type error. The type is not matched
// against the sections: "basic" goes to the basic builder even when its section is empty.
asio::awaitable<Result<Built>> BuildByType(Context ctx, ServerConfig config, Options options, std::string type) {
  if (type == "jwt") co_return BuildJWT(config, options);
  if (type == "hmac") co_return BuildHMAC(config, options);
  if (type == "oidc") {
    Result<Built> built = co_await BuildOIDC(ctx, config, options);
    co_return built;
  }
  if (type == "basic") {
    Result<std::unique_ptr<basic::Handler>> handler = co_await basic::NewHandler(ctx, config.BasicAuthConfig, options.Basic);
    if (!handler) co_return handler.error();
    co_return Built{Adapt(std::move(*handler)), nullptr};
  }
  if (type == "github") co_return BuildGitHub(config, options);
  co_return Errorf("unknown auth type %q — use one of: github, basic, hmac, jwt, oidc", type);
}

// The first section set, in the order of precedence; empty when none is.
std::string FirstSectionSet(const ServerConfig& c) {
  using platform::record::IsZero;
  // The order of these tests is the documented precedence. With both `basic` and `jwt` filled in
  // and no type, the answer is "basic" and the other section goes unused, so reordering them would
  // switch the authentication of existing configurations.
  if (!IsZero(c.GitHubAuthConfig)) return "github";
  if (!IsZero(c.BasicAuthConfig)) return "basic";
  if (!IsZero(c.HMACAuthConfig)) return "hmac";
  if (!IsZero(c.JWTAuthConfig)) return "jwt";
  if (!IsZero(c.OIDCAuthConfig)) return "oidc";
  return "";
}

}  // namespace

Handler::Handler(ServerConfig config, std::string kind, std::shared_ptr<const Middleware> middleware,
                 std::shared_ptr<const LoginRoutable> login)
    : Config(std::move(config)), kind_(std::move(kind)), middleware_(std::move(middleware)), login_(std::move(login)) {}

phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  // Returns `next` itself, so a surface with no section set serves every request without
  // authentication.
  if (!middleware_) return next;
  return middleware_->Wrap(std::move(next));
}

// The flag mirrors whether the pointer is set, so a caller can decide on mounting login routes
// without testing the pointer.
std::pair<std::shared_ptr<const LoginRoutable>, bool> Handler::LoginRoutes() const { return {login_, login_ != nullptr}; }

asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config, Options options) {
  // An explicit type beats the precedence and can pick one of several filled sections.
  std::string kind = config.Type.empty() ? FirstSectionSet(config) : config.Type;
  // Reached when the type is empty and no section is set; a mistyped type goes on to BuildByType
  // and fails there.
  if (kind.empty()) co_return std::make_unique<Handler>(std::move(config), "", nullptr, nullptr);
  // Config and kind are passed as copies because both are moved into the Handler below.
  Result<Built> built = co_await BuildByType(ctx, config, std::move(options), kind);
  if (!built) co_return built.error();
  co_return std::make_unique<Handler>(std::move(config), std::move(kind), std::move(built->Middleware),
                                      std::move(built->Login));
}

// Not a coroutine itself: it returns the other overload's awaitable. That overload takes its
// arguments by value, so they live in its frame after this function has returned.
asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config) {
  return NewHandler(std::move(ctx), std::move(config), Options{});
}

}  // namespace brinmor::auth::http
