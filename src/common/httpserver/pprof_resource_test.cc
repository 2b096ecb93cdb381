/*
 * Exercises the profiling routes through a running server with debugging on, so the mounting at
 * "/debug" is covered along with the handlers. Cases with fixed answers are in a table; the
 * command line, symbol and CPU profile answers depend on the process and are checked one by one.
 * The heap route is left out, as its answer depends on the allocator in use.
 */
#include "common/httpserver/pprof_resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gperftools/profiler.h>

#include <nlohmann/json.hpp>

#include "common/httpserver/testing/server.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::common::httpserver::pprof {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace brinmor::common::httpserver::testing;  // NOLINT: the server test helpers

BRINMOR_CO_TEST(ProfilingTest, Routes) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto s = NewServer(Config{.EnableDebug = true});
  auto run = co_await Start(tasks, s);
  BRINMOR_CO_ASSERT_OK(run);
  struct Case {
    std::string Path;
    int Status;
    std::string Contains;
  };
  // The request for 60 seconds returns at once, because the duration is refused before profiling
  // begins.
  std::vector<Case> cases = {
      {"/debug/", 200, "href=\"profile?seconds=30\""},
      // Without the slash the links keep the mount point.
      {"/debug", 200, "href=\"debug/profile?seconds=30\""},
      {"/debug/anything/else", 200, "Not available on this platform"},
      {"/debug/goroutine", 404, "Unknown profile\n"},
      {"/debug/threadcreate", 404, "Unknown profile\n"},
      {"/debug/block", 404, "Unknown profile\n"},
      {"/debug/mutex", 404, "Unknown profile\n"},
      {"/debug/trace", 404, "Unknown profile\n"},
      {"/debug/symbol", 200, "num_symbols: 1\n"},
      {"/debug/profile?seconds=60", 400, "profile duration exceeds server's WriteTimeout\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto got = co_await Fetch("GET", run->Url + c.Path);
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, c.Status);
    EXPECT_THAT(got->Body, HasSubstr(c.Contains));
  }
  auto cmdline = co_await Fetch("GET", run->Url + "/debug/cmdline");
  BRINMOR_CO_ASSERT_OK(cmdline);
  // Expects the test binary's own name to contain "common_test"; renaming the binary breaks this
  // check.
  EXPECT_THAT(cmdline->Body, HasSubstr("common_test"));
  // The NUL that ends the last argument must have been removed.
  EXPECT_NE(cmdline->Body.back(), '\0');

  // An exported function's address is named.
  std::string address = Sprintf("%#x", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&ProfilerStart)));
  // The address is formatted with "%#x", as the handler does, so the reply can be compared as
  // exact text. It is the function's first byte, and the linker finds its name because a library
  // exports it.
  auto symbol = co_await Fetch("POST", run->Url + "/debug/symbol", {}, address);
  BRINMOR_CO_ASSERT_OK(symbol);
  EXPECT_EQ(symbol->Body, "num_symbols: 1\n" + address + " ProfilerStart\n");

  // A one-second CPU profile in the profiler's binary format, whose header is five words that
  // start with a zero word.
  auto profile = co_await Fetch("GET", run->Url + "/debug/profile?seconds=1");
  BRINMOR_CO_ASSERT_OK(profile);
  EXPECT_EQ(profile->Status, 200);
  EXPECT_EQ(profile->Header.Get("Content-Type"), "application/octet-stream");
  // Stops the test on a short body, before the header is taken from it.
  BRINMOR_CO_ASSERT(profile->Body.size() >= 5 * sizeof(uintptr_t));
  EXPECT_EQ(profile->Body.substr(0, sizeof(uintptr_t)), std::string(sizeof(uintptr_t), '\0'));
  co_await Stop(tasks, *run);
}

// Needs no server, since the status is a constant and doesn't use the context.
TEST(ProfilingTest, StatusIsOK) {
  Resource r;
  auto st = r.Status(Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->dump(), "{\"Status\":\"OK\"}");
}

}  // namespace
}  // namespace brinmor::common::httpserver::pprof
