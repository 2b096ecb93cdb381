#pragma once

// The client side of the agent's local management search route: the agent's own commands ask a
// running agent which tunnels it has and how they are doing.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/record/record.h"
#include "tunnel/model/metadata.h"

namespace brinmor::agent::status::metadata {

namespace asio = boost::asio;

// The search request. Every key is written; an absent list as null.
struct SearchOpts {
  std::string ID;
  std::string Type;
  std::optional<std::vector<std::string>> Types;
  std::string Name;
  std::optional<std::vector<std::string>> Names;
  std::optional<std::vector<std::string>> Tags;
  std::string ServiceType;
  std::optional<std::vector<std::string>> ServiceTypes;
  std::string Visibility;
  std::string EndpointDomain;
  std::optional<std::vector<std::string>> EndpointDomains;

  static const platform::record::Record<SearchOpts>& Fields();
};

// The configuration part of one result (its JSON member is "tunnel_config"; the type is named
// apart from the member that holds it).
struct SearchTunnelConfig {
  std::string Name;
  std::string Type;
  std::string Endpoint;
  std::vector<std::string> Tags;

  static const platform::record::Record<SearchTunnelConfig>& Fields();
};

// One result.
struct Tunnel {
  SearchTunnelConfig TunnelConfig;
  tunnel::model::TunnelMetadata Metadata;
  tunnel::model::TunnelStatus Stats;  // in the tunnel model's JSON form
  bool HasExtension = false;
  std::string State;   // as the agent shows it: "running", "connecting", ...
  std::string Reason;  // left out when empty

  const std::string& ID() const { return Metadata.ID; }

  static const platform::record::Record<Tunnel>& Fields();
};

class MetadataClient {
 public:
  // At most 30 s per request.
  std::shared_ptr<platform::http::Client> Client;
  // The management listener, as "http://%v/" of its address.
  platform::http::URL BaseURL;

  // POSTs the options to "api/search" under the base URL, without credentials, and decodes the
  // answer as a list whatever its status (an error object fails to decode). Failures are
  // returned as they came.
  asio::awaitable<Result<std::vector<Tunnel>>> Search(Context ctx, SearchOpts opts) const;
};

// Fails with "failed to parse base URL %q: %w".
Result<MetadataClient> NewMetadataClient(std::string_view base_url);

}  // namespace brinmor::agent::status::metadata
