/*
 * Names, checks and loads the files of the status folder for both its writer and its readers. A
 * document passes three gates on its way in: ReadRegularFile accepts only a regular file within
 * the size limit, the JSON decoder must accept the text, and the schema version must not be later
 * than the one known here. Errors keep a missing file apart from an unfit one, through ErrNotExist
 * and ErrUnfit, and ReadDocument relies on that difference.
 */
#include "agent/status/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/util/os_error.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/record/json.h"

namespace brinmor::agent::status::internal {

// For ENOENT the error is rebuilt with the same message around ErrNotExist, so that callers can
// test for a missing file with Is.
Error SysError(std::string_view op, std::string_view path, int errno_value) {
  Error err = common::util::internal::PathError(op, path, errno_value);
  if (errno_value == ENOENT) return Error::Wrap(err.Message(), {Error(ErrNotExist)});
  return err;
}

// The fixed length and an alphabet without '/' or '.' mean that an accepted identifier cannot add
// a path component.
bool ValidInstanceID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Trailing slashes are dropped, but a root folder keeps its own: "/s//" and "x" give "/s/agent-x",
// "/" gives "/agent-x", and an empty dir gives the relative "agent-x".
std::string BasePath(std::string_view dir, std::string_view id) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out += '/';
  out += kFilePrefix;
  out += id;
  return out;
}

namespace {

// Wrapped by the refusals of ReadRegularFile that concern what the file is, not reading it.
inline constexpr Sentinel ErrUnfit{"unfit file"};

// Reads a whole small file through a descriptor that is known to be a regular file.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // O_NOFOLLOW turns a link in the last component into ELOOP. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, before fstat can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Error::Wrap("a symbolic link", {Error(ErrUnfit)});
    return SysError("open", path, errno);
  }
  Defer close_fd([fd] { ::close(fd); });
  struct stat st {};
  // Checked on the descriptor and not on the path, so the file examined is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::Wrap("not a regular file", {Error(ErrUnfit)});
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    // Counts the bytes read instead of relying on st_size, which is 0 for files under /proc.
    // Exactly limit bytes are still accepted.
    if (text.size() + static_cast<size_t>(n) > limit) return Error::Wrap(Sprintf("larger than %d bytes", limit), {Error(ErrUnfit)});
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::string BootID() {
  auto text = ReadRegularFile("/proc/sys/kernel/random/boot_id", 256);
  if (!text) return {};
  return std::string(TrimSpace(*text));
}

Result<Document> ReadDocument(const std::string& path) {
  Result<std::string> text = ReadRegularFile(path, kMaxDocumentSize);
  if (!text) {
    // A failed read is returned as it is, so that a missing file stays recognisable.
    if (!text.error().Is(ErrUnfit)) return text.error();
    return Errorf("%s: not a status file: %w", path, text.error());
  }
  Document doc;
  if (Status st = platform::record::FromJsonText(*text, doc); !st) {
    return Errorf("%s: not a status file: %w", path, st.error());
  }
  // Only a later version is refused; the current one and lower numbers pass.
  if (doc.SchemaVersion > kSchemaVersion) {
    return Errorf("%s: schema version %d is newer than this version reads (%d)", path, doc.SchemaVersion,
                  kSchemaVersion);
  }
  return doc;
}

// The boot identifier still matches after the host was renamed within one boot. Two empty values
// never count as equal.
bool Machine::SameKernel(const Document& doc) const {
  if (!Hostname.empty() && doc.Hostname == Hostname) return true;
  return !BootId.empty() && doc.BootID == BootId;
}

Machine LocalMachine() {
  Machine m;
  // Zero-filled and one byte longer than the size passed on, so the name is terminated even if it
  // was cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0) m.Hostname = name;
  m.BootId = BootID();
  return m;
}

}  // namespace brinmor::agent::status::internal
