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
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserinfoEndpoint;
  std::string JWKSURI;
  std::string RegistrationEndpoint;
  std::string IntrospectionEndpoint;
  std::string RevocationEndpoint;
  std::string EndSessionEndpoint;
  std::string DeviceAuthorizationEndpoint;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> ResponseTypesSupported;
  std::vector<std::string> GrantTypesSupported;
  std::vector<std::string> CodeChallengeMethodsSupported;
  std::vector<std::string> TokenEndpointAuthMethodsSupported;
  std::vector<std::string> IDTokenSigningAlgValuesSupported;
};

// "<issuer>/.well-known/openid-configuration", one "/" between the parts.
std::string DiscoveryURL(std::string_view issuer);

Result<ProviderMetadata> ParseProviderMetadata(std::string_view body);

// Fetches and decodes the document at document_url.
asio::awaitable<Result<ProviderMetadata>> Discover(Context ctx, Config config, std::string document_url);

}  // namespace brinmor::platform::oauth2
