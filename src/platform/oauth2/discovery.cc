/*
 * Turns a provider's published discovery document into a ProviderMetadata value. Discover fetches
 * the body and hands it to ParseProviderMetadata, which checks the JSON once and then reads each
 * member through one of two helpers, for strings and for lists. The first failure ends the
 * decoding and is returned in place of the metadata. DiscoveryURL stands apart: it builds an
 * address that a caller can pass to Discover.
 */
#include "platform/oauth2/discovery.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace brinmor::platform::oauth2 {

using json = nlohmann::json;

namespace {

// An absent or null member counts as success and leaves out untouched, so a caller sees an empty
// string for it. Only a value of another type, such as a number, is an error.
Status ReadDocumentString(const json& doc, const char* name, std::string& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("discovery document: %q is not a string", std::string(name));
  out = it->get<std::string>();
  return {};
}

// Appends to out, so the caller passes an empty vector. An element that is not a string fails the
// whole list, and elements before it are already in out by then.
Status ReadList(const json& doc, const char* name, std::vector<std::string>& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return Errorf("discovery document: %q is not a list", std::string(name));
  for (const auto& v : *it) {
    if (!v.is_string()) return Errorf("discovery document: %q holds a value that is not a string", std::string(name));
    out.push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

std::string DiscoveryURL(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

Result<ProviderMetadata> ParseProviderMetadata(std::string_view body) {
  // The false turns exceptions off: malformed text yields a discarded value, tested on the next
  // line, instead of a throw.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("discovery document: not JSON");
  if (!doc.is_object()) return Error("discovery document: not a JSON object");
  ProviderMetadata m;
  BRINMOR_TRY(ReadDocumentString(doc, "issuer", m.Issuer));
  BRINMOR_TRY(ReadDocumentString(doc, "authorization_endpoint", m.AuthorizationEndpoint));
  BRINMOR_TRY(ReadDocumentString(doc, "token_endpoint", m.TokenEndpoint));
  BRINMOR_TRY(ReadDocumentString(doc, "userinfo_endpoint", m.UserinfoEndpoint));
  BRINMOR_TRY(ReadDocumentString(doc, "jwks_uri", m.JWKSURI));
  BRINMOR_TRY(ReadDocumentString(doc, "registration_endpoint", m.RegistrationEndpoint));
  BRINMOR_TRY(ReadDocumentString(doc, "introspection_endpoint", m.IntrospectionEndpoint));
  BRINMOR_TRY(ReadDocumentString(doc, "revocation_endpoint", m.RevocationEndpoint));
  BRINMOR_TRY(ReadDocumentString(doc, "end_session_endpoint", m.EndSessionEndpoint));
  BRINMOR_TRY(ReadDocumentString(doc, "device_authorization_endpoint", m.DeviceAuthorizationEndpoint));
  BRINMOR_TRY(ReadList(doc, "scopes_supported", m.ScopesSupported));
  BRINMOR_TRY(ReadList(doc, "response_types_supported", m.ResponseTypesSupported));
  BRINMOR_TRY(ReadList(doc, "grant_types_supported", m.GrantTypesSupported));
  BRINMOR_TRY(ReadList(doc, "code_challenge_methods_supported", m.CodeChallengeMethodsSupported));
  BRINMOR_TRY(ReadList(doc, "token_endpoint_auth_methods_supported", m.TokenEndpointAuthMethodsSupported));
  BRINMOR_TRY(ReadList(doc, "id_token_signing_alg_values_supported", m.IDTokenSigningAlgValuesSupported));
  return m;
}

asio::awaitable<Result<ProviderMetadata>> Discover(Context ctx, Config config, std::string document_url) {
  // The arguments are held by value in the coroutine, so they outlast any suspension and can be
  // moved on.
  BRINMOR_CO_TRY_ASSIGN(auto body, co_await internal::Get(std::move(ctx), std::move(config), std::move(document_url)));
  co_return ParseProviderMetadata(body);
}

}  // namespace brinmor::platform::oauth2
