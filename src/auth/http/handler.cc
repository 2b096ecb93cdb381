#include "auth/http/handler.h"

#include <nlohmann/json.hpp>  // the jwt section's claim predicates

#include "auth/http/github/handler.h"
#include "auth/http/middleware/jwt/handler.h"
#include "platform/base/format.h"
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

template <class T>
std::shared_ptr<const Middleware> Adapt(std::unique_ptr<T> inner) {
  return std::make_shared<const Adapter<T>>(std::move(inner));
}

struct Built {
  std::shared_ptr<const Middleware> middleware;
  std::shared_ptr<const LoginRoutable> login;
};

Result<Built> BuildJWT(const ServerConfig& config, const Options& options) {
  BRINMOR_TRY_ASSIGN(auto validator, jwt::NewValidatorFromConfigWithOptions(&config.JWTAuthConfig, options.JWT));
  middleware::jwt::Options jwt_options;
  jwt_options.RequireToken = true;
  return Built{Adapt(middleware::jwt::NewHandler(std::move(validator), "auth_token", jwt_options)), nullptr};
}

Result<Built> BuildHMAC(const ServerConfig& config, const Options& options) {
  BRINMOR_TRY_ASSIGN(auto handler, hmac::NewHandler(config.HMACAuthConfig, options.HMAC));
  return Built{Adapt(std::move(handler)), nullptr};
}

Result<Built> BuildGitHub(const ServerConfig& config, const Options& options) {
  return Built{Adapt(github::NewHandler(config.GitHubAuthConfig, options.GitHub)), nullptr};
}

asio::awaitable<Result<Built>> BuildOIDC(Context, ServerConfig, Options) {
  co_return Error("oidc auth: the cookie login is not available in this build");
}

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
  if (!middleware_) return next;
  return middleware_->Wrap(std::move(next));
}

std::pair<std::shared_ptr<const LoginRoutable>, bool> Handler::LoginRoutes() const { return {login_, login_ != nullptr}; }

asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config, Options options) {
  std::string kind = config.Type.empty() ? FirstSectionSet(config) : config.Type;
  if (kind.empty()) co_return std::make_unique<Handler>(std::move(config), "", nullptr, nullptr);
  Result<Built> built = co_await BuildByType(ctx, config, std::move(options), kind);
  if (!built) co_return built.error();
  co_return std::make_unique<Handler>(std::move(config), std::move(kind), std::move(built->middleware),
                                      std::move(built->login));
}

asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config) {
  return NewHandler(std::move(ctx), std::move(config), Options{});
}

}  // namespace brinmor::auth::http
