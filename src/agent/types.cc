/*
 * Fills the registries of server and exec types and checks configuration against them.
 * RegisterTypes must run before any check, because a type that a lookup does not find is reported
 * as unknown. The checks walk the entries by index and let each entry's type judge its settings,
 * placing findings under the entry's path. CheckReferences runs a whole pass by itself: it builds
 * fresh registries, adds plug-in types, then loads and checks the discovery files. Findings in a
 * discovered file are wrapped with that file's path, apart from those on the main configuration.
 */
#include "agent/types.h"

#include <nlohmann/json.hpp>  // the types' settings embed authentication sections with JSON claim predicates

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "agent/exec/maddy/exec.h"
#include "agent/plugins/manager.h"
#include "common/config/file_error.h"
#include "common/config/finding.h"
#include "platform/log/console_writer.h"
#include "servers/dns/server_type.h"
#include "servers/dummy/server.h"
#include "servers/dynamichello/server.h"
#include "servers/echo/server.h"
#include "servers/file/server.h"
#include "servers/hello/server.h"
#include "servers/mtasts/server.h"
#include "servers/httpreverseproxy/server_type.h"
#include "servers/mailrouter/handler_types.h"
#include "servers/mailrouter/server.h"
#include "servers/socks5/server.h"
#include "servers/tcp/server.h"
#include "servers/webhookdebug/server.h"

namespace brinmor::agent {


namespace {

// Name is handed to make when the type is registered, so one factory could serve several names.
struct BuiltinServerType {
  const char* Name;
  types::ServerTypePtr (*make)(std::string name);
};

// In registration order; a new built-in server type joins with one line.
const BuiltinServerType kBuiltinServerTypes[] = {
    {"tcp", servers::tcp::NewServerType},
    {"socks5", servers::socks5::NewServerType},
    {"dummy", servers::dummy::NewServerType},
    {"echo", servers::echo::NewServerType},
    {"hello", servers::hello::NewServerType},
    {"dynamichello", servers::dynamichello::NewServerType},
    {"webhookdebug", servers::webhookdebug::NewServerType},
    {"file", servers::file::NewServerType},
    {"httpreverseproxy", servers::httpreverseproxy::NewServerType},
    {"mta-sts", servers::mtasts::NewServerType},
};

// A table of its own, because these factories also need the search service and the challenge
// store.
struct ServiceServerType {
  const char* Name;
  types::ServerTypePtr (*make)(std::string name, types::SearchServicePtr search,
                               std::shared_ptr<servers::dns::ChallengeStore> store);
};

// Registered after the others, given what the agent shares with them.
const ServiceServerType kServiceServerTypes[] = {
    {"coredns", servers::dns::NewServerType},
};

struct BuiltinExecType {
  const char* Name;
  exec::ExecTypePtr (*make)(std::string name);
};

// In registration order; a new built-in exec type joins with one line.
const std::vector<BuiltinExecType>& BuiltinExecTypes() {
  // A vector, since C++ allows no array without elements; with the list empty, the loop in
  // RegisterTypes does nothing.
  static const std::vector<BuiltinExecType> types = {};
  return types;
}

}  // namespace

// Tries every registration even after one fails and joins the errors, so a single call reports all
// the failures.
Status RegisterTypes(types::Registry& servers, exec::Registry& execs, const BuiltinServices& services) {
  std::vector<Error> failures;
  for (const BuiltinServerType& t : kBuiltinServerTypes) failures.push_back(servers.Register(t.make(t.Name)).Err());
  for (const ServiceServerType& t : kServiceServerTypes)
    failures.push_back(servers.Register(t.make(t.Name, services.Search, services.ChallengeStore)).Err());
  // The mail router picks each route's handler type from its own registry.
  auto mail_handlers = std::make_shared<servers::mailrouter::Registry>();
  // The mail router is registered only if its handler types were; otherwise their error stands in
  // its place and the type stays unknown.
  if (Status handlers = servers::mailrouter::RegisterHandlerTypes(*mail_handlers); !handlers) {
    failures.push_back(handlers.error());
  } else {
    failures.push_back(servers.Register(servers::mailrouter::NewServerType("mailrouter", mail_handlers)).Err());
  }
  for (const BuiltinExecType& t : BuiltinExecTypes()) failures.push_back(execs.Register(t.make(t.Name)).Err());
  // Registered outside the table because its factory takes services, which the table's signature
  // has no room for.
  failures.push_back(execs.Register(exec::maddy::NewExecType(services.Search, services.ACMEDNSAccounts)).Err());
  return Join(std::move(failures));
}

// A known type checks the entry itself. An unknown one is reported just when report_unknown is
// set, and is otherwise passed over in silence.
void CheckTunnel(const Collector& c, const types::Registry& servers, bool report_unknown,
                 const types::ReverseConfig& entry) {
  if (types::ServerTypePtr type = servers.Get(entry.Type())) {
    type->CheckConfig(entry, c);
    return;
  }
  if (report_unknown) c.Field("type").Errorf("unknown tunnel type %q", entry.Type());
}

void CheckTypes(const Collector& c, const ReverseEntries& reverse, const types::Registry& servers,
                const exec::Registry& execs, std::span<const exec::ExecConfig> exec_entries, bool report_unknown) {
  for (size_t i = 0; i < reverse.size(); ++i) {
    // A null entry is skipped but still counts: with entry 0 null, a finding on the next one is
    // placed at index 1, its position in the list.
    if (reverse[i] == nullptr) continue;
    CheckTunnel(c.Field("traffic").Field("tunnels").Index(static_cast<int>(i)), servers, report_unknown, *reverse[i]);
  }
  for (size_t i = 0; i < exec_entries.size(); ++i) {
    const Collector at = c.Field("services").Field("exec").Index(static_cast<int>(i));
    if (exec::ExecTypePtr type = execs.Get(exec_entries[i].Type)) {
      type->CheckConfig(exec_entries[i], at);
      continue;
    }
    if (report_unknown) at.Field("type").Errorf("unknown exec type %q", exec_entries[i].Type);
  }
}

// The configuration's own findings share one collector, while each discovered file is checked with
// its own, so that its findings can carry its path.
Status CheckRegisteredTypes(const Config& cfg, const std::vector<DiscoveredTraffic>& files,
                            const types::Registry& servers, const exec::Registry& execs) {
  std::vector<Error> parts;
  const Collector own = common::config::NewCollector();
  CheckTypes(own, cfg.Traffic.Tunnels, servers, execs, cfg.Service.Exec, true);
  parts.push_back(own.Err());
  for (const DiscoveredTraffic& file : files)
    parts.push_back(
        CheckDiscoveredTraffic(file.Path, file.Tunnels, file.ForwardTunnels, servers).Err());
  return Join(std::move(parts));
}

Status CheckDiscoveredTraffic(const std::string& path, const ReverseEntries& reverse, const ForwardEntries& forward,
                              const types::Registry& servers) {
  const Collector c = common::config::NewCollector();
  // Discovered traffic holds no exec entries, so an empty registry and an empty span satisfy
  // CheckTypes and its exec loop never runs.
  exec::Registry no_execs;
  CheckTypes(c, reverse, servers, no_execs, {}, true);
  CheckTrafficEntries(c, reverse, forward);
  Error findings = c.Err();
  // An empty error means no findings, and it must not be wrapped, or a file without findings would
  // be returned as a failure.
  if (!findings) return Ok();
  return common::config::NewFileError(path, std::move(findings));
}

// Looks types up without calling their CheckConfig, so it reports unknown names and nothing about
// an entry's settings.
void ReportUnknownTypes(const Collector& c, const ReverseEntries& reverse, const types::Registry& servers,
                        const exec::Registry& execs, std::span<const exec::ExecConfig> exec_entries) {
  for (size_t i = 0; i < reverse.size(); ++i) {
    // The null test comes first, so Type() is never called through a null entry.
    if (reverse[i] == nullptr || servers.Get(reverse[i]->Type())) continue;
    c.Field("traffic").Field("tunnels").Index(static_cast<int>(i)).Field("type").Errorf("unknown tunnel type %q",
                                                                                       reverse[i]->Type());
  }
  for (size_t i = 0; i < exec_entries.size(); ++i) {
    if (execs.Get(exec_entries[i].Type)) continue;
    c.Field("services").Field("exec").Index(static_cast<int>(i)).Field("type").Errorf("unknown exec type %q",
                                                                                     exec_entries[i].Type);
  }
}

// Runs the asynchronous load to its end on the calling thread, with an io_context of its own, and
// so blocks until the file is read or has failed.
Result<discovery::file::DiscoveredTunnels> LoadDiscoveryFile(const std::string& path,
                                                              const types::TunnelConfigDefaults& defaults) {
  // Declared before source, and so destroyed after it, because source is given this context's
  // executor.
  asio::io_context ioc(1);
  discovery::file::TunnelSourceOptions opts;
  opts.Executor = ioc.get_executor();
  opts.Defaults = defaults;
  opts.Path = path;
  opts.ParseOnLoad = true;
  discovery::file::TunnelSource source(std::move(opts));
  // Starts as an error, so a load that throws or never completes is not taken for success.
  Status loaded = Error("discovery file was not read");
  // Only queues the load; nothing runs until ioc.run() below. The handler may hold loaded by
  // reference because run() returns before this function does.
  asio::co_spawn(ioc, source.Load(Background()),
                 [&loaded](std::exception_ptr e, Result<std::vector<types::TunnelConfigPtr>> r) {
                   if (e) return;
                   loaded = r ? Ok() : Status(std::unexpected(r.error()));
                 });
  // Returns once the context has no work left, so loaded is final when it is tested next.
  ioc.run();
  if (!loaded) return loaded.error();
  return source.DiscoveredTraffic();
}

// Problems reach the caller in two ways: those tied to a place in the configuration go to c, and
// those inside discovery files come back in the returned status. A caller must look at both, as Ok
// alone does not mean that nothing was found.
Status CheckReferences(const Config& cfg, const Collector& c) {
  types::Registry servers;
  exec::Registry execs;
  // If registration fails, the error goes to c and the pass ends, since lookups in half-filled
  // registries would report known types as unknown.
  if (Status s = RegisterTypes(servers, execs); !s) {
    c.Add(s.error());
    return Ok();
  }
  // Every level, readable, on standard error (in colour on a terminal only): a plug-in that
  // cannot be used says why.
  platform::log::Logger logger(
      platform::log::NewConsoleWriter(STDERR_FILENO, {.NoColor = ::isatty(STDERR_FILENO) == 0}));
  Result<std::shared_ptr<plugins::Manager>> manager = plugins::NewManager(cfg.Plugins, logger);
  // Discover runs only if the manager was made; otherwise the manager's own error takes its place.
  Status discovered = manager ? (*manager)->Discover() : Status(std::unexpected(manager.error()));
  if (discovered) {
    (*manager)->RegisterTypes(servers);
  } else {
    // The pass goes on without the plug-ins, so an entry that uses a type only a plug-in provides
    // is then reported as unknown too.
    c.Field("plugins").Add(discovered.error());
  }
  ReportUnknownTypes(c, cfg.Traffic.Tunnels, servers, execs, cfg.Service.Exec);
  std::vector<Error> parts;
  for (size_t i = 0; i < cfg.Discovery.File.size(); ++i) {
    const discovery::file::DiscoveryConfig& entry = cfg.Discovery.File[i];
    // The entry's own defaults are laid over the general tunnel defaults before the file is
    // parsed.
    Result<discovery::file::DiscoveredTunnels> traffic =
        LoadDiscoveryFile(entry.Path, cfg.TunnelDefaults.WithOverrides(entry.Defaults));
    if (!traffic) {
      // A configuration error concerns the file's contents and is wrapped with its path. Any other
      // failure is placed on the entry that names the file: for the second entry, the path field
      // at index 1.
      if (traffic.error().As<common::config::Error>() != nullptr) {
        parts.push_back(common::config::NewFileError(entry.Path, traffic.error()));
      } else {
        c.Field("discovery").Field("file").Index(static_cast<int>(i)).Field("path").Add(traffic.error());
      }
      // One file that fails to load does not keep the remaining files from being checked.
      continue;
    }
    parts.push_back(CheckDiscoveredTraffic(entry.Path, traffic->Tunnels, traffic->ForwardTunnels, servers).Err());
  }
  return Join(std::move(parts));
}

}  // namespace brinmor::agent
