#include "platform/process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/process/stats.h"

namespace brinmor::platform::process {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

Command Cmd(std::string path, std::vector<std::string> args, std::vector<std::string> env = {}, std::string dir = {}) {
  Command c;
  c.Path = std::move(path);
  c.Args = std::move(args);
  c.Env = std::move(env);
  c.Dir = std::move(dir);
  return c;
}

struct Ran {
  std::string Out;
  std::string Err;
  Result<ExitStatus> Status = Error("not run");
};

asio::awaitable<Ran> RunToEnd(Command cmd) {
  auto ran = std::make_shared<Ran>();
  cmd.Stdout = [ran](std::string_view s) { ran->Out += s; };
  cmd.Stderr = [ran](std::string_view s) { ran->Err += s; };
  auto p = Start(co_await asio::this_coro::executor, cmd);
  if (!p) {
    ran->Status = p.error();
    co_return *ran;
  }
  ran->Status = co_await (*p)->Wait(Background());
  co_return *ran;
}

TEST(ProcessTest, RunsAnArgumentVectorWithExactlyItsEnvironment) {
  struct Case {
    std::string Name;
    Command Cmd;
    std::string Out;
    std::string Err;
    std::string Status;
  };
  Case cases[] = {
      // One argument with spaces and shell characters stays one argument.
      {"argv", Cmd("/bin/echo", {"echo", "a  b; $(x) *"}), "a  b; $(x) *\n", "", "exit status 0"},
      {"environment", Cmd("/usr/bin/env", {"env"}, {"A=1", "B=two words"}), "A=1\nB=two words\n", "",
       "exit status 0"},
      {"empty environment", Cmd("/usr/bin/env", {"env"}), "", "", "exit status 0"},
      {"working directory", Cmd("/bin/pwd", {"pwd"}, {}, "/"), "/\n", "", "exit status 0"},
      {"standard input is empty", Cmd("/bin/cat", {"cat"}), "", "", "exit status 0"},
      {"exit code and standard error",
       Cmd("/bin/sh", {"sh", "-c", "echo oops >&2; exit 3"}),
       "",
       "oops\n",
       "exit status 3"},
      {"signal", Cmd("/bin/sh", {"sh", "-c", "kill -TERM $$"}), "", "", "signal: terminated"},
  };
  // posix_spawn, and fork for a parent-death signal: both set the child up alike.
  for (int death_signal : {0, SIGKILL})
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name + (death_signal != 0 ? " (fork)" : ""));
    c.Cmd.ParentDeathSignal = death_signal;
    Ran ran = RunCoroutine(RunToEnd(c.Cmd));
    ASSERT_TRUE(ran.Status.has_value()) << ran.Status.error().Message();
    EXPECT_EQ(ran.Out, c.Out);
    EXPECT_EQ(ran.Err, c.Err);
    EXPECT_EQ(ran.Status->String(), c.Status);
    EXPECT_EQ(ran.Status->Success(), c.Status == "exit status 0");
  }
}

TEST(ProcessTest, StartFailuresAreReportedByStart) {
  for (int death_signal : {0, SIGKILL}) {
    SCOPED_TRACE(death_signal);
    Command missing_cmd = Cmd("/nonexistent/prog", {"prog"});
    missing_cmd.ParentDeathSignal = death_signal;
    Ran missing = RunCoroutine(RunToEnd(missing_cmd));
    ASSERT_FALSE(missing.Status.has_value());
    EXPECT_EQ(missing.Status.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
    Command bad_dir_cmd = Cmd("/bin/pwd", {}, {}, "/nonexistent/dir");
    bad_dir_cmd.ParentDeathSignal = death_signal;
    Ran bad_dir = RunCoroutine(RunToEnd(bad_dir_cmd));
    EXPECT_FALSE(bad_dir.Status.has_value());
  }
}

TEST(ProcessTest, NoDescriptorOfTheParentLeaksIntoTheChild) {
  // A descriptor without close-on-exec, at a number the child would not open itself.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], 57), 57);
  Command ls = Cmd("/bin/ls", {"ls", "/proc/self/fd"});
  Ran spawned = RunCoroutine(RunToEnd(ls));
  ls.ParentDeathSignal = SIGKILL;
  Ran forked = RunCoroutine(RunToEnd(ls));
  ::close(57), ::close(fds[0]), ::close(fds[1]);
  for (const Ran& ran : {spawned, forked}) {
    ASSERT_TRUE(ran.Status.has_value());
    EXPECT_EQ(ran.Out, "0\n1\n2\n3\n");  // 3: the directory ls reads
  }
}

// The program runs from the descriptor that was opened, even after another file has taken its
// name, and the descriptor does not reach the program.
TEST(ProcessTest, AProgramDescriptorRunsTheOpenedFile) {
  brinmor::testing::TempDir dir;
  const std::string prog = dir.File("prog");
  std::filesystem::copy_file("/bin/ls", prog);
  std::filesystem::copy_file("/bin/false", dir.File("prog.new"));
  const int fd = ::open(prog.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  std::filesystem::rename(dir.File("prog.new"), prog);
  for (int death_signal : {0, SIGKILL}) {
    SCOPED_TRACE(death_signal);
    Command cmd = Cmd(prog, {"ls", "/proc/self/fd"});
    cmd.ExecutableFd = fd;
    cmd.ParentDeathSignal = death_signal;
    Ran ran = RunCoroutine(RunToEnd(cmd));
    ASSERT_TRUE(ran.Status.has_value()) << ran.Status.error().Message();
    EXPECT_EQ(ran.Status->String(), "exit status 0");
    EXPECT_EQ(ran.Out, "0\n1\n2\n3\n");  // 3: the directory ls reads
  }
  // The path alone runs what is there now.
  Ran by_path = RunCoroutine(RunToEnd(Cmd(prog, {"prog"})));
  ASSERT_TRUE(by_path.Status.has_value());
  EXPECT_EQ(by_path.Status->String(), "exit status 1");
  ::close(fd);
}

TEST(ProcessTest, AProgramDescriptorThatCannotRunFailsTheStart) {
  brinmor::testing::TempDir dir;
  const std::string data = dir.Write("data", "not a program\n", 0700);
  const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  struct Case {
    std::string Name;
    int Fd;
    std::string Message;
  };
  const Case cases[] = {
      {"not a program", fd, "fork/exec " + data + ": exec format error"},
      {"closed descriptor", 1000, "fork/exec " + data + ": bad file descriptor"},
      {"a standard descriptor", 1, "fork/exec " + data + ": bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Command cmd = Cmd(data, {"data"});
    cmd.ExecutableFd = c.Fd;
    Ran ran = RunCoroutine(RunToEnd(cmd));
    ASSERT_FALSE(ran.Status.has_value());
    EXPECT_EQ(ran.Status.error().Message(), c.Message);
  }
  ::close(fd);
}

// Other work on the loop: it goes once round the loop, so it ends only if the loop is free.
asio::awaitable<void> Tick(std::shared_ptr<bool> ticked) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  *ticked = true;
}

// While the child runs, the loop goes on serving other work; a wait whose context ends leaves
// the process running, and a later wait reaps it.
BRINMOR_CO_TEST(ProcessTest, WaitDoesNotHoldTheLoop) {
  auto ex = co_await asio::this_coro::executor;
  auto p = Start(ex, Cmd("/bin/sleep", {"sleep", "30"}));
  BRINMOR_CO_ASSERT_OK(p);
  auto ticked = std::make_shared<bool>(false);
  TaskGroup others(ex);
  others.Spawn(Tick(ticked));
  auto [ctx, cancel] = WithTimeout(Background(), 100 * Millisecond);
  auto first = co_await (*p)->Wait(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!first.has_value());
  EXPECT_TRUE(first.error().Is(ErrDeadlineExceeded)) << first.error().Message();
  EXPECT_TRUE(*ticked);
  EXPECT_TRUE((*p)->Signal(SIGKILL).has_value());
  auto second = co_await (*p)->Wait(Background());
  BRINMOR_CO_ASSERT_OK(second);
  EXPECT_EQ(second->String(), "signal: killed");
  EXPECT_FALSE((*p)->Signal(SIGKILL).has_value());  // reaped: its id may be someone else's now
}

// A child that leads its own group takes its children down with it when the group is killed:
// the wait ends only once the grandchild, which holds standard output open, is gone too. Both
// ways of starting (posix_spawn, and fork for the parent-death signal) set the group up.
BRINMOR_CO_TEST(ProcessTest, AKillOfTheGroupReachesTheGrandchildren) {
  auto ex = co_await asio::this_coro::executor;
  for (int death_signal : {0, SIGKILL}) {
    SCOPED_TRACE(death_signal);
    Command cmd = Cmd("/bin/sh", {"sh", "-c", "trap '' INT; sleep 30 & echo $!; wait"});
    cmd.NewProcessGroup = true;
    cmd.ParentDeathSignal = death_signal;
    auto out = std::make_shared<Event>();
    auto text = std::make_shared<std::string>();
    cmd.Stdout = [out, text](std::string_view s) {
      *text += s;
      if (text->find('\n') != std::string::npos) out->Set();
    };
    auto p = Start(ex, cmd);
    BRINMOR_CO_ASSERT_OK(p);
    BRINMOR_CO_ASSERT_OK(co_await out->Wait(Background()));  // the grandchild runs
    const int grandchild = std::stoi(*text);
    EXPECT_EQ(::getpgid(grandchild), (*p)->Pid());
    BRINMOR_CO_ASSERT_OK((*p)->SignalGroup(SIGKILL));
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    auto status = co_await (*p)->Wait(ctx);
    cancel();
    BRINMOR_CO_ASSERT_OK(status);
    EXPECT_EQ(status->String(), "signal: killed");
    EXPECT_FALSE((*p)->SignalGroup(SIGKILL).has_value());  // reaped and its outputs closed
  }
}

TEST(ProcessTest, WithoutANewGroupTheChildSharesOurs) {
  Ran ran = RunCoroutine(RunToEnd(Cmd("/bin/sh", {"sh", "-c", "ps -o pgid= -p $$"})));
  ASSERT_TRUE(ran.Status.has_value());
  EXPECT_EQ(std::stoi(ran.Out), ::getpgrp());
}

// The child of a thread that ends gets its parent-death signal.
TEST(ProcessTest, TheParentDeathSignalFollowsTheStartingThread) {
  auto ioc = std::make_unique<asio::io_context>(1);
  std::unique_ptr<Process> process;
  std::thread starter([&] {
    Command cmd = Cmd("/bin/sleep", {"sleep", "30"});
    cmd.ParentDeathSignal = SIGKILL;
    auto p = Start(ioc->get_executor(), cmd);
    if (p) process = std::move(*p);
  });
  starter.join();
  ASSERT_NE(process, nullptr);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process->Pid(), 0));
  ASSERT_GE(pidfd, 0);
  pollfd fd{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 10000), 1) << "the child outlived the thread that started it";
  siginfo_t info{};
  ASSERT_EQ(::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
  ::close(pidfd);
  process.reset();
  ioc.reset();
}

TEST(ProcessTest, ReadProcessInfoOfARunningProcess) {
  auto info = ReadProcessInfo(::getpid());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->State, "running");  // this thread reads it
  EXPECT_GT(info->ResidentBytes, 1024u * 1024u);
  EXPECT_LE(info->StartTime, std::chrono::system_clock::now());
  EXPECT_GT(info->StartTime, std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_FALSE(ReadProcessInfo(0x7ffffff0).has_value());
}

}  // namespace
}  // namespace brinmor::platform::process
