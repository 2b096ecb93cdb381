/*
 * Plays an OpenID Connect issuer on a loopback port: it serves a discovery document and a key set,
 * signs tokens for the test and, once ServeOAuth2 is called, runs the authorization, token, device
 * and introspection endpoints. Grants flow from the authorization and device handlers, which store
 * a code with its PKCE challenge, to the token handler, which redeems it and issues numbered
 * tokens. Handlers and test methods share one Data under its mutex. Handlers take what they need
 * under the lock and write the answer after releasing it. Start comes first, and a key must be
 * added before anything can be signed.
 */
#include "test/fakes/issuer.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <random>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/http/serve_mux.h"
#include "platform/http/server.h"
#include "platform/jose/base64url.h"
#include "platform/jose/jws.h"
#include "platform/net/listen.h"
#include "platform/oauth2/pkce.h"
#include "test/fakes/serve.h"

namespace brinmor::test::fakes {

namespace http = platform::http;
using json = nlohmann::ordered_json;

// A signing key with the algorithm Sign uses for it and the JWK that the key set publishes.
struct Entry {
  platform::jose::Key key;
  platform::jose::Algorithm alg;
  json jwk;
};

// What the handlers read and the test changes.
struct Data {
  mutable std::mutex mu;
  std::vector<Entry> keys;
  json discovery = json::object();
  bool fail_keys = false;
  int discovery_fetches = 0;
  int key_set_fetches = 0;

  // The OAuth 2.0 endpoints.
  json token_answer = json{{"token_type", "Bearer"}, {"expires_in", 3600}};
  // Laid over the generated device_code and verification_uri, so the test can replace those as
  // well.
  json device_answer = json{{"user_code", "WDJB-MJHT"}, {"expires_in", 600}, {"interval", 5}};
  // Errors still to be given, one for each token request whose client is accepted, first in first
  // out.
  std::vector<std::string> token_errors;
  // Unset: any client is accepted, also a request that names none.
  std::optional<std::pair<std::string, std::string>> client;
  // Answers by token; a token not found here is reported as inactive.
  std::map<std::string, json> introspection;
  std::vector<http::Values> token_requests, device_requests, introspection_requests, authorize_requests;
  // One counter numbers codes, device codes and tokens alike, so a first login gives "code-1" and
  // then "at-2" with "rt-2".
  int issued = 0;
  // Live single-use grants, each with the PKCE challenge it was given (empty: none).
  std::map<std::string, std::string> codes, device_codes;
  // Tokens that can still be redeemed; using one takes it out.
  std::set<std::string> refresh_tokens;
  // The nonce of each live code's authorization request.
  std::map<std::string, std::string> code_nonces;
  // IssueIDTokens: the key and the claims laid over; no key: no ID tokens.
  std::string id_kid;
  json id_claims = json::object();
  std::function<std::chrono::system_clock::time_point()> now;
};

namespace {

// Reads the clock function, so the caller must hold the lock. Fractions of a second are cut off.
int64_t UnixNow(const Data& d) {
  const auto t = d.now ? d.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The key and algorithm of kid; the caller holds the lock.
const Entry* FindKey(const Data& d, std::string_view kid) {
  // The result points into the vector, which may move its entries when a key is added or removed,
  // so callers copy what they need before they release the lock.
  for (const auto& e : d.keys)
    if (e.key.ID() == kid) return &e;
  return nullptr;
}

// The payload of a token: "iss", "iat" and "exp" (an hour on), then claims laid over.
json Payload(const Data& d, const std::string& issuer, const json& claims) {
  const int64_t now = UnixNow(d);
  json payload = {{"iss", issuer}, {"iat", now}, {"exp", now + 3600}};
  for (const auto& [k, v] : claims.items()) {
    // A null claim removes the member. At time 1000 the claims {"sub": "a", "exp": null} give
    // "iss", "iat" 1000 and "sub", with no expiry, where otherwise "exp" would be 4600.
    if (v.is_null()) payload.erase(k);
    else payload[k] = v;
  }
  return payload;
}

}  // namespace

// The handlers hold the data only, so that state -> mux -> handler -> state is no cycle.
struct Issuer::State {
  std::shared_ptr<Data> data = std::make_shared<Data>();
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::Server> server;
};

namespace {

asio::awaitable<void> WriteJSON(http::ResponseWriter& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)co_await w.WriteString(std::move(body));
}

asio::awaitable<void> ServeDiscovery(std::shared_ptr<Data> s, http::ResponseWriter& w, http::Request&) {
  std::string body;
  {
    std::lock_guard lock(s->mu);
    ++s->discovery_fetches;
    // Serialized under the lock and written after it, as the mutex must not be held across a
    // co_await.
    body = s->discovery.dump();
  }
  co_await WriteJSON(w, 200, std::move(body));
}

asio::awaitable<void> ServeKeys(std::shared_ptr<Data> s, http::ResponseWriter& w, http::Request&) {
  std::string body;
  bool fail;
  {
    std::lock_guard lock(s->mu);
    // Counted before the failure flag is looked at, so fetches answered 500 count too.
    ++s->key_set_fetches;
    fail = s->fail_keys;
    json list = json::array();
    for (const auto& e : s->keys) list.push_back(e.jwk);
    body = json{{"keys", list}}.dump();
  }
  if (fail) co_return co_await WriteJSON(w, 500, R"({"error":"server_error"})");
  co_await WriteJSON(w, 200, std::move(body));
}

// The JSON documents are built in plain functions: braced lists with string literals inside a
// coroutine trip g++ 12.
std::string OAuthError(const std::string& code) { return json{{"error", code}}.dump(); }

json DeviceAnswer(const Data& d, const std::string& code, const std::string& base) {
  json answer = {{"device_code", code}, {"verification_uri", base + "/activate"}};
  // A null set by the test is sent as null here, while IssueTokens drops such members. The caller
  // holds the lock, since device_answer is shared.
  for (const auto& [k, v] : d.device_answer.items()) answer[k] = v;
  return answer;
}

json Inactive() { return json{{"active", false}}; }

asio::awaitable<void> WriteOAuthError(http::ResponseWriter& w, int status, std::string code) {
  co_await WriteJSON(w, status, OAuthError(code));
}

// The client of a request: Basic authentication, else the form's client_id and client_secret.
std::pair<std::string, std::string> ClientOf(const http::Request& r, const http::Values& form) {
  const std::string auth = r.Header.Get("Authorization");
  // A Basic header alone decides: if it is malformed, the result is an empty id and secret, and
  // the form is not consulted.
  if (auth.starts_with("Basic ")) {
    auto decoded = platform::jose::Base64URLDecode([&] {
      // Basic uses the standard base64 alphabet with padding, so the text is first turned into the
      // URL form: "+/8=" becomes "-_8".
      std::string b = auth.substr(6);
      while (b.ends_with('=')) b.pop_back();
      for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
      return b;
    }());
    if (decoded) {
      // Split before unescaping, so that an escaped colon stays within its part: "a%3Ab:c" gives
      // the id "a:b" and the secret "c".
      const auto colon = decoded->find(':');
      if (colon != std::string::npos) {
        auto id = http::QueryUnescape(decoded->substr(0, colon));
        auto secret = http::QueryUnescape(decoded->substr(colon + 1));
        if (id && secret) return {*id, *secret};
      }
    }
    return {};
  }
  return {form.Get("client_id"), form.Get("client_secret")};
}

// Reads the form of a POST; nothing when it cannot be read.
asio::awaitable<std::optional<http::Values>> ReadForm(http::Request& r) {
  // Reads at most 64 KiB; the callers answer 400 when this fails.
  auto body = co_await r.ReadBody(64 << 10);
  if (!body) co_return std::nullopt;
  co_return http::ParseQuery(*body).Values;
}

bool ClientAccepted(const Data& d, const std::pair<std::string, std::string>& client) {
  return !d.client || *d.client == client;
}

// A fresh token answer; the caller holds the lock.
json IssueTokens(Data& d) {
  const int n = ++d.issued;
  json answer = {{"access_token", "at-" + std::to_string(n)}, {"refresh_token", "rt-" + std::to_string(n)}};
  // The test's members win over the generated ones, and a null one is removed below. With n = 3
  // the answer starts as "at-3" and "rt-3"; {"refresh_token": null} then leaves only the access
  // token.
  for (const auto& [k, v] : d.token_answer.items()) answer[k] = v;
  // erase returns the next position, so the iterator is advanced only when the member is kept.
  for (auto it = answer.begin(); it != answer.end();) {
    if (it->is_null()) it = answer.erase(it);
    else ++it;
  }
  // Looks at the finished answer, so a refresh token fixed by the test becomes live too, and a
  // removed one or one that is not a string is not stored.
  if (answer.contains("refresh_token") && answer["refresh_token"].is_string())
    d.refresh_tokens.insert(answer["refresh_token"].get<std::string>());
  return answer;
}

// Redeems a single-use grant; the verifier must meet the challenge it was issued with.
bool Redeem(std::map<std::string, std::string>& grants, const std::string& key, const std::string& verifier) {
  auto it = grants.find(key);
  if (it == grants.end()) return false;
  // Copied because erasing the entry destroys the challenge. The entry goes before the verifier is
  // compared, so a wrong verifier uses the grant up and a second try fails.
  const std::string challenge = it->second;
  grants.erase(it);
  return challenge.empty() || platform::oauth2::S256Challenge(verifier) == challenge;
}

// The ID token an answer carries, unsigned yet: the caller holds the lock.
struct PendingIDToken {
  std::optional<Entry> key;
  json payload;
};

PendingIDToken IDTokenFor(const Data& d, const std::string& issuer, const std::string& client, const std::string& nonce) {
  PendingIDToken out;
  // No ID token is made when none was asked for, or when the test set "id_token" itself, which
  // IssueTokens then passes on.
  if (d.id_kid.empty() || d.token_answer.contains("id_token")) return out;
  // The entry is copied, because the signing happens after the lock is released. If no key has
  // this kid, key stays empty and the answer carries no ID token.
  if (const Entry* e = FindKey(d, d.id_kid)) out.key = *e;
  json claims = {{"aud", client}};
  if (!nonce.empty()) claims["nonce"] = nonce;
  // The test's claims override "aud" and "nonce". A null is kept in this step and makes Payload
  // remove the claim.
  for (const auto& [k, v] : d.id_claims.items()) claims[k] = v;
  out.payload = Payload(d, issuer, claims);
  return out;
}

asio::awaitable<void> ServeToken(std::shared_ptr<Data> s, std::string issuer, http::ResponseWriter& w,
                                 http::Request& r) {
  auto form = co_await ReadForm(r);
  if (!form) co_return co_await WriteOAuthError(w, 400, "invalid_request");
  int status = 200;
  std::string error;
  json answer;
  PendingIDToken id_token;
  {
    std::lock_guard lock(s->mu);
    // Recorded before any check, so refused requests are seen by TokenRequests as well.
    s->token_requests.push_back(*form);
    const std::string grant = form->Get("grant_type");
    // The order matters: a refused client consumes no queued error, and a queued error leaves the
    // grant unused, so the same code or refresh token can be tried again afterwards.
    if (!ClientAccepted(*s, ClientOf(r, *form))) {
      status = 401, error = "invalid_client";
    } else if (!s->token_errors.empty()) {
      status = 400, error = s->token_errors.front();
      s->token_errors.erase(s->token_errors.begin());
    } else if (grant == "authorization_code") {
      // Taken before the code is redeemed. For an unknown code the lookup adds an empty entry,
      // which the erase on the next line removes again.
      std::string nonce = s->code_nonces[form->Get("code")];
      s->code_nonces.erase(form->Get("code"));
      if (!Redeem(s->codes, form->Get("code"), form->Get("code_verifier"))) status = 400, error = "invalid_grant";
      else id_token = IDTokenFor(*s, issuer, ClientOf(r, *form).first, nonce);
    } else if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
      // The device grant carries no nonce and gets no ID token here.
      if (!Redeem(s->device_codes, form->Get("device_code"), form->Get("code_verifier")))
        status = 400, error = "invalid_grant";
    } else if (grant == "refresh_token") {
      // erase returns 0 when the token is not live. On success the token is spent and IssueTokens
      // normally stores its successor, so refresh tokens rotate. The empty nonce leaves that claim
      // out.
      if (s->refresh_tokens.erase(form->Get("refresh_token")) == 0) status = 400, error = "invalid_grant";
      else id_token = IDTokenFor(*s, issuer, ClientOf(r, *form).first, "");
    } else if (grant != "client_credentials") {
      status = 400, error = "unsupported_grant_type";
    }
    // Only a granted request takes a number from the counter.
    if (status == 200) {
      answer = IssueTokens(*s);
      // RFC 6749 6: without a new refresh token the one presented stays in force.
      if (grant == "refresh_token" && !answer.contains("refresh_token")) s->refresh_tokens.insert(form->Get("refresh_token"));
    }
  }
  if (status != 200) co_return co_await WriteOAuthError(w, status, error);
  // Works on the copies in id_token, so other requests are not held up by the signature.
  if (id_token.key) {
    auto signed_token = platform::jose::SignCompact(id_token.key->key, id_token.key->alg, id_token.payload.dump());
    if (!signed_token) co_return co_await WriteOAuthError(w, 500, "server_error");
    answer["id_token"] = *signed_token;
  }
  w.Header().Set("Cache-Control", "no-store");
  co_await WriteJSON(w, 200, answer.dump());
}

asio::awaitable<void> ServeDevice(std::shared_ptr<Data> s, std::string base, http::ResponseWriter& w,
                                  http::Request& r) {
  auto form = co_await ReadForm(r);
  if (!form) co_return co_await WriteOAuthError(w, 400, "invalid_request");
  json answer;
  {
    std::lock_guard lock(s->mu);
    s->device_requests.push_back(*form);
    const std::string code = "dc-" + std::to_string(++s->issued);
    // Only an S256 challenge is kept. Otherwise an empty one is stored, and Redeem then asks for
    // no verifier.
    s->device_codes[code] = form->Get("code_challenge_method") == "S256" ? form->Get("code_challenge") : "";
    answer = DeviceAnswer(*s, code, base);
  }
  co_await WriteJSON(w, 200, answer.dump());
}

asio::awaitable<void> ServeAuthorize(std::shared_ptr<Data> s, http::ResponseWriter& w, http::Request& r) {
  http::Values q = r.URL.Query();
  std::string code;
  {
    std::lock_guard lock(s->mu);
    // The request is recorded and a code made before the parameters are checked, so a request
    // refused below also shows in AuthorizeRequests and uses up a number.
    s->authorize_requests.push_back(q);
    code = "code-" + std::to_string(++s->issued);
    s->codes[code] = q.Get("code_challenge_method") == "S256" ? q.Get("code_challenge") : "";
    s->code_nonces[code] = q.Get("nonce");
  }
  auto target = http::URL::Parse(q.Get("redirect_uri"));
  if (!target || q.Get("response_type") != "code") co_return co_await WriteOAuthError(w, 400, "invalid_request");
  http::Values back = target->Query();
  back.Set("code", code);
  back.Set("state", q.Get("state"));
  target->RawQuery = back.Encode();
  w.Header().Set("Location", target->String());
  w.WriteHeader(302);
}

asio::awaitable<void> ServeIntrospect(std::shared_ptr<Data> s, http::ResponseWriter& w, http::Request& r) {
  auto form = co_await ReadForm(r);
  if (!form) co_return co_await WriteOAuthError(w, 400, "invalid_request");
  // The answer for a token the test has not described.
  json answer = Inactive();
  bool accepted;
  {
    std::lock_guard lock(s->mu);
    s->introspection_requests.push_back(*form);
    // Decided under the lock because the client is shared; the refusal itself is written after it
    // is released.
    accepted = ClientAccepted(*s, ClientOf(r, *form));
    auto it = s->introspection.find(form->Get("token"));
    if (it != s->introspection.end()) answer = it->second;
  }
  if (!accepted) co_return co_await WriteOAuthError(w, 401, "invalid_client");
  co_await WriteJSON(w, 200, answer.dump());
}

}  // namespace

Result<std::unique_ptr<Issuer>> Issuer::Start(TaskGroup& tasks) {
  BRINMOR_TRY_ASSIGN(auto listener, platform::net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  std::unique_ptr<Issuer> issuer(new Issuer());
  issuer->state_ = std::make_shared<State>();
  issuer->url_ = "http://" + listener->Address().Address;
  auto& s = *issuer->state_;
  // Needs url_, which KeySetURL builds on. The document names only these two members until
  // ServeOAuth2 or the test adds more.
  s.data->discovery = json{{"issuer", issuer->url_}, {"jwks_uri", issuer->KeySetURL()}};
  BRINMOR_TRY(s.mux->HandleFunc("GET /.well-known/openid-configuration",
                                std::bind_front(&ServeDiscovery, s.data)));
  BRINMOR_TRY(s.mux->HandleFunc("GET /keys", std::bind_front(&ServeKeys, s.data)));
  s.server = ServeHTTP(tasks, std::move(listener), s.mux);
  return issuer;
}

Result<std::unique_ptr<Issuer>> Issuer::Start(TaskGroup& tasks, platform::jose::Algorithm alg, std::string kid) {
  BRINMOR_TRY_ASSIGN(auto issuer, Start(tasks));
  // If this fails, the issuer is destroyed on return and its destructor closes the server already
  // running.
  BRINMOR_TRY(issuer->AddKey(alg, std::move(kid)));
  return issuer;
}

http::Client LoopbackClient() {
  http::ClientConfig config;
  config.Proxy = nullptr;
  config.Timeout = 10 * Second;
  return http::Client(config);
}

Issuer::~Issuer() {
  // Start can fail while adding routes, before the server is set.
  if (state_ && state_->server) state_->server->Close();
}

std::string Issuer::KeySetURL() const { return url_ + "/keys"; }

// Makes the key before taking the lock, so requests are not held up by the generation. A kid used
// twice adds a second entry and does not replace the first.
Result<platform::jose::Key> Issuer::AddKey(platform::jose::Algorithm alg, std::string kid) {
  Entry e{{}, alg, {}};
  // The "HS" algorithms are HMAC with a shared secret, so the JWK carries the secret itself in "k"
  // and whoever fetches the key set can verify. The other kinds publish only the public half.
  if (platform::jose::AlgorithmName(alg).starts_with("HS")) {
    std::random_device random;
    std::string secret(64, '\0');
    for (auto& c : secret) c = static_cast<char>(random());
    e.key = platform::jose::NewHMACKey(secret, kid);
    e.jwk = json{{"kty", "oct"}, {"kid", kid}, {"alg", platform::jose::AlgorithmName(alg)}, {"k", platform::jose::Base64URLEncode(secret)}};
  } else {
    BRINMOR_TRY_ASSIGN(e.key, platform::jose::GenerateKey(alg, std::move(kid)));
    BRINMOR_TRY_ASSIGN(e.jwk, e.key.PublicJWK());
  }
  std::lock_guard lock(state_->data->mu);
  state_->data->keys.push_back(e);
  return e.key;
}

void Issuer::RemoveKey(std::string_view kid) {
  std::lock_guard lock(state_->data->mu);
  // Tokens signed earlier keep their signature, but a verifier that fetches the key set from now
  // on no longer finds the key.
  std::erase_if(state_->data->keys, [kid](const Entry& e) { return e.key.ID() == kid; });
}

Result<std::string> Issuer::Sign(std::string_view kid, const json& claims) const {
  std::optional<platform::jose::Algorithm> alg;
  {
    // Released before SignWith is called, which locks the same mutex again.
    std::lock_guard lock(state_->data->mu);
    for (const auto& e : state_->data->keys)
      if (e.key.ID() == kid) alg = e.alg;
  }
  if (!alg) return Error("fake issuer: no key " + std::string(kid));
  return SignWith(kid, *alg, claims);
}

// The algorithm is the caller's choice and is not compared with the one stored for the key. Sign
// passes the stored one.
Result<std::string> Issuer::SignWith(std::string_view kid, platform::jose::Algorithm alg, const json& claims) const {
  platform::jose::Key key;
  json payload;
  {
    std::lock_guard lock(state_->data->mu);
    if (const Entry* e = FindKey(*state_->data, kid)) key = e->key;
    payload = Payload(*state_->data, url_, claims);
  }
  // A default-made key is not valid, which is how an unknown kid shows here.
  if (!key.IsValid()) return Error("fake issuer: no key " + std::string(kid));
  return platform::jose::SignCompact(key, alg, payload.dump());
}

void Issuer::SetDiscoveryIssuer(std::string issuer) { SetDiscoveryField("issuer", issuer); }

void Issuer::SetDiscoveryField(std::string key, const json& value) {
  std::lock_guard lock(state_->data->mu);
  // Adds or replaces one member; a null value is published as null and does not remove it.
  state_->data->discovery[key] = value;
}

void Issuer::FailKeySet(bool fail) {
  std::lock_guard lock(state_->data->mu);
  state_->data->fail_keys = fail;
}

int Issuer::DiscoveryFetches() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->discovery_fetches;
}

int Issuer::KeySetFetches() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->key_set_fetches;
}

Status Issuer::Handle(std::string_view pattern, http::HandlerPtr handler) {
  return state_->mux->Handle(pattern, std::move(handler));
}

// Called on a running issuer. The routes are added before the discovery document names them, so a
// client that finds an endpoint there can already use it.
Status Issuer::ServeOAuth2() {
  auto& s = *state_;
  BRINMOR_TRY(s.mux->HandleFunc("GET /authorize", std::bind_front(&ServeAuthorize, s.data)));
  BRINMOR_TRY(s.mux->HandleFunc("POST /token", std::bind_front(&ServeToken, s.data, url_)));
  BRINMOR_TRY(s.mux->HandleFunc("POST /device", std::bind_front(&ServeDevice, s.data, url_)));
  BRINMOR_TRY(s.mux->HandleFunc("POST /introspect", std::bind_front(&ServeIntrospect, s.data)));
  SetDiscoveryField("authorization_endpoint", url_ + "/authorize");
  SetDiscoveryField("token_endpoint", url_ + "/token");
  SetDiscoveryField("device_authorization_endpoint", url_ + "/device");
  SetDiscoveryField("introspection_endpoint", url_ + "/introspect");
  return {};
}

void Issuer::SetTokenAnswer(const json& members) {
  std::lock_guard lock(state_->data->mu);
  // Merged into what was set before. A null member stays stored, and IssueTokens uses it to drop
  // that member from each answer.
  for (const auto& [k, v] : members.items()) state_->data->token_answer[k] = v;
}

void Issuer::QueueTokenErrors(std::vector<std::string> codes) {
  std::lock_guard lock(state_->data->mu);
  auto& q = state_->data->token_errors;
  // Appended, so errors still queued from an earlier call come first.
  q.insert(q.end(), codes.begin(), codes.end());
}

void Issuer::SetDeviceAnswer(const json& members) {
  std::lock_guard lock(state_->data->mu);
  for (const auto& [k, v] : members.items()) state_->data->device_answer[k] = v;
}

void Issuer::RequireClient(std::string id, std::string secret) {
  std::lock_guard lock(state_->data->mu);
  // emplace replaces a client required earlier, so one client at a time is accepted.
  state_->data->client.emplace(std::move(id), std::move(secret));
}

void Issuer::SetIntrospection(std::string token, const json& answer) {
  std::lock_guard lock(state_->data->mu);
  // Sent exactly as given, so the answer must contain "active" itself. A second call for the same
  // token replaces the first.
  state_->data->introspection[std::move(token)] = answer;
}

std::vector<http::Values> Issuer::TokenRequests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->token_requests;
}

std::vector<http::Values> Issuer::DeviceRequests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->device_requests;
}

std::vector<http::Values> Issuer::IntrospectionRequests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->introspection_requests;
}

std::vector<http::Values> Issuer::AuthorizeRequests() const {
  std::lock_guard lock(state_->data->mu);
  return state_->data->authorize_requests;
}

bool Issuer::RefreshTokenLive(std::string_view token) const {
  std::lock_guard lock(state_->data->mu);
  // True from the answer that issued the token until it is redeemed. It stays true after a refresh
  // whose answer had no new refresh token.
  return state_->data->refresh_tokens.contains(std::string(token));
}

void Issuer::IssueIDTokens(std::string kid, const json& claims) {
  std::lock_guard lock(state_->data->mu);
  // The kid is looked up at each token request, so the key may be added after this call. An empty
  // kid turns ID tokens off.
  state_->data->id_kid = std::move(kid);
  state_->data->id_claims = claims;
}

void Issuer::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(state_->data->mu);
  // The function is called with the lock held, so it must not call back into the issuer, or it
  // would deadlock. An empty function brings back the system clock.
  state_->data->now = std::move(now);
}

asio::awaitable<void> Issuer::Stop() {
  // Gives running requests up to five seconds to finish; the outcome of the shutdown is not
  // reported.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  (void)co_await state_->server->Shutdown(ctx);
  cancel();
}

}  // namespace brinmor::test::fakes
