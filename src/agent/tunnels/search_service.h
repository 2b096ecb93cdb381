#pragma once

// The agent's searches as server types (and, once it exists, exec types) are given them: the
// record of the agent's search services, and the adapter that offers the tunnel search as the
// SDK's search interface. (A package of its own: the tunnel manager builds on the service
// contract beside it, so the contract's package cannot also hold what builds on the manager.)

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/tunnels/search.h"
#include "agent/types/search.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "tunnel/model/search_opts.h"
#include "tunnel/model/waiter.h"

namespace brinmor::agent::tunnels::search {

namespace asio = boost::asio;

// The agent's search services, built by the assembly. The exec search joins with the exec manager.
struct SearchService {
  // A copy of the tunnel manager's search service.
  std::shared_ptr<const agent::tunnels::SearchService> TunnelSearch;
};

// The tunnel search as the SDK's interface: the responses without the public state and reason.
class TunnelSearchAdapter final : public agent::types::SearchService {
 public:
  explicit TunnelSearchAdapter(std::shared_ptr<const agent::tunnels::search::SearchService> internal) : internal_(std::move(internal)) {}

  asio::awaitable<std::vector<agent::types::SearchResponse>> Search(agent::types::SearchOpts opts) override;
  // The tunnel search's error unchanged.
  asio::awaitable<Result<agent::types::SearchResponse>> SearchOne(agent::types::SearchOpts opts) override;
  // The waiter fetches with the adapter's own SearchOne and a copy of opts.
  asio::awaitable<Result<agent::types::SearchResponse>> SearchOneWithWaiter(
      Context ctx, std::shared_ptr<tunnel::model::Waiter<agent::types::SearchResponse>> waiter,
      agent::types::SearchOpts opts) override;
  std::shared_ptr<common::httpserver::Resource> TunnelExtension(const std::string& id) override;

 private:
  std::shared_ptr<const agent::tunnels::search::SearchService> internal_;
};

}  // namespace brinmor::agent::tunnels::search
