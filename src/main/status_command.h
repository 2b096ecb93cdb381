#pragma once

// `agent status`: which agents run on this machine, whether they are signed in and ready, their
// tunnels and public URLs; read from the agents' status files or from an agent's management API.
// Also a readiness probe and the clean-up of stopped agents' status files.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "common/cli/command.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::main::status {

// The management console of the agent to ask.
struct Management {
  std::string ListenAddress;  // the console's listen address; empty: no console to ask
  static const platform::record::Record<Management>& Fields();
};

// Where the agents keep their status files.
struct Files {
  std::string Directory;  // empty: $BRINMOR_AGENT_STATUS_DIR, else the default folder
  static const platform::record::Record<Files>& Fields();
};

struct Config {
  status::Management Management;  // "management"
  Files Status;                 // "status"
  bool JSON = false;            // print JSON
  bool EndpointURLS = false;    // print only the tunnels' public URLs
  bool Ready = false;           // readiness probe: exit status only
  std::string Source;           // "files", "http" or empty (files, then http)
  std::string Instance;         // prefix of the one agent's instance id
  bool All = false;             // also agents that exited without removing their file
  bool Instances = false;       // with JSON, each agent's whole document
  bool Prune = false;           // remove stopped agents' files instead of reporting
  bool PruneOtherHosts = false;  // with Prune, also other hosts' stopped agents
  static const platform::record::Record<Config>& Fields();
};

// What a run needs besides the record.
struct Options {
  // When set, only agents started with this configuration file are reported.
  std::string ConfigFilter;
  std::ostream* Out = nullptr;  // reports; null: standard output
  std::ostream* Err = nullptr;  // notes on unreadable files; null: standard error
};

Status Exec(Context ctx, const Config& cfg, const Options& options);

// The `status` command under `agent`, its --config defaulting to default_config_file.
std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_config_file);

}  // namespace brinmor::main::status
