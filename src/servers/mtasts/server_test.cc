/*
 * Runs the MTA-STS server over loopback HTTP and checks what a client receives. The first two
 * tests build the server straight from a Config, to pin the exact policy text and the paths and
 * methods that are answered. The last goes through the server type with settings blocks, which
 * brings in decoding, tunnel metadata and logging. Each test serves on its own task group and
 * stops it at the end.
 */
#include "servers/mtasts/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/types/http_server.h"
#include "common/httpserver/testing/server.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "servers/testing/serve.h"

namespace brinmor::servers::mtasts {
namespace BRINMOR_UNITY_ID {

using common::httpserver::testing::Fetch;
constexpr const char* kMtaStsPath = "/.well-known/mta-sts.txt";

// Sets the base domain by hand, since no tunnel supplies it when the server is built from a
// Config.
Config MtaStsConfig(std::string mode, std::vector<std::string> mx, uint32_t max_age, std::string base_domain) {
  Config c;
  c.MTASTS.Mode = std::move(mode);
  c.MTASTS.MX = std::move(mx);
  c.MTASTS.MaxAge = max_age;
  c.Metadata.BaseDomain = std::move(base_domain);
  return c;
}

// Compares whole bodies, so the order of the lines, the order of the hosts and the final newline
// are all fixed here.
BRINMOR_CO_TEST_LIMIT(MtaStsTest, ServesThePolicyWithTheBaseDomainsMXHostLast, 30 * Second) {
  struct Case {
    const char* Name;
    Config Settings;
    const char* Body;
  };
  // The first case shows the configured hosts in their order with the base domain's host after
  // them. The last shows that unset values get no defaults: the mode line stays empty and max_age
  // is 0.
  const std::vector<Case> cases = {
      {"two hosts and the base domain's",
       MtaStsConfig("enforce", {"mail1.example.org", "*.backup.example.net"}, 86400, "example.org"),
       "version: STSv1\nmode: enforce\nmx: mail1.example.org\nmx: *.backup.example.net\nmx: mx.example.org\n"
       "max_age: 86400\n"},
      {"no host configured: the base domain's alone", MtaStsConfig("testing", {}, 60, "example.org"),
       "version: STSv1\nmode: testing\nmx: mx.example.org\nmax_age: 60\n"},
      {"mode and max age unset", MtaStsConfig("", {}, 0, "alice.tunnels.example.com"),
       "version: STSv1\nmode: \nmx: mx.alice.tunnels.example.com\nmax_age: 0\n"},
  };
  TaskGroup tasks(co_await asio::this_coro::executor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The empty braces pass a default logger; this test does not look at the logs.
    auto served = servers::testing::ServeLoopback(tasks, agent::types::ServeHTTP(NewServer(c.Settings, {})));
    BRINMOR_CO_ASSERT_OK(served);
    std::string url = served->Url + kMtaStsPath;
    auto got = co_await Fetch("GET", std::move(url));
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, 200);
    EXPECT_EQ(got->Body, c.Body);
    EXPECT_EQ(got->Header.Get("Content-Type"), "text/plain");
    // The answer's cache life is fixed; max-age is the policy's, written in the body only.
    EXPECT_EQ(got->Header.Get("Cache-Control"), "max-age=3600");
    served->Stop();
  }
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

// Covers both ways a request is turned down, by its method and by its path.
BRINMOR_CO_TEST_LIMIT(MtaStsTest, OnlyThePolicyPathAndItsReadingMethodsAreServed, 30 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  auto served = servers::testing::ServeLoopback(
      tasks, agent::types::ServeHTTP(NewServer(MtaStsConfig("enforce", {"a.example"}, 5, "example.org"), {})));
  BRINMOR_CO_ASSERT_OK(served);
  struct Case {
    const char* Method;
    const char* Path;
    int Status;
    const char* Allow;
  };
  // A wrong method on the policy path gives 405 with the permitted methods in Allow. Another path
  // gives 404 without them, including the parent directory, a longer path below the file and the
  // bare file name at the root. "/status" is tried to show that no status page is served beside
  // the policy.
  const std::vector<Case> cases = {
      {"HEAD", kMtaStsPath, 200, ""},
      {"POST", kMtaStsPath, 405, "GET, HEAD"},
      {"DELETE", kMtaStsPath, 405, "GET, HEAD"},
      {"GET", "/", 404, ""},
      {"GET", "/.well-known/", 404, ""},
      {"GET", "/.well-known/mta-sts.txt/x", 404, ""},
      {"GET", "/mta-sts.txt", 404, ""},
      {"GET", "/status", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    std::string url = served->Url + c.Path;
    auto got = co_await Fetch(c.Method, std::move(url));
    BRINMOR_CO_ASSERT_OK(got);
    EXPECT_EQ(got->Status, c.Status);
    EXPECT_EQ(got->Header.Get("Allow"), c.Allow);
    // HEAD is the one row that expects 200, which is why the body must be empty while the cache
    // header is still sent.
    if (c.Status == 200) {
      EXPECT_EQ(got->Header.Get("Cache-Control"), "max-age=3600");
      EXPECT_EQ(got->Body, "");
    }
  }
  served->Stop();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

// Follows the server type through three blocks: a good one, one whose policy cannot be formatted,
// and one that does not decode.
BRINMOR_CO_TEST_LIMIT(MtaStsTest, TheTypeServesTheTunnelsPolicyOrA500ItLogs, 30 * Second) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  const agent::types::ServerTypePtr type = NewServerType("mta-sts");
  EXPECT_EQ(type->Name(), "mta-sts");

  // The test tunnel's metadata has no base domain: the host is "mx." alone.
  agent::types::ServerTypeSettings good = {
      {"mta-sts", {{"mode", "enforce"}, {"mx", {"in.example.org"}}, {"max-age", 604800}}}};
  auto served = co_await servers::testing::Serve(&tasks, type, std::move(good));
  BRINMOR_CO_ASSERT_OK(served);
  std::string url = served->Url + kMtaStsPath;
  auto got = co_await Fetch("GET", std::move(url));
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "version: STSv1\nmode: enforce\nmx: in.example.org\nmx: mx.\nmax_age: 604800\n");
  // The settings are logged once, when the server is built, and not again for the request above.
  EXPECT_EQ(served->Logs->WithMessage("tunnelServerConfig").size(), 1u);

  // A mode the formatter refuses (it would add a line to the policy) leaves the route answering 500.
  agent::types::ServerTypeSettings bad_mode = {{"mta-sts", {{"mode", "enforce\nmx: evil.example"}}}};
  // Serving must succeed even so, because the formatting error is kept for the route and does not
  // fail the build.
  auto broken = co_await servers::testing::Serve(&tasks, type, std::move(bad_mode));
  BRINMOR_CO_ASSERT_OK(broken);
  // Two requests show that the failure is lasting and is reported each time.
  for (int i = 0; i < 2; ++i) {
    std::string broken_url = broken->Url + kMtaStsPath;
    auto failed = co_await Fetch("GET", std::move(broken_url));
    BRINMOR_CO_ASSERT_OK(failed);
    EXPECT_EQ(failed->Status, 500);
    EXPECT_EQ(failed->Body, "internal server error\n");
  }
  auto logged = broken->Logs->WithMessage("failed to build mta-sts policy handler");
  // One entry per request and none from the build itself makes exactly two. The size is asserted
  // because the first entry is read next.
  BRINMOR_CO_ASSERT(logged.size() == 2u);
  EXPECT_EQ(logged[0].value("level", ""), "error");
  EXPECT_NE(logged[0].value("error", "").find("failed to format policy: "), std::string::npos) << logged[0].dump();

  // The settings are decoded strictly.
  agent::types::ServerTypeSettings beside = {{"mta-sts", {{"mode", "none"}}}, {"mx", {"a"}}};
  // Here "mx" stands beside the "mta-sts" block instead of inside it, so the build must be refused
  // rather than the key ignored.
  auto refused = co_await servers::testing::Serve(&tasks, type, std::move(beside));
  EXPECT_FALSE(refused) << "a key beside mta-sts was accepted";
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::mtasts
