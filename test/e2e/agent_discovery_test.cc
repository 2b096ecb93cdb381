// The agent binary watching a discovery file: a tunnel written into the file becomes reachable
// through the server, and one taken out of it is closed, while the others go on.

#include <gtest/gtest.h>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentDiscoveryTest : public AgentE2ETest {};

TEST_F(AgentDiscoveryTest, ATunnelInAWatchedFileIsServedUntilItIsTakenOut) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget first({.Cert = cert_, .Greeting = "hello from the first service"});
  TlsTarget second({.Cert = cert_, .Greeting = "hello from the second service"});
  ASSERT_TRUE(first.Ok() && second.Ok());
  // The file's entries name no endpoint: the agent's tunnel defaults give it and its TLS.
  const std::filesystem::path file = dir_ / "tunnels" / "discovered.yaml";
  std::filesystem::create_directories(file.parent_path());
  const TunnelEntry one{.Name = "first", .TargetPort = first.Port(), .FromDefaults = true};
  const TunnelEntry two{.Name = "second", .TargetPort = second.Port(), .FromDefaults = true};
  WriteFile(file, "traffic:\n  tunnels:\n" + TunnelItems({one}, 4));
  auto server = StartServer();
  auto agent = StartAgent(TunnelDefaults() + "discovery:\n  file:\n    - path: " + file.string() + "\n");

  CurlResult a = CurlUntil(Host("first"), traffic_, cert_.Cert, "hello from the first service", seconds(30));
  ASSERT_EQ(a.ExitCode, 0) << a.Err << agent->Log() << server->Log();

  // Added in place.
  WriteFile(file, "traffic:\n  tunnels:\n" + TunnelItems({one, two}, 4));
  CurlResult b = CurlUntil(Host("second"), traffic_, cert_.Cert, "hello from the second service", seconds(20));
  ASSERT_EQ(b.ExitCode, 0) << b.Err << agent->Log();

  // Taken out by a file saved through a rename: its name goes, the other tunnel stays.
  ReplaceFile(file, "traffic:\n  tunnels:\n" + TunnelItems({two}, 4));
  CurlResult gone = CurlUntilRefused(Host("first"), traffic_, cert_.Cert, seconds(20));
  EXPECT_NE(gone.ExitCode, 0) << gone.Body << agent->Log();
  CurlResult still = Curl(Host("second"), traffic_, cert_.Cert);
  EXPECT_EQ(still.ExitCode, 0) << still.Err << agent->Log();
  EXPECT_EQ(still.Body, "hello from the second service\n");
  StopCleanly(*agent);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
