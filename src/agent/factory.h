#pragma once

// Turns the agent configuration into the services that carry tunnels and child processes: the
// plug-in manager, the tunnel service (the tunnel manager, the tunnels known at start and the
// discovery sources) and the exec service; and the cross-checks between exec entries, acme-dns
// and tunnels that the configuration's own validation leaves to it once discovery files are read.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/discovery/file_tunnel_source.h"
#include "agent/discovery/source.h"
#include "agent/exec/config.h"
#include "agent/exec/exec_type.h"
#include "agent/exec_service.h"
#include "agent/identity.h"
#include "agent/plugins/manager.h"
#include "agent/tunnels/adapter.h"
#include "agent/tunnels/manager.h"
#include "agent/types/config.h"
#include "agent/types/registry.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"
#include "tunnel/client/client.h"

namespace brinmor::agent {

namespace asio = boost::asio;

// A file tunnel source and the path it watches, as the configuration names it.
struct FileSource {
  std::string Path;  // as written in discovery.file
  std::shared_ptr<agent::discovery::file::TunnelSource> Source;  // loads and watches that file
};
using TunnelConfigPtr = std::shared_ptr<agent::types::TunnelConfig>;

// What the exec service gets to stop its processes gracefully: shutdown-timeout when positive,
// else 20 s with exec entries, else 5 s.
inline constexpr Duration kExecGracefulStopWithExecs = 20 * Second;
inline constexpr Duration kExecGracefulStopDefault = 5 * Second;

class ServiceFactory {
 public:
  ServiceFactory(platform::log::Logger logger, std::shared_ptr<const Config> config,
                 std::shared_ptr<agent::types::Registry> server_types,
                 std::shared_ptr<agent::exec::Registry> exec_types);
  ServiceFactory(const ServiceFactory&) = delete;
  ServiceFactory& operator=(const ServiceFactory&) = delete;

  // The plug-in manager of the `plugins` section, its plug-ins discovered (none without a
  // directory); its own errors unchanged.
  Result<std::shared_ptr<agent::plugins::Manager>> CreatePluginManager();
  // The tunnel manager with its options, the tunnels of every file source (the agent's own file
  // and the discovery files) loaded, the cross-checks over them when discovery files exist, and
  // the Docker sources followed by the file sources as the service's sources.
  asio::awaitable<Result<std::shared_ptr<agent::tunnels::ServiceAdapter>>> CreateTunnelService(
      Context ctx, std::shared_ptr<agent::tunnels::ChallengeStore> store, agent::tunnels::PluginTypePredicate plugin_types);
  // The exec service over the services.exec entries, after the mail-support check over every
  // loaded tunnel.
  Result<std::shared_ptr<ExecServiceAdapter>> CreateExecService(const agent::tunnels::ServiceAdapter& tunnels);

  // The tunnel manager's options: the client, the logger, the process's metrics registry, the
  // server types, and the identity's token sources when the agent has an identity.
  Result<std::vector<agent::tunnels::ManagerServiceOpt>> TunnelManagerOpts(std::shared_ptr<const tunnel::client::Client> client);
  // The identity option, or none when the agent has no identity; keeps the identity.
  Result<std::optional<agent::tunnels::ManagerServiceOpt>> TokenSourceTunnelOpt();
  // One source per discovery.file entry (parse-on-load, with the entry's defaults over
  // tunnel-defaults), then one for the agent's own file unless an entry already names it. Each
  // checks what a reload reads against the server types registered by then. Their watches run
  // on ex.
  Result<std::vector<FileSource>> BuildFileSources(asio::any_io_executor ex);
  // One source per discovery.docker entry, watching on ex; "discovery.docker[%d]: %w" when an
  // entry's daemon address cannot be used. Warns of each entry that widens the allowed types.
  Result<std::vector<agent::discovery::TunnelConfigSourcePtr>> BuildDiscoverySources(asio::any_io_executor ex);
  // Every source's tunnels, in source order; "file tunnel source %s: %w" ends the loading.
  asio::awaitable<Result<std::vector<TunnelConfigPtr>>> LoadFileSourceConfigs(Context ctx,
                                                                              std::vector<FileSource> sources);

  const platform::log::Logger& Logger() const { return logger_; }
  const Config& Cfg() const { return *config_; }
  const std::shared_ptr<agent::types::Registry>& ServerTypes() const { return server_types_; }
  const std::shared_ptr<agent::exec::Registry>& ExecTypes() const { return exec_types_; }
  const std::vector<FileSource>& FileSources() const { return file_sources_; }
  // The agent's identity once the tunnel service is built; none without one.
  const std::optional<AgentIdentity>& Identity() const { return identity_; }

 private:
  platform::log::Logger logger_;
  std::shared_ptr<const Config> config_;
  std::optional<AgentIdentity> identity_;
  std::shared_ptr<agent::types::Registry> server_types_;
  std::shared_ptr<agent::exec::Registry> exec_types_;
  std::vector<FileSource> file_sources_;
};

// The cross-checks over every loaded tunnel, each a findings error or none.
Status ValidateExecDependenciesAgainst(const std::vector<TunnelConfigPtr>& tunnels,
                                       const std::vector<agent::exec::ExecConfig>& execs);
Status ValidateACMEDNSRequiresCoreDNSTunnelAgainst(const std::vector<TunnelConfigPtr>& tunnels, bool has_accounts,
                                                   bool maddy_uses_acme_dns);
Status ValidateMailsupportExecDependency(const std::vector<TunnelConfigPtr>& tunnels,
                                         const std::vector<agent::exec::ExecConfig>& execs);

// The run-time check of a tunnel that arrives after start: a reverse entry's type must be
// registered and pass that type's own check and the tunnel-entry rules; other entries pass.
agent::tunnels::TunnelCheck NewTunnelChecker(std::shared_ptr<const agent::types::Registry> servers);

}  // namespace brinmor::agent
