/*
 * Keeps one plug-in's process available: copies its binary into a cache while checking the
 * SHA-256, launches the copy, compares its Describe answer with the manifest, and replaces it once
 * it has exited. Serve creates servers on the process Get returns; Get repeats Start with growing
 * waits, and Start runs Launch under a coroutine lock, so concurrent callers share one process.
 * mu_ guards the shared state and is released before every suspension. Failures within a time
 * window use up a budget, after which fatal_ answers every later start. Stop kills the process and
 * bars new ones; WaitWatchers then ends the exit watchers.
 */
#include "agent/plugins/process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "plugin/framework/logger.h"
#include "plugin/manifest/files.h"

namespace brinmor::agent::plugins {

namespace {

namespace fs = std::filesystem;
using plugin::manifest::PathError;

// The exit watcher asks the framework this often whether the process has ended.
constexpr Duration kExitPoll = 200 * Millisecond;
// How long a failed instance creation waits for the exit signal before it blames the plug-in.
constexpr Duration kDiedDuringWait = 400 * Millisecond;
// A socket path longer than this would not fit a Unix socket address once the framework adds
// its own names below it.
constexpr size_t kMaxSocketDir = 60;
// At most this many doublings of the base wait.
constexpr int kMaxDoublings = 16;

// Creates path and its missing parents with mode 0700; existing directories are kept as they are.
Status MakeDirs(const fs::path& path) {
  fs::path at;
  // Builds the path one part at a time: for /a/b it tries /, /a and /a/b. A part that already
  // exists counts as made, so two callers may create the same path at once.
  for (const fs::path& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return PathError("mkdir", at.string(), errno);
  }
  // EEXIST is also reported for a plain file, so the finished path is checked to be a directory.
  // stat follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir %s: not a directory", path.string());
  return Ok();
}

// Two lowercase digits per byte, high half first: 0xaf gives "af". The digest check compares
// strings exactly, so the case matters.
std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// Writes all of data to fd.
Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// The socket directory for the framework: cache/s when short enough and creatable, else none.
std::string SocketDir(const std::string& cache_dir) {
  std::string dir = (fs::path(cache_dir) / "s").string();
  // The limit counts the "/s" too: a cache path of 58 characters without a trailing slash gives 60
  // and passes, one of 59 does not. Neither this nor a failed mkdir fails the launch.
  if (dir.size() > kMaxSocketDir) return "";
  if (!MakeDirs(dir)) return "";
  return dir;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

namespace internal {

// What a launch readies away from the loop: the verified copy and the socket directory.
struct Prepared {
  std::string Executable;
  std::string SocketDir;
};

}  // namespace internal

using internal::Prepared;

// A mutex for coroutines: waiters queue in order and give up when their context ends.
class PluginProcess::StartLock {
 public:
  // Takes the lock at once when it is free, else queues an event and waits for Unlock to set it.
  // Ok means the caller holds the lock and must call Unlock once; an error means it does not hold
  // it. The shared pointer keeps the lock alive while the coroutine is suspended.
  static asio::awaitable<Status> Lock(std::shared_ptr<StartLock> self, Context ctx) {
    std::shared_ptr<Event> turn;
    {
      std::lock_guard lock(self->mu_);
      if (!self->held_) {
        self->held_ = true;
      } else {
        turn = std::make_shared<Event>();
        self->waiters_.push_back(turn);
      }
    }
    if (!turn) co_return Ok();
    Status waited = co_await turn->Wait(ctx);
    if (waited) co_return Ok();
    bool handed_over = false;
    {
      std::lock_guard lock(self->mu_);
      // The wait can end just as Unlock picks this waiter. If the event is still queued, removing
      // it is enough. If it is gone, the lock already belongs to this caller, and without passing
      // it on every later start would wait for good.
      auto it = std::find(self->waiters_.begin(), self->waiters_.end(), turn);
      if (it != self->waiters_.end()) {
        self->waiters_.erase(it);
      } else {
        handed_over = true;  // the lock came to us as we gave up: pass it on
      }
    }
    if (handed_over) self->Unlock();
    co_return waited;
  }

  void Unlock() {
    std::shared_ptr<Event> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        held_ = false;
      } else {
        // Ownership goes straight to the oldest waiter: held_ stays true, so a newcomer cannot
        // slip in before the waiter resumes.
        next = waiters_.front();
        waiters_.pop_front();
      }
    }
    if (next) next->Set();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Event>> waiters_;
};

// Releases the start lock when the start ends, however it ends.
struct PluginProcess::StartHold {
  // Must be built only after Lock returned Ok, since the destructor unlocks unconditionally.
  std::shared_ptr<StartLock> Lock;
  ~StartHold() { Lock->Unlock(); }
};

// Hashes the very bytes it writes, so the digest holds for the copy even if the source changes
// meanwhile. digest must be lowercase hex. On success the caller owns the returned temporary file
// and has to rename or remove it. A missing source or wrong digest is permanent; other failures
// may be retried.
Result<std::string> CopyVerified(const std::string& name, const std::string& source, const std::string& target_dir,
                                 const std::string& file, const std::string& digest) {
  int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) {
    return Errorf("%w: open plugin %s binary: %w", ErrPluginFailedPermanently, name, PathError("open", source, errno));
  }
  Defer close_src([src] { ::close(src); });

  // The temporary file lies in the target directory so that the later rename stays within one file
  // system. mkostemp replaces the X's in place, so tmp then holds the real name.
  std::string tmp = (fs::path(target_dir) / ".copy-XXXXXX").string();
  int dst = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (dst < 0) return Errorf("create plugin cache file: %w", PathError("open", tmp, errno));
  bool keep = false;
  // Runs on every return, and removes the partial copy unless keep was set at the very end.
  Defer remove_tmp([&tmp, &keep] {
    if (!keep) ::unlink(tmp.c_str());
  });

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<Error> failures;
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) failures.push_back(Error("sha256 unavailable"));
  std::vector<char> buf(64 * 1024);
  while (failures.empty()) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failures.push_back(PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(hash.get(), buf.data(), static_cast<size_t>(n));
    if (Status w = WriteAll(dst, buf.data(), static_cast<size_t>(n), tmp); !w) failures.push_back(w.error());
  }
  // Closed by hand and before the result is judged, because close can report a write error that
  // came late. It is reached after a failed copy too, and Join then reports both errors.
  if (::close(dst) != 0) failures.push_back(PathError("close", tmp, errno));
  if (!failures.empty()) return Errorf("copy plugin %s binary: %w", name, Join(std::move(failures)));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(hash.get(), md, &md_len);
  std::string got = Hex(md, md_len);
  if (got != digest) {
    return Errorf("%w: plugin %s binary %s has sha256 %s; the signed manifest says %s", ErrPluginFailedPermanently,
                  name, file, got, digest);
  }
  // mkostemp creates the file without execute permission; it becomes executable only after the
  // digest has matched.
  if (::chmod(tmp.c_str(), 0700) != 0) return PathError("chmod", tmp, errno);
  keep = true;
  return tmp;
}

// Returns the path of a verified copy at cache_dir/name/digest/file. With the digest in the path,
// a changed release gets a directory of its own and leaves the older copy alone.
Result<std::string> CacheBinary(const std::string& cache_dir, const std::string& name, const std::string& release_dir,
                                const std::string& file, const std::string& digest) {
  const fs::path target_dir = fs::path(cache_dir) / name / digest;
  const std::string target = (target_dir / file).string();
  // The cached copy is hashed again on each launch; a missing, unreadable or altered one is simply
  // copied anew.
  if (auto cached = plugin::manifest::FileSHA256(target); cached && *cached == digest) return target;
  if (Status made = MakeDirs(target_dir); !made) return Errorf("create plugin cache directory: %w", made.error());
  // MakeDirs leaves the mode of existing directories as it is, so a cache directory made earlier
  // with wider access is narrowed here.
  if (::chmod(cache_dir.c_str(), 0700) != 0) {
    return Errorf("restrict plugin cache directory: %w", PathError("chmod", cache_dir, errno));
  }
  BRINMOR_TRY_ASSIGN(std::string tmp,
                     CopyVerified(name, (fs::path(release_dir) / file).string(), target_dir.string(), file, digest));
  // rename replaces an old target in one step, so no one sees a half-written binary under the
  // final name.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // The error is built before unlink, which could overwrite errno.
    Error err = PathError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Errorf("install plugin cache copy: %w", err);
  }
  return target;
}

// Doubles the base once per earlier attempt, up to the maximum. With a base of 1s and a maximum of
// 10s, attempts 0 to 4 wait 1, 2, 4, 8 and 10s. The limit on doublings also bounds the loop when
// the base is zero.
Duration Backoff(const RestartPolicy& policy, int attempt) {
  Duration wait = policy.BackoffBase;
  for (int i = 0; i < std::min(attempt, kMaxDoublings) && wait < policy.BackoffMax; i++) wait = wait * 2;
  return std::min(wait, policy.BackoffMax);
}

// Tells whether a failed call came from the process dying under it. Errors with other codes are
// answered at once, without waiting.
asio::awaitable<bool> DiedDuring(Error failure, std::shared_ptr<const Event> exited) {
  const int code = plugin::protocol::RPCCode(failure);
  if (code != 1 && code != 14) co_return false;
  // The watcher polls every 200ms, so the exit may be noticed only after the call failed; 400ms
  // leaves room for about two polls. The wait does not depend on the caller's context.
  auto [wait, cancel] = WithTimeout(Background(), kDiedDuringWait);
  Status seen = co_await exited->Wait(wait);
  cancel();
  co_return seen.has_value();
}

PluginProcess::PluginProcess(std::shared_ptr<const ProcessHost> host, std::string dir,
                             plugin::manifest::Manifest manifest, plugin::manifest::Binary binary)
    : host_(std::move(host)),
      dir_(std::move(dir)),
      manifest_(std::move(manifest)),
      binary_(std::move(binary)),
      start_mu_(std::make_shared<StartLock>()) {}

PluginProcess::~PluginProcess() = default;

agent::types::AsyncServerFunc PluginProcess::ServerFunc() {
  // Requires that a shared_ptr owns this object. The returned function holds a reference and keeps
  // the object alive.
  std::shared_ptr<PluginProcess> self = shared_from_this();
  return [self](Context ctx, agent::types::ReverseConfig config) {
    return Serve(self, std::move(ctx), std::move(config));
  };
}

asio::awaitable<Result<agent::types::ServerPtr>> PluginProcess::Serve(std::shared_ptr<PluginProcess> self,
                                                                     Context ctx,
                                                                     agent::types::ReverseConfig config) {
  // attempt counts this call's retries only and sets the wait, while the recorded deaths are
  // shared by all callers and decide when to give up.
  for (int attempt = 0;; attempt++) {
    BRINMOR_CO_TRY_ASSIGN(RunningPlugin running, co_await self->Get(ctx));
    Result<agent::types::ServerPtr> server = co_await CreateServer(ctx, running, config);
    if (server) {
      // A created instance shows the plug-in works, so only deaths with no success between them
      // add up.
      self->ClearCreationDeaths();
      co_return server;
    }
    // A process that died under the call is replaced by the next Get, after a wait.
    if (!co_await DiedDuring(server.error(), running.Exited)) co_return server.error();
    if (Error fatal = self->RecordCreationDeath(server.error())) co_return fatal;
    const Duration wait = Backoff(self->host_->Policy, attempt);
    self->host_->Logger.Warn().Err(server.error()).Str("plugin", self->Name()).Dur("retry_in", wait).Msg(
        "plugin died while creating an instance");
    Status slept = co_await self->host_->Clock->Sleep(ctx, wait);
    if (!slept) co_return Errorf("plugin %s: %w", self->Name(), ctx.Err() ? ctx.Err() : slept.error());
  }
}

// Returns an empty error while retrying is still allowed. With a budget of 3 and a window of 60s,
// deaths at 0, 10 and 20s are fatal at the third; with deaths at 0, 50 and 70s the first has
// expired by the third, leaving two.
Error PluginProcess::RecordCreationDeath(const Error& failure) {
  std::lock_guard lock(mu_);
  if (fatal_) return fatal_;
  const RestartPolicy& policy = host_->Policy;
  const TimePoint now = host_->Clock->Now();
  while (!creation_deaths_.empty() && now - creation_deaths_.front() > policy.Window.Chrono())
    creation_deaths_.pop_front();
  creation_deaths_.push_back(now);
  if (static_cast<int>(creation_deaths_.size()) >= policy.Budget) {
    fatal_ = Errorf("%w: plugin %s died while creating an instance %d times within %s: %w", ErrPluginFailedPermanently,
                    Name(), static_cast<int>(creation_deaths_.size()), policy.Window.String(), failure);
  }
  return fatal_;
}

void PluginProcess::ClearCreationDeaths() {
  std::lock_guard lock(mu_);
  creation_deaths_.clear();
}

// Has no attempt limit of its own: it ends with a running process, a permanent failure or the end
// of ctx. Start turns repeated failures into a permanent one once the budget is used up.
asio::awaitable<Result<RunningPlugin>> PluginProcess::Get(Context ctx) {
  const RestartPolicy& policy = host_->Policy;
  for (int attempt = 0;; attempt++) {
    Result<RunningPlugin> started = co_await Start(ctx);
    if (started) co_return started;
    if (started.error().Is(ErrPluginFailedPermanently)) co_return started.error();
    if (ctx.Err()) co_return Errorf("plugin %s: %w", Name(), ctx.Err());
    const Duration wait = Backoff(policy, attempt);
    host_->Logger.Warn().Err(started.error()).Str("plugin", Name()).Dur("retry_in", wait).Msg(
        "plugin failed to start");
    Status slept = co_await host_->Clock->Sleep(ctx, wait);
    if (!slept) co_return Errorf("plugin %s: %w", Name(), ctx.Err() ? ctx.Err() : slept.error());
  }
}

Error PluginProcess::ShuttingDown() const {
  // Marked permanent so that Get returns it instead of retrying.
  return Errorf("%w: plugin %s: agent is shutting down", ErrPluginFailedPermanently, Name());
}

asio::awaitable<Result<RunningPlugin>> PluginProcess::Start(Context ctx) {
  // This lock is held across the whole launch, which suspends; mu_ is taken only for short steps,
  // so Stop need not wait for a launch.
  Status locked = co_await StartLock::Lock(start_mu_, ctx);
  if (!locked) co_return Errorf("plugin %s: %w", Name(), locked.error());
  StartHold hold{start_mu_};
  {
    std::lock_guard lock(mu_);
    if (fatal_) co_return fatal_;
    if (stopped_) co_return ShuttingDown();
    // Whoever held the lock before may have started the process already. Exited is asked directly
    // because the exit event can lag by a poll.
    if (running_ && client_ && !client_->Exited()) co_return *running_;
  }
  Result<Launched> launched = co_await Launch(ctx);
  plugin::framework::PluginClientPtr orphan;
  {
    std::lock_guard lock(mu_);
    if (!launched) {
      // A launch cut short by its caller's end says nothing about the plug-in.
      if (launched.error().Is(ErrPluginFailedPermanently) || !ctx.Err()) RecordFailureLocked(launched.error());
      // When this failure used up the budget, the caller gets the permanent error and stops
      // retrying.
      co_return fatal_ ? fatal_ : launched.error();
    }
    // Stop may have run during the launch. It could kill only the client stored then, so the new
    // process is never published and is killed here, outside mu_.
    if (!stopped_) {
      failures_.clear();
      client_ = launched->Client;
      running_ = launched->Running;
      co_return *running_;
    }
    orphan = launched->Client;
  }
  orphan->Kill();
  co_return ShuttingDown();
}

// The caller holds mu_. A permanent failure becomes fatal_ at once; others count against the
// budget within the window, as creation deaths do.
void PluginProcess::RecordFailureLocked(const Error& failure) {
  if (failure.Is(ErrPluginFailedPermanently)) {
    fatal_ = failure;
    return;
  }
  const RestartPolicy& policy = host_->Policy;
  const TimePoint now = host_->Clock->Now();
  while (!failures_.empty() && now - failures_.front() > policy.Window.Chrono()) failures_.pop_front();
  failures_.push_back(now);
  if (static_cast<int>(failures_.size()) >= policy.Budget) {
    fatal_ = Errorf("%w: plugin %s failed to start %d times within %s: %w", ErrPluginFailedPermanently, Name(),
                    static_cast<int>(failures_.size()), policy.Window.String(), failure);
  }
}

asio::awaitable<Result<PluginProcess::Launched>> PluginProcess::Launch(Context ctx) {
  // The manifest's digest may be in upper case, while computed ones are lowercase.
  const std::string digest = ToLower(binary_.SHA256);
  std::shared_ptr<const ProcessHost> host = host_;
  const std::string name = Name();
  const std::string dir = dir_;
  const std::string file = binary_.File;
  // The job does blocking file work on the pool, so it captures copies and does not touch this
  // object.
  std::function<Result<Prepared>()> prepare = [host, name, dir, file, digest]() -> Result<Prepared> {
    BRINMOR_TRY_ASSIGN(std::string executable, CacheBinary(host->CacheDir, name, dir, file, digest));
    return Prepared{std::move(executable), SocketDir(host->CacheDir)};
  };
  BRINMOR_CO_TRY_ASSIGN(Prepared prepared, co_await BlockingPool::Default().Run(ctx, std::move(prepare)));

  platform::log::Logger logger =
      host_->Logger.With().Str("plugin", name).Str("plugin_version", manifest_.Version).Logger();
  plugin::framework::LaunchSettings settings;
  settings.ExecutablePath = prepared.Executable;
  settings.SHA256 = digest;
  settings.Env = host_->Cfg.PluginEnv();
  settings.StartTimeout = host_->Policy.StartTimeout;
  settings.SocketDir = prepared.SocketDir;
  settings.Logger = plugin::framework::FrameworkLogger(logger);
  plugin::framework::PluginClientPtr client = host_->NewClient(std::move(settings));

  Status started = co_await client->Start(ctx);
  if (!started) {
    // Until Start stores the client nobody else can stop this process, so each failure from here
    // on has to kill it.
    client->Kill();
    co_return Errorf("start plugin %s: %w", name, started.error());
  }
  plugin::protocol::TunnelPluginClientPtr rpc = client->Dispense();
  if (!rpc) {
    client->Kill();
    co_return Errorf("start plugin %s: %w", name, Error("the link offers no tunnel plugin client"));
  }
  if (Status described = co_await CheckDescribe(ctx, rpc); !described) {
    client->Kill();
    co_return described.error();
  }

  // Each launch has its own event, so a RunningPlugin handed out earlier keeps referring to its
  // own process.
  auto exited = std::make_shared<Event>();
  auto executor = co_await asio::this_coro::executor;
  TaskGroup& watchers = Watchers(executor);
  // The watcher runs under the group's context, not the caller's, because it must outlive this
  // call.
  watchers.Spawn(WatchExit(client, exited, logger, watchers.Ctx()));
  logger.Info().Msg("plugin started");
  co_return Launched{client, RunningPlugin{name, rpc, exited}};
}

asio::awaitable<Status> PluginProcess::CheckDescribe(Context ctx, plugin::protocol::TunnelPluginClientPtr rpc) {
  // Describe ends at the start timeout or with the caller's context, whichever comes first.
  auto [call, cancel] = WithTimeout(ctx, host_->Policy.StartTimeout);
  Defer cancel_call(cancel);
  Result<plugin::protocol::DescribeResponse> described = co_await rpc->Describe(call, {});
  if (!described) co_return Errorf("describe plugin %s: %w", Name(), described.error());
  // Both lists are sorted, so order does not matter, but a type reported twice and declared once
  // is a mismatch.
  std::vector<std::string> reported =
      Sorted(std::vector<std::string>(described->tunnel_types().begin(), described->tunnel_types().end()));
  std::vector<std::string> declared = Sorted(manifest_.TunnelTypes);
  if (described->name() == manifest_.Name && described->version() == manifest_.Version && reported == declared) {
    co_return Ok();
  }
  co_return Errorf("%w: plugin %s reports name %q, version %q, types %v; its manifest declares %q, %q, %v",
                   ErrPluginFailedPermanently, Name(), described->name(), described->version(), reported,
                   manifest_.Name, manifest_.Version, declared);
}

TaskGroup& PluginProcess::Watchers(const asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  // Built on first use, since the executor is known only inside a running coroutine; later calls
  // get the same group.
  if (!watchers_) watchers_ = std::make_unique<TaskGroup>(executor);
  return *watchers_;
}

asio::awaitable<void> PluginProcess::WatchExit(plugin::framework::PluginClientPtr client,
                                               std::shared_ptr<Event> exited, platform::log::Logger logger,
                                               Context ctx) {
  while (!client->Exited()) {
    Status slept = co_await Sleep(ctx, kExitPoll);
    if (!slept) break;
  }
  if (client->Exited()) logger.Warn().Msg("plugin process exited");
  // Set even when the context ended while the process still runs, so that nobody keeps waiting on
  // the event. The warning above is logged only for a real exit.
  exited->Set();
}

void PluginProcess::Stop() {
  plugin::framework::PluginClientPtr client;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ together with reading client_: a launch that finishes later sees the flag and
    // kills its own process.
    stopped_ = true;
    client = client_;
  }
  if (client) client->Kill();
}

asio::awaitable<void> PluginProcess::WaitWatchers(Context ctx) {
  TaskGroup* watchers = nullptr;
  {
    std::lock_guard lock(mu_);
    watchers = watchers_.get();
  }
  if (watchers == nullptr) co_return;
  // Without a deadline the watchers get one second; with one 5s ahead they get about 5s, and with
  // one already past, zero.
  Duration budget = Second;
  if (auto deadline = ctx.Deadline()) budget = std::max(Duration(), Duration(*deadline - Clock::now()));
  (void)co_await watchers->Stop(budget);
}

}  // namespace brinmor::agent::plugins
