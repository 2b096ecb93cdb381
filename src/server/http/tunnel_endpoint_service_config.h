#pragma once

// The settings of one tunnel service of the server: what `brinmor.defaults` and every entry of
// `brinmor.services` share, the entry's own keys, and the merge of an entry over the defaults.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth/oidc/claimrolemapping.h"
#include "auth/oidc/validator.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/record/record.h"
#include "server/authz/authoriser.h"
#include "server/authz/tag_policy.h"

namespace brinmor::server::http::tunnel_endpoint {

// The keys a service entry shares with the section's defaults. Optional fields tell a key left
// out (which takes the default's value) from one set to false or empty.
struct BaseServiceConfig : auth::oidc::ExtractorConfig {
  // The public traffic listener reads PROXY headers (public and socks5 services only).
  std::optional<bool> EnableProxyProtocol;
  // The suffix of the service's tunnel domains.
  std::optional<std::string> DefaultDomain;
  // Absent takes the defaults' list; a list given empty stays empty.
  std::optional<std::vector<auth::oidc::ValidatorConfig>> JWTValidators;
  server::authz::TunnelAuthoriserConfig AuthoriserConfig;
  server::authz::TagPolicyConfig TagPolicy;
  // A public connection of a tunnel that moves no byte either way for this long is closed.
  // Absent or zero: 1 h; negative: no limit.
  std::optional<Duration> ConnectionIdleTimeout;
  // Once one side of a public connection has finished sending, how long the other may send
  // nothing before the connection is closed. Absent or zero: 60 s; negative: no limit.
  std::optional<Duration> ConnectionHalfCloseTimeout;
  // Public connections one tunnel carries at once; one more is closed at once. Absent:
  // kDefaultMaxConnectionsPerTunnel; 0 or less: no cap.
  std::optional<int64_t> MaxConnectionsPerTunnel;

  static const platform::record::Record<BaseServiceConfig>& Fields();
};

// Public connections one tunnel carries at once unless max-connections-per-tunnel says
// otherwise: enough for a busy site, and one agent that answers none cannot take the server's
// descriptors from the others.
inline constexpr int64_t kDefaultMaxConnectionsPerTunnel = 1000;

// Request limits of a service's tunnel endpoint; values out of range take the defaults below.
struct RateLimiterConfig {
  double RequestsPerSecond = 0;    // per principal; 0 or less: 1
  int64_t Burst = 0;               // per principal; below 1: 3
  double IPRequestsPerSecond = 0;  // per client address; 0 or less: 50
  int64_t IPBurst = 0;             // per client address; 0 or less: 200
  bool DisableIPLimit = false;     // no per-address limit at all

  static const platform::record::Record<RateLimiterConfig>& Fields();
};

// The service types a tunnel service may carry.
inline constexpr const char* kServiceTypes[] = {"dns",   "tls",   "imap",       "smtp",
                                                "https", "imaps", "submission", "socks5"};
bool IsServiceType(std::string_view name);

// One entry of `brinmor.services`.
struct ServiceConfig : BaseServiceConfig {
  std::string Name;            // the last segment of the endpoint path; empty: the service type
  std::string ServiceType;     // one of kServiceTypes
  std::string DirectionType;   // "reverse" (empty) or "forward"
  std::string VisibilityType;  // "private" (empty) or "public"
  std::string ListenAddress;   // the public traffic listener
  std::string ExternalPort;    // a port number or a TCP service name; empty: 0
  std::map<std::string, nlohmann::ordered_json> Config;  // forward-target settings
  std::optional<RateLimiterConfig> RateLimiter;  // absent: the default limits, per principal and per address
  int64_t MaxTunnels = 0;              // 0 or less: no cap
  int64_t MaxTunnelsPerPrincipal = 0;  // 0 or less: no cap

  // The name, or the service type when the name is empty: the entry's key among the services.
  std::string Key() const;

  static const platform::record::Record<ServiceConfig>& Fields();
};

// The service's settings with the defaults laid under them: each of `default-domain`,
// `authorisation` (as a whole), `jwt-validators`, `enable-proxy-protocol`, `claim-role-mappings`
// and `allow-unauthenticated` takes the default's value when the service leaves it unset; the
// tag policies are combined, the defaults' reservations first.
ServiceConfig MergeServiceConfig(ServiceConfig service, const BaseServiceConfig& defaults);

// The port an `external-port` text names: a decimal number in 0..65535, or a TCP service name
// from the host's service database; empty is 0. Reads the service database, so it may block.
Result<int> ResolveExternalPort(std::string_view text);

}  // namespace brinmor::server::http::tunnel_endpoint
