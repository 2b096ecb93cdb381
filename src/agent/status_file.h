#pragma once

// The running agent's status file: its slot in the status folder is opened at start, the
// document is composed from live sources (the tunnels, the sign-in state, the services'
// readiness) and rewritten when something changed, coalesced into one write per burst and never
// when nothing changed, with a periodic look for changes that raise no event; at stop the
// document and its lock file are removed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/status/document.h"
#include "agent/status/instance.h"
#include "agent/tunnels/events.h"
#include "agent/tunnels/manager.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"

namespace brinmor::agent {

namespace asio = boost::asio;

class LoggingTokenSource;

// Bursts of changes within this window make one write.
inline constexpr Duration kStatusCoalesce = 200 * Millisecond;
// How often the writer looks for changes that raise no event (readiness, say).
inline constexpr Duration kStatusHealthInterval = 10 * Second;

// The live sources of the document.
struct StatusSources {
  // Every tunnel the agent knows, in any order.
  std::function<std::vector<status::Tunnel>()> Tunnels;
  // The sign-in state; none leaves the identity out.
  std::function<std::optional<status::IdentityInfo>()> Identity;
  // What is not ready, by service kind; empty when everything is.
  std::function<asio::awaitable<std::map<std::string, Error>>(Context ctx)> Unhealthy;
};

// Where documents go: the agent's status Instance in the agent. Write blocks (it syncs to disk).
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual Status Write(const status::Document& doc) = 0;
};

// The program's release version as the build recorded it; empty when none was.
std::string_view ReleaseVersion();

// The ready flag and the error texts by kind: ready with no errors when nothing is unhealthy.
std::pair<bool, std::map<std::string, std::string>> Readiness(const std::map<std::string, Error>& unhealthy);

// The status records of every tunnel the manager knows: state and reason as users see them, the
// connection's established flag (without a fresh round trip), the next retry time when one is
// set, and the endpoint URLs. changed_at is left to the writer.
std::vector<status::Tunnel> StatusTunnels(const agent::tunnels::ManagerService& manager);

struct StatusWriterOptions {
  std::shared_ptr<StatusSink> Sink;  // required
  status::Document Base;             // the fixed fields
  StatusSources Sources;             // Tunnels and Unhealthy required; Identity may be empty
  platform::log::Logger Logger;      // the agent's
  Duration Coalesce = kStatusCoalesce;              // the coalescing window
  Duration HealthInterval = kStatusHealthInterval;  // the periodic look
  // The time stamped into documents; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// Composes and writes the documents. Run, Flush and the bookkeeping run on one task; MarkDirty is
// safe from any thread.
class StatusWriter {
 public:
  explicit StatusWriter(StatusWriterOptions options);

  // Flushes at once, then on every change mark (coalesced) and every health interval, until ctx
  // ends (without a last flush).
  asio::awaitable<void> Run(Context ctx);
  // Composes the document and writes it unless it equals the last one written (updated_at
  // aside). A failed write leaves the last written one as it was, so the next flush tries again.
  asio::awaitable<void> Flush(Context ctx);
  // A change to pick up; never blocks: a mark already queued absorbs it.
  void MarkDirty();
  // Marks dirty for every event until the queue closes or ctx ends.
  asio::awaitable<void> Follow(Context ctx, common::pubsub::Chan<agent::tunnels::StateEvent> events);

  // Stamps changed_at (the first flush that saw the present state), forgets vanished tunnels and
  // sorts by name, then identifier.
  void TrackTunnels(std::vector<status::Tunnel>& tunnels, status::Time now);
  // Logs "tunnel is available" once per listed tunnel that is established with endpoint URLs.
  void Announce(const std::vector<status::Tunnel>& tunnels);
  // Logs a write failure once per distinct text in a row.
  void LogWriteError(const Error& err);

  // The documents written so far (successful writes).
  int64_t Writes() const { return writes_; }

 private:
  struct TunnelSeen {
    std::string State;  // the state last seen
    status::Time ChangedAt;  // the flush time that first saw it
    bool Announced = false;  // "tunnel is available" was logged
  };

  StatusWriterOptions options_;
  common::pubsub::Chan<bool> dirty_;
  status::Document written_;  // without updated_at
  bool has_writes_ = false;
  int64_t writes_ = 0;
  std::map<std::string, TunnelSeen> tunnels_;
  std::string last_err_;
};

// The sink over an open status Instance, which it closes at the end.
class InstanceSink final : public StatusSink {
 public:
  explicit InstanceSink(std::unique_ptr<status::Instance> instance) : instance_(std::move(instance)) {}
  // Writes and the close run on pool threads and may overlap (a flush asked for while the
  // writer's own is in progress): one at a time, since they share the slot's temporary file.
  Status Write(const status::Document& doc) override {
    std::lock_guard lock(mu_);
    return instance_->Write(doc);
  }
  Status Close() {
    std::lock_guard lock(mu_);
    return instance_->Close();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<status::Instance> instance_;
};

// What the agent hands over to start its status file.
struct StatusFileOptions {
  std::string Directory;  // status.directory; empty: the status library's default
  bool Disabled = false;  // status.disabled
  std::string ConfigFile;  // the agent's configuration file; empty: none
  std::string ManagementListenAddress;  // management.listen-address; empty: no console
  std::string Version;  // the program's version; empty: the one the build recorded
  std::shared_ptr<agent::tunnels::ManagerService> Manager;  // the tunnels; null: no status file
  // The shared identity source; null: no identity in the document.
  std::shared_ptr<LoggingTokenSource> Identity;
  // The services' readiness.
  std::function<asio::awaitable<std::map<std::string, Error>>(Context ctx)> Unhealthy;
  platform::log::Logger Logger;  // the agent's
  Duration Coalesce = kStatusCoalesce;  // the writer's window
};

// A running status file; Stop ends it. Without a slot (disabled, or none could be had) it does
// nothing.
class StatusFile {
 public:
  StatusFile() = default;
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;
  ~StatusFile();

  // Ends the writer, waits for it, removes the change callback and then removes the document and
  // the lock file ("could not remove status file" on failure, at warn level).
  asio::awaitable<void> Stop();
  // The document's path; empty without a slot.
  const std::string& Path() const { return path_; }
  // The writer; null without a slot.
  const std::shared_ptr<StatusWriter>& Writer() const { return writer_; }

 private:
  friend asio::awaitable<std::unique_ptr<StatusFile>> StartStatusFile(StatusFileOptions options);

  platform::log::Logger logger_;
  std::string path_;
  std::shared_ptr<InstanceSink> sink_;
  std::shared_ptr<StatusWriter> writer_;
  std::shared_ptr<LoggingTokenSource> identity_;
  std::shared_ptr<agent::tunnels::ManagerService> manager_;  // told to forget its removal hook at stop
  CancelFunc stop_writer_;               // ends the writer's context
  std::shared_ptr<Event> writer_done_;  // set when the writer's Run has returned
  std::unique_ptr<TaskGroup> tasks_;  // the writer's task and its event follower; last, so it goes first
};

// Opens the slot (resolving the folder and pruning stale files first; each failure logged, none
// fatal), builds the base document and starts the writer. Folder work runs on the blocking pool.
asio::awaitable<std::unique_ptr<StatusFile>> StartStatusFile(StatusFileOptions options);

}  // namespace brinmor::agent
