#pragma once

// The server's client of the outside account service: whether a principal may go on, which of
// the asked capabilities it holds, its meters and quota. Nothing is retried or cached here;
// callers do both.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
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
#include "platform/http/url.h"
#include "platform/record/record.h"
#include "tunnel/model/time.h"

namespace brinmor::common::httpserver {
class Client;
}  // namespace brinmor::common::httpserver

namespace brinmor::clients::account {

namespace asio = boost::asio;

// The name of one capability; the caller chooses the names.
using CapabilityKey = std::string;

// An answer 404: the service does not know the principal.
inline constexpr Sentinel ErrPrincipalNotFound{"principal not found"};

// "Quarn Brinmor Account Client": put before the system's client token in "User-Agent".
inline constexpr std::string_view kUserAgent = "Quarn Brinmor Account Client";

struct MeterStatus {
  int64_t IncludedUnits = 0;  // "included_units": units the plan gives per period
  int64_t UsedUnits = 0;  // "used_units": units spent in the current period
  tunnel::model::Time ResetAt;  // "reset_at": when UsedUnits next returns to zero
  static const platform::record::Record<MeterStatus>& Fields();
};

struct AuthorizationRequest {
  // Absent is sent as JSON null.
  std::optional<std::vector<CapabilityKey>> Capabilities;
  static const platform::record::Record<AuthorizationRequest>& Fields();
};

struct AuthorizationDecision {
  bool Allowed = false;  // "allowed"; false denies the principal whatever Capabilities says
  std::map<CapabilityKey, bool> Capabilities;  // "capabilities"; a key asked but missing is not held
  std::map<std::string, MeterStatus> Meters;  // "meters", by meter name; left out of the JSON when empty
  std::string OnQuotaExceeded;  // "on_quota_exceeded": the plan's behaviour past a quota; may be empty
  // "denial_reasons"; "quota_exceeded" among them denies even when Allowed
  std::vector<std::string> DenialReasons;
  static const platform::record::Record<AuthorizationDecision>& Fields();
};

struct Privilege {
  bool HasCustomDomain = false;  // "has_custom_domain": own domains in a reverse tunnel
  bool HasCustomSubdomain = false;  // "has_custom_subdomain": a subdomain the agent chooses
  bool EnableDynamicSubdomain = false;  // "enable_dynamic_subdomain": a generated subdomain
  bool HasNetworkACL = false;  // "has_network_acl": a network ACL in the tunnel request
  bool EnableForwardTunnels = false;  // "enable_forward_tunnels": forward tunnels at all
  static const platform::record::Record<Privilege>& Fields();
};

struct QuotaStatus {
  std::string AccountID;  // "account_id": the account the principal belongs to
  std::string PlanID;  // "plan_id": the account's plan
  tunnel::model::Time PeriodStart;  // "period_start" of the current billing period
  tunnel::model::Time PeriodEnd;  // "period_end" of the current billing period
  std::string OnQuotaExceeded;  // "on_quota_exceeded": the plan's behaviour past a quota
  std::map<std::string, MeterStatus> Meters;  // "meters", by meter name
  static const platform::record::Record<QuotaStatus>& Fields();
};

// An answer to Authorize other than 200. Its text is the message.
class StatusError : public ErrorDetail {
 public:
  StatusError(int status_code, Duration retry_after, std::string message)
      : StatusCode(status_code), RetryAfter(retry_after), message_(std::move(message)) {}
  std::string Message() const override { return message_; }

  int StatusCode = 0;  // HTTP status of the answer, never 200
  // From "Retry-After"; zero when the service gave none.
  Duration RetryAfter;

 private:
  std::string message_;
};

// The delay of a "Retry-After" value in seconds: leading blanks skipped, the digits up to the
// first other character. Missing, unreadable, zero or negative values, and the HTTP-date form,
// give zero.
Duration RetryAfterFromHeader(std::string_view value);

class Client {
 public:
  // Requests go to the paths of the service at the root of base's host. Without an HTTP client
  // one is made whose whole exchange is bounded to 5 s.
  Client(platform::http::URL base, std::optional<platform::http::Client> http);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::awaitable<Result<AuthorizationDecision>> Authorize(Context ctx, std::string principal,
                                                           std::vector<CapabilityKey> capabilities) const;
  asio::awaitable<Result<Privilege>> GetPrivilege(Context ctx, std::string principal) const;
  asio::awaitable<Result<QuotaStatus>> GetQuota(Context ctx, std::string principal) const;

 private:
  std::shared_ptr<const common::httpserver::Client> client_;
};

// The client of the account service at base. Cannot fail: parsing the URL is the caller's work.
std::unique_ptr<Client> NewClient(platform::http::URL base, std::optional<platform::http::Client> http = std::nullopt);

}  // namespace brinmor::clients::account
