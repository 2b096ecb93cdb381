// Forward tunnels between two agent processes through the server binary: agent A shares a local
// TLS service through a reverse tunnel tagged for forwarding; agent B listens on a local address
// through a forward tunnel, and curl there reaches A's service (behind a PROXY v2 header, as A's
// tunnel asks). Without A, new forward connections find no target; with A back, they work again.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

class AgentForwardTest : public AgentE2ETest {
 protected:
  void SetUp() override {
    AgentE2ETest::SetUp();
    forward_traffic_ = FreePort();
    listen_ = FreePort();
    // Targets: this server's tunnels tagged "fwd", reached over TLS verified against the local
    // services' certificate.
    WriteServerFile("        tags: [fwd]\n"
                    "        target-service-type: tls\n"
                    "        tls:\n          root-ca-file: " + cert_.Cert + "\n");
  }

  // The server's file with a second service, forward, whose target settings are `targets`.
  void WriteServerFile(const std::string& targets) {
    WriteFile(dir_ / "server.yaml", ServerFile(ForwardService("tls", "fwd", forward_traffic_, targets)));
  }

  // The forward service's one fixed target, verified by its address.
  void UseStaticTarget(const TlsTarget& target) {
    WriteServerFile("        static-target-address: 127.0.0.1:" + std::to_string(target.Port()) + "\n"
                    "        tls:\n          root-ca-file: " + control_cert_.Cert + "\n");
  }

  // A's reverse tunnel "app", tagged for forwarding, to the target with a PROXY v2 header.
  std::string ReverseTraffic(int target_port) const {
    return "traffic:\n  tunnels:\n"
           "    - name: app\n      type: tcp\n      tags: [fwd]\n"
           "      endpoint: " + Endpoint() + "\n"
           "      tls-client:\n        root-ca-file: " + control_cert_.Cert + "\n"
           "      config:\n        target-address: 127.0.0.1:" + std::to_string(target_port) + "\n"
           "        proxy-protocol-version: 2\n";
  }

  // B's forward tunnel, listening on listen_.
  std::string ForwardTraffic() const {
    return "traffic:\n  forward-tunnels:\n"
           "    - name: out\n      type: tcp\n"
           "      endpoint: https://127.0.0.1:" + std::to_string(control_) + "/brinmor/fwd\n"
           "      tls-client:\n        root-ca-file: " + control_cert_.Cert + "\n"
           "      listen-address: 127.0.0.1:" + std::to_string(listen_) + "\n";
  }

  // curl's plain HTTP request to B's local listener: the body, or empty when none came.
  ProcessResult CurlForward() const {
    return RunProcess("/usr/bin/curl", {"-sS", "--max-time", "15", "--http1.1",
                                        "http://127.0.0.1:" + std::to_string(listen_) + "/"});
  }

  ProcessResult CurlForwardUntil(const std::string& want, seconds limit) const {
    auto deadline = Clock::now() + limit;
    ProcessResult last;
    while (Clock::now() < deadline) {
      last = CurlForward();
      if (last.ExitCode == 0 && last.Out.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last;
  }

  int forward_traffic_ = 0;
  int listen_ = 0;
};

TEST_F(AgentForwardTest, CurlOnTheForwardListenerReachesTheOtherAgentsService) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget target({.Cert = cert_, .ExpectProxyHeader = true, .Greeting = "hello through the forward tunnel"});
  ASSERT_TRUE(target.Ok());
  auto server = StartServer();
  auto a = StartNamedAgent("agent-a", ReverseTraffic(target.Port()));
  // A's name is routed before B asks for it.
  CurlResult direct = CurlUntil(Host("app"), traffic_, cert_.Cert, "hello through the forward tunnel", seconds(30));
  ASSERT_EQ(direct.ExitCode, 0) << direct.Err << a->Log() << server->Log();
  auto b = StartNamedAgent("agent-b", ForwardTraffic());

  ProcessResult got = CurlForwardUntil("hello through the forward tunnel", seconds(30));
  ASSERT_EQ(got.ExitCode, 0) << got.Err << b->Log() << server->Log();
  // The greeting, then the PROXY header A's tunnel wrote towards its service.
  EXPECT_TRUE(got.Out.starts_with("hello through the forward tunnel\nproxy-source: 127.0.0.1:")) << got.Out;
  EXPECT_EQ(target.Refused(), 0);

  // Without A there is nothing to forward to: new connections end without an answer.
  StopCleanly(*a);
  CurlResult gone = CurlUntilRefused(Host("app"), traffic_, cert_.Cert, seconds(15));
  EXPECT_NE(gone.ExitCode, 0) << gone.Body;
  ProcessResult none = CurlForward();
  EXPECT_NE(none.ExitCode, 0) << none.Out;
  EXPECT_EQ(none.Out, "");
  EXPECT_NE(server->Log().find("no forward targets found"), std::string::npos) << server->Log();

  // A back: forward connections work again, B untouched.
  a = StartNamedAgent("agent-a-again", ReverseTraffic(target.Port()));
  ProcessResult back = CurlForwardUntil("hello through the forward tunnel", seconds(40));
  EXPECT_EQ(back.ExitCode, 0) << back.Err << a->Log() << b->Log() << server->Log();
  EXPECT_FALSE(b->WaitExit(std::chrono::milliseconds(0)).has_value()) << "agent B ended" << b->Log();
  StopCleanly(*b);
  StopCleanly(*a);
  StopCleanly(*server);
}

// A fixed target of the forward service: curl on B's listener reaches a TLS service that no
// tunnel carries, verified by its address.
TEST_F(AgentForwardTest, AStaticTargetIsReachedThroughTheForwardListener) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget target({.Cert = control_cert_, .Greeting = "hello from the static target"});
  ASSERT_TRUE(target.Ok());
  UseStaticTarget(target);
  auto server = StartServer();
  auto b = StartNamedAgent("agent-b", ForwardTraffic());
  ProcessResult got = CurlForwardUntil("hello from the static target", seconds(30));
  ASSERT_EQ(got.ExitCode, 0) << got.Err << b->Log() << server->Log();
  EXPECT_EQ(got.Out, "hello from the static target\n");
  // Several at once, each on its own stream.
  std::vector<std::thread> clients;
  std::vector<ProcessResult> results(4);
  for (size_t i = 0; i < results.size(); ++i) clients.emplace_back([this, &results, i] { results[i] = CurlForward(); });
  for (auto& t : clients) t.join();
  for (const auto& r : results) EXPECT_EQ(r.Out, "hello from the static target\n") << r.Err;
  StopCleanly(*b);
  // B gone: nothing listens on its address.
  EXPECT_NE(CurlForward().ExitCode, 0);
  StopCleanly(*server);
}

// A forward listen address that another process holds: the tunnel never claims to be connected,
// says why in its log, and takes the address as soon as it is free.
TEST_F(AgentForwardTest, AHeldListenAddressIsRetriedUntilItIsFree) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  TlsTarget target({.Cert = control_cert_, .Greeting = "hello from the static target"});
  ASSERT_TRUE(target.Ok());
  UseStaticTarget(target);
  // The address, held by a plain listener of the test.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(listen_));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(held, 4), 0);

  auto server = StartServer();
  auto b = StartNamedAgent("agent-b", ForwardTraffic());
  auto deadline = Clock::now() + seconds(30);
  while (Clock::now() < deadline && b->Log().find("local listener on 127.0.0.1:" + std::to_string(listen_)) ==
                                        std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = b->Log();
  EXPECT_NE(log.find("local listener on 127.0.0.1:" + std::to_string(listen_) + " failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"state\":\"connected\""), std::string::npos) << log;

  ::close(held);
  ProcessResult got = CurlForwardUntil("hello from the static target", seconds(40));
  EXPECT_EQ(got.ExitCode, 0) << got.Err << b->Log() << server->Log();
  StopCleanly(*b);
  StopCleanly(*server);
}

}  // namespace
}  // namespace brinmor::e2e
