/*
 * Shares one file or folder through the tunnel agent, from the command line to the end of the run.
 * Exec resolves the input and runs Share on its own event loop; Share starts the agent as a
 * separate coroutine, with a server type that builds a single-file or a directory server. The two
 * sides meet in one ShareTarget: the server offers its URLs through the URLSlot, which wakes Share
 * to print them, and the Exhausted event reports a used-up download limit. Share returns only
 * after the agent's outcome is in.
 */
#include "main/share_command.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <utility>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/types/http_server.h"
#include "agent/types/typed_server_type.h"
#include "common/cli/typed_command.h"
#include "main/agent_command.h"
#include "common/httpserver/server.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/base/task_group.h"
#include "platform/http/file_root.h"
#include "platform/http/file_server.h"
#include "platform/http/url.h"
#include "platform/log/logger.h"
#include "platform/net/hostport.h"
#include "servers/file/server.h"
#include "tunnel/model/metadata.h"

namespace brinmor::main::share {

namespace {

namespace fs = std::filesystem;
namespace phttp = platform::http;
using agent::types::ReverseConfig;
using agent::types::ServerPtr;

std::ostream& OrStdout(std::ostream* out) { return out ? *out : std::cout; }
std::ostream& OrStderr(std::ostream* err) { return err ? *err : std::cerr; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// ---- the access log

// Keeps the status and the number of body bytes of one answer.
class StatusCapture final : public phttp::ResponseWriter {
 public:
  explicit StatusCapture(phttp::ResponseWriter& w) : w_(w) {}
  phttp::Header& Header() override { return w_.Header(); }
  // The writer sends only the first status; so the first is the one kept.
  void WriteHeader(int status) override {
    if (!wrote_header_) status_ = status;
    wrote_header_ = true;
    w_.WriteHeader(status);
  }
  asio::awaitable<Status> Write(platform::net::Bytes data) override {
    // A body sent without a status goes out as 200, the initial status_; marking the header as
    // written keeps a later WriteHeader from changing what is logged. Only writes that succeed
    // count towards n_.
    wrote_header_ = true;
    Status wrote = co_await w_.Write(data);
    if (wrote) n_ += static_cast<int64_t>(data.size());
    co_return wrote;
  }
  asio::awaitable<Status> Flush() override { return w_.Flush(); }
  asio::awaitable<Result<platform::net::ConnPtr>> Hijack() override { return w_.Hijack(); }

  int status() const { return status_; }
  int64_t n() const { return n_; }

 private:
  phttp::ResponseWriter& w_;
  int status_ = 200;
  int64_t n_ = 0;
  bool wrote_header_ = false;
};

// Shared by the requests that pass through one access log handler. Out is not owned, and null
// means standard output.
struct AccessLogState {
  std::atomic<int64_t> Requests{0};
  std::ostream* Out = nullptr;
  std::mutex Mu;  // one line at a time
};

std::string UTCNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Rounds halves away from zero by adding half a millisecond before the integer division: 1,499,999
// ns gives 1 ms and 1,500,000 ns gives 2 ms. The division truncates towards zero, so a negative
// value is negated first and again afterwards: -1,500,000 ns gives -2 ms.
Duration RoundToMillisecond(Duration d) {
  const int64_t ms = Millisecond.Nanoseconds();
  int64_t ns = d.Nanoseconds();
  ns = ns >= 0 ? (ns + ms / 2) / ms * ms : -((-ns + ms / 2) / ms * ms);
  return Duration(ns);
}

// A client address comes from request headers: printed plainly only when nothing in it could
// pass for a separator or a line of its own, else quoted with escapes.
std::string LogSafe(const std::string& text) {
  for (unsigned char c : text) {
    // Space and control characters fall under the first test, DEL and the bytes of multi-byte
    // characters under the second. A colon passes, so an IPv6 address is printed plainly.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\') return Sprintf("%q", text);
  }
  return text;
}

std::string OrDash(std::string s) { return s.empty() ? std::string("-") : s; }

asio::awaitable<void> ServeLogged(std::shared_ptr<AccessLogState> state, phttp::HandlerPtr next,
                                  phttp::ResponseWriter& w, phttp::Request& r) {
  // The handler writes through the capture, so status and byte count are known once it returns,
  // and the time taken covers the whole answer.
  StatusCapture capture(w);
  const auto start = std::chrono::steady_clock::now();
  co_await next->ServeHTTP(capture, r);
  // Other methods are served as well but leave no line and take no number.
  if (r.Method != "GET") co_return;
  // fetch_add returns the old value, so the first GET is number 1.
  const int64_t n = state->Requests.fetch_add(1) + 1;
  const Duration took = RoundToMillisecond(Duration(std::chrono::steady_clock::now() - start));
  std::string line = Sprintf("[%s] #%-2d  %s  %d  %s  ua=%q  ref=%q  %s\n", UTCNow(), n, LogSafe(ClientIP(r)),
                             capture.status(), FormatBytes(capture.n()), OrDash(r.Header.Get("User-Agent")),
                             OrDash(r.Header.Get("Referer")), took.String());
  // The line is complete before the lock is taken, so the lock covers just the write and the
  // flush, and lines of concurrent requests do not mix.
  std::lock_guard lock(state->Mu);
  std::ostream& out = OrStdout(state->Out);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

// ---- the single file

Result<phttp::OwnedFd> OpenReadOnly(std::string path) {
  int fd;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the thread. An open
  // interrupted by a signal is tried again.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  return phttp::OwnedFd(fd);
}

asio::awaitable<void> ServeSharedFile(std::string abs_path, std::string base_name, phttp::ResponseWriter& w,
                                      phttp::Request& r) {
  std::function<Result<phttp::OwnedFd>()> open = std::bind_front(&OpenReadOnly, abs_path);
  // An open can block on a slow disk, so it runs on the blocking pool and not on the event loop.
  // The file is opened anew for each request, which therefore gets whatever is at the path at that
  // time.
  Result<phttp::OwnedFd> fd = co_await RunBlocking(r.Context(), std::move(open));
  if (!fd) {
    // Any failed open gives the same answer, so neither the path nor the cause reaches the client.
    co_await phttp::WriteError(w, "file not found", 404);
    co_return;
  }
  Status served = co_await phttp::ServeFileContent(w, r, base_name, std::move(*fd));
  if (!served) co_await phttp::WriteError(w, "internal error", 500);
}

asio::awaitable<void> RedirectTo(std::string location, phttp::ResponseWriter& w, phttp::Request&) {
  w.Header().Set("Location", location);
  w.WriteHeader(302);
  // Nothing is awaited here; the co_return is what makes the function the coroutine its return
  // type calls for.
  co_return;
}

// ---- the server type

Result<ServerPtr> NewShareServer(std::shared_ptr<const ShareTarget> target, Context ctx, ReverseConfig& config,
                                 std::shared_ptr<ShareTunnelConfig>) {
  platform::log::Logger logger = platform::log::FromContext(ctx);
  tunnel::model::TunnelMetadata https;
  https.TrafficProtocol = "https";
  // Has to come before the builders, since both read config.Metadata(): one for the domains, the
  // other for the URLs.
  config.Update(https, logger);
  if (target->IsDirectory) return BuildDirectoryServer(std::move(ctx), config, *target);
  return BuildSingleFileServer(std::move(ctx), config, *target);
}

// ---- the run

agent::Config AgentConfig(const Config& cfg) {
  agent::Config out;
  out.Identity = cfg.Identity;
  out.TunnelDefaults = cfg.TunnelConfigDefaults;
  auto tunnel = std::make_shared<ReverseConfig>();
  tunnel->TunnelName = cfg.Subdomain.empty() ? std::string(kDefaultSubdomain) : cfg.Subdomain;
  // The same name that NewShareServerType gives its type; it is what links this tunnel to the
  // share server, so the two must not drift apart.
  tunnel->TunnelType = std::string(kServerTypeName);
  tunnel->TunnelEndpoint = cfg.TunnelConfigDefaults.Endpoint;
  out.Traffic.Tunnels.push_back(std::move(tunnel));
  return out;
}

// The agent's final status, once it has stopped.
struct AgentOutcome {
  Status Result = Ok();
  std::shared_ptr<Event> Done = std::make_shared<Event>();
};

// What one run needs, held by shared_ptr so that it lives as long as the Share coroutine. The
// streams are not owned; null stands for standard output and standard error.
struct ShareRun {
  Config cfg;
  ShareInput input;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// Takes its parameters by value, so they live in the coroutine's own frame and not in the
// expression that starts it.
asio::awaitable<Status> RunAgent(Context ctx, agent::Config cfg, agent::types::ServerTypePtr type) {
  std::vector<agent::types::ServerTypePtr> extra{std::move(type)};
  Status ran = co_await agent::ExecWithServerTypesAsync(std::move(ctx), std::move(cfg), std::move(extra));
  co_return ran;
}

asio::awaitable<Status> Share(Context ctx, std::shared_ptr<const ShareRun> run) {
  const Config& cfg = run->cfg;
  auto wake = std::make_shared<Event>();
  auto target = std::make_shared<ShareTarget>();
  target->IsDirectory = run->input.IsDirectory;
  target->Path = cfg.Path;
  target->Prefix = run->input.Prefix;
  target->Count = cfg.Count;
  target->Exhausted = std::make_shared<Event>();
  // The slot sets the same event as the agent's end does, so a single wait in Share covers both.
  target->URLs = std::make_shared<URLSlot>(wake);
  target->AccessLog = run->out;

  auto [run_ctx, cancel] = WithCancel(ctx);
  // Matters when Share is left by an exception; on its ordinary ways out the agent has already
  // ended.
  Defer cancel_on_exit([cancel = cancel] { cancel(); });
  // The agent's end also ends the run's context, so every wait below ends with it.
  auto outcome = std::make_shared<AgentOutcome>();
  auto finished = [outcome, wake, cancel = cancel](std::exception_ptr e, Status ran) {
    // The result is stored before Done is set, because Share reads it as soon as Done lets it go
    // on. wake is set as well, in case the agent ends before a server has offered its URLs.
    outcome->Result = e ? Status(Error("agent failed with an exception")) : std::move(ran);
    cancel();
    outcome->Done->Set();
    wake->Set();
  };
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, ReturningErrors(RunAgent(run_ctx, AgentConfig(cfg), NewShareServerType(target))),
                 std::move(finished));

  // The agent's own shutdown bounds the waits for its end. (Named: g++ 12 mishandles a
  // temporary argument inside a co_await.)
  const Context unbounded = Background();
  // Waits on the caller's ctx and not on run_ctx, so a failed wait means that the caller
  // cancelled. The agent's end cancels run_ctx too; waiting on that could pass a failed agent off
  // as Ctrl+C and lose its error.
  Status woke = co_await wake->Wait(ctx);
  // Still empty when the agent ended before any URLs were offered; the agent's result then becomes
  // the command's.
  std::optional<std::string> urls = target->URLs->Take();
  if (!woke || !urls) {
    cancel();
    (void)co_await outcome->Done->Wait(unbounded);
    // Ctrl+C before the share was up is no failure.
    if (!woke) co_return Ok();
    co_return outcome->Result;
  }
  PrintShareInfo(OrStdout(run->out), OrStderr(run->err), cfg.Path, *urls, cfg.Count, run->input.Digest,
                 run->input.Size, cfg.ShowQR);
  // Returns at once when there is no limit, and the wait for Done below then holds the share open
  // until the agent ends. With a limit, run_ctx ends this wait if the agent stops before the limit
  // is reached.
  co_await WaitForExhaustion(run_ctx, cancel, cfg.Count, target->Exhausted, run->err);
  (void)co_await outcome->Done->Wait(unbounded);
  co_return outcome->Result;
}

}  // namespace

// ---- records

const platform::record::Record<Config>& Config::Fields() {
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(TunnelConfigDefaults), "tunnel-defaults").Hidden().Flag("tunnel-defaults")
          .Doc("how the tunnel reaches the server")
          .Field(BRINMOR_FIELD(Identity), "identity").Hidden().Doc("how the agent signs in")
          .Field(BRINMOR_FIELD(Path), "path").Hidden().Doc("the file or directory to share")
          .Field(BRINMOR_FIELD(Count), "count").Doc("Limit downloads to N (files only, 0 = unlimited)")
          .Field(BRINMOR_FIELD(Subdomain), "subdomain").Doc("Requested tunnel subdomain (default: \"share\")")
          .Field(BRINMOR_FIELD(UseSHAPath), "sha-path").Flag("sha-path")
          .Doc("Prefix URI path with file SHA-256 (default: true)")
          .Field(BRINMOR_FIELD(ShowQR), "qr").Flag("qr").Doc("Print a QR code for the share URL");
  return fields;
}

const platform::record::Record<ShareTunnelConfig>& ShareTunnelConfig::Fields() {
  // Has no fields: NewShareServer ignores this record and takes its settings from the ShareTarget
  // bound to it.
  static const auto fields = platform::record::Record<ShareTunnelConfig>();
  return fields;
}

// ---- the input

Status ValidatePath(const std::string& path) {
  if (path.empty()) return Error("path is required");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("cannot access path %q: %w", path, Error(std::strerror(errno)));
  return Ok();
}

// stat follows symbolic links, so a link to a folder counts as a folder.
Result<bool> IsDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, std::strerror(errno));
  return S_ISDIR(st.st_mode);
}

Result<std::string> ComputeFileSHA256(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  Defer close_file([fd] { ::close(fd); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start a digest");
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    // Reads at most 64 KiB at a time, so memory use does not grow with the file. A short read is
    // simply hashed, a read interrupted by a signal is repeated, and 0 marks the end of the file.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %s", path, std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Error("sha256: cannot finish the digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xa7 becomes "a7". The 32 bytes of a SHA-256 digest
    // thus give 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<ShareInput> ComputeFileMetadata(const std::string& path, bool want_digest) {
  ShareInput out;
  struct stat st {};
  // The size is only printed, so a failed stat is no error and leaves it at its default. A digest
  // that cannot be computed is one, because the URL path is made from it.
  if (::stat(path.c_str(), &st) == 0) out.Size = st.st_size;
  if (!want_digest) return out;
  Result<std::string> digest = ComputeFileSHA256(path);
  if (!digest) return Errorf("computing file SHA-256: %w", digest.error());
  out.Digest = std::move(*digest);
  // 16 hex characters are the first 8 bytes of the digest. Without a digest the prefix stays
  // empty, and BuildSingleFileServer falls back to the file's name.
  out.Prefix = out.Digest.substr(0, 16);
  return out;
}

// Settles what is shared before the agent starts, and may change cfg: for a directory the count
// goes back to 0, so the later steps see no limit.
Result<ShareInput> ResolveShareInput(Context ctx, Config& cfg) {
  BRINMOR_TRY(ValidatePath(cfg.Path));
  BRINMOR_TRY_ASSIGN(bool dir, IsDirectory(cfg.Path));
  if (dir) {
    if (cfg.Count > 0) {
      platform::log::FromContext(ctx).Warn().Msg("--count is only supported for single files; ignoring for directory share");
      cfg.Count = 0;
    }
    ShareInput out;
    out.IsDirectory = true;
    return out;
  }
  return ComputeFileMetadata(cfg.Path, cfg.UseSHAPath);
}

// ---- the URL slot

URLSlot::URLSlot(std::shared_ptr<Event> notify) : notify_(std::move(notify)) {}

// The first text wins and later offers are dropped without a signal. The text is stored before the
// event is set, so whoever the event wakes finds it; setting the event after the lock is released
// keeps the woken side from running into the lock. The event may be null.
void URLSlot::Offer(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (text_) return;
    text_ = std::move(text);
  }
  if (notify_) notify_->Set();
}

// Returns a copy and leaves the slot filled, so a second call gives the same text. The result is
// nullopt until the first offer.
std::optional<std::string> URLSlot::Take() const {
  std::lock_guard lock(mu_);
  return text_;
}

// ---- the servers

agent::types::ServerTypePtr NewShareServerType(std::shared_ptr<const ShareTarget> target) {
  // The target is bound into the function, so servers built from this type share one URL slot and
  // one Exhausted event.
  agent::types::NewServerFunc<ShareTunnelConfig> fn = std::bind_front(&NewShareServer, std::move(target));
  return agent::types::NewServerType<ShareTunnelConfig>(std::string(kServerTypeName), std::move(fn));
}

// Gives one https URL for each non-empty domain, in the order of the domains: three domains, one
// of them empty, give two URLs.
std::vector<std::string> BuildExternalURLs(const std::vector<std::string>& domains, std::string_view path) {
  std::vector<std::string> out;
  for (const std::string& domain : domains) {
    if (domain.empty()) continue;
    phttp::URL url;
    url.Scheme = "https";
    url.Host = domain;
    url.Path = std::string(path);
    out.push_back(url.String());
  }
  return out;
}

phttp::HandlerPtr ServeFileHandler(std::string abs_path, std::string base_name) {
  return phttp::MakeHandler(std::bind_front(&ServeSharedFile, std::move(abs_path), std::move(base_name)));
}

Result<ServerPtr> BuildSingleFileServer(Context ctx, ReverseConfig& config, const ShareTarget& target) {
  std::error_code ec;
  // Made absolute once, so that later requests do not depend on the working directory.
  fs::path abs = fs::absolute(target.Path, ec);
  if (ec) return Errorf("resolving path %q: %w", target.Path, Error(ec.message()));
  abs = abs.lexically_normal();
  const std::string base = abs.filename().string();
  // One path for three uses that must agree: the offered URL, the file's handler and the redirect.
  // The prefix "0123456789abcdef" gives "/0123456789abcdef"; without a prefix, a file a.txt gives
  // "/a.txt".
  const std::string file_path = "/" + (target.Prefix.empty() ? base : target.Prefix);

  // Joined with commas, at which PrintShareInfo splits the text again. Without domains the text is
  // empty but still offered, so Share goes on and prints no URL line.
  target.URLs->Offer(Join(BuildExternalURLs(config.Metadata().EndpointDomains, file_path), ","));

  common::httpserver::Options options;
  options.Logger = platform::log::FromContext(ctx);
  auto http = common::httpserver::NewServer(common::httpserver::Config{}, std::move(options));
  phttp::HandlerPtr handler = ServeFileHandler(abs.string(), base);
  // Without a limit no counter is put in. The access log is wrapped around the counter, not inside
  // it, so it also records answers that the counter gives itself.
  if (target.Count > 0) handler = servers::file::NewCountingHandler(std::move(handler), target.Count, target.Exhausted);
  handler = NewAccessLogHandler(std::move(handler), target.AccessLog);
  BRINMOR_TRY(http->AddPathHandler(file_path, std::move(handler)));
  phttp::URL location;
  location.Path = file_path;
  // The path may be a file name with characters that a Location header cannot carry as they are,
  // hence the escaped form.
  http->AddHandler("/", phttp::MakeHandler(std::bind_front(&RedirectTo, location.EscapedPath())));
  return agent::types::ServeHTTP(std::move(http));
}

Result<ServerPtr> BuildDirectoryServer(Context ctx, ReverseConfig& config, const ShareTarget& target) {
  servers::file::Config files;
  files.RootDirectory = target.Path;
  files.Prefix = "/";
  files.DisableDynamicPrefix = true;
  // ResolveShareInput has already dropped the count for a directory, so no limit is passed on.
  files.MaxDownloads = 0;
  files.Exhausted = target.Exhausted;
  std::ostream* access_log = target.AccessLog;
  // Lets the file server put the access log around its own handler. Only the pointer is kept, so
  // the stream must outlive the server.
  files.Middleware = [access_log](phttp::HandlerPtr next) { return NewAccessLogHandler(std::move(next), access_log); };
  files.Metadata = config.Metadata();
  BRINMOR_TRY_ASSIGN(std::shared_ptr<servers::file::Server> server,
                     servers::file::NewServer(files, platform::log::FromContext(ctx)));
  std::string urls = Join(files.Metadata.ExternalURLs, ",");
  if (!urls.empty()) target.URLs->Offer(std::move(urls));
  return ServerPtr(std::move(server));
}

// ---- the access log

phttp::HandlerPtr NewAccessLogHandler(phttp::HandlerPtr next, std::ostream* out) {
  // A new state for each handler, so each numbers its requests from 1. The bound shared_ptr keeps
  // the state alive as long as the handler.
  auto state = std::make_shared<AccessLogState>();
  state->Out = out;
  return phttp::MakeHandler(std::bind_front(&ServeLogged, std::move(state), std::move(next)));
}

// Takes the first source that holds something: X-Real-IP as it stands, then the first entry of
// X-Forwarded-For without its blanks ("a, b" gives "a"), then the host of the connection's remote
// address.
std::string ClientIP(const phttp::Request& r) {
  std::string real = r.Header.Get("X-Real-IP");
  if (!real.empty()) return real;
  std::string forwarded = r.Header.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string_view first = forwarded;
    first = first.substr(0, first.find(','));
    return std::string(TrimSpace(first));
  }
  Result<platform::net::HostPort> split = platform::net::SplitHostPort(r.RemoteAddr);
  // An address that does not split into host and port is returned whole, so the log still shows
  // something.
  if (!split) return r.RemoteAddr;
  return split->Host;
}

// Units are steps of 1024 and a limit belongs to the larger unit: 1023 gives "1023 B", 1024 gives
// "1.0 KB" and 1536 gives "1.5 KB".
std::string FormatBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return Sprintf("%.1f GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n >= kMB) return Sprintf("%.1f MB", static_cast<double>(n) / static_cast<double>(kMB));
  if (n < kKB) return Sprintf("%d B", n);
  return Sprintf("%.1f KB", static_cast<double>(n) / static_cast<double>(kKB));
}

// Undoes Join with "," and drops empty parts: ",a,,b" gives "a" and "b", and an empty text gives
// an empty list. The loop ends after the part that has no comma behind it.
std::vector<std::string> SplitNonEmpty(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view segment = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!segment.empty()) out.emplace_back(segment);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- the share information

void PrintShareInfo(std::ostream& out, std::ostream& err, const std::string& path, const std::string& urls,
                    int64_t limit, const std::string& digest, int64_t size, bool show_qr) {
  // A size of 0 is left out, which covers an empty file as well as an input whose size was not
  // set.
  out << Sprintf("Sharing: %s%s\n", path, size > 0 ? " (" + FormatBytes(size) + ")" : std::string());
  if (!digest.empty()) out << Sprintf("SHA-256: %s\n", digest);
  const std::vector<std::string> list = SplitNonEmpty(urls);
  for (const std::string& url : list) out << Sprintf("URL:     %s\n", url);
  if (limit > 0) out << Sprintf("Limit:   %d download(s)\n", limit);
  // Only the first URL is drawn. A failure to draw it is just a warning on err, because the share
  // works without the code.
  if (show_qr && !list.empty()) {
    out << "\n";
    Status printed = PrintQRCode(list.front(), out);
    if (!printed) err << Sprintf("warning: could not render QR code: %v\n", printed.error());
  }
  out << "\nPress Ctrl+C to stop sharing.\n";
  out.flush();
}

// ---- the QR code

bool QRMatrix::At(int row, int column) const {
  // Anything outside the matrix counts as light, which lets AppendQRRow walk over the margin and
  // past the last row without checks of its own.
  if (row < 0 || column < 0 || row >= Rows || column >= Columns) return false;
  return Dark[static_cast<size_t>(row) * static_cast<size_t>(Columns) + static_cast<size_t>(column)];
}

void AppendQRRow(std::string& out, const QRMatrix& matrix, int row) {
  // One character covers two rows, this one and the next, by means of half blocks. Two light
  // columns are added on each side, so a matrix 21 columns wide gives lines of 25 characters.
  for (int c = -2; c <= matrix.Columns + 1; ++c) {
    const bool upper = matrix.At(row, c);
    const bool lower = matrix.At(row + 1, c);
    if (upper && lower) out += "\u2588";
    else if (upper) out += "\u2580";
    else if (lower) out += "\u2584";
    else out += ' ';
  }
  out += '\n';
}

Status TermWriter::Write(const QRMatrix& matrix) {
  if (matrix.Rows == 0) return Ok();
  std::string text;
  // Starts two rows above the matrix and ends at least two below it, for the light margin. With 21
  // rows, r runs from -2 to 22 in steps of 2 and gives 13 lines; row 23, read with the last one,
  // lies outside and counts as light.
  for (int r = -2; r < matrix.Rows + 2; r += 2) AppendQRRow(text, matrix, r);
  w_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!w_) return Error("write QR code: output failed");
  return Ok();
}

Status PrintQRCode(std::string_view text, std::ostream& w) {
  const std::string owned(text);
  // Cleared first, so that an error code left over from an earlier call is not reported as the
  // cause below. The encoder also needs a null-terminated text, which a string_view does not
  // promise; hence the copy.
  errno = 0;
  // Version 0 lets the library choose the smallest symbol that holds the text. unique_ptr frees
  // the code on all the ways out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M),
                                                      &QRcode_free);
  if (!code) {
    const int err = errno;
    return Errorf("generating QR code: %w", Error(err != 0 ? std::strerror(err) : "encoding failed"));
  }
  QRMatrix matrix;
  matrix.Rows = code->width;
  matrix.Columns = code->width;
  matrix.Dark.resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  // In libqrencode's data the lowest bit of each byte tells whether the module is dark; the other
  // bits describe its role and are masked off.
  for (size_t i = 0; i < matrix.Dark.size(); ++i) matrix.Dark[i] = (code->data[i] & 1) != 0;
  TermWriter writer(w);
  BRINMOR_TRY(writer.Write(matrix));
  return writer.Close();
}

// ---- the download limit

asio::awaitable<void> WaitForExhaustion(Context ctx, CancelFunc cancel, int64_t limit, std::shared_ptr<Event> exhausted,
                                        std::ostream* err) {
  // Without a limit there is nothing to wait for, and the caller goes on to wait for the agent
  // itself.
  if (limit <= 0) co_return;
  Status reached = co_await exhausted->Wait(ctx);
  // The run ended before the limit was reached, by Ctrl+C or by the agent's end, so nothing is
  // announced.
  if (!reached) co_return;
  std::ostream& e = OrStderr(err);
  e << "\nDownload limit reached. Stopping.\n";
  e.flush();
  // The last download's answer gets a moment to reach its client before the agent stops.
  (void)co_await Sleep(ctx, Second);
  cancel();
}

// ---- the run and the command

Status Exec(Context ctx, Config& cfg, const Options& options) {
  // Has to run before cfg is copied into the run, because it may reset the count. An input that
  // cannot be used is reported here, before a tunnel is opened.
  BRINMOR_TRY_ASSIGN(ShareInput input, ResolveShareInput(ctx, cfg));
  auto run = std::make_shared<ShareRun>();
  run->cfg = cfg;
  run->input = std::move(input);
  run->out = options.Out;
  run->err = options.Err;
  asio::io_context ioc(1);
  return agent::RunOnOwnLoop(ioc, Share(std::move(ctx), std::move(run)), agent::kLeftoverDrain);
}

std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_config_file) {
  auto cmd = std::make_unique<common::cli::Command>(
      "share <path>", "Instantly share a local file or directory via a secure tunnel",
      "Shares a file or directory through a reverse tunnel and prints its public URL. The tunnel lives until\n"
      "Ctrl+C. By default it is reachable under the name \"share\" of your account's domain; --subdomain asks\n"
      "for another name (granted when you hold the privilege). A single file is served below the first 16\n"
      "hex characters of its SHA-256 (--sha-path=false serves it under its name), and --count limits its\n"
      "downloads. Every download is logged to standard output with its time, client address, user agent,\n"
      "status code, bytes and duration.");
  cmd->SetArgs(common::cli::ExactArgs(1));
  // The argument reaches the run as the hidden --path flag, that is as the record's `path`.
  cmd->SetPreRun([](Context, common::cli::Command& c, const std::vector<std::string>& args) -> Status {
    common::cli::Flag* path = c.LookupFlag("path");
    // Leaves the path as it is; if it is empty, ValidatePath refuses it later with "path is
    // required".
    if (path == nullptr || args.size() != 1) return Ok();
    return path->Set({args.front()});
  });
  // Taken before cmd is moved into NewCommand; the run function reads the command's output streams
  // through it when it is called, not now.
  const common::cli::Command* self = cmd.get();
  common::cli::TypedRunFunc<Config> run = [self](Context ctx, Config& cfg) -> Status {
    Options options;
    options.Out = &self->Out();
    options.Err = &self->Err();
    return Exec(std::move(ctx), cfg, options);
  };
  return common::cli::NewCommand<Config>(
      std::move(cmd), std::move(run), Config{},
      AgentConfigFileOptions(org, app, std::move(default_config_file)));
}

}  // namespace brinmor::main::share
