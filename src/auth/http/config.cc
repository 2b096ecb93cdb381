/*
 * Builds the tables through which the record layer maps the `authentication` section, and the
 * `oidc` part inside it, to their structs. Each table is a function-local static: the first call
 * builds it and later calls hand out the same object by reference.
 */
#include "auth/http/config.h"

#include <nlohmann/json.hpp>  // the jwt section's claim predicates

namespace brinmor::auth::http {

namespace record = platform::record;

namespace {

// ClientConfig is a base class and not a member, so no member pointer can name it. The lambda's
// return type does the upcast, and because it returns a reference, writes reach the record itself
// and not a copy.
auto EmbeddedClient() {
  return record::internal::MakeFieldRef("ClientConfig", [](auto& r) -> oidc::ClientConfig& { return r; });
}

auto EmbeddedLogin() {
  return record::internal::MakeFieldRef("OIDCConfig", [](auto& r) -> auth::http::oidc_middleware::OIDCConfig& { return r; });
}

}  // namespace

const record::Record<OIDCServerConfig>& OIDCServerConfig::Fields() {
  // Each base is followed by its own Squash(), since both share the one level of the `oidc`
  // section.
  static const auto fields = record::Record<OIDCServerConfig>().Field(EmbeddedClient()).Squash().Field(EmbeddedLogin()).Squash();
  return fields;
}

const record::Record<ServerConfig>& ServerConfig::Fields() {
  static const auto fields =
      record::Record<ServerConfig>()
          .Field(BRINMOR_FIELD(Type), "type").Doc("github, basic, hmac, jwt or oidc; empty: the first section set")
          .Field(BRINMOR_FIELD(BasicAuthConfig), "basic").Doc("HTTP Basic users and their throttle")
          .Field(BRINMOR_FIELD(GitHubAuthConfig), "github").Doc("GitHub tokens of an OAuth application")
          .Field(BRINMOR_FIELD(HMACAuthConfig), "hmac").Doc("requests signed with a shared key")
          .Field(BRINMOR_FIELD(JWTAuthConfig), "jwt").Doc("bearer JWTs of an issuer")
          .Field(BRINMOR_FIELD(OIDCAuthConfig), "oidc").Doc("browser login through an OpenID Connect provider")
          .Field(BRINMOR_FIELD(Providers), "providers").Doc("provider names");
  return fields;
}

}  // namespace brinmor::auth::http
