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
  std::string out;
  std::string err;
  Result<ExitStatus> status = Error("not run");
};

asio::awaitable<Ran> RunToEnd(Command cmd) {
  auto ran = std::make_shared<Ran>();
  cmd.Stdout = [ran](std::string_view s) { ran->out += s; };
  cmd.Stderr = [ran](std::string_view s) { ran->err += s; };
  auto p = Start(co_await asio::this_coro::executor, cmd);
  if (!p) {
    ran->status = p.error();
    co_return *ran;
  }
  ran->status = co_await (*p)->Wait(Background());
  co_return *ran;
}

TEST(ProcessTest, RunsAnArgumentVectorWithExactlyItsEnvironment) {
  struct Case {
    std::string name;
    Command cmd;
    std::string out;
    std::string err;
    std::string status;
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
    SCOPED_TRACE(c.name);
    Ran ran = RunCoroutine(RunToEnd(c.cmd));
    ASSERT_TRUE(ran.status.has_value()) << ran.status.error().Message();
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(ran.status->String(), c.status);
    EXPECT_EQ(ran.status->Success(), c.status == "exit status 0");
  }
}

TEST(ProcessTest, StartFailuresAreReportedByStart) {
  Ran missing = RunCoroutine(RunToEnd(Cmd("/nonexistent/prog", {"prog"})));
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  Ran bad_dir = RunCoroutine(RunToEnd(Cmd("/bin/pwd", {}, {}, "/nonexistent/dir")));
  EXPECT_FALSE(bad_dir.status.has_value());
}

TEST(ProcessTest, NoDescriptorOfTheParentLeaksIntoTheChild) {
  // A descriptor without close-on-exec, at a number the child would not open itself.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], 57), 57);
  Ran ran = RunCoroutine(RunToEnd(Cmd("/bin/ls", {"ls", "/proc/self/fd"})));
  ::close(57), ::close(fds[0]), ::close(fds[1]);
  ASSERT_TRUE(ran.status.has_value());
  EXPECT_THAT(ran.out, ::testing::StartsWith("0\n1\n2\n"));
  EXPECT_THAT(ran.out, ::testing::Not(::testing::HasSubstr("57")));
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
