#include "agent/discovery/file_tunnel_source.h"

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "agent/discovery/session.h"
#include "common/cli/loader.h"
#include "common/config/decode.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/fsnotify/watcher.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"

namespace brinmor::agent::discovery::file {

namespace fs = std::filesystem;
namespace fsnotify = platform::fsnotify;
namespace record = platform::record;
using agent::types::ForwardConfig;
using agent::types::ReverseConfig;
using agent::types::TunnelConfig;

namespace {

// A tunnel's key to the JSON encoding of its configuration: what the consumer has been told.
using Snapshot = std::map<std::string, std::string>;

// A discovery file: `traffic` and nothing else.
struct DiscoveryFile {
  agent::types::TrafficConfig Traffic;
  static const record::Record<DiscoveryFile>& Fields() {
    static const auto fields = record::Record<DiscoveryFile>().Field(BRINMOR_FIELD(Traffic), "traffic");
    return fields;
  }
};

std::string KeyOf(const TunnelConfig& c) { return c.Base().Type() + "/" + c.Base().Name(); }

// Deterministic: the field tables write members in a fixed order and maps in key order.
std::string Encode(const TunnelConfig& c) {
  if (const auto* r = dynamic_cast<const ReverseConfig*>(&c)) return record::ToJsonText(*r);
  if (const auto* f = dynamic_cast<const ForwardConfig*>(&c)) return record::ToJsonText(*f);
  return {};
}

// One configuration per key: a later entry with the same type and name takes the place of the
// earlier one. Without this a file holding both would send "remove" and "add" for that key on
// every reload, since the first entry never matches what the second left in the snapshot.
std::vector<TunnelConfigPtr> OnePerKey(std::vector<TunnelConfigPtr> configs) {
  std::map<std::string, size_t> at;
  std::vector<TunnelConfigPtr> out;
  for (TunnelConfigPtr& c : configs) {
    auto [it, inserted] = at.emplace(KeyOf(*c), out.size());
    if (inserted) out.push_back(std::move(c));
    else out[it->second] = std::move(c);
  }
  return out;
}

// The directory that holds the file: it is watched rather than the file itself, so that a file
// replaced through a rename, or written again after a removal, is seen as a creation.
std::string DirOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

Snapshot SnapshotOf(const std::vector<TunnelConfigPtr>& configs) {
  Snapshot out;
  for (const TunnelConfigPtr& c : configs) out[KeyOf(*c)] = Encode(*c);
  return out;
}

}  // namespace

struct TunnelSource::State {
  TunnelSourceOptions Opts;
  platform::log::Logger Logger;  // with the path

  mutable std::mutex Mu;
  std::optional<Snapshot> LastLoaded;  // the baseline of the first watch
  agent::types::TrafficConfig LastTraffic;
  bool HasDiscovered = false;

  // Blocks: reads the file.
  Result<agent::types::TrafficConfig> ParseTraffic() const {
    common::cli::Loader loader;
    loader.SetConfigFile(Opts.Path);
    if (Status read = loader.ReadInConfig(); !read) return Errorf("reading config file: %w", read.error());
    const nlohmann::ordered_json settings = loader.AllSettings();
    if (Opts.ParseOnLoad) {
      DiscoveryFile file;
      // Findings, as the configuration check names each problem's key path.
      if (Status s = common::config::Decode(settings, &file); !s) return Errorf("parsing config file:\n%w", s.error());
      return std::move(file.Traffic);
    }
    agent::types::TrafficConfig traffic;
    for (const auto& [key, value] : settings.items()) {
      if (!EqualFold(key, "traffic")) continue;
      if (Status s = record::DecodeStrict(value, traffic); !s)
        return Errorf("parsing traffic block of config file:\n%w", s.error());
    }
    return traffic;
  }

  std::vector<TunnelConfigPtr> Resolve(const agent::types::TrafficConfig& traffic) const {
    return OnePerKey(agent::types::LoadTunnelConfigs(Opts.Defaults, traffic));
  }

  // Blocks when it reads the file.
  Result<std::vector<TunnelConfigPtr>> LoadConfigs() {
    if (!Opts.ParseOnLoad) return Resolve(Opts.Traffic);
    Result<agent::types::TrafficConfig> traffic = ParseTraffic();
    if (!traffic) return Errorf("parsing tunnel config file %s: %w", Opts.Path, traffic.error());
    // Resolved before it is shown: readers of DiscoveredTraffic run on other threads.
    std::vector<TunnelConfigPtr> configs = Resolve(*traffic);
    std::lock_guard lock(Mu);
    LastTraffic = std::move(*traffic);
    HasDiscovered = true;
    return configs;
  }

  // Blocks: reads the file.
  Result<Snapshot> SnapshotFile() const {
    BRINMOR_TRY_ASSIGN(agent::types::TrafficConfig traffic, ParseTraffic());
    return SnapshotOf(Resolve(traffic));
  }

  void Offer(const WatchQueues& q, Error err) const { q.Errors.TrySend(std::move(err)); }
};

namespace {

using StatePtr = std::shared_ptr<TunnelSource::State>;

asio::awaitable<Result<std::vector<TunnelConfigPtr>>> LoadOn(StatePtr st, Context ctx) {
  Result<std::vector<TunnelConfigPtr>> loaded = Error(ErrCanceled);
  if (st->Opts.ParseOnLoad) {
    std::function<Result<std::vector<TunnelConfigPtr>>()> load = [st] { return st->LoadConfigs(); };
    Result<std::vector<TunnelConfigPtr>> read = co_await RunBlocking(ctx, std::move(load));
    loaded = std::move(read);
  } else {
    loaded = st->LoadConfigs();
  }
  if (!loaded) co_return loaded.error();
  Snapshot snapshot = SnapshotOf(*loaded);
  {
    std::lock_guard lock(st->Mu);
    st->LastLoaded = std::move(snapshot);
  }
  co_return loaded;
}

// Reads the file again and tells the consumer what differs from `known`; returns what it has
// been told. Content that cannot be read, parsed or checked changes nothing.
asio::awaitable<Snapshot> Reload(StatePtr st, Context ctx, WatchQueues q, Snapshot known) {
  std::function<Result<agent::types::TrafficConfig>()> read = [st] { return st->ParseTraffic(); };
  Result<agent::types::TrafficConfig> traffic = co_await RunBlocking(ctx, std::move(read));
  if (!traffic && ctx.Done()) co_return known;
  Status checked = traffic ? Ok() : Status(traffic.error());
  if (checked && st->Opts.Check) checked = st->Opts.Check(*traffic);
  if (!checked) {
    st->Logger.Warn().Err(checked.error()).Msg("failed to reload tunnel config file; keeping last-known-good");
    st->Offer(q, Errorf("file config reload: %w", checked.error()));
    co_return known;
  }

  std::set<std::string> present;
  for (const TunnelConfigPtr& config : st->Resolve(*traffic)) {
    std::string key = KeyOf(*config);
    std::string bytes = Encode(*config);
    present.insert(key);
    auto it = known.find(key);
    if (it != known.end() && it->second == bytes) continue;
    if (it != known.end()) {
      TunnelEvent remove;
      remove.Action = TunnelAction::kRemove;
      remove.SourceID = key;
      Status sent = co_await q.Events.Send(ctx, std::move(remove));
      if (!sent) co_return known;
      // Told: no longer running, whatever happens to the "add".
      known.erase(key);
    }
    TunnelEvent add;
    add.Action = TunnelAction::kAdd;
    add.Config = config;
    add.SourceID = key;
    Status sent = co_await q.Events.Send(ctx, std::move(add));
    if (!sent) co_return known;
    known[key] = std::move(bytes);
  }
  Snapshot left = co_await RemoveAbsent(ctx, std::move(known), std::move(present), q.Events);
  co_return left;
}

asio::awaitable<Snapshot> EstablishBaseline(StatePtr st, Context ctx, WatchQueues q) {
  std::optional<Snapshot> loaded;
  {
    std::lock_guard lock(st->Mu);
    loaded = st->LastLoaded;
  }
  if (loaded) {
    // An edit made between Load and now is reported at once.
    Snapshot known = co_await Reload(st, ctx, q, std::move(*loaded));
    co_return known;
  }
  std::function<Result<Snapshot>()> snap = [st] { return st->SnapshotFile(); };
  Result<Snapshot> baseline = co_await RunBlocking(ctx, std::move(snap));
  if (baseline) co_return std::move(*baseline);
  if (!ctx.Done()) {
    st->Logger.Error().Err(baseline.error()).Msg("failed to establish file tunnel baseline");
    st->Offer(q, Errorf("file baseline snapshot: %w", baseline.error()));
  }
  // Empty: the first reload reports every tunnel as added.
  co_return Snapshot{};
}

// Waits for changes of the watched file, reloading it once it has been quiet for the debounce
// interval. Returns what the consumer has been told when the context or the notifier ends.
asio::awaitable<Snapshot> WatchLoop(StatePtr st, Context ctx, WatchQueues q, fsnotify::Watcher* watcher,
                                    Snapshot known) {
  const std::string name = fs::path(st->Opts.Path).filename().string();
  const Duration debounce = st->Opts.DebounceInterval.IsZero() ? kDefaultDebounceInterval : st->Opts.DebounceInterval;
  std::optional<TimePoint> reload_at;
  while (true) {
    Context wait = ctx;
    CancelFunc stop_timer;
    if (reload_at) std::tie(wait, stop_timer) = WithDeadline(ctx, *reload_at);
    Result<fsnotify::Event> event = co_await watcher->Next(wait);
    if (stop_timer) stop_timer();
    if (ctx.Done()) co_return known;
    if (!event) {
      const Error& err = event.error();
      if (err.Is(fsnotify::ErrWatcherClosed) || err.Is(ErrCanceled)) co_return known;
      if (reload_at && err.Is(ErrDeadlineExceeded)) {
        reload_at.reset();
        Snapshot told = co_await Reload(st, ctx, q, std::move(known));
        known = std::move(told);
        continue;
      }
      st->Logger.Error().Err(err).Msg("file watcher error");
      st->Offer(q, Errorf("file watcher error: %w", err));
      // Lost events may have held a change of the file: read it once things are quiet.
      if (err.Is(fsnotify::ErrOverflow)) reload_at = Clock::now() + debounce.Chrono();
      continue;
    }
    if (event->Name != name) continue;
    if (event->Has(fsnotify::kCreate) || event->Has(fsnotify::kWrite)) {
      reload_at = Clock::now() + debounce.Chrono();
    } else if (event->Has(fsnotify::kRemove) || event->Has(fsnotify::kRename)) {
      st->Logger.Warn().Msg("tunnel config file removed or renamed away; keeping last-known-good until it reappears");
    }
  }
}

// One watch attempt over the directory of the file.
asio::awaitable<void> RunSession(StatePtr st, Context ctx, WatchQueues q, std::shared_ptr<Snapshot> known) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<std::unique_ptr<fsnotify::Watcher>> watcher = fsnotify::Watcher::New(executor);
  if (!watcher) {
    st->Logger.Error().Err(watcher.error()).Msg("failed to create file watcher");
    st->Offer(q, Errorf("creating file watcher: %w", watcher.error()));
    co_return;
  }
  const std::string dir = DirOf(st->Opts.Path);
  if (Status added = (*watcher)->Add(dir); !added) {
    st->Logger.Error().Str("dir", dir).Err(added.error()).Msg("failed to watch config directory");
    st->Offer(q, Errorf("watching directory %s: %w", dir, added.error()));
    co_return;
  }
  if (st->Opts.Ready) st->Opts.Ready.TrySend(std::monostate{});
  Snapshot told = co_await WatchLoop(st, ctx, q, watcher->get(), *known);
  *known = std::move(told);
}

asio::awaitable<void> WatchTask(StatePtr st, Context ctx, CancelFunc end, Context::Registration stop_with_source,
                                WatchQueues q) {
  if (st->Opts.Path.empty()) {
    co_await WaitDone(ctx);
  } else {
    Snapshot baseline = co_await EstablishBaseline(st, ctx, q);
    auto known = std::make_shared<Snapshot>(std::move(baseline));
    WatchFunc attempt = [st, q, known](Context c) { return RunSession(st, c, q, known); };
    co_await RunSessionWithRetry(ctx, st->Opts.RetryInterval, std::move(attempt));
  }
  q.Errors.Close();
  q.Events.Close();
  stop_with_source.Release();
  end();
}

}  // namespace

TunnelSource::TunnelSource(TunnelSourceOptions options)
    : state_(std::make_shared<State>()), tasks_(options.Executor) {
  BRINMOR_CHECK(static_cast<bool>(options.Executor), "a file tunnel source needs an executor");
  state_->Logger = options.Logger.With().Str("path", options.Path).Logger();
  state_->Opts = std::move(options);
}

TunnelSource::~TunnelSource() = default;

asio::awaitable<Result<std::vector<TunnelConfigPtr>>> TunnelSource::Load(Context ctx) {
  return LoadOn(state_, std::move(ctx));
}

WatchQueues TunnelSource::Watch(Context ctx) {
  WatchQueues q{common::pubsub::Chan<TunnelEvent>::Make(0), common::pubsub::Chan<Error>::Make(1)};
  auto [watch_ctx, end] = WithCancel(ctx);
  // The task ends with the watch's context or with this source, whichever ends first.
  Context::Registration stop_with_source = tasks_.Ctx().OnDone(end);
  tasks_.Spawn(WatchTask(state_, watch_ctx, end, std::move(stop_with_source), q));
  return q;
}

DiscoveredTunnels TunnelSource::DiscoveredTraffic() const {
  std::lock_guard lock(state_->Mu);
  return DiscoveredTunnels{state_->LastTraffic.Tunnels, state_->LastTraffic.ForwardTunnels,
                           state_->HasDiscovered};
}

}  // namespace brinmor::agent::discovery::file
