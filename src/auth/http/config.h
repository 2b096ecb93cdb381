#pragma once

#include <string>
#include <vector>

#include "auth/http/basic_config.h"
#include "auth/http/github_config.h"
#include "auth/http/hmac_config.h"
#include "auth/http/oidc_middleware_config.h"
#include "auth/jwt/validator.h"
#include "auth/oidc/config.h"
#include "platform/record/record.h"

namespace brinmor::auth::http {

// The identity provider and the browser login of an `oidc` section, with their keys side by
// side.
struct OIDCServerConfig : oidc::ClientConfig, auth::http::oidc_middleware::OIDCConfig {
  static const platform::record::Record<OIDCServerConfig>& Fields();
};

// An `authentication` section: at most one kind of authentication for an HTTP surface.
struct ServerConfig {
  // "github", "basic", "hmac", "jwt" or "oidc"; empty: the first section that is set, in that
  // order.
  std::string Type = {};
  basic::ServerConfig BasicAuthConfig = {};
  github::ServerConfig GitHubAuthConfig = {};
  hmac::ServerConfig HMACAuthConfig = {};
  jwt::ValidatorConfig JWTAuthConfig = {};
  OIDCServerConfig OIDCAuthConfig = {};
  // Carried for the configuration's readers.
  std::vector<std::string> Providers = {};

  static const platform::record::Record<ServerConfig>& Fields();
};

}  // namespace brinmor::auth::http
