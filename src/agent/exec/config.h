#pragma once

// One exec entry of the agent's configuration (an element of the list under `exec`): an outside
// process that belongs to the agent's tunnels, such as a mail server that needs a tunnel's
// certificates and ports.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/types/spec.h"
#include "platform/base/duration.h"
#include "platform/record/record.h"
#include "tunnel/model/kinds.h"

namespace brinmor::agent::exec {

// A tunnel the process waits for before it starts.
struct Dependency {
  std::string Name;  // the tunnel's name; with Type it must name a declared tunnel
  std::string Type;  // a server type's name
  tunnel::model::ServiceKind ServiceType;  // the tunnel's service type; empty: any

  static const platform::record::Record<Dependency>& Fields();
};

// The exec entry. (Its type is ExecConfig, not Config, as it holds a member named Config.)
struct ExecConfig {
  std::string Name;  // how errors, logs and exec searches name the process
  std::string Type;  // the exec type's name in the registry
  std::vector<std::string> Tags;  // free tags, matched by exec searches
  // The exec type's own settings, decoded and checked by the type.
  std::optional<agent::types::Block> Config;
  std::vector<Dependency> DependsOn;
  Duration DependencyTimeout;
  // The program: expanded as a path ("~", $VAR), never looked up in the search path.
  std::string Command;
  // Each argument is a template whose only value is {{.ConfigFile}}.
  std::vector<std::string> Args;
  // The process's whole environment: nothing of the agent's own is passed on.
  std::map<std::string, std::string> Environment;
  std::string WorkingDirectory;

  // Defined out of line, so that the settings' JSON values need their full header only there.
  ExecConfig();
  ExecConfig(const ExecConfig&);
  ExecConfig(ExecConfig&&) noexcept;
  ExecConfig& operator=(const ExecConfig&);
  ExecConfig& operator=(ExecConfig&&) noexcept;
  ~ExecConfig();

  static const platform::record::Record<ExecConfig>& Fields();
};

}  // namespace brinmor::agent::exec
