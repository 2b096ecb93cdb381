#pragma once

// The agent's search of its own tunnels: the tunnels the manager knows that match the options,
// each with its metadata, fresh statistics, whether its server type offers an extension, its
// public tunnel state and its last reason.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/cmd/agent/service/tunnel/events.h"
#include "internal/cmd/agent/service/tunnel/manager.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "sdk/search/waiter.h"
#include "sdk/tunnel/search/search_opts.h"
#include "sdk/tunnel/state.h"

namespace brinmor::internal::cmd::agent::service::tunnel {

// The public tunnel state: "running", "connecting", "registered", "failed", "stopping" or
// "stopped", from the internal state (none: unknown) and whether a lifecycle runs the tunnel.
std::string UserStateString(std::optional<sdk::tunnel::State> state, bool running);
std::string runningUserStateString(std::optional<sdk::tunnel::State> state);

class SearchService {
 public:
  // Held weakly: the manager holds its search service.
  explicit SearchService(std::weak_ptr<const tunnel::Provider> provider, bool debug = false)
      : Provider(std::move(provider)), Debug(debug) {}

  asio::awaitable<std::vector<SearchResponse>> Search(sdk::tunnel::search::SearchOpts opts) const;
  // Exactly one match; else "failed to find exactly one matching tunnel: %w" around "no
  // element" or "too many elements".
  asio::awaitable<Result<SearchResponse>> SearchOne(sdk::tunnel::search::SearchOpts opts) const;
  asio::awaitable<Result<SearchResponse>> SearchOneWithWaiter(Context ctx,
                                                              std::shared_ptr<sdk::search::Waiter<SearchResponse>> waiter,
                                                              sdk::tunnel::search::SearchOpts opts) const;
  ExtensionPtr TunnelExtension(const std::string& id) const;

  std::weak_ptr<const tunnel::Provider> Provider;
  bool Debug = false;
};

}  // namespace brinmor::internal::cmd::agent::service::tunnel
