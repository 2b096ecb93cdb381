#pragma once

#include <string>

#include "common/tlsconfig/client_config.h"
#include "common/util/masked_string.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::auth::oidc {

// Which identity provider, shared by the client's and the validator's configuration.
struct EndpointConfig {
  // "github", "githubactions", "keycloak", "flyio", "aws"; empty: a generic OpenID Connect issuer.
  std::string Type;
  // The issuer URL (generic, Fly.io, AWS), the Keycloak base URL, the GitHub base URL or the
  // GitHub Actions issuer.
  std::string URL;
  // Read for type "keycloak" only.
  std::string KeycloakRealm;

  static const platform::record::Record<EndpointConfig>& Fields();
};

// An identity provider as a client sees it.
struct ClientConfig : EndpointConfig {
  std::string ClientID;                     // the OAuth 2.0 client identifier
  common::util::MaskedString ClientSecret;  // empty: from ClientSecretFile, or a public client
  std::string ClientSecretFile;             // holds the secret instead; not with ClientSecret
  // Asked for by the machine-identity token sources.
  std::string Audience;
  std::string TokenFile;
  // The TLS of every request to the identity provider.
  common::tlsconfig::ClientConfig TLSClient;

  // "client-secret and client-secret-file are mutually exclusive".
  Status Validate() const;
  // The inline secret, or the trimmed content of the secret file, read afresh on every call.
  // Blocks while the file is read.
  Result<std::string> ResolveClientSecret() const;

  static const platform::record::Record<ClientConfig>& Fields();
};

}  // namespace brinmor::auth::oidc
