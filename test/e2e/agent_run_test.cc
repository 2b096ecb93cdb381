// The agent binary against the server binary on loopback: a tcp tunnel to a local TLS service
// carries a public curl through the server's traffic listener, and SIGTERM ends the agent cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "test/e2e/harness.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

// Runs the server and agent as child processes on loopback ports and watches them from outside,
// through curl, exit codes and logs. Each test writes its configuration into the fixture's
// directory before starting the child that reads it. In the tunnel test the order matters: the
// target listens first, then the server becomes ready, then the agent starts, and the agent is
// stopped before the server. The other test needs no server, since its agent ends on a
// configuration error.
class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("e2e-agent-run-" + std::to_string(::getpid()));
    // Creating the nested path creates dir_ as well, so later writes need no step of their own.
    std::filesystem::create_directories(dir_ / "home");
  }
  // Runs after the test body's locals are destroyed, so the Child objects are gone before their
  // files are.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // What a child logged: the processes log to standard output.
  std::string Logged(const std::string& name) const { return "\n--- " + name + ":\n" + ReadFile(dir_ / (name + ".out")); }
  std::filesystem::path dir_;
};

std::string AgentFile(int control, int target, const std::filesystem::path& token_file) {
  return "log:\n  level: info\n"
         "identity:\n"
         "  url: https://issuer.example.com\n"
         "  client-id: agent\n"
         "  token-file: " +
         token_file.string() +
         "\n"
         "traffic:\n"
         "  tunnels:\n"
         "    - name: web\n"
         "      type: tcp\n"
         "      endpoint: http://127.0.0.1:" +
         std::to_string(control) +
         "/brinmor/tls\n"
         "      config:\n"
         "        target-address: 127.0.0.1:" +
         std::to_string(target) + "\n";
}

TEST_F(AgentRunTest, ATcpTunnelCarriesCurlToALocalTlsServiceAndSigtermEndsTheAgent) {
  // Without either tool the test returns early and counts as passed, not as skipped.
  if (!HaveTool("/usr/bin/curl") || !HaveTool("/usr/bin/openssl")) return;
  // A tunnel without a hostname of its own is reached under its name below the principal's base
  // domain.
  const std::string host = "web." + PrincipalBaseDomain("alice", "tunnels.example.com");
  CertFiles cert = MakeCertificate(dir_, "local", {host});
  TlsTarget target(TlsTarget::Options{.Cert = cert, .Greeting = "hello through the tunnel"});
  ASSERT_TRUE(target.Ok());

  // The ports are picked up front because the server's file, the agent's file and the probes below
  // must agree on them.
  const int control = FreePort(), mgmt = FreePort(), traffic = FreePort();
  const std::filesystem::path server_file = dir_ / "server.yaml";
  WriteFile(server_file, TestServerFile({.Control = control,
                                         .Mgmt = mgmt,
                                         .TrafficAddress = "127.0.0.1:" + std::to_string(traffic),
                                         .RequestsPerSecond = "1",
                                         .Burst = 5}));
  Child server(dir_, "server", {"server", "-c", server_file.string()});
  ASSERT_TRUE(server.Started());
  std::string ready = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 200 ", std::chrono::seconds(15));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready << server.Log();

  const std::filesystem::path token_file = dir_ / "auth.json";
  // The token's subject must be the principal whose base domain went into host, or curl would ask
  // for a name the tunnel does not have.
  WriteTokenFile(token_file, MintToken(dir_, "alice"));
  const std::filesystem::path agent_file = dir_ / "agent.yaml";
  WriteFile(agent_file, AgentFile(control, target.Port(), token_file));
  Child agent(dir_, "agent", {"agent", "-c", agent_file.string()});
  ASSERT_TRUE(agent.Started());

  // The tunnel comes up some time after the agent starts, so curl is repeated for up to 30
  // seconds.
  CurlResult through = CurlUntil(host, traffic, cert.Cert, "hello through the tunnel", std::chrono::seconds(30));
  EXPECT_EQ(through.ExitCode, 0) << through.Err << Logged("agent") << Logged("server");
  EXPECT_NE(through.Body.find("hello through the tunnel"), std::string::npos) << through.Body;
  // A lower bound, since repeated attempts may connect more than once.
  EXPECT_GE(target.Accepted(), 1);

  // SIGTERM: the agent stops its tunnel and exits 0 within its 5 s shutdown bound; the route
  // goes with it.
  agent.Signal(SIGTERM);
  std::optional<int> status = agent.WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "the agent did not exit after SIGTERM" << Logged("agent");
  EXPECT_EQ(*status, 0) << Logged("agent") << agent.Log();
  // The server is still running here, so a lost greeting comes from the agent's exit and not from
  // a closed listener.
  CurlResult gone = CurlUntilRefused(host, traffic, cert.Cert, std::chrono::seconds(15));
  EXPECT_EQ(gone.Body.find("hello through the tunnel"), std::string::npos) << gone.Body;
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.WaitExit(std::chrono::seconds(20)).has_value());
}

TEST_F(AgentRunTest, AnInvalidFileEndsTheAgentWithItsFindings) {
  const std::filesystem::path agent_file = dir_ / "agent.yaml";
  WriteFile(agent_file, "traffic:\n  tunnels:\n    - type: tcp\n      unknown-key: 1\n");
  Child agent(dir_, "agent", {"agent", "-c", agent_file.string()});
  ASSERT_TRUE(agent.Started());
  std::optional<int> status = agent.WaitExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // Read after the exit, when the agent can log nothing more.
  const std::string log = agent.Log();
  EXPECT_NE(log.find("Error: invalid configuration in " + agent_file.string() + ":\n"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown-key"), std::string::npos) << log;
}

}  // namespace
}  // namespace brinmor::e2e
