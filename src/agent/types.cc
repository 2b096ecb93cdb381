#include "agent/types.h"

#include <nlohmann/json.hpp>  // the types' settings embed authentication sections with JSON claim predicates

#include "common/config/file_error.h"
#include "servers/dummy/server.h"
#include "servers/dynamichello/server.h"
#include "servers/echo/server.h"
#include "servers/file/server.h"
#include "servers/hello/server.h"
#include "servers/httpreverseproxy/server_type.h"
#include "servers/socks5/server.h"
#include "servers/tcp/server.h"
#include "servers/webhookdebug/server.h"

namespace brinmor::agent {


namespace {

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
};

struct BuiltinExecType {
  const char* Name;
  exec::ExecTypePtr (*make)(std::string name);
};

// In registration order; a new built-in exec type joins with one line.
const std::vector<BuiltinExecType>& BuiltinExecTypes() {
  static const std::vector<BuiltinExecType> types = {};
  return types;
}

}  // namespace

Status RegisterTypes(types::Registry& servers, exec::Registry& execs) {
  std::vector<Error> failures;
  for (const BuiltinServerType& t : kBuiltinServerTypes) failures.push_back(servers.Register(t.make(t.Name)).Err());
  for (const BuiltinExecType& t : BuiltinExecTypes()) failures.push_back(execs.Register(t.make(t.Name)).Err());
  return Join(std::move(failures));
}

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
  exec::Registry no_execs;
  CheckTypes(c, reverse, servers, no_execs, {}, true);
  CheckTrafficEntries(c, reverse, forward);
  Error findings = c.Err();
  if (!findings) return Ok();
  return common::config::NewFileError(path, std::move(findings));
}

}  // namespace brinmor::agent
