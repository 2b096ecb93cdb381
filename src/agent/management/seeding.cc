/*
 * Gives an agent that has no accounts its first sign-in. SeedAdminPassword drives the rest: it
 * asks whether the environment wants a seed, stops if the store has users, resolves a password,
 * delivers a generated one and only then sets it in the store. That order means a generated
 * password that cannot be written to its file creates no account. The environment and the random
 * source come in through SeedOptions, with the process's own as fallback, and errors gain context
 * on their way up.
 */
#include "agent/management/seeding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "common/util/os_error.h"
#include "platform/base/defer.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::agent::management {

using common::util::internal::PathError;

namespace {

// Six words of about 12.9 bits each: some 77 bits, and still typeable.
constexpr size_t kGeneratedPasswordWords = 6;

// The result may refer into options, so it must not outlive them; the fallback is static because a
// reference to it leaves the function.
const GetenvFunc& EnvOrProcess(const SeedOptions& options) {
  static const GetenvFunc process = &ProcessGetenv;
  return options.Getenv ? options.Getenv : process;
}

// At most kMaxAdminPasswordFileBytes of the file.
Result<std::string> ReadAdminPasswordFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Defer close_fd([fd] { ::close(fd); });
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (got == 0) return content;
    content.append(buf, static_cast<size_t>(got));
    // Checked after each append, so an endless source ends in an error instead of filling memory.
    // Exactly 65536 bytes still pass; one more is refused.
    if (content.size() > kMaxAdminPasswordFileBytes)
      return Errorf("%s is larger than %d bytes", path, kMaxAdminPasswordFileBytes);
  }
}

// content replaces path through a temporary file beside it (made 0600, so the password is never
// readable by others, not even for a moment) and a rename; a failure leaves no temporary file.
Status WriteSecretFile(const std::string& path, std::string_view content) {
  // Comes first because mkostemp does not create missing folders.
  BRINMOR_TRY(MakePrivateFolders(FolderOf(path)));
  // ".<name>.XXXXXX" beside the file: the same file system, so the rename is atomic.
  const size_t slash = path.rfind('/');
  // "/data/admin-password" becomes "/data/.admin-password.XXXXXX"; a bare "admin-password" becomes
  // ".admin-password.XXXXXX" in the working folder.
  std::string tmp = slash == std::string::npos ? "." + path : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
  tmp += ".XXXXXX";
  // Replaces the X's inside tmp, so from here on tmp names the real file for the errors, the
  // unlink and the rename.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", tmp, errno);
  bool open = true;
  Defer cleanup([&] {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
  });
  // The umask can take bits from the mode mkostemp asks for; this makes it exactly 0600.
  if (::fchmod(fd, 0600) != 0) return PathError("chmod", tmp, errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", tmp, errno);
    }
    // A write may take only part of the content; the loop goes on with what is left.
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Before the rename, or a crash could leave the final name on a file whose content never reached
  // the disk.
  if (::fsync(fd) != 0) return PathError("fsync", tmp, errno);
  // Cleared before the close, not after: if close fails, cleanup must not close the same number
  // again, which may by then belong to another thread's file.
  open = false;
  if (::close(fd) != 0) return PathError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return PathError("rename", tmp, errno);
  // After the rename the temporary name is gone, so there is nothing left to unlink.
  cleanup.Dismiss();
  return Ok();
}

}  // namespace

std::string ProcessGetenv(std::string_view name) {
  // The copy supplies the terminating NUL that a string_view need not have.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

bool AdminPasswordSeedRequested() { return AdminPasswordSeedRequested(&ProcessGetenv); }

bool AdminPasswordSeedRequested(const GetenvFunc& getenv) {
  return !getenv(kAdminPasswordEnv).empty() || !getenv(kAdminPasswordFileEnv).empty() ||
         getenv(kAdminPasswordGenerateEnv) == "true";
}

// A terminal, not any character device: with standard output sent to /dev/null the password
// would be shown to nobody and no file written, and the account's password lost.
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

Status SeedAdminPasswordIfRequested(LiveStore& store, const SeedOptions& options) {
  return SeedAdminPassword(store, std::cout, StdoutIsTerminal(), options);
}

Status SeedAdminPassword(LiveStore& store, std::ostream& out, bool terminal, const SeedOptions& options) {
  if (!AdminPasswordSeedRequested(EnvOrProcess(options))) return Ok();
  // Before anything can fail: an agent that has its accounts starts whatever the environment says.
  if (store.HasUsers()) return Ok();
  Result<ResolvedAdminPassword> resolved = ResolveAdminPassword(options);
  if (!resolved) return Errorf("admin password seeding: %w", resolved.error());
  std::vector<std::string> notice;
  std::string written;
  if (resolved->Generated) {
    Result<std::vector<std::string>> lines = DeliverGeneratedPassword(store, resolved->Password, terminal);
    if (!lines) return Errorf("admin password seeding: %w", lines.error());
    notice = std::move(*lines);
    // Remembered only when a file was really written, so that the rollback below removes nothing
    // else.
    if (!terminal) written = GeneratedPasswordPath(store);
  }
  if (Status set = store.SetPassword(kSeededAdminUser, resolved->Password); !set) {
    // The file would hold a password of no account, and the next start writes a new one.
    if (!written.empty()) ::unlink(written.c_str());
    return Errorf("admin password seeding: %w", set.error());
  }
  // Last, so a terminal never shows a password that SetPassword refused.
  if (resolved->Generated) PrintFirstRunNotice(out, notice);
  return Ok();
}

Result<ResolvedAdminPassword> ResolveAdminPassword(const SeedOptions& options) {
  const GetenvFunc& getenv = EnvOrProcess(options);
  const std::string password = getenv(kAdminPasswordEnv);
  const std::string file = getenv(kAdminPasswordFileEnv);
  // Two explicit sources are an error rather than a matter of precedence; the generate variable is
  // no part of the conflict and yields to either.
  if (!password.empty() && !file.empty())
    return Errorf("%s and %s are both set - set only one", kAdminPasswordEnv, kAdminPasswordFileEnv);
  // Taken as it is, blanks included, unlike the content of a file.
  if (!password.empty()) return ResolvedAdminPassword{password, false};
  if (!file.empty()) {
    Result<std::string> content = ReadAdminPasswordFile(file);
    if (!content) return Errorf("could not read %s: %w", kAdminPasswordFileEnv, content.error());
    // A view into content, hence the copy into a string on return.
    const std::string_view trimmed = TrimSpace(*content);
    if (trimmed.empty()) return Errorf("%s (%s) is empty", kAdminPasswordFileEnv, file);
    return ResolvedAdminPassword{std::string(trimmed), false};
  }
  // Reached whenever neither source is given, without looking at the generate variable. A caller
  // that must not generate checks AdminPasswordSeedRequested first, as SeedAdminPassword does.
  const platform::diceware::RandomBytesFunc random =
      options.Random ? options.Random : platform::diceware::RandomBytesFunc(&platform::diceware::CryptoRandomBytes);
  Result<std::string> phrase = platform::diceware::Phrase(kGeneratedPasswordWords, "-", random);
  if (!phrase) return Errorf("could not generate admin password: %w", phrase.error());
  return ResolvedAdminPassword{std::move(*phrase), true};
}

Result<std::vector<std::string>> DeliverGeneratedPassword(const LiveStore& store, std::string_view password,
                                                          bool terminal) {
  const std::string own_instead =
      Sprintf("Set %s (or %s) to provide your own instead.", kAdminPasswordEnv, kAdminPasswordFileEnv);
  if (terminal) {
    return std::vector<std::string>{
        Sprintf("Generated an admin password for user %q - it will not be shown again:", kSeededAdminUser),
        std::string(password), own_instead};
  }
  const std::string path = GeneratedPasswordPath(store);
  // The line feed belongs to the file only; the account gets the password without it.
  if (Status wrote = WriteSecretFile(path, std::string(password) + "\n"); !wrote) {
    return Errorf("could not write the generated password to %s (set %s or %s instead): %w", path,
                  kAdminPasswordEnv, kAdminPasswordFileEnv, wrote.error());
  }
  return std::vector<std::string>{
      Sprintf("Generated an admin password for user %q and wrote it to %s.", kSeededAdminUser, path),
      "Read it, then delete the file: it is not written again.", own_instead};
}

std::string GeneratedPasswordPath(const LiveStore& store) {
  std::string dir = FolderOf(store.Path());
  // A folder that already ends in a slash, such as "/", gets no second one.
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(kGeneratedPasswordFile);
}

void PrintFirstRunNotice(std::ostream& out, std::span<const std::string> lines) {
  out << "==== first run ====\n";
  for (const std::string& line : lines) out << line << '\n';
  out << "==== first run ====\n";
  out.flush();
}

}  // namespace brinmor::agent::management
