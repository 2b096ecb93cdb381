#pragma once

// The closing hints of the set-up paths: the command that sets the agent up, with the release
// version put into a command template.

#include <string>
#include <string_view>

namespace brinmor::agent {

// Names the set-up command the hint shows instead of the built-in one.
inline constexpr std::string_view kInitCommandEnv = "BRINMOR_INIT_COMMAND";

// Every "{version}" of the template replaced by the version when it is a plain release version
// (three dot-separated numbers), else by "latest".
std::string ExpandCommand(std::string_view command_template, std::string_view version);

// What to do when first-run set-up in the browser is refused: with BRINMOR_INIT_COMMAND unset or
// empty the built-in hint (set the password from a shell, or reach the console over loopback);
// otherwise "run `<command>` to set up the agent and choose an admin password", the command
// expanded with the program's version.
std::string FirstRunSetupHint(std::string_view version);

}  // namespace brinmor::agent
