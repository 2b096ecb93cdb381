/*
 * Keeps a set of accounts, each tying a username and generated password to one subdomain and
 * domain, and lets their holders publish ACME challenge values over HTTP. Accounts come from the
 * list given at construction or are added later on request; both ways draw the password from the
 * same random source. An update request is authenticated against the account map, decoded, checked
 * against the account, and only then written to the challenge store, under a name derived from the
 * account's domain rather than from the request. The map is guarded by a shared mutex: updates
 * read it, account creation writes it.
 */
#include "servers/dns/acme_dns.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/format.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"

namespace brinmor::servers::dns {

namespace phttp = platform::http;
using Json = nlohmann::ordered_json;

namespace {

// Gives a password of 48 hex characters, which is 192 random bits.
constexpr size_t kPasswordBytes = 24;

// Both ways of adding an account go through this check, so the map never holds an empty username
// or subdomain. An update with an empty user header or without a subdomain therefore cannot match.
bool AllGiven(std::string_view username, std::string_view subdomain, std::string_view domain) {
  return !username.empty() && !subdomain.empty() && !domain.empty();
}

// Equal lengths are compared without an early exit; a length difference fails at once.
bool KeyMatches(std::string_view given, std::string_view password) {
  if (given.size() != password.size()) return false;
  return CRYPTO_memcmp(given.data(), password.data(), given.size()) == 0;
}

struct UpdateRequest {
  std::string Subdomain;
  std::string Txt;
};

// A JSON object whose "subdomain" and "txt", when present, are strings; other keys are ignored.
std::optional<UpdateRequest> DecodeUpdate(const std::string& body) {
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into nullopt.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  UpdateRequest out;
  const std::pair<const char*, std::string*> fields[] = {{"subdomain", &out.Subdomain}, {"txt", &out.Txt}};
  for (const auto& [key, target] : fields) {
    auto it = doc.find(key);
    // A missing key leaves its string empty and is not a decoding error; ServeUpdate answers that
    // case itself, with 422 for the subdomain or 400 for the text. A key of the wrong type, as in
    // {"txt": 5}, fails the whole request.
    if (it == doc.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  return out;
}

// Takes the shared pointer by value so that the coroutine frame owns the resource while it is
// suspended, even if the handler is dropped meanwhile.
asio::awaitable<void> ServeUpdateOf(std::shared_ptr<ACMEDNSResource> resource, phttp::ResponseWriter& w,
                                    phttp::Request& r) {
  co_await resource->ServeUpdate(w, r);
}

}  // namespace

Status CryptoRandom(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes reports success only as 1; both 0 and -1 mean the buffer must not be used.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Errorf("random source failed");
  return Ok();
}

Result<std::string> GenerateACMEDNSPassword(const RandomSource& random) {
  uint8_t bytes[kPasswordBytes];
  BRINMOR_TRY(random(std::span<uint8_t>(bytes)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kPasswordBytes);
  for (uint8_t b : bytes) {
    // High half first, so the byte 0x0f becomes "0f" and the length is the same for every
    // password.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string ACMEChallengeFQDN(std::string_view domain) {
  // Makes "example.test" and "example.test." give the same name, "_acme-challenge.example.test.",
  // so the store sees one key for both spellings. Just one trailing dot is removed.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return "_acme-challenge." + std::string(domain) + ".";
}

ACMEDNSResource::ACMEDNSResource(std::shared_ptr<ChallengeStore> store, RandomSource random, Accounts accounts)
    : store_(std::move(store)), random_(std::move(random)), accounts_(std::move(accounts)) {}

Result<std::string> ACMEDNSResource::Account(std::string_view username, std::string_view subdomain,
                                             std::string_view domain) {
  if (!AllGiven(username, subdomain, domain))
    return Errorf("acme-dns account: username, subdomain and domain are all required");
  // Exclusive from the lookup to the insertion: two simultaneous calls for a new username must not
  // each generate a password, or one caller would be given a password the map does not hold.
  std::unique_lock lock(mu_);
  if (auto it = accounts_.find(username); it != accounts_.end()) {
    const AccountState& held = it->second;
    // Repeating a call with the same three values is harmless and returns the password already
    // issued. The same username with another domain or subdomain is an error, and the held account
    // stays as it was.
    if (held.Domain == domain && held.Subdomain == subdomain) return held.Password;
    return Errorf("acme-dns account %q is for domain %q and subdomain %q, not %q and %q", username, held.Domain,
                  held.Subdomain, domain, subdomain);
  }
  Result<std::string> password = GenerateACMEDNSPassword(random_);
  if (!password) return Errorf("acme-dns account %q: failed to generate password: %w", username, password.error());
  accounts_.emplace(std::string(username),
                    AccountState{.Password = *password, .Subdomain = std::string(subdomain), .Domain = std::string(domain)});
  return *password;
}

asio::awaitable<void> ACMEDNSResource::ServeUpdate(phttp::ResponseWriter& w, phttp::Request& r) {
  if (r.Method != "POST") {
    co_await phttp::WriteError(w, "method not allowed", 405);
    co_return;
  }
  // The account is copied out so that the lock ends with the inner block. The awaits below may
  // suspend for as long as the client takes, and a mutex held across them would block account
  // creation and might be released on another thread.
  std::optional<AccountState> account;
  {
    std::shared_lock lock(mu_);
    if (auto it = accounts_.find(r.Header.Get("X-Api-User")); it != accounts_.end()) account = it->second;
  }
  if (!account) {
    co_await phttp::WriteError(w, "unknown username", 401);
    co_return;
  }
  if (!KeyMatches(r.Header.Get("X-Api-Key"), account->Password)) {
    co_await phttp::WriteError(w, "invalid api key", 401);
    co_return;
  }
  // Read only after the key has matched, so a request with bad credentials is refused without its
  // body being taken in.
  Result<std::string> body = co_await r.ReadBody(kACMEDNSMaxBody);
  if (!body && body.error().Is(phttp::ErrBodyTooLarge)) {
    co_await phttp::WriteError(w, "request body too large", 413);
    co_return;
  }
  // A body that failed to arrive for any reason other than its size is answered like one that does
  // not decode, with 400.
  std::optional<UpdateRequest> update = body ? DecodeUpdate(*body) : std::nullopt;
  if (!update) {
    co_await phttp::WriteError(w, "invalid request body", 400);
    co_return;
  }
  if (update->Subdomain != account->Subdomain) {
    co_await phttp::WriteError(w, "subdomain does not match the authenticated account", 422);
    co_return;
  }
  if (update->Txt.empty()) {
    co_await phttp::WriteError(w, "txt must not be empty", 400);
    co_return;
  }

  // Three operations of the store, not one: simultaneous updates may leave a name more than two
  // values, and each later update then displaces only its oldest.
  const std::string name = ACMEChallengeFQDN(account->Domain);
  // Keeping two values lets two challenges for one name be pending together, as when a certificate
  // covers both a domain and its wildcard. With t1 and t2 held, an update with t3 removes t1 and
  // leaves t2 and t3; with one or none held, nothing is removed.
  std::vector<std::string> held = store_->Lookup(name);
  if (held.size() >= 2) store_->Remove(name, held.front());
  store_->Add(name, update->Txt);

  Json answer = Json::object();
  answer["subdomain"] = update->Subdomain;
  answer["txt"] = update->Txt;
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  Status written = co_await w.Write(platform::net::AsBytes(text));
  // The status has gone out and the store has changed by now, so a failed write can only be
  // logged.
  if (!written)
    platform::log::FromContext(r.Context()).Error().Err(written.error()).Msg("failed to write acme-dns update response");
}

phttp::HandlerPtr ACMEDNSResource::UpdateHandler() {
  // The handler shares ownership of the resource, which must therefore already be held by a
  // shared_ptr; otherwise shared_from_this throws.
  return phttp::MakeHandler(std::bind_front(&ServeUpdateOf, shared_from_this()));
}

Result<std::shared_ptr<ACMEDNSResource>> NewACMEDNSResource(std::shared_ptr<ChallengeStore> store,
                                                            const std::vector<ACMEDNSAccount>& accounts,
                                                            RandomSource random) {
  ACMEDNSResource::Accounts states;
  // All or nothing: the first bad entry ends the loop with its zero-based position, and no
  // resource is made. A repeated username is refused here even when its other values agree, unlike
  // in Account.
  for (size_t i = 0; i < accounts.size(); ++i) {
    const ACMEDNSAccount& a = accounts[i];
    const int position = static_cast<int>(i);
    if (!AllGiven(a.Username, a.Subdomain, a.Domain))
      return Errorf("acme-dns account %d: username, subdomain and domain are all required", position);
    if (states.contains(a.Username)) return Errorf("acme-dns account %d: duplicate username %q", position, a.Username);
    Result<std::string> password = GenerateACMEDNSPassword(random);
    if (!password) return Errorf("acme-dns account %d: failed to generate password: %w", position, password.error());
    states.emplace(a.Username, ACMEDNSResource::AccountState{.Password = std::move(*password),
                                                             .Subdomain = a.Subdomain,
                                                             .Domain = a.Domain});
  }
  // `random` is moved only now, after the loop has finished drawing passwords from it; the
  // resource uses it for accounts added later.
  return std::make_shared<ACMEDNSResource>(std::move(store), std::move(random), std::move(states));
}

}  // namespace brinmor::servers::dns
