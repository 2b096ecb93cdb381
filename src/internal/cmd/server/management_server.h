#pragma once

// The management listener: health, status, metrics and debugging of the control server's
// registry, the build metadata, and (when enabled) the forward-target search.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "cli/metadata/version.h"
#include "internal/cmd/server/config.h"
#include "internal/cmd/server/service/forward_target_searcher.h"
#include "net/http/server.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::internal::cmd::server {

boost::asio::awaitable<Result<std::shared_ptr<net::http::Server>>> NewManagementServer(
    Context ctx, ManagementConfig config, std::shared_ptr<net::http::Server> control, cli::metadata::BuildInfo info,
    std::shared_ptr<service::LocalForwardTargetSearcher> local);

}  // namespace brinmor::internal::cmd::server
