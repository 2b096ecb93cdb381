/*
 * Reads and writes cache entries as single files in one folder. Get and Put both check the entry
 * name first, then hand a lambda that owns its strings to the blocking pool, so the event loop
 * never waits for the disk.
 */
#include "platform/acme/dir_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/tls/files.h"

namespace brinmor::platform::acme {

namespace {

// Entry names are made by the managers, never taken from a peer; still, no name may leave the
// folder.
Status CheckName(const std::string& name) {
  // A NUL is refused too, because c_str() would end the path there and name another file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Errorf("acme cache: invalid entry name %q", name);
  return Ok();
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> DirCache::Get(Context ctx, std::string name) const {
  BRINMOR_CO_TRY(CheckName(name));
  std::string path = (std::filesystem::path(dir_) / name).string();
  auto read = [path]() -> Result<std::optional<std::string>> {
    struct stat st;
    // stat comes first because a failed ifstream doesn't say why: only ENOENT counts as a miss,
    // and a permission error, for one, is reported.
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return Errorf("acme cache: stat %s: %s", path, std::strerror(errno));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return Errorf("acme cache: open %s", path);
    std::ostringstream data;
    data << in.rdbuf();
    if (in.bad()) return Errorf("acme cache: read %s", path);
    return std::optional<std::string>(data.str());
  };
  co_return co_await RunBlocking(ctx, std::move(read));
}

asio::awaitable<Status> DirCache::Put(Context ctx, std::string name, std::string data) const {
  BRINMOR_CO_TRY(CheckName(name));
  std::string dir = dir_;
  // Captures copies, not this: the work may outlive the call when the context ends first.
  auto write = [dir, name, data = std::move(data)]() -> Status {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return Errorf("acme cache: create %s: %s", dir, ec.message());
      // create_directories leaves the mode to the umask, so it is set here; a folder that already
      // exists keeps its mode.
      if (::chmod(dir.c_str(), 0700) != 0) return Errorf("acme cache: chmod %s: %s", dir, std::strerror(errno));
    }
    return tls::WriteFileAtomic((std::filesystem::path(dir) / name).string(), data, 0600);
  };
  co_return co_await RunBlocking(ctx, std::move(write));
}

}  // namespace brinmor::platform::acme
