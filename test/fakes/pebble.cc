/*
 * Runs the pebble program as a child process on loopback and hands back its directory URL, a TLS
 * client context that trusts it, and its output. Start retries StartAttempt, which writes a
 * certificate and configuration into a temporary directory, spawns the program, and waits first
 * for its address line and then for a connection to succeed. A State object owns the process,
 * pipe, directory and reader thread from the beginning, so an early return cleans up just as
 * destroying a running instance does.
 */
#include "test/fakes/pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/format.h"
#include "platform/net/ip.h"
#include "platform/tls/files.h"
#include "platform/tls/self_signed.h"

extern char** environ;

namespace brinmor::test::fakes {

namespace tls = platform::tls;

// Owns what one attempt acquires. A pid of -1 means there is no child left to stop, and out is the
// read end of the child's output pipe.
struct Pebble::State {
  pid_t pid = -1;
  int out = -1;
  std::string dir;
  std::thread reader;
  mutable std::mutex mu;
  // Guarded by mu once the reader thread runs.
  std::string output;

  ~State() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // The join follows the wait because the reader returns only at end of file, which comes when
    // the child's write ends are closed. The descriptor is closed after that, so the thread never
    // reads a closed or reused one.
    if (reader.joinable()) reader.join();
    if (out >= 0) ::close(out);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The socket is closed again, so the port is not reserved for the caller.
Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  if (rc != 0) return Errorf("bind failed");
  return static_cast<int>(ntohs(addr.sin_port));
}

bool Pebble::Installed() {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5) start goes 0, 3, 6: the last entry ends at the string's end, and 6 stops
  // the loop.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/pebble";
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Start recognises a lost port by this prefix, so the error in StartAttempt must begin with it.
constexpr std::string_view kPortLost = "pebble: ended after it named its address";

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Pebble>> Pebble::Start(PebbleOptions options) {
  // The ports are chosen free, but tests running beside this one may take one before pebble
  // listens on it: pebble then ends, and a start with fresh ports follows.
  for (int attempt = 1;; ++attempt) {
    Result<std::unique_ptr<Pebble>> started = StartAttempt(options);
    // Only a lost port is retried, three attempts in all; any other error is returned at once.
    if (started || attempt == 3 || !started.error().Message().starts_with(kPortLost)) return started;
  }
}

Result<std::unique_ptr<Pebble>> Pebble::StartAttempt(const PebbleOptions& options) {
  auto state = std::make_shared<State>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "brinmor-pebble-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("pebble: mkdtemp failed");
  state->dir = tmpl;

  tls::SelfSignedOptions cert_options;
  cert_options.Subject.CommonName = "pebble test API";
  cert_options.DnsNames = {"localhost"};
  cert_options.IpAddresses = {*platform::net::IP::Parse("127.0.0.1")};
  cert_options.Validity = 24 * Hour;
  BRINMOR_TRY_ASSIGN(tls::KeyPair api, tls::CreateSelfSigned(cert_options));
  const std::string cert = state->dir + "/cert.pem", key = state->dir + "/key.pem";
  BRINMOR_TRY(tls::SaveKeyPair(api, cert, key));

  BRINMOR_TRY_ASSIGN(int api_port, FreeLoopbackPort());
  BRINMOR_TRY_ASSIGN(int management_port, FreeLoopbackPort());
  int http_port = options.HttpPort;
  if (http_port == 0) {
    BRINMOR_TRY_ASSIGN(http_port, FreeLoopbackPort());
  }
  const std::string config = state->dir + "/pebble.json";
  {
    // The stream's scope ends before the spawn, so the configuration is flushed and closed when
    // pebble reads it.
    std::ofstream f(config);
    f << Sprintf(R"({"pebble": {"listenAddress": "127.0.0.1:%d", "managementListenAddress": "127.0.0.1:%d", )"
                 R"("certificate": "%s", "privateKey": "%s", "httpPort": %d, "tlsPort": %d, )"
                 R"("ocspResponderURL": "", "externalAccountBindingRequired": false}})",
                 api_port, management_port, cert, key, http_port, options.TlsPort);
    if (!f) return Errorf("pebble: failed to write %s", config);
  }

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies made by dup2 on 1 and 2 lack
  // the flag and survive.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Errorf("pebble: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // Inherited settings are dropped so that the caller's environment cannot change the behaviour
    // chosen below.
    if (v.starts_with("PEBBLE_")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("PEBBLE_VA_NOSLEEP=1");
  env_text.push_back(Sprintf("PEBBLE_WFE_NONCEREJECT=%d", options.NonceReject));
  // Pointers are taken only once env_text is complete, since growing the vector could move the
  // strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_text = {"pebble", "-config", config, "-dnsserver", options.DnsServer};
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&state->pid, "pebble", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  state->out = pipe_fds[0];
  if (rc != 0) {
    // The destructor signals and waits for a positive pid, so a failed spawn must not leave one
    // behind.
    state->pid = -1;
    return Errorf("pebble: spawn failed: %s", std::strerror(rc));
  }

  // Ready once it names its directory; the rest of its output is kept for diagnostics.
  const std::string ready = Sprintf("Listening on: 127.0.0.1:%d", api_port);
  // One deadline covers both waits, for the address line and for the first accepted connection.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(options.StartTimeout.Nanoseconds());
  std::string seen;
  char buf[4096];
  while (seen.find(ready) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("pebble: not ready after %v:\n%s", options.StartTimeout, seen);
    pollfd p{state->out, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is recomputed and the
    // deadline checked.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(state->out, buf, sizeof buf);
    if (n <= 0) return Errorf("pebble: ended before it was ready:\n%s", seen);
    seen.append(buf, static_cast<size_t>(n));
  }
  // It names its address before it listens; a listen that fails ends it.
  while (!Accepts(api_port)) {
    int status = 0;
    if (::waitpid(state->pid, &status, WNOHANG) == state->pid) {
      // This waitpid has already reaped the child, so the destructor must not signal or wait for
      // that pid.
      state->pid = -1;
      char rest[4096];
      for (ssize_t n; (n = ::read(state->out, rest, sizeof rest)) > 0;) seen.append(rest, static_cast<size_t>(n));
      return Errorf("%s:\n%s", kPortLost, seen);
    }
    if (std::chrono::steady_clock::now() >= deadline) return Errorf("pebble: not listening after %v:\n%s", options.StartTimeout, seen);
    ::usleep(10'000);
  }
  state->output = seen;
  // The thread keeps draining the pipe, as a full one would block pebble. It takes a raw pointer
  // because a shared one would keep State alive, and its destructor is what ends the thread.
  state->reader = std::thread([s = state.get()] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(s->out, chunk, sizeof chunk);
      if (n <= 0) return;
      // Locked only after read returns, so Output does not wait while pebble is silent.
      std::lock_guard lock(s->mu);
      s->output.append(chunk, static_cast<size_t>(n));
    }
  });

  tls::ClientConfig client;
  client.ServerName = "127.0.0.1";
  tls::CertPool roots;
  // The self-signed certificate serves as its own root.
  roots.Add(api.Leaf());
  client.RootCas = roots;
  BRINMOR_TRY_ASSIGN(auto client_tls, tls::ClientContext::New(client));

  std::unique_ptr<Pebble> out(new Pebble());
  out->state_ = std::move(state);
  out->directory_url_ = Sprintf("https://127.0.0.1:%d/dir", api_port);
  out->client_tls_ = std::move(client_tls);
  return out;
}

Pebble::~Pebble() = default;

std::string Pebble::Output() const {
  std::lock_guard lock(state_->mu);
  return state_->output;
}

}  // namespace brinmor::test::fakes
