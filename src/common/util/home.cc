/*
 * Finds the current user's home folder from the environment or, failing that, by running helper
 * programs. Output does the process work for both helpers: it spawns the program with a pipe on
 * stdout, reads to the end and then reaps the child. A getent that is missing or prints too few
 * fields leads on to the shell, while any other getent failure ends the search.
 */
#include "common/util/home.h"

#include "platform/base/strings.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/defer.h"
#include "platform/base/format.h"

extern char** environ;

namespace brinmor::common::util {
namespace {

// Lets FindHomeDir tell a program that is not installed from one that ran and failed.
inline constexpr Sentinel ErrExecutableNotFound{"executable file not found in $PATH"};

// Runs a program (looked up in PATH) with the given arguments, stdin and stderr on /dev/null,
// and returns what it wrote to stdout. Arguments are passed as a vector, never through a shell.
Result<std::string> Output(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the duplicate made for its stdout
  // does not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(Sprintf("pipe: %s", std::strerror(errno)));
  Defer close_read([&] { ::close(fds[0]); });
  // Early returns close the write end through the guard; once it has been closed by hand, this
  // flag prevents a second close of the same number.
  bool write_open = true;
  Defer close_write([&] {
    if (write_open) ::close(fds[1]);
  });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Defer destroy_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  // The pointers refer into args, which outlives the spawn. args must hold at least the program
  // name, since args[0] is used below.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  if (rc == ENOENT) return Errorf("exec: %q: %w", args[0], ErrExecutableNotFound);
  if (rc != 0) return Error(Sprintf("fork/exec %s: %s", args[0], std::strerror(rc)));
  ::close(fds[1]);
  // While the parent held its write end, read could never report end of file and the loop below
  // would hang.
  write_open = false;

  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe would never exit if the parent
  // waited first.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(Sprintf("wait: %s", std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Error(Sprintf("exit status %d", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error(Sprintf("signal: %s", ::strsignal(WTERMSIG(status))));
  return out;
}

}  // namespace

namespace internal {

Result<std::string> FindHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);

  auto passwd = Output({"getent", "passwd", std::to_string(::getuid())});
  if (passwd.has_value()) {
    // name:password:uid:gid:gecos:home:shell
    std::string_view entry = TrimSpace(*passwd);
    if (!entry.empty()) {
      std::vector<std::string_view> fields;
      // Empty fields are kept, so "u:x:1:1::/from/getent:/bin/sh" has an empty fields[4] and the
      // home folder in fields[5].
      for (size_t start = 0; fields.size() < 6;) {
        const size_t colon = entry.find(':', start);
        fields.push_back(entry.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      if (fields.size() > 5) return std::string(fields[5]);
    }
  } else if (!passwd.error().Is(ErrExecutableNotFound)) {
    return passwd.error();
  }

  // The fixed fallback command of the user's shell; nothing from outside goes into it.
  BRINMOR_TRY_ASSIGN(std::string out, Output({"sh", "-c", "cd && pwd"}));
  std::string_view dir = TrimSpace(out);
  if (dir.empty()) return Error("blank output when reading home directory");
  return std::string(dir);
}

}  // namespace internal

Result<std::string> HomeDir() {
  // A local static is initialised once even with concurrent first callers, and later changes to
  // $HOME go unseen.
  static const Result<std::string> home = internal::FindHomeDir();
  return home;
}

}  // namespace brinmor::common::util
