/*
 * Turns the access and OIDC settings into a console login and mounts its routes. MountOIDCAuth
 * calls SetupOIDCAuth, which obtains the secret through SessionSecret and ResolveSessionSecret and
 * passes it to the OIDCService that builds the handler. A configuration that is not interactive is
 * no error: it travels up as an empty OIDCAuth and then as an empty middleware. No state is kept
 * here; the handler lives on through the shared pointers handed out.
 */
#include "agent/management/oidc_auth.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "agent/management/auth/resource.h"
#include "agent/management/identity_step.h"
#include "agent/management/server.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::agent::management {

namespace {

// A secret file is a few dozen bytes; anything this long is not one.
constexpr size_t kMaxSecretFileBytes = 64 << 10;

Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(Sprintf("open %s: %s", path, std::strerror(errno)));
  // One byte more than the limit, so that a file of exactly 65536 bytes can be told from a longer
  // one, without reading the rest of a huge file.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case here; only
  // bad() means a read error.
  if (in.bad()) return Error(Sprintf("read %s: %s", path, std::strerror(errno)));
  // Must come before the length check: uncut, the buffer is always 65537 long and every file would
  // be refused.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSecretFileBytes) return Error(Sprintf("%s is longer than %d bytes", path, kMaxSecretFileBytes));
  // Drops the newline an editor leaves at the end. A blank file gives an empty text and no error,
  // which ResolveSessionSecret treats as not configured.
  return std::string(TrimSpace(text));
}

}  // namespace

Result<std::shared_ptr<auth::Handler>> DefaultOIDCService::SetupOIDC(const brinmor::auth::oidc::ClientConfig& config,
                                                                     const platform::http::URL& base_url,
                                                                     std::string_view secret,
                                                                     auth::HandlerOptions options) const {
  Result<std::shared_ptr<auth::OIDCHandler>> handler = auth::NewOIDCHandler(base_url, std::move(options), config, client_);
  if (!handler) return Errorf("failed to create OIDC handler: %w", handler.error());
  // The cookie store and then the provider are set up on the new handler, and the first failure
  // returns, so callers never receive a half-configured one.
  if (Status stored = (*handler)->SetLoginCookieStore(secret); !stored)
    return Errorf("failed to configure session store: %w", stored.error());
  if (Status provided = (*handler)->SetLoginProvider(); !provided)
    return Errorf("failed to set login provider: %w", provided.error());
  return std::shared_ptr<auth::Handler>(std::move(*handler));
}

Result<std::string> SessionSecret(const AccessConfig& access) {
  if (access.SessionSecretFile.empty()) return access.SessionSecret.UnmaskedString();
  // Checked before the file is opened, so a conflict is reported even when the file is unreadable.
  if (!access.SessionSecret.UnmaskedString().empty())
    return Error("management.session-secret and management.session-secret-file are both set - set only one");
  Result<std::string> text = ReadSecretFile(access.SessionSecretFile);
  if (!text) return Errorf("could not read management.session-secret-file: %w", text.error());
  return text;
}

Result<std::string> ResolveSessionSecret(std::string_view text, const platform::log::Logger& logger) {
  if (!text.empty()) {
    if (Status valid = auth::ValidateSessionSecret(text); !valid) return Errorf("session-secret is invalid: %w", valid.error());
    return std::string(text);
  }
  // Each call draws a new secret, so a caller has to keep the result for as long as its sessions
  // should hold.
  Result<std::string> generated = auth::GenerateSessionSecret();
  if (!generated) return generated.error();
  logger.Warn().Msg(
      "management.session-secret is not configured: a random session secret has been generated; sessions will not "
      "survive restarts and cannot be shared across agent instances; set management.session-secret to a value of at "
      "least 32 bytes for production deployments");
  return generated;
}

Result<OIDCAuth> SetupOIDCAuth(uint16_t port, std::string_view console_prefix, const OIDCService& service,
                               const AccessConfig& access, const brinmor::auth::oidc::ClientConfig& config,
                               std::vector<std::string> allowed, const platform::log::Logger& logger) {
  // Machine identities cannot sign a browser in.
  if (!IsInteractiveOIDCType(config)) return OIDCAuth{};
  // Read only after the check above, so a machine identity never touches the secret file or
  // triggers the warning.
  BRINMOR_TRY_ASSIGN(std::string text, SessionSecret(access));
  Result<std::string> secret = ResolveSessionSecret(text, logger);
  if (!secret) return Errorf("failed to resolve session secret: %w", secret.error());
  Result<platform::http::URL> base_url = platform::http::URL::Parse(Sprintf("http://localhost:%d", port));
  if (!base_url) return Errorf("failed to build management base URL: %w", base_url.error());
  auth::HandlerOptions options;
  options.LoginPath = Sprintf("%v/login", "/auth");
  options.LoginCallback = Sprintf("%v/provider/openid-connect/callback", "/auth");
  options.HomePath = std::string(console_prefix);
  options.Allowed = std::move(allowed);
  // The secret is passed as a view of a local string, so an implementation must copy what it keeps
  // beyond the call.
  Result<std::shared_ptr<auth::Handler>> handler = service.SetupOIDC(config, *base_url, *secret, std::move(options));
  if (!handler) {
    logger.Error().Err(handler.error()).Msg("failed to set up OIDC auth");
    return handler.error();
  }
  OIDCAuth out;
  out.Handler = *handler;
  // The lambda holds its own reference, so the handler stays alive as long as the middleware does,
  // even after the OIDCAuth is gone.
  out.Middleware = [h = *handler](platform::http::HandlerPtr next) { return h->AuthMiddleware(std::move(next)); };
  return out;
}

Result<common::httpserver::Middleware> MountOIDCAuth(common::httpserver::Server& server, uint16_t port,
                                                     std::string_view console_prefix, const OIDCService& service,
                                                     const AccessConfig& access,
                                                     const brinmor::auth::oidc::ClientConfig& config,
                                                     std::vector<std::string> allowed,
                                                     const platform::log::Logger& logger) {
  BRINMOR_TRY_ASSIGN(OIDCAuth login,
                     SetupOIDCAuth(port, console_prefix, service, access, config, std::move(allowed), logger));
  // Without a handler nothing is mounted, and the caller has to test the middleware for empty
  // before using it.
  if (!login.Handler) return common::httpserver::Middleware();
  Result<std::shared_ptr<auth::Resource>> resource = auth::NewResource(login.Handler);
  if (!resource) return Errorf("failed to create auth resource: %w", resource.error());
  server.AddResource("/auth", std::move(*resource));
  // Only the routes are mounted here; putting the middleware in front of other resources is left
  // to the caller.
  return login.Middleware;
}

}  // namespace brinmor::agent::management
