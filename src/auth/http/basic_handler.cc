/*
 * Turns a request's Authorization header into a context naming the authenticated user, or into a
 * 401, 429 or 503 answer. Authenticate parses the header, asks the throttle whether the client's
 * host is locked, then has the password compared on a pool thread, where the attempt is first
 * counted as a failure; a success erases that count. WriteFailure maps the resulting error to a
 * status. Both take State by shared pointer, so a request in progress keeps the throttle,
 * configuration and user map alive even after its Handler is gone.
 */
#include "auth/http/basic_handler.h"

#include <atomic>
#include <cmath>
#include <functional>

#include "auth/authctx.h"
#include "auth/http/authmw.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/jose/base64url.h"
#include "platform/net/hostport.h"

namespace brinmor::auth::http::basic {

namespace phttp = platform::http;

BlockingPool& PasswordPool() {
  static BlockingPool* pool = new BlockingPool(kPasswordThreads, kMaxQueuedPasswordChecks);  // lives until the process ends
  return *pool;
}

struct Handler::State {
  std::atomic<std::shared_ptr<const basic::AuthMap>> Users;
  ServerConfig Config;
  std::unique_ptr<basic::Throttle> Throttle;  // null when disabled
  BlockingPool* Pool;                          // where passwords are compared
};

namespace {

asio::awaitable<void> WriteFailure(std::shared_ptr<const Handler::State> state, phttp::ResponseWriter& w,
                                   phttp::Request&, Error err) {
  if (auto* throttled = err.As<ThrottledError>()) {
    // Rounded up so that a client which waits as told does not return while still locked: 0.2 s
    // left is sent as 1, 199.999 s as 200.
    int64_t seconds = static_cast<int64_t>(std::ceil(throttled->RetryAfter.Seconds()));
    if (seconds < 1) seconds = 1;
    w.Header().Set("Retry-After", Sprintf("%d", seconds));
    co_return co_await auth::http::WriteStatus(w, 429);
  }
  if (err.Is(ErrPoolFull)) {
    w.Header().Set("Retry-After", "1");
    co_return co_await auth::http::WriteStatus(w, 503);
  }
  const std::string_view realm = state->Config.Realm.empty() ? kDefaultRealm : std::string_view(state->Config.Realm);
  // Add keeps a challenge that an outer layer has already set. Errors other than the two above end
  // here, so a wrong password and an unknown user get the same answer.
  w.Header().Add("WWW-Authenticate", Sprintf("Basic realm=\"%s\"", realm));
  co_await auth::http::WriteStatus(w, 401);
}

asio::awaitable<Result<Context>> Authenticate(std::shared_ptr<const Handler::State> state, phttp::Request& r) {
  auto credentials = ParseBasicAuth(r.Header.Get("Authorization"));
  if (!credentials || credentials->first.empty()) co_return Error(ErrNoCredentials);
  const std::string key = ClientKey(r.RemoteAddr);
  // This early look spares a pool slot for a key that is already locked. It counts nothing; Admit
  // repeats the check on the pool thread and counts.
  if (state->Throttle) {
    Status open = state->Throttle->Check(key);
    if (!open) co_return open.error();
  }

  // One snapshot serves the whole attempt: a SetAuthMap during the wait does not change the map it
  // is compared with.
  std::shared_ptr<const basic::AuthMap> users = state->Users.load();
  const std::string user = credentials->first;
  const std::string password = credentials->second;
  // The attempt is counted (Admit) on the pool thread right before its comparison: an attempt
  // refused because the queue is full was never tried and is not counted, and however many
  // attempts run at once, no more get compared than the throttle lets through.
  auto compare = [state, users, key, user, password]() -> Result<Result<bool>> {
    if (state->Throttle) BRINMOR_TRY(state->Throttle->Admit(key));
    return users->Authenticate(user, password);
  };
  Result<Result<bool>> verdict = co_await state->Pool->Run(r.Context(), std::function<Result<Result<bool>>()>(std::move(compare)));
  // The request ended while waiting, the queue was full, or the key is locked.
  if (!verdict) co_return verdict.error();

  // The inner result has three outcomes: true admits, an error such as a hash mismatch is passed
  // on, and false becomes ErrAuthenticationFailed.
  if (verdict->has_value() && **verdict) {
    // Takes back the failure Admit counted for this login, together with earlier ones from the
    // same host.
    if (state->Throttle) state->Throttle->RecordSuccess(key);
    // The password was for this login: what the request goes on to (a proxied target, a
    // handler) never sees it.
    r.Header.Del("Authorization");
    co_return auth::ContextWithAuthenticatedPrincipal(r.Context(), user);
  }
  if (!verdict->has_value()) co_return verdict->error();
  co_return Error(ErrAuthenticationFailed);
}

}  // namespace

Handler::Handler(basic::AuthMap users, ServerConfig config, Options options) : state_(std::make_shared<State>()) {
  state_->Users.store(std::make_shared<const basic::AuthMap>(std::move(users)));
  // Must come before config is moved into the state below.
  if (!config.Throttle.Disabled) state_->Throttle = std::make_unique<Throttle>(config.Throttle, std::move(options.Clock));
  state_->Config = std::move(config);
  state_->Pool = options.Pool ? options.Pool : &PasswordPool();
}

void Handler::SetAuthMap(basic::AuthMap users) {
  state_->Users.store(std::make_shared<const basic::AuthMap>(std::move(users)));
}

std::shared_ptr<const basic::AuthMap> Handler::AuthMap() const { return state_->Users.load(); }

const ServerConfig& Handler::Config() const { return state_->Config; }

// r is held by reference across the awaits, so it must outlive the returned awaitable.
asio::awaitable<Result<Context>> Handler::AuthRequest(phttp::Request& r) const {
  return Authenticate(state_, r);
}

phttp::HandlerPtr Handler::Wrap(phttp::HandlerPtr next) const {
  std::shared_ptr<const State> state = state_;
  return auth::http::Wrap(std::bind_front(&Authenticate, state), std::bind_front(&WriteFailure, state), std::move(next));
}

std::unique_ptr<Handler> NewHandlerWithMap(basic::AuthMap users, ServerConfig config, Options options) {
  return std::make_unique<Handler>(std::move(users), std::move(config), std::move(options));
}

asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config, Options options) {
  const std::string path = config.HTPasswdFile;
  auto load = [path] { return LoadBasicAuthFromFile(path); };
  Result<basic::AuthMap> users = co_await RunBlocking(ctx, std::move(load));
  if (!users) co_return users.error();
  co_return NewHandlerWithMap(std::move(*users), std::move(config), std::move(options));
}

asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config) {
  return NewHandler(std::move(ctx), std::move(config), Options{});
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() || !EqualFold(authorization.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  auto decoded = platform::jose::Base64StdDecode(authorization.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // Splitting at the first colon lets the password contain more of them: "a:b:c" gives user "a"
  // and password "b:c".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::string ClientKey(std::string_view remote_addr) {
  auto hp = platform::net::SplitHostPort(remote_addr);
  if (!hp) return std::string(remote_addr);
  return hp->Host;
}

}  // namespace brinmor::auth::http::basic
