#pragma once

// The search interface that server types are given for finding the agent's tunnels: what one
// match returns, and the operations.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/types/config.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/search_opts.h"
#include "tunnel/model/waiter.h"

namespace brinmor::agent::types {

namespace asio = boost::asio;

// One matching tunnel.
struct SearchResponse {
  // The matching configuration (shared, not a copy).
  std::shared_ptr<agent::types::TunnelConfig> Config;
  // Its metadata at search time.
  tunnel::model::TunnelMetadata Metadata;
  // Fresh statistics with a measured round trip; all zero without a statistics source.
  tunnel::model::TunnelStatus Stats;
  // Whether the tunnel's server type offers a management extension.
  bool HasExtension = false;

  const agent::types::BaseTunnelConfig& Base() const { return Config->Base(); }
};

using SearchOpts = tunnel::model::SearchOpts;

class SearchService {
 public:
  virtual ~SearchService() = default;
  virtual asio::awaitable<std::vector<SearchResponse>> Search(SearchOpts opts) = 0;
  // Exactly one match, else an error wrapping "no element" or "too many elements".
  virtual asio::awaitable<Result<SearchResponse>> SearchOne(SearchOpts opts) = 0;
  // Hands the waiter a fetch operation that runs SearchOne with a copy of opts.
  virtual asio::awaitable<Result<SearchResponse>> SearchOneWithWaiter(
      Context ctx, std::shared_ptr<tunnel::model::Waiter<SearchResponse>> waiter, SearchOpts opts) = 0;
  // The management extension of the tunnel's server type, or null.
  virtual std::shared_ptr<common::httpserver::Resource> TunnelExtension(const std::string& id) = 0;
};

using SearchServicePtr = std::shared_ptr<SearchService>;

}  // namespace brinmor::agent::types
