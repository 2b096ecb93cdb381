#pragma once

// The server type "mailrouter": an SMTP intake on the tunnel whose routes hand message parts to
// mail handlers, and an extension through which each route's results are read.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "servers/mailrouter/config.h"
#include "servers/mailrouter/handler_type.h"

namespace brinmor::servers::mailrouter {

// Builds everything of one tunnel: the domain, the tunnel's metadata as an SMTP over TLS tunnel,
// the intake with one route per configured route (one catch-all dmarc route when none is), and
// the extension over the routes' resources. Any failure leaves the tunnel without a server.
asio::awaitable<Result<agent::types::ServerPtr>> NewTunnelServer(Context ctx, agent::types::ReverseConfig config,
                                                                 std::shared_ptr<Config> record,
                                                                 std::shared_ptr<const Registry> registry);

agent::types::ServerTypePtr NewServerType(std::string name, std::shared_ptr<const Registry> registry);

}  // namespace brinmor::servers::mailrouter
