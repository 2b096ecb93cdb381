#include "plugin/framework/launcher.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "plugin/framework/handshake.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/process/process.h"

namespace brinmor::plugin::framework {

namespace process = platform::process;

namespace {

// A line of a plug-in's output longer than this is logged in pieces of this size.
constexpr size_t kMaxLogLine = 64 * 1024;
// sockaddr_un holds 108 bytes, the terminating zero included.
constexpr size_t kMaxSocketPath = 107;
constexpr std::string_view kSocketName = "plugin.sock";

std::string ErrnoText(int code) {
  std::string s = std::strerror(code);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// SHA-256 of everything in fd from its start, in lowercase hexadecimal. Reads with pread, so
// the descriptor's offset (which the exec does not use) is left alone.
Result<std::string> DescriptorSHA256(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot initialise");
  std::vector<unsigned char> buf(256 * 1024);
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read: %s", ErrnoText(errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum.data(), &len) != 1) return Error("sha256: cannot finish");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

std::string Lowercase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A fresh directory of mode 0700 below base.
Result<std::string> MakeSocketDir(const std::string& base) {
  std::string pattern = base;
  if (pattern.empty()) {
    std::error_code ec;
    pattern = std::filesystem::temp_directory_path(ec).string();
    if (ec) pattern = "/tmp";
  }
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += "/plugin-XXXXXX";
  if (pattern.size() + 1 + kSocketName.size() > kMaxSocketPath) {
    return Errorf("plugin socket directory %q is too long for a unix socket path", base);
  }
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Errorf("create plugin socket directory in %q: %s", base.empty() ? "the temporary folder" : base,
                  ErrnoText(errno));
  }
  return pattern;  // mkdtemp makes it 0700
}

// Splits output into lines, handing each to `line` without its newline.
class LineSplitter {
 public:
  template <class F>
  void Feed(std::string_view chunk, F&& line) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      size_t room = kMaxLogLine - partial_.size();
      if (part.size() >= room) {
        partial_.append(part.substr(0, room));
        line(std::string_view(partial_));
        partial_.clear();
        chunk.remove_prefix(room);
        continue;
      }
      partial_.append(part);
      if (nl == std::string_view::npos) return;
      line(std::string_view(partial_));
      partial_.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  template <class F>
  void Flush(F&& line) {
    if (!partial_.empty()) line(std::string_view(partial_));
    partial_.clear();
  }

 private:
  std::string partial_;
};

// What the output callbacks, the exit watcher and Start share; all on the start's executor
// except `exited` and the pidfd, which Kill and Exited use from any thread.
struct Shared {
  FrameworkLogger Logger;
  // The first line of standard output, and whether it was too long to be one.
  std::string FirstLine;
  bool HaveFirstLine = false;
  bool FirstLineTooLong = false;
  LineSplitter Out;
  LineSplitter Err;
  Event Progress;  // the handshake line arrived, or the process ended
  Event Ended;     // the process has been reaped and its outputs read
  std::atomic<bool> Exited = false;
  std::string ExitText;
  std::string SocketDir;

  void LogLine(std::string_view stream, std::string_view line) const {
    Logger.Debug(line, {"stream", std::string(stream)});
  }

  void OnStdout(std::string_view chunk) {
    if (!HaveFirstLine && !FirstLineTooLong) {
      size_t nl = chunk.find('\n');
      std::string_view head = chunk.substr(0, nl);
      if (FirstLine.size() + head.size() + 1 > kMaxHandshakeLine) {
        FirstLineTooLong = true;
        Progress.Set();
        return;
      }
      FirstLine.append(head);
      if (nl == std::string_view::npos) return;
      HaveFirstLine = true;
      Progress.Set();
      chunk.remove_prefix(nl + 1);
    }
    if (FirstLineTooLong) return;  // the start fails; what follows is not a log of a working plug-in
    Out.Feed(chunk, [this](std::string_view line) { LogLine("stdout", line); });
  }

  void OnStderr(std::string_view chunk) {
    Err.Feed(chunk, [this](std::string_view line) { LogLine("stderr", line); });
  }
};

// Reaps the process, logs its end and removes the socket directory.
asio::awaitable<void> WatchExit(std::shared_ptr<process::Process> proc, std::shared_ptr<Shared> shared) {
  auto status = co_await proc->Wait(Background());
  if (!status) co_return;  // cancelled: the client is going away, and the process with it
  shared->Out.Flush([&shared](std::string_view line) { shared->LogLine("stdout", line); });
  shared->Err.Flush([&shared](std::string_view line) { shared->LogLine("stderr", line); });
  shared->ExitText = status->String();
  shared->Logger.Debug("plugin process ended", {"pid", proc->Pid(), "status", shared->ExitText});
  std::error_code ec;
  if (!shared->SocketDir.empty()) std::filesystem::remove_all(shared->SocketDir, ec);
  shared->Exited.store(true);
  shared->Ended.Set();
  shared->Progress.Set();
}

// Waits, off the loop, until the channel is connected, the deadline passes or `abandon` is set
// (the process ended or the start was cancelled). gRPC's wait blocks, so it is cut into slices
// that look at `abandon` in between.
bool WaitConnected(const std::shared_ptr<grpc::Channel>& channel, TimePoint deadline,
                   const std::shared_ptr<std::atomic<bool>>& abandon) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (true) {
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    if (abandon->load() || state == GRPC_CHANNEL_SHUTDOWN) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto until = std::min<TimePoint>(deadline, now + kSlice);
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + (until - now));
  }
}

class ClientImpl final : public PluginClient, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(LaunchSettings settings) : settings_(std::move(settings)) {}

  ~ClientImpl() override {
    Kill();
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  asio::awaitable<Status> Start(Context ctx) override {
    {
      std::lock_guard lock(mu_);
      if (started_) co_return Error("plugin client already started");
      started_ = true;
    }
    Status st = co_await Run(ctx);
    if (!st) {
      settings_.Logger.Debug("plugin start failed", {"error", st.error()});
      Kill();
    }
    co_return st;
  }

  protocol::TunnelPluginClientPtr Dispense() override {
    std::lock_guard lock(mu_);
    return rpc_;
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    if (abandon_) abandon_->store(true);
    // Through our own pidfd, so never to a recycled process id; a process already reaped has
    // nothing to receive it, and that error means nothing here.
    if (pidfd_ >= 0 && !(shared_ && shared_->Exited.load())) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    }
  }

  bool Exited() const override {
    std::lock_guard lock(mu_);
    if (!shared_) return started_ && killed_;  // never ran, or failed before the exec
    return shared_->Exited.load();
  }

 private:
  asio::awaitable<Status> Run(Context parent) {
    auto ex = co_await asio::this_coro::executor;
    FrameworkLogger& logger = settings_.Logger;
    auto [ctx, cancel_start] = WithTimeout(parent, settings_.StartTimeout);
    Defer cancel_at_end(cancel_start);

    // The executable: opened once, checked, and run from that descriptor.
    int fd = ::open(settings_.ExecutablePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return Errorf("open plugin executable %s: %s", settings_.ExecutablePath, ErrnoText(errno));
    Defer close_fd([fd] { ::close(fd); });
    const std::string want = Lowercase(settings_.SHA256);
    if (want.empty()) co_return Errorf("plugin executable %s: no checksum to verify it against", settings_.ExecutablePath);
    BRINMOR_CO_TRY_ASSIGN(std::string have, co_await RunBlocking(ctx, [fd] { return DescriptorSHA256(fd); }));
    if (have != want) {
      co_return Errorf("plugin executable %s: checksums differ: the file has sha256 %s, expected %s",
                       settings_.ExecutablePath, have, want);
    }
    BRINMOR_CO_TRY_ASSIGN(EphemeralIdentity agent_id, co_await RunBlocking(ctx, [] { return GenerateIdentity(); }));

    auto shared = std::make_shared<Shared>();
    shared->Logger = logger;
    BRINMOR_CO_TRY_ASSIGN(shared->SocketDir, MakeSocketDir(settings_.SocketDir));
    Defer remove_dir([shared] {
      // Until the exit watcher owns it, the directory is ours to remove.
      if (!shared->Ended.IsSet()) {
        std::error_code ec;
        std::filesystem::remove_all(shared->SocketDir, ec);
      }
    });

    process::Command cmd;
    cmd.Path = settings_.ExecutablePath;
    cmd.Args = {std::filesystem::path(settings_.ExecutablePath).filename().string()};
    cmd.ExecutableFd = fd;
    cmd.Env = ChildEnv(agent_id, shared->SocketDir);
    cmd.Stdout = [shared](std::string_view chunk) { shared->OnStdout(chunk); };
    cmd.Stderr = [shared](std::string_view chunk) { shared->OnStderr(chunk); };
    // A plug-in never outlives the agent.
    cmd.ParentDeathSignal = SIGKILL;
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mu_);
      if (killed_) co_return Error("plugin killed while starting");
      auto started = process::Start(ex, cmd);
      if (!started) co_return started.error();
      std::shared_ptr<process::Process> proc = std::move(*started);
      pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, proc->Pid(), 0));
      if (pidfd_ < 0) {
        (void)proc->Signal(SIGKILL);
        co_return Errorf("pidfd_open: %s", ErrnoText(errno));
      }
      shared_ = shared;
      abandon_ = abandon;
      tasks_.emplace(ex);
      tasks_->Spawn(WatchExit(proc, shared));
      logger.Debug("plugin process started", {"path", settings_.ExecutablePath, "pid", proc->Pid()});
    }
    Context::Registration abandon_on_done = ctx.OnDone([abandon] { abandon->store(true); });

    // The handshake line.
    if (Status st = co_await shared->Progress.Wait(ctx); !st) {
      if (parent.Err()) co_return st.error();
      co_return Errorf("plugin did not start within %v: no handshake line", settings_.StartTimeout);
    }
    if (shared->FirstLineTooLong) co_return Errorf("plugin handshake line is longer than %d bytes", int(kMaxHandshakeLine));
    if (!shared->HaveFirstLine) co_return Errorf("plugin exited before its handshake: %s", shared->ExitText);
    BRINMOR_CO_TRY_ASSIGN(Handshake hs, ParseHandshake(shared->FirstLine));
    if (hs.SocketPath != shared->SocketDir + "/" + std::string(kSocketName) &&
        !hs.SocketPath.starts_with(shared->SocketDir + "/")) {
      co_return Errorf("plugin handshake socket %q is not in its socket directory", hs.SocketPath);
    }
    BRINMOR_CO_TRY_ASSIGN(std::string plugin_pem, CertificateDERToPEM(hs.CertificateDER));

    // The link: the channel trusts exactly the plug-in's certificate and shows ours.
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = plugin_pem;
    tls.pem_private_key = agent_id.KeyPEM;
    tls.pem_cert_chain = agent_id.CertificatePEM;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(std::string(kServerName));
    std::shared_ptr<grpc::Channel> channel;
    try {
      channel = grpc::CreateCustomChannel("unix:" + hs.SocketPath, grpc::SslCredentials(tls), args);
    } catch (const std::exception& e) {
      co_return Errorf("plugin channel: %s", e.what());
    }
    if (!channel) co_return Error("plugin channel: cannot be made");
    const TimePoint deadline = ctx.Deadline().value_or(Clock::now() + settings_.StartTimeout.Chrono());
    auto connected = co_await RunBlocking(ctx, [channel, deadline, abandon]() -> Result<bool> {
      return WaitConnected(channel, deadline, abandon);
    });
    if (!connected || !*connected) {
      if (Error e = parent.Err()) co_return e;
      if (shared->Exited.load()) co_return Errorf("plugin exited before the link was up: %s", shared->ExitText);
      co_return Errorf("plugin did not start within %v: the link did not connect", settings_.StartTimeout);
    }
    {
      std::lock_guard lock(mu_);
      if (killed_) co_return Error("plugin killed while starting");
      rpc_ = protocol::NewGRPCClient(channel);
    }
    logger.Debug("plugin link connected", {"socket", hs.SocketPath});
    co_return Ok();
  }

  std::vector<std::string> ChildEnv(const EphemeralIdentity& agent_id, const std::string& socket_dir) const {
    const std::string ours[] = {std::string(kCookieKey), std::string(kVersionKey), std::string(kClientCertKey),
                                std::string(kSocketDirKey)};
    std::vector<std::string> env;
    for (const std::string& entry : settings_.Env) {
      std::string_view name = std::string_view(entry).substr(0, entry.find('='));
      bool taken = false;
      for (const std::string& o : ours) taken = taken || name == o;
      if (!taken) env.push_back(entry);  // the framework's own variables cannot be overridden
    }
    env.push_back(Sprintf("%s=%s", kCookieKey, kCookieValue));
    env.push_back(Sprintf("%s=%d", kVersionKey, kProtocolVersion));
    env.push_back(Sprintf("%s=%s", kClientCertKey, EncodeBase64(agent_id.CertificateDER)));
    env.push_back(Sprintf("%s=%s", kSocketDirKey, socket_dir));
    return env;
  }

  LaunchSettings settings_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool killed_ = false;
  int pidfd_ = -1;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> abandon_;
  protocol::TunnelPluginClientPtr rpc_;
  std::optional<TaskGroup> tasks_;  // the exit watcher
};

}  // namespace

PluginClientPtr NewClient(LaunchSettings settings) { return std::make_shared<ClientImpl>(std::move(settings)); }

}  // namespace brinmor::plugin::framework
