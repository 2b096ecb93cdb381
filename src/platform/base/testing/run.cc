#include "platform/base/testing/run.h"

#include <cstdio>

#include "platform/base/testing/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace brinmor::testing {

bool RunErased(asio::awaitable<void> task, Duration limit) {
  asio::io_context ioc;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    ioc.stop();
  });
  ioc.run_for(limit.Chrono());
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
  return out;
}

}  // namespace brinmor::testing
