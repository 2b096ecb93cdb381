#pragma once

// The agent's search of its own tunnels: the tunnels the manager knows that match the options,
// each with its metadata, fresh statistics, whether its server type offers an extension, its
// public tunnel state and its last reason.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/tunnels/events.h"
#include "agent/tunnels/manager.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tunnel/model/search_opts.h"
#include "tunnel/model/state.h"
#include "tunnel/model/waiter.h"

namespace brinmor::agent::tunnels {

// The public tunnel state: "running", "connecting", "registered", "failed", "stopping" or
// "stopped", from the internal state (none: unknown) and whether a lifecycle runs the tunnel.
std::string UserStateString(std::optional<tunnel::model::State> state, bool running);
std::string RunningUserStateString(std::optional<tunnel::model::State> state);

class SearchService {
 public:
  // Held weakly: the manager holds its search service.
  explicit SearchService(std::weak_ptr<const agent::tunnels::Provider> provider, bool debug = false)
      : Provider(std::move(provider)), Debug(debug) {}

  asio::awaitable<std::vector<SearchResponse>> Search(tunnel::model::SearchOpts opts) const;
  // Exactly one match; else "failed to find exactly one matching tunnel: %w" around "no
  // element" or "too many elements".
  asio::awaitable<Result<SearchResponse>> SearchOne(tunnel::model::SearchOpts opts) const;
  asio::awaitable<Result<SearchResponse>> SearchOneWithWaiter(Context ctx,
                                                              std::shared_ptr<tunnel::model::Waiter<SearchResponse>> waiter,
                                                              tunnel::model::SearchOpts opts) const;
  ExtensionPtr TunnelExtension(const std::string& id) const;

  std::weak_ptr<const agent::tunnels::Provider> Provider;  // the tunnels searched; gone: no results
  bool Debug = false;  // log each search and its results at debug level, under a search_id
};

}  // namespace brinmor::agent::tunnels
