/*
 * Opens names below one folder descriptor and turns errno values into sentinels that callers can
 * test for. OpenFile tries openat2 first; an ENOSYS answer sets no_openat2_, and later names go
 * straight to the component walk. Links that stay inside the root are followed by openat2 but
 * refused by the walk. OwnedFd carries each descriptor, so an early return closes what was opened.
 */
#include "platform/http/file_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/format.h"

namespace brinmor::platform::http {

namespace {

// openat2 answered ENOSYS: the kernel predates it.
constexpr Sentinel kNoOpenat2{"openat2 is not available"};

// What a file is opened with; O_NONBLOCK so that opening a FIFO returns at once.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// A folder passed through on the way down.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// EXDEV is how RESOLVE_BENEATH reports a name that leaves the root, ELOOP how a refused link is
// reported, so both count as outside. Other values keep only the system's text.
Error Reason(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return Error(ErrNoSuchFile);
    case EACCES:
    case EPERM: return Error(ErrFilePermission);
    case EXDEV:
    case ELOOP: return Error(ErrOutsideRoot);
    default: return Error(std::strerror(err));
  }
}

Error OpenError(std::string_view name, int err) { return Errorf("open %q: %w", std::string(name), Reason(err)); }

// "//a/./b/" gives "a" and "b"; ".." is kept for OpenWalking to resolve. The parts are views into
// name, which must outlive them.
std::vector<std::string_view> Components(std::string_view name) {
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    // Without the self check above, a self-move would close the descriptor it is meant to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::Release() {
  int fd = fd_;
  // With -1 left behind the destructor closes nothing, and the caller owns the number.
  fd_ = -1;
  return fd;
}

FileRoot::FileRoot(OwnedFd dir, std::string path, Options options)
    : dir_(std::move(dir)), path_(std::move(path)), options_(options) {}

Result<std::shared_ptr<FileRoot>> FileRoot::Open(const std::string& path, Options options) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Reason would turn ENOTDIR into ErrNoSuchFile, so a path that exists but is no folder gets
    // its own text.
    if (err == ENOTDIR) return Errorf("open %s: not a directory", path);
    if (err == ENOENT || err == EACCES || err == EPERM) return Errorf("open %s: %w", path, Reason(err));
    return Errorf("open %s: %s", path, std::strerror(err));
  }
  return std::make_shared<FileRoot>(OwnedFd(fd), path, options);
}

Result<std::shared_ptr<FileRoot>> FileRoot::Open(const std::string& path) { return Open(path, Options{}); }

Result<OwnedFd> FileRoot::OpenFile(std::string_view name) const {
  // A NUL would cut the name short, so that another file than the one asked for is opened.
  if (name.find('\0') != std::string_view::npos) return OpenError(name, ENOENT);
  if (!Walks()) {
    Result<OwnedFd> opened = OpenBeneath(name);
    // Only a missing openat2 leads to the walk; any other error is the final answer.
    if (opened || !opened.error().Is(kNoOpenat2)) return opened;
    // The flag only goes from false to true and guards no other data, so relaxed order is enough.
    no_openat2_.store(true, std::memory_order_relaxed);
  }
  return OpenWalking(name);
}

Result<OwnedFd> FileRoot::OpenBeneath(std::string_view name) const {
  while (name.starts_with('/')) name.remove_prefix(1);
  // openat2 answers an empty path with ENOENT, so the root itself is asked for as ".".
  std::string relative(name.empty() ? std::string_view(".") : name);
  struct open_how how {};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir_.Get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return OwnedFd(static_cast<int>(fd));
    int err = errno;
    // EAGAIN means that a rename or mount elsewhere kept the kernel from being sure about "..", so
    // the call is repeated.
    if (err == EINTR || err == EAGAIN) continue;
    if (err == ENOSYS) return Error(kNoOpenat2);
    return OpenError(name, err);
  }
}

Result<OwnedFd> FileRoot::OpenWalking(std::string_view name) const {
  std::vector<std::string_view> parts = Components(name);
  // The folders walked into, each held open, so ".." is the descriptor one up, never a name.
  std::vector<OwnedFd> down;
  auto current = [&] { return down.empty() ? dir_.Get() : down.back().Get(); };
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part == "..") {
      // In "a/../.." the first ".." pops a, and the second finds nothing left to pop.
      if (down.empty()) return OpenError(name, EXDEV);
      down.pop_back();
      continue;
    }
    std::string component(part);
    if (i + 1 == parts.size()) {
      int fd = ::openat(current(), component.c_str(), kReadFlags | O_NOFOLLOW);
      if (fd < 0) return OpenError(name, errno);
      return OwnedFd(fd);
    }
    int fd = ::openat(current(), component.c_str(), kStepFlags);
    if (fd < 0) {
      // Saved before fstatat can overwrite errno.
      int err = errno;
      // O_PATH | O_NOFOLLOW meets a symbolic link as a file that is no folder.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(current(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return OpenError(name, err);
    }
    down.emplace_back(fd);
  }
  // Reached for the root itself and for names ending in "..", such as "sub/..". The folder is
  // opened again because an O_PATH descriptor cannot be read.
  int fd = ::openat(current(), ".", kReadFlags);
  if (fd < 0) return OpenError(name, errno);
  return OwnedFd(fd);
}

}  // namespace brinmor::platform::http
