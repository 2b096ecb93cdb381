#pragma once

// Tunnel request contexts for the tests of this package.

#include <memory>
#include <string>

#include "internal/cmd/server/handler/tunnel_context.h"
#include "internal/cmd/server/service/privileges.h"

namespace brinmor::internal::cmd::server::handler::fixtures {

// SHA-256 of "alice", first 16 digits: the subdomain of a principal without subdomain privileges.
inline constexpr const char* kAlice = "2bd806c97f0e00af";

inline std::shared_ptr<const service::TunnelAuthorisation> Grant(std::string principal, bool custom_domain,
                                                                 bool forward = false) {
  service::PrivilegeConfig p;
  p.HasCustomDomain = custom_domain;
  p.EnableForwardTunnels = forward;
  return std::make_shared<const service::TunnelAuthorisation>(
      service::TunnelAuthorisation{std::make_shared<const service::PrivilegeConfig>(p), std::move(principal)});
}

// A reverse request of a "tls" service from 192.0.2.7:50000 with the given body and grant.
inline TunnelContext Reverse(std::string body, std::shared_ptr<const service::TunnelAuthorisation> grant) {
  TunnelContext tc;
  tc.Authorisation = std::move(grant);
  tc.RemoteAddr = "192.0.2.7:50000";
  tc.RequestID = "req-1";
  tc.BodyData = std::move(body);
  tc.ConnectionID = "6f1c2c4e-93a5-4f1e-8a47-0c7d2b1e9f00";
  tc.ServiceType = sdk::tunnel::ServiceKind("tls");
  tc.VisibilityType = sdk::tunnel::VisibilityKind("public");
  tc.DirectionType = sdk::tunnel::DirectionKind("reverse");
  return tc;
}

}  // namespace brinmor::internal::cmd::server::handler::fixtures
