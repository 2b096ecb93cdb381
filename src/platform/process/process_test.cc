#include "platform/process/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::platform::process {
namespace {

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
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Ran ran = RunCoroutine(RunToEnd(c.Cmd));
    ASSERT_TRUE(ran.Status.has_value()) << ran.Status.error().Message();
    EXPECT_EQ(ran.Out, c.Out);
    EXPECT_EQ(ran.Err, c.Err);
    EXPECT_EQ(ran.Status->String(), c.Status);
    EXPECT_EQ(ran.Status->Success(), c.Status == "exit status 0");
  }
}

TEST(ProcessTest, StartFailuresAreReportedByStart) {
  Ran missing = RunCoroutine(RunToEnd(Cmd("/nonexistent/prog", {"prog"})));
  ASSERT_FALSE(missing.Status.has_value());
  EXPECT_EQ(missing.Status.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  Ran bad_dir = RunCoroutine(RunToEnd(Cmd("/bin/pwd", {}, {}, "/nonexistent/dir")));
  EXPECT_FALSE(bad_dir.Status.has_value());
}

TEST(ProcessTest, NoDescriptorOfTheParentLeaksIntoTheChild) {
  // A descriptor without close-on-exec, at a number the child would not open itself.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], 57), 57);
  Ran ran = RunCoroutine(RunToEnd(Cmd("/bin/ls", {"ls", "/proc/self/fd"})));
  ::close(57), ::close(fds[0]), ::close(fds[1]);
  ASSERT_TRUE(ran.Status.has_value());
  EXPECT_THAT(ran.Out, ::testing::StartsWith("0\n1\n2\n"));
  EXPECT_THAT(ran.Out, ::testing::Not(::testing::HasSubstr("57")));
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

}  // namespace
}  // namespace brinmor::platform::process
