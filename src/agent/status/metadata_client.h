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
  // Empty texts and absent lists ask nothing; the agent matches as the tunnel search options do.
  std::string ID;                                        // "id"
  std::string Type;                                      // "type": the server type
  std::optional<std::vector<std::string>> Types;         // "types": any of them
  std::string Name;                                      // "name"
  std::optional<std::vector<std::string>> Names;         // "names": any of them
  std::optional<std::vector<std::string>> Tags;          // "tags": all of them
  std::string ServiceType;                               // "service_type"
  std::optional<std::vector<std::string>> ServiceTypes;  // "service_types": any of them
  std::string Visibility;                                // "visibility_type"
  std::string EndpointDomain;                            // "endpoint": among the tunnel's endpoints
  std::optional<std::vector<std::string>> EndpointDomains;  // "endpoints": at least one among them

  static const platform::record::Record<SearchOpts>& Fields();
};

// The configuration part of one result (its JSON member is "tunnel_config"; the type is named
// apart from the member that holds it).
struct SearchTunnelConfig {
  std::string Name;               // "name": as configured
  std::string Type;               // "type": the server type
  std::string Endpoint;           // "endpoint": the tunnel server's endpoint URL
  std::vector<std::string> Tags;  // "tags"

  static const platform::record::Record<SearchTunnelConfig>& Fields();
};

// One result.
struct Tunnel {
  SearchTunnelConfig TunnelConfig;         // "tunnel_config"
  tunnel::model::TunnelMetadata Metadata;  // "metadata": what the server granted, and the agent's own
  tunnel::model::TunnelStatus Stats;  // in the tunnel model's JSON form
  bool HasExtension = false;  // "has_extension": the tunnel's server type serves a management extension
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
