#pragma once

// File operations confined to a root folder. Names are slash-separated and relative to the root;
// the kernel does the confining, not a comparison of path texts: the folder part of every name is
// resolved below the root's descriptor with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, and
// the last element is then opened, created, renamed or removed in that folder without following a
// symbolic link. ".." above the root, an absolute name and every symbolic link below the root are
// refused. Where the kernel lacks openat2, names are walked one element at a time with O_NOFOLLOW
// from the root's descriptor, which refuses the same names. All operations block on the file
// system: call them off the event loops.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::fs {

// The name, or an element of it, does not exist (or an element is not a folder).
inline constexpr Sentinel ErrNoEntry{"file does not exist"};
// The process may not do this to the file.
inline constexpr Sentinel ErrPermission{"permission denied"};
// The name leads out of the root: ".." above it, an absolute name, or a symbolic link.
inline constexpr Sentinel ErrEscapesRoot{"path resolves outside the root"};
// The name cannot name a file: it holds a NUL, or its last element is empty, "." or "..".
inline constexpr Sentinel ErrInvalidName{"invalid file name"};
// A file read is larger than the reader allows.
inline constexpr Sentinel ErrTooLarge{"file too large"};

// An open file descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

enum class FileType { kRegular, kFolder, kSymlink, kOther };

// What Stat tells of a file.
struct FileInfo {
  FileType Type = FileType::kOther;  // a symbolic link is reported as one, never followed
  int64_t Size = 0;  // bytes
  mode_t Mode = 0;  // the permission bits
  int64_t ModTimeNanos = 0;  // last modification, nanoseconds since the Unix epoch
};

// One entry of a folder.
struct DirEntry {
  std::string Name;  // the entry's name in its folder
  FileType Type = FileType::kOther;
};

// One entry met by Walk.
struct WalkEntry {
  std::string Path;  // below the root, slash-separated ("a/b/meta.json")
  FileType Type = FileType::kOther;
};

// What a walk's visitor wants next.
enum class WalkStep { kContinue, kStop };

// Lexical cleaning of a slash-separated name: repeated slashes collapsed, "." elements dropped,
// ".." resolved against the element before it (above a leading "/" it is dropped, in a relative
// name it stays), no trailing slash; "" becomes ".".
std::string Clean(std::string_view name);

// Creates the folder and its missing parents (the operator's path: links in it are followed),
// new folders with `mode`; an existing folder is fine.
Status CreateFolders(const std::string& path, mode_t mode);

class Root {
 public:
  struct Options {
    // Walk names element by element even where the kernel has openat2.
    bool Walk = false;
  };

  // Opens the folder (links in `path` itself are followed: the operator chose it). Failure:
  // "open <path>: <reason>".
  static Result<Root> Open(const std::string& path, Options options);
  static Result<Root> Open(const std::string& path);

  // Creates the folder `name` and its missing parents, new ones with `mode`; an existing folder
  // is fine. Failure: "mkdir \"name\": reason".
  Status MkdirAll(std::string_view name, mode_t mode) const;
  // Replaces the file's content as a whole: written to a temporary file in the same folder,
  // flushed to disk with `mode`, then renamed over the name, so a reader sees the old content or
  // the new one and a crash leaves no half-written file under the name. Failure:
  // "write \"name\": reason".
  Status WriteFile(std::string_view name, std::string_view data, mode_t mode) const;
  // The content of a regular file of at most max_bytes bytes. Failure: "read \"name\": reason"
  // (ErrTooLarge past the bound, "not a regular file" for FIFOs, devices and folders).
  Result<std::string> ReadFile(std::string_view name, int64_t max_bytes) const;
  // What the name is; a symbolic link is reported, not followed. Failure: "stat \"name\": reason".
  Result<FileInfo> Stat(std::string_view name) const;
  // Removes a file, a symbolic link (not what it points to) or an empty folder. Failure:
  // "remove \"name\": reason".
  Status Remove(std::string_view name) const;
  // The folder's entries in lexical order of their names. Failure: "readdir \"name\": reason".
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) const;
  // Visits every entry below the folder `name`, depth first, each folder's entries in lexical
  // order of their names, a folder before what it holds. Symbolic links are visited as such and
  // never followed. A folder that cannot be read stops the walk with "readdir \"path\": reason";
  // a tree deeper than kMaxWalkDepth stops it too.
  static constexpr int kMaxWalkDepth = 128;
  Status Walk(std::string_view name, const std::function<WalkStep(const WalkEntry&)>& visit) const;

  const std::string& Path() const { return path_; }
  // Whether names are walked (asked for, or the kernel answered openat2 with ENOSYS).
  bool Walks() const;

 private:
  Root(Fd dir, std::string path, Options options) : dir_(std::move(dir)), path_(std::move(path)), options_(options) {}

  // The folder `clean` (a cleaned name) opened with `flags`, resolved below the root.
  Result<Fd> OpenFolder(const std::string& clean, int flags) const;
  Result<Fd> OpenFolderBeneath(const std::string& clean, int flags) const;
  Result<Fd> OpenFolderWalking(const std::string& clean, int flags) const;
  // One element below an open folder, refusing links, through the same mechanism.
  Result<Fd> OpenStep(int dir, const std::string& element, int flags) const;
  Status WalkFolder(int dir, const std::string& path, int depth,
                    const std::function<WalkStep(const WalkEntry&)>& visit, bool& stopped) const;

  Fd dir_;
  std::string path_;
  Options options_;
};

}  // namespace brinmor::platform::fs
