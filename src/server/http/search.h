#pragma once

// POST /search (on the management listener, when enabled): forward targets looked up the way a
// forward tunnel would look them up.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"
#include "server/tunnels/forward_targets.h"

namespace brinmor::server::http {

namespace asio = boost::asio;

using server::tunnels::ForwardTargetSearcher;
using server::tunnels::ForwardTargetSearchOpts;
using server::tunnels::ForwardTargetSearchResult;

// The search request's body; keys it does not know are ignored.
struct SearchRequestDTO {
  std::string Endpoint;           // "endpoint": a domain the tunnel must have; empty: any
  std::string Principal;          // "principal": the tunnel's owner; empty: any
  std::vector<std::string> Tags;  // "tags": all of them

  ForwardTargetSearchOpts ToSearchOpts() const;
  static const platform::record::Record<SearchRequestDTO>& Fields();
};

// One entry of the answer. Absent lists and maps are written as null.
struct SearchResultDTO {
  std::string Endpoint;        // "endpoint": the tunnel's first endpoint domain, its TLS server name
  std::string ServiceAddress;  // "service_address": "host:port" of the traffic listener to dial
  std::optional<std::vector<std::string>> RemoteInternetAddresses;  // the agent's announced addresses
  bool RequiresProxyProtocol = false;  // that listener expects a PROXY header first
  std::optional<std::map<std::string, std::string>> TLVValues;  // PROXY extension values by field name

  static const platform::record::Record<SearchResultDTO>& Fields();
};

SearchResultDTO ToSearchResultDTO(const ForwardTargetSearchResult& result);
std::vector<SearchResultDTO> ToSearchResultDTOList(const std::vector<ForwardTargetSearchResult>& results);

// The largest search body read.
inline constexpr size_t kMaxSearchBody = 65536;

class SearchResource final : public common::httpserver::Resource, public common::httpserver::StatusResource {
 public:
  explicit SearchResource(std::shared_ptr<ForwardTargetSearcher> searcher) : searcher_(std::move(searcher)) {}

  // Routes "POST /" and "POST /{$}": every POST at or below the mount point searches.
  platform::http::HandlerPtr Handler() override;
  platform::http::ServeFunc Search() const;
  // {"Status": "OK"}, for the server's status route.
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;

 private:
  std::shared_ptr<ForwardTargetSearcher> searcher_;
};

std::unique_ptr<SearchResource> NewSearchResource(std::shared_ptr<ForwardTargetSearcher> searcher);

}  // namespace brinmor::server::http
