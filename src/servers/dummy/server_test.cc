/*
 * Checks the dummy type in two parts: FormatUTC alone against fixed instants, then a served tunnel
 * over HTTP. The second test sends one raw request for the root, so that the header bytes can be
 * compared, and fetches two other paths for their 404. It ends by serving the type with a setting
 * it does not know, which must be refused with the key named in the error.
 */
#include "servers/dummy/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/httpserver/testing/server.h"
#include "platform/base/build_target.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "servers/testing/serve.h"

namespace brinmor::servers::dummy {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;

TEST(DummyTest, TimesAreWrittenWithTheFractionTheyHave) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 12 / 15} + hours{22} + minutes{4} + seconds{5};
  struct Case {
    const char* Name;
    // The nine-digit row converts to this type without a cast, so it compiles where system_clock
    // counts nanoseconds, as it does in libstdc++.
    system_clock::time_point T;
    const char* Want;
  };
  // 5000 ns is 000005000 in nine digits; dropping the trailing zeros leaves .000005, and the zeros
  // after the point must stay.
  const Case cases[] = {
      {"whole second: no point", base, "2026-12-15 22:04:05 +0000 UTC"},
      {"trailing zeros dropped", base + milliseconds{120}, "2026-12-15 22:04:05.12 +0000 UTC"},
      {"nine digits", base + nanoseconds{123456789}, "2026-12-15 22:04:05.123456789 +0000 UTC"},
      {"leading zeros kept", base + nanoseconds{5000}, "2026-12-15 22:04:05.000005 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(internal::FormatUTC(time_point_cast<system_clock::duration>(c.T)), c.Want);
  }
}

agent::types::ServerTypeSettings UnknownKey() { return {{"listen", ":80"}}; }

std::vector<std::string> OtherPaths() { return {"/x", "/index.html"}; }

BRINMOR_CO_TEST_LIMIT(DummyTest, AnswersTheRootOnlyWithTheHostAndPlatform, 20 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto served = co_await servers::testing::Serve(&tasks, NewServerType("dummy"), {});
  BRINMOR_CO_ASSERT_OK(served);
  EXPECT_EQ(served->Tunnel->TrafficProtocol(), "https");
  EXPECT_EQ(served->Logs->WithMessage("tunnelServerConfig").size(), 1u);

  const std::string addr = served->Addr;
  // The Host header differs from the address connected to, so the body shows which of the two the
  // answer names.
  auto raw = co_await common::httpserver::testing::RawExchange(
      addr, "GET / HTTP/1.1\r\nHost: app.example.test\r\nConnection: close\r\n\r\n");
  BRINMOR_CO_ASSERT_OK(raw);
  const size_t split = raw->find("\r\n\r\n");
  // Without a blank line split would be npos, and split + 4 below would wrap round to 3.
  BRINMOR_CO_ASSERT(split != std::string::npos);
  // The CR LF lost to the cut is put back, so that the last header line can be searched with its
  // ending like the others.
  const std::string head = raw->substr(0, split) + "\r\n", body = raw->substr(split + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  const std::string platform = std::string(CurrentOS()) + "-" + std::string(CurrentArch());
  // The fraction is optional because a time on a whole second is printed without a point.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC - dummy running on app\.example\.test/)" +
                        platform + "\n");
  EXPECT_TRUE(std::regex_match(body, line)) << body;

  for (const std::string& path : OtherPaths()) {
    auto other = co_await Fetch("GET", served->Url + path);
    BRINMOR_CO_ASSERT_OK(other);
    EXPECT_EQ(other->Status, 404) << path;
    EXPECT_EQ(other->Body, "404 page not found\n");
  }

  auto unknown = co_await servers::testing::Serve(&tasks, NewServerType("dummy"), UnknownKey());
  BRINMOR_CO_ASSERT(!unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "failed to decode dummy server config: listen: unknown key");
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

}  // namespace
}  // namespace brinmor::servers::dummy
