/*
 * Builds the `mail` command and takes each run to an error: the options are checked against each
 * other first, then the absent exec type is reported. NewCommand wraps a bare command in the typed
 * layer, which hands a filled Config to Exec. The two Fields() tables tie struct members to the
 * key names used for them.
 */
#include "main/mail_command.h"

#include <utility>

#include "common/cli/typed_command.h"
#include "main/agent_command.h"

namespace brinmor::main::mail {

const platform::record::Record<Management>& Management::Fields() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto fields =
      platform::record::Record<Management>().Field(BRINMOR_FIELD(ListenAddress), "listen-address");
  return fields;
}

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(Management), "management")
          .Field(BRINMOR_FIELD(Service), "services")
          .Field(BRINMOR_FIELD(Address), "address")
          .Doc("Account to create or update without prompting: user@domain, or a user name for each of the agent's "
               "mail domains")
          .Field(BRINMOR_FIELD(PasswordStdin), "password-stdin")
          .Doc("Read the password from the first line of standard input (needs --address)");
  return fields;
}

Status Exec(Context, const Config& cfg) {
  // Checked first so that a wrong mix of options gets its own message: --password-stdin alone
  // stops here, while with --address alice it goes on to the error below. Neither path reads
  // standard input.
  if (cfg.PasswordStdin && cfg.Address.empty()) return Error("--password-stdin needs --address");
  // The accounts live in the maddy server the agent supervises; without that exec type there is
  // no server whose accounts could be set.
  return Error("mail accounts need an exec of type \"maddy\", which this build does not provide");
}

std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_config_file) {
  auto cmd = std::make_unique<common::cli::Command>(
      "mail", "A command for configuring mail",
      "Adds users for the agent's mail services. Without flags it prompts for the account and its\n"
      "password. --address creates that account, or sets the password of an existing one;\n"
      "--password-stdin reads the password from standard input, so that it can run unattended:\n\n"
      "  printf '%s\\n' \"$PASSWORD\" | brinmor agent mail --address alice --password-stdin");
  cmd->SetArgs(common::cli::ArbitraryArgs());
  // Exec gets the context and the Config but no positional arguments.
  common::cli::TypedRunFunc<Config> run = [](Context ctx, Config& cfg) -> Status {
    return Exec(std::move(ctx), cfg);
  };
  return common::cli::NewCommand<Config>(
      std::move(cmd), std::move(run), Config{},
      AgentConfigFileOptions(org, app, std::move(default_config_file)));
}

}  // namespace brinmor::main::mail
