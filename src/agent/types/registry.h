#pragma once

// The registry of server types by name. The agent fills one at start-up (the built-in types,
// then the plug-ins' types) and only reads it afterwards; it is a value the composition root
// owns, not a process-wide table.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/lock_wait.h"
#include "agent/types/server_type.h"
#include "common/config/collector.h"
#include "platform/base/error.h"

namespace brinmor::agent::types {

inline constexpr Sentinel ErrTunnelTypeAlreadyRegistered{"tunnel type already registered"};

// The Server that GetServer hands out: the type's server, with a copy of the tunnel's
// configuration and its extension travelling beside it for the server's owner.
class TunnelServer final : public Server {
 public:
  TunnelServer(ServerPtr server, std::shared_ptr<const ReverseConfig> config,
               std::shared_ptr<common::httpserver::Resource> extension)
      : server_(std::move(server)), config_(std::move(config)), extension_(std::move(extension)) {}

  asio::awaitable<Status> Serve(Context ctx, platform::net::ListenerPtr listener) override;

  const ServerPtr& Inner() const { return server_; }
  const ReverseConfig& Config() const { return *config_; }
  const std::shared_ptr<common::httpserver::Resource>& Extension() const { return extension_; }

 private:
  ServerPtr server_;
  std::shared_ptr<const ReverseConfig> config_;
  std::shared_ptr<common::httpserver::Resource> extension_;
};

// What GetServer built: the server to serve the tunnel's listener with, and the extension to
// mount (null when the type offers none).
struct TunnelServerBuild {
  std::shared_ptr<TunnelServer> Server;                    // never null
  std::shared_ptr<common::httpserver::Resource> Extension;  // null: none
};

// Where the plug-in manager registers the tunnel types of its plug-ins: it looks names up and
// adds a type made of a server function where the name is still free.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // The type registered under the name, or null.
  virtual ServerTypePtr Get(std::string_view name) const = 0;
  // Registers a type whose only behaviour is fn; a taken name is refused.
  virtual Status RegisterServerIfAbsent(std::string name, AsyncServerFunc fn) = 0;
};

class Registry final : public Registrar {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the type under its name. A name already taken keeps its type and gives
  // ErrTunnelTypeAlreadyRegistered with the name: `tunnel type already registered: "tcp"`.
  Status Register(ServerTypePtr type);
  // Register of UntypedServerType(name, fn).
  Status RegisterServerIfAbsent(std::string name, ServerFunc fn);
  // Register of UntypedAsyncServerType(name, fn).
  Status RegisterServerIfAbsent(std::string name, AsyncServerFunc fn) override;
  // The type registered under the name (compared byte for byte), or null.
  ServerTypePtr Get(std::string_view name) const override;
  // Builds the server of one reverse tunnel with its type's NewServerAsync (which runs without
  // the registry's lock held). Fails with "no tunnel type registered for %q" for an unknown type,
  // with the constructor's error unchanged, and with "server does not implement the Server
  // interface" when the constructor built nothing.
  asio::awaitable<Result<TunnelServerBuild>> GetServer(Context ctx, ReverseConfig config) const;
  // Every type, sorted by name in ascending byte order.
  std::vector<ServerTypePtr> Types() const;

  // The configuration check of one reverse tunnel, with the collector standing at its entry:
  // an unknown type is the finding "unknown tunnel type %q" at the key `type`; a known type
  // checks the tunnel's settings itself.
  void CheckConfig(const ReverseConfig& config, const common::config::Collector& collector) const;

 private:
  mutable SampledSharedMutex mu_;  // its waits feed the block profile
  std::map<std::string, ServerTypePtr, std::less<>> types_;
};

}  // namespace brinmor::agent::types
