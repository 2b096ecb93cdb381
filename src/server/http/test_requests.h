#pragma once

// Tunnel request contexts for the tests of this package.

#include <memory>
#include <string>

#include "server/authz/privileges.h"
#include "server/http/tunnel_context.h"

namespace brinmor::server::http::fixtures {

// SHA-256 of "alice", first 16 digits: the subdomain of a principal without subdomain privileges.
inline constexpr const char* kAlice = "2bd806c97f0e00af";

inline std::shared_ptr<const server::authz::TunnelAuthorisation> Grant(std::string principal, bool custom_domain,
                                                                 bool forward = false) {
  server::authz::PrivilegeConfig p;
  p.HasCustomDomain = custom_domain;
  p.EnableForwardTunnels = forward;
  return std::make_shared<const server::authz::TunnelAuthorisation>(
      server::authz::TunnelAuthorisation{std::make_shared<const server::authz::PrivilegeConfig>(p), std::move(principal)});
}

// A reverse request of a "tls" service from 192.0.2.7:50000 with the given body and grant.
inline TunnelContext Reverse(std::string body, std::shared_ptr<const server::authz::TunnelAuthorisation> grant) {
  TunnelContext tc;
  tc.Authorisation = std::move(grant);
  tc.RemoteAddr = "192.0.2.7:50000";
  tc.RequestID = "req-1";
  tc.BodyData = std::move(body);
  tc.ConnectionID = "6f1c2c4e-93a5-4f1e-8a47-0c7d2b1e9f00";
  tc.ServiceType = tunnel::model::ServiceKind("tls");
  tc.VisibilityType = tunnel::model::VisibilityKind("public");
  tc.DirectionType = tunnel::model::DirectionKind("reverse");
  return tc;
}

}  // namespace brinmor::server::http::fixtures
