#pragma once

// The service's TunnelHost behind the connectors' TunnelCreator, and the look-up of the names
// its live tunnels hold.

#include <memory>

#include "internal/cmd/server/handler/request_rules.h"
#include "internal/cmd/server/handler/tunnel_context.h"
#include "internal/cmd/server/service/tunnel_host.h"

namespace brinmor::internal::cmd::server::handler {

std::shared_ptr<TunnelCreator> NewTunnelHostCreator(std::shared_ptr<service::TunnelHost> host);

// The principals of the host's registered tunnels that route a name. Names are per service: each
// service has a traffic listener of its own.
RouteHoldersFunc HostRouteHolders(std::shared_ptr<const service::TunnelHost> host);

}  // namespace brinmor::internal::cmd::server::handler
