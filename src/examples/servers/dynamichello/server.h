#pragma once

// The example server type "dynamichello": the greeting page of hello whose message the agent's
// management console changes while the tunnel runs, through the tunnel's extension (a JSON API
// under /api and a web component under /ui).

#include <map>
#include <memory>
#include <string>

#include "examples/servers/basic/basic.h"
#include "examples/servers/dynamichello/service.h"
#include "examples/servers/hello/server.h"
#include "platform/http/handler.h"
#include "sdk/agent/tunnel/extension_resource.h"
#include "sdk/agent/tunnel/server_type.h"

namespace brinmor::examples::servers::dynamichello {

namespace asio = boost::asio;

// The `config` block of a tunnel whose type is "dynamichello": hello's settings (the message is the
// initial one here).
using Config = hello::Config;
using hello::NewConfig;

// The public page: "GET /" (and HEAD) for every path.
class Resource final : public sdk::agent::tunnel::BaseManagementResource, public basic::StatusOKResource {
 public:
  explicit Resource(std::shared_ptr<dynamichello::Service> service);
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Index() const;

  std::shared_ptr<dynamichello::Service> Service;
};

// The tunnel's extension: the message API at /api and the panel at /ui.
class ExtensionResource final : public sdk::agent::tunnel::ExtensionResource {
 public:
  explicit ExtensionResource(std::shared_ptr<dynamichello::Service> service);

  std::shared_ptr<dynamichello::Service> Service;
};

// The tunnel's server: an ExtensionServer whose server is the HTTP server of the page.
sdk::agent::tunnel::ServerPtr NewServer(const Config& config, const sdk::tunnel::TunnelMetadata& metadata,
                                        platform::log::Logger logger);

// Registered with NewConfig as its defaults.
sdk::agent::tunnel::ServerTypePtr NewServerType(std::string name);

namespace internal {
Result<sdk::agent::tunnel::ServerPtr> newTunnelServer(brinmor::Context ctx, sdk::agent::tunnel::ReverseConfig& config,
                                                      std::shared_ptr<Config> record);
}  // namespace internal

}  // namespace brinmor::examples::servers::dynamichello
