/*
 * Drives a test coroutine on an event loop of its own, and runs shell commands either on the
 * calling thread or on a helper thread. The limit in force is kept per thread and put back when a
 * run ends, so a run nested in another leaves the outer limit as it was. A coroutine or an
 * off-loop command that outlasts its limit becomes a test failure.
 */
#include "platform/base/testing/run.h"

#include <cstdio>

#include "platform/base/testing/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/defer.h"
#include "platform/base/event.h"

namespace brinmor::testing {

namespace {

thread_local Duration current_run_limit;

}  // namespace

Duration CurrentRunLimit() { return current_run_limit; }

bool RunErased(asio::awaitable<void> task, Duration limit) {
  const Duration outer_limit = current_run_limit;
  current_run_limit = limit;
  Defer restore([&] { current_run_limit = outer_limit; });
  asio::io_context ioc;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    // Ends run_for at once, even when other tasks still have work on the loop that would keep it
    // going until the limit.
    ioc.stop();
  });
  ioc.run_for(limit.Chrono());
  // A coroutine that threw has set done as well, so only a timeout comes here.
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.String();
    ioc.stop();
    return false;
  }
  if (failure) std::rethrow_exception(failure);
  return true;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // The exit status is dropped: a failing command is seen only by its output.
  return out;
}

asio::awaitable<std::string> RunCommandOffLoop(std::string command, Duration limit) {
  auto finished = std::make_shared<Event>();
  auto out = std::make_shared<std::string>();
  std::thread runner([command, finished, out] {
    *out = RunCommand(command);
    finished->Set();
  });
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  Status st = co_await finished->Wait(ctx);
  cancel();
  // Once joined, the thread has finished writing out, after a timeout too; until then this blocks
  // the caller's loop.
  runner.join();
  EXPECT_TRUE(st.has_value()) << "command did not end within " << limit.String() << ": " << command;
  co_return *out;
}

}  // namespace brinmor::testing
