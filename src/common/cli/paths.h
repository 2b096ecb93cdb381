#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::common::cli {

// True when the container marker file /.dockerenv exists.
bool IsDocker();

// <home>/.config/<org>/<app>, created with mode 0700. The home folder is the one the user
// database records for the current user (HOME only when the user has no entry there).
Result<std::string> DefaultUserConfigPath(std::string_view org, std::string_view app);
// "/config" inside a container, else DefaultUserConfigPath.
Result<std::string> DefaultConfigPath(std::string_view org, std::string_view app);
// "/persist" inside a container, else DefaultUserConfigPath.
Result<std::string> DefaultPersistencePath(std::string_view org, std::string_view app);
// <base>.yaml in DefaultConfigPath or DefaultPersistencePath.
Result<std::string> DefaultConfigFile(std::string_view org, std::string_view app, std::string_view base);
Result<std::string> DefaultPersistenceFile(std::string_view org, std::string_view app, std::string_view base);

namespace internal {
// Tests point the container marker elsewhere; the empty path restores /.dockerenv.
void SetDockerMarkerForTesting(std::string path);
}  // namespace internal

}  // namespace brinmor::common::cli
