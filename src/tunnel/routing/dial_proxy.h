#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/net/conn.h"
#include "tunnel/routing/bridge.h"
#include "tunnel/routing/proxy.h"

namespace brinmor::tunnel::routing {

// The target that carries each connection to one backend through Bridge: it is its own bridge
// options, so a route holds one value for all of its connections.
class DialProxy final : public Target, public BridgeOptions {
 public:
  asio::awaitable<void> HandleConn(Context ctx, platform::net::ConnPtr conn) override;
  std::optional<asio::any_io_executor> Loop() const override { return Executor; }
  std::string String() const override;
};

// A DialProxy to addr with every other field at its zero value.
std::shared_ptr<DialProxy> To(std::string addr);

}  // namespace brinmor::tunnel::routing
