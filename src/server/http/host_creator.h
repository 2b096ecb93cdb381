#pragma once

// The service's TunnelHost behind the connectors' TunnelCreator, and the look-up of the names
// its live tunnels hold.

#include <memory>

#include "server/http/request_rules.h"
#include "server/http/tunnel_context.h"
#include "server/tunnels/tunnel_host.h"

namespace brinmor::server::http {

std::shared_ptr<TunnelCreator> NewTunnelHostCreator(std::shared_ptr<server::tunnels::TunnelHost> host);

// The principals of the host's admitted tunnels that hold a name, or the zone it lies in. Names
// are per service: each service has a traffic listener of its own.
RouteHoldersFunc HostRouteHolders(std::shared_ptr<const server::tunnels::TunnelHost> host);

}  // namespace brinmor::server::http
