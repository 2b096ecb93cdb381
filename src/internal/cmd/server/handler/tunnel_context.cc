/*
 * Turns an authenticated tunnel request into a connector: the response headers to send, and a
 * function that creates the tunnel once the connection is at hand. NewTunnelContext gathers
 * identity, body and IDs from the request; the two connector functions then decode the body, build
 * the tunnel's information, derive the headers from it and bind the rest into Connect. Body
 * failures are bad-request errors that gain context on the way up. Connect runs with a detached
 * context, so what it needs from the request's context has to be copied there.
 */
#include "internal/cmd/server/handler/tunnel_context.h"

#include "auth/jwt/claims.h"
#include "auth/principal.h"
#include "internal/cmd/server/handler/authorisation.h"
#include "internal/cmd/server/handler/tunnel_request_error.h"
#include "net/http/request_id.h"
#include "platform/base/format.h"
#include "platform/http/body.h"
#include "platform/log/logger.h"

namespace brinmor::internal::cmd::server::handler {

namespace http = platform::http;
namespace log = platform::log;
namespace tunnel = sdk::tunnel;

namespace {

// GrantedPrivileges returns a reference, so its fallback has to outlive the call; hence an object
// at namespace scope and not a local.
const service::PrivilegeConfig kNoPrivileges;

// Decodes the stored body as T and checks it. A body that is not what the agent must send is the
// agent's fault: 400 with the reason, so the agent stops retrying.
template <class T>
Result<T> decodeAndValidate(std::string_view data, Status (*validate)(const T*), std::string_view label) {
  // Decoding comes first because validate receives the address of the decoded value, which exists
  // only on success. Both failures carry the label, so the agent can tell which form of the body
  // was rejected.
  Result<T> body = api::DecodeRequestBody<T>(data);
  if (!body) {
    return badRequestError(Sprintf("failed to decode %s request body: %s", std::string(label), body.error().Message()),
                           {body.error()});
  }
  if (Status s = validate(&*body); !s) {
    return badRequestError(Sprintf("%s request body validation failed: %s", std::string(label), s.error().Message()),
                           {s.error()});
  }
  return body;
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
// The information is shared and constant, so dereferencing it gives the host a copy and leaves the
// bound object unchanged.
asio::awaitable<Result<TunnelPtr>> ConnectReverse(std::shared_ptr<TunnelCreator> host, Context ctx,
                                                  std::shared_ptr<const service::ReverseTunnelInfo> info,
                                                  platform::net::ConnPtr conn) {
  auto created = co_await host->CreateReverseTunnel(ctx, std::move(conn), *info);
  co_return created;
}

asio::awaitable<Result<TunnelPtr>> ConnectForward(std::shared_ptr<TunnelCreator> host, Context ctx,
                                                  std::shared_ptr<const service::ForwardTunnelInfo> info,
                                                  platform::net::ConnPtr conn) {
  auto created = co_await host->CreateForwardTunnel(ctx, std::move(conn), *info);
  // The forward interface has no error to pass on, so a null tunnel is given a general message
  // here; a success therefore holds a tunnel that is not null.
  if (created == nullptr) co_return Error("failed to create forward tunnel");
  co_return created;
}

}  // namespace

std::string TunnelContext::PrincipalName() const { return Authorisation ? Authorisation->Principal : std::string(); }

std::string TunnelContext::PrincipalEmail() const {
  // User information wins whenever it is present, even if its email is empty; the token's claims
  // are not consulted in that case.
  if (UserInfo) return UserInfo->PrimaryEmail;
  if (TokenClaims) return TokenClaims->Email;
  return {};
}

const service::Privileges& TunnelContext::GrantedPrivileges() const {
  // Both the authorisation and the grant inside it may be null, and either one leads to the
  // default-constructed configuration.
  if (Authorisation && Authorisation->Granted) return *Authorisation->Granted;
  return kNoPrivileges;
}

Result<api::BaseRequestBody> TunnelContext::BaseBody() const {
  // The stored text is parsed anew on each call, so AuthorizeTags and BaseInfo can be called in
  // either order and as often as needed.
  Result<api::BaseRequestBody> body = api::DecodeRequestBody<api::BaseRequestBody>(BodyData);
  if (!body) {
    return badRequestError(Sprintf("failed to decode request body: %s", body.error().Message()), {body.error()});
  }
  if (Status s = api::ValidateBaseRequestBody(&*body); !s) {
    return badRequestError(Sprintf("request body validation failed: %s", s.error().Message()), {s.error()});
  }
  return body;
}

Status TunnelContext::AuthorizeTags(const std::vector<service::ReservedTagPrefix>& prefixes) const {
  // Without reserved prefixes no tag can be refused, so the body is not decoded; a malformed one
  // is then reported later, when the tunnel information is built.
  if (prefixes.empty()) return Ok();
  Result<api::BaseRequestBody> body = BaseBody();
  if (!body) return Errorf("failed to get base request body: %w", body.error());
  return handler::AuthorizeTags(prefixes, PrincipalName(), Roles, body->Tags);
}

Result<service::BaseTunnelInfo> TunnelContext::BaseInfo() const {
  Result<api::BaseRequestBody> body = BaseBody();
  if (!body) return Errorf("failed to get base request body: %w", body.error());
  service::BaseTunnelInfo info;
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

Result<service::ReverseTunnelInfo> TunnelContext::reverseTunnelInfo(std::string_view default_domain,
                                                                    int64_t traffic_port,
                                                                    const ReverseRuleOptions& options) const {
  Result<service::BaseTunnelInfo> base = BaseInfo();
  if (!base) return Errorf("failed to get base tunnel info: %w", base.error());
  // The direction is set to this path's own, whatever DirectionType the context was made with. The
  // response headers still take theirs from the context.
  base->DirectionType = tunnel::DirectionKind("reverse");
  // The same bytes are decoded a second time, now as the fuller type. The base fields were checked
  // by BaseInfo, so a body has to pass both validations.
  Result<api::ReverseRequestBody> body =
      decodeAndValidate<api::ReverseRequestBody>(BodyData, &api::ValidateReverseRequestBody, "reverse");
  if (!body) return Errorf("failed to get reverse request body: %w", body.error());
  return TunnelInfoFromReverseRequestBody(std::move(*base), GrantedPrivileges(), default_domain, traffic_port, *body,
                                          options);
}

Result<service::ForwardTunnelInfo> TunnelContext::forwardTunnelInfo() const {
  Result<service::BaseTunnelInfo> base = BaseInfo();
  if (!base) return Errorf("failed to get base tunnel info: %w", base.error());
  base->DirectionType = tunnel::DirectionKind("forward");
  Result<api::ForwardRequestBody> body =
      decodeAndValidate<api::ForwardRequestBody>(BodyData, &api::ValidateForwardRequestBody, "forward");
  if (!body) return Errorf("failed to get forward request body: %w", body.error());
  return TunnelInfoFromForwardRequestBody(std::move(*base), GrantedPrivileges(), body->NetworkACL);
}

tunnel::TunnelConnectMetadata TunnelContext::genericMetadata() const {
  tunnel::TunnelConnectMetadata m;
  m.OriginAddr = RemoteAddr;
  m.ConnectionID = ConnectionID;
  m.Principal = PrincipalName();
  m.ServiceType = ServiceType;
  m.DirectionType = DirectionType;
  m.VisibilityType = VisibilityType;
  m.PrincipalEmail = PrincipalEmail();
  return m;
}

Result<http::Header> TunnelContext::reverseResponseHeaders(const service::ReverseTunnelInfo& info) const {
  tunnel::TunnelConnectMetadata m = genericMetadata();
  m.BaseDomain = info.BaseDomain;
  m.TrafficPort = std::to_string(info.TrafficPort);
  m.EndpointDomains = info.EndpointDomains;
  // Custom domains are reported back only under the custom-domain privilege; otherwise the field
  // keeps its default, even if info lists some.
  if (GrantedPrivileges().HasPrivilege(service::PrivilegeCustomDomain)) m.GrantedCustomDomains = info.CustomDomains;
  Result<http::Header> headers = tunnel::MarshalConnectHeaders(m);
  if (!headers) return Errorf("failed to marshal tunnel metadata headers: %w", headers.error());
  return headers;
}

Result<http::Header> TunnelContext::forwardResponseHeaders(const service::ForwardTunnelTargetGroup& targets) const {
  tunnel::TunnelConnectMetadata m = genericMetadata();
  std::string joined;
  for (const std::string& addr : service::InternetIPAddresses(targets)) {
    if (!joined.empty()) joined += ",";
    joined += addr;
  }
  m.ForwardTargetInternetAddr = joined;
  Result<http::Header> headers = tunnel::MarshalConnectHeaders(m);
  if (!headers) return Errorf("failed to marshal tunnel metadata headers: %w", headers.error());
  return headers;
}

asio::awaitable<Result<TunnelContext>> NewTunnelContext(tunnel::DirectionKind direction, tunnel::ServiceKind service_type,
                                                        tunnel::VisibilityKind visibility, http::Request r) {
  const Context ctx = r.Context();
  TunnelContext tc;
  tc.UserInfo = auth::authctx::GitHubUserInfoFromContext(ctx);
  tc.Authorisation = TunnelAuthorisationFromContext(ctx);
  tc.TokenClaims = auth::jwt::CustomClaimsFromContext<auth::oidc::IntrospectionResponse>(ctx);
  // Roles keeps its default when there is no principal context or its roles are null, so the check
  // guards both dereferences.
  if (auto principal = auth::PrincipalContextFromContext(ctx); principal && principal->Roles) tc.Roles = *principal->Roles;

  // The body is read once and kept as text, because the later steps each decode it for themselves.
  Result<std::string> body = co_await r.ReadBody(kMaxRequestBody);
  if (!body) co_return Errorf("failed to read request body: %w", body.error());
  tc.BodyData = std::move(*body);

  tc.RequestID = r.Header.Get("X-Quarn-Request-Id");
  // A request ID sent by the caller is kept and a missing one is generated. The connection ID is
  // generated in either case, so two requests with the same request ID still get different
  // connection IDs.
  if (tc.RequestID.empty()) tc.RequestID = net::http::NewUUID();
  tc.ConnectionID = net::http::NewUUID();
  tc.RemoteAddr = r.RemoteAddr;
  tc.ServiceType = std::move(service_type);
  tc.VisibilityType = std::move(visibility);
  tc.DirectionType = std::move(direction);
  co_return tc;
}

Context DetachedRequestContext(Context ctx) {
  // Built on Background() and not on ctx, so only the logger, the principal context and the tunnel
  // authorisation carry over. Anything else that tunnel creation reads from its context must be
  // added here.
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
  // The information comes before the headers, which repeat its domains and port. A failure in
  // either returns before a connector exists, so the host has not been asked for anything.
  BRINMOR_TRY_ASSIGN(service::ReverseTunnelInfo info, tc->reverseTunnelInfo(default_domain, traffic_port, options));
  BRINMOR_TRY_ASSIGN(http::Header headers, tc->reverseResponseHeaders(info));
  auto shared = std::make_shared<const service::ReverseTunnelInfo>(std::move(info));
  // bind_front leaves the connection as the one open argument of Connect. The headers were derived
  // from info before it was moved into the shared object.
  return TunnelConnector{
      .Headers = std::move(headers),
      .Connect = std::bind_front(&ConnectReverse, std::move(host), DetachedRequestContext(ctx), std::move(shared)),
  };
}

asio::awaitable<Result<TunnelConnector>> ForwardTunnelConnector(Context ctx, std::shared_ptr<const TunnelContext> tc,
                                                                std::shared_ptr<TunnelCreator> host) {
  // The body is checked before the host is asked for targets, so a bad request costs no look-up.
  Result<service::ForwardTunnelInfo> info = tc->forwardTunnelInfo();
  if (!info) co_return Errorf("failed to create forward tunnel info: %w", info.error());
  // The look-up is awaited while the request is being handled and uses its own context; only
  // Connect gets the detached one.
  Result<service::ForwardTunnelTargetGroup> targets = co_await host->ForwardTargets(ctx);
  if (!targets) co_return Errorf("failed to find forward targets: %w", targets.error());
  Result<http::Header> headers = tc->forwardResponseHeaders(*targets);
  // Passed on unwrapped, since forwardResponseHeaders has already added its context.
  if (!headers) co_return headers.error();
  auto shared = std::make_shared<const service::ForwardTunnelInfo>(std::move(*info));
  co_return TunnelConnector{
      .Headers = std::move(*headers),
      .Connect = std::bind_front(&ConnectForward, std::move(host), DetachedRequestContext(ctx), std::move(shared)),
  };
}

}  // namespace brinmor::internal::cmd::server::handler
