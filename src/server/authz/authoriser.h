#pragma once

// Who may open which tunnel: a chain of authorisers, each asked in turn which privileges a
// principal holds. The first grant wins; a quota refusal or an account-service refusal ends the
// chain; an unanswered account question is never turned into full privileges.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "server/authz/privileges.h"

namespace brinmor::server::authz {

namespace asio = boost::asio;

inline constexpr Sentinel ErrAuthoriserUnavailable{"authoriser unavailable"};
inline constexpr Sentinel ErrAccountQuotaExceeded{"account quota exceeded"};
inline constexpr Sentinel ErrNoAuthorisation{"no authorisation found for principal"};
// The request reached authorisation without an authenticated principal.
inline constexpr Sentinel ErrRequestNotAuthenticated{"request is not authenticated"};

// The account service could not answer. Matches ErrAuthoriserUnavailable; RetryAfter says how
// long a caller should wait before trying again.
class AuthoriserUnavailableError : public ErrorDetail {
 public:
  AuthoriserUnavailableError(Duration retry_after, Error err) : RetryAfter(retry_after), Err(std::move(err)) {}
  // "authoriser unavailable: " and the cause.
  std::string Message() const override;

  Duration RetryAfter;  // sent as Retry-After; chosen by the cause, from 5 s to 300 s
  Error Err;           // the cause
};

// The error of an AuthoriserUnavailableError: it matches ErrAuthoriserUnavailable and keeps err
// as its cause.
Error NewAuthoriserUnavailableError(Duration retry_after, Error err);

class TunnelAuthoriser {
 public:
  virtual ~TunnelAuthoriser() = default;
  // A fixed name per kind, used in error texts.
  virtual std::string_view Name() const = 0;
  // A grant (the chain stops), nothing (no entry: the chain asks the next one), or a failure.
  virtual asio::awaitable<Result<std::optional<TunnelAuthorisation>>> Privileges(
      Context ctx, std::string principal, std::vector<std::string> roles) const = 0;
};

using TunnelAuthoriserPtr = std::unique_ptr<const TunnelAuthoriser>;

struct InlineAuthoriserConfig {
  PrivilegesByName PrivilegeMap;  // key privileges: principal name to its privileges
  static const platform::record::Record<InlineAuthoriserConfig>& Fields();
};

struct GroupInlineAuthoriserConfig {
  PrivilegesByRole GroupPrivilegeMap;  // key group-privileges: role name to its privileges
  static const platform::record::Record<GroupInlineAuthoriserConfig>& Fields();
};

struct DynamicAuthoriserConfig {
  std::string URL;  // the account service's base URL
  Duration AuthorizationTimeout;  // 0 or less: 10 s
  Duration CacheTTL;              // 0: 30 s; negative: no fresh reuse
  Duration StaleTTL;              // 0: 10 min; negative: no stale fallback
  static const platform::record::Record<DynamicAuthoriserConfig>& Fields();
};

// A section counts as configured when present, even if empty.
struct TunnelAuthoriserConfig {
  // Asked in this order, the first grant winning.
  std::optional<InlineAuthoriserConfig> Inline;            // privileges by principal name
  std::optional<GroupInlineAuthoriserConfig> GroupInline;  // privileges by role
  std::optional<DynamicAuthoriserConfig> Dynamic;          // asks the outside account service
  bool DefaultAllowAll = false;  // last: full privileges to every principal no earlier one matched
  static const platform::record::Record<TunnelAuthoriserConfig>& Fields();
};

// Asks its authorisers in order.
class MultiAuthoriser final : public TunnelAuthoriser {
 public:
  explicit MultiAuthoriser(std::vector<TunnelAuthoriserPtr> authorisers)
      : authorisers_(std::make_shared<const std::vector<TunnelAuthoriserPtr>>(std::move(authorisers))) {}
  std::string_view Name() const override { return "multi"; }
  asio::awaitable<Result<std::optional<TunnelAuthorisation>>> Privileges(
      Context ctx, std::string principal, std::vector<std::string> roles) const override;

 private:
  std::shared_ptr<const std::vector<TunnelAuthoriserPtr>> authorisers_;
};

// Grants full privileges to everyone who reaches it.
class AllowAllAuthoriser final : public TunnelAuthoriser {
 public:
  std::string_view Name() const override { return "allow-all"; }
  asio::awaitable<Result<std::optional<TunnelAuthorisation>>> Privileges(
      Context ctx, std::string principal, std::vector<std::string> roles) const override;
};

// A static table by principal name (exact).
class InlineTunnelAuthoriser final : public TunnelAuthoriser {
 public:
  InlineTunnelAuthoriser(PrivilegesByName privileges, platform::log::Logger logger)
      : privileges_(std::move(privileges)), logger_(std::move(logger)) {}
  std::string_view Name() const override { return "inline"; }
  asio::awaitable<Result<std::optional<TunnelAuthorisation>>> Privileges(
      Context ctx, std::string principal, std::vector<std::string> roles) const override;

 private:
  PrivilegesByName privileges_;
  platform::log::Logger logger_;
};

// A static table by role: the union of the entries of the principal's roles.
class GroupInlineTunnelAuthoriser final : public TunnelAuthoriser {
 public:
  GroupInlineTunnelAuthoriser(PrivilegesByRole privileges, platform::log::Logger logger)
      : privileges_(std::move(privileges)), logger_(std::move(logger)) {}
  std::string_view Name() const override { return "group-inline"; }
  asio::awaitable<Result<std::optional<TunnelAuthorisation>>> Privileges(
      Context ctx, std::string principal, std::vector<std::string> roles) const override;

 private:
  PrivilegesByRole privileges_;
  platform::log::Logger logger_;
};

Result<TunnelAuthoriserPtr> NewInlineTunnelAuthoriser(const std::optional<InlineAuthoriserConfig>& config,
                                                      platform::log::Logger logger);
Result<TunnelAuthoriserPtr> NewGroupInlineTunnelAuthoriser(
    const std::optional<GroupInlineAuthoriserConfig>& config, platform::log::Logger logger);

// The chain of a tunnel service: inline, group-inline, dynamic and allow-all, each when
// configured, in that order. An empty chain refuses everyone.
Result<TunnelAuthoriserPtr> NewTunnelAuthoriser(const TunnelAuthoriserConfig& config,
                                                std::optional<platform::http::Client> http,
                                                platform::log::Logger logger);

}  // namespace brinmor::server::authz
