#pragma once

// `agent management set-password`: sets a local console admin's password in the users file,
// asking for it on the terminal. A running agent reads the file only when it starts.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "common/cli/command.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::main::management {

struct Config {
  std::string File = "~/.config/quarn/brinmor/htpasswd";  // the users file; "~" is the home folder
  std::string Username = "admin";                          // whose password is set; empty: "admin"
  static const platform::record::Record<Config>& Fields();
};

// Asks for the new password of user; an error when the entry could not be had.
using PromptFunc = std::function<Result<std::string>(const std::string& user)>;

// The passwords the console accepts: at least 8 bytes.
Status CheckNewPassword(const std::string& password);

// New password and confirmation, masked, on standard input's terminal; "passwords do not match"
// when they differ.
Result<std::string> PromptPassword(const std::string& user, int fd, std::ostream& out);

// Sets the password the prompt gives; reports the file as configured on out.
Status Exec(Context ctx, const Config& cfg, const PromptFunc& prompt, std::ostream& out);

// `management`, the group under `agent`, with `set-password`.
std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app);

}  // namespace brinmor::main::management
