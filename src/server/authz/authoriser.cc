/*
 * Decides which privileges a principal holds by asking a list of authorisers, and builds that list
 * from the configuration. Construction checks each section that is present and appends its
 * authoriser in a fixed order, with allow-all at the end. A question then walks the list in one
 * coroutine, which stops at a grant, a quota refusal or an account refusal and collects other
 * failures for the final error. An empty answer means "no entry here" and passes the question on,
 * while a grant with no privileges in it still ends the walk. The table-backed authorisers have
 * nothing to wait for, so they compute their answer at once and wrap it in an awaitable.
 */
#include "server/authz/authoriser.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"
#include "platform/record/json.h"
#include "server/authz/dynamic_authoriser.h"

namespace brinmor::server::authz {

namespace record = platform::record;
using AuthorisationResult = Result<std::optional<TunnelAuthorisation>>;

std::string AuthoriserUnavailableError::Message() const {
  return std::string(ErrAuthoriserUnavailable.Text()) + ": " + Err.Message();
}

Error NewAuthoriserUnavailableError(Duration retry_after, Error err) {
  // err is copied here because it is needed once more below, where it is moved into the list of
  // causes.
  auto detail = std::make_shared<const AuthoriserUnavailableError>(retry_after, err);
  // Must be taken before the return statement, which moves detail away.
  std::string message = detail->Message();
  // Both causes are listed so that Is finds the sentinel as well as whatever the original error
  // matches, for example an open circuit breaker.
  return Error::FromDetail(std::move(detail), std::move(message), {Error(ErrAuthoriserUnavailable), std::move(err)});
}

// The field table is a function-local static: built on the first call, then shared by later calls.
// The three Fields functions below work the same way.
const record::Record<InlineAuthoriserConfig>& InlineAuthoriserConfig::Fields() {
  static const auto fields = record::Record<InlineAuthoriserConfig>()
      .Field(BRINMOR_FIELD(PrivilegeMap), "privileges").Doc("principal name to its privileges");
  return fields;
}

const record::Record<GroupInlineAuthoriserConfig>& GroupInlineAuthoriserConfig::Fields() {
  static const auto fields = record::Record<GroupInlineAuthoriserConfig>()
      .Field(BRINMOR_FIELD(GroupPrivilegeMap), "group-privileges").Doc("role name to its privileges");
  return fields;
}

const record::Record<DynamicAuthoriserConfig>& DynamicAuthoriserConfig::Fields() {
  static const auto fields = record::Record<DynamicAuthoriserConfig>()
      .Field(BRINMOR_FIELD(URL), "url").Doc("base URL of the account service")
      .Field(BRINMOR_FIELD(AuthorizationTimeout), "authorization-timeout").Doc("bound of one question; 0: 10s")
      .Field(BRINMOR_FIELD(CacheTTL), "cache-ttl").Doc("how long an answer is reused; 0: 30s, negative: never")
      .Field(BRINMOR_FIELD(StaleTTL), "stale-ttl")
      .Doc("how long an answer still serves while the service fails; 0: 10m, negative: never");
  return fields;
}

const record::Record<TunnelAuthoriserConfig>& TunnelAuthoriserConfig::Fields() {
  static const auto fields = record::Record<TunnelAuthoriserConfig>()
      .Field(BRINMOR_FIELD(Inline), "inline").Doc("privileges by principal name")
      .Field(BRINMOR_FIELD(GroupInline), "group-inline").Doc("privileges by role")
      .Field(BRINMOR_FIELD(Dynamic), "dynamic").Doc("ask the outside account service")
      .Field(BRINMOR_FIELD(DefaultAllowAll), "default-allow-all")
      .Doc("grant full privileges to every principal that no earlier authoriser matched");
  return fields;
}

namespace {

// Takes the result by value, so it lives in the coroutine's own frame and the returned awaitable
// refers neither to the caller's locals nor to the authoriser.
asio::awaitable<AuthorisationResult> Ready(AuthorisationResult result) { co_return result; }

// A free function that shares ownership of the list, so a question still waiting on an answer
// keeps the authorisers alive even if the MultiAuthoriser is destroyed meanwhile.
asio::awaitable<AuthorisationResult> AskChain(std::shared_ptr<const std::vector<TunnelAuthoriserPtr>> authorisers,
                                              Context ctx, std::string principal, std::vector<std::string> roles) {
  // Reported only when the walk ends without a grant; a later grant discards them.
  std::vector<Error> failures;
  bool unavailable = false;
  for (const TunnelAuthoriserPtr& authoriser : *authorisers) {
    // An unanswered account question is never turned into full privileges.
    if (unavailable && dynamic_cast<const AllowAllAuthoriser*>(authoriser.get()) != nullptr) continue;
    // The arguments are copied in each round, since the next authoriser and the error texts need
    // them again.
    auto answer = co_await authoriser->Privileges(ctx, principal, roles);
    if (answer) {
      // A grant ends the walk even if it holds no privileges. An empty optional adds no failure.
      if (answer->has_value()) co_return answer;
      continue;
    }
    const Error err = answer.error();
    // Returned as it is, without ErrNoAuthorisation around it, so that a caller can tell a used-up
    // quota from a missing authorisation.
    if (err.Is(ErrAccountQuotaExceeded)) co_return err;
    // Also final, so allow-all cannot overrule the refusal. Wrapping both errors lets the result
    // match ErrNoAuthorisation and keep the refusal as its cause.
    if (err.Is(ErrAccountNotAllowed)) co_return Errorf("%w: %s: %w", ErrNoAuthorisation, principal, err);
    failures.push_back(
        Errorf("failed to get privileges for principal %s from %s: %w", principal, authoriser->Name(), err));
    // Once set it stays set, so an allow-all anywhere later in the list is skipped.
    unavailable = unavailable || err.Is(ErrAuthoriserUnavailable);
  }
  // Reached with an empty list too, which is how an empty chain refuses everyone.
  if (failures.empty()) co_return Errorf("%w: %s", ErrNoAuthorisation, principal);
  const Error combined = Join(std::move(failures));
  // Unavailability outranks plain refusal when failures are mixed. The joined causes keep the
  // AuthoriserUnavailableError within reach, and with it the retry delay.
  if (unavailable) co_return Errorf("%w: %s: %w", ErrAuthoriserUnavailable, principal, combined);
  co_return Errorf("%w: %s: %w", ErrNoAuthorisation, principal, combined);
}

}  // namespace

asio::awaitable<AuthorisationResult> MultiAuthoriser::Privileges(Context ctx, std::string principal,
                                                                 std::vector<std::string> roles) const {
  return AskChain(authorisers_, std::move(ctx), std::move(principal), std::move(roles));
}

asio::awaitable<AuthorisationResult> AllowAllAuthoriser::Privileges(Context, std::string principal,
                                                                    std::vector<std::string>) const {
  return Ready(TunnelAuthorisation{std::make_shared<const AllowAllPrivileges>(), std::move(principal)});
}

asio::awaitable<AuthorisationResult> InlineTunnelAuthoriser::Privileges(Context, std::string principal,
                                                                        std::vector<std::string>) const {
  auto it = privileges_.find(principal);
  // Only a missing name yields the empty answer. A name with an empty entry goes on to a grant
  // without privileges.
  if (it == privileges_.end()) return Ready(std::optional<TunnelAuthorisation>());
  logger_.Debug()
      .Str("principal", principal)
      .Str("authoriser", "static")
      .Any("privileges", record::ToJson(it->second))
      .Msg("foundPrivileges");
  // The entry is copied into an object of its own, so the grant does not depend on the lifetime of
  // this table.
  return Ready(TunnelAuthorisation{std::make_shared<const PrivilegeConfig>(it->second), std::move(principal)});
}

asio::awaitable<AuthorisationResult> GroupInlineTunnelAuthoriser::Privileges(Context, std::string principal,
                                                                             std::vector<std::string> roles) const {
  PrivilegeConfig granted;
  // Kept apart from granted because a matching role may have an empty entry: that is still a
  // grant, which the privileges alone would not show.
  bool matched = false;
  for (const std::string& role : roles) {
    auto it = privileges_.find(role);
    if (it == privileges_.end()) continue;
    // Roles without an entry are skipped. With roles x, a and b, where a gives custom domains and
    // b forward tunnels, the result holds both.
    granted = granted.Union(it->second);
    matched = true;
  }
  if (!matched) return Ready(std::optional<TunnelAuthorisation>());
  logger_.Debug()
      .Str("principal", principal)
      .Strs("roles", roles)
      .Str("authoriser", "group-inline")
      .Any("privileges", record::ToJson(granted))
      .Msg("foundPrivileges");
  return Ready(TunnelAuthorisation{std::make_shared<const PrivilegeConfig>(granted), std::move(principal)});
}

Result<TunnelAuthoriserPtr> NewInlineTunnelAuthoriser(const std::optional<InlineAuthoriserConfig>& config,
                                                      platform::log::Logger logger) {
  if (!config) return Error("inline authoriser config cannot be nil");
  if (config->PrivilegeMap.empty()) return Error("inline authoriser config must contain privileges");
  return TunnelAuthoriserPtr(std::make_unique<InlineTunnelAuthoriser>(config->PrivilegeMap, std::move(logger)));
}

Result<TunnelAuthoriserPtr> NewGroupInlineTunnelAuthoriser(const std::optional<GroupInlineAuthoriserConfig>& config,
                                                           platform::log::Logger logger) {
  if (!config) return Error("group inline authoriser config cannot be nil");
  if (config->GroupPrivilegeMap.empty()) return Error("group inline authoriser config must contain at least one group");
  return TunnelAuthoriserPtr(
      std::make_unique<GroupInlineTunnelAuthoriser>(config->GroupPrivilegeMap, std::move(logger)));
}

// The order of the blocks below is the order of asking. A section that is present but invalid
// fails the whole construction instead of being left out.
Result<TunnelAuthoriserPtr> NewTunnelAuthoriser(const TunnelAuthoriserConfig& config,
                                                std::optional<platform::http::Client> http,
                                                platform::log::Logger logger) {
  std::vector<TunnelAuthoriserPtr> chain;
  if (config.Inline) {
    auto a = NewInlineTunnelAuthoriser(config.Inline, logger);
    if (!a) return Errorf("failed to create inline tunnel authoriser: %w", a.error());
    chain.push_back(std::move(*a));
  }
  if (config.GroupInline) {
    auto a = NewGroupInlineTunnelAuthoriser(config.GroupInline, logger);
    if (!a) return Errorf("failed to create group inline tunnel authoriser: %w", a.error());
    chain.push_back(std::move(*a));
  }
  if (config.Dynamic) {
    // The HTTP client can be moved because no other authoriser takes it.
    auto a = NewDynamicTunnelAuthoriser(config.Dynamic, std::move(http), logger);
    if (!a) return Errorf("failed to create dynamic tunnel authoriser: %w", a.error());
    chain.push_back(std::move(*a));
  }
  if (config.DefaultAllowAll) {
    logger.Warn().Msg(
        "default-allow-all authoriser is active: every authenticated principal that no earlier authoriser matched "
        "will receive full privileges; a principal whose dynamic authorisation failed because the backend was "
        "unavailable is refused with 503 instead, not granted");
    // Has to be added last: it grants to whoever reaches it, so an authoriser behind it would not
    // be asked after it.
    chain.push_back(std::make_unique<AllowAllAuthoriser>());
  }
  return TunnelAuthoriserPtr(std::make_unique<MultiAuthoriser>(std::move(chain)));
}

}  // namespace brinmor::server::authz
