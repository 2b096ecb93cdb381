#pragma once

// The management listener: health, status, metrics and debugging of the control server's
// registry, the build metadata, and (when enabled) the forward-target search.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/cli/version.h"
#include "common/httpserver/server.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "server/config.h"
#include "server/tunnels/forward_target_searcher.h"

namespace brinmor::server {

boost::asio::awaitable<Result<std::shared_ptr<common::httpserver::Server>>> NewManagementServer(
    Context ctx, ManagementConfig config, std::shared_ptr<common::httpserver::Server> control, common::cli::BuildInfo info,
    std::shared_ptr<server::tunnels::LocalForwardTargetSearcher> local);

}  // namespace brinmor::server
