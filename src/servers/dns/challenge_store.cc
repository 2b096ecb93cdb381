/*
 * Holds the TXT values that answer DNS-01 challenges and offers them to an ACME client as a
 * provider. Present waits for readiness, derives a record from the domain and key authorization
 * and adds it; CleanUp derives the same record again and removes it. Add, Remove and Lookup
 * normalize the name first and share records_ under mu_, exclusively for changes and shared for
 * reads. Until MarkReady is called, Present can only wait and then fail.
 */
#include "servers/dns/challenge_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "platform/base/format.h"

namespace brinmor::servers::dns {

// "Example.org" becomes "example.org.", and an empty name becomes ".". A name ending in one
// backslash and a dot gains a second dot; with two backslashes the dot already ends the name.
std::string NormalizeFQDN(std::string_view name) {
  std::string out(name);
  // A final dot preceded by an odd number of backslashes is part of the label.
  bool qualified = false;
  if (!out.empty() && out.back() == '.') {
    size_t slashes = 0;
    for (size_t i = out.size() - 1; i > 0 && out[i - 1] == '\\'; --i) ++slashes;
    qualified = slashes % 2 == 0;
  }
  if (!qualified) out.push_back('.');
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void ChallengeStore::Add(std::string_view name, std::string value) {
  std::string key = NormalizeFQDN(name);
  std::unique_lock lock(mu_);
  // Values keep their order of arrival, and duplicates are kept.
  records_[key].push_back(std::move(value));
}

void ChallengeStore::Remove(std::string_view name, std::string_view value) {
  std::string key = NormalizeFQDN(name);
  std::unique_lock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return;
  auto& values = it->second;
  auto found = std::find(values.begin(), values.end(), value);
  if (found == values.end()) return;
  // Only the first equal value goes, so one added twice needs two removals.
  values.erase(found);
  if (values.empty()) records_.erase(it);
}

std::vector<std::string> ChallengeStore::Lookup(std::string_view name) const {
  std::string key = NormalizeFQDN(name);
  std::shared_lock lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  // Returns a copy made under the lock, which later changes can't affect.
  return it->second;
}

void ChallengeStore::MarkReady() { ready_.Set(); }

asio::awaitable<Status> ChallengeStore::WaitReady(Context ctx, Duration timeout) const {
  if (ready_.IsSet()) co_return Ok();
  auto [wait_ctx, cancel] = WithTimeout(ctx, timeout);
  Status waited = co_await ready_.Wait(wait_ctx);
  cancel();
  if (waited) co_return Ok();
  // Readiness may arrive just as the wait ends, so it is checked again before reporting failure.
  if (ready_.IsSet()) co_return Ok();
  // Tells the caller's own cancellation from the timeout set here.
  if (Error parent = ctx.Err()) co_return parent;
  co_return Errorf("acme challenge store: dns server not ready after %s", timeout.String());
}

std::shared_ptr<common::tlsconfig::DNS01Provider> ChallengeStore::NewChallengeProvider(Duration ready_wait) {
  // The qualifier is needed because this member hides the free function. shared_from_this requires
  // a store owned by a shared_ptr, as NewChallengeStore makes it.
  return dns::NewChallengeProvider(shared_from_this(), ready_wait);
}

std::shared_ptr<ChallengeStore> NewChallengeStore() { return std::make_shared<ChallengeStore>(); }

std::pair<std::string, std::string> ChallengeRecord(std::string_view domain, std::string_view key_authorization) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key_authorization.data(), key_authorization.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string value;
  unsigned int i = 0;
  // A SHA-256 digest has 32 bytes: ten groups of three give 40 characters, and the two bytes left
  // give 3 more, 43 in all, without padding.
  for (; i + 2 < len; i += 3) {
    uint32_t n = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int s = 18; s >= 0; s -= 6) value.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (len - i == 1) {
    uint32_t n = digest[i] << 16;
    value.push_back(kAlphabet[(n >> 18) & 63]);
    value.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (len - i == 2) {
    uint32_t n = (digest[i] << 16) | (digest[i + 1] << 8);
    for (int s = 18; s >= 6; s -= 6) value.push_back(kAlphabet[(n >> s) & 63]);
  }
  std::string name = "_acme-challenge." + std::string(domain);
  if (name.back() != '.') name.push_back('.');
  return {std::move(name), std::move(value)};
}

ChallengeProvider::ChallengeProvider(std::shared_ptr<ChallengeStore> store, Duration ready_timeout)
    : store_(std::move(store)), ready_timeout_(ready_timeout) {}

asio::awaitable<Status> ChallengeProvider::Present(Context ctx, std::string domain, std::string /*token*/,
                                                   std::string key_authorization) {
  Status ready = co_await store_->WaitReady(ctx, ready_timeout_);
  // Nothing has been stored yet at this point, so a failed wait needs no clean-up.
  if (!ready) co_return Errorf("dns server not ready to answer acme challenges: %w", ready.error());
  auto [name, value] = ChallengeRecord(domain, key_authorization);
  store_->Add(name, std::move(value));
  co_return Ok();
}

asio::awaitable<Status> ChallengeProvider::CleanUp(Context /*ctx*/, std::string domain, std::string /*token*/,
                                                   std::string key_authorization) {
  auto [name, value] = ChallengeRecord(domain, key_authorization);
  // Removes this value alone; others under the same name stay.
  store_->Remove(name, value);
  co_return Ok();
}

std::pair<Duration, Duration> ChallengeProvider::Timeout() const { return {30 * Second, 1 * Second}; }

std::shared_ptr<ChallengeProvider> NewChallengeProvider(std::shared_ptr<ChallengeStore> store, Duration ready_timeout) {
  return std::make_shared<ChallengeProvider>(std::move(store), ready_timeout);
}

}  // namespace brinmor::servers::dns
