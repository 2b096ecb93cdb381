#pragma once

// The example server type "hello": a greeting page whose message is an HTML template over the
// tunnel's metadata, so a message can name the tunnel's identifier, domains or extra entries.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/types/server_type.h"
#include "platform/http/handler.h"
#include "platform/template/template.h"
#include "servers/basic/basic.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::hello {

namespace asio = boost::asio;

// The `config` block of a tunnel whose type is "hello".
struct Config {
  std::string CustomMessage = {};                   // an HTML template over the tunnel's metadata
  std::map<std::string, std::string> Metadata = {};  // added to the tunnel's extra metadata

  static const platform::record::Record<Config>& Fields();
};

std::shared_ptr<Config> NewConfig();

class Resource final : public servers::basic::StatusOKResource {
 public:
  // The metadata is a snapshot, taken when the server is built.
  Resource(std::string custom_message, const tunnel::model::TunnelMetadata& metadata);

  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Index() const;

  struct Page;

 private:
  std::shared_ptr<const Page> page_;
};

std::shared_ptr<common::httpserver::Server> NewServer(const Config& config, tunnel::model::TunnelMetadata metadata,
                                             platform::log::Logger logger);

// Registered with NewConfig as its defaults.
agent::types::ServerTypePtr NewServerType(std::string name);

namespace internal {
// The metadata as a message sees it: each field under its own name ({{.ID}}, {{.Extra.team}}).
nlohmann::ordered_json MetadataData(const tunnel::model::TunnelMetadata& m);
}  // namespace internal

}  // namespace brinmor::servers::hello
