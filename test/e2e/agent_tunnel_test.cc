// The agent and server binaries sharing local TLS services through reverse tunnels on loopback:
// curl reaches them by name, a PROXY v2 header names the public client when the tunnel asks for
// one, a restarted server gets its tunnels back without help, and SIGTERM ends the agent within
// its shutdown budget.

#include <gtest/gtest.h>
#include <signal.h>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentTunnelTest : public AgentE2ETest {};

TEST_F(AgentTunnelTest, CurlReachesLocalServicesByNameWithAPROXYHeaderWhereAsked) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget plain({.Cert = cert_, .Greeting = "hello from the plain service"});
  TlsTarget proxied({.Cert = cert_, .ExpectProxyHeader = true, .Greeting = "hello from the proxied service"});
  ASSERT_TRUE(plain.Ok() && proxied.Ok());
  auto server = StartServer();
  auto agent = StartAgent("traffic:\n  tunnels:\n" +
                          TunnelItems({{.Name = "app", .TargetPort = plain.Port()},
                                       {.Name = "proxied", .TargetPort = proxied.Port(), .ProxyProtocolVersion = 2}},
                                      4));

  CurlResult app = CurlUntil(Host("app"), traffic_, cert_.Cert, "hello from the plain service", seconds(30));
  ASSERT_EQ(app.ExitCode, 0) << app.Err << agent->Log() << server->Log();
  EXPECT_EQ(app.Body, "hello from the plain service\n");

  CurlResult via = CurlUntil(Host("proxied"), traffic_, cert_.Cert, "hello from the proxied service", seconds(30));
  ASSERT_EQ(via.ExitCode, 0) << via.Err << agent->Log() << server->Log();
  ASSERT_FALSE(via.Local.empty()) << via.Body;
  // The header names curl's own end of its connection and the public listener it reached.
  EXPECT_EQ(via.Body, "hello from the proxied service\nproxy-source: " + via.Local +
                          "\nproxy-destination: 127.0.0.1:" + std::to_string(traffic_) + "\n");
  // A tunnel without the setting sends no header: the plain target took every connection as TLS.
  EXPECT_EQ(plain.Refused(), 0);
  EXPECT_EQ(proxied.Refused(), 0);

  // A name no tunnel registered reaches neither service.
  const int before = plain.Accepted() + proxied.Accepted();
  CurlResult none = Curl(Host("nothing"), traffic_, cert_.Cert);
  EXPECT_NE(none.ExitCode, 0) << none.Body;
  EXPECT_EQ(plain.Accepted() + proxied.Accepted(), before);
  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentTunnelTest, TheTunnelComesBackAfterTheServerRestarts) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  auto server = StartServer("server-first");
  auto agent = StartAgent("traffic:\n  tunnels:\n" +
                          TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));
  CurlResult first = CurlUntil(Host("app"), traffic_, cert_.Cert, "hello from the local service", seconds(30));
  ASSERT_EQ(first.ExitCode, 0) << first.Err << agent->Log() << server->Log();

  StopCleanly(*server);
  CurlResult down = Curl(Host("app"), traffic_, cert_.Cert);
  EXPECT_NE(down.ExitCode, 0) << down.Body;

  // The same server again: the agent, still the same process, connects the tunnel by itself.
  auto restarted = Clock::now();
  server = StartServer("server-second");
  CurlResult back = CurlUntil(Host("app"), traffic_, cert_.Cert, "hello from the local service", seconds(40));
  EXPECT_EQ(back.ExitCode, 0) << back.Err << agent->Log() << server->Log();
  EXPECT_LE(Clock::now() - restarted, seconds(40));
  EXPECT_FALSE(agent->WaitExit(std::chrono::milliseconds(0)).has_value()) << "the agent ended" << agent->Log();
  StopCleanly(*agent);
  StopCleanly(*server);
}

TEST_F(AgentTunnelTest, SigtermEndsTheAgentWithinItsShutdownBudget) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  auto server = StartServer();
  auto agent = StartAgent("traffic:\n  tunnels:\n" +
                              TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4),
                          "3s");
  CurlResult up = CurlUntil(Host("app"), traffic_, cert_.Cert, "hello from the local service", seconds(30));
  ASSERT_EQ(up.ExitCode, 0) << up.Err << agent->Log() << server->Log();
  // A public client that holds its connection open through the tunnel, and never asks anything:
  // the shutdown may not wait for it to finish.
  HeldTlsConnection held(Host("app"), traffic_, cert_.Cert);
  ASSERT_TRUE(held.Established()) << agent->Log();

  agent->Signal(SIGTERM);
  // The budget of 3 s and a little for the process's own exit.
  auto code = agent->WaitExit(seconds(5));
  ASSERT_TRUE(code.has_value()) << "still running 5 s after SIGTERM with a budget of 3 s" << agent->Log();
  EXPECT_EQ(*code, 0) << agent->Log();
  EXPECT_TRUE(held.WaitClosed(seconds(10))) << "the held connection outlived the agent";
  // The server lets the tunnel's name go with the agent.
  CurlResult gone = CurlUntilRefused(Host("app"), traffic_, cert_.Cert, seconds(15));
  EXPECT_NE(gone.ExitCode, 0) << gone.Body << server->Log();
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
