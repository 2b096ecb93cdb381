/*
 * Ties the members of the exec entry and its dependencies to their configuration keys, each with a
 * short description. Each Fields function builds its table on the first call and returns a
 * reference to that same table from then on.
 */
#include "agent/exec/config.h"

#include <nlohmann/json.hpp>

namespace brinmor::agent::exec {

const platform::record::Record<Dependency>& Dependency::Fields() {
  // Initialisation of a local static is thread-safe, and the table lives until the program exits,
  // so callers may keep the reference.
  static const auto fields = platform::record::Record<Dependency>()
      .Field(BRINMOR_FIELD(Name), "name").Doc("the tunnel's name")
      .Field(BRINMOR_FIELD(Type), "type").Doc("the tunnel's server type")
      .Field(BRINMOR_FIELD(ServiceType), "service-type").Doc("the tunnel's service type");
  return fields;
}

ExecConfig::ExecConfig() = default;
ExecConfig::ExecConfig(const ExecConfig&) = default;
// The moves need their own lines: with a declared destructor and copy operations none would be
// generated, and moving an entry would copy it.
ExecConfig::ExecConfig(ExecConfig&&) noexcept = default;
ExecConfig& ExecConfig::operator=(const ExecConfig&) = default;
ExecConfig& ExecConfig::operator=(ExecConfig&&) noexcept = default;
ExecConfig::~ExecConfig() = default;

const platform::record::Record<ExecConfig>& ExecConfig::Fields() {
  // The quoted keys are what configuration files must spell, so changing one breaks existing
  // files, while a member can be renamed freely.
  static const auto fields = platform::record::Record<ExecConfig>()
      .Field(BRINMOR_FIELD(Name), "name").Doc("the exec's name")
      .Field(BRINMOR_FIELD(Type), "type").Doc("the exec type")
      .Field(BRINMOR_FIELD(Tags), "tags").Doc("free tags, matched by exec searches")
      .Field(BRINMOR_FIELD(Config), "config").Doc("the exec type's own settings")
      .Field(BRINMOR_FIELD(DependsOn), "depends-on").Doc("tunnels the process waits for before it starts")
      .Field(BRINMOR_FIELD(DependencyTimeout), "dependency-timeout").Doc("how long to wait for those tunnels")
      .Field(BRINMOR_FIELD(Command), "command").Doc("the program to run")
      .Field(BRINMOR_FIELD(Args), "args").Doc("the program's arguments; {{.ConfigFile}} is the exec's configuration file")
      .Field(BRINMOR_FIELD(Environment), "environment").Doc("the process's whole environment")
      .Field(BRINMOR_FIELD(WorkingDirectory), "working-directory").Doc("the process's working directory");
  return fields;
}

}  // namespace brinmor::agent::exec
