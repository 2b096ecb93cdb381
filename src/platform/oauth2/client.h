#pragma once

// The OAuth 2.0 client side of the token endpoint (RFC 6749), token introspection (RFC 7662) and
// the authorization request of the code flow with PKCE and an OpenID Connect nonce. Every call is
// bounded in time (Config::Timeout) and in the size of the answer it reads (Config::MaxBody).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace brinmor::platform::oauth2 {

namespace asio = boost::asio;

// How the client proves itself to the token and introspection endpoints.
enum class AuthStyle {
  kInParams,  // "client_id" and "client_secret" in the form body
  kInHeader,  // HTTP Basic with the form-encoded id and secret (RFC 6749 2.3.1)
};

struct Config {
  // Carries every request; its TLS settings are those of the identity provider's connections.
  http::Client HTTP;
  std::string ClientID;
  std::string ClientSecret;
  AuthStyle Style = AuthStyle::kInParams;
  // With kInParams and no secret, send "client_secret" empty rather than leave it out.
  bool SendEmptySecret = true;
  // The whole exchange of one request, the answer's body included.
  Duration Timeout = 10 * Second;
  // The largest answer read.
  size_t MaxBody = 1 << 20;
};

// A successful token answer (RFC 6749 5.1, with the OpenID Connect "id_token").
struct TokenResponse {
  std::string AccessToken;  // "access_token"; never empty in a parsed answer
  std::string TokenType;  // "token_type", usually "Bearer"
  std::string RefreshToken;  // "refresh_token"; empty when the server issued none
  int64_t ExpiresIn = 0;  // seconds; 0 when the answer gave none
  std::string IDToken;  // "id_token", the OpenID Connect JWT; empty outside OpenID Connect
  std::string Scope;  // "scope", space-separated; empty when the server granted what was asked
};

// An answer with a status other than 200. Code and Description are those of an OAuth 2.0 error
// answer (RFC 6749 5.2) when the body was one ("invalid_grant", "authorization_pending").
struct ErrorResponse final : ErrorDetail {
  ErrorResponse(int status_code, std::string status, std::string code, std::string description)
      : StatusCode(status_code), Status(std::move(status)), Code(std::move(code)), Description(std::move(description)) {}
  // " request failed with status: 400 Bad Request", then the error code when there is one.
  std::string Message() const override;
  int StatusCode;  // HTTP status of the answer, never 200
  std::string Status;  // the HTTP status line's text, "400 Bad Request"
  std::string Code;  // "error"; empty when the body was no OAuth 2.0 error answer
  std::string Description;  // "error_description"; often empty
};

// The OAuth 2.0 error code of err's answer, or empty.
std::string ErrorCode(const Error& err);

// POSTs the form to url and decodes a token answer. With kInParams the client id and secret are
// added to the form (an empty secret as an empty "client_secret").
asio::awaitable<Result<TokenResponse>> RequestToken(Context ctx, Config config, std::string url, http::Values form);

// The three grants of the token endpoint; extra parameters are added to the form. (Coroutines
// take no default arguments: g++ 12 frees their copies twice.)
asio::awaitable<Result<TokenResponse>> RefreshToken(Context ctx, Config config, std::string token_url,
                                                    std::string refresh_token, http::Values extra);
asio::awaitable<Result<TokenResponse>> ClientCredentialsToken(Context ctx, Config config, std::string token_url,
                                                              http::Values extra);
// The code of the authorization answer with the PKCE verifier of its request (empty: none sent).
asio::awaitable<Result<TokenResponse>> ExchangeCode(Context ctx, Config config, std::string token_url,
                                                    std::string code, std::string redirect_uri,
                                                    std::string code_verifier, http::Values extra);

// What an authorization request asks for.
struct AuthCodeRequest {
  std::string RedirectURI;  // "redirect_uri"; the code exchange must send the same one
  std::vector<std::string> Scopes = {};  // "scope", joined with spaces; sent even when empty
  std::string State;  // "state": the caller's anti-forgery value, echoed back with the code
  // The S256 challenge of the request's verifier; none sent when empty.
  std::string CodeChallenge = {};
  // The OpenID Connect nonce that the ID token must carry back; none sent when empty.
  std::string Nonce = {};
  http::Values Extra = {};
};
// The authorization URL: the endpoint with "response_type=code", "client_id", "redirect_uri",
// "scope" (space-joined, present even when empty), "state", the challenge and the nonce, names in
// ascending byte order. The endpoint's own query parameters are kept.
Result<std::string> AuthCodeURL(std::string_view authorization_endpoint, std::string_view client_id,
                                const AuthCodeRequest& request);

// An introspection answer (RFC 7662). Active is false for a token the server does not know or no
// longer accepts; the other members are as the server gave them.
struct Introspection {
  bool Active = false;  // "active", the only member the server must send
  std::string Scope;  // "scope", space-separated
  std::string ClientID;  // "client_id" of the client the token was issued to
  std::string Username;  // "username", human-readable owner of the token
  std::string TokenType;  // "token_type"
  std::string Subject;  // "sub"
  std::string Issuer;  // "iss"
  std::vector<std::string> Audience;  // "aud", a lone string or an array; non-string entries dropped
  int64_t Expiry = 0;    // "exp", seconds since the epoch
  int64_t IssuedAt = 0;  // "iat"
  // The whole answer as JSON text, for the claims the members above do not hold.
  std::string Raw;
};
asio::awaitable<Result<Introspection>> Introspect(Context ctx, Config config, std::string introspection_url,
                                                  std::string token, std::string token_type_hint);

namespace internal {
// POSTs form to url and returns the 200 answer's body; other statuses give an ErrorResponse.
asio::awaitable<Result<std::string>> PostForm(Context ctx, Config config, std::string url, http::Values form);
// GETs url and returns the 200 answer's body; other statuses give an ErrorResponse.
asio::awaitable<Result<std::string>> Get(Context ctx, Config config, std::string url);
Result<TokenResponse> ParseTokenResponse(std::string_view body);
// The "scope" parameter: the scopes separated by single spaces.
std::string JoinScopes(const std::vector<std::string>& scopes);
}  // namespace internal

}  // namespace brinmor::platform::oauth2
