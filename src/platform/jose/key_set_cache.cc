/*
 * Serves key sets to verifiers, either from a fixed set or from a cache filled over HTTP. Cached
 * answers at once from the current snapshot, while Keys may wait for a fetch when the set is too
 * old or lacks the wanted kid. Concurrent callers share one fetch: the first runs it and the rest
 * sleep on timers until Finish wakes them. Snapshots are never altered, only replaced, so a set
 * already handed out stays valid after a refresh.
 */
#include "platform/jose/key_set_cache.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/base/format.h"
#include "platform/http/json.h"
#include "platform/log/logger.h"

namespace brinmor::platform::jose {

using json = nlohmann::ordered_json;

namespace {

// A symmetric key in a published set is a secret anyone who fetches the set can sign with, so a
// set fetched from a URL is used for its asymmetric keys only.
void DropSymmetricKeys(Context ctx, KeySet& set) {
  // The predicate also records and logs each dropped key. It appends to Skipped while Keys is
  // being compacted, which works because they are separate vectors.
  std::erase_if(set.Keys, [&](const Key& k) {
    if (k.Type() != KeyType::kOct) return false;
    set.Skipped.push_back(Sprintf("key %q: a symmetric key from a fetched key set is not used", k.ID()));
    platform::log::FromContext(ctx).Warn().Str("kid", k.ID()).Msg("skipping a symmetric key of a fetched key set");
    return true;
  });
}

// An empty kid would match a key that has no ID, so callers test for an empty kid first.
bool Holds(const KeySet& set, std::string_view kid) {
  for (const Key& k : set.Keys)
    if (k.ID() == kid) return true;
  return false;
}

class URLSource final : public KeySetSource {
 public:
  URLSource(std::string url, http::Client client) : url_(std::move(url)), client_(std::move(client)) {}

  asio::awaitable<Result<KeySet>> FetchKeySet(Context ctx) override {
    auto doc = co_await http::GetJSON(ctx, client_, url_);
    if (!doc) co_return Errorf("jose: fetching key set %s: %w", url_, doc.error());
    // Fails only when the document is no set; single bad keys end up in Skipped.
    BRINMOR_CO_TRY_ASSIGN(KeySet set, ParseJWKSet(*doc));
    DropSymmetricKeys(ctx, set);
    co_return set;
  }

 private:
  std::string url_;
  http::Client client_;
};

// Finds the key set in two steps, the discovery document and then its "jwks_uri". Both run on each
// fetch, so a moved key set is picked up at the next refresh.
class DiscoverySource final : public KeySetSource {
 public:
  DiscoverySource(std::string issuer, http::Client client) : issuer_(std::move(issuer)), client_(std::move(client)) {}

  asio::awaitable<Result<KeySet>> FetchKeySet(Context ctx) override {
    // Trailing slashes are cut from this copy only, to avoid a double slash in the URL. The issuer
    // check below compares with issuer_ as configured, slash included.
    std::string base = issuer_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/.well-known/openid-configuration";
    auto doc = co_await http::GetJSON(ctx, client_, url);
    if (!doc) co_return Errorf("jose: fetching discovery document %s: %w", url, doc.error());
    if (!doc->is_object()) co_return Error(Sprintf("jose: discovery document %s is not a JSON object", url));
    auto issuer = doc->find("issuer");
    if (issuer == doc->end() || !issuer->is_string() || issuer->get<std::string>() != issuer_)
      co_return Error(Sprintf("jose: discovery document %s is for another issuer", url));
    auto jwks = doc->find("jwks_uri");
    if (jwks == doc->end() || !jwks->is_string() || jwks->get<std::string>().empty())
      co_return Error(Sprintf("jose: discovery document %s has no \"jwks_uri\"", url));
    // Lives in this coroutine's frame until the awaited fetch ends, and applies the same dropping
    // of symmetric keys.
    URLSource keys(jwks->get<std::string>(), client_);
    co_return co_await keys.FetchKeySet(ctx);
  }

 private:
  std::string issuer_;
  http::Client client_;
};

// Set and fetch time travel together, so a reader cannot pair a new set with an old time.
struct Snapshot {
  KeySetPtr set;
  TimePoint fetched;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// One fetch that several callers wait for, each on its own executor.
struct Inflight {
  std::mutex mu;
  bool done = false;
  Result<SnapshotPtr> result = Error("jose: fetch did not finish");
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  void Finish(Result<SnapshotPtr> r) {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
      // Taken out under the lock and woken after it is released, so the lock is not held while
      // posting. Each timer is cancelled through its own executor, and the captured pointer keeps
      // it alive until then.
      wake.swap(waiters);
    }
    for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

// Uses a timer that never expires as a wake-up signal: cancelling it ends the wait, whether Finish
// or this caller's context does so.
asio::awaitable<Result<SnapshotPtr>> WaitFor(Context ctx, std::shared_ptr<Inflight> inflight) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    // Testing done and joining waiters under one lock leaves no gap in which Finish could run and
    // miss this timer.
    std::lock_guard lock(inflight->mu);
    if (inflight->done) co_return inflight->result;
    inflight->waiters.push_back(timer);
  }
  auto reg = ctx.OnDone([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // Being cancelled is the normal way to wake, so the error goes into ec instead of being thrown,
  // and is not looked at.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(inflight->mu);
  // A finished result wins, even if the context ended at the same time.
  if (inflight->done) co_return inflight->result;
  co_return ctx.Err() ? ctx.Err() : Error("jose: wait for key set ended");
}

class KeySetCache final : public KeyProvider {
 public:
  KeySetCache(std::unique_ptr<KeySetSource> source, KeySetCacheOptions options)
      : source_(std::move(source)), options_(std::move(options)) {
    // Zero or negative settings fall back to defaults, so TTL and the refresh interval are
    // positive from here on.
    if (options_.TTL <= Duration()) options_.TTL = 300 * Second;
    if (options_.MinRefreshInterval <= Duration()) options_.MinRefreshInterval = 10 * Second;
    if (options_.FetchTimeout <= Duration()) options_.FetchTimeout = 30 * Second;
    if (!options_.Now) options_.Now = [] { return Clock::now(); };
  }

  // Never fetches and does not take mu_. Null means no fresh set holds the kid, and the caller has
  // to await Keys.
  KeySetPtr Cached(std::string_view kid) const override {
    SnapshotPtr snap = snapshot_.load(std::memory_order_acquire);
    if (!snap || !Fresh(*snap, options_.Now())) return nullptr;
    if (!kid.empty() && !Holds(*snap->set, kid)) return nullptr;
    return snap->set;
  }

  asio::awaitable<Result<KeySetPtr>> Keys(Context ctx, std::string kid) override {
    SnapshotPtr snap = snapshot_.load(std::memory_order_acquire);
    const TimePoint now = options_.Now();
    if (snap && Fresh(*snap, now)) {
      // A set returned here may lack the kid, so callers must still look it up. With a TTL of 300
      // s and an interval of 10 s, an unknown kid gets the old set at age 4 s, starts a refresh at
      // 12 s, and at 300 s any request does.
      if (kid.empty() || Holds(*snap->set, kid)) co_return snap->set;
      // An unknown kid: refresh unless the set is too new for that.
      if (now - snap->fetched < ToSteady(options_.MinRefreshInterval)) co_return snap->set;
    }
    auto fetched = co_await Refresh(ctx, snap);
    // A failed refresh is reported to the caller, but the old snapshot stays in place and Cached
    // can serve it until its TTL ends.
    if (!fetched) co_return fetched.error();
    co_return (*fetched)->set;
  }

 private:
  static Clock::duration ToSteady(Duration d) { return std::chrono::duration_cast<Clock::duration>(d.Chrono()); }
  bool Fresh(const Snapshot& s, TimePoint now) const { return now - s.fetched < ToSteady(options_.TTL); }

  // Fetches a new set, or joins the fetch under way; `seen` is the snapshot the caller judged, so
  // that a fetch finished meanwhile is used instead of starting another.
  asio::awaitable<Result<SnapshotPtr>> Refresh(Context ctx, SnapshotPtr seen) {
    std::shared_ptr<Inflight> inflight;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      SnapshotPtr current = snapshot_.load(std::memory_order_acquire);
      // Compares pointers, not contents: a different snapshot means a fetch finished after the
      // caller looked. On first use both are null and the code goes on to fetch.
      if (current != seen) co_return current;
      if (!inflight_) {
        inflight_ = std::make_shared<Inflight>();
        mine = true;
      }
      inflight = inflight_;
    }
    if (!mine) co_return co_await WaitFor(ctx, inflight);

    // The fetch is bounded by its own timeout, not by this caller's context: others wait for it.
    auto [fetch_ctx, cancel] = WithTimeout(Background(), options_.FetchTimeout);
    auto set = co_await source_->FetchKeySet(fetch_ctx);
    cancel();
    Result<SnapshotPtr> result = Error("unset");
    if (set) {
      auto next = std::make_shared<const Snapshot>(
          Snapshot{std::make_shared<const KeySet>(std::move(*set)), options_.Now()});
      result = SnapshotPtr(next);
    } else {
      result = set.error();
    }
    {
      // The new snapshot is stored and the fetch cleared in one locked step. Otherwise a caller
      // could find neither and start a second fetch. On failure only the fetch is cleared, so the
      // next caller can try again.
      std::lock_guard lock(mu_);
      if (result) snapshot_.store(*result, std::memory_order_release);
      inflight_.reset();
    }
    // Comes after the store, so a woken waiter that asks again already sees the new snapshot.
    inflight->Finish(result);
    co_return result;
  }

  std::unique_ptr<KeySetSource> source_;
  KeySetCacheOptions options_;
  std::atomic<SnapshotPtr> snapshot_;
  std::mutex mu_;
  std::shared_ptr<Inflight> inflight_;
};

// Ignores the kid and never expires, so callers get the full set and must look for their key in
// it.
class StaticProvider final : public KeyProvider {
 public:
  explicit StaticProvider(KeySet set) : set_(std::make_shared<const KeySet>(std::move(set))) {}
  KeySetPtr Cached(std::string_view) const override { return set_; }
  asio::awaitable<Result<KeySetPtr>> Keys(Context, std::string) override { co_return set_; }

 private:
  KeySetPtr set_;
};

}  // namespace

std::unique_ptr<KeySetSource> NewDiscoveryKeySetSource(std::string issuer, http::Client client) {
  return std::make_unique<DiscoverySource>(std::move(issuer), std::move(client));
}

std::unique_ptr<KeySetSource> NewURLKeySetSource(std::string url, http::Client client) {
  return std::make_unique<URLSource>(std::move(url), std::move(client));
}

std::shared_ptr<KeyProvider> NewKeySetCache(std::unique_ptr<KeySetSource> source, KeySetCacheOptions options) {
  return std::make_shared<KeySetCache>(std::move(source), std::move(options));
}

std::shared_ptr<KeyProvider> NewStaticKeyProvider(KeySet set) { return std::make_shared<StaticProvider>(std::move(set)); }

}  // namespace brinmor::platform::jose
