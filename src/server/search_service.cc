/*
 * Builds the forward-target searchers from the server's settings: the local one is made in any
 * case, and a registry URL adds a remote one behind a combined searcher.
 */
#include "server/search_service.h"

#include "platform/base/format.h"
#include "platform/http/url.h"
#include "server/tunnels/remote_forward_target_searcher.h"

namespace brinmor::server {

Result<SearchService> BuildSearchService(std::optional<platform::http::Client> client, std::string registry_url,
                                         std::string user_agent, platform::log::Logger logger) {
  auto local = server::tunnels::NewLocalForwardTargetSearcher(std::move(logger));
  if (registry_url.empty()) return SearchService{local, local};
  auto base = platform::http::URL::Parse(registry_url);
  if (!base) return Errorf("failed to parse agent registry URL %q: %w", registry_url, base.error());
  auto ref = platform::http::URL::Parse(kAgentRegistrySearchPath);
  if (!ref) return ref.error();
  // An absolute path: it replaces the base's path, and the base's query goes with it.
  platform::http::URL search = base->ResolveReference(*ref);
  // With a base path and query of "/api/v1?x=1" the remote searcher gets "/endpoint/search" on the
  // same host.
  BRINMOR_TRY_ASSIGN(auto remote, server::tunnels::NewRemoteForwardTargetSearcher(
                                      client ? *client : platform::http::Client(), search.String(), std::move(user_agent)));
  // The list shares the searcher returned as Local, so hosts added there later are found through
  // Searcher too.
  std::vector<server::tunnels::ForwardTargetSearcherPtr> searchers{local, remote};
  return SearchService{server::tunnels::NewMultiForwardTargetSearcher(std::move(searchers)), local};
}

}  // namespace brinmor::server
