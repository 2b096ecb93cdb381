#pragma once

// The search interface that server types are given for finding the agent's tunnels: what one
// match returns, and the operations.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "net/http/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "sdk/agent/tunnel/config.h"
#include "sdk/search/waiter.h"
#include "sdk/tunnel/metadata.h"
#include "sdk/tunnel/search/search_opts.h"

namespace brinmor::sdk::agent::search {

namespace asio = boost::asio;

// One matching tunnel.
struct SearchResponse {
  // The matching configuration (shared, not a copy).
  std::shared_ptr<tunnel::TunnelConfig> Config;
  // Its metadata at search time.
  sdk::tunnel::TunnelMetadata Metadata;
  // Fresh statistics with a measured round trip; all zero without a statistics source.
  sdk::tunnel::TunnelStatus Stats;
  // Whether the tunnel's server type offers a management extension.
  bool HasExtension = false;

  const tunnel::BaseTunnelConfig& Base() const { return Config->Base(); }
};

using SearchOpts = sdk::tunnel::search::SearchOpts;

class SearchService {
 public:
  virtual ~SearchService() = default;
  virtual asio::awaitable<std::vector<SearchResponse>> Search(SearchOpts opts) = 0;
  // Exactly one match, else an error wrapping "no element" or "too many elements".
  virtual asio::awaitable<Result<SearchResponse>> SearchOne(SearchOpts opts) = 0;
  // Hands the waiter a fetch operation that runs SearchOne with a copy of opts.
  virtual asio::awaitable<Result<SearchResponse>> SearchOneWithWaiter(
      Context ctx, std::shared_ptr<sdk::search::Waiter<SearchResponse>> waiter, SearchOpts opts) = 0;
  // The management extension of the tunnel's server type, or null.
  virtual std::shared_ptr<net::http::Resource> TunnelExtension(const std::string& id) = 0;
};

using SearchServicePtr = std::shared_ptr<SearchService>;

}  // namespace brinmor::sdk::agent::search
