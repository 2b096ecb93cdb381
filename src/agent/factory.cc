/*
 * Builds the services in a fixed dependency order. CreateTunnelService fills identity_ and
 * file_sources_, loads the file sources' tunnels and returns an adapter holding the tunnel manager
 * and those tunnels; CreateExecService then needs that adapter, because it checks its tunnels and
 * uses its manager's executor. A failing step returns its error and ends the build, while the
 * validators gather findings in a collector so that one error can carry several. The type
 * registries are shared, and the check closures consult them when called rather than when made.
 */
#include "agent/factory.h"

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "agent/discovery/docker_client.h"
#include "agent/discovery/docker_label_mapper.h"
#include "agent/discovery/docker_tunnel_source.h"
#include "agent/entry_checks.h"
#include "agent/types.h"
#include "common/config/collector.h"
#include "platform/base/format.h"
#include "platform/prometheus/registry.h"

namespace brinmor::agent {

namespace {

namespace fs = std::filesystem;

// The path is made absolute against the working directory and then tidied as text: from /srv, both
// "agent.yaml" and "conf/../agent.yaml" give /srv/agent.yaml. Symbolic links are not resolved, so
// two links to one file stay different paths.
Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Error(ec.message());
  return abs.lexically_normal().string();
}

// The check of what a reload reads: the types it names are looked up when it runs, after every
// type (plug-ins' included) has been registered.
agent::discovery::file::CheckFunc DiscoveredTrafficCheck(std::string path,
                                                 std::shared_ptr<const agent::types::Registry> servers) {
  // The closure owns the path and a share of the registry, because it can run long after
  // BuildFileSources has returned. The registry is dereferenced only inside the call.
  return [path = std::move(path), servers = std::move(servers)](const agent::types::TrafficConfig& traffic) -> Status {
    return CheckDiscoveredTraffic(path, traffic.Tunnels, traffic.ForwardTunnels, *servers);
  };
}

bool HasTunnelOfType(const std::vector<TunnelConfigPtr>& tunnels, std::string_view type) {
  for (const auto& t : tunnels)
    if (t && t->Base().Type() == type) return true;
  return false;
}

}  // namespace

ServiceFactory::ServiceFactory(platform::log::Logger logger, std::shared_ptr<const Config> config,
                               std::shared_ptr<agent::types::Registry> server_types,
                               std::shared_ptr<agent::exec::Registry> exec_types)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      server_types_(std::move(server_types)),
      exec_types_(std::move(exec_types)) {}

Result<std::shared_ptr<agent::plugins::Manager>> ServiceFactory::CreatePluginManager() {
  BRINMOR_TRY_ASSIGN(std::shared_ptr<agent::plugins::Manager> manager, agent::plugins::NewManager(config_->Plugins, logger_));
  BRINMOR_TRY(manager->Discover());
  return manager;
}

Result<std::optional<agent::tunnels::ManagerServiceOpt>> ServiceFactory::TokenSourceTunnelOpt() {
  BRINMOR_TRY_ASSIGN(std::optional<AgentIdentity> identity,
                     NewAgentIdentity(config_->Identity, config_->Management.ListenAddress, logger_));
  // Stored before the test below, so the option is built from the identity that Identity()
  // reports; another call replaces it. An empty option is a success meaning no identity, distinct
  // from an error returned by the macro above.
  identity_ = std::move(identity);
  if (!identity_) return std::optional<agent::tunnels::ManagerServiceOpt>();
  return std::optional<agent::tunnels::ManagerServiceOpt>(agent::tunnels::WithTokenSourceFactory(identity_->TunnelSource));
}

Result<std::vector<agent::tunnels::ManagerServiceOpt>> ServiceFactory::TunnelManagerOpts(
    std::shared_ptr<const tunnel::client::Client> client) {
  std::vector<agent::tunnels::ManagerServiceOpt> opts;
  opts.push_back(agent::tunnels::WithTunnelClient(std::move(client)));
  opts.push_back(agent::tunnels::WithServiceLogger(logger_));
  opts.push_back(agent::tunnels::WithMetricsRegisterer(platform::prometheus::DefaultRegistry()));
  opts.push_back(agent::tunnels::WithServerTypes(server_types_));
  BRINMOR_TRY_ASSIGN(std::optional<agent::tunnels::ManagerServiceOpt> identity, TokenSourceTunnelOpt());
  if (identity) opts.push_back(std::move(*identity));
  return opts;
}

Result<std::vector<FileSource>> ServiceFactory::BuildFileSources(asio::any_io_executor ex) {
  auto make = [&](const agent::types::TunnelConfigDefaults& defaults, const std::string& path, bool parse_on_load) {
    agent::discovery::file::TunnelSourceOptions opts;
    opts.Executor = ex;
    opts.Defaults = defaults;
    opts.Path = path;
    opts.Logger = logger_;
    opts.ParseOnLoad = parse_on_load;
    opts.Check = DiscoveredTrafficCheck(path, server_types_);
    // A source that does not parse on load is given the traffic already decoded; this includes the
    // source without a path, which has no file to read.
    if (!parse_on_load) opts.Traffic = config_->Traffic;
    return FileSource{.Path = path, .Source = std::make_shared<agent::discovery::file::TunnelSource>(std::move(opts))};
  };
  std::vector<FileSource> sources;
  std::optional<std::string> own;
  if (!config_->ConfigFilePath.empty()) {
    Result<std::string> abs = AbsolutePath(config_->ConfigFilePath);
    if (abs) own = *abs;
  }
  bool own_listed = false;
  const std::vector<agent::discovery::file::DiscoveryConfig>& entries = config_->Discovery.File;
  for (size_t i = 0; i < entries.size(); ++i) {
    const agent::discovery::file::DiscoveryConfig& entry = entries[i];
    Result<std::string> abs = AbsolutePath(entry.Path);
    if (!abs) return Errorf("discovery.file[%d]: %w", static_cast<int>(i), abs.error());
    agent::types::TunnelConfigDefaults defaults = config_->TunnelDefaults.WithOverrides(entry.Defaults);
    // The agent's own file holds more than `traffic`, which a discovery file may not: read as a
    // discovery file it could never load. Its entry keeps the file and the defaults, and reads
    // only the traffic section.
    const bool is_own = own && *abs == *own;
    // Sticky across the loop: once an entry has matched the agent's own file, later entries must
    // not clear the flag, or the file would get a second source after the loop.
    own_listed = own_listed || is_own;
    sources.push_back(make(defaults, entry.Path, !is_own));
    logger_.Info().Str("path", entry.Path).Msg("file tunnel discovery source configured");
  }
  // The agent's own file: its traffic is already decoded, so the first load uses it; later
  // reloads read the file again. A discovery entry naming the same file covers it alone.
  if (own && !own_listed) sources.push_back(make(config_->TunnelDefaults, config_->ConfigFilePath, false));
  // A configuration made in code (the sharing command's) has no file: its tunnels are a source
  // of their own that nothing changes while the agent runs.
  const bool has_traffic = !config_->Traffic.Tunnels.empty() || !config_->Traffic.ForwardTunnels.empty();
  // Requires own to be empty, so it never adds to the source made just above. The empty path
  // stands for no file, and with neither file nor traffic no such source is made.
  if (!own && has_traffic) sources.push_back(make(config_->TunnelDefaults, "", false));
  return sources;
}

Result<std::vector<agent::discovery::TunnelConfigSourcePtr>> ServiceFactory::BuildDiscoverySources(
    asio::any_io_executor ex) {
  namespace docker = agent::discovery::docker;
  std::vector<agent::discovery::TunnelConfigSourcePtr> sources;
  const std::vector<docker::DiscoveryConfig>& entries = config_->Discovery.Docker;
  for (size_t i = 0; i < entries.size(); ++i) {
    const docker::DiscoveryConfig& entry = entries[i];
    const int index = static_cast<int>(i);
    // The enable label is the entry's prefix plus ".enable", so a prefix of "edge" gives
    // "edge.enable".
    Result<std::shared_ptr<docker::Client>> client = docker::Client::New(
        {.Socket = entry.Socket, .EnableLabel = entry.EffectiveLabelPrefix() + ".enable", .Executor = ex});
    if (!client) return Errorf("discovery.docker[%d]: %w", index, client.error());
    if (entry.IsPlaintextRemoteSocket())
      logger_.Warn().Int("index", index).Str("socket", entry.Socket).Msg(
          "docker discovery socket is reached without TLS; container metadata travels unprotected");
    // Labels are outside input: beyond the two default types they reach that type's settings.
    std::vector<std::string> widened;
    // Only additions to the two defaults count: {tcp, socks5, file} leaves {socks5, file} to warn
    // about, while a list of just httpreverseproxy stays silent. The warning does not reject the
    // entry.
    for (const std::string& type : entry.EffectiveAllowedTypes())
      if (type != "tcp" && type != "httpreverseproxy") widened.push_back(type);
    if (!widened.empty())
      logger_.Warn().Int("index", index).Str("types", Sprintf("%v", widened)).Msg(
          "docker discovery lets container labels select server types beyond tcp and httpreverseproxy; labels "
          "then reach those types' settings");
    docker::TunnelSourceOptions opts;
    opts.Executor = ex;
    opts.Source = *client;
    opts.Mapper = std::make_shared<docker::LabelMapper>(docker::MapperOptionsFor(entry, config_->TunnelDefaults));
    opts.Logger = logger_;
    sources.push_back(std::make_shared<docker::TunnelSource>(std::move(opts)));
    logger_.Info()
        .Str("socket", entry.Socket.empty() ? std::string(docker::kDefaultSocket) : entry.Socket)
        .Msg("docker tunnel discovery source configured");
  }
  return sources;
}

// The sources come by value so that the coroutine frame owns them while a load is suspended. They
// load one after another, which fixes the order of the result; the first failure returns at once
// and the tunnels gathered so far are dropped.
asio::awaitable<Result<std::vector<TunnelConfigPtr>>> ServiceFactory::LoadFileSourceConfigs(
    Context ctx, std::vector<FileSource> sources) {
  std::vector<TunnelConfigPtr> all;
  for (const FileSource& source : sources) {
    Result<std::vector<TunnelConfigPtr>> loaded = co_await source.Source->Load(ctx);
    if (!loaded) co_return Errorf("file tunnel source %s: %w", source.Path, loaded.error());
    all.insert(all.end(), loaded->begin(), loaded->end());
  }
  co_return all;
}

asio::awaitable<Result<std::shared_ptr<agent::tunnels::ServiceAdapter>>> ServiceFactory::CreateTunnelService(
    Context ctx, std::shared_ptr<agent::tunnels::ChallengeStore> store, agent::tunnels::PluginTypePredicate plugin_types) {
  // Every lifecycle builds a client of its own from the tunnel's endpoint, TLS settings and token
  // source; the manager is given none.
  Result<std::vector<agent::tunnels::ManagerServiceOpt>> opts = TunnelManagerOpts(nullptr);
  if (!opts) co_return opts.error();
  auto ex = co_await asio::this_coro::executor;
  agent::tunnels::ManagerServicePtr manager = agent::tunnels::NewTunnelManagerService(ex, std::move(*opts));

  Result<std::vector<FileSource>> sources = BuildFileSources(ex);
  if (!sources) co_return sources.error();
  // Kept before loading, so FileSources() lists the sources even when a load or a check below
  // fails. The adapter later receives these same source objects, not fresh ones.
  file_sources_ = *sources;
  Result<std::vector<TunnelConfigPtr>> loaded = co_await LoadFileSourceConfigs(ctx, file_sources_);
  if (!loaded) co_return loaded.error();

  // With discovery files the configuration's own validation could not see every tunnel.
  if (!config_->Discovery.File.empty()) {
    Status deps = ValidateExecDependenciesAgainst(*loaded, config_->Service.Exec);
    if (!deps) co_return deps.error();
    Status acme = ValidateACMEDNSRequiresCoreDNSTunnelAgainst(*loaded, !config_->ACMEDNS.Accounts.empty(),
                                                              config_->MaddyUsesACMEDNS());
    if (!acme) co_return acme.error();
  }

  // Docker clients are made only after the files have loaded and passed the checks, so a bad file
  // ends the start before a client exists. Tunnels found through Docker are therefore not among
  // those checked above.
  Result<std::vector<agent::discovery::TunnelConfigSourcePtr>> docker = BuildDiscoverySources(ex);
  if (!docker) co_return docker.error();
  std::vector<agent::discovery::TunnelConfigSourcePtr> all_sources = std::move(*docker);
  for (const FileSource& source : file_sources_) all_sources.push_back(source.Source);

  auto adapter = std::make_shared<agent::tunnels::ServiceAdapter>(manager);
  // Moving empties the loaded list, so this has to follow the checks that read it.
  // CreateExecService later reads the tunnels from this field.
  adapter->Configs = std::move(*loaded);
  adapter->Sources = std::move(all_sources);
  adapter->ChallengeStore = std::move(store);
  adapter->PluginTypes = std::move(plugin_types);
  co_return adapter;
}

Result<std::shared_ptr<ExecServiceAdapter>> ServiceFactory::CreateExecService(const agent::tunnels::ServiceAdapter& tunnels) {
  const std::vector<agent::exec::ExecConfig>& execs = config_->Service.Exec;
  // Zero and negative timeouts both fall to the defaults: 0 with two entries gives 20 s, 0 with
  // none gives 5 s, and 30 s stays 30 s in either case.
  Duration graceful = config_->ShutdownTimeout > Duration() ? config_->ShutdownTimeout
                      : execs.empty()                       ? kExecGracefulStopDefault
                                                            : kExecGracefulStopWithExecs;
  // Runs with or without discovery files, and relies on CreateTunnelService having filled the
  // adapter's Configs.
  BRINMOR_TRY(ValidateMailsupportExecDependency(tunnels.Configs, execs));
  std::vector<const agent::exec::ExecConfig*> refs;
  // The loop variable must be a reference: &e is then the address of the entry inside config_,
  // which the service dereferences when it starts. A copy would leave pointers to a dead local.
  for (const auto& e : execs) refs.push_back(&e);
  return std::make_shared<ExecServiceAdapter>(std::move(refs), graceful, tunnels.Manager->Executor(),
                                              logger_, exec_types_,
                                              std::make_shared<TunnelManagerStateSource>(tunnels.Manager));
}

Status ValidateExecDependenciesAgainst(const std::vector<TunnelConfigPtr>& tunnels,
                                       const std::vector<agent::exec::ExecConfig>& execs) {
  // Each tunnel is keyed by type and name together, such as "tcp/web", so an httpreverseproxy
  // tunnel named web does not satisfy a dependency on tcp web. Null tunnels are skipped.
  DeclaredTunnels declared;
  for (const auto& t : tunnels)
    if (t) declared.insert(t->Base().Type() + "/" + t->Base().Name());
  common::config::Collector c = common::config::NewCollector();
  CheckExecDependencies(declared, execs, "any discovery.file source", c);
  return c.Err();
}

// The tunnel's type alone decides, so a coredns tunnel of any name is enough. With has_accounts
// and maddy_uses_acme_dns both false, a missing coredns tunnel is no finding.
Status ValidateACMEDNSRequiresCoreDNSTunnelAgainst(const std::vector<TunnelConfigPtr>& tunnels, bool has_accounts,
                                                   bool maddy_uses_acme_dns) {
  common::config::Collector c = common::config::NewCollector();
  CheckACMEDNSRequiresCoreDNSTunnel(HasTunnelOfType(tunnels, "coredns"), has_accounts, maddy_uses_acme_dns,
                                    "any discovery.file source", c);
  return c.Err();
}

// The findings name traffic as well as discovery files, since this check also runs for an agent
// that has no discovery files.
Status ValidateMailsupportExecDependency(const std::vector<TunnelConfigPtr>& tunnels,
                                         const std::vector<agent::exec::ExecConfig>& execs) {
  common::config::Collector c = common::config::NewCollector();
  CheckMailsupportRequiresMaddyExec(HasTunnelOfType(tunnels, "mailsupport"), execs,
                                    "any traffic or discovery.file source", c);
  return c.Err();
}

agent::tunnels::TunnelCheck NewTunnelChecker(std::shared_ptr<const agent::types::Registry> servers) {
  // The registry is consulted at each call through the shared pointer, so a type registered after
  // the checker was made is known to it.
  return [servers = std::move(servers)](const agent::types::TunnelConfig& config) -> Status {
    const auto* reverse = dynamic_cast<const agent::types::ReverseConfig*>(&config);
    if (reverse == nullptr) return Ok();
    common::config::Collector c = common::config::NewCollector();
    // Both checks write to one collector, so a tunnel with an unknown config key and no name
    // reports both, the type's finding first.
    CheckTunnel(c, *servers, true, *reverse);
    CheckReverseTunnelEntry(c, *reverse);
    return c.Err();
  };
}

}  // namespace brinmor::agent
