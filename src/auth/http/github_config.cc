/*
 * Maps the keys of a `github` section to ServerConfig, through one table that is built on the
 * first call and shared afterwards.
 */
#include "auth/http/github_config.h"

namespace brinmor::auth::http::github {

namespace record = platform::record;

const record::Record<ServerConfig>& ServerConfig::Fields() {
  // Secret() belongs to client-secret alone and must stay with it if entries are reordered; an
  // OAuth client ID is a public identifier.
  static const auto fields =
      record::Record<ServerConfig>()
          .Field(BRINMOR_FIELD(AllowInsecureHTTP), "allow-insecure-http").Doc("serve over plain HTTP on a public address without a warning")
          .Field(BRINMOR_FIELD(ClientID), "client-id").Doc("the GitHub OAuth application's client id")
          .Field(BRINMOR_FIELD(ClientSecret), "client-secret").Secret().Doc("the GitHub OAuth application's client secret")
          .Field(BRINMOR_FIELD(ConfigFile), "config-file").Doc("configuration file")
          .Field(BRINMOR_FIELD(PrincipalACLConfig), "principals").Doc("GitHub logins allowed and denied");
  return fields;
}

}  // namespace brinmor::auth::http::github
