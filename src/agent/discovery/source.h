#pragma once
// The contract of a tunnel discovery source (a watched file, Docker labels): what it holds now,
// and the changes it sees while the agent runs.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/types/config.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::agent::discovery {

namespace asio = boost::asio;

using TunnelConfigPtr = std::shared_ptr<agent::types::TunnelConfig>;

enum class TunnelAction { kAdd, kRemove };

// "add" or "remove".
std::string_view ToString(TunnelAction action);

struct TunnelEvent {
  TunnelAction Action = TunnelAction::kAdd;  // a tunnel that appeared, or one that went away
  // Present on "add", absent on "remove".
  TunnelConfigPtr Config;
  // What identifies the tunnel inside its source; opaque to the consumer. A changed tunnel is sent
  // as "remove" then "add" with the same id.
  std::string SourceID;
};

// The queues of one watch. Events: unbuffered, the source waits for the consumer or the end of the
// watch. Errors: capacity 1, offered without waiting (dropped while one is unread). When the watch
// context ends the source closes the error queue, then the event queue.
struct WatchQueues {
  common::pubsub::Chan<TunnelEvent> Events;  // tunnels found and lost; closed last
  common::pubsub::Chan<Error> Errors;        // failures of the watch that do not end it; closed first
};

class TunnelConfigSource {
 public:
  virtual ~TunnelConfigSource() = default;
  virtual asio::awaitable<Result<std::vector<TunnelConfigPtr>>> Load(Context ctx) = 0;
  virtual WatchQueues Watch(Context ctx) = 0;
};

using TunnelConfigSourcePtr = std::shared_ptr<TunnelConfigSource>;

}  // namespace brinmor::agent::discovery
