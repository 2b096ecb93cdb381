#pragma once

// Everything the server knows of one tunnel request once it is authorised: who asks, with which
// claims and grant, from where, with which body, for which service. From it come the tunnel's
// information records (through the request rules), the X-Tunnel- headers of the 101 answer, and
// the connector that hands the taken-over connection to the service's tunnel host.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/authctx.h"
#include "auth/oidc/introspection.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"
#include "server/authz/privileges.h"
#include "server/authz/tag_policy.h"
#include "server/http/request_body.h"
#include "server/http/request_rules.h"
#include "server/tunnels/admission.h"
#include "server/tunnels/tunnel.h"
#include "server/tunnels/tunnel_info.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/metadata.h"

namespace brinmor::server::http {

namespace asio = boost::asio;

// The largest request body read.
inline constexpr size_t kMaxRequestBody = 10240;

using TunnelPtr = std::shared_ptr<server::tunnels::Tunnel>;

// What a connector needs of the service's tunnel host.
class TunnelCreator {
 public:
  virtual ~TunnelCreator() = default;
  // ctx keeps the request's values and is never cancelled: the tunnel's tasks are bound to it.
  // The tunnel holds the admission until it is cleaned up.
  virtual asio::awaitable<Result<TunnelPtr>> CreateReverseTunnel(Context ctx, platform::net::ConnPtr conn,
                                                                 server::tunnels::ReverseTunnelInfo info,
                                                                 server::tunnels::AdmissionPtr admission) = 0;
  // Null when the host could not make the tunnel (it logs why).
  virtual asio::awaitable<TunnelPtr> CreateForwardTunnel(Context ctx, platform::net::ConnPtr conn,
                                                         server::tunnels::ForwardTunnelInfo info,
                                                         server::tunnels::AdmissionPtr admission) = 0;
  // The service's forward targets; the host may search for a while.
  virtual asio::awaitable<Result<server::tunnels::ForwardTunnelTargetGroup>> ForwardTargets(Context ctx) = 0;
};

// Turns the taken-over connection into a tunnel that holds the admission; called once, right
// after the 101 answer.
using TunnelConnectorFunc =
    std::function<asio::awaitable<Result<TunnelPtr>>(platform::net::ConnPtr, server::tunnels::AdmissionPtr)>;

// The 101 answer's headers and the connector.
struct TunnelConnector {
  platform::http::Header Headers;  // the granted metadata, one X-Tunnel- header per field
  TunnelConnectorFunc Connect;     // run once on the connection after the 101 answer
  std::string Zone;                // the base domain the tunnel's names are under; empty: forward
  std::vector<std::string> Names;  // the endpoint domains it will be routed by
};

struct TunnelContext {
  std::shared_ptr<const auth::GitHubUserInfo> UserInfo;  // null unless a GitHub token signed the request in
  // The token's claims as the validator read them; null without a token whose claims are of that record.
  std::shared_ptr<const auth::oidc::IntrospectionResponse> TokenClaims;
  // The authoriser's decision on the request; null: none was made, and nothing is granted.
  std::shared_ptr<const server::authz::TunnelAuthorisation> Authorisation;
  std::vector<std::string> Roles;  // the principal's mapped roles; empty when it has none
  std::string RemoteAddr;  // "host:port"
  std::string RequestID;   // X-Quarn-Request-Id, or a fresh UUID when the request has none
  std::string BodyData;      // at most kMaxRequestBody bytes
  std::string ConnectionID;  // a fresh version 4 UUID in text form
  // The endpoint's: which service, and which of its tunnel endpoints, the request came to.
  tunnel::model::ServiceKind ServiceType;
  tunnel::model::VisibilityKind VisibilityType;
  tunnel::model::DirectionKind DirectionType;

  // The name the authoriser settled on, or empty.
  std::string PrincipalName() const;
  // The GitHub profile's primary address, else the token's "email" claim, else empty.
  std::string PrincipalEmail() const;
  // The grant; all switches off without one.
  const server::authz::Privileges& GrantedPrivileges() const;

  // The base part of the body, decoded afresh and checked.
  Result<server::http::BaseRequestBody> BaseBody() const;
  // Passes without reading the body when no prefix is reserved.
  Status AuthorizeTags(const std::vector<server::authz::ReservedTagPrefix>& prefixes) const;
  Result<server::tunnels::BaseTunnelInfo> BaseInfo() const;
  Result<server::tunnels::ReverseTunnelInfo> ReverseTunnelInfo(std::string_view default_domain, int64_t traffic_port,
                                                       const ReverseRuleOptions& options) const;
  Result<server::tunnels::ForwardTunnelInfo> ForwardTunnelInfo() const;

  // The fields both directions grant.
  tunnel::model::TunnelConnectMetadata GenericMetadata() const;
  Result<platform::http::Header> ReverseResponseHeaders(const server::tunnels::ReverseTunnelInfo& info) const;
  Result<platform::http::Header> ForwardResponseHeaders(const server::tunnels::ForwardTunnelTargetGroup& targets) const;
};

// Reads the request's context and its whole body; fails only when the body cannot be read or
// holds more than kMaxRequestBody bytes ("failed to read request body: %w").
asio::awaitable<Result<TunnelContext>> NewTunnelContext(tunnel::model::DirectionKind direction,
                                                        tunnel::model::ServiceKind service_type,
                                                        tunnel::model::VisibilityKind visibility,
                                                        platform::http::Request r);

// A context with the request's logger, principal and grant that is never cancelled.
Context DetachedRequestContext(Context ctx);

// The reverse tunnel's information, headers and connector; refusals of the rules unchanged.
Result<TunnelConnector> ReverseTunnelConnector(Context ctx, std::shared_ptr<const TunnelContext> tc,
                                               std::shared_ptr<TunnelCreator> host, std::string default_domain,
                                               int64_t traffic_port, RouteHoldersFunc route_holders);
// The same for a forward tunnel; it waits for the host's forward targets.
asio::awaitable<Result<TunnelConnector>> ForwardTunnelConnector(Context ctx, std::shared_ptr<const TunnelContext> tc,
                                                                std::shared_ptr<TunnelCreator> host);

}  // namespace brinmor::server::http
