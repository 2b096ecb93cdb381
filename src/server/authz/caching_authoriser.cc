#include "server/authz/caching_authoriser.h"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace brinmor::server::authz {

namespace account = clients::account;

namespace {

struct CachedAuthorization {
  // Shared read-only by every caller served from the entry; null for a not-found entry.
  std::shared_ptr<const account::AuthorizationDecision> decision;
  bool not_found = false;
  TimePoint fetched;
};

std::string CacheKey(const std::string& principal, const std::vector<account::CapabilityKey>& capabilities) {
  std::string key = principal + "|";
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) key += ',';
    key += capabilities[i];
  }
  return key;
}

Result<account::AuthorizationDecision> Serve(const CachedAuthorization& entry) {
  if (entry.not_found) return Error(account::ErrPrincipalNotFound);
  return *entry.decision;
}

}  // namespace

struct CachingAuthoriser::State {
  std::shared_ptr<const AccountAuthoriser> next;
  Duration ttl;
  Duration stale_ttl;
  std::function<TimePoint()> now;

  std::mutex mu;
  std::unordered_map<std::string, CachedAuthorization> entries;
  int failures = 0;
  TimePoint open_until{};

  // The entry when it is younger than lifetime (a negative lifetime: never).
  std::optional<CachedAuthorization> Younger(const std::string& key, Duration lifetime) {
    if (lifetime < Duration()) return std::nullopt;
    std::lock_guard lock(mu);
    auto it = entries.find(key);
    if (it == entries.end() || now() - it->second.fetched >= lifetime.Chrono()) return std::nullopt;
    return it->second;
  }
  std::optional<CachedAuthorization> fresh(const std::string& key) { return Younger(key, ttl); }
  std::optional<CachedAuthorization> stale(const std::string& key) { return Younger(key, stale_ttl); }

  void store(const std::string& key, std::shared_ptr<const account::AuthorizationDecision> decision,
             bool not_found) {
    std::lock_guard lock(mu);
    const TimePoint t = now();
    if (entries.size() >= kSweepAt) {
      const auto oldest = std::max(ttl, stale_ttl).Chrono();
      std::erase_if(entries, [&](const auto& e) { return t - e.second.fetched >= oldest; });
    }
    entries[key] = CachedAuthorization{std::move(decision), not_found, t};
    failures = 0;
  }

  void recordFailure() {
    std::lock_guard lock(mu);
    if (++failures >= kBreakerFailures) {
      open_until = now() + kBreakerOpenFor.Chrono();
      failures = 0;
    }
  }

  bool breakerOpen() {
    std::lock_guard lock(mu);
    return now() < open_until;
  }
};

namespace {

asio::awaitable<Result<account::AuthorizationDecision>> CachedAuthorize(
    std::shared_ptr<CachingAuthoriser::State> s, Context ctx, std::string principal,
    std::vector<account::CapabilityKey> capabilities) {
  const std::string key = CacheKey(principal, capabilities);
  if (auto entry = s->fresh(key)) co_return Serve(*entry);
  if (s->breakerOpen()) {
    if (auto entry = s->stale(key)) co_return Serve(*entry);
    co_return Error(ErrAccountServiceCircuitOpen);
  }
  auto answer = co_await s->next->Authorize(ctx, std::move(principal), std::move(capabilities));
  if (answer) {
    auto decision = std::make_shared<const account::AuthorizationDecision>(*answer);
    s->store(key, std::move(decision), false);
    co_return answer;
  }
  const Error err = answer.error();
  if (err.Is(account::ErrPrincipalNotFound)) {
    s->store(key, nullptr, true);
    co_return err;
  }
  // The caller went away: no fault of the service.
  if (err.Is(ErrCanceled)) co_return err;
  s->recordFailure();
  if (auto entry = s->stale(key)) co_return Serve(*entry);
  co_return err;
}

}  // namespace

asio::awaitable<Result<account::AuthorizationDecision>> AccountClientAuthoriser::Authorize(
    Context ctx, std::string principal, std::vector<account::CapabilityKey> capabilities) const {
  return client_->Authorize(std::move(ctx), std::move(principal), std::move(capabilities));
}

CachingAuthoriser::CachingAuthoriser(std::shared_ptr<const AccountAuthoriser> next, Options options)
    : state_(std::make_shared<State>()) {
  state_->next = std::move(next);
  state_->ttl = options.TTL;
  state_->stale_ttl = options.StaleTTL;
  state_->now = options.Now ? std::move(options.Now) : std::function<TimePoint()>([] { return Clock::now(); });
}

asio::awaitable<Result<account::AuthorizationDecision>> CachingAuthoriser::Authorize(
    Context ctx, std::string principal, std::vector<account::CapabilityKey> capabilities) const {
  return CachedAuthorize(state_, std::move(ctx), std::move(principal), std::move(capabilities));
}

size_t CachingAuthoriser::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace brinmor::server::authz
