/*
 * Judges which agents in a status folder run or have stopped, and deletes the files of stopped
 * ones. ReadDir and PruneInstances both list the folder, take instance identifiers from file
 * names, probe the lock file with flock and read the document. ReadDir starts from document files
 * alone, while PruneInstances starts from any file of an instance, so leftovers without a document
 * are found too. A free lock counts as proof of a stopped agent only on the document's own kernel,
 * which is why both compare the machine.
 */
#include "agent/status/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "agent/status/files.h"
#include "platform/base/format.h"

namespace brinmor::agent::status {

namespace {

using internal::BasePath;
using internal::ErrNotExist;
using internal::Machine;
using internal::SysError;

inline constexpr auto kStartWindow = std::chrono::seconds(10);

struct Listed {
  std::string Name;
  bool Dir = false;
};

// The folder's names in byte order; a missing folder fails with ErrNotExist.
Result<std::vector<Listed>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open", dir, errno);
  std::vector<Listed> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so it is looked up. A link to a folder is not
    // followed and counts as no folder, as does a name whose lookup fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdir", dir, err);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.Name < b.Name; });
  return out;
}

// Probes with a shared lock that does not wait: an exclusive holder makes it fail with
// EWOULDBLOCK, which means live, while two probes at once do not mistake each other for an agent.
// O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symbolic link count as
// unknown.
std::string LockLiveness(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::string(errno == ENOENT ? kStale : kUnknown);
  std::string_view answer;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    answer = errno == EWOULDBLOCK ? kLive : kUnknown;
  } else {
    answer = ::flock(fd, LOCK_UN) == 0 ? kStale : kUnknown;
  }
  ::close(fd);
  return std::string(answer);
}

// A lock file made a moment ago may belong to an agent that has not locked it yet.
bool LockedRecently(const std::string& lock_path) {
  struct stat st {};
  // A lock file that cannot be examined counts as recent, so pruning leaves the instance alone; a
  // missing one does not.
  if (::stat(lock_path.c_str(), &st) != 0) return errno != ENOENT;
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A file 4 s old is recent and one 10 s old is not. A time in the future gives a negative age,
  // which is recent too.
  return std::chrono::system_clock::now() - modified < kStartWindow;
}

// The identifier a status file name carries, or empty for a name that is none of ours.
std::string IDOfName(std::string_view name) {
  if (!name.starts_with(internal::kFilePrefix)) return {};
  name.remove_prefix(internal::kFilePrefix.size());
  for (std::string_view suffix : {internal::kTempSuffix, internal::kDocumentSuffix, internal::kLockSuffix}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      return internal::ValidInstanceID(name) ? std::string(name) : std::string();
    }
  }
  return {};
}

std::vector<std::string> InstanceIDs(const std::vector<Listed>& listed) {
  std::set<std::string> ids;
  for (const auto& e : listed) {
    if (e.Dir) continue;
    if (std::string id = IDOfName(e.Name); !id.empty()) ids.insert(std::move(id));
  }
  return {ids.begin(), ids.end()};
}

struct Judged {
  bool Prunable = false;
  Document Doc;
};

Judged JudgePrunable(const std::string& base, const Machine& machine, bool force) {
  std::string liveness = LockLiveness(base + std::string(internal::kLockSuffix));
  Result<Document> doc = internal::ReadDocument(base + std::string(internal::kDocumentSuffix));
  // Without a document there is no machine to compare, so a stale lock is enough. A document that
  // exists but cannot be read blocks pruning, even with force.
  if (!doc) return Judged{doc.error().Is(ErrNotExist) && liveness == kStale, {}};
  // Force overrides the machine check below, not this one: live and unknown both stop here.
  if (liveness != kStale) return Judged{false, std::move(*doc)};
  bool prunable = force || machine.SameKernel(*doc);
  return Judged{prunable, std::move(*doc)};
}

}  // namespace

Result<ReadResult> ReadDir(std::string_view dir_text) {
  std::string dir(dir_text);
  Result<std::vector<Listed>> listed = ListDir(dir);
  if (!listed) {
    if (listed.error().Is(ErrNotExist)) return ReadResult{};
    return Errorf("could not read status directory: %w", listed.error());
  }
  Machine machine = internal::LocalMachine();
  ReadResult out;
  for (const auto& e : *listed) {
    if (e.Dir || !e.Name.ends_with(internal::kDocumentSuffix)) continue;
    std::string id = IDOfName(e.Name);
    if (id.empty()) continue;
    std::string base = BasePath(dir, id);
    std::string path = base + std::string(internal::kDocumentSuffix);
    Result<Document> doc = internal::ReadDocument(path);
    if (!doc) {
      // A document gone since the listing is skipped silently, as another process may have pruned
      // it.
      if (!doc.error().Is(ErrNotExist)) out.Problems.push_back(doc.error());
      continue;
    }
    // The lock tested is the one the file name gives: a document cannot point elsewhere.
    if (doc->InstanceID != id) {
      out.Problems.push_back(Errorf("%s: instance id %q does not match the file name", path, doc->InstanceID));
      continue;
    }
    Entry entry;
    static_cast<Document&>(entry) = std::move(*doc);
    entry.Path = path;
    entry.Liveness = LockLiveness(base + std::string(internal::kLockSuffix));
    // Only stale is lowered to unknown; a lock seen held stays live whichever machine the document
    // names.
    if (entry.Liveness == kStale && !machine.SameKernel(entry)) entry.Liveness = std::string(kUnknown);
    out.Entries.push_back(std::move(entry));
  }
  // Stable, so agents with equal start times stay in the byte order of their file names.
  std::stable_sort(out.Entries.begin(), out.Entries.end(),
                   [](const Entry& a, const Entry& b) { return a.StartedAt < b.StartedAt; });
  return out;
}

Result<PruneResult> PruneInstances(std::string_view dir_text, bool force, std::string_view prefix) {
  std::string dir(dir_text);
  Result<std::vector<Listed>> listed = ListDir(dir);
  if (!listed) {
    if (listed.error().Is(ErrNotExist)) return PruneResult{};
    return listed.error();
  }
  Machine machine = internal::LocalMachine();
  PruneResult out;
  std::vector<Error> errors;
  for (const std::string& id : InstanceIDs(*listed)) {
    if (!id.starts_with(prefix)) continue;
    std::string base = BasePath(dir, id);
    // An agent that has created its lock file but not yet locked it would be judged stale below,
    // so young files are passed over first.
    if (LockedRecently(base + std::string(internal::kLockSuffix))) continue;
    Judged judged = JudgePrunable(base, machine, force);
    if (!judged.Prunable) continue;
    // The lock goes last: if removal is cut short after the document, the leftover lock still
    // names the instance and a later run can prune it.
    for (std::string_view suffix : {internal::kDocumentSuffix, internal::kTempSuffix, internal::kLockSuffix}) {
      std::string path = base + std::string(suffix);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) errors.push_back(SysError("remove", path, errno));
    }
    out.Pruned.push_back(Pruned{id, judged.Doc.Hostname});
  }
  out.Err = Join(std::move(errors));
  return out;
}

Result<PruneResult> Prune(std::string_view dir) { return PruneInstances(dir, false, ""); }

}  // namespace brinmor::agent::status
