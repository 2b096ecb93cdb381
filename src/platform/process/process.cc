#include "platform/process/process.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace brinmor::platform::process {

namespace {

using Descriptor = asio::posix::stream_descriptor;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// strerror and strsignal texts with a lower-case first letter, as messages are written.
std::string Lower(const char* text) {
  std::string s = text != nullptr ? text : "unknown";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A pipe whose ends are closed on exec; the child's end is duplicated onto 1 or 2.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

struct State {
  explicit State(const asio::any_io_executor& ex) : pidfd(ex), out(ex), err(ex) {}
  Descriptor pidfd;
  Descriptor out;
  Descriptor err;
  pid_t pid = -1;
  bool reaped = false;
  ExitStatus status;
  Event out_done;
  Event err_done;
};

// Reads standard error (or output) to its end; the state keeps the descriptor alive.
asio::awaitable<void> ReadOutput(std::shared_ptr<State> state, bool standard_error, OutputFunc fn) {
  Descriptor* from = standard_error ? &state->err : &state->out;
  Event* done = standard_error ? &state->err_done : &state->out_done;
  std::array<char, 32 * 1024> buf;
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) fn(std::string_view(buf.data(), n));
    if (ec) break;
  }
  from->close();
  done->Set();
}

class ProcessImpl final : public Process {
 public:
  ProcessImpl(std::shared_ptr<State> state, asio::any_io_executor ex) : state_(std::move(state)), tasks_(std::move(ex)) {}

  ~ProcessImpl() override {
    tasks_.Cancel();
    if (state_->reaped || !state_->pidfd.is_open()) return;
    // Killed, then reaped by a thread of its own: the reap waits for the kernel, which an
    // event loop must not.
    int fd = state_->pidfd.release();
    PidfdSendSignal(fd, SIGKILL);
    std::thread([fd] {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), fd, &info, WEXITED);
      ::close(fd);
    }).detach();
  }

  void StartReaders(OutputFunc out, OutputFunc err) {
    tasks_.Spawn(ReadOutput(state_, false, std::move(out)));
    tasks_.Spawn(ReadOutput(state_, true, std::move(err)));
  }

  int Pid() const override { return state_->pid; }

  asio::awaitable<Result<ExitStatus>> Wait(Context ctx) override {
    std::shared_ptr<State> st = state_;
    while (!st->reaped) {
      if (Error e = ctx.Err()) co_return e;
      auto reg = ctx.OnDone([st] { asio::post(st->pidfd.get_executor(), [st] { st->pidfd.cancel(); }); });
      boost::system::error_code ec;
      co_await st->pidfd.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (Error e = ctx.Err()) co_return e;
      if (ec) co_return Errorf("wait: %s", ec.message());
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), st->pidfd.native_handle(), &info, WEXITED | WNOHANG) != 0) {
        co_return Errorf("wait: %s", Lower(std::strerror(errno)));
      }
      if (info.si_pid == 0) continue;  // readable before the state changed: wait again
      st->reaped = true;
      if (info.si_code == CLD_EXITED) {
        st->status.Code = info.si_status;
      } else {
        st->status.Code = -1;
        st->status.Signal = info.si_status;
      }
      st->pidfd.close();
    }
    BRINMOR_CO_TRY(co_await st->out_done.Wait(ctx));
    BRINMOR_CO_TRY(co_await st->err_done.Wait(ctx));
    co_return st->status;
  }

  Status Signal(int signal) override {
    if (state_->reaped || !state_->pidfd.is_open()) return Error("process already finished");
    if (PidfdSendSignal(state_->pidfd.native_handle(), signal) != 0) {
      return Errorf("signal: %s", Lower(std::strerror(errno)));
    }
    return Ok();
  }

  Status SignalGroup(int signal) override {
    const bool outputs_open = !state_->out_done.IsSet() || !state_->err_done.IsSet();
    if (state_->pid <= 0 || (state_->reaped && !outputs_open)) return Error("process already finished");
    if (::kill(-state_->pid, signal) != 0) return Errorf("signal group: %s", Lower(std::strerror(errno)));
    return Ok();
  }

 private:
  std::shared_ptr<State> state_;
  TaskGroup tasks_;  // the output readers
};

// The vectors that posix_spawn takes, pointing into the strings.
std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A start through fork for what posix_spawn cannot set up: the parent-death signal, and running
// a program from a descriptor. The child
// runs system calls only (no allocation, no lock) until it executes the program; a failure
// before that comes back as an errno through a pipe that the exec closes. Returns 0 or the errno.
int ForkExec(const Command& command, int out_write, int err_write, char* const* argv, char* const* envp, pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const char* path = command.Path.c_str();
  const char* dir = command.Dir.empty() ? nullptr : command.Dir.c_str();
  const bool new_group = command.NewProcessGroup;
  const int death_signal = command.ParentDeathSignal;
  const int exe_fd = command.ExecutableFd;
  // Every signal stays blocked in the child until its dispositions are reset: a signal sent
  // before that would otherwise run one of our handlers there, and be lost.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t child = ::fork();
  if (child != 0) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) {
    int code = errno;
    ::close(report[0]), ::close(report[1]);
    return code;
  }
  if (child == 0) {
    auto fail = [&report](int code) {
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    if (new_group && ::setpgid(0, 0) != 0) fail(errno);
    if (death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
      // The starter may have ended before the signal was set: then nobody is left to ask for it.
      if (::getppid() != parent) ::_exit(127);
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(errno);
    if (::dup2(null, 0) < 0 || ::dup2(out_write, 1) < 0 || ::dup2(err_write, 2) < 0) fail(errno);
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    // Nothing of this process leaks into the child; the report pipe closes with the exec.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (exe_fd >= 0) {
      // The descriptor is close-on-exec by now, which the kernel allows for a program it loads
      // itself: the program does not inherit it.
      ::syscall(SYS_execveat, exe_fd, "", argv, envp, AT_EMPTY_PATH);
    } else {
      ::execve(path, argv, envp);
    }
    fail(errno);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(child, nullptr, 0);  // it has already called _exit
    return code;
  }
  *pid = child;
  return 0;
}

}  // namespace

std::string ExitStatus::String() const {
  if (Signal != 0) return "signal: " + Lower(::strsignal(Signal));
  return Sprintf("exit status %d", Code);
}

Result<std::unique_ptr<Process>> Start(asio::any_io_executor executor, const Command& command) {
  auto fail = [&command](int code) { return Errorf("fork/exec %s: %s", command.Path, Lower(std::strerror(code))); };
  // The child's standard descriptors are replaced before it executes: a program descriptor among
  // them would be gone by then.
  if (command.ExecutableFd >= 0 && command.ExecutableFd <= 2) return fail(EBADF);
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and every signal at its default, whatever the
  // loops of this process have set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (!command.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.Dir.c_str());
  // Nothing of this process leaks into the child, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The pointers point into these strings, which must outlive the spawn.
  const std::vector<std::string> just_path{command.Path};
  std::vector<char*> argv = CArray(command.Args.empty() ? just_path : command.Args);
  std::vector<char*> envp = CArray(command.Env);
  pid_t pid = -1;
  int rc = command.ParentDeathSignal != 0 || command.ExecutableFd >= 0
               ? ForkExec(command, out.write, err.write, argv.data(), envp.data(), &pid)
               : ::posix_spawn(&pid, command.Path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;

  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return Errorf("pidfd_open: %s", Lower(std::strerror(code)));
  }
  auto state = std::make_shared<State>(executor);
  state->pid = pid;
  state->pidfd.assign(pidfd);
  state->out.assign(out.read), out.read = -1;
  state->err.assign(err.read), err.read = -1;
  OutputFunc discard = [](std::string_view) {};
  auto process = std::make_unique<ProcessImpl>(state, executor);
  process->StartReaders(command.Stdout ? command.Stdout : discard, command.Stderr ? command.Stderr : discard);
  return std::unique_ptr<Process>(std::move(process));
}

}  // namespace brinmor::platform::process
