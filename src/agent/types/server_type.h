#pragma once

// Server types: the kinds of local server that serve the connections a reverse tunnel carries
// (TCP pass-through, HTTP reverse proxy, SOCKS5, ...), chosen by the tunnel's `type`.

#include <boost/asio/awaitable.hpp>
#include <any>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/types/config.h"
#include "common/config/collector.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/record/record.h"

namespace brinmor::agent::types {

namespace asio = boost::asio;

// Serves every connection accepted from a tunnel's listener until the listener is closed (or
// the context ends), and returns why it stopped.
class Server {
 public:
  virtual ~Server() = default;
  virtual asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) = 0;
};

using ServerPtr = std::shared_ptr<Server>;

// A server together with the HTTP extension that the management interface mounts for its
// tunnel. It serves as the server it holds.
class ExtensionServer final : public Server {
 public:
  ExtensionServer(ServerPtr server, std::shared_ptr<common::httpserver::Resource> extension)
      : server_(std::move(server)), extension_(std::move(extension)) {}

  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

  const ServerPtr& Inner() const { return server_; }
  const std::shared_ptr<common::httpserver::Resource>& Extension() const { return extension_; }

 private:
  ServerPtr server_;
  std::shared_ptr<common::httpserver::Resource> extension_;
};

// A kind of local server. The name is the registry key and what tunnels give as their `type`;
// it is fixed when the type is made.
class ServerType {
 public:
  explicit ServerType(std::string name) : name_(std::move(name)) {}
  virtual ~ServerType() = default;

  // Adds a finding to the collector (which stands at the tunnel's entry) for each problem of
  // the tunnel's settings. Never fails otherwise.
  virtual void CheckConfig(const ReverseConfig& config, const common::config::Collector& collector) const = 0;
  // A new record of the type's settings with its defaults (a std::shared_ptr to the record in
  // the any), or an empty any when the type has none.
  virtual std::any ConfigPrototype() const = 0;
  // The type of that settings record, whose field table tells which settings are secret; null
  // when the type has no record.
  virtual const platform::record::TypeInfo* ConfigRecordType() const { return nullptr; }
  const std::string& Name() const { return name_; }
  // Builds the server of one reverse tunnel. A null server without an error is refused by the
  // registry.
  virtual Result<ServerPtr> NewServer(Context ctx, const ReverseConfig& config) const = 0;
  // NewServer for a type whose server takes waiting to build (a process to launch, a call to
  // make); the registry always builds through this. The default is NewServer.
  virtual asio::awaitable<Result<ServerPtr>> NewServerAsync(Context ctx,
                                                            std::shared_ptr<const ReverseConfig> config) const;

 private:
  std::string name_;
};

using ServerTypePtr = std::shared_ptr<const ServerType>;

// A plain server constructor, with the contract of ServerType::NewServer.
using ServerFunc = std::function<Result<ServerPtr>(Context ctx, const ReverseConfig& config)>;

// A server constructor that may wait, given a copy of the tunnel's configuration (its granted
// metadata shared with the tunnel's).
using AsyncServerFunc = std::function<asio::awaitable<Result<ServerPtr>>(Context ctx, ReverseConfig config)>;

// A server type made of a name and a ServerFunc: no settings of its own, no findings.
ServerTypePtr UntypedServerType(std::string name, ServerFunc fn);
// The same made of an AsyncServerFunc; its NewServer, which cannot wait, fails.
ServerTypePtr UntypedAsyncServerType(std::string name, AsyncServerFunc fn);

// What a server constructor does first: logs the decoded settings at trace level as
// "tunnelServerConfig", then marks the tunnel as carrying `traffic_protocol` ("https", "tls").
void AnnounceTraffic(ReverseConfig& config, const platform::log::Logger& logger,
                     const nlohmann::ordered_json& settings, std::string_view traffic_protocol);

}  // namespace brinmor::agent::types
