/*
 * Gives access to files below one root folder, which is held open as a descriptor. A name is first
 * cleaned as text, then its folder is resolved from that descriptor without following links, and
 * the last element is handled by an *at call on the folder so found. Resolution uses openat2 where
 * the kernel has it and otherwise walks one element at a time; a process-wide flag remembers
 * which. Root::Open and CreateFolders take ordinary paths instead and do follow links.
 */
#include "platform/fs/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/base/defer.h"
#include "platform/base/format.h"

namespace brinmor::platform::fs {

namespace {

// openat2 answered ENOSYS: the kernel predates it (or a filter hides it). The kernel does not
// change under a running process, so one answer holds for every root.
std::atomic<bool> g_no_openat2{false};
// Stays inside this layer: OpenFolder turns it into the walking fallback before a caller can see
// it.
constexpr Sentinel kNoOpenat2{"openat2 is not available"};

// A folder passed through on the way down.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A folder that only serves as the base of *at calls.
constexpr int kBaseFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A folder that is read or flushed.
constexpr int kReadFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Folds errno into the errors callers test for. A path through a plain file (ENOTDIR) counts as
// missing, which MkdirAll relies on while it climbs. EXDEV and ELOOP are how the kernel refuses a
// way out of the root and a symbolic link, so a link is reported as an escape even when its target
// lies inside.
Error Reason(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return Error(ErrNoEntry);
    case EACCES:
    case EPERM: return Error(ErrPermission);
    case EXDEV:
    case ELOOP: return Error(ErrEscapesRoot);
    default: return Error(std::strerror(err));
  }
}

// "/a//./b" gives "a" and "b". The leading slash is lost and ".." is kept, so a caller that cares
// about either must look for itself.
std::vector<std::string> Elements(std::string_view clean) {
  std::vector<std::string> out;
  while (!clean.empty()) {
    size_t slash = clean.find('/');
    std::string_view part = clean.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return out;
}

// A name split into its folder and its last element, which must name a file.
struct Split {
  std::string Folder;  // cleaned; "." for the root
  std::string Leaf;  // one plain element
};

// "a/b/c.txt" gives "a/b" and "c.txt", and "c.txt" alone gives "." as its folder. Names that clean
// to the root or end in ".." have no leaf and are refused. A NUL is refused first because the
// system calls would silently end the name there.
Result<Split> SplitName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Error(ErrInvalidName);
  std::string clean = Clean(name);
  size_t slash = clean.rfind('/');
  Split out;
  if (slash == std::string::npos) {
    out.Folder = ".";
    out.Leaf = clean;
  } else {
    // Keeps the slash of "/x", so that OpenFolder still sees a rooted name and refuses it.
    out.Folder = slash == 0 ? "/" : clean.substr(0, slash);
    out.Leaf = clean.substr(slash + 1);
  }
  if (out.Leaf.empty() || out.Leaf == "." || out.Leaf == "..") return Error(ErrInvalidName);
  return out;
}

Result<std::string> CleanFolderName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Error(ErrInvalidName);
  return Clean(name);
}

FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kFolder;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

// The entries of an open, readable folder, sorted by name.
Result<std::vector<DirEntry>> ListFolder(int dir) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and the caller's stays open. The duplicate shares its read position with the original, hence
  // the rewind before reading.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Reason(errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(copy);
    return Reason(err);
  }
  Defer close_dir([&] { ::closedir(d); });
  ::rewinddir(d);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Reason(errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{.Name = std::string(name)};
    switch (e->d_type) {
      case DT_REG: entry.Type = FileType::kRegular; break;
      case DT_DIR: entry.Type = FileType::kFolder; break;
      case DT_LNK: entry.Type = FileType::kSymlink; break;
      // Some file systems do not report types in the listing. The entry is then looked up without
      // following it, so a link is still listed as a link.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dir, entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Reason(errno);
        entry.Type = TypeOfMode(st.st_mode);
        break;
      }
      default: entry.Type = FileType::kOther;
    }
    out.push_back(std::move(entry));
  }
  // readdir promises no order. Sorting by bytes makes listings repeatable and also fixes the order
  // in which Walk visits.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

// write may take only part of the data, so the loop drops what was written and goes on with the
// rest. An interrupted call is repeated with nothing lost.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Reason(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The temporary files of WriteFile: hidden, unique within the process, and never a name that a
// caller of this layer is handed back as its own.
std::string TempName(std::string_view leaf) {
  static std::atomic<uint64_t> counter{0};
  // Cutting the leaf to 200 bytes leaves room for the dots, the process id, the counter and the
  // suffix within the 255 bytes Linux allows for a name. The leaf "a.txt" in process 42 gives
  // ".a.txt.42.0.tmp" at first.
  std::string_view base = leaf.substr(0, 200);
  return Sprintf(".%s.%d.%d.tmp", std::string(base), static_cast<long long>(::getpid()),
                 static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)));
}

}  // namespace

// Closes the descriptor held so far and empties the source, so each descriptor has one owner.
// Without the self check, a self-move would close the descriptor and then keep its stale number.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it from then on.
int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Works on the text alone and never looks at the disk. In "../a/../../b" the first ".." is kept,
// the second cancels "a", and the third has nothing left to cancel and is kept too, giving
// "../../b". A rooted name drops such extra steps, so "/../x" is "/x", and an empty result becomes
// ".". The ".." elements left in front are for the opening step to refuse.
std::string Clean(std::string_view name) {
  const bool rooted = name.starts_with('/');
  std::vector<std::string_view> out;
  size_t leading_up = 0;  // ".." elements kept at the front of a relative name
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") {
      if (out.size() > leading_up) out.pop_back();
      else if (!rooted) {
        out.push_back(part);
        ++leading_up;
      }
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined.append(out[i]);
  }
  return joined.empty() ? "." : joined;
}

// Makes each prefix in turn: "/a/b" tries "/a", then "/a/b". The mode is subject to the umask, and
// folders already made stay behind if a later one fails.
Status CreateFolders(const std::string& path, mode_t mode) {
  if (path.empty() || path.find('\0') != std::string::npos) return Errorf("mkdir %q: %w", path, Error(ErrInvalidName));
  std::string prefix = path.starts_with('/') ? "/" : "";
  for (const std::string& element : Elements(path)) {
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    prefix += element;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    // Saved because the stat below may overwrite errno. That stat follows links, so a link to a
    // folder is accepted as an existing one.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return Errorf("mkdir %s: not a directory", prefix);
    return Errorf("mkdir %s: %w", prefix, Reason(err));
  }
  return Ok();
}

// Links in the path are followed here. From then on the open descriptor is the root, so renaming
// the folder does not move the root elsewhere.
Result<Root> Root::Open(const std::string& path, Options options) {
  int fd = ::open(path.c_str(), kReadFolderFlags);
  if (fd < 0) {
    int err = errno;
    // Answered apart, since Reason would report a plain file as a missing entry.
    if (err == ENOTDIR) return Errorf("open %s: not a directory", path);
    return Errorf("open %s: %w", path, Reason(err));
  }
  return Root(Fd(fd), path, options);
}

Result<Root> Root::Open(const std::string& path) { return Open(path, Options{}); }

// Relaxed order is enough: the flag guards no other data, and a thread that sees it late only
// tries openat2 once more.
bool Root::Walks() const { return options_.Walk || g_no_openat2.load(std::memory_order_relaxed); }

Result<Fd> Root::OpenFolder(const std::string& clean, int flags) const {
  if (!Walks()) {
    Result<Fd> opened = OpenFolderBeneath(clean, flags);
    // Only the missing system call leads to the fallback. Every other failure, above all a refused
    // escape, is the final answer.
    if (opened || !opened.error().Is(kNoOpenat2)) return opened;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return OpenFolderWalking(clean, flags);
}

Result<Fd> Root::OpenFolderBeneath(const std::string& clean, int flags) const {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // The kernel itself refuses to leave the starting folder and to cross any symbolic link, at
  // every element of the path and within a single call. The rest of the struct stays zero because
  // openat2 rejects a mode when no file is being created.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename raced the resolution of a ".."; the kernel asks for a retry.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_.Get(), clean.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int err = errno;
    // Up to 16 retries. After that the error is returned, so steady renaming by others cannot keep
    // the caller here forever.
    if ((err == EINTR || err == EAGAIN) && attempt < 16) continue;
    if (err == ENOSYS) return Error(kNoOpenat2);
    return Reason(err);
  }
}

// Opens a single element below dir. It must not contain a slash: in the fallback O_NOFOLLOW guards
// only the last element, so links in earlier ones would be followed.
Result<Fd> Root::OpenStep(int dir, const std::string& element, int flags) const {
  if (!Walks()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir, element.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      int err = errno;
      if ((err == EINTR || err == EAGAIN) && attempt < 16) continue;
      if (err != ENOSYS) return Reason(err);
      // Leaving the loop here falls through to the openat way below, so the call that discovers
      // the missing openat2 still succeeds.
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  // Plain openat would climb to the parent, so the step is refused by name.
  if (element == "..") return Error(ErrEscapesRoot);
  int fd = ::openat(dir, element.c_str(), flags | O_NOFOLLOW);
  if (fd >= 0) return Fd(fd);
  int err = errno;
  // O_NOFOLLOW | O_DIRECTORY meets a symbolic link as a file that is no folder.
  struct stat st {};
  // Tells a link from a plain file. Without this the link would be reported as a missing entry
  // instead of an escape.
  if (err == ENOTDIR && ::fstatat(dir, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    err = ELOOP;
  }
  return Reason(err);
}

// Does by hand what openat2 does in one call. A rooted name is refused before the split, because
// Elements drops its slash and "/etc" would turn into "etc" below the root.
Result<Fd> Root::OpenFolderWalking(const std::string& clean, int flags) const {
  if (clean.starts_with('/')) return Error(ErrEscapesRoot);
  std::vector<std::string> elements = Elements(clean);
  // The folders walked into, each held open, so ".." is the descriptor one up, never a name.
  std::vector<Fd> down;
  auto current = [&] { return down.empty() ? dir_.Get() : down.back().Get(); };
  for (size_t i = 0; i < elements.size(); ++i) {
    if (elements[i] == "..") {
      if (down.empty()) return Error(ErrEscapesRoot);
      down.pop_back();
      continue;
    }
    // Folders on the way down are opened with O_PATH, which needs no read permission on them. Only
    // the last one gets the caller's flags.
    const bool last = i + 1 == elements.size();
    BRINMOR_TRY_ASSIGN(Fd fd, OpenStep(current(), elements[i], last ? flags : kStepFlags));
    if (last) return fd;
    down.push_back(std::move(fd));
  }
  // Reached when no element is left to open, as for ".". Opening "." yields a new descriptor with
  // the wanted flags, so the caller never gets to own and close the root's.
  int fd = ::openat(current(), ".", flags);
  if (fd < 0) return Reason(errno);
  return Fd(fd);
}

// First climbs until a folder opens, then creates downwards. For "a/b/c" with only "a" present,
// missing becomes c, b and at becomes "a"; then "a/b" and "a/b/c" are made.
Status Root::MkdirAll(std::string_view name, mode_t mode) const {
  auto fail = [&](Error err) { return Errorf("mkdir %q: %w", std::string(name), err); };
  Result<std::string> clean = CleanFolderName(name);
  if (!clean) return fail(clean.error());
  // PATH_MAX counts the ending NUL, so a name of exactly that length is already too long.
  if (clean->size() >= PATH_MAX) return fail(Reason(ENAMETOOLONG));
  // From the deepest folder that exists down to the one asked for.
  std::vector<std::string> missing;
  std::string at = *clean;
  for (;;) {
    Result<Fd> opened = OpenFolder(at, kBaseFlags);
    if (opened) break;
    if (!opened.error().Is(ErrNoEntry)) return fail(opened.error());
    Result<Split> split = SplitName(at);
    // Nothing is left to strip at the root or at a "..", so the open error is the one worth
    // reporting.
    if (!split) return fail(opened.error());
    missing.push_back(split->Leaf);
    at = split->Folder;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Result<Fd> parent = OpenFolder(at, kBaseFlags);
    if (!parent) return fail(parent.error());
    // EEXIST is no failure yet: another process may have made the folder in the meantime. The step
    // after it decides whether what stands there will do.
    if (::mkdirat(parent->Get(), it->c_str(), mode) != 0 && errno != EEXIST) return fail(Reason(errno));
    // What stands there now must be a folder reached without a link, whoever made it.
    Result<Fd> made = OpenStep(parent->Get(), *it, kBaseFlags);
    if (!made) return fail(made.error());
    at = at == "." ? *it : at + "/" + *it;
  }
  return Ok();
}

// Writes to a temporary file in the same folder and renames it over the name, so readers see
// either the old content or the whole new one. A symbolic link under the name is replaced, not
// written through.
Status Root::WriteFile(std::string_view name, std::string_view data, mode_t mode) const {
  auto fail = [&](Error err) { return Errorf("write %q: %w", std::string(name), err); };
  Result<Split> split = SplitName(name);
  if (!split) return fail(split.error());
  Result<Fd> folder = OpenFolder(split->Folder, kReadFolderFlags);
  if (!folder) return fail(folder.error());
  const int dir = folder->Get();
  std::string temp;
  Fd file;
  for (int attempt = 0; attempt < 16 && !file.Valid(); ++attempt) {
    temp = TempName(split->Leaf);
    // O_EXCL refuses a name already in use, for example one left behind by an earlier process with
    // the same id. Each retry takes the next counter value.
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) file = Fd(fd);
    else if (errno != EEXIST) return fail(Reason(errno));
  }
  if (!file.Valid()) return fail(Reason(EEXIST));
  // Declared after folder, so it runs while dir is still open. It removes the temporary file on
  // every failure up to the rename.
  Defer remove_temp([&] { ::unlinkat(dir, temp.c_str(), 0); });
  if (Status written = WriteAll(file.Get(), data); !written) return fail(written.error());
  // The umask may have cut the mode given to openat, so it is set again. The data is flushed
  // before the rename, or a crash could leave the new name on incomplete content.
  if (::fchmod(file.Get(), mode) != 0 || ::fsync(file.Get()) != 0) return fail(Reason(errno));
  // Released first, so the descriptor is not closed a second time when close reports an error.
  if (::close(file.Release()) != 0) return fail(Reason(errno));
  if (::renameat(dir, temp.c_str(), dir, split->Leaf.c_str()) != 0) return fail(Reason(errno));
  // From here the temporary name is gone and the new content is in place, even if the flush below
  // fails and an error is returned.
  remove_temp.Dismiss();
  // The rename itself is on disk only once the folder is.
  if (::fsync(dir) != 0) return fail(Reason(errno));
  return Ok();
}

Result<std::string> Root::ReadFile(std::string_view name, int64_t max_bytes) const {
  auto fail = [&](Error err) { return Errorf("read %q: %w", std::string(name), err); };
  Result<Split> split = SplitName(name);
  if (!split) return fail(split.error());
  Result<Fd> folder = OpenFolder(split->Folder, kBaseFlags);
  if (!folder) return fail(folder.error());
  // O_NONBLOCK: a FIFO planted under the name never holds the reader up.
  int raw = ::openat(folder->Get(), split->Leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return fail(Reason(errno));
  Fd file(raw);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return fail(Reason(errno));
  // Checked on the open descriptor, not the name, so the file tested is the file read.
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file"));
  if (max_bytes < 0 || st.st_size > max_bytes) return fail(Error(ErrTooLarge));
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  // The file may grow while it is read: read until the end, within the bound.
  for (;;) {
    if (have == out.size()) {
      if (static_cast<int64_t>(out.size()) > max_bytes) return fail(Error(ErrTooLarge));
      // Grows to at most one byte past the bound, which is how an excess shows. With max_bytes 10
      // and a 10-byte file, the buffer becomes 11, the next read returns 0 and the content is
      // accepted. An eleventh byte would fill the buffer and fail the check above.
      out.resize(std::min<size_t>(out.size() + 4096, static_cast<size_t>(max_bytes) + 1));
      if (have == out.size()) return fail(Error(ErrTooLarge));
    }
    ssize_t n = ::read(file.Get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Reason(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (static_cast<int64_t>(have) > max_bytes) return fail(Error(ErrTooLarge));
  // Drops the unused end of the buffer, also when the file shrank after its size was taken.
  out.resize(have);
  return out;
}

Result<FileInfo> Root::Stat(std::string_view name) const {
  auto fail = [&](Error err) { return Errorf("stat %q: %w", std::string(name), err); };
  struct stat st {};
  Result<std::string> clean = CleanFolderName(name);
  if (!clean) return fail(clean.error());
  // The root has no leaf to split off, so it is examined through its own descriptor. Elsewhere a
  // link is described itself, not its target.
  if (*clean == ".") {
    if (::fstat(dir_.Get(), &st) != 0) return fail(Reason(errno));
  } else {
    Result<Split> split = SplitName(*clean);
    if (!split) return fail(split.error());
    Result<Fd> folder = OpenFolder(split->Folder, kBaseFlags);
    if (!folder) return fail(folder.error());
    if (::fstatat(folder->Get(), split->Leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Reason(errno));
  }
  // The mask keeps the permission, set-id and sticky bits; the file type is given separately.
  return FileInfo{.Type = TypeOfMode(st.st_mode),
                  .Size = static_cast<int64_t>(st.st_size),
                  .Mode = st.st_mode & 07777,
                  .ModTimeNanos = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Status Root::Remove(std::string_view name) const {
  auto fail = [&](Error err) { return Errorf("remove %q: %w", std::string(name), err); };
  Result<Split> split = SplitName(name);
  if (!split) return fail(split.error());
  Result<Fd> folder = OpenFolder(split->Folder, kBaseFlags);
  if (!folder) return fail(folder.error());
  if (::unlinkat(folder->Get(), split->Leaf.c_str(), 0) == 0) return Ok();
  // Linux answers EISDIR when a folder is unlinked as a file. Only then is it removed as a folder,
  // which works only if it is empty.
  if (errno != EISDIR) return fail(Reason(errno));
  if (::unlinkat(folder->Get(), split->Leaf.c_str(), AT_REMOVEDIR) != 0) return fail(Reason(errno));
  return Ok();
}

Result<std::vector<DirEntry>> Root::ReadDir(std::string_view name) const {
  auto fail = [&](Error err) { return Errorf("readdir %q: %w", std::string(name), err); };
  Result<std::string> clean = CleanFolderName(name);
  if (!clean) return fail(clean.error());
  Result<Fd> folder = OpenFolder(*clean, kReadFolderFlags);
  if (!folder) return fail(folder.error());
  Result<std::vector<DirEntry>> entries = ListFolder(folder->Get());
  if (!entries) return fail(entries.error());
  return entries;
}

// Visits each folder before its content, in name order. Paths are relative to the root and start
// with the cleaned name, so walking "logs" shows "logs/x"; for the root itself the prefix is
// empty, giving "x" and not "./x". A walk the visitor stops also returns Ok.
Status Root::Walk(std::string_view name, const std::function<WalkStep(const WalkEntry&)>& visit) const {
  Result<std::string> clean = CleanFolderName(name);
  if (!clean) return Errorf("readdir %q: %w", std::string(name), clean.error());
  Result<Fd> folder = OpenFolder(*clean, kReadFolderFlags);
  if (!folder) return Errorf("readdir %q: %w", *clean, folder.error());
  bool stopped = false;
  return WalkFolder(folder->Get(), *clean == "." ? "" : *clean, 0, visit, stopped);
}

Status Root::WalkFolder(int dir, const std::string& path, int depth,
                        const std::function<WalkStep(const WalkEntry&)>& visit, bool& stopped) const {
  const std::string shown = path.empty() ? "." : path;
  // Each level keeps a descriptor and a stack frame until it returns, so the limit bounds both.
  if (depth >= kMaxWalkDepth) return Errorf("readdir %q: folder tree deeper than %d levels", shown, kMaxWalkDepth);
  // The whole folder is listed before the first visit. A visitor that removes a subfolder it is
  // shown therefore makes the walk fail when that folder is opened next.
  Result<std::vector<DirEntry>> entries = ListFolder(dir);
  if (!entries) return Errorf("readdir %q: %w", shown, entries.error());
  for (const DirEntry& entry : *entries) {
    std::string child_path = path.empty() ? entry.Name : path + "/" + entry.Name;
    if (visit(WalkEntry{.Path = child_path, .Type = entry.Type}) == WalkStep::kStop) {
      stopped = true;
      return Ok();
    }
    // Links are shown but not entered, so a link pointing back up cannot make the walk go round.
    if (entry.Type != FileType::kFolder) continue;
    // One plain element of a folder just listed, never followed if a link took its place.
    int raw = ::openat(dir, entry.Name.c_str(), kReadFolderFlags | O_NOFOLLOW);
    if (raw < 0) return Errorf("readdir %q: %w", child_path, Reason(errno));
    Fd child(raw);
    BRINMOR_TRY(WalkFolder(child.Get(), child_path, depth + 1, visit, stopped));
    // Ok alone cannot tell a finished subtree from a stopped walk. The shared flag carries the
    // stop up through every level.
    if (stopped) return Ok();
  }
  return Ok();
}

}  // namespace brinmor::platform::fs
