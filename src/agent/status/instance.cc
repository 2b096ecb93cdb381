/*
 * Creates and keeps one agent's slot in the status folder. ResolveDirectory picks the folder; Open
 * makes and checks it, draws an identifier and locks a new lock file, whose descriptor the
 * Instance then owns. Write fills a temporary file beside the document, syncs it, renames it over
 * the document and syncs the folder, in that order. Close removes the document while the lock is
 * still held, so an orderly stop does not show readers a document with a free lock. The file names
 * all derive from dir_ and id_, which stay the same for the life of the object.
 */
#include "agent/status/instance.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/status/files.h"
#include "common/util/home.h"
#include "platform/base/format.h"
#include "platform/record/json.h"

namespace brinmor::agent::status {

namespace {

using internal::SysError;

inline constexpr Sentinel ErrOtherUsersHome{"cannot expand a user-specific home folder"};
inline constexpr int kRenameAttempts = 5;

// The rest of the path keeps its slash: "~/status" becomes the home folder plus "/status", and "~"
// alone becomes the home folder. A "~" further in is left as it stands.
Result<std::string> ExpandHome(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') return Error(ErrOtherUsersHome);
  BRINMOR_TRY_ASSIGN(std::string home, common::util::HomeDir());
  return home + std::string(path.substr(1));
}

// mkdir -p with mode 0700 for what it makes; an existing folder keeps its mode.
Status MakeDirs(const std::string& dir) {
  // Makes one prefix per round, cut before each '/' and at the end: "/a/b" tries "/a", then
  // "/a/b". Starting at 1 skips the empty prefix before a leading slash.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return SysError("mkdir", part, err);
    struct stat st {};
    // EEXIST does not say what exists. stat follows links, so a link to a folder is accepted,
    // while a plain file is reported as ENOTDIR.
    if (::stat(part.c_str(), &st) != 0) return SysError("stat", part, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("mkdir", part, ENOTDIR);
  }
  return Ok();
}

// The permission bits in the listing form: "-rwxr-x---".
std::string PermissionText(mode_t mode) {
  std::string out = "-";
  const char letters[] = "rwx";
  for (int shift = 6; shift >= 0; shift -= 3) {
    // shift selects owner, group and others in turn, and the bits are tested from read down to
    // execute: 0720 gives "-rwx-w----".
    for (int bit = 0; bit < 3; ++bit) out += (mode >> (shift + 2 - bit)) & 1 ? letters[bit] : '-';
  }
  return out;
}

// Each of the 16 random bytes gives two digits, the high half first: 0x3f becomes "3f".
Result<std::string> NewInstanceID() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("the random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

// A file that is already gone counts as removed, so cleanup paths can call this without knowing
// how far the work got.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return SysError("remove", path, errno);
}

// Writes text to path (created or truncated, 0600), synced to stable storage. On failure the
// file is removed.
Status WriteSynced(const std::string& path, std::string_view text) {
  // O_TRUNC discards what an interrupted write left under this name. O_NOFOLLOW makes the open
  // fail on a symbolic link instead of writing to its target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Built before RemoveFile runs, because unlink can overwrite errno.
    Error err = Errorf("could not create status temp file: %w", SysError("open", path, errno));
    (void)RemoveFile(path);
    return err;
  }
  // Takes a finished error, so errno has been read by the time close and unlink can change it.
  auto fail = [&](Error err) {
    ::close(fd);
    (void)RemoveFile(path);
    return err;
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("could not write status temp file: %w", SysError("write", path, errno)));
    }
    // write may take only part of the text; the next round goes on from here.
    done += static_cast<size_t>(n);
  }
  // Has to come before the caller's rename. Otherwise a crash could leave the document's name on a
  // file whose content never reached storage.
  if (::fsync(fd) != 0) return fail(Errorf("could not sync status temp file: %w", SysError("sync", path, errno)));
  // close can still report a failed write. fail is not used here, as it would close the descriptor
  // a second time.
  if (::close(fd) != 0) {
    Error err = SysError("close", path, errno);
    (void)RemoveFile(path);
    return err;
  }
  return Ok();
}

// Makes up to five attempts and waits 10 ms longer after each failure, 10, 20, 30, 40 and 50 ms,
// so the calling thread is blocked for about 150 ms when all of them fail. The error returned is
// that of the last attempt.
Status RenameWithRetry(const std::string& from, const std::string& to) {
  Error last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
    last = SysError("rename", from, errno);
    // A reader on some file systems holds the target open for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
  return last;
}

// Makes the rename itself survive a crash; a folder that cannot be synced is no failure.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::string> ResolveDirectory(std::string_view dir) {
  std::string chosen(dir);
  if (chosen.empty()) {
    const char* env = std::getenv("BRINMOR_AGENT_STATUS_DIR");
    chosen = env != nullptr && *env != '\0' ? env : "~/.config/quarn/brinmor/status.d";
  }
  // Applied to whichever source was chosen, so "~/x" works in the environment variable as well.
  Result<std::string> expanded = ExpandHome(chosen);
  if (!expanded) return Errorf("could not expand status directory %q: %w", chosen, expanded.error());
  return *expanded;
}

Result<std::unique_ptr<Instance>> Instance::Open(std::string_view dir_text) {
  std::string dir(dir_text);
  if (Status st = MakeDirs(dir); !st) return Errorf("could not create status directory: %w", st.error());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errorf("could not check status directory: %w", SysError("stat", dir, errno));
  mode_t perm = st.st_mode & 0777;
  // 022 covers the write bits of group and others: 0750 passes, 0770 does not. Whoever may write
  // to a folder can rename or remove the files in it. MakeDirs leaves the mode of an existing
  // folder alone, hence the check after it.
  if ((perm & 022) != 0) {
    return Errorf("status directory %s is writable by other users (mode %s); make it private with chmod 700", dir,
                  PermissionText(perm));
  }
  Result<std::string> id = NewInstanceID();
  if (!id) return Errorf("could not generate instance ID: %w", id.error());
  std::string lock_path = internal::BasePath(dir, *id) + std::string(internal::kLockSuffix);
  // With O_EXCL the call fails if the name is taken, so an instance does not share another's lock
  // file.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("could not create status lock file: %w", SysError("open", lock_path, errno));
  // LOCK_NB gives an error instead of waiting, should another process have locked the new file in
  // the meantime.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Error err = SysError("flock", lock_path, errno);
    ::close(fd);
    (void)RemoveFile(lock_path);
    return Errorf("could not lock status lock file: %w", err);
  }
  // The constructor is private, out of reach for make_unique. From here on the Instance closes fd.
  return std::unique_ptr<Instance>(new Instance(std::move(dir), std::move(*id), fd));
}

Instance::~Instance() {
  // Without Close the files stay, as after a crash; the lock goes with the descriptor.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string Instance::Path() const { return internal::BasePath(dir_, id_) + std::string(internal::kDocumentSuffix); }

Status Instance::Write(const Document& doc) {
  Document copy = doc;
  copy.SchemaVersion = kSchemaVersion;
  copy.InstanceID = id_;
  if (copy.BootID.empty()) copy.BootID = internal::BootID();
  std::string text = platform::record::ToJsonText(copy, 2);
  std::string base = internal::BasePath(dir_, id_);
  std::string temp = base + std::string(internal::kTempSuffix);
  BRINMOR_TRY(WriteSynced(temp, text));
  // Both names are in the same folder, so the rename stays within one file system and swaps the
  // document in a single step.
  if (Status st = RenameWithRetry(temp, Path()); !st) {
    (void)RemoveFile(temp);
    return Errorf("could not replace status file: %w", st.error());
  }
  SyncDir(dir_);
  return Ok();
}

Status Instance::Close() {
  // A failed step does not stop the later ones; the errors are collected and returned together.
  std::vector<Error> errors;
  if (Status st = RemoveFile(Path()); !st) errors.push_back(st.error());
  std::string lock_path = internal::BasePath(dir_, id_) + std::string(internal::kLockSuffix);
  if (lock_fd_ < 0) {
    errors.push_back(Errorf("close %s: file already closed", lock_path));
  } else {
    int fd = lock_fd_;
    // Cleared before the close, so that neither the destructor nor a second Close closes this
    // number again after it may have been given to another file.
    lock_fd_ = -1;
    if (::close(fd) != 0) errors.push_back(SysError("close", lock_path, errno));
  }
  if (Status st = RemoveFile(lock_path); !st) errors.push_back(st.error());
  return Join(std::move(errors));
}

}  // namespace brinmor::agent::status
