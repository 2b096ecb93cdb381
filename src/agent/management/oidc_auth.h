#pragma once

// The console login as the management server sets it up: the session secret from the
// management section, the handler from the console-login configuration, its routes at "/auth"
// and its middleware, which becomes the access gate.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/management/auth/oidc_handler.h"
#include "auth/oidc/client.h"
#include "auth/oidc/config.h"
#include "common/httpserver/resource.h"
#include "common/httpserver/server.h"
#include "platform/base/result.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"

namespace brinmor::agent::management {

struct AccessConfig;

// Builds the console login's handler.
class OIDCService {
 public:
  virtual ~OIDCService() = default;
  virtual Result<std::shared_ptr<auth::Handler>> SetupOIDC(const brinmor::auth::oidc::ClientConfig& config,
                                                           const platform::http::URL& base_url,
                                                           std::string_view secret,
                                                           auth::HandlerOptions options) const = 0;
};

// NewOIDCHandler, then the session store keyed by the secret, then the login provider.
class DefaultOIDCService final : public OIDCService {
 public:
  // client reaches the OIDC client (tests pass a loopback HTTP client); the default is the
  // configuration's own.
  explicit DefaultOIDCService(brinmor::auth::oidc::ClientOptions client = {}) : client_(std::move(client)) {}
  Result<std::shared_ptr<auth::Handler>> SetupOIDC(const brinmor::auth::oidc::ClientConfig& config,
                                                   const platform::http::URL& base_url, std::string_view secret,
                                                   auth::HandlerOptions options) const override;

 private:
  brinmor::auth::oidc::ClientOptions client_;
};

// What the console login set up; both empty when none is configured.
struct OIDCAuth {
  std::shared_ptr<auth::Handler> Handler;
  common::httpserver::Middleware Middleware;
};

// The secret text of the management section: session-secret, or the trimmed content of
// session-secret-file; refuses both set. Blocks while the file is read.
Result<std::string> SessionSecret(const AccessConfig& access);
// A secret of 32 bytes or more as it is; an empty text a random one, with a warning that
// sessions end with the process; a shorter one "session-secret is invalid: %w".
Result<std::string> ResolveSessionSecret(std::string_view text, const platform::log::Logger& logger);

// Nothing for a zero or a machine-identity console-login configuration; else the handler for
// "http://localhost:<port>" with the login page, callback and home paths under "/auth" and the
// console prefix, and the middleware that passes requests through its AuthMiddleware.
Result<OIDCAuth> SetupOIDCAuth(uint16_t port, std::string_view console_prefix, const OIDCService& service,
                               const AccessConfig& access, const brinmor::auth::oidc::ClientConfig& config,
                               std::vector<std::string> allowed, const platform::log::Logger& logger);

// SetupOIDCAuth, and when it makes a handler its routes mounted at "/auth" without the gate;
// "failed to create auth resource: %w". Returns the middleware (empty: no console login).
Result<common::httpserver::Middleware> MountOIDCAuth(common::httpserver::Server& server, uint16_t port,
                                                     std::string_view console_prefix, const OIDCService& service,
                                                     const AccessConfig& access,
                                                     const brinmor::auth::oidc::ClientConfig& config,
                                                     std::vector<std::string> allowed,
                                                     const platform::log::Logger& logger);

}  // namespace brinmor::agent::management
