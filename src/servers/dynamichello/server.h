#pragma once

// The example server type "dynamichello": the greeting page of hello whose message the agent's
// management console changes while the tunnel runs, through the tunnel's extension (a JSON API
// under /api and a web component under /ui).

#include <map>
#include <memory>
#include <string>

#include "agent/types/extension_resource.h"
#include "agent/types/server_type.h"
#include "platform/http/handler.h"
#include "servers/basic/basic.h"
#include "servers/dynamichello/service.h"
#include "servers/hello/server.h"

namespace brinmor::servers::dynamichello {

namespace asio = boost::asio;

// The `config` block of a tunnel whose type is "dynamichello": hello's settings (the message is the
// initial one here).
using Config = servers::hello::Config;
using servers::hello::NewConfig;

// The public page: "GET /" (and HEAD) for every path.
class Resource final : public agent::types::BaseManagementResource, public servers::basic::StatusOKResource {
 public:
  explicit Resource(std::shared_ptr<servers::dynamichello::Service> service);
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Index() const;

  std::shared_ptr<servers::dynamichello::Service> Service;  // the message shown, shared with the extension
};

// The tunnel's extension: the message API at /api and the panel at /ui.
class ExtensionResource final : public agent::types::ExtensionResource {
 public:
  explicit ExtensionResource(std::shared_ptr<servers::dynamichello::Service> service);

  std::shared_ptr<servers::dynamichello::Service> Service;  // changed through the API, shown by the page
};

// The tunnel's server: an ExtensionServer whose server is the HTTP server of the page.
agent::types::ServerPtr NewServer(const Config& config, const tunnel::model::TunnelMetadata& metadata,
                                        platform::log::Logger logger);

// Registered with NewConfig as its defaults.
agent::types::ServerTypePtr NewServerType(std::string name);

}  // namespace brinmor::servers::dynamichello
