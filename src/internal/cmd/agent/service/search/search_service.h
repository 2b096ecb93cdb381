#pragma once

// The agent's searches as server types (and, once it exists, exec types) are given them: the
// record of the agent's search services, and the adapter that offers the tunnel search as the
// SDK's search interface. (A package of its own: the tunnel manager builds on the service
// contract beside it, so the contract's package cannot also hold what builds on the manager.)

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "internal/cmd/agent/service/tunnel/search.h"
#include "net/http/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "sdk/agent/search/search.h"
#include "sdk/search/waiter.h"
#include "sdk/tunnel/search/search_opts.h"

namespace brinmor::internal::cmd::agent::service::search {

namespace asio = boost::asio;

// The agent's search services, built by the assembly. The exec search joins with the exec manager.
struct SearchService {
  // A copy of the tunnel manager's search service.
  std::shared_ptr<const tunnel::SearchService> TunnelSearch;
};

// The tunnel search as the SDK's interface: the responses without the public state and reason.
class TunnelSearchAdapter final : public sdk::agent::search::SearchService {
 public:
  explicit TunnelSearchAdapter(std::shared_ptr<const search::SearchService> internal) : internal_(std::move(internal)) {}

  asio::awaitable<std::vector<sdk::agent::search::SearchResponse>> Search(sdk::agent::search::SearchOpts opts) override;
  // The tunnel search's error unchanged.
  asio::awaitable<Result<sdk::agent::search::SearchResponse>> SearchOne(sdk::agent::search::SearchOpts opts) override;
  // The waiter fetches with the adapter's own SearchOne and a copy of opts.
  asio::awaitable<Result<sdk::agent::search::SearchResponse>> SearchOneWithWaiter(
      Context ctx, std::shared_ptr<sdk::search::Waiter<sdk::agent::search::SearchResponse>> waiter,
      sdk::agent::search::SearchOpts opts) override;
  std::shared_ptr<net::http::Resource> TunnelExtension(const std::string& id) override;

 private:
  std::shared_ptr<const search::SearchService> internal_;
};

}  // namespace brinmor::internal::cmd::agent::service::search
