/*
 * Assembles the `management` command group and carries out the change of a password in the users
 * file. The command's run function ties the real terminal and the command's output to Exec, which
 * takes the prompt as a function and so can also run without a terminal. Exec checks the user
 * name, then prompts, then writes; with PromptPassword behind it, the file is not touched until
 * the name has passed and the two entries agree.
 */
#include "main/set_password_command.h"

#include <unistd.h>

#include <ostream>
#include <utility>

#include "agent/management/credential_store.h"
#include "common/cli/typed_command.h"
#include "main/prompt.h"
#include "platform/base/format.h"

namespace brinmor::main::management {
namespace {

inline constexpr size_t kMinPasswordBytes = 8;

}  // namespace

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields = platform::record::Record<Config>()
                                 .Field(BRINMOR_FIELD(File), "file")
                                 .Field(BRINMOR_FIELD(Username), "username");
  return fields;
}

Status CheckNewPassword(const std::string& password) {
  // size() counts bytes, not letters: four two-byte characters make 8 and pass, while seven ASCII
  // characters make 7 and fail.
  if (password.size() < kMinPasswordBytes) return Errorf("password must be at least %d characters", kMinPasswordBytes);
  return Ok();
}

Result<std::string> PromptPassword(const std::string& user, int fd, std::ostream& out) {
  // The length check goes with the first entry only; the second needs none, since it has to equal
  // a password that has already passed.
  BRINMOR_TRY_ASSIGN(std::string password, PromptMasked(fd, out, Sprintf("New password for %q", user), CheckNewPassword));
  BRINMOR_TRY_ASSIGN(std::string confirm, PromptMasked(fd, out, "Confirm password"));
  if (password != confirm) return Error("passwords do not match");
  return password;
}

Status Exec(Context, const Config& cfg, const PromptFunc& prompt, std::ostream& out) {
  std::string user = cfg.Username.empty() ? std::string("admin") : cfg.Username;
  // A name the users file cannot hold is refused before the password is asked for.
  if (Status ok = agent::management::CheckUserName(user); !ok) return Errorf("failed to set password: %w", ok.error());
  // A failed prompt returns its error as it is, without the prefix that the name check and the
  // write put before theirs.
  BRINMOR_TRY_ASSIGN(std::string password, prompt(user));
  if (Status ok = agent::management::SetPassword(cfg.File, user, password); !ok)
    return Errorf("failed to set password: %w", ok.error());
  out << Sprintf("Password for %q saved to %s\n", user, cfg.File);
  return Ok();
}

std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app) {
  auto group = std::make_unique<common::cli::Command>(
      "management", "Manage the agent's local management-interface authentication");
  auto cmd = std::make_unique<common::cli::Command>(
      "set-password", "Set or change the local admin password for the management interface",
      "Sets or changes the user name and password of the local HTTP Basic authentication on the agent's\n"
      "management interface. It is separate from your account (see \"brinmor agent auth\"). Prompts for\n"
      "the new password and writes a bcrypt-hashed credentials file; a running agent reads it when it\n"
      "starts.");
  cmd->SetArgs(common::cli::ArbitraryArgs());
  // The run function needs the command's output stream, but the owner is moved away below. Moving
  // a unique_ptr leaves the object where it is, so this plain pointer stays good as long as the
  // command itself lives.
  const common::cli::Command* self = cmd.get();
  common::cli::TypedRunFunc<Config> run = [self](Context ctx, Config& cfg) -> Status {
    std::ostream& out = self->Out();
    // Holds the stream by reference, which is enough because the prompt is used only while this
    // call runs.
    PromptFunc prompt = [&out](const std::string& user) { return PromptPassword(user, STDIN_FILENO, out); };
    return Exec(std::move(ctx), cfg, prompt, out);
  };
  group->AddCommand(common::cli::NewCommand<Config>(
      std::move(cmd), std::move(run), Config{},
      {common::cli::SetOrgName(std::string(org)), common::cli::SetAppName(std::string(app))}));
  return group;
}

}  // namespace brinmor::main::management
