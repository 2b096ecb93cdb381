/*
 * Wraps an HTTP handler so that a request reaches it only after a principal has been extracted,
 * its identifier has been checked and the authoriser has granted it something. ServeAuthorised
 * takes these steps in order and stops at the first that fails: it answers 401 itself for the
 * first two and leaves the authoriser's refusals to WriteAuthorisationError. On success the grant
 * and the principal travel to the next handler in the request's context, with a logger that
 * carries the principal's fields. The retry functions at the end spread out the return of agents
 * refused while the authoriser is unavailable.
 */
#include "server/http/authorisation.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "auth/jwt/claims.h"
#include "auth/oidc/introspection.h"
#include "auth/oidc/machine/flyio_claims.h"
#include "common/httpserver/access_log.h"
#include "common/httpserver/response.h"
#include "platform/base/check.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::server::http {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = common::httpserver;
namespace log = platform::log;

namespace {

const ContextKey<std::shared_ptr<const server::authz::TunnelAuthorisation>> kTunnelAuthorisationKey{
    "tunnel-authorisation"};

// The process-wide pseudo-random source of the jitter; only spreads retries, so it need not be
// unpredictable.
double JitterDraw() {
  static std::mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  // Each draw changes the engine's state, which all callers in the process share, so it is made
  // under the lock.
  std::lock_guard lock(mu);
  // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53. The
  // result lies in [0, 1): the largest is 1 - 2^-53, never 1.
  return static_cast<double>(source() >> 11) * 0x1.0p-53;
}

Duration Since(std::chrono::steady_clock::time_point start) { return std::chrono::steady_clock::now() - start; }

// Built outside the coroutine that answers: g++ 12 miscompiles braced lists of string literals in
// coroutines.
json::ProblemDetails QuotaProblem() {
  json::ProblemDetails problem{.Type = "about:blank", .Title = "account quota exceeded", .Status = 403};
  problem.Extensions["reason"] = "quota_exceeded";
  return problem;
}

// What the requests of one wrapped handler share. It is held as const, so state of a single
// request has no place here.
struct Authorising {
  TunnelAuthorisationHandler Config;
  http::HandlerPtr Next;
};

// Takes self by value so that the coroutine frame keeps the configuration and the next handler
// alive across every co_await. w and r are references and must outlive the coroutine.
asio::awaitable<void> ServeAuthorised(std::shared_ptr<const Authorising> self, http::ResponseWriter& w,
                                      http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const TunnelAuthorisationHandler& config = self->Config;

  auto extracted = config.Extractor->ExtractPrincipal(r.Context());
  // The extractor can fail, or succeed with a null principal. Both mean that nobody was
  // identified; the second is given ErrNoPrincipalFound so that the metric and the log still have
  // a cause.
  if (!extracted || *extracted == nullptr) {
    const Error err = extracted ? Error(auth::ErrNoPrincipalFound) : extracted.error();
    // Tells apart, in the log only, a request without known claims from one whose claims yielded
    // no principal.
    const bool claims_present = OIDCClaimsFromContext(r.Context()) != nullptr;
    if (config.Metrics) {
      config.Metrics->RecordAuthorizationAttempt(Since(start), Errorf("%w: %w", server::authz::ErrRequestNotAuthenticated, err));
    }
    auto resp = json::NewResponseFromRequest(w, r);
    co_await resp.Unauthorized(json::PublicMessage("unauthorized"), json::LogErr(err),
                               json::LogMessage(Sprintf("failed to extract principal (claims present: %t)",
                                                        claims_present)));
    co_return;
  }
  const auth::PrincipalContextPtr principal = *extracted;
  // Checked before the identifier becomes a logger field or reaches the authoriser. The refusal
  // logs only the error, which may give the identifier's length but not its text.
  if (Status usable = CheckPrincipalID(principal->ID); !usable) {
    if (config.Metrics) {
      config.Metrics->RecordAuthorizationAttempt(
          Since(start), Errorf("%w: %w", server::authz::ErrRequestNotAuthenticated, usable.error()));
    }
    auto resp = json::NewResponseFromRequest(w, r);
    co_await resp.Unauthorized(json::PublicMessage("unauthorized"), json::LogErr(usable.error()),
                               json::LogMessage("principal refused"));
    co_return;
  }

  const log::Logger logger =
      log::FromContext(r.Context()).With().Str("principal", principal->ID).Str("auth_source", principal->Source).Logger();
  // The access log's per-request logger gets the fields too (never a logger that a server shares
  // across requests); this request's later stages get them through the context made below.
  common::httpserver::UpdateRequestLogger(r.Context(), [&logger](const log::Logger&) { return logger; });
  Context ctx = log::WithLogger(r.Context(), logger);
  logger.Debug().Msg("principal extracted successfully");

  // A principal without a role list is passed on with an empty one, so the authoriser cannot tell
  // the two cases apart.
  const std::vector<std::string> roles = principal->Roles.value_or(std::vector<std::string>{});
  auto granted = co_await config.Authoriser->Privileges(ctx, principal->ID, roles);
  // The answer has two layers: a failed Result carries the authoriser's error, and a successful
  // one may still hold an empty optional, which becomes ErrNoAuthorisation and so a 403. err stays
  // empty only for a grant.
  Error err;
  if (!granted) err = granted.error();
  else if (!granted->has_value()) err = Errorf("%w: %s", server::authz::ErrNoAuthorisation, principal->ID);
  if (config.Metrics) config.Metrics->RecordAuthorizationAttempt(Since(start), err);

  // Carries the logger made above, so that a refusal's log line names the principal.
  http::Request scoped = r.WithContext(ctx);
  if (err) {
    co_await WriteAuthorisationError(w, scoped, err, config.Metrics);
    co_return;
  }
  // One star opens the Result, the other the optional. Both hold a value here, since err would be
  // set otherwise.
  auto authorisation = std::make_shared<const server::authz::TunnelAuthorisation>(std::move(**granted));
  ctx = ContextWithTunnelAuthorisation(ctx, std::move(authorisation));
  ctx = auth::ContextWithPrincipalContext(ctx, principal);
  // Made again from r because the earlier copy has neither the grant nor the principal in its
  // context.
  scoped = r.WithContext(ctx);
  co_await self->Next->ServeHTTP(w, scoped);
}

}  // namespace

Status CheckPrincipalID(std::string_view id) {
  if (id.size() > kMaxPrincipalLength)
    return Errorf("principal exceeds max length: %d > %d", id.size(), kMaxPrincipalLength);
  for (char c : id) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // refuse all non-ASCII text. With it, 0xC3 counts as 195 and passes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("principal holds a control character");
  }
  return Ok();
}

http::HandlerPtr TunnelAuthorisationHandler::Wrap(http::HandlerPtr next) const {
  BRINMOR_CHECK(Authoriser != nullptr && Extractor != nullptr, "tunnel authorisation needs an authoriser and an extractor");
  // Copies the configuration, so the handler does not depend on the lifetime of the object Wrap
  // was called on.
  auto self = std::make_shared<const Authorising>(Authorising{*this, std::move(next)});
  return http::MakeHandler(std::bind_front(&ServeAuthorised, std::move(self)));
}

Context ContextWithTunnelAuthorisation(Context ctx, std::shared_ptr<const server::authz::TunnelAuthorisation> authorisation) {
  return WithValue(std::move(ctx), kTunnelAuthorisationKey, std::move(authorisation));
}

std::shared_ptr<const server::authz::TunnelAuthorisation> TunnelAuthorisationFromContext(Context ctx) {
  const auto* stored = ctx.Value(kTunnelAuthorisationKey);
  return stored != nullptr ? *stored : nullptr;
}

std::shared_ptr<const platform::jose::CustomClaims> OIDCClaimsFromContext(Context ctx) {
  if (auto claims = auth::jwt::CustomClaimsFromContext<auth::oidc::IntrospectionResponse>(ctx)) return claims;
  if (auto claims = auth::jwt::CustomClaimsFromContext<auth::oidc::machine::flyio::Claims>(ctx)) return claims;
  return nullptr;
}

asio::awaitable<void> WriteAuthorisationError(http::ResponseWriter& w, const http::Request& r, Error err,
                                              std::shared_ptr<server::tunnels::MetricsCollector> metrics) {
  auto resp = json::NewResponseFromRequest(w, r);
  // The order of these tests matters because one error can wrap several sentinels. An error that
  // is both over quota and unavailable is answered 403, without a Retry-After that would invite
  // the agent back.
  if (err.Is(server::authz::ErrAccountQuotaExceeded)) {
    if (metrics) metrics->RecordQuotaExceeded();
    co_await resp.Problem(403, QuotaProblem(), json::LogErr(err), json::LogMessage("account quota exceeded"));
  } else if (err.Is(server::authz::ErrAuthoriserUnavailable)) {
    w.Header().Set("Retry-After", std::to_string(RetryAfterSeconds(err)));
    co_await resp.ServiceUnavailable(json::PublicMessage("authorisation temporarily unavailable"), json::LogErr(err));
  } else if (err.Is(server::authz::ErrNoAuthorisation)) {
    co_await resp.Forbidden(json::PublicMessage("forbidden"), json::LogErr(err), json::LogMessage("forbidden"));
  } else {
    co_await resp.InternalServerError(json::PublicMessage("problem with authorisation"), json::LogErr(err));
  }
}

int64_t RetryAfterSecondsWithDraw(const Error& err, double u) {
  Duration base = 30 * Second;
  // The hint is looked for through the whole error chain. A bare sentinel has none, and a zero or
  // negative hint counts as none, so the 30 s stand.
  if (const auto* unavailable = err.As<server::authz::AuthoriserUnavailableError>();
      unavailable != nullptr && unavailable->RetryAfter > Duration()) {
    base = unavailable->RetryAfter;
  }
  const double seconds = base.Seconds();
  // 2u - 1 runs over [-1, 1), so the factor runs from 0.8 to just under 1.2. For 10 s and u = 0.75
  // it is 1.1, which gives 11.
  const double jittered = std::round(seconds * (1 + (2 * u - 1) * 0.2));
  // A hint of 100 ms comes to 0.12 at most and rounds to 0; it is raised to 1 so that no agent is
  // told to return at once.
  return jittered < 1 ? 1 : static_cast<int64_t>(jittered);
}

int64_t RetryAfterSeconds(const Error& err) { return RetryAfterSecondsWithDraw(err, JitterDraw()); }

}  // namespace brinmor::server::http
