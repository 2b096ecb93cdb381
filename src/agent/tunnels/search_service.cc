/*
 * Offers the agent's tunnel search through the SDK's interface. Each call goes to the search
 * service in the shared record, and its responses are cut down to their SDK part on the way back.
 * The record and its TunnelSearch must be set before the first call, because the methods use both
 * directly.
 */
#include "agent/tunnels/search_service.h"

namespace brinmor::agent::tunnels::search {

namespace sdksearch = agent::types;

namespace {

// Copying through the base reference slices the response: the fields that the agent's type adds
// are dropped.
sdksearch::SearchResponse Convert(const agent::tunnels::SearchResponse& r) {
  return static_cast<const sdksearch::SearchResponse&>(r);
}

asio::awaitable<Result<sdksearch::SearchResponse>> FetchOne(std::shared_ptr<TunnelSearchAdapter> adapter,
                                                           sdksearch::SearchOpts opts) {
  Result<sdksearch::SearchResponse> one = co_await adapter->SearchOne(std::move(opts));
  co_return one;
}

}  // namespace

asio::awaitable<std::vector<sdksearch::SearchResponse>> TunnelSearchAdapter::Search(sdksearch::SearchOpts opts) {
  // A local pointer keeps the search service alive while the coroutine is suspended, even if the
  // record is given another one meanwhile.
  std::shared_ptr<const agent::tunnels::SearchService> search = internal_->TunnelSearch;
  std::vector<agent::tunnels::SearchResponse> found = co_await search->Search(std::move(opts));
  std::vector<sdksearch::SearchResponse> out;
  out.reserve(found.size());
  for (const auto& r : found) out.push_back(Convert(r));
  co_return out;
}

asio::awaitable<Result<sdksearch::SearchResponse>> TunnelSearchAdapter::SearchOne(sdksearch::SearchOpts opts) {
  std::shared_ptr<const agent::tunnels::SearchService> search = internal_->TunnelSearch;
  Result<agent::tunnels::SearchResponse> one = co_await search->SearchOne(std::move(opts));
  if (!one.has_value()) co_return one.error();
  co_return Convert(*one);
}

asio::awaitable<Result<sdksearch::SearchResponse>> TunnelSearchAdapter::SearchOneWithWaiter(
    Context ctx, std::shared_ptr<tunnel::model::Waiter<sdksearch::SearchResponse>> waiter, sdksearch::SearchOpts opts) {
  // A second adapter over the same record goes into the fetch, so this adapter need not be owned
  // by a shared_ptr nor outlive the fetch.
  auto self = std::make_shared<TunnelSearchAdapter>(internal_);
  tunnel::model::Waiter<sdksearch::SearchResponse>::Fetch fetch = [self, opts] { return FetchOne(self, opts); };
  Result<sdksearch::SearchResponse> got = co_await waiter->WaitForResponse(ctx, fetch);
  co_return got;
}

std::shared_ptr<common::httpserver::Resource> TunnelSearchAdapter::TunnelExtension(const std::string& id) {
  return internal_->TunnelSearch->TunnelExtension(id);
}

}  // namespace brinmor::agent::tunnels::search
