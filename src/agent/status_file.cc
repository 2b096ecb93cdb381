/*
 * Keeps a document on disk that describes the running agent. StartStatusFile opens the instance,
 * wires the sources and hooks to a StatusWriter, and spawns two tasks: one turns tunnel events
 * into marks, the other runs the writer. Marks and a periodic tick lead to Flush, which reads the
 * sources afresh and writes only if something changed. Stop must first end the writer and then
 * close the sink, or a late write could bring the removed file back.
 */
#include "agent/status_file.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "agent/identity.h"
#include "agent/status/reader.h"
#include "agent/status/urls.h"
#include "agent/tunnels/search.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/event.h"

namespace brinmor::agent {

namespace {

// The build passes the program's version in when it records one.
#ifdef BRINMOR_BUILD_VERSION
constexpr std::string_view kBuildVersion = BRINMOR_BUILD_VERSION;
#else
constexpr std::string_view kBuildVersion = "";
#endif

// How long stop waits for the writer's task: a write in progress finishes first.
constexpr Duration kWriterStopBudget = 10 * Second;

std::string HostName() {
  char name[256] = {};
  // The buffer is zeroed and its last byte is withheld, because gethostname need not terminate a
  // name it cuts short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Works on the text only, without resolving symbolic links: in /srv, conf/../a.yml becomes
// /srv/a.yml. An empty path stays empty, and a failure returns the path as given.
std::string AbsoluteOrAsIs(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

status::IdentityInfo IdentityInfoOf(const IdentityStatus& s) {
  status::IdentityInfo info;
  info.SignedIn = s.SignedIn;
  if (s.WaitingSince) info.WaitingSince = status::Time(*s.WaitingSince);
  return info;
}

// The writer's tasks hold it, so it outlives them whoever goes first.
asio::awaitable<void> RunWriter(std::shared_ptr<StatusWriter> writer, Context ctx, std::shared_ptr<Event> done) {
  co_await writer->Run(ctx);
  // Stop waits for this event before it has the file removed.
  done->Set();
}
asio::awaitable<void> FollowEvents(std::shared_ptr<StatusWriter> writer, Context ctx,
                                   common::pubsub::Chan<agent::tunnels::StateEvent> events) {
  co_await writer->Follow(ctx, events);
}

}  // namespace

std::string_view ReleaseVersion() { return kBuildVersion; }

// A single unhealthy entry makes the agent not ready; an empty map means ready. Keys are kept and
// each error is reduced to its message.
std::pair<bool, std::map<std::string, std::string>> Readiness(const std::map<std::string, Error>& unhealthy) {
  std::map<std::string, std::string> errors;
  for (const auto& [kind, err] : unhealthy) errors.emplace(kind, err.Message());
  return {errors.empty(), std::move(errors)};
}

// Leaves ChangedAt unset, since the manager's current state does not tell when it was reached.
// TrackTunnels fills it in from what earlier flushes saw.
std::vector<status::Tunnel> StatusTunnels(const agent::tunnels::ManagerService& manager) {
  std::vector<status::Tunnel> out;
  // Every tunnel, both directions: the empty search. The connection's flag is read as the
  // statistics have it; a round trip per tunnel and flush would cost a thousand pings a flush.
  std::vector<agent::tunnels::TunnelConfigPtr> configs = manager.Tunnels();
  out.reserve(configs.size());
  for (const auto& config : configs) {
    if (!config) continue;
    const agent::types::BaseTunnelConfig& base = config->Base();
    tunnel::model::TunnelMetadata metadata = base.Metadata();
    const std::string id = metadata.ID;
    status::Tunnel t;
    t.ID = id;
    t.Name = base.Name();
    t.Type = base.Type();
    t.Endpoint = base.Endpoint();
    t.State = agent::tunnels::UserStateString(manager.TunnelCurrentState(id), manager.IsTunnelRunning(id));
    // Without statistics, Established keeps its default.
    if (std::shared_ptr<const agent::tunnels::Statser> stats = manager.TunnelStats(id))
      t.Established = stats->Stats().Established;
    t.Reason = manager.TunnelReason(id);
    agent::tunnels::WallTime retry = manager.TunnelNextRetryAt(id);
    // A zero time means that no retry is planned, so the field stays unset.
    if (!retry.IsZero()) t.NextRetryAt = retry;
    t.EndpointURLs = status::EndpointURLs(metadata.TrafficProtocol, metadata.TrafficPort, metadata.EndpointDomains);
    out.push_back(std::move(t));
  }
  return out;
}

StatusWriter::StatusWriter(StatusWriterOptions options)
    : options_(std::move(options)), dirty_(common::pubsub::Chan<bool>::Make(1)) {
  if (!options_.Now) options_.Now = [] { return std::chrono::system_clock::now(); };
}

// The channel holds one mark, so a send while one is pending is dropped. Nothing is lost by that,
// because a mark carries no content and the coming flush reads the current state.
void StatusWriter::MarkDirty() { (void)dirty_.TrySend(true); }

asio::awaitable<void> StatusWriter::Follow(Context ctx, common::pubsub::Chan<agent::tunnels::StateEvent> events) {
  while (true) {
    Result<agent::tunnels::StateEvent> event = co_await events.Receive(ctx);
    if (!event) co_return;  // closed, or the writer stopped: ticks and marks go on without it
    MarkDirty();
  }
}

// Flushes once at the start, then sleeps until the next tick or the end of a coalescing window.
// The first mark opens the window and later ones do not extend it. With a window of 1 s and a tick
// due at 10 s, marks at 3.0 s and 3.6 s give one flush at 4.0 s, and the tick stays at 10 s.
asio::awaitable<void> StatusWriter::Run(Context ctx) {
  co_await Flush(ctx);
  TimePoint next_tick = Clock::now() + options_.HealthInterval.Chrono();
  std::optional<TimePoint> coalesce_at;
  while (!ctx.Err()) {
    TimePoint deadline = coalesce_at ? std::min(next_tick, *coalesce_at) : next_tick;
    auto [wait_ctx, release] = WithDeadline(ctx, deadline);
    Result<bool> mark = co_await dirty_.Receive(wait_ctx);
    release();
    // A passed deadline and a stop both end the wait with an error. Checking the outer context
    // tells them apart.
    if (ctx.Err()) co_return;
    if (mark) {
      // The content of a change is not used: the flush reads the sources afresh.
      if (!coalesce_at) coalesce_at = Clock::now() + options_.Coalesce.Chrono();
      continue;
    }
    const TimePoint now = Clock::now();
    bool due = false;
    if (coalesce_at && now >= *coalesce_at) {
      coalesce_at.reset();
      due = true;
    }
    // Tested apart from the window, so when both are due one flush serves both. The next tick
    // counts from now, so a late wake-up is not followed by catch-up flushes.
    if (now >= next_tick) {
      next_tick = now + options_.HealthInterval.Chrono();
      due = true;
    }
    if (due) co_await Flush(ctx);
  }
}

asio::awaitable<void> StatusWriter::Flush(Context ctx) {
  const status::Time now(options_.Now());
  status::Document doc = options_.Base;
  if (options_.Sources.Identity) doc.Identity = options_.Sources.Identity();
  std::map<std::string, Error> unhealthy = co_await options_.Sources.Unhealthy(ctx);
  // The health checks may have been cut short by a stop, so their result is not written.
  if (ctx.Err()) co_return;
  auto [ready, errors] = Readiness(unhealthy);
  doc.Ready = ready;
  doc.ReadyErrors = std::move(errors);
  doc.Tunnels = options_.Sources.Tunnels();
  // Must come before the comparison, which covers the order of the tunnels and their ChangedAt.
  TrackTunnels(doc.Tunnels, now);
  // UpdatedAt is set only on the copy made below. If it were in doc, no two documents would
  // compare equal and each tick would write.
  if (has_writes_ && doc == written_) co_return;

  auto out = std::make_shared<status::Document>(doc);
  out->UpdatedAt = now;
  std::shared_ptr<StatusSink> sink = options_.Sink;
  // Not cancellable: stop waits for a write in progress, so no write can follow the removal.
  std::function<Result<void>()> write = [sink, out]() -> Result<void> { return sink->Write(*out); };
  Result<void> wrote = co_await BlockingPool::Default().Run<void>(Background(), std::move(write));
  // After a failure written_ keeps its old value, so the next tick or mark tries again even if
  // nothing else changed.
  if (!wrote) {
    LogWriteError(wrote.error());
    co_return;
  }
  // Forgetting the last error lets the same one be logged again if it returns after a good write.
  last_err_.clear();
  written_ = std::move(doc);
  has_writes_ = true;
  ++writes_;
  Announce(written_.Tunnels);
}

// Carries ChangedAt from flush to flush: a tunnel in the same state keeps its old time, while a
// new or changed one gets now. This memory is updated even if the write then fails, so a retry
// still reports when the change was first seen.
void StatusWriter::TrackTunnels(std::vector<status::Tunnel>& tunnels, status::Time now) {
  std::set<std::string> listed;
  for (status::Tunnel& t : tunnels) {
    listed.insert(t.ID);
    auto it = tunnels_.find(t.ID);
    if (it != tunnels_.end() && it->second.State == t.State) {
      t.ChangedAt = it->second.ChangedAt;
      continue;
    }
    TunnelSeen& seen = tunnels_[t.ID];  // an earlier entry keeps its announced mark
    seen.State = t.State;
    seen.ChangedAt = now;
    t.ChangedAt = now;
  }
  // A tunnel no longer listed is forgotten together with its announced mark, so if its ID returns
  // it counts as new.
  std::erase_if(tunnels_, [&](const auto& entry) { return !listed.contains(entry.first); });
  // A fixed order, with the ID deciding between equal names, keeps a mere reordering by the
  // manager from counting as a change.
  std::sort(tunnels.begin(), tunnels.end(), [](const status::Tunnel& a, const status::Tunnel& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
}

// Logs a tunnel once while it stays listed, at the first successful write that shows it
// established with at least one URL. Reconnecting later does not repeat the message.
void StatusWriter::Announce(const std::vector<status::Tunnel>& tunnels) {
  for (const status::Tunnel& t : tunnels) {
    auto it = tunnels_.find(t.ID);
    if (it == tunnels_.end() || it->second.Announced || !t.Established || t.EndpointURLs.empty()) continue;
    it->second.Announced = true;
    options_.Logger.Info().Str("tunnel_name", t.Name).Strs("endpoint_urls", t.EndpointURLs).Msg("tunnel is available");
  }
}

void StatusWriter::LogWriteError(const Error& err) {
  const std::string text = err.Message();
  // A lasting failure, such as a full disk, would otherwise log the same warning on each try.
  if (text == last_err_) return;
  last_err_ = text;
  options_.Logger.Warn().Err(err).Msg("could not write status file");
}

StatusFile::~StatusFile() = default;

asio::awaitable<void> StatusFile::Stop() {
  // There is no sink when the feature is disabled, when opening failed, or after an earlier Stop
  // took it, so such a call does nothing.
  if (!sink_) co_return;
  // The writer's own context ends it between flushes; a write in progress is finished first, so
  // no write can follow the removal below. (Cancelling its task would abandon the write's wait
  // while the write goes on.)
  if (stop_writer_) stop_writer_();
  if (writer_done_) {
    auto [budget, release] = WithTimeout(Background(), kWriterStopBudget);
    Status ended = co_await writer_done_->Wait(budget);
    release();
    if (!ended) logger_.Warn().Err(ended.error()).Msg("status file writer did not stop in time");
  }
  if (tasks_) {
    bool ended = co_await tasks_->Stop(kWriterStopBudget);
    (void)ended;
  }
  if (identity_) identity_->SetOnChange({});
  if (manager_) manager_->SetOnRemove({});
  std::shared_ptr<InstanceSink> sink = std::move(sink_);
  std::function<Result<void>()> close = [sink]() -> Result<void> { return sink->Close(); };
  Result<void> closed = co_await BlockingPool::Default().Run<void>(Background(), std::move(close));
  if (!closed) logger_.Warn().Err(closed.error()).Msg("could not remove status file");
}

// Returns an object in each case. If the feature is disabled, there is no manager or the folder
// cannot be used, it has no sink or tasks, and the agent runs on without a status file.
asio::awaitable<std::unique_ptr<StatusFile>> StartStatusFile(StatusFileOptions options) {
  auto file = std::make_unique<StatusFile>();
  file->logger_ = options.Logger;
  if (options.Disabled || !options.Manager) co_return file;
  platform::log::Logger logger = options.Logger;

  // Resolving, pruning and opening touch the file system: off the loop.
  std::string dir_option = options.Directory;
  std::function<Result<std::unique_ptr<status::Instance>>()> open =
      [dir_option, logger]() -> Result<std::unique_ptr<status::Instance>> {
        Result<std::string> dir = status::ResolveDirectory(dir_option);
        if (!dir) {
          logger.Warn().Err(dir.error()).Msg("could not resolve status directory; agent status will not list this agent");
          return std::unique_ptr<status::Instance>();
        }
        // Pruning without force leaves the files of other machines alone. It is only housekeeping,
        // so a failure is logged at debug level and opening goes ahead.
        Result<status::PruneResult> pruned = status::PruneInstances(*dir, false, "");
        if (!pruned) {
          logger.Debug().Err(pruned.error()).Str("status_directory", *dir).Msg("could not remove stale status files");
        } else {
          if (pruned->Err) {
            logger.Debug().Err(pruned->Err).Str("status_directory", *dir).Msg("could not remove stale status files");
          }
          if (!pruned->Pruned.empty()) {
            logger.Debug()
                .Int("removed", static_cast<int64_t>(pruned->Pruned.size()))
                .Str("status_directory", *dir)
                .Msg("removed stale status files");
          }
        }
        Result<std::unique_ptr<status::Instance>> instance = status::Instance::Open(*dir);
        if (!instance) {
          logger.Warn()
              .Err(instance.error())
              .Str("status_directory", *dir)
              .Msg("could not open status file; agent status will not list this agent");
          return std::unique_ptr<status::Instance>();
        }
        return std::move(*instance);
      };
  Result<std::unique_ptr<status::Instance>> opened =
      co_await BlockingPool::Default().Run<std::unique_ptr<status::Instance>>(Background(), std::move(open));
  // The lambda reports its own failures as a null instance, already logged, so both an error and a
  // null pointer end here.
  if (!opened || !*opened) co_return file;

  // These fields stay fixed for the life of the process; each flush starts from a copy and adds
  // the changing parts.
  status::Document base;
  base.PID = ::getpid();
  base.Hostname = HostName();
  base.Version = options.Version.empty() ? std::string(kBuildVersion) : options.Version;
  base.ConfigFile = AbsoluteOrAsIs(options.ConfigFile);
  base.StartedAt = status::Time::Now();
  if (!options.ManagementListenAddress.empty()) base.Management = status::ManagementInfo{options.ManagementListenAddress};

  file->path_ = (*opened)->Path();
  file->sink_ = std::make_shared<InstanceSink>(std::move(*opened));

  std::shared_ptr<agent::tunnels::ManagerService> manager = options.Manager;
  StatusSources sources;
  sources.Tunnels = [manager] { return StatusTunnels(*manager); };
  if (std::shared_ptr<LoggingTokenSource> identity = options.Identity) {
    sources.Identity = [identity]() -> std::optional<status::IdentityInfo> { return IdentityInfoOf(identity->Status()); };
  }
  // Flush calls this without checking it, so the caller has to supply one.
  sources.Unhealthy = options.Unhealthy;
  StatusWriterOptions writer_options;
  writer_options.Sink = file->sink_;
  writer_options.Base = std::move(base);
  writer_options.Sources = std::move(sources);
  writer_options.Logger = logger;
  writer_options.Coalesce = options.Coalesce;
  file->writer_ = std::make_shared<StatusWriter>(std::move(writer_options));

  if (options.Identity) {
    file->identity_ = options.Identity;
    // Weak, because the writer's sources hold the identity strongly. A strong pointer in the hook
    // would close a cycle and keep both alive; the manager's hook below follows the same rule.
    std::weak_ptr<StatusWriter> weak = file->writer_;
    file->identity_->SetOnChange([weak] {
      if (auto writer = weak.lock()) writer->MarkDirty();
    });
  }

  // A removed tunnel announces no event: the manager's removal hook marks the document instead.
  file->manager_ = manager;
  {
    std::weak_ptr<StatusWriter> weak = file->writer_;
    manager->SetOnRemove([weak] {
      if (auto writer = weak.lock()) writer->MarkDirty();
    });
  }

  auto ex = co_await asio::this_coro::executor;
  file->tasks_ = std::make_unique<TaskGroup>(ex, platform::log::WithLogger(Background(), logger));
  // Subscribed before the writer starts, so a change during the first flush still leaves a mark.
  common::pubsub::Chan<agent::tunnels::StateEvent> events = manager->TypedEvents(file->tasks_->Ctx());
  file->tasks_->Spawn(FollowEvents(file->writer_, file->tasks_->Ctx(), events));
  // A context of its own lets Stop end the writer between flushes without cancelling its task. As
  // a child of the group's context it also ends with the group.
  auto [writer_ctx, stop_writer] = WithCancel(file->tasks_->Ctx());
  file->stop_writer_ = stop_writer;
  file->writer_done_ = std::make_shared<Event>();
  file->tasks_->Spawn(RunWriter(file->writer_, writer_ctx, file->writer_done_));
  logger.Debug().Str("status_file", file->path_).Msg("writing status file");
  co_return file;
}

}  // namespace brinmor::agent
