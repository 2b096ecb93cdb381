#pragma once

// The server type "file": one folder of the agent's machine shared over HTTP through a tunnel,
// below a URL path prefix that by default is drawn anew for every server built. Every file
// operation stays below the folder (see platform/http FileRoot).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/types/config.h"
#include "agent/types/server_type.h"
#include "auth/http/config.h"
#include "auth/http/server.h"
#include "common/httpserver/resource.h"
#include "common/httpserver/server.h"
#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/record/record.h"
#include "tunnel/model/metadata.h"

namespace brinmor::servers::file {

namespace asio = boost::asio;

// The `config` block of a tunnel whose type is "file".
struct Config {
  std::string LocalListenAddress;  // the HTTP server's own listener; serving a tunnel's opens no other
  bool EnablePrometheusMetrics = false;  // adds /metrics
  bool Debug = false;                    // adds the /debug profiling routes
  std::string RootDirectory;  // empty: the working folder
  std::string Prefix;         // used only with DisableDynamicPrefix
  bool DisableDynamicPrefix = false;  // false: a random path prefix for every server built
  tunnel::model::TunnelMetadata Metadata;  // replaced by the tunnel's own; its endpoint domains give the URLs
  auth::http::ServerConfig AuthConfig;     // key authentication; empty: requests are not authenticated

  // Set in code only (the one-off sharing command).
  int64_t MaxDownloads = 0;               // successful downloads allowed; 0 or less: no limit
  std::shared_ptr<Event> Exhausted;       // set once the limit is used up; the limit needs it
  common::httpserver::Middleware Middleware = {};  // wraps the file handler, outermost

  static const platform::record::Record<Config>& Fields();
};

// A zero Config: the type's defaults.
Config NewConfig();

class Server final : public agent::types::Server {
 public:
  Server(std::shared_ptr<common::httpserver::Server> http, auth::http::ServerOption auth, std::string prefix);

  // Sets up the authentication first: a section that cannot be built ends the tunnel with the
  // permanent "failed to create tunnel server: %w". Then serves the listener until it closes or
  // the context ends.
  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

  const std::shared_ptr<common::httpserver::Server>& HTTPServer() const { return http_; }
  // The URL path prefix the files are served below ("/x/").
  const std::string& PathPrefix() const { return prefix_; }

 private:
  std::shared_ptr<common::httpserver::Server> http_;
  auth::http::ServerOption auth_;
  std::string prefix_;
  bool auth_applied_ = false;
};

// Builds the server of `config` and writes the external URLs into its Metadata. Fails when the
// root folder cannot be expanded or opened, and when the prefix cannot be routed ("a//b", "..",
// or the framework's /debug routes when they are on).
Result<std::shared_ptr<Server>> NewServer(Config& config, platform::log::Logger logger);

// The handler wrapped by a download counter when the limit is above zero and the signal is set;
// else the handler unchanged.
platform::http::HandlerPtr NewCountingHandler(platform::http::HandlerPtr handler, int64_t max_downloads,
                                              std::shared_ptr<Event> exhausted);

// The typed server type for Config under `name`.
agent::types::ServerTypePtr NewServerType(std::string name);

namespace internal {
// The tunnel constructor: takes the tunnel's metadata, logs the decoded settings at trace level,
// marks the tunnel as carrying HTTPS and builds the server.
Result<agent::types::ServerPtr> NewTunnelServer(Context ctx, agent::types::ReverseConfig& config, std::shared_ptr<Config> record);
// "" gives "/"; only slashes stay as they are; else the value framed as "/%s/".
std::string ResolveStaticPathPrefix(std::string_view prefix);
// The fixed prefix, or a new random "/<uuid>/".
std::string ResolvePathPrefix(const Config& config);
}  // namespace internal

}  // namespace brinmor::servers::file
