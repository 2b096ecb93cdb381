#include "internal/cmd/server/search_service.h"

#include <boost/asio/awaitable.hpp>

#include "internal/cmd/server/service/remote_forward_target_searcher.h"
#include "platform/base/format.h"
#include "platform/http/url.h"

namespace brinmor::internal::cmd::server {

namespace asio = boost::asio;

Result<SearchService> buildSearchService(std::optional<platform::http::Client> client, std::string registry_url,
                                         std::string user_agent, platform::log::Logger logger) {
  auto local = service::NewLocalForwardTargetSearcher(std::move(logger));
  if (registry_url.empty()) return SearchService{local, local};
  auto base = platform::http::URL::Parse(registry_url);
  if (!base) return Errorf("failed to parse agent registry URL %q: %w", registry_url, base.error());
  auto ref = platform::http::URL::Parse(kAgentRegistrySearchPath);
  if (!ref) return ref.error();
  // An absolute path: it replaces the base's path, and the base's query goes with it.
  platform::http::URL search = base->ResolveReference(*ref);
  BRINMOR_TRY_ASSIGN(auto remote, service::NewRemoteForwardTargetSearcher(
                                      client ? *client : platform::http::Client(), search.String(), std::move(user_agent)));
  std::vector<service::ForwardTargetSearcherPtr> searchers{local, remote};
  return SearchService{service::NewMultiForwardTargetSearcher(std::move(searchers)), local};
}

namespace {

class ResourceSearcher final : public resource::ForwardTargetSearcher {
 public:
  explicit ResourceSearcher(std::shared_ptr<service::ForwardTargetSearcher> searcher) : searcher_(std::move(searcher)) {}

  asio::awaitable<Result<std::vector<resource::ForwardTargetSearchResult>>> FindTargets(
      Context ctx, resource::ForwardTargetSearchOpts opts) override {
    return find(searcher_, std::move(ctx), std::move(opts));
  }

 private:
  static asio::awaitable<Result<std::vector<resource::ForwardTargetSearchResult>>> find(
      std::shared_ptr<service::ForwardTargetSearcher> searcher, Context ctx, resource::ForwardTargetSearchOpts opts) {
    service::ForwardTargetSearchOpts asked{.Endpoint = std::move(opts.Endpoint),
                                           .Principal = std::move(opts.Principal),
                                           .Tags = std::move(opts.Tags),
                                           .ServiceType = sdk::tunnel::ServiceKind(opts.ServiceType)};
    Result<std::vector<service::ForwardTargetSearchResult>> found = co_await searcher->FindTargets(ctx, std::move(asked));
    if (!found) co_return found.error();
    std::vector<resource::ForwardTargetSearchResult> out;
    out.reserve(found->size());
    for (auto& r : *found) {
      out.push_back(resource::ForwardTargetSearchResult{.Endpoint = std::move(r.Endpoint),
                                                        .ServiceAddress = std::move(r.ServiceAddress),
                                                        .RemoteInternetAddresses = std::move(r.RemoteInternetAddresses),
                                                        .RequiresProxyProtocol = r.RequiresProxyProtocol,
                                                        .TLVValues = std::move(r.TLVValues)});
    }
    co_return out;
  }

  std::shared_ptr<service::ForwardTargetSearcher> searcher_;
};

}  // namespace

std::shared_ptr<resource::ForwardTargetSearcher> NewSearchResourceSearcher(
    std::shared_ptr<service::ForwardTargetSearcher> searcher) {
  return std::make_shared<ResourceSearcher>(std::move(searcher));
}

}  // namespace brinmor::internal::cmd::server
