#pragma once

// The tunnel manager's store of what it knows about each tunnel: the configuration, the state
// machine, the cancel operation of the task that runs its lifecycle, the statistics source and
// listener of its latest run, its server type's management extension, its last reason and the
// time of its next attempt. A passive store behind one reader-writer lock that never holds the
// lock while calling into a state machine (which has a lock of its own).

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/lock_wait.h"
#include "agent/types/config.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/state.h"
#include "tunnel/model/time.h"

namespace brinmor::agent::tunnels {

namespace asio = boost::asio;

using TunnelConfigPtr = std::shared_ptr<agent::types::TunnelConfig>;
using ExtensionPtr = std::shared_ptr<common::httpserver::Resource>;
using WallTime = tunnel::model::Time;

// The statistics of a tunnel's connection.
class Statser {
 public:
  virtual ~Statser() = default;
  virtual tunnel::model::TunnelStatus Stats() const = 0;
  // Stats with a freshly measured round trip when the tunnel is established.
  virtual asio::awaitable<tunnel::model::TunnelStatus> StatsWithPing(Context ctx) const = 0;
};

// A statistics source that can also be closed: the reverse tunnel's listener or the forward
// tunnel's connection.
class CloseableStatser : public Statser {
 public:
  virtual Status Close() = 0;
};

using StatserPtr = std::shared_ptr<CloseableStatser>;

// The listener of a reverse run, as the manager closes it.
class TunnelListener {
 public:
  virtual ~TunnelListener() = default;
  virtual Status Close() = 0;
};

using TunnelListenerPtr = std::shared_ptr<TunnelListener>;

struct TunnelEntry {
  TunnelConfigPtr Config;  // the tunnel as added
  // Present exactly while a lifecycle task owns the tunnel.
  CancelFunc Cancel;
  std::shared_ptr<tunnel::model::StateMachine> StateMachine;
  TunnelListenerPtr Listener;
  StatserPtr Stats;
  ExtensionPtr Extension;
  std::string Reason;
  WallTime NextRetryAt;
};

using TunnelEntryPtr = std::shared_ptr<TunnelEntry>;

// Every operation that names an unknown identifier finds nothing and changes nothing.
class TunnelRegistry {
 public:
  struct Claim {
    TunnelConfigPtr Config;        // null unless the claim was made
    bool AlreadyRunning = false;  // another task held the tunnel; nothing was changed
    bool Found = false;           // the identifier is registered
  };
  struct Transition {
    TunnelConfigPtr Config;  // null unless the move was made
    bool Found = false;      // the identifier is registered
    Error Err;               // the refused move; none when it was made or the tunnel is unknown
  };
  struct CancelLookup {
    CancelFunc Cancel;     // the running task's; empty when none runs
    bool Running = false;  // a lifecycle task owns the tunnel
    bool Found = false;    // the identifier is registered
  };

  // Gives the entry a state machine in "registered" when it has none, then stores it, replacing
  // any entry under the identifier.
  void Add(const std::string& id, TunnelEntryPtr entry);
  void Remove(const std::string& id);

  TunnelConfigPtr Config(const std::string& id) const;  // null when not found
  std::vector<TunnelConfigPtr> AllConfigs() const;
  std::vector<tunnel::model::TunnelMetadata> AllMetadata() const;
  // Pairs of identifier and configuration.
  std::vector<std::pair<std::string, TunnelConfigPtr>> AllEntries() const;

  // Moves the tunnel to the target state: a "closed" tunnel is reset to "registered" before a
  // move to "connecting"; a refused move is "failed to transition tunnel %s to state %s: %w"
  // and changes nothing; a move clears the next retry time, a move to "connected" the reason too.
  Transition SetStateAndGetConfig(const std::string& id, tunnel::model::State target);
  // The state, read after the registry lock is released; false when not found.
  std::optional<tunnel::model::State> StateOf(const std::string& id) const;

  void SetReason(const std::string& id, std::string reason);
  std::string Reason(const std::string& id) const;
  void SetNextRetryAt(const std::string& id, WallTime at);
  WallTime NextRetryAt(const std::string& id) const;

  // Claims the tunnel for a new lifecycle task under one write lock: stores cancel and clears the
  // reason unless a cancel operation is already recorded.
  Claim ConfigAndClaim(const std::string& id, CancelFunc cancel);
  void SetCancel(const std::string& id, CancelFunc cancel);
  // Clears the cancel operation and the next retry time.
  void DeleteCancel(const std::string& id);
  CancelLookup FindCancel(const std::string& id) const;
  bool IsRunning(const std::string& id) const;
  std::map<std::string, CancelFunc> AllCancels() const;

  void SetListener(const std::string& id, TunnelListenerPtr listener);
  std::map<std::string, TunnelListenerPtr> AllListeners() const;
  void SetStats(const std::string& id, StatserPtr stats);
  StatserPtr Stats(const std::string& id) const;
  std::map<std::string, StatserPtr> AllStats() const;
  void SetExtension(const std::string& id, ExtensionPtr extension);
  void DeleteExtension(const std::string& id);
  ExtensionPtr Extension(const std::string& id) const;

  size_t size() const;

 private:
  TunnelEntryPtr Find(const std::string& id) const;  // under the read lock

  mutable SampledSharedMutex mu_;  // its waits feed the block profile
  std::map<std::string, TunnelEntryPtr> entries_;
};

}  // namespace brinmor::agent::tunnels
