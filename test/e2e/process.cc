/*
 * Runs a child program to completion and hands back its exit code and both output streams as
 * strings. The caller's environment is copied into a map, the overrides are applied, and the
 * result is flattened into the null-terminated arrays that posix_spawn takes. The child writes to
 * two temporary files, which are read and removed once it has been reaped, so the output is
 * complete when it is returned. A polling loop enforces the time limit.
 */
#include "test/e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brinmor::e2e {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken in a second pass, once env_strings has stopped growing: a reallocation
  // during push_back would move the strings and leave earlier pointers dangling. The same holds
  // for argv below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Output goes to files, so a chatty child never blocks on a full pipe.
  static std::atomic<int> runs{0};
  // The process id separates test binaries running side by side and the counter separates runs
  // within one: the first run of process 4242 writes e2e-4242-0.out, the next e2e-4242-1.out.
  std::string base = (std::filesystem::temp_directory_path() /
                      ("e2e-" + std::to_string(::getpid()) + "-" + std::to_string(runs++)))
                         .string();
  std::string out_path = base + ".out", err_path = base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProcessResult result;
  // The path is used as given, without a PATH search, and a failure comes back as the return
  // value, which ends up in Err.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.Err = "spawn failed: " + std::to_string(rc);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Marks the kill, so that the status is not decoded below and ExitCode keeps its initial -1.
      // A child ended by another signal also keeps -1, because WIFEXITED is false for it.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != -1 && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  result.Out = ReadAll(out_path);
  result.Err = ReadAll(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

}  // namespace brinmor::e2e
