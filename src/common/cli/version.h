#pragma once

#include <memory>
#include <string>

#include "common/cli/command.h"

namespace brinmor::common::cli {

// Set when the program is built: a release version, the source revision and the build time
// (RFC 3339).
struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string Date;
};

// The "version" command: one line "<org> <app> <version>", or with --json the build info as an
// indented JSON object.
std::unique_ptr<Command> NewVersionCommand(std::string org_name, std::string app_name, BuildInfo info);

}  // namespace brinmor::common::cli
