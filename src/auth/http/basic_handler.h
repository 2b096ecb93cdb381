#pragma once

// HTTP Basic authentication against a users file, with a failed-login throttle per client
// address.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth/http/basic_auth_map.h"
#include "auth/http/basic_config.h"
#include "auth/http/basic_throttle.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace brinmor::auth::http::basic {

namespace asio = boost::asio;

inline constexpr std::string_view kDefaultRealm = "Quarn Brinmor";

inline constexpr Sentinel ErrNoCredentials{"no credentials provided"};
inline constexpr Sentinel ErrAuthenticationFailed{"authentication failed"};

// Password checks run on a pool of their own with a bounded queue, so a flood of attempts
// neither delays other blocking work nor queues without end: beyond the queue a request is
// answered 503 with Retry-After.
inline constexpr size_t kPasswordThreads = 2;
inline constexpr size_t kMaxQueuedPasswordChecks = 64;

// The process's pool for password checks (kPasswordThreads threads, kMaxQueuedPasswordChecks
// waiting); never destroyed.
BlockingPool& PasswordPool();

struct Options {
  // The throttle's clock; null: the steady clock.
  Throttle::ClockFunc Clock;
  // Where password checks run; null: PasswordPool().
  BlockingPool* Pool = nullptr;
};

// Copies share one state: the user map and the throttle.
class Handler {
 public:
  Handler(basic::AuthMap users, ServerConfig config, Options options);

  // Replaces the user map for the requests that start afterwards.
  void SetAuthMap(basic::AuthMap users);
  std::shared_ptr<const basic::AuthMap> AuthMap() const;
  const ServerConfig& Config() const;

  // The request's context with the user as the authenticated principal; the error says why not.
  asio::awaitable<Result<Context>> AuthRequest(platform::http::Request& r) const;
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Loads the users file (on the blocking pool) and builds the handler.
asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config);
asio::awaitable<Result<std::unique_ptr<Handler>>> NewHandler(Context ctx, ServerConfig config, Options options);
std::unique_ptr<Handler> NewHandlerWithMap(basic::AuthMap users, ServerConfig config, Options options = {});

// The user and password of "Basic <base64 of user:password>" (the scheme in any case); nullopt
// when the header is absent or does not parse.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view authorization);

// The throttle's key for a remote address: its host without brackets, or the whole address when
// it has no port.
std::string ClientKey(std::string_view remote_addr);

}  // namespace brinmor::auth::http::basic
