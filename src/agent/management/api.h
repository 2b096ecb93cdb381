#pragma once

// The management console's read-only JSON views under "/api": the agent's tunnels (all of them,
// a search, one tunnel whole or in parts), the identity the agent is signed in as, and the
// tunnel server's account summary passed through. Mounted with the "/api" prefix taken off.
//
// A tunnel's server-type settings are shown with every setting that its server type declares
// secret written as "******" (the key stays); where the secrecy cannot be told (no typed record,
// an unknown type, a forward tunnel) every value is masked.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/account/service.h"
#include "agent/tunnels/events.h"
#include "agent/tunnels/search.h"
#include "agent/types/config.h"
#include "agent/types/registry.h"
#include "auth/token.h"
#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/record/record.h"
#include "tunnel/model/search_opts.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

// What a masked setting shows in place of its value.
inline constexpr std::string_view kMaskedSetting = "******";
// The largest search body read; the rest of a longer body is not looked at.
inline constexpr size_t kMaxSearchBodyBytes = 64 * 1024;
// The largest identity token decoded for display.
inline constexpr size_t kMaxIdentityTokenBytes = 64 * 1024;

// The body of a search: every member optional, the plural ones lists.
struct SearchRequestDTO {
  std::string ID;                             // "id"
  std::vector<std::string> IDs;               // "ids"
  std::string Type;                           // "type": the server type
  std::vector<std::string> Types;             // "types"
  std::string Name;                           // "name"
  std::vector<std::string> Names;             // "names"
  std::vector<std::string> Tags;              // "tags": all of them
  std::string ServiceType;                    // "service_type"
  std::vector<std::string> ServiceTypes;      // "service_types"
  std::string VisibilityType;                 // "visibility_type"
  std::vector<std::string> VisibilityTypes;   // "visibility_types"
  std::string DirectionType;                  // "direction_type"
  std::vector<std::string> DirectionTypes;    // "direction_types"
  std::string Endpoint;                       // "endpoint"
  std::vector<std::string> Endpoints;         // "endpoints"
  std::string TrafficProtocol;                // "traffic_protocol"

  static const platform::record::Record<SearchRequestDTO>& Fields();
};

// The sixteen fields one to one.
tunnel::model::SearchOpts ToSearchOpts(const SearchRequestDTO& dto);

// The identity view of the agent's own token.
struct IdentityInfo {
  std::string Subject;            // "subject", always written
  std::string Email;              // "email", left out when empty
  std::string Name;               // "name", left out when empty
  std::string PreferredUsername;  // "preferred_username", left out when empty
  std::string Issuer;             // "issuer", left out when empty
  // "token_expiry": RFC 3339 with fractional seconds; left out when none.
  std::optional<brinmor::auth::WallTime> TokenExpiry;
  bool HasRefreshToken = false;  // "has_refresh_token", always written

  // The JSON form, members in the order above.
  nlohmann::ordered_json ToJSON() const;
};

// Reads what it can of the token for display: the refresh-token flag, the expiry, and the claims
// of a three-part access token's payload (unpadded base64url JSON; no signature check). An
// expiry from "exp" is used only when the token has none. Never fails; a token longer than
// kMaxIdentityTokenBytes is not decoded.
IdentityInfo IdentityFromToken(const brinmor::auth::Token& token);

// The tunnel's server-type settings as views show them: values of secret settings replaced by
// kMaskedSetting. The secrecy comes from the record of the tunnel's server type in the registry
// (fields marked secret or of a masked text type, nested records included); a tunnel whose
// settings record cannot be found (forward, an unknown or untyped type, no registry) has every
// value masked.
types::ServerTypeSettings MaskedSettings(const types::TunnelConfig& config, const types::Registry* server_types);

// The configuration view: name, type, endpoint, tags (null when none), config (masked; {} when
// none), tls_server, tls_client, network_acl, then the reverse keys (hostname, extra_names,
// subdomain, custom_domains, publish_public_ip, dns) or the forward key listen_address.
nlohmann::ordered_json ToTunnelConfigDTO(const types::TunnelConfig& config, const types::Registry* server_types);

// One tunnel as the views show it: tunnel_config, metadata, stats, has_extension, state, and
// reason when not empty.
nlohmann::ordered_json ToSearchResponseDTO(const tunnels::SearchResponse& result, const types::Registry* server_types);
// One per result in order; an empty array when there are none.
nlohmann::ordered_json ToSearchResponseDTOList(const std::vector<tunnels::SearchResponse>& results,
                                               const types::Registry* server_types);

// The collaborators of the resource.
struct MetadataResourceOptions {
  // The tunnels shown; required.
  std::shared_ptr<const tunnels::SearchService> SearchService;
  // The agent's identity token source; null: "/identity" answers 404.
  brinmor::auth::TokenSourcePtr TokenSource;
  // The account client; null or not Available(): "/account" answers 404.
  std::shared_ptr<const account::Service> AccountService;
  // The registered server types, whose settings records say which settings are secret; null:
  // every setting is masked.
  std::shared_ptr<const types::Registry> ServerTypes;
};

class MetadataResource final : public common::httpserver::Resource, public common::httpserver::StatusResource {
 public:
  // BRINMOR_CHECKs the search service.
  explicit MetadataResource(MetadataResourceOptions options);

  // A new router with every route of the resource, paths relative to "/api".
  platform::http::HandlerPtr Handler() override;
  // {"Status":"OK"}.
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;

  // The handlers of the routes.
  platform::http::HandlerPtr Tunnel() const;
  platform::http::HandlerPtr TunnelMetadata() const;
  platform::http::HandlerPtr TunnelStats() const;
  platform::http::HandlerPtr TunnelConfig() const;
  platform::http::HandlerPtr TunnelSecurity() const;
  platform::http::HandlerPtr TunnelTags() const;
  platform::http::HandlerPtr GetTunnelsSearch() const;
  platform::http::HandlerPtr PostTunnelsSearch() const;
  platform::http::HandlerPtr Identity() const;
  platform::http::HandlerPtr Account() const;

  struct Shared;

 private:
  std::shared_ptr<const Shared> shared_;
};

std::shared_ptr<MetadataResource> NewMetadataResource(MetadataResourceOptions options);

// Adds the field to the logger of r's context: the management routes name the tunnel they serve.
void AddLogField(const platform::http::Request& r, const char* key, const std::string& value);

}  // namespace brinmor::agent::management
