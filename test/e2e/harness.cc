/*
 * Gives the end-to-end tests what they run against and with: configuration text, tokens and
 * certificates, child processes, loopback servers, and raw, TLS, curl and terminal clients. A test
 * normally writes its files into one directory, starts the program as a child with its output
 * captured there, then polls until an expected answer appears or a deadline passes. The polling
 * helpers return the last result even when it is not the wanted one, so the caller has to check
 * it. Objects that hold a process, thread or socket release it in their destructors, and the order
 * of those steps matters because other threads may still be using the same descriptors. The token
 * and the server configuration share one secret, issuer and audience, and have to change together.
 */
#include "test/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/jose/base64url.h"
#include "platform/net/testing/free_port.h"

namespace brinmor::e2e {

int FreePort() { return platform::net::testing::FreeLoopbackPort(); }

// Returns a connected descriptor that the caller must close, or -1. The receive time-out is set
// before connecting and bounds each single read, not the whole conversation.
int ConnectLoopback(int port, std::chrono::seconds read_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(read_timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives nothing only when connecting or sending fails; a peer that accepts and stays silent yields
// an empty string. Without head_only it reads until the peer closes or five seconds pass with no
// data, which is why Get asks for "Connection: close".
std::optional<std::string> Exchange(int port, const std::string& request, bool head_only) {
  int fd = ConnectLoopback(port, std::chrono::seconds(5));
  if (fd < 0) return std::nullopt;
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

// The deadline is checked only between attempts, so a slow last attempt can run past the limit.
// The result is empty if no attempt ever connected.
std::string AskUntil(int port, const std::string& request, const std::string& want, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  std::string last;
  while (Clock::now() < deadline) {
    auto answer = Exchange(port, request);
    if (answer) {
      last = *answer;
      // The match is on the start of the answer, so "HTTP/1.1 200" accepts whatever headers and
      // body follow.
      if (last.starts_with(want)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Swaps the content in one step: the text goes to a hidden sibling, for example ".agent.yaml.new"
// for "agent.yaml", which is then renamed over the target. Staying in the same folder keeps the
// rename within one file system, so a program watching the file sees the old text or the new, not
// half of it.
void ReplaceFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::path tmp = p.parent_path() / ("." + p.filename().string() + ".new");
  WriteFile(tmp, text);
  std::filesystem::rename(tmp, p);
}

// Builds the server's YAML by joining strings, so the indentation inside the literals is part of
// the structure. Extra is appended last, right after the fields of the first service, and its own
// indentation decides what it belongs to.
std::string TestServerFile(const TestServerOptions& o) {
  std::string tls;
  // The two leading spaces place this block under "control", so it has to be inserted before the
  // "management" key.
  if (o.ControlTls)
    tls = "  tls-server:\n    local:\n      cert: " + o.ControlTls->Cert + "\n      key: " + o.ControlTls->Key + "\n";
  return "control:\n  listen-address: 127.0.0.1:" + std::to_string(o.Control) + "\n  drain-delay: " + o.DrainDelay +
         "\n" + tls +
         "management:\n  listen-address: 127.0.0.1:" + std::to_string(o.Mgmt) +
         "\n  enable-prometheus-metrics: true\n"
         "brinmor:\n"
         "  defaults:\n"
         "    default-domain: tunnels.example.com\n"
         "    authorisation:\n      default-allow-all: true\n"
         "    jwt-validators:\n"
         "      - issuer: https://issuer.example.com\n"
         "        hmac_secret: " + std::string(kTokenSecret) + "\n"
         "        allow_insecure_hmac: true\n"
         "        audiences: [brinmor]\n"
         "  services:\n"
         "    - service-type: tls\n"
         "      listen-address: " + o.TrafficAddress + "\n"
         "      rate-limiter:\n        requests-per-second: " + o.RequestsPerSecond + "\n        burst: " +
         std::to_string(o.Burst) + "\n" + o.Extra;
}

// Makes an HS256 JWT that the server of TestServerFile accepts: issuer, audience and secret are
// the ones its validator lists. It is valid for an hour. The subject goes unescaped into the JSON
// and into two file names, so it must hold no quotes or slashes.
std::string MintToken(const std::filesystem::path& dir, const std::string& subject) {
  long now = static_cast<long>(std::time(nullptr));
  std::string header = platform::jose::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string claims = platform::jose::Base64URLEncode("{\"iss\":\"https://issuer.example.com\",\"aud\":\"brinmor\",\"sub\":\"" + subject +
                                 "\",\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 3600) + "}");
  std::string input = header + "." + claims;
  std::filesystem::path in = dir / ("sign-" + subject), out = dir / ("sig-" + subject);
  WriteFile(in, input);
  ProcessResult r = RunProcess("/usr/bin/openssl", {"dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                                    std::string("key:") + kTokenSecret, "-binary", "-out", out.string(),
                                                    in.string()});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // The "-binary" option made openssl write the raw digest rather than hex text, and those raw
  // bytes are what a JWT signature encodes.
  return input + "." + platform::jose::Base64URLEncode(ReadFile(out));
}

// The expiry is computed here, an hour ahead in UTC, and is not read from the token; it agrees
// with the "exp" of a token that MintToken has just made.
void WriteTokenFile(const std::filesystem::path& file, const std::string& token) {
  std::time_t expiry = std::time(nullptr) + 3600;
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&expiry));
  WriteFile(file, "{\"access_token\": \"" + token + "\", \"token_type\": \"Bearer\", \"expiry\": \"" + when + "\"}\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Derives a stable label from the principal: the first 8 bytes of its SHA-256 as 16 lower-case hex
// digits, followed by a dot and the default domain. The same principal always gets the same name.
std::string PrincipalBaseDomain(const std::string& principal, const std::string& default_domain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(principal.data()), principal.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; i++) {
    // High half first, so that a byte 0x3f becomes "3" and then "f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out + "." + default_domain;
}

// The certificate is self-signed, so its own file also serves as the CA file for the clients
// below. It lasts one day, and the key is stored without a passphrase. Pass at least one DNS name
// or IP address, since the extension is built from them.
CertFiles MakeCertificate(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) {
  CertFiles files{(dir / (name + "-cert.pem")).string(), (dir / (name + "-key.pem")).string()};
  std::vector<std::string> names;
  for (const auto& n : dns_names) names.push_back("DNS:" + n);
  for (const auto& ip : ip_addresses) names.push_back("IP:" + ip);
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); i++) san += (i ? "," : "") + names[i];
  ProcessResult r = RunProcess("/usr/bin/openssl",
                               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-keyout", files.Key, "-out", files.Cert, "-days", "1", "-subj",
                                "/CN=" + name, "-addext", san});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  return files;
}

Child::Child(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& args)
    : Child(dir, name, BrinmorBinary(), args) {}

// The program must be a path, because posix_spawn does not search PATH. Output files are opened
// for appending, so a second child with the same name and folder continues the first one's log.
Child::Child(const std::filesystem::path& dir, const std::string& name, const std::string& program,
             const std::vector<std::string>& args) {
  out_ = dir / (name + ".out");
  err_ = dir / (name + ".err");
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_strings, which therefore must not grow or change
  // before the spawn.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::filesystem::create_directories(dir / "home");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Only what the child needs: a home of its own and, under a sanitizer build, its options.
  std::vector<std::string> env_strings = {"HOME=" + (dir / "home").string()};
  // The test plug-in's mode reaches the agent, which passes it on only where a test allows it.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "PATH",
                           "BRINMOR_TEST_PLUGIN_MODE"}) {
    // A variable that is not set is left out rather than passed on as empty.
    if (const char* v = std::getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A pid of -1 marks a child that did not start; Signal, WaitExit and the destructor then do
  // nothing.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// Kills and reaps a child that is still running, so that a failed test leaves no process or zombie
// behind.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Polls every 10 ms. Nothing means that the child is still running, did not start, or was already
// reaped by an earlier call; -1 means that it ended by a signal rather than by exiting.
std::optional<int> Child::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the number may be given to another process, so it is forgotten here and
      // neither Signal nor the destructor can hit a stranger.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Checked after waitpid, so that even a limit of zero looks at the child once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::Log() const {
  return "\n--- " + out_.filename().string() + ":\n" + ReadFile(out_) + "\n--- " + err_.filename().string() + ":\n" +
         ReadFile(err_);
}

std::string Child::Out() const { return ReadFile(out_); }

// Collects short reads until n bytes are in. On false, which covers end of stream, error and
// time-out, the buffer may be partly filled.
bool ReadExactly(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

namespace {

std::string IPv4(const uint8_t* ip, const uint8_t* port) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, ip, text, sizeof text);
  // The port arrives in network byte order: bytes 0x1F and 0x90 give 31 * 256 + 144 = 8080.
  return std::string(text) + ":" + std::to_string((port[0] << 8) | port[1]);
}

// The source and destination of a PROXY v2 header of a TCP over IPv4 connection; nothing for
// anything else.
std::optional<std::pair<std::string, std::string>> ReadProxyV2(int fd) {
  static const uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  uint8_t head[16];
  if (!ReadExactly(fd, head, sizeof head) || std::memcmp(head, kSignature, sizeof kSignature) != 0) return std::nullopt;
  if (head[12] != 0x21 || head[13] != 0x11) return std::nullopt;  // version 2 PROXY, TCP over IPv4
  size_t len = (head[14] << 8) | head[15];
  // Two IPv4 addresses and two ports take 12 bytes. A longer block is accepted up to the cap and
  // read in full, so that the next byte on the socket is the first one after the header.
  if (len < 12 || len > 4096) return std::nullopt;
  std::vector<uint8_t> rest(len);
  if (!ReadExactly(fd, rest.data(), len)) return std::nullopt;
  // The block holds the source address at 0, the destination address at 4, the source port at 8
  // and the destination port at 10.
  return std::make_pair(IPv4(&rest[0], &rest[8]), IPv4(&rest[4], &rest[10]));
}

}  // namespace

namespace {

// OpenSSL writes to its sockets with write(2): a peer that has gone would end the test process
// with SIGPIPE instead of an error return.
void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace

// Runs one accepting thread plus one thread for each connection. Port 0 lets the kernel choose,
// and getsockname then reads back the real number. If listening fails, the test is marked failed
// and no thread starts.
LoopbackServer::LoopbackServer(std::function<void(int fd)> handle, int port) : handle_(std::move(handle)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    ADD_FAILURE() << "a loopback server cannot listen: " << std::strerror(errno);
    return;
  }
  socklen_t n = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  // Started last, so that the thread finds the listening socket ready and port_ already set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. Shutting the listener down wakes the blocked accept, and joining the acceptor
// guarantees that no handler is added afterwards. Only then are the open connections shut down,
// which wakes handlers blocked on their sockets, and the handlers joined.
LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shut down but not closed: each handler still uses its descriptor and closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, because every handler needs mu_ to finish.
  for (auto& t : handlers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a connection aborted before it was accepted is no reason to stop;
      // other errors end the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    accepted_++;
    std::lock_guard lock(mu_);
    // Listed before its thread starts, so that the handler's erase is sure to find it.
    open_fds_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      handle_(fd);
      // Removing and closing happen under one lock, so the destructor cannot shut down a number
      // that has been closed and reused. The handler passed in must therefore leave the descriptor
      // open.
      std::lock_guard closing(mu_);
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

TlsTarget::TlsTarget(Options options) : options_(std::move(options)) {
  IgnoreSigpipe();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, options_.Cert.Cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options_.Cert.Key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "the target's certificate does not load";
    SSL_CTX_free(ctx);
    return;
  }
  // Set before the server exists, because a connection's thread may use the context as soon as the
  // server listens.
  ctx_ = ctx;
  server_ = std::make_unique<LoopbackServer>([this](int fd) { Handle(fd); }, options_.Port);
}

TlsTarget::~TlsTarget() {
  // The connections' threads use the context: they end first.
  server_.reset();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Serves one request on one connection: the optional PROXY header, the TLS handshake, the request
// head, then a fixed answer. A missing or unreadable PROXY header and a failed handshake both
// count as refused. The descriptor itself is closed by LoopbackServer.
void TlsTarget::Handle(int fd) {
  // A stalled peer ends its connection here after a while; the test's own bounds are shorter.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string body = options_.Greeting + "\n";
  bool ok = true;
  if (options_.ExpectProxyHeader) {
    // Read from the bare socket before TLS begins, since the header comes ahead of the handshake.
    // Its addresses go into the answer's body, where a test can compare them.
    auto header = ReadProxyV2(fd);
    if (header) {
      body += "proxy-source: " + header->first + "\nproxy-destination: " + header->second + "\n";
    } else {
      ok = false;
    }
  }
  SSL* ssl = nullptr;
  if (ok) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
  }
  if (ok) {
    std::string request;
    char buf[4096];
    // Only the head is awaited, whatever the path or method; the size limit stops a peer that
    // never ends it.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
  } else {
    refused_++;
  }
  // Frees the TLS state only; SSL_set_fd leaves the ownership of the descriptor with the caller.
  if (ssl) SSL_free(ssl);
}

// Connects to loopback whatever the host says. The host serves as the SNI name and as the name
// that the certificate must carry. Any failing step returns early or leaves established_ false, so
// a test has to check that before relying on the connection.
HeldTlsConnection::HeldTlsConnection(const std::string& host, int port, const std::string& ca_file) {
  IgnoreSigpipe();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ctx_ = ctx;
  // With peer verification on, a certificate that does not chain to ca_file makes the handshake
  // fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) return;
  fd_ = ConnectLoopback(port, std::chrono::seconds(10));
  if (fd_ < 0) return;
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  SSL_set_fd(ssl, fd_);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  established_ = SSL_connect(ssl) == 1;
}

HeldTlsConnection::~HeldTlsConnection() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (fd_ >= 0) ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Reads and discards data until the peer closes or a read times out. The limit applies to each
// read, so arriving data starts it anew. A connection that never got as far as TLS counts as
// closed.
bool HeldTlsConnection::WaitClosed(std::chrono::seconds limit) {
  if (!ssl_) return true;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
    if (n > 0) continue;
    // A time-out is the one way the connection is still open.
    const int saved = errno;
    const int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
    // The receive time-out can surface in two ways: as a wish to retry the read, or as a system
    // error with the would-block errno saved above.
    const bool timed_out = err == SSL_ERROR_WANT_READ ||
                           (err == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK));
    return !timed_out;
  }
}

CurlResult Curl(const std::string& host, int port, const std::string& ca_file, std::chrono::seconds limit) {
  return CurlPath(host, port, ca_file, "/", {}, limit);
}

CurlResult CurlPath(const std::string& host, int port, const std::string& ca_file, const std::string& path,
                    const std::vector<std::string>& extra, std::chrono::seconds limit) {
  const std::string where = host + ":" + std::to_string(port);
  std::vector<std::string> args = {"-sS", "--max-time", std::to_string(limit.count()), "--resolve", where + ":127.0.0.1",
                                   "--cacert", ca_file, "-w", "\nlocal %{local_ip}:%{local_port}\n"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("https://" + where + path);
  // The process gets five seconds more than curl's own limit, so that curl normally gives up first
  // and reports its own exit code and message.
  ProcessResult r = RunProcess("/usr/bin/curl", args, {}, limit + std::chrono::seconds(5));
  CurlResult out;
  out.ExitCode = r.ExitCode;
  out.Err = r.Err;
  out.Body = r.Out;
  size_t at = r.Out.rfind("\nlocal ");
  if (at != std::string::npos) {
    out.Body = r.Out.substr(0, at);
    out.Local = r.Out.substr(at + 7);
    while (!out.Local.empty() && out.Local.back() == '\n') out.Local.pop_back();
    // Without a connection curl has no local address and reports port 0, which becomes an empty
    // string here.
    if (out.Local == ":0") out.Local.clear();
  }
  return out;
}

// Needs both a successful exit and the wanted text anywhere in the body; until then it retries
// every 100 ms.
CurlResult CurlUntil(const std::string& host, int port, const std::string& ca_file, const std::string& want,
                     std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  CurlResult last;
  while (Clock::now() < deadline) {
    last = Curl(host, port, ca_file, std::chrono::seconds(5));
    if (last.ExitCode == 0 && last.Body.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// Any curl failure ends the wait, a time-out or a certificate error as much as a refused
// connection. If the last result still has exit code 0, the limit ran out.
CurlResult CurlUntilRefused(const std::string& host, int port, const std::string& ca_file, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  CurlResult last;
  while (Clock::now() < deadline) {
    last = Curl(host, port, ca_file, std::chrono::seconds(5));
    if (last.ExitCode != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// A false result lets the caller skip its test. With CI set it also records a failure, so a
// missing tool cannot pass there as a mere skip.
bool HaveTool(const std::string& path) {
  if (::access(path.c_str(), X_OK) == 0) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << path << " is missing (CI is set, so this fails)";
  return false;
}

// The process id and the test name in the path keep test processes that run side by side out of
// each other's files.
void BinaryTest::SetUp() {
  dir_ = std::filesystem::temp_directory_path() /
         ("e2e-bin-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir_ / "home");
}

void BinaryTest::TearDown() { std::filesystem::remove_all(dir_); }

std::string BinaryTest::Write(const std::string& name, const std::string& text) const {
  const std::filesystem::path p = dir_ / name;
  WriteFile(p, text);
  return p.string();
}

ProcessResult BinaryTest::Run(const std::vector<std::string>& args, std::map<std::string, std::string> env) const {
  // emplace keeps a HOME that the caller has set; the test's own home is only the default.
  env.emplace("HOME", (dir_ / "home").string());
  return RunProcess(BrinmorBinary(), args, env);
}

// Runs the program on a pseudo-terminal, for behaviour that depends on having one. Unlike Child it
// inherits the test's whole environment; an empty value in env removes that variable instead of
// setting it to empty.
PtyRun::PtyRun(const std::vector<std::string>& args, const std::string& home,
               const std::map<std::string, std::string>& env) {
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    ::setenv("HOME", home.c_str(), 1);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    std::string program = BrinmorBinary();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

PtyRun::~PtyRun() {
  // exit_ is set once Wait has reaped the child, and its number must not be signalled after that.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

// Looks only at output after the previous match, so waiting twice for the same prompt needs two
// prompts. On false, seen_ stays put and the text read so far is kept for the next call.
bool PtyRun::ReadUntil(const std::string& want, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(want, seen_) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    // On Linux, reading the master side fails once the program's side is closed, so an error here
    // is treated as the end of output.
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
  }
  // A match of 5 characters at position 10 moves seen_ to 15.
  seen_ = out_.find(want, seen_) + want.size();
  return true;
}

void PtyRun::Type(const std::string& text) {
  ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
}

std::optional<int> PtyRun::Wait() {
  // Output is drained before waiting, since a program blocked on a full terminal could not exit.
  // The text is one that programs are not expected to print.
  ReadUntil("\x01never", std::chrono::seconds(20));  // to the terminal's end
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  exit_ = true;
  // An ending by signal gives nothing, unlike Child::WaitExit, which reports -1.
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

}  // namespace brinmor::e2e
