#pragma once

// The plug-in side of the protocol over a Plugin: Describe from the options, one Instance per
// CreateInstance, and each ServeConn stream made into a connection for the instance (traffic)
// or for its extension's HTTP handler.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "plugin/protocol/server.h"
#include "plugin/runtime/serve.h"

namespace brinmor::plugin::runtime {

// The service; its coroutines and the connections it makes run on `executor`.
std::shared_ptr<protocol::TunnelPluginServer> NewService(Options options, asio::any_io_executor executor);

}  // namespace brinmor::plugin::runtime
