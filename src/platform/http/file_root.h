#pragma once

// A folder that names from outside input are opened below. The confinement is the kernel's, not
// a comparison of path texts: openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS resolves the
// name below the root's descriptor and refuses ".." above it, absolute names and links (symbolic
// or magic) that lead out. Where the kernel lacks openat2, the name is walked one component at a
// time with O_NOFOLLOW from the root's descriptor, so every symbolic link is refused there and ".."
// never climbs above the root's descriptor.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::platform::http {

// The name does not exist below the root (or a component of it is not a folder).
inline constexpr Sentinel ErrNoSuchFile{"file does not exist"};
// The file exists, but this process may not open it.
inline constexpr Sentinel ErrFilePermission{"permission denied"};
// The name leads out of the root: ".." above it, an absolute symbolic link, a link that leaves it,
// a magic link, or (where names are walked) any symbolic link.
inline constexpr Sentinel ErrOutsideRoot{"path resolves outside the root"};

// An open file descriptor, closed with the object.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.Release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

class FileRoot {
 public:
  struct Options {
    // Walk names component by component even where the kernel has openat2.
    bool Walk = false;
  };

  // Opens the folder (symbolic links in `path` itself are followed: the operator chose it). A
  // missing folder, one that is not a folder or cannot be opened gives "open <path>: <reason>"
  // with ErrNoSuchFile or ErrFilePermission as the cause where they apply.
  static Result<std::shared_ptr<FileRoot>> Open(const std::string& path, Options options);
  static Result<std::shared_ptr<FileRoot>> Open(const std::string& path);

  FileRoot(OwnedFd dir, std::string path, Options options);
  FileRoot(const FileRoot&) = delete;
  FileRoot& operator=(const FileRoot&) = delete;

  // Opens `name` below the root for reading: slash-separated, leading slashes ignored, "" or "/"
  // the root itself. The descriptor is close-on-exec and non-blocking (a FIFO never holds the
  // opener up). Errors name the file: "open \"a/b\": file does not exist", with ErrNoSuchFile,
  // ErrFilePermission or ErrOutsideRoot as the cause. Blocks on the file system: call it off
  // the event loops.
  Result<OwnedFd> OpenFile(std::string_view name) const;

  const std::string& Path() const { return path_; }
  // Whether names are walked (forced, or the kernel answered openat2 with ENOSYS).
  bool Walks() const { return options_.Walk || no_openat2_.load(std::memory_order_relaxed); }

 private:
  Result<OwnedFd> OpenBeneath(std::string_view name) const;
  Result<OwnedFd> OpenWalking(std::string_view name) const;

  OwnedFd dir_;
  std::string path_;
  Options options_;
  mutable std::atomic<bool> no_openat2_{false};
};

}  // namespace brinmor::platform::http
