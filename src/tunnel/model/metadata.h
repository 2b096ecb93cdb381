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
  std::string Principal;
  ServiceKind ServiceType;
  DirectionKind DirectionType;
  VisibilityKind VisibilityType;
  std::string PrincipalEmail;
  std::string ForwardTargetInternetAddr;  // forward tunnels: the targets' addresses, joined by ","
  std::string BaseDomain;
  std::string TrafficPort;  // decimal digits
  std::vector<std::string> EndpointDomains;
  std::vector<std::string> GrantedCustomDomains;
  std::string ID;               // the tunnel's identifier on the agent
  std::string TrafficProtocol;  // such as "https"
  std::vector<std::string> Aliases;
  std::vector<std::string> ExternalURLs;
  std::string DNSConfig;  // the JSON text of the tunnel's DNS records
  std::map<std::string, std::string> Extra;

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
  std::string OriginAddr;
  std::string ConnectionID;
  std::string Principal;
  ServiceKind ServiceType;
  DirectionKind DirectionType;
  VisibilityKind VisibilityType;
  std::string PrincipalEmail;
  std::string ForwardTargetInternetAddr;
  std::string BaseDomain;
  std::string TrafficPort;
  std::vector<std::string> EndpointDomains;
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
  uint64_t BytesRead = 0;
  uint64_t BytesWritten = 0;
  brinmor::Duration Ping;  // the last round trip over the multiplexed session
  Time LastPingTime;
  bool Established = false;

  bool operator==(const TunnelStatus&) const = default;
  static const platform::record::Record<TunnelStatus>& Fields();
};

// Payload of the server's tunnel events. JSON members are the field names; absent tags are null.
struct TunnelLocation {
  std::string Principal;
  std::string ConnectionID;
  DirectionKind DirectionType;
  std::string SourceAddress;  // "host:port"
  std::string TunnelID;
  VisibilityKind VisibilityType;
  std::optional<std::vector<std::string>> Tags;
  ServiceKind ServiceType;
  int64_t ExternalPort = 0;
  std::string ServiceIPAddress;
  int64_t ServicePort = 0;
  TunnelStatus Status;

  bool operator==(const TunnelLocation&) const = default;
  static const platform::record::Record<TunnelLocation>& Fields();
};

// Payload of the server's endpoint events. JSON members are the field names; absent lists are
// null.
struct EndpointLocation {
  std::string Principal;
  std::string ConnectionID;
  std::string Hostname;
  int64_t ExternalPort = 0;
  std::string ServiceType;
  std::string VisibilityType;
  std::optional<std::vector<std::string>> Tags;
  std::string ServiceIPAddress;
  int64_t ServicePort = 0;
  std::optional<std::vector<std::string>> RemoteInternetAddresses;

  bool operator==(const EndpointLocation&) const = default;
  static const platform::record::Record<EndpointLocation>& Fields();
};

}  // namespace brinmor::tunnel::model
