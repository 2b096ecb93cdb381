// What a running agent tells the outside: its status file in the status folder (ready, its
// tunnels' states, its sign-in), gone after SIGTERM; and its operations listener's metrics and
// readiness, which follows the tunnel server going away.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

// Adds nothing to AgentE2ETest but a suite name; members such as cert_ and dir_ are inherited from
// it.
class AgentStatusTest : public AgentE2ETest {};

// Serves twice in a test: as the condition to wait for, and as an assertion on the document that
// came back. A key that is absent counts as not there yet, and a list of no tunnels or of two is
// refused like a tunnel that is down.
bool TunnelRunningAndEstablished(const nlohmann::json& doc) {
  // The order matters: the document is const, so indexing a missing key or an empty array is
  // undefined. The key is tested before its size, and the size before element 0 is taken below.
  if (!doc.value("ready", false) || !doc.contains("tunnels") || doc["tunnels"].size() != 1) return false;
  const nlohmann::json& t = doc["tunnels"][0];
  return t.value("state", "") == "running" && t.value("established", false);
}

TEST_F(AgentStatusTest, TheStatusFileShowsTheConnectedTunnelWhileTheAgentRunsAndIsGoneAfterSigterm) {
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  auto server = StartServer();
  auto agent = StartAgent(StatusSection() + "traffic:\n  tunnels:\n" +
                          TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));

  // The two assertions after the wait tell two failures apart: no document ever appeared, or one
  // did but never reached the wanted state, in which case it is printed.
  std::optional<nlohmann::json> doc = DocumentUntil(TunnelRunningAndEstablished, seconds(30));
  ASSERT_TRUE(doc.has_value()) << "no status file in " << StatusDir() << agent->Log();
  ASSERT_TRUE(TunnelRunningAndEstablished(*doc)) << doc->dump(2) << agent->Log();
  const nlohmann::json& t = (*doc)["tunnels"][0];
  // Each fallback is a value the comparison refuses, so an absent key fails like a wrong one. The
  // same holds for the pid below, where 0 is no child's process id.
  EXPECT_EQ(t.value("name", ""), "app");
  EXPECT_EQ(t.value("type", ""), "tcp");
  EXPECT_EQ(t.value("endpoint", ""), Endpoint());
  EXPECT_FALSE(t.contains("reason")) << doc->dump(2);
  EXPECT_EQ(doc->value("pid", 0), agent->Pid());
  EXPECT_FALSE(doc->value("version", "").empty()) << doc->dump(2);
  EXPECT_FALSE(doc->value("hostname", "").empty()) << doc->dump(2);
  EXPECT_EQ(doc->value("config_file", ""), (dir_ / "agent.yaml").string());
  EXPECT_FALSE(doc->contains("ready_errors")) << doc->dump(2);
  // Without a console nothing can sign the agent in: its identity is the configured one, whose
  // state the document shows.
  ASSERT_TRUE(doc->contains("identity")) << doc->dump(2);
  EXPECT_TRUE((*doc)["identity"].value("signed_in", false)) << doc->dump(2);
  EXPECT_FALSE((*doc)["identity"].contains("waiting_since")) << doc->dump(2);
  EXPECT_EQ(StatusFiles().size(), 2u) << "the document and its lock file";

  // The folder is looked at only once the agent has been stopped, and both files counted above
  // must be gone by then, the lock file as well as the document.
  StopCleanly(*agent);
  EXPECT_TRUE(StatusFiles().empty()) << "left behind: " << testing::PrintToString(StatusFiles());
  StopCleanly(*server);
}

TEST_F(AgentStatusTest, TheOperationsListenerShowsTheTunnelInItsMetricsAndItsReadinessFollowsTheServer) {
  TlsTarget target({.Cert = cert_});
  ASSERT_TRUE(target.Ok());
  // The console's port is only written to the configuration; every request in this test goes to
  // the operations port.
  const int console = FreePort(), operations = FreePort();
  auto server = StartServer();
  auto agent = StartAgent(StatusSection() + "management:\n  listen-address: 127.0.0.1:" + std::to_string(console) +
                          "\n  operations-listen-address: 127.0.0.1:" + std::to_string(operations) +
                          "\ntraffic:\n  tunnels:\n" + TunnelItems({{.Name = "app", .TargetPort = target.Port()}}, 4));

  // The wait hands back an answer whether or not it is the wanted one, so the status line is
  // checked again before the body is read.
  std::string ready = AskUntil(operations, Get("/health/ready"), "HTTP/1.1 200 ", seconds(30));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready << agent->Log();
  EXPECT_NE(ready.find("\"ready\":true"), std::string::npos) << ready;

  // The state gauges follow the tunnel's events, which may reach them after readiness has seen
  // the connection.
  std::string metrics;
  // The deadline is fixed once, when the loop starts. A failed exchange becomes an empty text and
  // is tried again; with 20 ms between tries that is at most about 500 tries in 10 s. The last
  // answer stays in metrics for the checks after the loop.
  for (const auto until = Clock::now() + seconds(10); Clock::now() < until;) {
    metrics = Exchange(operations, Get("/metrics")).value_or("");
    if (metrics.find("agent_tunnel_state{state=\"connected\"} 1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(metrics.find("agent_tunnel_state{state=\"connected\"} 1"), std::string::npos) << metrics;
  // Only the counter's presence with this label is checked, not its value.
  EXPECT_NE(metrics.find("agent_tunnel_connect_total{result=\"connected\"}"), std::string::npos) << metrics;
  // Only health and metrics: the console's own routes are not served here.
  std::optional<std::string> status = Exchange(operations, Get("/status"));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("HTTP/1.1 404 ")) << *status;

  // The tunnel server goes: the tunnel service reports no connected tunnel, and readiness fails.
  const auto gone = Clock::now();
  // The clock was read before the stop, so the 5 s checked below cover the server's own shutdown
  // too. If that took 2 s, readiness would have 3 s left to fail, although AskUntil is given a
  // full 5 s of its own.
  StopCleanly(*server);
  std::string not_ready = AskUntil(operations, Get("/health/ready"), "HTTP/1.1 503 ", seconds(5));
  EXPECT_TRUE(not_ready.starts_with("HTTP/1.1 503 ")) << not_ready << agent->Log();
  EXPECT_LE(Clock::now() - gone, seconds(5));
  EXPECT_NE(not_ready.find("no tunnel is connected"), std::string::npos) << not_ready;
  StopCleanly(*agent);
}

TEST_F(AgentStatusTest, AnAgentWithAConsoleAndNoIdentityWaitsForASignIn) {
  const int console = FreePort();
  const std::filesystem::path file = dir_ / "agent.yaml";
  // No identity section: the built-in sign-in, whose token file in the home folder is missing.
  WriteFile(file, "log:\n  level: debug\nshutdown-timeout: 4s\n" + StatusSection() +
                      "management:\n  listen-address: 127.0.0.1:" + std::to_string(console) + "\n" +
                      TunnelDefaults() + "traffic:\n  tunnels:\n" +
                      TunnelItems({{.Name = "app", .TargetPort = 9, .FromDefaults = true}}, 4));
  // Started directly from the file written above, which has no identity section. No tunnel server
  // and no target run in this test, so port 9 is just a value for the file.
  Child agent(dir_, "agent", {"agent", "-c", file.string()});
  ASSERT_TRUE(agent.Started());

  // Both signs must stand in the same document: the identity waiting, and the single tunnel naming
  // that wait as its reason. The contains and size tests come first because the document is const
  // here too.
  auto waiting = [](const nlohmann::json& doc) {
    return doc.contains("identity") && doc["identity"].contains("waiting_since") && doc.contains("tunnels") &&
           doc["tunnels"].size() == 1 && doc["tunnels"][0].value("reason", "") == "waiting_for_identity";
  };
  std::optional<nlohmann::json> doc = DocumentUntil(waiting, seconds(20));
  ASSERT_TRUE(doc.has_value()) << "no status file" << agent.Log();
  ASSERT_TRUE(waiting(*doc)) << doc->dump(2) << agent.Log();
  // The fallback is true, the opposite of what is wanted, so a document without the key fails. The
  // established check below does the same.
  EXPECT_FALSE((*doc)["identity"].value("signed_in", true)) << doc->dump(2);
  EXPECT_EQ((*doc)["management"].value("listen_address", ""), "127.0.0.1:" + std::to_string(console));
  EXPECT_EQ((*doc)["tunnels"][0].value("established", true), false);
  StopCleanly(agent);
  EXPECT_TRUE(StatusFiles().empty()) << "left behind: " << testing::PrintToString(StatusFiles());
}

TEST_F(AgentStatusTest, ATakenConsoleAddressEndsTheStartAndLeavesNoStatusFile) {
  // Holds the port for the whole test, so it must stay in scope until the agent has ended.
  LoopbackServer taken([](int) {});
  ASSERT_GT(taken.Port(), 0);
  const int operations = FreePort();
  auto agent = StartAgent(StatusSection() + "management:\n  listen-address: 127.0.0.1:" + std::to_string(taken.Port()) +
                          "\n  operations-listen-address: 127.0.0.1:" + std::to_string(operations) + "\n");
  // No signal is sent: the agent has to end by itself.
  std::optional<int> code = agent->WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value()) << agent->Log();
  EXPECT_EQ(*code, 1) << agent->Log();
  // The text looked for stops at the colon after the address, which leaves the system's own reason
  // for the failed bind open.
  EXPECT_NE(agent->Log().find("failed to start services: failed to start management service: failed to bind management "
                              "listener on 127.0.0.1:" + std::to_string(taken.Port()) + ": "),
            std::string::npos)
      << agent->Log();
  EXPECT_TRUE(StatusFiles().empty()) << "written: " << testing::PrintToString(StatusFiles());
  // The operations listener had started first; the failed start stopped it again.
  EXPECT_FALSE(Exchange(operations, Get("/health/live")).has_value());
}

}  // namespace
}  // namespace brinmor::e2e
