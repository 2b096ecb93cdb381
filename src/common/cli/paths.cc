/*
 * Picks the folder and the YAML file for a program's configuration and persisted state. A marker
 * file decides between fixed folders and one under the user's home. The file functions build on
 * the folder functions, and outside a container both end in DefaultUserConfigPath, which checks
 * the names, finds the home and creates the folder before returning it. Asking for a path can
 * therefore write to disk, and can fail.
 */
#include "common/cli/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/cli/names.h"
#include "platform/base/format.h"

namespace brinmor::common::cli {
namespace {

// IsDocker and the setter for tests share this one string through the reference.
std::string& DockerMarker() {
  static std::string path = "/.dockerenv";
  return path;
}

Result<std::string> UserHomeDir() {
  passwd pw{};
  passwd* found = nullptr;
  // The entry's strings live in this buffer, so the folder is copied out before returning. ERANGE
  // doubles it, 16384 to 32768 and on.
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  // A user without an entry gives rc 0 and a null found, so both are tested.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  return Errorf("user: unknown userid %d", static_cast<int>(getuid()));
}

// Creates dir and every missing parent with mode; folders that exist are left as they are.
Status MakeDirAll(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path current;
  // For /home/u/.config the steps are /, /home, /home/u and /home/u/.config.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Errorf("mkdir %s: %s", current.string(), std::system_category().message(errno));
  }
  // mkdir reports EEXIST for a plain file too, so the full path must still prove to be a folder.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Errorf("mkdir %s: not a directory", dir.string());
  return Ok();
}

}  // namespace

namespace internal {
void SetDockerMarkerForTesting(std::string path) { DockerMarker() = path.empty() ? "/.dockerenv" : std::move(path); }
}  // namespace internal

bool IsDocker() {
  std::error_code ec;
  // With ec a failed lookup gives false instead of throwing.
  return std::filesystem::exists(DockerMarker(), ec);
}

Result<std::string> DefaultUserConfigPath(std::string_view org, std::string_view app) {
  if (Status s = ValidateOrgAndAppName(org, app); !s) return Errorf("error validating org and app name: %w", s.error());
  BRINMOR_TRY_ASSIGN(std::string home, UserHomeDir());
  std::filesystem::path dir = std::filesystem::path(home) / ".config" / org / app;
  // The folder holds credentials, so what is created here is for the user alone.
  BRINMOR_TRY(MakeDirAll(dir, 0700));
  return dir.string();
}

Result<std::string> DefaultConfigPath(std::string_view org, std::string_view app) {
  if (IsDocker()) return std::string("/config");
  return DefaultUserConfigPath(org, app);
}

Result<std::string> DefaultPersistencePath(std::string_view org, std::string_view app) {
  if (IsDocker()) return std::string("/persist");
  if (Status s = ValidateOrgAndAppName(org, app); !s) return Errorf("error validating org and app name: %w", s.error());
  return DefaultUserConfigPath(org, app);
}

Result<std::string> DefaultConfigFile(std::string_view org, std::string_view app, std::string_view base) {
  BRINMOR_TRY_ASSIGN(std::string dir, DefaultConfigPath(org, app));
  return (std::filesystem::path(dir) / (std::string(base) + ".yaml")).string();
}

Result<std::string> DefaultPersistenceFile(std::string_view org, std::string_view app, std::string_view base) {
  BRINMOR_TRY_ASSIGN(std::string dir, DefaultPersistencePath(org, app));
  return (std::filesystem::path(dir) / (std::string(base) + ".yaml")).string();
}

}  // namespace brinmor::common::cli
