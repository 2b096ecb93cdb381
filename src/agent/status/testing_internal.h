#pragma once

// Folders, files and a lock-holding child process for the tests of the status folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/testing/temp_dir.h"

extern char** environ;

namespace brinmor::agent::status::testing {

using brinmor::testing::TempDir;

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Moves a file's modification time into the past.
inline void MakeOld(const std::string& path, std::chrono::seconds age) {
  auto then = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Another process holding an exclusive flock on a file (flock(1) running a shell that waits
// for its input to end). Locked() is true once the child reported holding it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string p = path;
    char* argv[] = {const_cast<char*>("flock"), const_cast<char*>("--exclusive"), const_cast<char*>("--nonblock"),
                    p.data(), const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>("echo locked; read line"), nullptr};
    int rc = posix_spawnp(&pid_, "flock", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The child's line is the signal that it holds the lock; end of output means it failed.
    char buf[16] = {};
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    locked_ = n > 0 && std::string(buf, static_cast<size_t>(n)) == "locked\n";
  }
  ~LockHolder() { End(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Locked() const { return locked_; }
  // The child ends without unlocking or removing anything, as an agent that dies.
  void End() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool locked_ = false;
};

}  // namespace brinmor::agent::status::testing
