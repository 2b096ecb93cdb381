#pragma once

// `agent mail`: the accounts of the mail server the agent runs as an exec of type "maddy". This
// build has no such exec type, so the command checks its options and says so.

#include <memory>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "common/cli/command.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::main::mail {

// The agent's console, which knows the agent's mail domains.
struct Management {
  std::string ListenAddress;  // the console's listen address
  static const platform::record::Record<Management>& Fields();
};

// What the command reads of the agent file, and its own options.
struct Config {
  mail::Management Management;   // "management"
  agent::ServiceConfig Service;  // "services": the exec entries, the maddy one among them
  std::string Address;           // the account: user@domain, or a user name for each mail domain
  bool PasswordStdin = false;    // the password is standard input's first line
  static const platform::record::Record<Config>& Fields();
};

Status Exec(Context ctx, const Config& cfg);

// The `mail` command under `agent`, its --config defaulting to default_config_file.
std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_config_file);

}  // namespace brinmor::main::mail
