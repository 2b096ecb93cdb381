/*
 * Turns an identity configuration into a token source, trying a machine identity by type first,
 * then a token file, then client credentials. The file source reloads its store on each call and
 * refreshes under a process-wide lock per store key, so concurrent callers do not spend one
 * refresh token twice. The client-credentials source puts off building its client until the first
 * token is asked for, and the waiting source wraps another source and retries it. Construction
 * does no token I/O for the file and client-credentials sources; their failures appear when a
 * token is requested.
 */
#include "auth/oidc/token_source.h"

#include <deque>
#include <mutex>

#include "auth/oidc/machine/aws_token_source.h"
#include "auth/oidc/machine/flyio_token_source.h"
#include "auth/oidc/machine/githubactions_token_source.h"
#include "auth/oidc/token_file.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"

namespace brinmor::auth::oidc {

namespace {

// The machine identities by type; an empty audience leaves each source's own default.
const TokenSourceFactories& Registry() {
  // Built once, on the first call, and const from then on, so concurrent readers need no lock.
  static const TokenSourceFactories registry{
      {"aws",
       [](const ClientConfig& c) -> Result<auth::TokenSourcePtr> {
         return auth::oidc::machine::aws::NewTokenSource({.Audience = c.Audience});
       }},
      {"flyio",
       [](const ClientConfig& c) -> Result<auth::TokenSourcePtr> {
         return auth::oidc::machine::flyio::NewTokenSource({.Audience = c.Audience});
       }},
      {"githubactions",
       [](const ClientConfig& c) -> Result<auth::TokenSourcePtr> {
         return auth::oidc::machine::githubactions::NewTokenSource({.Audience = c.Audience});
       }},
  };
  return registry;
}

class FileTokenStore final : public TokenStore {
 public:
  explicit FileTokenStore(std::string path) : path_(std::move(path)) {}

  asio::awaitable<Result<auth::Token>> LoadToken(Context ctx) override {
    // The closure owns a copy of the path, so the work on the pool thread does not reach back into
    // this store.
    std::function<Result<auth::Token>()> load = [path = path_] { return ResolveTokenFromFile(path); };
    co_return co_await RunBlocking(std::move(ctx), std::move(load));
  }
  asio::awaitable<Status> SaveToken(Context ctx, auth::Token t) override {
    // The token is moved into the closure, which keeps it alive for the length of the write.
    std::function<Status()> save = [path = path_, t = std::move(t)] { return SaveTokenToFile(t, path); };
    co_return co_await RunBlocking(std::move(ctx), std::move(save));
  }
  // The path text as given, so two stores share a refresh lock when their path strings are equal.
  std::string Key() const override { return path_; }

 private:
  std::string path_;
};

// One holder at a time per key, across every loop of the process. A waiter that gives up (its
// context ended) either leaves the queue or, when the lock was already handed to it, passes it on.
class KeyedLock {
 public:
  // Ownership of one held key, released on destruction. It can be moved but not copied or
  // assigned, so each hold is released once.
  class Guard {
   public:
    Guard(KeyedLock* lock, std::string key) : lock_(lock), key_(std::move(key)) {}
    // Clearing the source's pointer matters: Acquire builds a temporary guard while it holds mu_,
    // and if the moved-from guard still released, its destructor would lock mu_ a second time.
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), key_(std::move(o.key_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->Release(key_);
    }

   private:
    KeyedLock* lock_;
    std::string key_;
  };

  static KeyedLock& Process() {
    // Allocated and not deleted, so a guard released during process exit still finds the mutex and
    // the map.
    static KeyedLock* lock = new KeyedLock();
    return *lock;
  }

  // Takes a free key at once, otherwise queues an event and waits for its turn in arrival order.
  // The mutex is dropped before the wait, as holding it across a suspension would block the other
  // users of the lock.
  asio::awaitable<Result<Guard>> Acquire(Context ctx, std::string key) {
    std::shared_ptr<Event> turn;
    {
      std::lock_guard lock(mu_);
      Slot& slot = slots_[key];
      if (!slot.Held) {
        slot.Held = true;
        co_return Guard(this, key);
      }
      turn = std::make_shared<Event>();
      slot.Waiters.push_back(turn);
    }
    Status waited = co_await turn->Wait(ctx);
    // Held needs no change here: the releasing holder left it true when it handed the key over.
    if (waited) co_return Guard(this, key);
    std::lock_guard lock(mu_);
    Slot& slot = slots_[key];
    // The event tells the two cases apart. Say A holds the key while B and C wait: if B gives up
    // while still queued, it is simply removed. If A has already popped B, the key is B's, and
    // without passing it on C would wait for a release that never comes.
    auto it = std::find(slot.Waiters.begin(), slot.Waiters.end(), turn);
    if (it != slot.Waiters.end()) {
      slot.Waiters.erase(it);
    } else {
      // mu_ is already locked here, so Release, which locks it again, cannot be used.
      ReleaseLocked(key);
    }
    co_return waited.error();
  }

 private:
  // Exists in the map only while its key is held, which keeps the map from growing with every key
  // ever used.
  struct Slot {
    bool Held = false;
    std::deque<std::shared_ptr<Event>> Waiters;
  };

  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    ReleaseLocked(key);
  }
  void ReleaseLocked(const std::string& key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    Slot& slot = it->second;
    // Hands the key straight to the oldest waiter with Held still true, so a newcomer arriving
    // before that waiter runs has to queue behind it.
    if (!slot.Waiters.empty()) {
      auto next = slot.Waiters.front();
      slot.Waiters.pop_front();
      next->Set();
      return;
    }
    slots_.erase(it);
  }

  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

// Reads the token from its store on every call and refreshes it once it has expired. A token
// without expiry that has a refresh token counts as expired.
class FileTokenSource final : public auth::TokenSource {
 public:
  FileTokenSource(TokenStorePtr store, auth::WallClock clock, ClientConfig config, ClientOptions client)
      : store_(std::move(store)), clock_(std::move(clock)), config_(std::move(config)), client_(std::move(client)) {}

  // A token that needs no refresh returns without touching the lock. Otherwise the steps are lock,
  // reload, check again, refresh, save. The guard lives until the coroutine ends, so the next
  // holder reloads only after the save has been attempted.
  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    BRINMOR_CO_TRY_ASSIGN(auto loaded, co_await store_->LoadToken(ctx));
    if (!NeedsRefresh(loaded)) co_return loaded;
    if (loaded.RefreshToken.IsZero()) co_return Expired();
    // Another refresh of this file may be running; its token is fresh when it is done, and a
    // second refresh would spend the refresh token that it has already rotated.
    BRINMOR_CO_TRY_ASSIGN(auto guard, co_await KeyedLock::Process().Acquire(ctx, store_->Key()));
    // The first copy may be out of date after the wait. Both checks are repeated on the new one,
    // since another caller may have replaced the token in the meantime.
    BRINMOR_CO_TRY_ASSIGN(loaded, co_await store_->LoadToken(ctx));
    if (!NeedsRefresh(loaded)) co_return loaded;
    if (loaded.RefreshToken.IsZero()) co_return Expired();
    // Copied because the options are moved into the client below, while client_ must serve later
    // refreshes too.
    ClientOptions options = client_;
    if (!options.Clock) options.Clock = clock_;
    BRINMOR_CO_TRY_ASSIGN(auto client, co_await NewClientFromConfig(ctx, config_, std::move(options)));
    // The request uses the refresh token reloaded under the lock, not the one read before waiting.
    auto fresh = co_await client->RefreshToken(ctx, loaded.RefreshToken.UnmaskedString());
    if (!fresh) co_return Errorf("failed to refresh the token of %s: %w", store_->Key(), fresh.error());
    // RFC 6749 6: an answer without a refresh token leaves the one we have in force.
    if (fresh->RefreshToken.IsZero()) fresh->RefreshToken = loaded.RefreshToken;
    // Passes a copy, because the fresh token is still returned below whether or not the save
    // succeeds.
    Status saved = co_await store_->SaveToken(ctx, *fresh);
    if (!saved) {
      // The old refresh token may be spent at the provider already: the fresh token is the only
      // usable one, so it is handed out although the next start will have to sign in again.
      platform::log::FromContext(ctx)
          .Error()
          .Str("token_file", store_->Key())
          .Err(saved.error())
          .Msg("failed to save the refreshed token");
    }
    co_return *fresh;
  }

 private:
  // With an expiry, the clock decides. Without one, the token is refreshed if it can be and
  // otherwise used as it is, so a lone access token with no expiry is handed out unchanged.
  bool NeedsRefresh(const auth::Token& t) const { return !t.HasExpiry() ? !t.RefreshToken.IsZero() : t.ExpiredAt(clock_()); }
  Error Expired() const {
    return Errorf("the token of %s has expired and holds no refresh token: sign in again", store_->Key());
  }

  TokenStorePtr store_;
  auth::WallClock clock_;
  ClientConfig config_;
  ClientOptions client_;
};

// Builds its client on first use, which needs the blocking pool, then hands out the client's
// renewing source.
class LazyClientCredentialsSource final : public auth::TokenSource {
 public:
  LazyClientCredentialsSource(ClientConfig config, ClientOptions options)
      : config_(std::move(config)), options_(std::move(options)) {}

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    auth::TokenSourcePtr inner;
    {
      // The lock covers just the pointer read and is gone before any co_await.
      std::lock_guard lock(mu_);
      inner = inner_;
    }
    if (!inner) {
      BRINMOR_CO_TRY_ASSIGN(auto client, co_await NewClientFromConfig(ctx, config_, options_));
      std::lock_guard lock(mu_);
      // Two first callers may both build a client. The first to get here sets inner_, and the
      // other drops its client and uses the shared source. A failed build stores nothing, so the
      // next call tries again.
      if (!inner_) inner_ = client->RefreshingClientCredentialsToken();
      inner = inner_;
    }
    co_return co_await inner->Token(ctx);
  }

 private:
  ClientConfig config_;
  ClientOptions options_;
  std::mutex mu_;
  auth::TokenSourcePtr inner_;
};

class WaitingTokenSource final : public auth::TokenSource {
 public:
  WaitingTokenSource(auth::TokenSourcePtr inner, Duration interval, Duration timeout)
      : inner_(std::move(inner)), interval_(interval), timeout_(timeout) {}

  asio::awaitable<Result<auth::Token>> Token(Context ctx) override {
    if (!inner_) co_return Error("no token source provided");
    // Taken on each call, so every request gets the full timeout.
    const TimePoint start = Clock::now();
    for (;;) {
      auto t = co_await inner_->Token(ctx);
      if (t) co_return t;
      // Tested only after a failed attempt, so neither an attempt nor a sleep is cut short. With a
      // 10 s interval, a 25 s timeout and instant failures, attempts run at about 0, 10, 20 and 30
      // s and the last one gives up. A zero or negative timeout retries until the context ends.
      if (timeout_ > Duration() && Clock::now() - start > timeout_.Chrono())
        co_return Errorf("timeout waiting for token: %w", t.error());
      Status slept = co_await Sleep(ctx, interval_);
      // Prefers the context's own error, so the caller sees why the wait ended.
      if (!slept) co_return ctx.Err() ? ctx.Err() : slept.error();
    }
  }

 private:
  auth::TokenSourcePtr inner_;
  Duration interval_;
  Duration timeout_;
};

}  // namespace

TokenSourceFactories DefaultTokenSourceFactories() { return Registry(); }

TokenStorePtr NewFileTokenStore(std::string path) { return std::make_shared<FileTokenStore>(std::move(path)); }

Result<auth::TokenSourcePtr> NewTokenSourceFromConfig(const ClientConfig& config) {
  auto source = NewTokenSourceFromConfigWithFactories(config, {});
  if (!source) return Errorf("failed to create token source from config: %w", source.error());
  return source;
}

Result<auth::TokenSourcePtr> NewTokenSourceFromConfigWithFactories(const ClientConfig& config,
                                                                    TokenSourceOptions options) {
  // The defaults are copied only when no factories were given. They are kept in a local because
  // the reference below may point to them.
  const TokenSourceFactories defaults = options.Factories ? TokenSourceFactories() : DefaultTokenSourceFactories();
  const TokenSourceFactories& factories = options.Factories ? *options.Factories : defaults;
  // An empty or unknown type is no error here; it falls through to the token file and then to
  // client credentials.
  if (auto it = factories.find(config.Type); it != factories.end()) return it->second(config);
  auth::WallClock clock = options.Clock ? options.Clock : auth::WallClock(&auth::SystemNow);
  if (!config.TokenFile.empty()) {
    // A store passed in replaces the file, but it is used only when the configuration names a
    // token file.
    TokenStorePtr store = options.Store ? options.Store : NewFileTokenStore(config.TokenFile);
    return std::make_shared<FileTokenSource>(std::move(store), std::move(clock), config, std::move(options.Client));
  }
  const bool inline_secret = !config.ClientSecret.UnmaskedString().empty();
  // Reached only without a token file, so a configuration that has one is not checked for
  // conflicting secrets.
  if (inline_secret && !config.ClientSecretFile.empty())
    return Error("client-secret and client-secret-file are mutually exclusive");
  if (!config.ClientID.empty() && (inline_secret || !config.ClientSecretFile.empty())) {
    if (!options.Client.Clock) options.Client.Clock = clock;
    return std::make_shared<LazyClientCredentialsSource>(config, std::move(options.Client));
  }
  return Error("no identity information found in config");
}

// A null inner is accepted here and reported by the first Token call.
auth::TokenSourcePtr NewWaitingTokenSource(auth::TokenSourcePtr inner, Duration interval, Duration timeout) {
  return std::make_shared<WaitingTokenSource>(std::move(inner), interval, timeout);
}

}  // namespace brinmor::auth::oidc
