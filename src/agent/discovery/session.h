#pragma once

// Routines that every discovery source shares: re-running a watch that ended, and telling the
// consumer which of the tunnels it was told about are gone.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "agent/discovery/source.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace brinmor::agent::discovery {

// The pause between two watch attempts when none is given.
inline constexpr Duration kDefaultRetryInterval = 10 * Second;

// One watch attempt: returns when it can watch no more (or ctx ended).
using WatchFunc = std::function<asio::awaitable<void>(Context)>;

// Runs watch with ctx; whenever it returns, waits retry_interval (kDefaultRetryInterval when
// zero) and runs it again. Returns once ctx has ended.
asio::awaitable<void> RunSessionWithRetry(Context ctx, Duration retry_interval, WatchFunc watch);

// For every known source id that is not present, sends "remove" with that id (waiting until it is
// taken) and then forgets it. Returns the known map; when ctx ends, or the queue closes, during a
// send, with the removals made so far.
template <class V>
asio::awaitable<std::map<std::string, V>> RemoveAbsent(Context ctx, std::map<std::string, V> known,
                                                       std::set<std::string> present,
                                                       common::pubsub::Chan<TunnelEvent> events) {
  for (auto it = known.begin(); it != known.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    TunnelEvent remove;
    remove.Action = TunnelAction::kRemove;
    remove.SourceID = it->first;
    Status sent = co_await events.Send(ctx, std::move(remove));
    if (!sent) co_return known;
    it = known.erase(it);
  }
  co_return known;
}

}  // namespace brinmor::agent::discovery
