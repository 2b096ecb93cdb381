/*
 * Produces the first-run hint, either a fixed text or a command taken from the environment with
 * its version placeholders filled in. FirstRunSetupHint picks the source and ExpandCommand fills
 * the template, using IsReleaseVersion to decide between the given version and "latest".
 */
#include "agent/setup_hint.h"

#include <cctype>
#include <cstdlib>

namespace brinmor::agent {

namespace {

// ^\d+\.\d+\.\d+$
bool IsReleaseVersion(std::string_view v) {
  int numbers = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    // An empty number ends the check here, as in "", "1..3" or "1.2.3.".
    if (i == start) return false;
    ++numbers;
    if (i == v.size()) return numbers == 3;
    if (v[i] != '.' || numbers == 3) return false;
    ++i;
  }
}

}  // namespace

std::string ExpandCommand(std::string_view command_template, std::string_view version) {
  constexpr std::string_view kPlaceholder = "{version}";
  const std::string_view with = IsReleaseVersion(version) ? version : std::string_view("latest");
  std::string out;
  size_t at = 0;
  // The search moves on through the template, not the output, so inserted text is never scanned
  // again.
  for (size_t found; (found = command_template.find(kPlaceholder, at)) != std::string_view::npos;
       at = found + kPlaceholder.size()) {
    out.append(command_template.substr(at, found - at));
    out.append(with);
  }
  out.append(command_template.substr(at));
  return out;
}

std::string FirstRunSetupHint(std::string_view version) {
  const char* command = std::getenv(std::string(kInitCommandEnv).c_str());
  if (command == nullptr || *command == '\0') {
    return "run `brinmor agent management set-password` from a shell on this host, or bind to loopback (e.g. an "
           "SSH port-forward) to complete first-run setup in the browser";
  }
  return "run `" + ExpandCommand(command, version) + "` to set up the agent and choose an admin password";
}

}  // namespace brinmor::agent
