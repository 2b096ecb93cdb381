/*
 * Answers authorisation questions from a map shared by all callers, and passes a question to the
 * wrapped authoriser only when no fresh entry exists and the breaker is closed. What comes back is
 * either stored, which clears the failure count, or counted as a failure, after which a stale
 * entry may still answer. All of this lives in one State that each running question co-owns. Its
 * mutex is taken per step and never held across the co_await, so concurrent misses of one key may
 * each ask.
 */
#include "server/authz/caching_authoriser.h"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace brinmor::server::authz {

namespace account = clients::account;

namespace {

struct CachedAuthorization {
  // Shared read-only by every caller served from the entry; null for a not-found entry.
  std::shared_ptr<const account::AuthorizationDecision> Decision;
  bool NotFound = false;
  TimePoint Fetched;
};

// List order matters: "alice" with k and other gives "alice|k,other", while the reversed list
// makes a separate entry.
std::string CacheKey(const std::string& principal, const std::vector<account::CapabilityKey>& capabilities) {
  std::string key = principal + "|";
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) key += ',';
    key += capabilities[i];
  }
  return key;
}

Result<account::AuthorizationDecision> Serve(const CachedAuthorization& entry) {
  // Tested first because Decision is null here.
  if (entry.NotFound) return Error(account::ErrPrincipalNotFound);
  return *entry.Decision;
}

}  // namespace

struct CachingAuthoriser::State {
  std::shared_ptr<const AccountAuthoriser> Next;
  Duration Ttl;
  Duration StaleTtl;
  std::function<TimePoint()> now;

  // Guards Entries, Failures and OpenUntil. The fields above are set in the constructor and only
  // read afterwards. The clock is called with this lock held, so it must not call back into the
  // cache.
  std::mutex Mu;
  std::unordered_map<std::string, CachedAuthorization> Entries;
  int Failures = 0;
  TimePoint OpenUntil{};

  // The entry when it is younger than lifetime (a negative lifetime: never).
  std::optional<CachedAuthorization> Younger(const std::string& key, Duration lifetime) {
    if (lifetime < Duration()) return std::nullopt;
    std::lock_guard lock(Mu);
    auto it = Entries.find(key);
    // An age equal to the lifetime has expired: with 30 s, an entry serves at 29 s but not at 30
    // s.
    if (it == Entries.end() || now() - it->second.Fetched >= lifetime.Chrono()) return std::nullopt;
    return it->second;
  }
  std::optional<CachedAuthorization> fresh(const std::string& key) { return Younger(key, Ttl); }
  std::optional<CachedAuthorization> stale(const std::string& key) { return Younger(key, StaleTtl); }

  void store(const std::string& key, std::shared_ptr<const account::AuthorizationDecision> decision,
             bool not_found) {
    std::lock_guard lock(Mu);
    const TimePoint t = now();
    if (Entries.size() >= kSweepAt) {
      const auto oldest = std::max(Ttl, StaleTtl).Chrono();
      // Uses the longer lifetime, so nothing a lookup could still return is dropped. With 30 s and
      // 60 s, an entry aged 59 s stays and one aged 60 s goes.
      std::erase_if(Entries, [&](const auto& e) { return t - e.second.Fetched >= oldest; });
    }
    Entries[key] = CachedAuthorization{std::move(decision), not_found, t};
    // Makes the count one of consecutive failures; a not-found answer clears it too. OpenUntil is
    // left alone, so a late success does not close an open breaker.
    Failures = 0;
  }

  void recordFailure() {
    std::lock_guard lock(Mu);
    if (++Failures >= kBreakerFailures) {
      OpenUntil = now() + kBreakerOpenFor.Chrono();
      // Once the breaker closes, a full run of failures is needed to open it again.
      Failures = 0;
    }
  }

  bool breakerOpen() {
    std::lock_guard lock(Mu);
    return now() < OpenUntil;
  }
};

namespace {

asio::awaitable<Result<account::AuthorizationDecision>> CachedAuthorize(
    std::shared_ptr<CachingAuthoriser::State> s, Context ctx, std::string principal,
    std::vector<account::CapabilityKey> capabilities) {
  // Built before the arguments are moved into the question below.
  const std::string key = CacheKey(principal, capabilities);
  if (auto entry = s->fresh(key)) co_return Serve(*entry);
  if (s->breakerOpen()) {
    if (auto entry = s->stale(key)) co_return Serve(*entry);
    co_return Error(ErrAccountServiceCircuitOpen);
  }
  auto answer = co_await s->Next->Authorize(ctx, std::move(principal), std::move(capabilities));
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
  // The stale entry may be a not-found, in which case the caller gets ErrPrincipalNotFound instead
  // of err.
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
  state_->Next = std::move(next);
  state_->Ttl = options.TTL;
  state_->StaleTtl = options.StaleTTL;
  state_->now = options.Now ? std::move(options.Now) : std::function<TimePoint()>([] { return Clock::now(); });
}

asio::awaitable<Result<account::AuthorizationDecision>> CachingAuthoriser::Authorize(
    Context ctx, std::string principal, std::vector<account::CapabilityKey> capabilities) const {
  return CachedAuthorize(state_, std::move(ctx), std::move(principal), std::move(capabilities));
}

size_t CachingAuthoriser::Size() const {
  std::lock_guard lock(state_->Mu);
  return state_->Entries.size();
}

}  // namespace brinmor::server::authz
