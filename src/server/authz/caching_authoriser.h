#pragma once

// Answers of the account service held in memory: a fresh answer is reused without asking again,
// and while the service fails, or a breaker has stopped asking it for a while, a stale answer
// still serves.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/account/client.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::server::authz {

namespace asio = boost::asio;

inline constexpr Sentinel ErrAccountServiceCircuitOpen{"account service circuit breaker is open"};

// How the dynamic authoriser asks the account service; the same contract as the account
// client's Authorize, including its ErrPrincipalNotFound.
class AccountAuthoriser {
 public:
  virtual ~AccountAuthoriser() = default;
  virtual asio::awaitable<Result<clients::account::AuthorizationDecision>> Authorize(
      Context ctx, std::string principal, std::vector<clients::account::CapabilityKey> capabilities) const = 0;
};

// The account client as an AccountAuthoriser.
class AccountClientAuthoriser final : public AccountAuthoriser {
 public:
  explicit AccountClientAuthoriser(std::unique_ptr<clients::account::Client> client) : client_(std::move(client)) {}
  asio::awaitable<Result<clients::account::AuthorizationDecision>> Authorize(
      Context ctx, std::string principal, std::vector<clients::account::CapabilityKey> capabilities) const override;

 private:
  std::shared_ptr<const clients::account::Client> client_;
};

class CachingAuthoriser final : public AccountAuthoriser {
 public:
  // Consecutive counted failures that open the breaker, and how long it stays open.
  static constexpr int kBreakerFailures = 5;
  static constexpr Duration kBreakerOpenFor = 10 * Second;
  // The size at which a store first sweeps out entries older than both lifetimes.
  static constexpr size_t kSweepAt = 10'000;

  struct Options {
    Duration TTL;       // fresh lifetime; negative: never fresh
    Duration StaleTTL;  // fallback lifetime; negative: no fallback
    std::function<TimePoint()> Now;  // the steady clock when unset
  };

  CachingAuthoriser(std::shared_ptr<const AccountAuthoriser> next, Options options);

  // ErrAccountServiceCircuitOpen while the breaker is open and no stale answer is at hand.
  asio::awaitable<Result<clients::account::AuthorizationDecision>> Authorize(
      Context ctx, std::string principal, std::vector<clients::account::CapabilityKey> capabilities) const override;

  // The number of entries held.
  size_t Size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brinmor::server::authz
