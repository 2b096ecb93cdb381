/*
 * Keeps files in a folder that belongs to the current user alone. Both public operations go
 * through OpenPrivateFolder, which makes the folder if needed, opens it and checks it.
 * WritePrivateFile then works relative to that open descriptor: it fills a temporary file and
 * renames it over the final name.
 */
#include "servers/dns/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/defer.h"
#include "platform/base/format.h"

namespace brinmor::servers::dns {

namespace {

Error SysError(const char* what, const std::string& path) {
  // Reads errno, so call it before any cleanup that could change it.
  return Errorf("%s %s: %s", what, path, std::string(std::strerror(errno)));
}

// The folder, opened; refused when it is a link, not a folder, not ours or open to others.
Result<int> OpenPrivateFolder(std::string* path_out) {
  std::string parent = TempFolder();
  std::string name = Sprintf("brinmor-dns-%d", int(getuid()));
  int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return SysError("open", parent);
  Defer close_parent([&] { close(parent_fd); });
  // A folder that already exists is fine here; the open and the checks below decide whether it is
  // used.
  if (mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", parent + "/" + name);
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string path = parent + "/" + name;
  if (fd < 0) return SysError("open", path);
  struct stat st {};
  // Asks the open descriptor, not the path, so the folder checked is the one used. Mode 0700
  // passes; 0750 leaves 050 under the mask and is refused.
  if (fstat(fd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return Errorf("refusing %s: not a private folder of this user", path);
  }
  if (path_out) *path_out = path;
  // The caller must close the descriptor.
  return fd;
}

}  // namespace

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

Result<std::string> PrivateFolder() {
  std::string path;
  BRINMOR_TRY_ASSIGN(int fd, OpenPrivateFolder(&path));
  close(fd);
  return path;
}

Result<std::string> WritePrivateFile(std::string_view name, std::string_view data, int mode) {
  std::string folder;
  BRINMOR_TRY_ASSIGN(int dir, OpenPrivateFolder(&folder));
  Defer close_dir([&] { close(dir); });
  std::string final_name(name);
  std::string temp_name = "." + final_name + ".tmp";
  // A temporary file left by an interrupted run would make the exclusive create below fail.
  unlinkat(dir, temp_name.c_str(), 0);
  int fd = openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SysError("create", folder + "/" + temp_name);
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = SysError("write", folder + "/" + temp_name);
      close(fd);
      unlinkat(dir, temp_name.c_str(), 0);
      return err;
    }
    // A write may take only part of the data; the next round goes on from there.
    at += static_cast<size_t>(n);
  }
  // The umask may have removed bits at creation: 0644 under umask 077 gives 0600. This sets the
  // mode as asked.
  fchmod(fd, static_cast<mode_t>(mode));
  if (fsync(fd) != 0 || close(fd) != 0) return SysError("write", folder + "/" + temp_name);
  // The data was synced first, so the final name does not come to stand for unwritten contents;
  // readers see the old file or the new one.
  if (renameat(dir, temp_name.c_str(), dir, final_name.c_str()) != 0) return SysError("rename", folder + "/" + final_name);
  return folder + "/" + final_name;
}

}  // namespace brinmor::servers::dns
