/*
 * Assembles the forward-target search from a local searcher and, when a registry URL is
 * configured, a remote one. The result pairs the searcher for general use with the local one,
 * which stays reachable by itself.
 */
#include "internal/cmd/server/search_service.h"

#include "internal/cmd/server/service/remote_forward_target_searcher.h"
#include "platform/base/format.h"
#include "platform/http/url.h"

namespace brinmor::internal::cmd::server {

Result<SearchService> buildSearchService(std::optional<platform::http::Client> client, std::string registry_url,
                                         std::string user_agent, platform::log::Logger logger) {
  auto local = service::NewLocalForwardTargetSearcher(std::move(logger));
  // Without a registry the local searcher fills both places, so callers need no null check.
  if (registry_url.empty()) return SearchService{local, local};
  auto base = platform::http::URL::Parse(registry_url);
  if (!base) return Errorf("failed to parse agent registry URL %q: %w", registry_url, base.error());
  auto ref = platform::http::URL::Parse(kAgentRegistrySearchPath);
  if (!ref) return ref.error();
  // An absolute path: it replaces the base's path, and the base's query goes with it.
  platform::http::URL search = base->ResolveReference(*ref);
  // A caller without a client of its own gets a default-constructed one.
  BRINMOR_TRY_ASSIGN(auto remote, service::NewRemoteForwardTargetSearcher(
                                      client ? *client : platform::http::Client(), search.String(), std::move(user_agent)));
  std::vector<service::ForwardTargetSearcherPtr> searchers{local, remote};
  return SearchService{service::NewMultiForwardTargetSearcher(std::move(searchers)), local};
}

}  // namespace brinmor::internal::cmd::server
