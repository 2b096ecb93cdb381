#pragma once

// The forward-target search of an outside agent registry: the search options go out as a JSON
// POST, and the registry answers with the service addresses it knows.

#include <memory>
#include <string>

#include "platform/http/client.h"
#include "platform/http/url.h"
#include "server/tunnels/forward_targets.h"

namespace brinmor::server::tunnels {

// The largest registry answer read.
inline constexpr size_t kMaxRegistryAnswerBytes = 4 << 20;

class RemoteForwardTargetSearcher final : public ForwardTargetSearcher {
 public:
  // user_agent: "<module>/<version>"; empty sends no User-Agent of its own.
  RemoteForwardTargetSearcher(platform::http::Client client, platform::http::URL base_url, std::string user_agent)
      : HTTPClient(std::move(client)), BaseURL(std::move(base_url)), user_agent_(std::move(user_agent)) {}

  // The first result; "not found" when there is none.
  asio::awaitable<Result<ForwardTargetSearchResult>> FindTarget(Context ctx, ForwardTargetSearchOpts opts) override;
  // Every failure is an error: the request, the transport, a status other than 200, the answer.
  asio::awaitable<Result<std::vector<ForwardTargetSearchResult>>> FindTargets(Context ctx,
                                                                              ForwardTargetSearchOpts opts) override;

  platform::http::Client HTTPClient;  // every search request goes through it
  const platform::http::URL BaseURL;  // the agent registry's search URL; each search is a POST to it

 private:
  const std::string user_agent_;
};

// "failed to parse base URL %q: %w".
Result<std::shared_ptr<RemoteForwardTargetSearcher>> NewRemoteForwardTargetSearcher(platform::http::Client client,
                                                                                   std::string base_url,
                                                                                   std::string user_agent);

// "host:port" of an IP address text and a port in 0..65535 (IPv6 in brackets); otherwise empty.
std::string ServiceAddress(std::string_view ip, int64_t port);

}  // namespace brinmor::server::tunnels
