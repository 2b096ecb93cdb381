/*
 * Offers the agent's tunnel search through the SDK's interface. Each call is passed to the tunnel
 * search service held in the shared record, and its responses are cut down to the SDK's type.
 * Waiting searches go through the given waiter, which fetches by way of this adapter's SearchOne.
 */
#include "internal/cmd/agent/service/search/search_service.h"

namespace brinmor::internal::cmd::agent::service::search {

namespace sdksearch = sdk::agent::search;

namespace {

sdksearch::SearchResponse Convert(const tunnel::SearchResponse& r) {
  // Copies only the base part of the response, which drops the fields the internal type adds.
  return static_cast<const sdksearch::SearchResponse&>(r);
}

// Taking the adapter by value keeps it alive in the coroutine's frame until the search ends.
asio::awaitable<Result<sdksearch::SearchResponse>> FetchOne(std::shared_ptr<TunnelSearchAdapter> adapter,
                                                           sdksearch::SearchOpts opts) {
  Result<sdksearch::SearchResponse> one = co_await adapter->SearchOne(std::move(opts));
  co_return one;
}

}  // namespace

asio::awaitable<std::vector<sdksearch::SearchResponse>> TunnelSearchAdapter::Search(sdksearch::SearchOpts opts) {
  // A local owner keeps the service alive while the coroutine is suspended.
  std::shared_ptr<const tunnel::SearchService> search = internal_->TunnelSearch;
  std::vector<tunnel::SearchResponse> found = co_await search->Search(std::move(opts));
  std::vector<sdksearch::SearchResponse> out;
  out.reserve(found.size());
  for (const auto& r : found) out.push_back(Convert(r));
  co_return out;
}

asio::awaitable<Result<sdksearch::SearchResponse>> TunnelSearchAdapter::SearchOne(sdksearch::SearchOpts opts) {
  std::shared_ptr<const tunnel::SearchService> search = internal_->TunnelSearch;
  Result<tunnel::SearchResponse> one = co_await search->SearchOne(std::move(opts));
  if (!one.has_value()) co_return one.error();
  co_return Convert(*one);
}

asio::awaitable<Result<sdksearch::SearchResponse>> TunnelSearchAdapter::SearchOneWithWaiter(
    Context ctx, std::shared_ptr<sdk::search::Waiter<sdksearch::SearchResponse>> waiter, sdksearch::SearchOpts opts) {
  // A second adapter on the same record gives the fetch an owner of its own, so it does not depend
  // on the lifetime of this object.
  auto self = std::make_shared<TunnelSearchAdapter>(internal_);
  // The lambda is not itself a coroutine: it passes copies of its captures to FetchOne, so a
  // started fetch does not need the lambda to live on, and a repeated call finds opts intact.
  sdk::search::Waiter<sdksearch::SearchResponse>::Fetch fetch = [self, opts] { return FetchOne(self, opts); };
  Result<sdksearch::SearchResponse> got = co_await waiter->WaitForResponse(ctx, fetch);
  co_return got;
}

std::shared_ptr<net::http::Resource> TunnelSearchAdapter::TunnelExtension(const std::string& id) {
  return internal_->TunnelSearch->TunnelExtension(id);
}

}  // namespace brinmor::internal::cmd::agent::service::search
