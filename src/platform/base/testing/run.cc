#include "platform/base/testing/run.h"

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

}  // namespace brinmor::testing
