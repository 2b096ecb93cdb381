// The server binary serving on loopback: the management routes, a hand-written tunnel upgrade,
// the per-principal rate limit and the drain on SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/process.h"

namespace brinmor::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "e2e-shared-secret-of-the-test-mode-0123456789";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One exchange on a fresh loopback connection: the request as given, then everything until the
// peer closes, or only the head when head_only (the connection then belongs to the tunnel).
std::optional<std::string> Exchange(int port, const std::string& request, bool head_only = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    if (head_only && out.find("\r\n\r\n") != std::string::npos) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  ::close(fd);
  if (head_only) out = out.substr(0, out.find("\r\n\r\n") + 4);
  return out;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Base64URL(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An HS256 token of the server's test-mode validator, signed by the openssl tool.
std::string MintToken(const fs::path& dir, const std::string& subject) {
  long now = static_cast<long>(std::time(nullptr));
  std::string header = Base64URL(R"({"alg":"HS256","typ":"JWT"})");
  std::string claims = Base64URL("{\"iss\":\"https://issuer.example.com\",\"aud\":\"brinmor\",\"sub\":\"" + subject +
                                 "\",\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 3600) + "}");
  std::string input = header + "." + claims;
  fs::path in = dir / ("sign-" + subject), out = dir / ("sig-" + subject);
  std::ofstream(in, std::ios::binary) << input;
  ProcessResult r = RunProcess("/usr/bin/openssl", {"dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                                    std::string("key:") + kSecret, "-binary", "-out", out.string(),
                                                    in.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return input + "." + Base64URL(ReadFile(out));
}

// The server as a child process; killed when the test ends without having stopped it.
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, const std::string& config_file) {
    err_ = dir / "server.err";
    std::vector<std::string> args = {BrinmorBinary(), "server", "-c", config_file};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "server.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string home = "HOME=" + (dir / "home").string();
    std::vector<char*> envp = {home.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or nothing when the process is still running at the deadline.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::string Log() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  fs::path err_;
};

// Asks until the answer begins with `want` or the deadline passes; the last answer.
std::string AskUntil(int port, const std::string& request, const std::string& want, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  std::string last;
  while (Clock::now() < deadline) {
    auto answer = Exchange(port, request);
    if (answer) {
      last = *answer;
      if (last.starts_with(want)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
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
    dir_ = fs::temp_directory_path() / ("e2e-server-run-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string ServerFile(int control, int mgmt, const std::string& extra) {
  return "control:\n  listen-address: 127.0.0.1:" + std::to_string(control) +
                             "\n  drain-delay: 2s\n"
                             "management:\n  listen-address: 127.0.0.1:" + std::to_string(mgmt) +
                             "\n  enable-prometheus-metrics: true\n"
                             "brinmor:\n"
                             "  defaults:\n"
                             "    default-domain: tunnels.example.com\n"
                             "    authorisation:\n      default-allow-all: true\n"
                             "    jwt-validators:\n"
                             "      - issuer: https://issuer.example.com\n"
                             "        hmac_secret: " + std::string(kSecret) + "\n"
                             "        allow_insecure_hmac: true\n"
                             "        audiences: [brinmor]\n"
                             "  services:\n"
                             "    - service-type: tls\n"
                             "      listen-address: 127.0.0.1:0\n"
                             "      rate-limiter:\n        requests-per-second: 0.01\n        burst: 2\n" + extra;
}

TEST_F(ServerRunTest, ServesUpgradesLimitsAndDrains) {
  const int control = FreePort(), mgmt = FreePort();
  const std::string config = ServerFile(control, mgmt, "");
  const fs::path file = dir_ / "server.yaml";
  std::ofstream(file) << config;
  ServerProcess server(dir_, file.string());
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
  auto code = server.WaitExit(std::chrono::seconds(35));
  ASSERT_TRUE(code.has_value()) << server.Log();
  EXPECT_EQ(*code, 0) << server.Log();
  EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(2)) << "the drain delay was cut short";
}

TEST_F(ServerRunTest, AnEventBrokerOutOfReachMakesTheServerNotReady) {
  const int control = FreePort(), mgmt = FreePort(), broker = FreePort();
  const fs::path file = dir_ / "server.yaml";
  std::ofstream(file) << ServerFile(control, mgmt,
                                    "events:\n  event-broker:\n    url: http://127.0.0.1:" + std::to_string(broker) + "\n");
  ServerProcess server(dir_, file.string());
  ASSERT_TRUE(server.Started());
  std::string ready = AskUntil(mgmt, Get("/health/ready"), "HTTP/1.1 503 ", std::chrono::seconds(15));
  ASSERT_TRUE(ready.starts_with("HTTP/1.1 503 ")) << ready << server.Log();
  EXPECT_NE(ready.find("broker-publisher"), std::string::npos) << ready;
  server.Signal(SIGTERM);
  auto code = server.WaitExit(std::chrono::seconds(35));
  ASSERT_TRUE(code.has_value()) << server.Log();
  EXPECT_EQ(*code, 0) << server.Log();
}

}  // namespace
}  // namespace brinmor::e2e
