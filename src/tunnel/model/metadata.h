#pragma once

// What the server grants about one tunnel and what the agent keeps with it, the statistics of a
// tunnel connection, and the payloads of the server's tunnel events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/record/record.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/time.h"

namespace brinmor::tunnel::model {

// Granted metadata of one tunnel. Every JSON member is left out when empty. It has no lock of
// its own: its holder guards it.
struct TunnelMetadata {
  std::string OriginAddr;    // the agent's address as the server saw it on the upgrade request
  std::string ConnectionID;  // the server's identifier of this agent connection
  std::string Principal;        // whom the server authorised the tunnel for
  ServiceKind ServiceType;      // the service the tunnel belongs to, such as "tls"
  DirectionKind DirectionType;  // reverse or forward
  VisibilityKind VisibilityType;  // public or private
  std::string PrincipalEmail;   // from the principal's user info or token; empty: none known
  std::string ForwardTargetInternetAddr;  // forward tunnels: the targets' addresses, joined by ","
  std::string BaseDomain;  // reverse tunnels: the granted subdomain, "." and the service's default domain
  std::string TrafficPort;  // decimal digits
  std::vector<std::string> EndpointDomains;       // the host names public traffic reaches the tunnel by
  std::vector<std::string> GrantedCustomDomains;  // the requested custom domains, when that privilege is held
  std::string ID;               // the tunnel's identifier on the agent
  std::string TrafficProtocol;  // such as "https"
  std::vector<std::string> Aliases;  // set by the agent: the host name (or the name), then the extra names
  std::vector<std::string> ExternalURLs;  // set by the agent's server types: where users reach the service
  std::string DNSConfig;  // the JSON text of the tunnel's DNS records
  std::map<std::string, std::string> Extra;  // free-form pairs a tunnel type adds; merged key by key

  // Creates Extra when absent and sets the key.
  void AddExtraMetadata(std::string_view key, std::string_view value);
  // The value under key, or empty text.
  std::string GetExtraMetadata(std::string_view key) const;

  bool operator==(const TunnelMetadata&) const = default;
  static const platform::record::Record<TunnelMetadata>& Fields();
};

// The part of the metadata that the server grants in the 101 answer of the tunnel upgrade, one
// "X-Tunnel-" header per field.
struct TunnelConnectMetadata {
  // The same fields as TunnelMetadata's of the same names.
  std::string OriginAddr;                 // X-Tunnel-Origin-Addr
  std::string ConnectionID;               // X-Tunnel-Connection-Id
  std::string Principal;                  // X-Tunnel-Principal
  ServiceKind ServiceType;                // X-Tunnel-Service-Type
  DirectionKind DirectionType;            // X-Tunnel-Direction-Type
  VisibilityKind VisibilityType;          // X-Tunnel-Visibility-Type
  std::string PrincipalEmail;             // X-Tunnel-Principal-Email
  std::string ForwardTargetInternetAddr;  // forward tunnels only
  std::string BaseDomain;                 // reverse tunnels only; X-Tunnel-Base-Domain
  std::string TrafficPort;                // reverse tunnels only; X-Tunnel-Traffic-Port
  std::vector<std::string> EndpointDomains;  // reverse tunnels only; X-Tunnel-Endpoint-Domains
  std::vector<std::string> GrantedCustomDomains;  // travels as X-Tunnel-Custom-Domains

  // The twelve fields in a new TunnelMetadata; the other metadata fields stay empty.
  TunnelMetadata ToTunnelMetadata() const;

  bool operator==(const TunnelConnectMetadata&) const = default;
  static const platform::record::Record<TunnelConnectMetadata>& Fields();
};

// The header fields of the record: an empty text writes none, a list one value per non-empty
// element.
Result<platform::http::Header> MarshalConnectHeaders(const TunnelConnectMetadata& metadata);
// Reads the fields from headers: a text takes the first value, a list every value in order, an
// absent header leaves the field empty.
Result<TunnelConnectMetadata> UnmarshalConnectHeaders(const platform::http::Header& header);

// Statistics of one tunnel connection; every member is always written.
struct TunnelStatus {
  Time StartTime;   // when the connection first carried data
  Time UpdateTime;  // when it last carried data
  brinmor::Duration Elapsed;  // "duration": UpdateTime - StartTime; zero before any data
  uint64_t BytesRead = 0;     // over the connection so far
  uint64_t BytesWritten = 0;  // over the connection so far
  brinmor::Duration Ping;  // the last round trip over the multiplexed session
  Time LastPingTime;       // when Ping was measured; zero: never (the agent's statistics leave it so)
  bool Established = false;  // connected now; false also after a failed ping

  bool operator==(const TunnelStatus&) const = default;
  static const platform::record::Record<TunnelStatus>& Fields();
};

// Payload of the server's tunnel events. JSON members are the field names; absent tags are null.
struct TunnelLocation {
  std::string Principal;          // whom the tunnel was authorised for
  std::string ConnectionID;       // of the agent connection that carries the tunnel
  DirectionKind DirectionType;    // reverse or forward
  std::string SourceAddress;  // "host:port"
  std::string TunnelID;           // the server's identifier of the tunnel
  VisibilityKind VisibilityType;  // the host's: public or private
  std::optional<std::vector<std::string>> Tags;  // the tunnel's authorised tags
  ServiceKind ServiceType;        // the host's service type
  int64_t ExternalPort = 0;       // the port the public reaches the service on
  std::string ServiceIPAddress;   // the traffic listener's IP address; not filled in yet: empty
  int64_t ServicePort = 0;        // the traffic listener's port; 0 when its address names none
  TunnelStatus Status;            // the tunnel connection's statistics when the event was made

  bool operator==(const TunnelLocation&) const = default;
  static const platform::record::Record<TunnelLocation>& Fields();
};

// Payload of the server's endpoint events. JSON members are the field names; absent lists are
// null.
struct EndpointLocation {
  std::string Principal;          // whom the tunnel behind the endpoint was authorised for
  std::string ConnectionID;       // of the agent connection that carries it
  std::string Hostname;           // the endpoint's domain
  int64_t ExternalPort = 0;       // the public traffic port
  std::string ServiceType;        // such as "tls"
  std::string VisibilityType;     // "public" or "private"
  std::optional<std::vector<std::string>> Tags;  // the tunnel's; absent for a principal-only domain
  std::string ServiceIPAddress;   // the traffic listener's IP address; not filled in yet: empty
  int64_t ServicePort = 0;        // the traffic listener's port; 0 when its address names none
  // The public internet addresses the agent announced for itself.
  std::optional<std::vector<std::string>> RemoteInternetAddresses;

  bool operator==(const EndpointLocation&) const = default;
  static const platform::record::Record<EndpointLocation>& Fields();
};

}  // namespace brinmor::tunnel::model
