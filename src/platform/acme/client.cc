/*
 * Speaks the ACME protocol to a certificate authority: directory, account, orders, authorizations,
 * challenges and certificate download. Apart from the directory and nonce fetches, requests go
 * through State::Post, which takes a nonce, signs the body with the account key, sends it and
 * keeps the nonce that comes back. Register has to succeed before the order, authorization,
 * challenge and certificate calls, as those are signed with the account URL it stores. The
 * directory, spare nonces and account URL sit in State behind a mutex that is released before any
 * request is sent.
 */
#include "platform/acme/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/acme/json_internal.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/jose/base64url.h"
#include "platform/jose/jws.h"
#include "platform/jose/key.h"

namespace brinmor::platform::acme {

using json = nlohmann::ordered_json;

namespace {

// Bodies of the authority's answers (JSON objects, certificate chains) are small.
constexpr size_t kMaxBody = 1 << 20;

// An answer with its body read in full, so status, headers and body can be examined after the
// response is gone.
struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

// Goes by the key type alone. The Client constructor passes the result on to KeyFromPrivate, which
// can still refuse the key.
Result<jose::Algorithm> AlgorithmOf(const tls::PrivateKey& key) {
  switch (key.Type()) {
    case tls::KeyType::kECDSA: return jose::Algorithm::ES256;
    case tls::KeyType::kRSA: return jose::Algorithm::RS256;
    default: return Errorf("acme: the account key must be ECDSA P-256 or RSA");
  }
}

// The JWK members that identify the key (RFC 7638), in lexicographic order.
Result<json> MinimalJWK(const jose::Key& key) {
  BRINMOR_TRY_ASSIGN(json full, key.PublicJWK());
  json out = json::object();
  // ordered_json keeps insertion order, so this list fixes the order of the dumped members, and
  // KeyAuthorization hashes that dump. An EC key yields crv, kty, x, y and an RSA key e, kty, n.
  for (const char* name : {"crv", "e", "kty", "n", "x", "y"})
    if (full.contains(name)) out[name] = full[name];
  return out;
}


// Accepts only a whole number of seconds. With a cap of 10 seconds, "3" gives 3 seconds and "120"
// gives 10. A missing header, an HTTP date, "5s", a negative or an overflowing number gives the
// fallback, which is not capped.
Duration RetryAfter(const http::Header& header, Duration fallback, Duration cap) {
  std::string v = header.Get("Retry-After");
  int seconds = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || p != v.data() + v.size() || seconds < 0) return fallback;
  return std::min(cap, seconds * Second);
}

// Keeps the whole problem document as the error's detail, so its type and status travel with the
// error and not just a message.
Error ProblemError(Problem p) {
  auto detail = std::make_shared<const Problem>(std::move(p));
  return Error::FromDetail(detail);
}

Challenge ParseChallenge(const json& j) {
  Challenge c;
  c.Type = internal::Str(j, "type");
  c.URL = internal::Str(j, "url");
  c.Token = internal::Str(j, "token");
  c.Status = internal::Str(j, "status");
  c.Error = internal::ParseProblem(j, "error");
  return c;
}

// The URL is passed in because it is not read from the object. Members of the wrong JSON type are
// skipped and keep their defaults, so a malformed list does not fail the parse.
Authorization ParseAuthorization(const json& j, std::string url) {
  Authorization a;
  a.URL = std::move(url);
  a.Status = internal::Str(j, "status");
  if (auto it = j.find("identifier"); it != j.end() && it->is_object()) a.Ident = internal::ParseIdentifier(*it);
  if (auto it = j.find("wildcard"); it != j.end() && it->is_boolean()) a.Wildcard = it->get<bool>();
  if (auto it = j.find("challenges"); it != j.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_object()) a.Challenges.push_back(ParseChallenge(c));
  return a;
}

// Tolerant like ParseAuthorization: entries of the wrong type are dropped one by one and the rest
// are kept.
Order ParseOrder(const json& j, std::string url) {
  Order o;
  o.URL = std::move(url);
  o.Status = internal::Str(j, "status");
  if (auto it = j.find("identifiers"); it != j.end() && it->is_array())
    for (const auto& i : *it)
      if (i.is_object()) o.Identifiers.push_back(internal::ParseIdentifier(i));
  if (auto it = j.find("authorizations"); it != j.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) o.Authorizations.push_back(a.get<std::string>());
  o.Finalize = internal::Str(j, "finalize");
  o.Certificate = internal::Str(j, "certificate");
  o.Error = internal::ParseProblem(j, "error");
  return o;
}

Result<json> ParseObject(const Answer& a, std::string_view what) {
  // The last argument turns exceptions off; malformed or empty text comes back as a discarded
  // value, which the next line turns into an error.
  json j = json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("acme: %s: the answer is not a JSON object", what);
  return j;
}

// The statuses at which a wait ends: an authorization that is no longer pending or processing,
// an order that is valid or invalid.
bool AuthorizationSettled(std::string_view status) { return status != "pending" && status != "processing"; }
// "pending", "ready" and "processing" keep the wait going. An order that was never finalized
// therefore does not settle as valid, and waiting on it lasts until it turns invalid, a request
// fails or the context ends.
bool OrderSettled(std::string_view status) { return status == "valid" || status == "invalid"; }

}  // namespace

// Shared by the Client's methods. mu guards directory, nonces and account_url; the members before
// it are filled in by the constructor and only read afterwards.
struct Client::State {
  ClientOptions options;
  jose::Key key;  // invalid when the account key does not fit
  // Why key is invalid. A constructor cannot return an error, so Sign and KeyAuthorization report
  // this one when the key is needed.
  Error key_error;
  jose::Algorithm alg = jose::Algorithm::ES256;

  std::mutex mu;
  std::optional<Directory> directory;
  // Unused nonces, newest at the back. Each one is good for a single request.
  std::deque<std::string> nonces;
  // Empty until Register succeeds; sent as "kid" in the requests signed without the JWK.
  std::string account_url;

  asio::awaitable<Result<Answer>> Send(Context ctx, http::Request req);
  asio::awaitable<Result<Directory>> Dir(Context ctx);
  asio::awaitable<Result<std::string>> Nonce(Context ctx);
  void SaveNonce(const http::Header& header);
  Result<std::string> Sign(const std::string& url, const std::string& nonce, const std::optional<json>& payload,
                           bool with_jwk);
  // A signed POST (payload null: POST-as-GET). Answers of 400 and above are errors carrying
  // their problem document; a "badNonce" is retried with a fresh nonce.
  asio::awaitable<Result<Answer>> Post(Context ctx, std::string url, std::optional<json> payload, bool with_jwk,
                                       std::string accept);
  Result<std::string> AccountURL();
  // Fetches the object at url (POST-as-GET) until settled finds its status final, waiting between
  // fetches as the answer's Retry-After says; the last object.
  asio::awaitable<Result<json>> Poll(Context ctx, std::string url, std::string_view what,
                                     bool (*settled)(std::string_view status));
};

// Returns the settled object whether the outcome is good or bad; WaitAuthorization and WaitOrder
// judge it. There is no limit on the number of rounds, so ctx is what bounds the wait.
asio::awaitable<Result<json>> Client::State::Poll(Context ctx, std::string url, std::string_view what,
                                                  bool (*settled)(std::string_view status)) {
  for (;;) {
    BRINMOR_CO_TRY_ASSIGN(Answer a, co_await Post(ctx, url, std::nullopt, false, ""));
    BRINMOR_CO_TRY_ASSIGN(json j, ParseObject(a, what));
    if (settled(internal::Str(j, "status"))) co_return j;
    // MaxPollInterval caps only what the authority asks for; without a usable Retry-After the wait
    // is half a second.
    BRINMOR_CO_TRY(co_await Sleep(ctx, RetryAfter(a.header, 500 * Millisecond, options.MaxPollInterval)));
  }
}

// An HTTP error status is not an error here: the callers look at the status themselves, and Post
// needs the body of a refusal.
asio::awaitable<Result<Answer>> Client::State::Send(Context ctx, http::Request req) {
  TransportPtr transport = options.Transport;
  BRINMOR_CO_TRY_ASSIGN(http::Response resp, co_await transport->RoundTrip(ctx, std::move(req)));
  Answer a;
  a.status = resp.StatusCode;
  a.header = resp.Header;
  auto body = co_await resp.ReadBody(kMaxBody);
  if (!body.has_value()) co_return Errorf("acme: failed to read the answer: %w", body.error());
  a.body = std::move(*body);
  co_return a;
}

// Fetches the directory once and then serves the stored copy. Failures are not stored, so the next
// call tries again. Calls that overlap before the first answer may each fetch it, and the last one
// to finish sets the copy.
asio::awaitable<Result<Directory>> Client::State::Dir(Context ctx) {
  {
    std::lock_guard lock(mu);
    if (directory) co_return *directory;
  }
  BRINMOR_CO_TRY_ASSIGN(http::Request req, http::Request::New(ctx, "GET", options.DirectoryURL));
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await Send(ctx, std::move(req)));
  // Done before the status check, so a nonce sent with the directory is kept and can spare the
  // HEAD request.
  SaveNonce(a.header);
  if (a.status != 200) co_return Errorf("acme: directory %s answered %d", options.DirectoryURL, a.status);
  BRINMOR_CO_TRY_ASSIGN(json j, ParseObject(a, "directory"));
  Directory d;
  d.NewNonce = internal::Str(j, "newNonce");
  d.NewAccount = internal::Str(j, "newAccount");
  d.NewOrder = internal::Str(j, "newOrder");
  if (auto it = j.find("meta"); it != j.end() && it->is_object()) d.TermsOfService = internal::Str(*it, "termsOfService");
  // Every account and order needs these three URLs, so a directory without one is refused before
  // it is stored. The terms of service stay optional.
  if (d.NewNonce.empty() || d.NewAccount.empty() || d.NewOrder.empty())
    co_return Errorf("acme: directory %s lacks newNonce, newAccount or newOrder", options.DirectoryURL);
  std::lock_guard lock(mu);
  directory = d;
  co_return d;
}

// Keeps at most eight nonces: a ninth pushes out the oldest.
void Client::State::SaveNonce(const http::Header& header) {
  std::string n = header.Get("Replay-Nonce");
  if (n.empty()) return;
  std::lock_guard lock(mu);
  nonces.push_back(std::move(n));
  // A few spare nonces are plenty; older ones may have expired anyway.
  while (nonces.size() > 8) nonces.pop_front();
}

asio::awaitable<Result<std::string>> Client::State::Nonce(Context ctx) {
  {
    std::lock_guard lock(mu);
    if (!nonces.empty()) {
      // Takes the newest, which is the least likely to have expired, and removes it under the lock
      // so that no two requests share it.
      std::string n = std::move(nonces.back());
      nonces.pop_back();
      co_return n;
    }
  }
  BRINMOR_CO_TRY_ASSIGN(Directory d, co_await Dir(ctx));
  BRINMOR_CO_TRY_ASSIGN(http::Request req, http::Request::New(ctx, "HEAD", d.NewNonce));
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await Send(ctx, std::move(req)));
  std::string n = a.header.Get("Replay-Nonce");
  if (n.empty()) co_return Errorf("acme: %s answered %d without a Replay-Nonce", d.NewNonce, a.status);
  // Returned directly, not put into the deque, where another request could take it first.
  co_return n;
}

// Builds the flattened JSON form of a JWS. The header names the key in exactly one way: the full
// JWK for Register, when no account URL exists yet, or the account URL as "kid" for the rest.
Result<std::string> Client::State::Sign(const std::string& url, const std::string& nonce,
                                        const std::optional<json>& payload, bool with_jwk) {
  if (!key.IsValid()) return key_error;
  json header = json::object();
  header["alg"] = jose::AlgorithmName(alg);
  header["nonce"] = nonce;
  header["url"] = url;
  if (with_jwk) {
    BRINMOR_TRY_ASSIGN(header["jwk"], MinimalJWK(key));
  } else {
    std::lock_guard lock(mu);
    header["kid"] = account_url;
  }
  // No payload signs an empty string, which marks a POST-as-GET, while an empty object signs "{}".
  // The authority tells the two apart, so they must not be mixed up.
  std::string body = payload ? payload->dump() : std::string();
  BRINMOR_TRY_ASSIGN(std::string compact, jose::SignCompactWithHeader(key, alg, header, body));
  // Splits header.payload.signature at its two dots. For "aa.bb.cc", a is 2 and b is 5, which
  // gives "aa", "bb" (two characters from 3) and "cc" (from 6).
  size_t a = compact.find('.');
  size_t b = compact.find('.', a + 1);
  json flat = json::object();
  flat["protected"] = compact.substr(0, a);
  flat["payload"] = compact.substr(a + 1, b - a - 1);
  flat["signature"] = compact.substr(b + 1);
  return flat.dump();
}

asio::awaitable<Result<Answer>> Client::State::Post(Context ctx, std::string url, std::optional<json> payload,
                                                    bool with_jwk, std::string accept) {
  for (int attempt = 0;; ++attempt) {
    // Fetched and signed anew on each attempt, because the signature covers the nonce. This is
    // also why payload is not moved away.
    BRINMOR_CO_TRY_ASSIGN(std::string nonce, co_await Nonce(ctx));
    BRINMOR_CO_TRY_ASSIGN(std::string jws, Sign(url, nonce, payload, with_jwk));
    BRINMOR_CO_TRY_ASSIGN(http::Request req, http::Request::New(ctx, "POST", url, std::move(jws)));
    req.Header.Set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.Header.Set("Accept", accept);
    BRINMOR_CO_TRY_ASSIGN(Answer a, co_await Send(ctx, std::move(req)));
    // Refusals carry nonces too. After a "badNonce" the new one lands at the back of the deque,
    // where the retry's Nonce call looks first.
    SaveNonce(a.header);
    if (a.status < 400) co_return a;
    Problem p;
    p.Status = a.status;
    json j = json::parse(a.body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) p = internal::ProblemFrom(j);
    // ProblemFrom replaced the whole struct, so the status is set again; the HTTP status wins over
    // the one in the document.
    p.Status = a.status;
    // The body was no problem document, for example an HTML page from a proxy, so a generic
    // problem naming the URL and status stands in.
    if (p.Type.empty()) {
      p.Type = "about:blank";
      p.Detail = Sprintf("%s answered %d", url, a.status);
    }
    // With BadNonceRetries at 3, attempts 0 to 2 may go round again and attempt 3 returns the
    // error, so at most four requests are sent.
    if (p.Type == kBadNonce && attempt < options.BadNonceRetries) continue;
    co_return ProblemError(std::move(p));
  }
}

// Lets NewOrder stop with a clear error before it would sign with an empty "kid".
Result<std::string> Client::State::AccountURL() {
  std::lock_guard lock(mu);
  if (account_url.empty()) return Errorf("acme: no account registered");
  return account_url;
}

// Cannot fail: a key that does not fit is remembered in key_error and reported by the first call
// that signs. The options are moved into the state last, since the key is still read from them
// before that.
Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
  if (options.DirectoryURL.empty()) options.DirectoryURL = std::string(kLetsEncryptURL);
  if (!options.Transport) {
    http::ClientConfig config;
    config.Timeout = 30 * Second;
    options.Transport = NewHTTPTransport(http::Client(config));
  }
  auto alg = AlgorithmOf(options.AccountKey);
  if (alg.has_value()) {
    state_->alg = *alg;
    auto key = jose::KeyFromPrivate(options.AccountKey.Native(), *alg);
    if (key.has_value()) {
      state_->key = std::move(*key);
    } else {
      state_->key_error = key.error();
    }
  } else {
    state_->key_error = alg.error();
  }
  state_->options = std::move(options);
}

asio::awaitable<Result<Directory>> Client::Discover(Context ctx) { co_return co_await state_->Dir(std::move(ctx)); }

asio::awaitable<Result<std::string>> Client::Register(Context ctx, std::vector<std::string> contact,
                                                      bool terms_agreed) {
  BRINMOR_CO_TRY_ASSIGN(Directory d, co_await state_->Dir(ctx));
  json payload = json::object();
  if (!contact.empty()) payload["contact"] = contact;
  if (terms_agreed) payload["termsOfServiceAgreed"] = true;
  // Signed with the full JWK, as no account URL is known yet. An authority that already knows the
  // key answers with the existing account's Location, so registering again with a stored key is
  // fine.
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await state_->Post(ctx, d.NewAccount, payload, true, ""));
  std::string url = a.header.Get("Location");
  if (url.empty()) co_return Errorf("acme: the new account has no Location");
  std::lock_guard lock(state_->mu);
  state_->account_url = url;
  co_return url;
}

asio::awaitable<Result<Order>> Client::NewOrder(Context ctx, std::vector<std::string> dns_names) {
  BRINMOR_CO_TRY_ASSIGN(Directory d, co_await state_->Dir(ctx));
  // Called only for its error; the URL itself is added by Sign.
  BRINMOR_CO_TRY(state_->AccountURL());
  json ids = json::array();
  for (const auto& n : dns_names) ids.push_back(json{{"type", "dns"}, {"value", n}});
  json payload = json::object();
  payload["identifiers"] = std::move(ids);
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await state_->Post(ctx, d.NewOrder, payload, false, ""));
  BRINMOR_CO_TRY_ASSIGN(json j, ParseObject(a, "order"));
  // The order's own URL comes only in this header, and GetOrder and WaitOrder need it, so an
  // answer without it is an error.
  std::string url = a.header.Get("Location");
  if (url.empty()) co_return Errorf("acme: the new order has no Location");
  co_return ParseOrder(j, std::move(url));
}

asio::awaitable<Result<Order>> Client::GetOrder(Context ctx, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await state_->Post(ctx, url, std::nullopt, false, ""));
  BRINMOR_CO_TRY_ASSIGN(json j, ParseObject(a, "order"));
  co_return ParseOrder(j, std::move(url));
}

asio::awaitable<Result<Authorization>> Client::GetAuthorization(Context ctx, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await state_->Post(ctx, url, std::nullopt, false, ""));
  BRINMOR_CO_TRY_ASSIGN(json j, ParseObject(a, "authorization"));
  co_return ParseAuthorization(j, std::move(url));
}

asio::awaitable<Result<Challenge>> Client::Accept(Context ctx, std::string challenge_url) {
  // The empty object tells the authority to start validating; a null payload would merely read the
  // challenge.
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await state_->Post(ctx, challenge_url, json::object(), false, ""));
  BRINMOR_CO_TRY_ASSIGN(json j, ParseObject(a, "challenge"));
  co_return ParseChallenge(j);
}

// An authorization can settle as something other than valid, such as "invalid" or "expired". The
// error then carries the first challenge that has a problem, or just the status when none has.
asio::awaitable<Result<Authorization>> Client::WaitAuthorization(Context ctx, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(json j, co_await state_->Poll(ctx, url, "authorization", AuthorizationSettled));
  Authorization authz = ParseAuthorization(j, url);
  if (authz.Status == "valid") co_return authz;
  for (const auto& c : authz.Challenges)
    if (c.Error)
      co_return Errorf("acme: authorization for %s is %s: %w", authz.Ident.Value, authz.Status, ProblemError(*c.Error));
  co_return Errorf("acme: authorization for %s is %s", authz.Ident.Value, authz.Status);
}

asio::awaitable<Result<Order>> Client::Finalize(Context ctx, std::string finalize_url, std::vector<uint8_t> csr_der) {
  json payload = json::object();
  payload["csr"] = jose::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(csr_der.data()), csr_der.size()));
  BRINMOR_CO_TRY_ASSIGN(Answer a, co_await state_->Post(ctx, finalize_url, payload, false, ""));
  BRINMOR_CO_TRY_ASSIGN(json j, ParseObject(a, "order"));
  // A missing Location is not an error here and leaves the order's URL empty, so callers should
  // wait on the URL that NewOrder returned.
  co_return ParseOrder(j, a.header.Get("Location"));
}

asio::awaitable<Result<Order>> Client::WaitOrder(Context ctx, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(json j, co_await state_->Poll(ctx, url, "order", OrderSettled));
  Order o = ParseOrder(j, url);
  // OrderSettled lets only "valid" and "invalid" through, so whatever gets past this line is
  // invalid.
  if (o.Status == "valid") co_return o;
  if (o.Error) co_return Errorf("acme: order is invalid: %w", ProblemError(*o.Error));
  co_return Errorf("acme: order is invalid");
}

asio::awaitable<Result<std::string>> Client::FetchCertificate(Context ctx, std::string url) {
  BRINMOR_CO_TRY_ASSIGN(Answer a,
                        co_await state_->Post(ctx, url, std::nullopt, false, "application/pem-certificate-chain"));
  // A successful status alone does not prove that the body is a chain, so a body without a PEM
  // certificate is refused here.
  if (a.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    co_return Errorf("acme: %s answered no PEM certificate chain", url);
  co_return a.body;
}

// Joins the token and the key's thumbprint with a dot. The hash must match the authority's own, so
// it relies on dump writing no whitespace and on MinimalJWK's member order. It works locally and
// needs no registered account.
Result<std::string> Client::KeyAuthorization(std::string_view token) const {
  if (!state_->key.IsValid()) return state_->key_error;
  BRINMOR_TRY_ASSIGN(json jwk, MinimalJWK(state_->key));
  return std::string(token) + "." + jose::Base64URLEncode(internal::Sha256(jwk.dump()));
}

}  // namespace brinmor::platform::acme
