#pragma once

// The exec manager: the agent's supervised child processes (the `exec` list of its `services`
// section). One record per exec, one supervisor task per exec that starts, restarts and stops its
// process, and the wait for the tunnels an exec depends on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/exec/config.h"
#include "agent/exec/dependencies.h"
#include "agent/exec/exec_type.h"
#include "agent/exec/process_stats.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"
#include "platform/record/record.h"
#include "tunnel/model/retry.h"

namespace brinmor::agent::exec {

namespace asio = boost::asio;

inline constexpr Sentinel ErrExecNotFound{"exec not found"};

// The wait before an automatic restart.
inline constexpr Duration kRestartDelay = 5 * Second;
// How long an exec waits for its dependencies before it reports them as missing, when its
// dependency-timeout is not positive.
inline constexpr Duration kDefaultDependencyTimeout = 300 * Second;

class Supervisor;

// One configured exec. The process fields are guarded by Mu: the supervisor and its process
// watcher write them, Stat and Health read them.
struct ExecRecord {
  std::shared_ptr<const ExecConfig> Config;  // a copy of the entry
  mutable std::shared_mutex Mu;
  ExecPtr Exec;  // the exec value of the current or last start
  std::optional<platform::process::Command> Cmd;  // the command of the current or last process
  std::shared_ptr<platform::process::Process> Process;  // the current or last process
  bool Finished = false;     // the last started process has exited
  std::string ExitStatus;    // how it exited ("exit status 1", "signal: killed")
  bool DepTimedOut = false;  // the dependency wait ran out and they have not been met since
  std::shared_ptr<Supervisor> Sup;  // absent until first started; guarded by the manager's lock
};

using ExecRecordPtr = std::shared_ptr<ExecRecord>;

// What Stat reports of one exec.
struct Stat {
  std::string Status;  // "running", "not_running", "not_started", "dependency_timeout", "exited: ..."
  std::optional<agent::exec::Stats> Stats;  // of a running process whose statistics could be read

  static const platform::record::Record<Stat>& Fields();
};

struct ManagerServiceOptions {
  // The exec types by name; null: every start fails.
  std::shared_ptr<const Registry> ExecTypes;
  // How long a stopping process gets between the interrupt and the kill of its process group.
  Duration GracefulShutdownTimeout = 5 * Second;
  // The restart and dependency waits; null: real time. Tests hold and release the waits.
  std::shared_ptr<tunnel::model::RetryClock> Clock;
};

// What a supervisor needs of its manager, copied, so that it outlives neither.
struct ExecEnv {
  asio::any_io_executor Executor;  // where supervisors and processes run
  platform::log::Logger Logger;    // the service's
  std::shared_ptr<const Registry> ExecTypes;  // may be null
  Duration GracefulShutdownTimeout;  // interrupt to group kill
  Duration RestartDelay;  // kRestartDelay
  std::shared_ptr<tunnel::model::RetryClock> Clock;  // never null
};

// The exec value and the process command of one start, or the error: the type's PrepareExec,
// then the runner's command. env and ex must outlive the wait.
asio::awaitable<Result<std::pair<ExecPtr, platform::process::Command>>> InitializeExec(Context ctx, ExecEnv env,
                                                                                     ExecRecordPtr ex);

class ManagerService {
 public:
  ManagerService(asio::any_io_executor executor, platform::log::Logger logger, ManagerServiceOptions options);
  ~ManagerService();
  ManagerService(const ManagerService&) = delete;
  ManagerService& operator=(const ManagerService&) = delete;

  // Stores a record per configuration under its name. Names are unique: the configuration's
  // validation refuses two entries of one name, so a repeated name here keeps the first record.
  void Add(const std::vector<ExecConfig>& configs);
  std::vector<ExecRecordPtr> GetAll() const;
  ExecRecordPtr Get(std::string_view name) const;

  // Makes and starts a supervisor for every exec: one with dependencies starts its process once
  // they are met; one without is started now. Never fails: start failures are logged.
  asio::awaitable<Status> StartAll(Context ctx, std::shared_ptr<TunnelStateSource> source);
  // Ends every supervisor (all asked at once) and waits for them; ctx's error for each that had
  // not ended when ctx ended, joined.
  asio::awaitable<Status> StopAll(Context ctx);
  // Starts the exec's process whatever its dependencies say and lifts a stop request; the start's
  // own result. "exec not found: %s" for an unknown name.
  asio::awaitable<Status> Start(Context ctx, std::string name);
  // Stops the exec's process; returns once it has exited.
  asio::awaitable<Status> Stop(Context ctx, std::string name);

  agent::exec::Stat Stat(std::string_view name) const;
  std::map<std::string, agent::exec::Stat> Stats() const;
  // One error per exec whose dependency wait ran out, joined.
  Status Health(Context ctx) const;

  const platform::log::Logger& Logger() const { return env_.Logger; }
  const ExecEnv& Env() const { return env_; }

 private:
  std::shared_ptr<Supervisor> NewSupervisor(const ExecRecordPtr& ex, Context parent);

  ExecEnv env_;
  mutable std::shared_mutex mu_;  // over exec_map_ and every record's Sup
  std::map<std::string, ExecRecordPtr, std::less<>> exec_map_;
  TaskGroup tasks_;  // the supervisors and the first-start reporters; last, so it goes first
};

using ManagerServicePtr = std::shared_ptr<ManagerService>;

}  // namespace brinmor::agent::exec
