#pragma once

// The authoriser that asks the outside account service, through a cache with a breaker, which
// capabilities a principal holds.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/authz/authoriser.h"
#include "server/authz/caching_authoriser.h"

namespace brinmor::server::authz {

// The account service refused the principal (an answer "allowed": false for another reason
// than quota). The chain stops on it as a refusal, so allow-all cannot grant it either.
inline constexpr Sentinel ErrAccountNotAllowed{"account service does not allow the principal"};

// The capability keys asked for, in the order of the privileges they grant.
const std::vector<clients::account::CapabilityKey>& TunnelCapabilityKeys();

// The retry delay for a failed account question: 10 s for an open breaker; a status answer's
// Retry-After held between 5 s and 300 s (60 s without one); 15 s for an expired deadline; 30 s
// for anything else.
Duration RetryAfterFor(const Error& err);

class DynamicTunnelAuthoriser final : public TunnelAuthoriser {
 public:
  DynamicTunnelAuthoriser(std::shared_ptr<const AccountAuthoriser> client, Duration authorization_timeout,
                          platform::log::Logger logger)
      : client_(std::move(client)), timeout_(authorization_timeout), logger_(std::move(logger)) {}
  std::string_view Name() const override { return "dynamic"; }
  asio::awaitable<Result<std::optional<TunnelAuthorisation>>> Privileges(
      Context ctx, std::string principal, std::vector<std::string> roles) const override;

 private:
  std::shared_ptr<const AccountAuthoriser> client_;
  Duration timeout_;
  platform::log::Logger logger_;
};

// Parses the account service's URL and puts a cache in front of its client. `now` is the
// cache's clock (the steady clock when unset).
Result<TunnelAuthoriserPtr> NewDynamicTunnelAuthoriser(const std::optional<DynamicAuthoriserConfig>& config,
                                                       std::optional<platform::http::Client> http,
                                                       platform::log::Logger logger,
                                                       std::function<TimePoint()> now = {});

}  // namespace brinmor::server::authz
