#pragma once

// The tunnel endpoint's authorisation step: who is asking (the service's principal extractor),
// what the service's authoriser grants them, and an answer that tells the agent whether to give
// up (401, 403) or come back later (503 with Retry-After).

#include <memory>
#include <string_view>

#include "auth/principal.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/jose/jwt.h"
#include "server/authz/authoriser.h"
#include "server/authz/privileges.h"
#include "server/tunnels/metrics.h"

namespace brinmor::server::http {

// The longest principal a tunnel is opened for: the bound OpenID Connect sets on a subject.
inline constexpr size_t kMaxPrincipalLength = 255;

// Whether a principal's identifier may name a tunnel: it goes back to the agent in a header line
// and into logs and events, so it is bounded and holds no control character (CR, LF, NUL, ...).
Status CheckPrincipalID(std::string_view id);

struct TunnelAuthorisationHandler {
  std::shared_ptr<const server::authz::TunnelAuthoriser> Authoriser;  // decides the grant of each principal
  std::shared_ptr<const auth::PrincipalExtractor> Extractor;  // finds the request's principal
  // May be null.
  std::shared_ptr<server::tunnels::MetricsCollector> Metrics;

  // Passes a request on only with its principal and its TunnelAuthorisation in the context;
  // every other request is answered here (a principal CheckPrincipalID refuses: 401).
  platform::http::HandlerPtr Wrap(platform::http::HandlerPtr next) const;
};

Context ContextWithTunnelAuthorisation(Context ctx, std::shared_ptr<const server::authz::TunnelAuthorisation> authorisation);
// Null when the context holds none.
std::shared_ptr<const server::authz::TunnelAuthorisation> TunnelAuthorisationFromContext(Context ctx);

// The custom claims a JWT validator left in the context when they are OIDC introspection claims,
// else when they are Fly.io claims; else null.
std::shared_ptr<const platform::jose::CustomClaims> OIDCClaimsFromContext(Context ctx);

// Answers an authoriser's refusal: quota 403 (problem document), unavailable 503 with
// Retry-After, no authorisation 403, anything else 500.
boost::asio::awaitable<void> WriteAuthorisationError(platform::http::ResponseWriter& w,
                                                     const platform::http::Request& r, Error err,
                                                     std::shared_ptr<server::tunnels::MetricsCollector> metrics);

// Whole seconds before an agent refused as unavailable should come back: the authoriser's
// RetryAfter (30 s when it gives none) with ±20 % jitter, at least 1.
int64_t RetryAfterSeconds(const Error& err);
// The same with the jitter's draw u in [0, 1) given.
int64_t RetryAfterSecondsWithDraw(const Error& err, double u);

}  // namespace brinmor::server::http
