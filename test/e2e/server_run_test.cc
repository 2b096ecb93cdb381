// The server binary serving on loopback: the management routes, a hand-written tunnel upgrade,
// the per-principal rate limit and the drain on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/harness.h"

namespace brinmor::e2e {
namespace BRINMOR_UNITY_ID {

std::string Post(const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<std::string> HeaderLines(const std::string& head) {
  std::vector<std::string> lines;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // the status line
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

class ServerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("e2e-server-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

std::string ServerFile(int control, int mgmt, const std::string& extra) {
  return TestServerFile({.Control = control, .Mgmt = mgmt, .Extra = extra});
}

TEST_F(ServerRunTest, ServesUpgradesLimitsAndDrains) {
  const int control = FreePort(), mgmt = FreePort();
  const std::string config = ServerFile(control, mgmt, "");
  const std::filesystem::path file = dir_ / "server.yaml";
  std::ofstream(file) << config;
  Child server(dir_, "server", {"server", "-c", file.string()});
  ASSERT_TRUE(server.Started());

  std::string ready = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 200 ", std::chrono::seconds(15));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready << server.Log();
  EXPECT_NE(ready.find("\"ready\":true"), std::string::npos) << ready;
  struct Route {
    std::string path, contains;
  };
  for (const auto& r : std::vector<Route>{{"/metadata", "\"version\""}, {"/metrics", "quarn_net_http_"}}) {
    SCOPED_TRACE(r.path);
    auto answer = Exchange(mgmt, Get(r.path));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;
    EXPECT_NE(answer->find(r.contains), std::string::npos) << *answer;
  }
  // The build's own version, not an empty record.
  auto metadata = Exchange(mgmt, Get("/metadata"));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->find("\"version\":\"\""), std::string::npos) << *metadata;
  // The control listener serves no operational routes, and no path outside its resources.
  auto other = Exchange(control, Get("/health/ready"));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->starts_with("HTTP/1.1 404 ")) << *other;

  // A hand-written upgrade.
  const std::string alice = MintToken(dir_, "alice");
  auto head = Exchange(control, Post("/brinmor/tls", alice, R"({"type":"tcp","endpoints":["@","app"]})"), true);
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(head->starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << *head << server.Log();
  std::vector<std::string> lines = HeaderLines(*head);
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> names;
  for (const auto& l : lines) {
    std::string name = l.substr(0, l.find(':'));
    EXPECT_TRUE(name.starts_with("X-Tunnel-")) << l;
    names.push_back(name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << *head;
  for (const char* absent : {"\r\nConnection:", "\r\nUpgrade:", "\r\nContent-Length:"})
    EXPECT_EQ(head->find(absent), std::string::npos) << absent << "\n" << *head;
  EXPECT_NE(head->find("\r\nX-Tunnel-Principal: alice\r\n"), std::string::npos) << *head;
  // Without a subdomain of its own the principal's name is hashed into one.
  size_t base_at = head->find("\r\nX-Tunnel-Base-Domain: ");
  ASSERT_NE(base_at, std::string::npos) << *head;
  std::string base = head->substr(base_at + 24, head->find("\r\n", base_at + 2) - base_at - 24);
  EXPECT_TRUE(base.ends_with(".tunnels.example.com")) << base;
  EXPECT_NE(head->find("\r\nX-Tunnel-Endpoint-Domains: " + base + "\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("\r\nX-Tunnel-Endpoint-Domains: app." + base + "\r\n"), std::string::npos) << *head;

  // bob's burst of 2, then 429.
  const std::string bob = MintToken(dir_, "bob");
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    auto answer = Exchange(control, Post("/brinmor/tls", bob, "{\"type\":\"tcp\",\"tags\":[1]}"), false);
    ASSERT_TRUE(answer.has_value());
    if (i < 2) {
      EXPECT_FALSE(answer->starts_with("HTTP/1.1 429 ")) << *answer;
    } else {
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 429 ")) << *answer;
      EXPECT_NE(answer->find("\r\nRetry-After: "), std::string::npos) << *answer;
      EXPECT_NE(answer->find("rate limit exceeded\n"), std::string::npos) << *answer;
    }
  }
  auto metrics = Exchange(mgmt, Get("/metrics"));
  ASSERT_TRUE(metrics.has_value());
  EXPECT_NE(metrics->find("quarn_net_http_rate_limit_requests_total{result=\"blocked\"} 1\n"), std::string::npos)
      << *metrics;
  // A token that does not verify.
  auto forged = Exchange(control, Post("/brinmor/tls", alice.substr(0, alice.size() - 2) + "xx", "{}"));
  ASSERT_TRUE(forged.has_value());
  EXPECT_TRUE(forged->starts_with("HTTP/1.1 401 ")) << *forged;

  // SIGTERM: readiness fails at once while the listeners keep serving, then the process ends.
  auto signalled = Clock::now();
  server.Signal(SIGTERM);
  std::string draining = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 503 ", std::chrono::seconds(2));
  EXPECT_TRUE(draining.starts_with("HTTP/1.1 503 ")) << draining;
  EXPECT_NE(draining.find("shutting down"), std::string::npos) << draining;
  // The services' source names what fails in its details too, not only in its error.
  EXPECT_NE(draining.find("\"details\":{"), std::string::npos) << draining;
  EXPECT_NE(draining.find("\"services\":{\"server\":\"shutting down\"}"), std::string::npos) << draining;
  auto code = server.WaitExit(std::chrono::seconds(35));
  ASSERT_TRUE(code.has_value()) << server.Log();
  EXPECT_EQ(*code, 0) << server.Log();
  EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(2)) << "the drain delay was cut short";
}

// The listening sockets on 127.0.0.1:port, as the kernel lists them.
int LoopbackListeners(int port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") ++n;
  }
  return n;
}

// One event loop per core: the control, management and traffic listeners each accept on every
// loop; control and management through one socket per loop on the same address, the traffic
// listener (the routing proxy's) through one socket whose queue every loop takes from.
TEST_F(ServerRunTest, EveryListenerAcceptsOnEveryLoop) {
  const int control = FreePort(), mgmt = FreePort(), traffic = FreePort();
  const std::filesystem::path file = dir_ / "server.yaml";
  std::ofstream(file) << TestServerFile(
      {.Control = control, .Mgmt = mgmt, .DrainDelay = "0s", .TrafficAddress = "127.0.0.1:" + std::to_string(traffic)});
  Child server(dir_, "server", {"server", "-c", file.string()});
  ASSERT_TRUE(server.Started());
  std::string ready = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 200 ", std::chrono::seconds(15));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready << server.Log();
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int port : {control, mgmt}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(LoopbackListeners(port), cores);
  }
  EXPECT_EQ(LoopbackListeners(traffic), 1);
  // Requests spread over the loops are all answered.
  for (int i = 0; i < 4 * cores; ++i) {
    auto answer = Exchange(mgmt, Get("/metadata"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;
  }
  server.Signal(SIGTERM);
  auto code = server.WaitExit(std::chrono::seconds(35));
  ASSERT_TRUE(code.has_value()) << server.Log();
  EXPECT_EQ(*code, 0) << server.Log();
}

// A client that never finishes its request body must not hold the stop: each HTTP server has
// its own few seconds to shut down, then the connection is cut and the stop goes on, orderly.
TEST_F(ServerRunTest, AClientHoldingAPartialBodyDoesNotHoldTheStop) {
  const int control = FreePort(), mgmt = FreePort();
  const std::filesystem::path file = dir_ / "server.yaml";
  std::ofstream(file) << TestServerFile({.Control = control, .Mgmt = mgmt, .DrainDelay = "0s"});
  Child server(dir_, "server", {"server", "-c", file.string()});
  ASSERT_TRUE(server.Started());
  std::string ready = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 200 ", std::chrono::seconds(15));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready << server.Log();

  // Unauthenticated: refused at once, and the server then reads the rest of the body, which
  // never comes.
  const std::string head =
      "POST /brinmor/tls HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"type\":";
  int fd = ConnectLoopback(control, std::chrono::seconds(40));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;

  server.Signal(SIGTERM);
  // A bound well below the 30 s stop budget, which the held connection would otherwise spend.
  auto code = server.WaitExit(std::chrono::seconds(20));
  ASSERT_TRUE(code.has_value()) << "still running 20 s after SIGTERM\n" << server.Log();
  EXPECT_EQ(*code, 0) << server.Log();
  EXPECT_EQ(server.Log().find("error stopping service"), std::string::npos) << server.Log();
  ::close(fd);
}

TEST_F(ServerRunTest, AnEventBrokerOutOfReachMakesTheServerNotReady) {
  const int control = FreePort(), mgmt = FreePort(), broker = FreePort();
  const std::filesystem::path file = dir_ / "server.yaml";
  std::ofstream(file) << ServerFile(control, mgmt,
                                    "events:\n  event-broker:\n    url: http://127.0.0.1:" + std::to_string(broker) + "\n");
  Child server(dir_, "server", {"server", "-c", file.string()});
  ASSERT_TRUE(server.Started());
  std::string ready = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 503 ", std::chrono::seconds(15));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 503 ")) << ready << server.Log();
  EXPECT_NE(ready.find("broker-publisher"), std::string::npos) << ready;
  EXPECT_NE(ready.find("\"services\":{\"broker-publisher\":"), std::string::npos) << ready;
  server.Signal(SIGTERM);
  auto code = server.WaitExit(std::chrono::seconds(35));
  ASSERT_TRUE(code.has_value()) << server.Log();
  EXPECT_EQ(*code, 0) << server.Log();
}

// The server's own records: one JSON object a line, each with one service (the server's, or the
// service it is about) and its time in milliseconds since the epoch; a deprecated setting that is still set is warned about.
TEST_F(ServerRunTest, TheLogNamesTheServerAndWarnsOfTheDeprecatedEventSink) {
  const int control = FreePort(), mgmt = FreePort();
  const std::filesystem::path file = dir_ / "server.yaml";
  std::ofstream(file) << ServerFile(control, mgmt, "events:\n  default-event-sink: http://127.0.0.1:9/\n");
  const long long started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  Child server(dir_, "server", {"server", "-c", file.string()});
  ASSERT_TRUE(server.Started());
  std::string ready = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 200 ", std::chrono::seconds(15));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready << server.Log();
  server.Signal(SIGTERM);
  auto code = server.WaitExit(std::chrono::seconds(35));
  ASSERT_TRUE(code.has_value()) << server.Log();
  EXPECT_EQ(*code, 0) << server.Log();
  const long long ended_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();

  const std::string deprecated =
      "events.default-event-sink is deprecated: events are no longer posted to it. Use agent-registry.url to find "
      "remote forward targets and events.event-broker to publish events";
  int warned = 0, records = 0;
  std::istringstream in(server.Log());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("{\"level\":")) continue;  // not a record of the server's logger
    SCOPED_TRACE(line);
    ++records;
    // A key the record holds twice would be a broken record; a record about one of the server's
    // services names that service in place of the server.
    size_t at = line.find("\"service\":");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(line.find("\"service\":", at + 1), std::string::npos);
    size_t time_at = line.find("\"time\":");
    ASSERT_NE(time_at, std::string::npos);
    long long ms = std::atoll(line.c_str() + time_at + 7);
    EXPECT_GE(ms, started_ms - 1000);
    EXPECT_LE(ms, ended_ms + 1000);
    if (line.find("{\"level\":\"warn\",\"service\":\"server\",") == 0 &&
        line.find("\"message\":\"" + deprecated + "\"") != std::string::npos)
      ++warned;
  }
  EXPECT_GT(records, 0) << server.Log();
  EXPECT_EQ(warned, 1) << server.Log();
}

}  // namespace
}  // namespace brinmor::e2e
