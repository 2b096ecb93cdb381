// The SOCKS5 exit through the real binaries: agent A serves a socks5 tunnel (TLS terminated by
// the agent) on the server's socks5 service; agent B's forward tunnel listens on a local port
// and carries each connection through the server's forward service to A's exit. SOCKS clients
// on B's port reach a loopback target of the test's own through the exit, the exit's destination
// rules answer with their SOCKS reply codes, and the principal of B's tunnel reaches the exit
// (its log lines and its connection quota).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/agent_setup.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

using std::chrono::seconds;

constexpr uint8_t kConnect = 1;
constexpr uint8_t kBind = 2;

// A plain TCP service on 127.0.0.1. A connection that begins with an HTTP request is answered
// "you asked for PATH"; any other is read to its end and answered "echo: " and what came, so
// that answer needs the client's half-close to arrive.
class PlainTarget {
 public:
  PlainTarget() : server_(Handle) {}
  int Port() const { return server_.Port(); }
  int Accepted() const { return server_.Accepted(); }

 private:
  static void Handle(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    bool ended = false;
    while (in.size() < 65536) {
      if (in.starts_with("GET ") && in.find("\r\n\r\n") != std::string::npos) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    if (in.starts_with("GET ")) {
      const size_t path_end = in.find(' ', 4);
      const std::string body = "you asked for " + in.substr(4, path_end - 4) + "\n";
      answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (ended) {
      answer = "echo: " + in;
    }
    if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  LoopbackServer server_;
};

// One SOCKS5 request (no authentication, the destination as a name) through the proxy on
// 127.0.0.1:proxy_port: the reply code, or -1 when the session ended before a reply came.
int SocksReply(int proxy_port, const std::string& host, int port, uint8_t command) {
  int fd = ConnectLoopback(proxy_port, seconds(20));
  if (fd < 0) return -1;
  std::string request = {5, 1, 0};
  request += {5, static_cast<char>(command), 0, 3, static_cast<char>(host.size())};
  request += host;
  request += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  int reply = -1;
  uint8_t method[2], head[2];
  // Both messages at once: the exit reads the request after its method answer.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
      ReadExactly(fd, method, 2) && method[0] == 5 && method[1] == 0 && ReadExactly(fd, head, 2) && head[0] == 5)
    reply = head[1];
  ::close(fd);
  return reply;
}

// The first line of the log that holds every fragment, or empty.
std::string LineWith(const std::string& log, const std::vector<std::string>& fragments) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    bool all = true;
    for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) return line;
    start = end + 1;
  }
  return {};
}

// Waits until a line of the child's log holds every fragment; that line, or empty at the deadline.
std::string WaitForLine(const Child& child, const std::vector<std::string>& fragments, seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  while ((line = LineWith(child.Log(), fragments)).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return line;
}

class AgentSocks5Test : public AgentE2ETest {
 protected:
  void SetUp() override {
    AgentE2ETest::SetUp();
    socks_traffic_ = FreePort();
    forward_traffic_ = FreePort();
    listen_ = FreePort();
    // The exits' service takes a PROXY header from its clients (the forward service writes one
    // naming the forward tunnel's principal) and passes its fields on into the tunnel; the
    // forward service reaches the exits tagged "exit" over TLS verified against the agent's
    // certificate.
    WriteFile(dir_ / "server.yaml",
              ServerFile("    - service-type: socks5\n"
                         "      listen-address: 127.0.0.1:" + std::to_string(socks_traffic_) + "\n"
                         "      enable-proxy-protocol: true\n"
                         "      rate-limiter:\n        requests-per-second: 100\n        burst: 100\n" +
                         ForwardService("socks5", "socks-out", forward_traffic_,
                                        "        tags: [exit]\n"
                                        "        target-service-type: socks5\n"
                                        "        tls:\n          root-ca-file: " + cert_.Cert + "\n")));
  }

  // The server, agent A with the exit of the given settings (YAML lines under `config:`, each
  // indented by 8 blanks) and agent B with the forward tunnel.
  void StartAll(const std::string& exit_config) {
    server_ = StartServer();
    exit_ = StartNamedAgent("agent-a", "traffic:\n  tunnels:\n"
                                       "    - name: exit\n      type: socks5\n      tags: [exit]\n"
                                       "      endpoint: https://127.0.0.1:" + std::to_string(control_) +
                                       "/brinmor/socks5\n"
                                       "      tls-client:\n        root-ca-file: " + control_cert_.Cert + "\n"
                                       "      tls-server:\n        local:\n          cert: " + cert_.Cert +
                                       "\n          key: " + cert_.Key + "\n"
                                       "      config:\n" + exit_config);
    forwarder_ = StartNamedAgent("agent-b", "traffic:\n  forward-tunnels:\n"
                                            "    - name: out\n      type: tcp\n"
                                            "      endpoint: https://127.0.0.1:" + std::to_string(control_) +
                                            "/brinmor/socks-out\n"
                                            "      tls-client:\n        root-ca-file: " + control_cert_.Cert + "\n"
                                            "      listen-address: 127.0.0.1:" + std::to_string(listen_) + "\n");
  }

  void StopAll() {
    StopCleanly(*forwarder_);
    StopCleanly(*exit_);
    StopCleanly(*server_);
  }

  std::string Logs() const { return forwarder_->Log() + exit_->Log() + server_->Log(); }

  // Asks through B's listener until the exit answers (the whole path is up); the reply code, or
  // -1 when none came in time. Meant for a request the exit refuses, so that it is not counted
  // against a quota.
  int ReplyOnceUp(const std::string& host, int port, uint8_t command) const {
    const auto deadline = Clock::now() + seconds(40);
    int reply = -1;
    while ((reply = SocksReply(listen_, host, port, command)) < 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return reply;
  }

  // curl through B's listener: the SOCKS flag ("--socks5-hostname" lets the exit resolve the
  // name, "--socks5" sends curl's own address for it) and the URL.
  ProcessResult CurlThrough(const std::string& socks_flag, const std::string& url) const {
    return RunProcess("/usr/bin/curl", {"-sS", "--max-time", "15", socks_flag,
                                        "127.0.0.1:" + std::to_string(listen_), url});
  }

  int socks_traffic_ = 0, forward_traffic_ = 0, listen_ = 0;
  std::unique_ptr<Child> server_, exit_, forwarder_;
};

// The exit allows loopback (block-private-destinations is off) on the target's port and on one
// where nothing listens; every other port, and every command but CONNECT, is refused with reply
// code 2 before anything is dialled.
TEST_F(AgentSocks5Test, ClientsReachALoopbackTargetOnAnAllowedPortOnly) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  PlainTarget target;
  PlainTarget decoy;  // listens, but its port is not allowed
  const int closed = FreePort();
  ASSERT_TRUE(target.Port() > 0 && decoy.Port() > 0 && closed > 0);
  StartAll("        allowed-ports: [" + std::to_string(target.Port()) + ", " + std::to_string(closed) + "]\n");

  ASSERT_EQ(ReplyOnceUp("localhost", decoy.Port(), kConnect), 2) << Logs();
  struct Case {
    const char* Name;
    int Port;
    uint8_t Command;
    int Want;
  };
  const Case cases[] = {
      {"a port outside allowed-ports", decoy.Port(), kConnect, 2},
      {"an allowed port where nothing listens", closed, kConnect, 5},
      {"bind on the allowed port", target.Port(), kBind, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SocksReply(listen_, "localhost", c.Port, c.Command), c.Want);
  }
  EXPECT_EQ(decoy.Accepted(), 0);
  EXPECT_EQ(target.Accepted(), 0);
  // The exit's refusal names the rule and the principal of B's tunnel.
  EXPECT_NE(WaitForLine(*exit_, {"socks request refused", "port " + std::to_string(decoy.Port()) +
                                                              " is not in allowed-ports",
                                 "\"principal\":\"alice\""}, seconds(10)),
            "")
      << exit_->Log();

  const std::string base = "http://localhost:" + std::to_string(target.Port());
  ProcessResult by_name = CurlThrough("--socks5-hostname", base + "/by-name");
  EXPECT_EQ(by_name.ExitCode, 0) << by_name.Err << Logs();
  EXPECT_EQ(by_name.Out, "you asked for /by-name\n");
  ProcessResult by_address = CurlThrough("--socks5", "http://127.0.0.1:" + std::to_string(target.Port()) + "/by-address");
  EXPECT_EQ(by_address.ExitCode, 0) << by_address.Err;
  EXPECT_EQ(by_address.Out, "you asked for /by-address\n");
  ProcessResult outside = CurlThrough("--socks5-hostname", "http://localhost:" + std::to_string(decoy.Port()) + "/");
  // curl's exit status 97 (the proxy refused the request), naming the reply code it read.
  EXPECT_EQ(outside.ExitCode, 97) << outside.Out;
  EXPECT_NE(outside.Err.find("(2)"), std::string::npos) << outside.Err;
  EXPECT_EQ(decoy.Accepted(), 0);

  // The npm client half-closes after its payload: the target answers only once that end has
  // come through B, the server, A and the exit, and the answer comes back the same way.
  if (HaveTool("/usr/bin/node")) {
    ProcessResult node = RunProcess("/usr/bin/node", {std::string(BRINMOR_SOURCE_DIR) + "/test/peers/socks_peer.js",
                                                      std::to_string(listen_), "localhost",
                                                      std::to_string(target.Port()), "hello exit"});
    EXPECT_EQ(node.Out, "{\"answer\":\"echo: hello exit\"}\n") << node.Err << Logs();
  }
  // Each served connection's access log, with the name the client sent and what it resolved to.
  EXPECT_NE(WaitForLine(*exit_, {"accessLog", "\"dst_addr\":\"localhost (127.0.0.1):" + std::to_string(target.Port()),
                                 "\"principal\":\"alice\""}, seconds(10)),
            "")
      << exit_->Log();
  // The exit left block-private-destinations unset: its agent said so when it started.
  EXPECT_NE(LineWith(exit_->Log(), {"\"level\":\"warn\"", "\"setting\":\"traffic.tunnels[0].config\"",
                                    "block-private-destinations is unset"}),
            "")
      << exit_->Log();
  StopAll();
}

// block-private-destinations on: the same loopback target is refused with reply code 2 and never
// dialled.
TEST_F(AgentSocks5Test, BlockingPrivateDestinationsRefusesLoopback) {
  PlainTarget target;
  ASSERT_GT(target.Port(), 0);
  StartAll("        allowed-ports: [" + std::to_string(target.Port()) + "]\n"
           "        block-private-destinations: true\n");
  EXPECT_EQ(ReplyOnceUp("localhost", target.Port(), kConnect), 2) << Logs();
  EXPECT_EQ(SocksReply(listen_, "127.0.0.1", target.Port(), kConnect), 2);
  EXPECT_EQ(target.Accepted(), 0);
  EXPECT_NE(WaitForLine(*exit_, {"socks request refused", "127.0.0.1 is not a public address"}, seconds(10)), "")
      << exit_->Log();
  // Set: nothing to warn about.
  EXPECT_EQ(LineWith(exit_->Log(), {"block-private-destinations is unset"}), "") << exit_->Log();
  StopAll();
}

// A quota of two connections a day: the principal that B's tunnel carries through the server
// is counted, its third connection is refused with reply code 2 and suspends it. Refused
// destinations are not counted, so the wait for the path costs nothing.
TEST_F(AgentSocks5Test, TheForwardTunnelsPrincipalIsCountedAgainstTheQuota) {
  PlainTarget target;
  PlainTarget decoy;
  ASSERT_TRUE(target.Port() > 0 && decoy.Port() > 0);
  StartAll("        allowed-ports: [" + std::to_string(target.Port()) + "]\n"
           "        quota:\n          connections-per-day: 2\n          suspend-for: 1h\n");
  ASSERT_EQ(ReplyOnceUp("localhost", decoy.Port(), kConnect), 2) << Logs();
  const int want[] = {0, 0, 2, 2};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    EXPECT_EQ(SocksReply(listen_, "localhost", target.Port(), kConnect), want[i]);
  }
  EXPECT_NE(WaitForLine(*exit_, {"principal suspended for exceeding connection quota", "\"principal\":\"alice\"",
                                 "\"connections_per_day\":2"}, seconds(10)),
            "")
      << exit_->Log();
  EXPECT_NE(LineWith(exit_->Log(), {"socks request refused", "suspended until"}), "") << exit_->Log();
  StopAll();
}

}  // namespace
}  // namespace brinmor::e2e
