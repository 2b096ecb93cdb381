/*
 * Keeps a set of named execs, gives an exec a supervisor when it is to be started, and reports on
 * the processes. Add fills exec_map_; StartAll or Start creates the supervisor and spawns its Run
 * on tasks_. From then on Start and Stop exchange commands with it, while StopAll cancels it and
 * waits. InitializeExec builds the process command from an exec's config. mu_ guards the map and
 * is taken here around the use of the Sup pointers, an exec's own Mu covers the run state that
 * Stat and Health read, and no lock is held across a co_await.
 */
#include "agent/exec/manager.h"

#include <mutex>

#include "agent/exec/runner.h"
#include "agent/exec/supervisor.h"
#include "platform/base/format.h"

namespace brinmor::agent::exec {

namespace {

// Waits for the reply to an exec's first start and logs a failure.
asio::awaitable<void> ReportFirstStart(std::shared_ptr<Supervisor> sup, Context ctx, platform::log::Logger logger,
                                       std::string name) {
  // Runs as a task of its own while StartAll moves on to other entries, which is why the arguments
  // are taken by value and a failure can only be logged.
  Status started = co_await sup->Exchange(ctx, CmdKind::kStart);
  if (!started) logger.Error().Str("exec_name", name).Err(started.error()).Msg("error starting exec");
}

}  // namespace

const platform::record::Record<Stat>& Stat::Fields() {
  static const auto fields = platform::record::Record<Stat>()
      .Field(BRINMOR_FIELD(Status), "status").Doc("the exec's state")
      .Field(BRINMOR_FIELD(Stats), "stats").OmitEmpty().Doc("the running process's statistics");
  return fields;
}

asio::awaitable<Result<std::pair<ExecPtr, platform::process::Command>>> InitializeExec(Context ctx, ExecEnv env,
                                                                                     ExecRecordPtr ex) {
  // Holding the pointer keeps the config reference valid across the co_await below, even if
  // ex->Config is pointed elsewhere meanwhile.
  const std::shared_ptr<const ExecConfig> held = ex->Config;
  const ExecConfig& config = *held;
  ExecTypePtr type;
  if (!env.ExecTypes) {
    co_return Errorf("error finding exec func for %s: %w", config.Type,
                  Error("no exec types configured; use WithExecTypes"));
  }
  type = env.ExecTypes->Get(config.Type);
  if (!type) {
    co_return Errorf("error finding exec func for %s: %w", config.Type,
                  Errorf("no exec registered for type %q", config.Type));
  }
  Result<ExecPtr> made = co_await type->PrepareExec(ctx, config);
  if (!made) co_return Errorf("error creating exec for %s/%s: %w", config.Type, config.Name, made.error());
  platform::log::Logger logger =
      env.Logger.With().Str("exec_type", config.Type).Str("exec_name", config.Name).Logger();
  Runner runner = NewRunner(ex->Config, *made, logger);
  Result<platform::process::Command> cmd = runner.Cmd();
  if (!cmd) co_return Errorf("error creating cmd for %s/%s: %w", config.Type, config.Name, cmd.error());
  co_return std::make_pair(*made, std::move(*cmd));
}

ManagerService::ManagerService(asio::any_io_executor executor, platform::log::Logger logger,
                               ManagerServiceOptions options)
    : tasks_(executor) {
  env_.Executor = std::move(executor);
  env_.Logger = std::move(logger);
  env_.ExecTypes = std::move(options.ExecTypes);
  env_.GracefulShutdownTimeout = options.GracefulShutdownTimeout;
  env_.RestartDelay = kRestartDelay;
  env_.Clock = options.Clock ? std::move(options.Clock) : tunnel::model::SystemRetryClock();
}

ManagerService::~ManagerService() {
  // A record and its supervisor refer to each other.
  std::unique_lock lock(mu_);
  // Dropping Sup breaks the cycle, which would otherwise keep both objects alive. Nothing is
  // cancelled or awaited in this body; that is StopAll's work.
  for (auto& [name, ex] : exec_map_) ex->Sup.reset();
}

void ManagerService::Add(const std::vector<ExecConfig>& configs) {
  std::unique_lock lock(mu_);
  for (const ExecConfig& config : configs) {
    auto ex = std::make_shared<ExecRecord>();
    ex->Config = std::make_shared<const ExecConfig>(config);
    // try_emplace keeps the record already under a name, so adding a name twice changes neither
    // its config nor its supervisor.
    exec_map_.try_emplace(config.Name, std::move(ex));
  }
}

std::vector<ExecRecordPtr> ManagerService::GetAll() const {
  std::shared_lock lock(mu_);
  std::vector<ExecRecordPtr> out;
  out.reserve(exec_map_.size());
  for (const auto& [name, ex] : exec_map_) out.push_back(ex);
  return out;
}

ExecRecordPtr ManagerService::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = exec_map_.find(name);
  return it == exec_map_.end() ? nullptr : it->second;
}

// Only builds the supervisor. The caller holds mu_ exclusively, stores the result in ex->Sup and
// spawns Run. The context derives from parent, so what ends parent ends the supervisor's context
// too.
std::shared_ptr<Supervisor> ManagerService::NewSupervisor(const ExecRecordPtr& ex, Context parent) {
  platform::log::Logger logger = env_.Logger.With().Str("exec_name", ex->Config->Name).Logger();
  auto [ctx, cancel] = WithCancel(platform::log::WithLogger(std::move(parent), logger));
  return std::make_shared<Supervisor>(env_, ex, logger, ctx, cancel);
}

asio::awaitable<Status> ManagerService::StartAll(Context ctx, std::shared_ptr<TunnelStateSource> source) {
  struct Entry {
    std::string Name;
    std::vector<Dependency> DependsOn;
    Duration DependencyTimeout;
  };
  // A snapshot, so that mu_ is not held while dependencies are awaited below.
  std::vector<Entry> entries;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, ex] : exec_map_) {
      entries.push_back({name, ex->Config->DependsOn, ex->Config->DependencyTimeout});
    }
  }
  for (Entry& entry : entries) {
    std::shared_ptr<Supervisor> sup;
    {
      std::unique_lock lock(mu_);
      auto it = exec_map_.find(entry.Name);
      // Looked up again because the lock was released in between: Start may have created a
      // supervisor by now, and an exec must not get a second one.
      if (it == exec_map_.end() || it->second->Sup) continue;
      sup = NewSupervisor(it->second, ctx);
      it->second->Sup = sup;
    }
    // Without a source there is nothing to ask about dependencies, so the exec is started at once
    // as if it had none.
    if (!entry.DependsOn.empty() && source) {
      platform::log::Logger logger = env_.Logger.With().Str("exec_name", entry.Name).Logger();
      // The wait lives as long as the supervisor.
      Context wait_ctx = platform::log::WithLogger(sup->Ctx(), logger);
      DependencyWait wait = co_await WaitForDependencies(wait_ctx, env_.Executor, entry.DependsOn, source);
      // A zero or negative timeout means the default. The dependencies are handed over before Run
      // is spawned, so the supervisor has them from its first step.
      Duration timeout = entry.DependencyTimeout > Duration() ? entry.DependencyTimeout : kDefaultDependencyTimeout;
      sup->SetDependencies(std::move(wait), timeout);
      tasks_.Spawn(Supervisor::Run(sup));
    } else {
      tasks_.Spawn(Supervisor::Run(sup));
      tasks_.Spawn(ReportFirstStart(sup, ctx, env_.Logger, entry.Name));
    }
  }
  co_return Ok();
}

asio::awaitable<Status> ManagerService::StopAll(Context ctx) {
  std::vector<std::shared_ptr<Supervisor>> sups;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, ex] : exec_map_) {
      if (ex->Sup) sups.push_back(ex->Sup);
    }
  }
  // All are asked first, so that every process is stopped at about the same time.
  for (const auto& sup : sups) sup->Cancel();
  std::vector<Error> errs;
  for (const auto& sup : sups) {
    // A failed wait is collected and does not keep the remaining supervisors from being waited
    // for.
    Status ended = co_await sup->Exited().Wait(ctx);
    if (!ended) errs.push_back(ended.error());
  }
  co_return Join(std::move(errs));
}

asio::awaitable<Status> ManagerService::Start(Context ctx, std::string name) {
  std::shared_ptr<Supervisor> sup;
  {
    std::unique_lock lock(mu_);
    auto it = exec_map_.find(name);
    if (it == exec_map_.end()) co_return Errorf("%w: %s", ErrExecNotFound, name);
    // Test and creation happen under one exclusive lock, so two concurrent calls cannot both
    // create a supervisor.
    if (!it->second->Sup) {
      // Its own context: only StopAll ends it.
      it->second->Sup = NewSupervisor(it->second, Background());
      tasks_.Spawn(Supervisor::Run(it->second->Sup));
    }
    sup = it->second->Sup;
  }
  Status started = co_await sup->Exchange(ctx, CmdKind::kStart);
  co_return started;
}

asio::awaitable<Status> ManagerService::Stop(Context ctx, std::string name) {
  std::shared_ptr<Supervisor> sup;
  {
    std::shared_lock lock(mu_);
    auto it = exec_map_.find(name);
    if (it == exec_map_.end()) co_return Errorf("%w: %s", ErrExecNotFound, name);
    sup = it->second->Sup;
  }
  // An exec without a supervisor has nothing to stop, which counts as success.
  if (!sup) co_return Ok();
  Status stopped = co_await sup->Exchange(ctx, CmdKind::kStop);
  co_return stopped;
}

agent::exec::Stat ManagerService::Stat(std::string_view name) const {
  ExecRecordPtr ex = Get(name);
  agent::exec::Stat out;
  if (!ex) {
    out.Status = "not_running";
    return out;
  }
  int pid = 0;
  {
    std::shared_lock lock(ex->Mu);
    // The timeout is tested first, or an exec that gave up before it had a process would read as
    // not_started. pid stays 0 unless a process exists and has not finished.
    if (ex->DepTimedOut) out.Status = "dependency_timeout";
    else if (!ex->Process) out.Status = "not_started";
    else if (ex->Finished) out.Status = "exited: " + ex->ExitStatus;
    else pid = ex->Process->Pid();
  }
  if (pid == 0) return out;
  out.Status = "running";
  // Read after ex->Mu is released, so the process may have ended by now. A failure is therefore
  // only logged, and the status stays "running" without statistics.
  Result<agent::exec::Stats> stats = GetProcessStats(pid);
  if (stats) {
    out.Stats = std::move(*stats);
  } else {
    env_.Logger.Warn()
        .Err(stats.error())
        .Str("exec_name", ex->Config->Name)
        .Int("pid", pid)
        .Msg("failed to get process stats");
  }
  return out;
}

std::map<std::string, agent::exec::Stat> ManagerService::Stats() const {
  // The names are copied first because Stat takes mu_ itself through Get, and a thread must not
  // lock a shared mutex it already holds.
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, ex] : exec_map_) names.push_back(name);
  }
  std::map<std::string, agent::exec::Stat> out;
  for (const std::string& name : names) out.emplace(name, Stat(name));
  return out;
}

Status ManagerService::Health(Context) const {
  std::vector<Error> errs;
  for (const ExecRecordPtr& ex : GetAll()) {
    std::shared_lock lock(ex->Mu);
    // Only a dependency timeout counts as unhealthy; an exec whose process has exited does not.
    if (ex->DepTimedOut) {
      errs.push_back(Errorf("exec %s/%s gave up waiting for its dependencies", ex->Config->Type, ex->Config->Name));
    }
  }
  return Join(std::move(errs));
}

}  // namespace brinmor::agent::exec
