#pragma once

// `agent init`: the interactive set-up of a new agent. The wizard asks a few questions, writes a
// minimal agent configuration file, stores the console's local admin password in the users file
// and signs the user in by the device flow; the preset mode does the last two for a
// configuration an image ships.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc/config.h"
#include "auth/token.h"
#include "common/cli/command.h"
#include "main/prompt.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::main::init {

struct Config {
  // The file the wizard writes; empty: agent.yaml in quarn/brinmor under the user's
  // configuration folder.
  std::string OutputFile;
  // Also ask for the tunnel name, the management address and the admin user name, confirm before
  // writing, and ask before signing in.
  bool Advanced = false;
  // The management listen address used (basic mode) or offered (advanced mode); empty:
  // 127.0.0.1:4444.
  std::string ManagementListenAddress = "127.0.0.1:4444";
  // The tunnel type the type menu opens on; empty or unknown: the first row.
  std::string TunnelType;
  // The default answer of the file type's root-directory question; empty: "./".
  std::string FileRootDirectory = "./";
  // Leave the log file out of the written file (the agent then logs to standard output).
  bool LogToStdout = false;
  // The command shown for starting the agent; "{version}" is the program's release version.
  std::string StartCommand = "brinmor agent";
  // The command shown when sign-in is skipped; "{version}" as above.
  std::string AuthCommand = "brinmor agent auth";
  // Do not sign in.
  bool SkipAuth = false;
  // A ready-made agent configuration: when set, only its password and sign-in are set up.
  std::string PresetConfig;

  static const platform::record::Record<Config>& Fields();
};

// The device-flow sign-in of an identity for scopes, its token saved to file. Blocks.
using FetchTokenFunc = std::function<Result<auth::Token>(Context ctx, const auth::oidc::ClientConfig& identity,
                                                         const std::vector<std::string>& scopes,
                                                         const std::string& file)>;

// What a run uses besides its options.
struct Options {
  // Asks the questions; required.
  Prompter* Prompts = nullptr;
  // Where everything is printed; null: standard output.
  std::ostream* Out = nullptr;
  // The program's release version, put into the shown commands.
  std::string Version;
  // The sign-in; null: agent::signin::FetchTokenWithUI with the code shown on the console.
  FetchTokenFunc FetchToken;
  // The users file the wizard sets the admin password in; empty: the console's default file
  // (~/.config/quarn/brinmor/htpasswd), which the written configuration names.
  std::string UsersFile;
};

// "" and host:port joined the way the agent's management listener takes it: a literal IP address
// and a port. "must be host:port, such as 127.0.0.1:4444" when the text is no host and port at
// all, "must be an IP address and port, such as 127.0.0.1:4444" when the host is a name or empty.
Status ValidateListenAddress(const std::string& address);

// The wizard, or the preset mode when PresetConfig is set. Ending after "Aborted" is no error.
Status Exec(Context ctx, const Config& cfg, const Options& options);

// `agent init`, its --output-file defaulting to default_output_file.
std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_output_file);

}  // namespace brinmor::main::init
