#pragma once

// OpenID Connect Discovery 1.0: the provider's metadata document.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/oauth2/client.h"

namespace brinmor::platform::oauth2 {

// The members of the discovery document that clients use. Members not listed are ignored; a
// listed member of the wrong JSON type fails the decoding.
struct ProviderMetadata {
  std::string Issuer;  // "issuer": the "iss" of the provider's tokens
  std::string AuthorizationEndpoint;  // "authorization_endpoint"
  std::string TokenEndpoint;  // "token_endpoint"
  std::string UserinfoEndpoint;  // "userinfo_endpoint"
  std::string JWKSURI;  // "jwks_uri": the provider's signing keys
  std::string RegistrationEndpoint;  // "registration_endpoint"
  std::string IntrospectionEndpoint;  // "introspection_endpoint"
  std::string RevocationEndpoint;  // "revocation_endpoint"
  std::string EndSessionEndpoint;  // "end_session_endpoint"
  std::string DeviceAuthorizationEndpoint;  // "device_authorization_endpoint"
  std::vector<std::string> ScopesSupported;  // "scopes_supported"
  std::vector<std::string> ResponseTypesSupported;  // "response_types_supported"
  std::vector<std::string> GrantTypesSupported;  // "grant_types_supported"
  std::vector<std::string> CodeChallengeMethodsSupported;  // "code_challenge_methods_supported" ("S256")
  std::vector<std::string> TokenEndpointAuthMethodsSupported;  // "token_endpoint_auth_methods_supported"
  std::vector<std::string> IDTokenSigningAlgValuesSupported;  // "id_token_signing_alg_values_supported"
};

// "<issuer>/.well-known/openid-configuration", one "/" between the parts.
std::string DiscoveryURL(std::string_view issuer);

Result<ProviderMetadata> ParseProviderMetadata(std::string_view body);

// Fetches and decodes the document at document_url.
asio::awaitable<Result<ProviderMetadata>> Discover(Context ctx, Config config, std::string document_url);

}  // namespace brinmor::platform::oauth2
