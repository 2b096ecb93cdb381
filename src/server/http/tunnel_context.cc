/*
 * Gathers one tunnel request into a TunnelContext and turns that into a TunnelConnector: the
 * answer's headers plus a deferred call that creates the tunnel. NewTunnelContext fills the
 * record; the connector functions then build the tunnel information, the headers, and last the
 * bound call. The body stays raw text which the methods decode anew when they need it, so the
 * const methods share no parsed state and need no order among themselves. Errors may gain a prefix
 * on their way up, and a 400 made here can still be found beneath it.
 */
#include "server/http/tunnel_context.h"

#include "auth/jwt/claims.h"
#include "auth/principal.h"
#include "common/httpserver/request_id.h"
#include "platform/base/format.h"
#include "platform/http/body.h"
#include "platform/log/logger.h"
#include "server/http/authorisation.h"
#include "server/http/tunnel_request_error.h"

namespace brinmor::server::http {

namespace http = platform::http;
namespace log = platform::log;

namespace {

// The fallback that GrantedPrivileges returns by reference; it has to outlive every context, so it
// lives at namespace scope.
const server::authz::PrivilegeConfig kNoPrivileges;

// Decodes the stored body as T and checks it. A body that is not what the agent must send is the
// agent's fault: 400 with the reason, so the agent stops retrying.
template <class T>
Result<T> DecodeAndValidate(std::string_view data, Status (*validate)(const T*), std::string_view label) {
  // T and validate belong together: decoding only yields a value, and the range and shape checks
  // are validate's. The label goes into both messages, so the agent can tell this stage from a
  // failure in BaseBody.
  Result<T> body = server::http::DecodeRequestBody<T>(data);
  if (!body) {
    return BadRequestError(Sprintf("failed to decode %s request body: %s", std::string(label), body.error().Message()),
                           {body.error()});
  }
  if (Status s = validate(&*body); !s) {
    return BadRequestError(Sprintf("%s request body validation failed: %s", std::string(label), s.error().Message()),
                           {s.error()});
  }
  return body;
}

// A free coroutine with by-value parameters, so that host, ctx and info are copied into its frame
// and stay alive until creation ends, even if the connector that was called is gone by then. A
// capturing lambda would leave them in the lambda object instead.
asio::awaitable<Result<TunnelPtr>> ConnectReverse(std::shared_ptr<TunnelCreator> host, Context ctx,
                                                  std::shared_ptr<const server::tunnels::ReverseTunnelInfo> info,
                                                  platform::net::ConnPtr conn, server::tunnels::AdmissionPtr admission) {
  auto created = co_await host->CreateReverseTunnel(ctx, std::move(conn), *info, std::move(admission));
  co_return created;
}

asio::awaitable<Result<TunnelPtr>> ConnectForward(std::shared_ptr<TunnelCreator> host, Context ctx,
                                                  std::shared_ptr<const server::tunnels::ForwardTunnelInfo> info,
                                                  platform::net::ConnPtr conn, server::tunnels::AdmissionPtr admission) {
  auto created = co_await host->CreateForwardTunnel(ctx, std::move(conn), *info, std::move(admission));
  // This host call reports failure as null, not as an error; the check turns it into one so that a
  // successful result never holds a null tunnel.
  if (created == nullptr) co_return Error("failed to create forward tunnel");
  co_return created;
}

}  // namespace

std::string TunnelContext::PrincipalName() const { return Authorisation ? Authorisation->Principal : std::string(); }

// The choice goes by which record is present, not by whether its address is filled in: with
// UserInfo set, the token is not consulted.
std::string TunnelContext::PrincipalEmail() const {
  if (UserInfo) return UserInfo->PrimaryEmail;
  if (TokenClaims) return TokenClaims->Email;
  return {};
}

// Either pointer may be null, the authorisation or the grant inside it. The reference points into
// the grant that Authorisation holds, so it must not be kept beyond this context.
const server::authz::Privileges& TunnelContext::GrantedPrivileges() const {
  if (Authorisation && Authorisation->Granted) return *Authorisation->Granted;
  return kNoPrivileges;
}

Result<server::http::BaseRequestBody> TunnelContext::BaseBody() const {
  Result<server::http::BaseRequestBody> body = server::http::DecodeRequestBody<server::http::BaseRequestBody>(BodyData);
  if (!body) {
    return BadRequestError(Sprintf("failed to decode request body: %s", body.error().Message()), {body.error()});
  }
  if (Status s = server::http::ValidateBaseRequestBody(&*body); !s) {
    return BadRequestError(Sprintf("request body validation failed: %s", s.error().Message()), {s.error()});
  }
  return body;
}

Status TunnelContext::AuthorizeTags(const std::vector<server::authz::ReservedTagPrefix>& prefixes) const {
  if (prefixes.empty()) return Ok();
  Result<server::http::BaseRequestBody> body = BaseBody();
  if (!body) return Errorf("failed to get base request body: %w", body.error());
  // Returned without a prefix, so a refusal reads "HTTP 403: ..." from its first character, unlike
  // the body errors above.
  return server::http::AuthorizeTags(prefixes, PrincipalName(), Roles, body->Tags);
}

// The body supplies only the type and the tags. Who asks, the ids and the service come from the
// context, so an agent cannot choose them through its request body.
Result<server::tunnels::BaseTunnelInfo> TunnelContext::BaseInfo() const {
  Result<server::http::BaseRequestBody> body = BaseBody();
  if (!body) return Errorf("failed to get base request body: %w", body.error());
  server::tunnels::BaseTunnelInfo info;
  info.RequestID = RequestID;
  info.Type = body->Type;
  info.Principal = PrincipalName();
  info.ConnectionID = ConnectionID;
  info.ServiceType = ServiceType;
  info.DirectionType = DirectionType;
  info.Tags = body->Tags;
  info.VisibilityType = VisibilityType;
  return info;
}

Result<server::tunnels::ReverseTunnelInfo> TunnelContext::ReverseTunnelInfo(std::string_view default_domain,
                                                                    int64_t traffic_port,
                                                                    const ReverseRuleOptions& options) const {
  Result<server::tunnels::BaseTunnelInfo> base = BaseInfo();
  if (!base) return Errorf("failed to get base tunnel info: %w", base.error());
  // Set here whatever the context says, so the record fits the rules applied below even if the
  // context was filled for another direction.
  base->DirectionType = tunnel::model::DirectionKind("reverse");
  // A second decode of the same bytes, now for the reverse-only fields. It follows BaseInfo, so a
  // body wrong in both parts is reported for its base part.
  Result<server::http::ReverseRequestBody> body =
      DecodeAndValidate<server::http::ReverseRequestBody>(BodyData, &server::http::ValidateReverseRequestBody, "reverse");
  if (!body) return Errorf("failed to get reverse request body: %w", body.error());
  // A refusal by the rules passes through as it is, without the "failed to get" prefix that shape
  // errors carry.
  return TunnelInfoFromReverseRequestBody(std::move(*base), GrantedPrivileges(), default_domain, traffic_port, *body,
                                          options);
}

Result<server::tunnels::ForwardTunnelInfo> TunnelContext::ForwardTunnelInfo() const {
  Result<server::tunnels::BaseTunnelInfo> base = BaseInfo();
  if (!base) return Errorf("failed to get base tunnel info: %w", base.error());
  base->DirectionType = tunnel::model::DirectionKind("forward");
  Result<server::http::ForwardRequestBody> body =
      DecodeAndValidate<server::http::ForwardRequestBody>(BodyData, &server::http::ValidateForwardRequestBody, "forward");
  if (!body) return Errorf("failed to get forward request body: %w", body.error());
  // Beyond the base fields, the network ACL is all that the rules take from a forward body.
  return TunnelInfoFromForwardRequestBody(std::move(*base), GrantedPrivileges(), body->NetworkACL);
}

// The direction is the context's own, not the one that ReverseTunnelInfo and ForwardTunnelInfo set
// in their records, so DirectionType must be right before headers are made. An empty address leads
// to no header line.
tunnel::model::TunnelConnectMetadata TunnelContext::GenericMetadata() const {
  tunnel::model::TunnelConnectMetadata m;
  m.OriginAddr = RemoteAddr;
  m.ConnectionID = ConnectionID;
  m.Principal = PrincipalName();
  m.ServiceType = ServiceType;
  m.DirectionType = DirectionType;
  m.VisibilityType = VisibilityType;
  m.PrincipalEmail = PrincipalEmail();
  return m;
}

Result<http::Header> TunnelContext::ReverseResponseHeaders(const server::tunnels::ReverseTunnelInfo& info) const {
  tunnel::model::TunnelConnectMetadata m = GenericMetadata();
  m.BaseDomain = info.BaseDomain;
  m.TrafficPort = std::to_string(info.TrafficPort);
  m.EndpointDomains = info.EndpointDomains;
  // Custom domains are confirmed to the agent only under a grant for them; otherwise the field
  // stays empty and its header is left out.
  if (GrantedPrivileges().HasPrivilege(server::authz::PrivilegeCustomDomain)) m.GrantedCustomDomains = info.CustomDomains;
  Result<http::Header> headers = tunnel::model::MarshalConnectHeaders(m);
  if (!headers) return Errorf("failed to marshal tunnel metadata headers: %w", headers.error());
  return headers;
}

Result<http::Header> TunnelContext::ForwardResponseHeaders(const server::tunnels::ForwardTunnelTargetGroup& targets) const {
  tunnel::model::TunnelConnectMetadata m = GenericMetadata();
  std::string joined;
  for (const std::string& addr : server::tunnels::InternetIPAddresses(targets)) {
    if (!joined.empty()) joined += ",";
    joined += addr;
  }
  m.ForwardTargetInternetAddr = joined;
  Result<http::Header> headers = tunnel::model::MarshalConnectHeaders(m);
  if (!headers) return Errorf("failed to marshal tunnel metadata headers: %w", headers.error());
  return headers;
}

// The request is taken by value because this coroutine suspends while reading the body; the frame
// then owns what it reads from.
asio::awaitable<Result<TunnelContext>> NewTunnelContext(tunnel::model::DirectionKind direction, tunnel::model::ServiceKind service_type,
                                                        tunnel::model::VisibilityKind visibility, http::Request r) {
  const Context ctx = r.Context();
  TunnelContext tc;
  tc.UserInfo = auth::GitHubUserInfoFromContext(ctx);
  tc.Authorisation = TunnelAuthorisationFromContext(ctx);
  tc.TokenClaims = auth::jwt::CustomClaimsFromContext<auth::oidc::IntrospectionResponse>(ctx);
  // Roles are copied only if there is a principal and its roles are set; either one missing leaves
  // the list empty.
  if (auto principal = auth::PrincipalContextFromContext(ctx); principal && principal->Roles) tc.Roles = *principal->Roles;

  // 10240 bytes are accepted and 10241 are not. The %w keeps the cause, so callers can still
  // recognise http::ErrBodyTooLarge.
  Result<std::string> body = co_await r.ReadBody(kMaxRequestBody);
  if (!body) co_return Errorf("failed to read request body: %w", body.error());
  tc.BodyData = std::move(*body);

  // The agent's id is kept as sent and may repeat across requests. ConnectionID is made anew each
  // time, so it is the one that tells two connections apart.
  tc.RequestID = r.Header.Get("X-Quarn-Request-Id");
  if (tc.RequestID.empty()) tc.RequestID = common::httpserver::NewUUID();
  tc.ConnectionID = common::httpserver::NewUUID();
  tc.RemoteAddr = r.RemoteAddr;
  tc.ServiceType = std::move(service_type);
  tc.VisibilityType = std::move(visibility);
  tc.DirectionType = std::move(direction);
  co_return tc;
}

// Starts from Background and carries over three values by hand. Any other value of ctx is dropped
// along with its cancellation, so a value that tunnel tasks come to need must be added here. A
// missing principal or grant stays missing.
Context DetachedRequestContext(Context ctx) {
  Context detached = log::WithLogger(Background(), log::FromContext(ctx));
  if (auto principal = auth::PrincipalContextFromContext(ctx)) {
    detached = auth::ContextWithPrincipalContext(detached, std::move(principal));
  }
  if (auto authorisation = TunnelAuthorisationFromContext(ctx)) {
    detached = ContextWithTunnelAuthorisation(detached, std::move(authorisation));
  }
  return detached;
}

Result<TunnelConnector> ReverseTunnelConnector(Context ctx, std::shared_ptr<const TunnelContext> tc,
                                               std::shared_ptr<TunnelCreator> host, std::string default_domain,
                                               int64_t traffic_port, RouteHoldersFunc route_holders) {
  const ReverseRuleOptions options{
      .RouteHolders = std::move(route_holders), .Random = nullptr, .Logger = log::FromContext(ctx)};
  BRINMOR_TRY_ASSIGN(server::tunnels::ReverseTunnelInfo info, tc->ReverseTunnelInfo(default_domain, traffic_port, options));
  BRINMOR_TRY_ASSIGN(http::Header headers, tc->ReverseResponseHeaders(info));
  // Copied before info is moved into the shared record below; taken afterwards, they would come
  // from a moved-from object.
  std::string zone = info.BaseDomain;
  std::vector<std::string> names = info.EndpointDomains;
  auto shared = std::make_shared<const server::tunnels::ReverseTunnelInfo>(std::move(info));
  // Connect holds the host, a detached context and the information, but not tc, so the request's
  // record can go once this returns.
  return TunnelConnector{
      .Headers = std::move(headers),
      .Connect = std::bind_front(&ConnectReverse, std::move(host), DetachedRequestContext(ctx), std::move(shared)),
      .Zone = std::move(zone),
      .Names = std::move(names),
  };
}

asio::awaitable<Result<TunnelConnector>> ForwardTunnelConnector(Context ctx, std::shared_ptr<const TunnelContext> tc,
                                                                std::shared_ptr<TunnelCreator> host) {
  // The rules run before the host is asked for targets, so a refused request never starts a search
  // that may take a while.
  Result<server::tunnels::ForwardTunnelInfo> info = tc->ForwardTunnelInfo();
  if (!info) co_return Errorf("failed to create forward tunnel info: %w", info.error());
  // The search runs under the request's own context; only the connector below gets the detached
  // one.
  Result<server::tunnels::ForwardTunnelTargetGroup> targets = co_await host->ForwardTargets(ctx);
  if (!targets) co_return Errorf("failed to find forward targets: %w", targets.error());
  Result<http::Header> headers = tc->ForwardResponseHeaders(*targets);
  if (!headers) co_return headers.error();
  auto shared = std::make_shared<const server::tunnels::ForwardTunnelInfo>(std::move(*info));
  co_return TunnelConnector{
      .Headers = std::move(*headers),
      .Connect = std::bind_front(&ConnectForward, std::move(host), DetachedRequestContext(ctx), std::move(shared)),
      .Zone = {},
      .Names = {},
  };
}

}  // namespace brinmor::server::http
