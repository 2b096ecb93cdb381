/*
 * Acts as an OAuth 2.0 client: it obtains tokens, builds the authorization URL and introspects
 * tokens. Each grant function fills a form and passes it to RequestToken, which posts it and
 * parses the answer; Introspect shares the post but reads its own members. The requests meet in
 * Send, which applies the timeout and the body limits and turns a status other than 200 into an
 * ErrorResponse.
 */
#include "platform/oauth2/client.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/http/proxy.h"
#include "platform/http/request.h"

namespace brinmor::platform::oauth2 {

using json = nlohmann::json;

namespace {

// An error answer is read only this far: its code is all we need of it.
constexpr size_t kMaxErrorBody = 64 << 10;

// RFC 6749 2.3.1: the id and secret are form-encoded before they go into the Basic header.
std::string BasicAuth(std::string_view id, std::string_view secret) {
  // Basic joins the two with a colon, so an id of "a:b" must become "a%3Ab" first, or the server
  // would split it in the wrong place.
  return http::BasicAuth(http::QueryEscape(id), http::QueryEscape(secret));
}

// Puts the credentials in the header or in the form, not both. The form style may add members, so
// this must run before the form is encoded. There an empty secret is left out unless
// SendEmptySecret is set; the header style sends it regardless.
void AddClientAuth(const Config& config, http::Values& form, http::Request& req) {
  if (config.Style == AuthStyle::kInHeader) {
    req.Header.Set("Authorization", BasicAuth(config.ClientID, config.ClientSecret));
    return;
  }
  form.Set("client_id", config.ClientID);
  if (!config.ClientSecret.empty() || config.SendEmptySecret) form.Set("client_secret", config.ClientSecret);
}

// Reads a string member; absent and null are empty, another type is an error.
Status ReadString(const json& doc, const char* name, std::string& out) {
  auto it = doc.find(name);
  // Absent and null leave `out` untouched, so it is empty only if the caller passed it empty.
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("oauth2: member %q of the answer is not a string", std::string(name));
  out = it->get<std::string>();
  return {};
}

Status ReadInt(const json& doc, const char* name, int64_t& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_number()) return Errorf("oauth2: member %q of the answer is not a number", std::string(name));
  // A fractional number is cut toward zero: 3599.9 gives 3599. A number in quotes has already
  // failed above.
  out = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  return {};
}

Result<json> ParseObject(std::string_view body) {
  // The last argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("oauth2: the answer is not JSON");
  if (!doc.is_object()) return Error("oauth2: the answer is not a JSON object");
  return doc;
}

asio::awaitable<Result<std::string>> Send(Context ctx, Config config, http::Request req) {
  // The timeout covers reading the body as well as the request, so each path below calls cancel
  // only after its last read.
  auto [call_ctx, cancel] = WithTimeout(ctx, config.Timeout);
  req.Header.Set("Accept", "application/json");
  auto resp = co_await config.HTTP.Do(call_ctx, std::move(req));
  if (!resp) {
    cancel();
    co_return std::unexpected(resp.error());
  }
  // Only 200 counts as success; a 201 or 204 also ends as an ErrorResponse.
  if (resp->StatusCode != 200) {
    auto body = co_await resp->ReadBody(kMaxErrorBody);
    cancel();
    std::string code, description;
    // The details are optional: if the body cannot be read or is not a JSON object, the code and
    // description stay empty and the caller still gets the status.
    if (body) {
      if (auto doc = ParseObject(*body)) {
        (void)ReadString(*doc, "error", code);
        (void)ReadString(*doc, "error_description", description);
      }
    }
    co_return Error::Make<ErrorResponse>(resp->StatusCode, resp->Status, std::move(code), std::move(description));
  }
  auto body = co_await resp->ReadBody(config.MaxBody);
  cancel();
  if (!body) co_return Errorf("failed to read response body: %w", body.error());
  co_return std::move(*body);
}

}  // namespace

std::string ErrorResponse::Message() const {
  // The server's description is kept out of the message; only the status and the code appear.
  std::string m = Sprintf(" request failed with status: %v", Status);
  if (!Code.empty()) m += Sprintf(" (%s)", Code);
  return m;
}

// Empty has two meanings: the error is not an ErrorResponse, or it is one whose answer gave no
// usable code.
std::string ErrorCode(const Error& err) {
  auto* e = err.As<ErrorResponse>();
  return e ? e->Code : std::string();
}

namespace internal {

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    // The space depends on the text so far, not on the position: {"openid", "email"} gives "openid
    // email", and empty scopes at the front add nothing.
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

asio::awaitable<Result<std::string>> PostForm(Context ctx, Config config, std::string url, http::Values form) {
  http::Request req;
  BRINMOR_CO_TRY_ASSIGN(req, http::Request::New(ctx, "POST", url));
  // Before Encode, since the credentials may go into the form and would otherwise miss the body.
  AddClientAuth(config, form, req);
  req.SetBody(form.Encode());
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  co_return co_await Send(std::move(ctx), std::move(config), std::move(req));
}

// Adds no client credentials, unlike PostForm; the config supplies just the transport, the timeout
// and the body limit.
asio::awaitable<Result<std::string>> Get(Context ctx, Config config, std::string url) {
  http::Request req;
  BRINMOR_CO_TRY_ASSIGN(req, http::Request::New(ctx, "GET", url));
  co_return co_await Send(std::move(ctx), std::move(config), std::move(req));
}

// One member of the wrong type fails the whole answer, even beside a good access token. An absent
// expires_in is no error and leaves ExpiresIn at its initial value.
Result<TokenResponse> ParseTokenResponse(std::string_view body) {
  BRINMOR_TRY_ASSIGN(auto doc, ParseObject(body));
  TokenResponse t;
  BRINMOR_TRY(ReadString(doc, "access_token", t.AccessToken));
  BRINMOR_TRY(ReadString(doc, "token_type", t.TokenType));
  BRINMOR_TRY(ReadString(doc, "refresh_token", t.RefreshToken));
  BRINMOR_TRY(ReadInt(doc, "expires_in", t.ExpiresIn));
  BRINMOR_TRY(ReadString(doc, "id_token", t.IDToken));
  BRINMOR_TRY(ReadString(doc, "scope", t.Scope));
  // RFC 6749 5.1: a successful answer always names the access token.
  if (t.AccessToken.empty()) return Error("oauth2: server response missing access_token");
  return t;
}

}  // namespace internal

asio::awaitable<Result<TokenResponse>> RequestToken(Context ctx, Config config, std::string url, http::Values form) {
  BRINMOR_CO_TRY_ASSIGN(auto body, co_await internal::PostForm(ctx, std::move(config), std::move(url), std::move(form)));
  co_return internal::ParseTokenResponse(body);
}

asio::awaitable<Result<TokenResponse>> RefreshToken(Context ctx, Config config, std::string token_url,
                                                    std::string refresh_token, http::Values extra) {
  http::Values form = std::move(extra);
  // Set after the caller's extras, so that an extra of the same name does not override the grant.
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", std::move(refresh_token));
  co_return co_await RequestToken(ctx, std::move(config), std::move(token_url), std::move(form));
}

asio::awaitable<Result<TokenResponse>> ClientCredentialsToken(Context ctx, Config config, std::string token_url,
                                                              http::Values extra) {
  // There is no scope parameter; a caller that wants one puts it in `extra`.
  http::Values form = std::move(extra);
  form.Set("grant_type", "client_credentials");
  co_return co_await RequestToken(ctx, std::move(config), std::move(token_url), std::move(form));
}

asio::awaitable<Result<TokenResponse>> ExchangeCode(Context ctx, Config config, std::string token_url, std::string code,
                                                    std::string redirect_uri, std::string code_verifier,
                                                    http::Values extra) {
  http::Values form = std::move(extra);
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::move(code));
  // The server compares this with the redirect URI of the authorization request, so both must be
  // the same.
  form.Set("redirect_uri", std::move(redirect_uri));
  // Needed only when AuthCodeURL was given a challenge; it must be the verifier that challenge was
  // derived from.
  if (!code_verifier.empty()) form.Set("code_verifier", std::move(code_verifier));
  co_return co_await RequestToken(ctx, std::move(config), std::move(token_url), std::move(form));
}

Result<std::string> AuthCodeURL(std::string_view authorization_endpoint, std::string_view client_id,
                                const AuthCodeRequest& request) {
  BRINMOR_TRY_ASSIGN(auto url, http::URL::Parse(authorization_endpoint));
  // Starts from the endpoint's own query so that its parameters survive. Extras are added next and
  // the fixed names set last: an extra "prompt" stays, while an extra "state" gives way to
  // request.State.
  http::Values q = url.Query();
  for (const auto& [k, vs] : request.Extra.Map())
    for (const auto& v : vs) q.Add(k, v);
  q.Set("response_type", "code");
  q.Set("client_id", std::string(client_id));
  q.Set("redirect_uri", request.RedirectURI);
  q.Set("scope", internal::JoinScopes(request.Scopes));
  q.Set("state", request.State);
  if (!request.CodeChallenge.empty()) {
    // The method is fixed to S256, so CodeChallenge must already be the base64url SHA-256 of the
    // verifier, not the verifier itself.
    q.Set("code_challenge", request.CodeChallenge);
    q.Set("code_challenge_method", "S256");
  }
  if (!request.Nonce.empty()) q.Set("nonce", request.Nonce);
  url.RawQuery = q.Encode();
  url.ForceQuery = false;
  return url.String();
}

asio::awaitable<Result<Introspection>> Introspect(Context ctx, Config config, std::string introspection_url,
                                                  std::string token, std::string token_type_hint) {
  http::Values form;
  form.Set("token", std::move(token));
  if (!token_type_hint.empty()) form.Set("token_type_hint", std::move(token_type_hint));
  BRINMOR_CO_TRY_ASSIGN(auto body,
                        co_await internal::PostForm(ctx, std::move(config), std::move(introspection_url), std::move(form)));
  auto doc = ParseObject(body);
  if (!doc) co_return std::unexpected(doc.error());
  Introspection r;
  auto active = doc->find("active");
  // This member is required, since without it nothing is known of the token. A false value is
  // still a successful result, so callers must look at Active and not only for an error.
  if (active == doc->end() || !active->is_boolean())
    co_return Error("oauth2: introspection answer without a boolean \"active\"");
  r.Active = active->get<bool>();
  BRINMOR_CO_TRY(ReadString(*doc, "scope", r.Scope));
  BRINMOR_CO_TRY(ReadString(*doc, "client_id", r.ClientID));
  BRINMOR_CO_TRY(ReadString(*doc, "username", r.Username));
  BRINMOR_CO_TRY(ReadString(*doc, "token_type", r.TokenType));
  BRINMOR_CO_TRY(ReadString(*doc, "sub", r.Subject));
  BRINMOR_CO_TRY(ReadString(*doc, "iss", r.Issuer));
  BRINMOR_CO_TRY(ReadInt(*doc, "exp", r.Expiry));
  BRINMOR_CO_TRY(ReadInt(*doc, "iat", r.IssuedAt));
  // A single string and an array are both accepted: "api" gives one entry, and ["api", 7, "web"]
  // gives two, as the number is skipped. Another type leaves Audience empty rather than failing.
  if (auto aud = doc->find("aud"); aud != doc->end()) {
    if (aud->is_string()) {
      r.Audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud)
        if (a.is_string()) r.Audience.push_back(a.get<std::string>());
    }
  }
  // The parsed document holds its own copies of the strings, so the body can be moved out here.
  r.Raw = std::move(body);
  co_return r;
}

}  // namespace brinmor::platform::oauth2
