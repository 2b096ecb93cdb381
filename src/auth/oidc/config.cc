/*
 * Maps the identity-provider settings to their configuration keys and finds the client secret. The
 * client's record takes in the endpoint's fields at the same level, so one flat section describes
 * both. ResolveClientSecret checks the settings with Validate first and only then chooses between
 * the inline value and the file.
 */
#include "auth/oidc/config.h"

#include <fstream>
#include <sstream>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include <cerrno>
#include <cstring>

namespace brinmor::auth::oidc {

namespace record = platform::record;

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid; the initialisation of a static local is thread-safe.
const record::Record<EndpointConfig>& EndpointConfig::Fields() {
  static const auto fields =
      record::Record<EndpointConfig>()
          .Field(BRINMOR_FIELD(Type), "type")
          .Doc("identity provider kind: github, githubactions, keycloak, flyio, aws; empty for an OpenID Connect issuer")
          .Field(BRINMOR_FIELD(URL), "url")
          .Doc("issuer URL, Keycloak or GitHub base URL, or GitHub Actions issuer")
          .Field(BRINMOR_FIELD(KeycloakRealm), "keycloak-realm")
          .Doc("the realm, for type keycloak");
  return fields;
}

namespace {

// Refers to a record as its own EndpointConfig base. Together with Squash below, this puts "type",
// "url" and "keycloak-realm" beside "client-id" and not in a nested section.
auto EmbeddedEndpoint() {
  return record::internal::MakeFieldRef("EndpointConfig", [](auto& r) -> EndpointConfig& { return r; });
}

}  // namespace

const record::Record<ClientConfig>& ClientConfig::Fields() {
  static const auto fields =
      record::Record<ClientConfig>()
          .Field(EmbeddedEndpoint()).Squash()
          .Field(BRINMOR_FIELD(ClientID), "client-id").Doc("OAuth 2.0 client identifier")
          .Field(BRINMOR_FIELD(ClientSecret), "client-secret").Secret().Doc("client secret")
          .Field(BRINMOR_FIELD(ClientSecretFile), "client-secret-file").Doc("file that holds the client secret")
          .Field(BRINMOR_FIELD(Audience), "audience").Doc("audience asked for by machine-identity tokens")
          .Field(BRINMOR_FIELD(TokenFile), "token-file").Doc("file that keeps the signed-in token")
          .Field(BRINMOR_FIELD(TLSClient), "tls-client").Doc("TLS of the requests to the identity provider");
  return fields;
}

Status ClientConfig::Validate() const {
  // Neither setting is required: with both empty the configuration is valid and the secret
  // resolves to an empty string.
  if (!ClientSecret.UnmaskedString().empty() && !ClientSecretFile.empty())
    return Error("client-secret and client-secret-file are mutually exclusive");
  return {};
}

Result<std::string> ClientConfig::ResolveClientSecret() const {
  BRINMOR_TRY(Validate());
  if (ClientSecretFile.empty()) return ClientSecret.UnmaskedString();
  std::ifstream in(ClientSecretFile, std::ios::binary);
  if (!in) return Errorf("reading client-secret-file: %w", Error(Sprintf("open %s: %s", ClientSecretFile, std::strerror(errno))));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errorf("reading client-secret-file: %w", Error(Sprintf("read %s: %s", ClientSecretFile, std::strerror(errno))));
  std::string secret(TrimSpace(text.str()));
  // A file that was named but holds nothing is an error; returning the empty string would look the
  // same as having no secret configured.
  if (secret.empty()) return Errorf("client-secret-file %q is empty", ClientSecretFile);
  return secret;
}

}  // namespace brinmor::auth::oidc
