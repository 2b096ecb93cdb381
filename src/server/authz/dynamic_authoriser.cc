/*
 * Turns the account service's decision about a principal into tunnel privileges. One table drives
 * both the capability keys sent with a question and the flags read from the answer. A question
 * runs under its own timeout through the cache, and ends as an authorisation, an empty result for
 * an unknown principal, a refusal, or an unavailable error carrying a retry delay. The factory at
 * the end checks the configuration, fills in defaults and stacks client, cache and authoriser.
 */
#include "server/authz/dynamic_authoriser.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/http/url.h"
#include "platform/record/json.h"

namespace brinmor::server::authz {

namespace account = clients::account;
namespace record = platform::record;

namespace {

constexpr Duration kDefaultAuthorizationTimeout = 10 * Second;
constexpr Duration kDefaultCacheTTL = 30 * Second;
constexpr Duration kDefaultStaleTTL = 10 * Minute;

// Each privilege with the capability key that grants it.
struct Capability {
  // A pointer to member, so one loop can set whichever flag a row names.
  bool PrivilegeConfig::*field;
  const char* Key;
};
// Adding a row both asks for the key and fills the flag. Row order is also the order of the keys
// sent, and so part of the cache key.
constexpr Capability kCapabilities[] = {
    {&PrivilegeConfig::HasCustomDomain, "tunnel:custom_domain"},
    {&PrivilegeConfig::HasCustomSubdomain, "tunnel:custom_subdomain"},
    {&PrivilegeConfig::EnableDynamicSubdomain, "tunnel:dynamic_subdomain"},
    {&PrivilegeConfig::HasNetworkACL, "tunnel:network_acl"},
    {&PrivilegeConfig::EnableForwardTunnels, "tunnel:forward_tunnels"},
};

PrivilegeConfig FromCapabilities(const std::map<account::CapabilityKey, bool>& capabilities) {
  PrivilegeConfig out;
  for (const auto& c : kCapabilities) {
    auto it = capabilities.find(c.Key);
    // Only an explicit true grants: a key that is missing or false leaves the privilege off, and
    // keys outside the table are ignored.
    out.*c.field = it != capabilities.end() && it->second;
  }
  return out;
}

bool HasReason(const account::AuthorizationDecision& d, std::string_view reason) {
  return std::find(d.DenialReasons.begin(), d.DenialReasons.end(), reason) != d.DenialReasons.end();
}

// Takes everything by value, so the suspended coroutine does not depend on the authoriser object
// that started it.
asio::awaitable<Result<std::optional<TunnelAuthorisation>>> AskAccountService(
    std::shared_ptr<const AccountAuthoriser> client, Duration timeout, platform::log::Logger logger, Context ctx,
    std::string principal) {
  logger.Debug().Str("principal", principal).Msg("authorisingPrincipal");
  auto [question, cancel] = WithTimeout(ctx, timeout);
  Defer release(std::move(cancel));
  // The principal is copied, not moved, because the log lines and errors below still need it.
  auto answer = co_await client->Authorize(question, principal, TunnelCapabilityKeys());
  if (!answer) {
    const Error& err = answer.error();
    // An unknown principal is a successful but empty result, whether the service or a cached entry
    // said so.
    if (err.Is(account::ErrPrincipalNotFound)) co_return std::optional<TunnelAuthorisation>();
    // Every other error lands here, an open breaker included. A 503 asking for a 7 s delay gives a
    // retry delay of 7 s, with the cause still wrapped inside.
    co_return NewAuthoriserUnavailableError(RetryAfterFor(err), Errorf("failed to authorise %s: %w", principal, err));
  }
  const account::AuthorizationDecision& decision = *answer;
  // Checked before Allowed, so an exhausted quota is reported as such even when Allowed is false,
  // and refuses even when Allowed is true.
  if (HasReason(decision, "quota_exceeded")) {
    logger.Warn().Str("principal", principal).Str("reason", "quota_exceeded").Msg("tunnelAuthorisationDenied");
    co_return Errorf("%w: %s", Error(ErrAccountQuotaExceeded), principal);
  }
  if (!decision.Allowed) {
    logger.Warn()
        .Str("principal", principal)
        .Str("reason", "not_allowed")
        .Strs("denial_reasons", decision.DenialReasons)
        .Msg("tunnelAuthorisationDenied");
    co_return Errorf("%w: %s", Error(ErrAccountNotAllowed), principal);
  }
  auto privileges = std::make_shared<const PrivilegeConfig>(FromCapabilities(decision.Capabilities));
  logger.Debug()
      .Str("principal", principal)
      .Str("authoriser", "dynamic")
      .Any("privileges", record::ToJson(*privileges))
      .Msg("foundPrivileges");
  // The moves come last because the log call above still reads both values.
  co_return TunnelAuthorisation{std::move(privileges), std::move(principal)};
}

}  // namespace

const std::vector<account::CapabilityKey>& TunnelCapabilityKeys() {
  // Built once on first use, with initialisation that is safe across threads; the returned
  // reference stays valid while the program runs.
  static const std::vector<account::CapabilityKey> keys = [] {
    std::vector<account::CapabilityKey> out;
    for (const auto& c : kCapabilities) out.emplace_back(c.Key);
    return out;
  }();
  return keys;
}

Duration RetryAfterFor(const Error& err) {
  if (err.Is(ErrAccountServiceCircuitOpen)) return 10 * Second;
  if (const auto* status = err.As<account::StatusError>()) {
    // Must come before the clamp, which would turn a missing delay of zero into 5 s instead of 60
    // s. Given delays of 2 s, 7 s and 400 s become 5 s, 7 s and 300 s.
    if (status->RetryAfter <= Duration()) return 60 * Second;
    return std::clamp(status->RetryAfter, 5 * Second, 300 * Second);
  }
  if (err.Is(ErrDeadlineExceeded)) return 15 * Second;
  return 30 * Second;
}

asio::awaitable<Result<std::optional<TunnelAuthorisation>>> DynamicTunnelAuthoriser::Privileges(
    Context ctx, std::string principal, std::vector<std::string>) const {
  // The roles play no part: the answer depends on the principal alone.
  return AskAccountService(client_, timeout_, logger_, std::move(ctx), std::move(principal));
}

Result<TunnelAuthoriserPtr> NewDynamicTunnelAuthoriser(const std::optional<DynamicAuthoriserConfig>& config,
                                                       std::optional<platform::http::Client> http,
                                                       platform::log::Logger logger,
                                                       std::function<TimePoint()> now) {
  if (!config) return Error("dynamic authoriser config cannot be nil");
  auto url = platform::http::URL::Parse(config->URL);
  if (!url) return Errorf("failed to parse authorization URL: %w", url.error());
  // Every question to a URL without a scheme or host would fail; say so at start-up instead.
  if (url->Scheme.empty() || url->Host.empty())
    return Errorf("failed to parse authorization URL: %q has no scheme or host", config->URL);
  auto client = std::make_shared<const AccountClientAuthoriser>(account::NewClient(*url, std::move(http)));
  CachingAuthoriser::Options options;
  // Only zero means unset. A negative lifetime is passed on and turns reuse off in the cache, just
  // as a negative StaleTTL turns the fallback off.
  options.TTL = config->CacheTTL.IsZero() ? kDefaultCacheTTL : config->CacheTTL;
  options.StaleTTL = config->StaleTTL.IsZero() ? kDefaultStaleTTL : config->StaleTTL;
  options.Now = std::move(now);
  auto cache = std::make_shared<const CachingAuthoriser>(std::move(client), std::move(options));
  // Unlike the lifetimes, a negative timeout also falls back to the default.
  const Duration timeout =
      config->AuthorizationTimeout <= Duration() ? kDefaultAuthorizationTimeout : config->AuthorizationTimeout;
  return TunnelAuthoriserPtr(std::make_unique<DynamicTunnelAuthoriser>(std::move(cache), timeout, std::move(logger)));
}

}  // namespace brinmor::server::authz
