#pragma once

// What the end-to-end tests share: loopback ports and exchanges, HS256 tokens the test server
// accepts, the brinmor binary as a child process, and a TLS service of the test's own that a
// tunnel can carry public connections to.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/process.h"

namespace brinmor::e2e {

using Clock = std::chrono::steady_clock;

// The shared secret of the test server's HS256 validator (issuer https://issuer.example.com,
// audience brinmor).
inline constexpr const char* kTokenSecret = "e2e-shared-secret-of-the-test-mode-0123456789";

// A certificate file and its key file.
struct CertFiles {
  std::string Cert = {}, Key = {};
};

// A loopback port that was free a moment ago, below the ephemeral range (0 when none was found).
int FreePort();

// A blocking TCP connection to 127.0.0.1:port whose reads time out after read_timeout; -1 when
// it cannot be made.
int ConnectLoopback(int port, std::chrono::seconds read_timeout);
// One exchange on a fresh loopback connection: the request as given, then everything until the
// peer closes, or only the head when head_only (the connection then belongs to the tunnel).
std::optional<std::string> Exchange(int port, const std::string& request, bool head_only = false);
std::string Get(const std::string& path);
// Reads exactly n bytes from the socket; false when it ends or fails first.
bool ReadExactly(int fd, uint8_t* out, size_t n);
// Asks until the answer begins with `want` or the deadline passes; the last answer.
std::string AskUntil(int port, const std::string& request, const std::string& want, std::chrono::seconds limit);

std::string Base64URL(const std::string& in);
std::string ReadFile(const std::filesystem::path& p);
// Writes the file whole, in place.
void WriteFile(const std::filesystem::path& p, const std::string& text);
// Writes a sibling and renames it over the file, as editors save.
void ReplaceFile(const std::filesystem::path& p, const std::string& text);

// The test server's file: one tls tunnel service on traffic_address whose tokens are HS256 ones
// of kTokenSecret, every principal allowed, and `extra` appended.
struct TestServerOptions {
  int Control = 0, Mgmt = 0;
  std::string DrainDelay = "2s";
  // Set: the control listener speaks TLS with this certificate.
  std::optional<CertFiles> ControlTls = std::nullopt;
  std::string TrafficAddress = "127.0.0.1:0";
  std::string RequestsPerSecond = "0.01";
  int Burst = 2;
  std::string Extra = {};
};
std::string TestServerFile(const TestServerOptions& options);

// An HS256 token for subject, valid for an hour, signed with kTokenSecret by the openssl tool.
std::string MintToken(const std::filesystem::path& dir, const std::string& subject);
// The token file an agent's identity section can name: the token, unexpired for an hour.
void WriteTokenFile(const std::filesystem::path& file, const std::string& token);
// The base domain the test server gives a principal without a subdomain of its own: the first
// 8 bytes of SHA-256 of its name in hex, below default_domain.
std::string PrincipalBaseDomain(const std::string& principal, const std::string& default_domain);

// A self-signed certificate (P-256) for the DNS names and IP addresses, with its key, written as
// <name>-cert.pem and <name>-key.pem into dir.
CertFiles MakeCertificate(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses = {});

// A brinmor command as a child process, its output in dir/<name>.out and .err, HOME in
// dir/home; killed when the value goes without having been waited for.
class Child {
 public:
  Child(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& args);
  // Another program than brinmor, with the same output files and environment.
  Child(const std::filesystem::path& dir, const std::string& name, const std::string& program,
        const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status (-1 when a signal ended it), or nothing while it still runs at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // What it wrote to standard output and to standard error.
  std::string Log() const;
  // What it wrote to standard output so far.
  std::string Out() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

// A TCP server on 127.0.0.1 that runs `handle` on a thread of its own for each connection it
// accepts and closes the connection when `handle` returns. The destructor ends the connections
// still open and waits for their threads.
class LoopbackServer {
 public:
  // On `port` of 127.0.0.1; 0: a free one.
  explicit LoopbackServer(std::function<void(int fd)> handle, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int Port() const { return port_; }  // 0 when it could not listen
  int Accepted() const { return accepted_; }

 private:
  void AcceptLoop();

  std::function<void(int fd)> handle_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A TLS service on 127.0.0.1: each connection may begin with a PROXY v2 header (read and kept
// when expect_proxy_header), then a TLS handshake and one HTTP request, answered with 200 and a
// body of the greeting, then "proxy-source: IP:PORT" and "proxy-destination: IP:PORT" lines when
// a header came. A connection without the expected header, or with a bad one, is closed.
class TlsTarget {
 public:
  struct Options {
    CertFiles Cert = {};
    bool ExpectProxyHeader = false;
    std::string Greeting = "hello from the local service";
    int Port = 0;  // 0: a free one
  };
  explicit TlsTarget(Options options);
  ~TlsTarget();
  TlsTarget(const TlsTarget&) = delete;
  TlsTarget& operator=(const TlsTarget&) = delete;
  int Port() const { return server_ ? server_->Port() : 0; }
  bool Ok() const { return Port() > 0; }
  // Connections accepted so far, and those that sent a bad or missing PROXY header or failed
  // the handshake.
  int Accepted() const { return server_ ? server_->Accepted() : 0; }
  int Refused() const { return refused_; }

 private:
  void Handle(int fd);

  Options options_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<int> refused_{0};
  std::unique_ptr<LoopbackServer> server_;
};

// A TLS connection to host (the server name) on 127.0.0.1:port, verified against the CA file,
// handshaken and then left idle, as a client that holds a connection open.
class HeldTlsConnection {
 public:
  HeldTlsConnection(const std::string& host, int port, const std::string& ca_file);
  ~HeldTlsConnection();
  HeldTlsConnection(const HeldTlsConnection&) = delete;
  HeldTlsConnection& operator=(const HeldTlsConnection&) = delete;
  bool Established() const { return established_; }
  // Waits until the far end ends the connection; false when it is still open at the deadline.
  bool WaitClosed(std::chrono::seconds limit);

 private:
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  int fd_ = -1;
  bool established_ = false;
};

// curl over TLS to https://host:port/ with --resolve host:port:127.0.0.1 and the CA file; its
// output ends with a line "local IP:PORT" (curl's side of the connection) when it connected.
struct CurlResult {
  int ExitCode = -1;
  std::string Body;
  std::string Local;  // "IP:PORT", empty when curl never connected
  std::string Err;
};
CurlResult Curl(const std::string& host, int port, const std::string& ca_file,
                std::chrono::seconds limit = std::chrono::seconds(10));
// The same for `path` (from "/"), with more curl arguments before the URL (-H, --data, -X ...).
CurlResult CurlPath(const std::string& host, int port, const std::string& ca_file, const std::string& path,
                    const std::vector<std::string>& extra, std::chrono::seconds limit = std::chrono::seconds(10));
// Curls until the body holds `want` or the deadline passes; the last result.
CurlResult CurlUntil(const std::string& host, int port, const std::string& ca_file, const std::string& want,
                     std::chrono::seconds limit);
// Curls until no answer comes (the route is gone) or the deadline passes; the last result.
CurlResult CurlUntilRefused(const std::string& host, int port, const std::string& ca_file, std::chrono::seconds limit);

// Fails the test (not skips) when `CI` is set and the tool is missing; true when it is there.
bool HaveTool(const std::string& path);

// The binary run on a pseudo-terminal: what it writes is read from the terminal's other side, and
// what the test types goes in there. HOME is `home`; `env` is laid over the caller's variables
// (an empty value removes the variable). Killed when the value goes without having been waited for.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& args, const std::string& home,
         const std::map<std::string, std::string>& env = {});
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;
  bool Started() const { return pid_ > 0; }

  // Reads until the output past what earlier calls found holds want (true), or the terminal
  // closes or the limit passes (false).
  bool ReadUntil(const std::string& want, std::chrono::seconds limit = std::chrono::seconds(20));
  void Type(const std::string& text);
  // Reads the rest of the output and the exit status.
  std::optional<int> Wait();
  const std::string& Output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool exit_ = false;
  std::string out_;
  size_t seen_ = 0;
};

// A folder of the test's own, with a home, for runs of the binary: dir_ holds the test's files.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes text to dir_/name; its path.
  std::string Write(const std::string& name, const std::string& text) const;
  // The binary with HOME in dir_ and `env` besides.
  ProcessResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const;

  std::filesystem::path dir_;
};

}  // namespace brinmor::e2e
