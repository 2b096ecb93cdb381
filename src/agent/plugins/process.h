#pragma once

// One accepted plug-in release's process: launched from a verified copy of its executable on
// the first use of one of its tunnel types, shared by every tunnel of those types, launched
// again after it exited, given up after repeated launch failures, and ended with the agent.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/plugins/adapter.h"
#include "agent/plugins/config.h"
#include "agent/types/server_type.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"
#include "plugin/framework/launcher.h"
#include "plugin/manifest/manifest.h"
#include "plugin/protocol/client.h"
#include "tunnel/model/retry.h"

namespace brinmor::agent::plugins {

namespace asio = boost::asio;

// Wrapped by every failure after which a plug-in is not launched again.
inline constexpr Sentinel ErrPluginFailedPermanently{"plugin failed permanently"};

// When launch failures make a plug-in fail for good, and how its callers wait between attempts.
// Fixed values; not configurable.
struct RestartPolicy {
  int Budget = 5;                                 // launch failures inside the window that are fatal
  Duration Window = 5 * Minute;                   // how long a launch failure counts
  Duration BackoffBase = 500 * Millisecond;       // first wait between two attempts of one caller
  Duration BackoffMax = 30 * Second;              // longest such wait
  Duration StartTimeout = 10 * Second;            // the framework's start, and the Describe call
};

// What the processes of one manager share with it. Not changed once the manager is built.
struct ProcessHost {
  Config Cfg;                                     // the plugins section
  std::string CacheDir;                           // absolute; the verified copies live below it
  platform::log::Logger Logger;                   // component=pluginhost
  RestartPolicy Policy;                           // always the fixed values
  plugin::framework::NewClientFunc NewClient;     // makes the framework's handle of a process
  std::shared_ptr<tunnel::model::RetryClock> Clock;  // failure times and back-off waits
};

// The path of the verified executable in the cache: cache_dir/name/digest/file. A copy there
// whose digest equals the digest text is used as it is; otherwise a fresh copy is verified
// while it is written and moved onto that name. Blocking: file work, not for an event loop.
Result<std::string> CacheBinary(const std::string& cache_dir, const std::string& name, const std::string& release_dir,
                                const std::string& file, const std::string& digest);

// Copies source into target_dir/.copy-<random> while hashing it, and returns that path once the
// copy's lowercase hexadecimal SHA-256 equals digest exactly (mode 0700). The copy is removed on
// every failure. A source that cannot be opened, and a digest that differs, fail permanently.
Result<std::string> CopyVerified(const std::string& name, const std::string& source, const std::string& target_dir,
                                 const std::string& file, const std::string& digest);

class PluginProcess : public std::enable_shared_from_this<PluginProcess> {
 public:
  PluginProcess(std::shared_ptr<const ProcessHost> host, std::string dir, plugin::manifest::Manifest manifest,
                plugin::manifest::Binary binary);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  const std::string& Name() const { return manifest_.Name; }
  const plugin::manifest::Manifest& Manifest() const { return manifest_; }
  const std::string& Dir() const { return dir_; }

  // The server function of each of the plug-in's tunnel types: the running process (launched
  // when needed) creates the tunnel's instance. An instance whose creation failed because the
  // process died meanwhile is tried again with a fresh process, after the same growing wait as a
  // failed start; such deaths count against a budget of their own (the policy's, cleared by an
  // instance made), so a plug-in that dies on every creation ends for good instead of being
  // launched again and again.
  agent::types::AsyncServerFunc ServerFunc();

  // The running process, launching it when there is none; a failed start is retried after a
  // growing wait until the context ends, unless the failure is permanent.
  asio::awaitable<Result<RunningPlugin>> Get(Context ctx);
  // One start: the running process, or one launch. Starts of one plug-in run one at a time.
  asio::awaitable<Result<RunningPlugin>> Start(Context ctx);

  // Ends the process and refuses every later start; a launch under way kills its own process.
  void Stop();
  // Waits, within the context, for the exit watchers to end.
  asio::awaitable<void> WaitWatchers(Context ctx);

 private:
  struct Launched {
    plugin::framework::PluginClientPtr Client;
    RunningPlugin Running;
  };
  class StartLock;
  struct StartHold;

  static asio::awaitable<Result<agent::types::ServerPtr>> Serve(std::shared_ptr<PluginProcess> self, Context ctx,
                                                               agent::types::ReverseConfig config);
  asio::awaitable<Result<Launched>> Launch(Context ctx);
  asio::awaitable<Status> CheckDescribe(Context ctx, plugin::protocol::TunnelPluginClientPtr rpc);
  void RecordFailureLocked(const Error& failure);
  // Counts a death during an instance's creation; the permanent failure once the budget is spent.
  Error RecordCreationDeath(const Error& failure);
  void ClearCreationDeaths();
  Error ShuttingDown() const;
  TaskGroup& Watchers(const asio::any_io_executor& executor);
  static asio::awaitable<void> WatchExit(plugin::framework::PluginClientPtr client, std::shared_ptr<Event> exited,
                                         platform::log::Logger logger, Context ctx);

  std::shared_ptr<const ProcessHost> host_;
  std::string dir_;
  plugin::manifest::Manifest manifest_;
  plugin::manifest::Binary binary_;
  std::shared_ptr<StartLock> start_mu_;  // held for the whole of one start, across its waits

  std::mutex mu_;  // guards the fields below; never held across a wait
  plugin::framework::PluginClientPtr client_;  // the current (or last) process; null before the first launch
  std::optional<RunningPlugin> running_;       // absent before the first successful launch
  std::deque<TimePoint> failures_;             // launch failures inside the window
  std::deque<TimePoint> creation_deaths_;      // deaths during instance creation inside the window
  Error fatal_;                                // the permanent failure, once there is one
  bool stopped_ = false;
  std::unique_ptr<TaskGroup> watchers_;  // made by the first launch, on its executor; last member
};

using PluginProcessPtr = std::shared_ptr<PluginProcess>;

// The wait before a caller's attempt (counted from 0): the base doubled that many times (at most
// 16 doublings), never more than the longest wait.
Duration Backoff(const RestartPolicy& policy, int attempt);

// Whether creating an instance failed because the process died: the call was cancelled or the
// link unavailable (gRPC codes 1 and 14), and the exit signal comes within 400 ms.
asio::awaitable<bool> DiedDuring(Error failure, std::shared_ptr<const Event> exited);

}  // namespace brinmor::agent::plugins
