#pragma once

// The searchers of forward targets: the server's own tunnel hosts (their live reverse tunnels,
// reached through the host's traffic listener), and several searchers asked in turn.

#include <memory>
#include <vector>

#include "platform/log/logger.h"
#include "server/tunnels/forward_targets.h"
#include "tunnel/model/search_opts.h"

namespace brinmor::server::tunnels {

class TunnelHost;

class LocalForwardTargetSearcher final : public ForwardTargetSearcher {
 public:
  explicit LocalForwardTargetSearcher(platform::log::Logger logger) : Logger(std::move(logger)) {}

  // Only while the server is being assembled, before any search: the list has no lock.
  void AddTunnelHost(const std::shared_ptr<TunnelHost>& host) { TunnelHosts.push_back(host); }

  // Exactly one match, else "failed to find exactly one matching forward target: %w".
  asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(Context ctx, ForwardTargetSearchOpts opts) override;
  // The matches of every host, in host order; never fails.
  asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(Context ctx,
                                                                              ForwardTargetSearchOpts opts) override;

  std::vector<ForwardTargetSearchResult> Search(const TunnelHost& host, const ForwardTargetSearchOpts& opts) const;

  // Held weakly: each host holds the searcher it searches with, and a host that is gone has
  // nothing left to answer.
  std::vector<std::weak_ptr<TunnelHost>> TunnelHosts;
  const platform::log::Logger Logger;
};

std::shared_ptr<LocalForwardTargetSearcher> NewLocalForwardTargetSearcher(platform::log::Logger logger);

// The tunnel search of a forward-target search: reverse tunnels only; the principal is the name.
tunnel::model::SearchOpts ToSearchOpts(const ForwardTargetSearchOpts& opts);

// Asks its searchers in order; the first non-empty answer wins. A searcher's failure is logged
// at debug level and the next one asked, so the whole never fails.
class MultiForwardTargetSearcher final : public ForwardTargetSearcher {
 public:
  explicit MultiForwardTargetSearcher(std::vector<ForwardTargetSearcherPtr> searchers)
      : searchers_(std::move(searchers)) {}

  // The first target found; ErrForwardTargetNotFound when none is.
  asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(Context ctx, ForwardTargetSearchOpts opts) override;
  asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(Context ctx,
                                                                              ForwardTargetSearchOpts opts) override;

 private:
  static asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(std::vector<ForwardTargetSearcherPtr> searchers,
                                                                       Context ctx, ForwardTargetSearchOpts opts);
  static asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(
      std::vector<ForwardTargetSearcherPtr> searchers, Context ctx, ForwardTargetSearchOpts opts);

  const std::vector<ForwardTargetSearcherPtr> searchers_;
};

// No searcher of a multi searcher found a target.
inline constexpr Sentinel ErrForwardTargetNotFound{"not found"};

std::shared_ptr<MultiForwardTargetSearcher> NewMultiForwardTargetSearcher(std::vector<ForwardTargetSearcherPtr> searchers);

}  // namespace brinmor::server::tunnels
