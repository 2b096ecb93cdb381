#pragma once

// The forward-target searchers of the server: its own tunnel hosts, and the agent registry when
// one is configured.

#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/log/logger.h"
#include "server/tunnels/forward_target_searcher.h"

namespace brinmor::server {

// The path of the registry's search, at the root of the registry's host.
inline constexpr std::string_view kAgentRegistrySearchPath = "/endpoint/search";

struct SearchService {
  // What the tunnel hosts search: the local searcher, then the registry when there is one.
  std::shared_ptr<server::tunnels::ForwardTargetSearcher> Searcher;
  // The server's own hosts, added as they are made.
  std::shared_ptr<server::tunnels::LocalForwardTargetSearcher> Local;
};

// Without a registry URL both are the local searcher. "failed to parse agent registry URL %q: %w".
Result<SearchService> BuildSearchService(std::optional<platform::http::Client> client, std::string registry_url,
                                         std::string user_agent, platform::log::Logger logger);

}  // namespace brinmor::server
