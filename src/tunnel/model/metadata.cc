/*
 * Maps the tunnel metadata, connection statistics and event payloads to their wire names. A
 * Fields() table ties struct members to JSON names and, for the connect metadata, to HTTP headers;
 * the codecs work from these tables. A grant travels from TunnelConnectMetadata to headers and
 * back, and ToTunnelMetadata then turns it into the wider record the agent keeps. The order of the
 * Field calls is the order of the output, so moving a row changes the written text.
 */
#include "tunnel/model/metadata.h"

#include "common/httpserver/header_codec.h"

namespace brinmor::tunnel::model {

namespace record = platform::record;

// Overwrites an existing value; a plain insert would keep the old one. Adding "k" as "1" and then
// as "2" leaves one entry, "2".
void TunnelMetadata::AddExtraMetadata(std::string_view key, std::string_view value) {
  Extra.insert_or_assign(std::string(key), std::string(value));
}

std::string TunnelMetadata::GetExtraMetadata(std::string_view key) const {
  // The map's default comparison takes only std::string keys, hence the temporary. Using find
  // keeps a lookup from adding an entry. The result is a copy, and a missing key looks the same as
  // a stored empty value.
  auto it = Extra.find(std::string(key));
  return it == Extra.end() ? std::string() : it->second;
}

// A member without a row here is missing from the JSON although the defaulted operator== still
// compares it. As OmitEmpty is set on the rows, a default object is written as "{}".
const record::Record<TunnelMetadata>& TunnelMetadata::Fields() {
  // A function-local static is built on the first call, with initialisation that is thread-safe in
  // C++, and later calls return the same object.
  static const auto fields = record::Record<TunnelMetadata>()
      .Field(BRINMOR_FIELD(OriginAddr), "origin_addr").OmitEmpty()
      .Field(BRINMOR_FIELD(ConnectionID), "connection_id").OmitEmpty()
      .Field(BRINMOR_FIELD(Principal), "principal").OmitEmpty()
      .Field(BRINMOR_FIELD(ServiceType), "service_type").OmitEmpty()
      .Field(BRINMOR_FIELD(DirectionType), "direction_type").OmitEmpty()
      .Field(BRINMOR_FIELD(VisibilityType), "visibility_type").OmitEmpty()
      .Field(BRINMOR_FIELD(PrincipalEmail), "principal_email").OmitEmpty()
      .Field(BRINMOR_FIELD(ForwardTargetInternetAddr), "forward_target_internet_addr").OmitEmpty()
      .Field(BRINMOR_FIELD(BaseDomain), "base_domain").OmitEmpty()
      .Field(BRINMOR_FIELD(TrafficPort), "traffic_port").OmitEmpty()
      .Field(BRINMOR_FIELD(EndpointDomains), "endpoint_domains").OmitEmpty()
      .Field(BRINMOR_FIELD(GrantedCustomDomains), "granted_custom_domains").OmitEmpty()
      .Field(BRINMOR_FIELD(ID), "id").OmitEmpty()
      .Field(BRINMOR_FIELD(TrafficProtocol), "traffic_protocol").OmitEmpty()
      .Field(BRINMOR_FIELD(Aliases), "aliases").OmitEmpty()
      .Field(BRINMOR_FIELD(ExternalURLs), "external_urls").OmitEmpty()
      .Field(BRINMOR_FIELD(DNSConfig), "dns_config").OmitEmpty()
      .Field(BRINMOR_FIELD(Extra), "extra").OmitEmpty();
  return fields;
}

// Copies by hand, so a field added to both structs needs a line here too. ID, TrafficProtocol,
// Aliases, ExternalURLs, DNSConfig and Extra start empty in the result; a caller replacing
// existing metadata has to carry them over itself.
TunnelMetadata TunnelConnectMetadata::ToTunnelMetadata() const {
  TunnelMetadata m;
  m.OriginAddr = OriginAddr;
  m.ConnectionID = ConnectionID;
  m.Principal = Principal;
  m.ServiceType = ServiceType;
  m.DirectionType = DirectionType;
  m.VisibilityType = VisibilityType;
  m.PrincipalEmail = PrincipalEmail;
  m.ForwardTargetInternetAddr = ForwardTargetInternetAddr;
  m.BaseDomain = BaseDomain;
  m.TrafficPort = TrafficPort;
  m.EndpointDomains = EndpointDomains;
  m.GrantedCustomDomains = GrantedCustomDomains;
  return m;
}

// Rows hold a JSON name and a header name, and neither is derived from the other:
// GrantedCustomDomains is "granted_custom_domains" in JSON but travels as
// "X-Tunnel-Custom-Domains". Renaming a header breaks the exchange with a peer that uses the old
// name.
const record::Record<TunnelConnectMetadata>& TunnelConnectMetadata::Fields() {
  static const auto fields = record::Record<TunnelConnectMetadata>()
      .Field(BRINMOR_FIELD(OriginAddr), "origin_addr").Header("X-Tunnel-Origin-Addr").OmitEmpty()
      .Field(BRINMOR_FIELD(ConnectionID), "connection_id").Header("X-Tunnel-Connection-Id").OmitEmpty()
      .Field(BRINMOR_FIELD(Principal), "principal").Header("X-Tunnel-Principal").OmitEmpty()
      .Field(BRINMOR_FIELD(ServiceType), "service_type").Header("X-Tunnel-Service-Type").OmitEmpty()
      .Field(BRINMOR_FIELD(DirectionType), "direction_type").Header("X-Tunnel-Direction-Type").OmitEmpty()
      .Field(BRINMOR_FIELD(VisibilityType), "visibility_type").Header("X-Tunnel-Visibility-Type").OmitEmpty()
      .Field(BRINMOR_FIELD(PrincipalEmail), "principal_email").Header("X-Tunnel-Principal-Email").OmitEmpty()
      .Field(BRINMOR_FIELD(ForwardTargetInternetAddr), "forward_target_internet_addr")
      .Header("X-Tunnel-Forward-Target-Internet-Addr").OmitEmpty()
      .Field(BRINMOR_FIELD(BaseDomain), "base_domain").Header("X-Tunnel-Base-Domain").OmitEmpty()
      .Field(BRINMOR_FIELD(TrafficPort), "traffic_port").Header("X-Tunnel-Traffic-Port").OmitEmpty()
      .Field(BRINMOR_FIELD(EndpointDomains), "endpoint_domains").Header("X-Tunnel-Endpoint-Domains").OmitEmpty()
      .Field(BRINMOR_FIELD(GrantedCustomDomains), "granted_custom_domains")
      .Header("X-Tunnel-Custom-Domains").OmitEmpty();
  return fields;
}

Result<platform::http::Header> MarshalConnectHeaders(const TunnelConnectMetadata& metadata) {
  // Keep the trailing arguments equal to those in UnmarshalConnectHeaders, so that one reads what
  // the other writes.
  return common::httpserver::MarshalHeader(metadata, "", false, false);
}

Result<TunnelConnectMetadata> UnmarshalConnectHeaders(const platform::http::Header& header) {
  TunnelConnectMetadata m;
  // Decodes into a local, so a failure yields the error and no half-filled struct. Missing headers
  // are no failure: their fields stay empty.
  BRINMOR_TRY(common::httpserver::UnmarshalHeader(header, &m, "", false, false));
  return m;
}

// Has no OmitEmpty, so zero counters and a false "established" are written and a reader can tell
// them from a missing member. Elapsed is the one member whose JSON name differs in wording:
// "duration".
const record::Record<TunnelStatus>& TunnelStatus::Fields() {
  static const auto fields = record::Record<TunnelStatus>()
      .Field(BRINMOR_FIELD(StartTime), "start_time")
      .Field(BRINMOR_FIELD(UpdateTime), "update_time")
      .Field(BRINMOR_FIELD(Elapsed), "duration")
      .Field(BRINMOR_FIELD(BytesRead), "bytes_read")
      .Field(BRINMOR_FIELD(BytesWritten), "bytes_written")
      .Field(BRINMOR_FIELD(Ping), "ping")
      .Field(BRINMOR_FIELD(LastPingTime), "last_ping_time")
      .Field(BRINMOR_FIELD(Established), "established");
  return fields;
}

// The event payloads carry no key annotations: the field names are the JSON members.
const record::Record<TunnelLocation>& TunnelLocation::Fields() {
  // Without OmitEmpty an absent Tags becomes null, while a present empty list becomes []. Status
  // nests the TunnelStatus record with its own names, giving "Status": {"established": false, ...}
  // among members spelled like the C++ fields.
  static const auto fields = record::Record<TunnelLocation>()
      .Field(BRINMOR_FIELD(Principal))
      .Field(BRINMOR_FIELD(ConnectionID))
      .Field(BRINMOR_FIELD(DirectionType))
      .Field(BRINMOR_FIELD(SourceAddress))
      .Field(BRINMOR_FIELD(TunnelID))
      .Field(BRINMOR_FIELD(VisibilityType))
      .Field(BRINMOR_FIELD(Tags))
      .Field(BRINMOR_FIELD(ServiceType))
      .Field(BRINMOR_FIELD(ExternalPort))
      .Field(BRINMOR_FIELD(ServiceIPAddress))
      .Field(BRINMOR_FIELD(ServicePort))
      .Field(BRINMOR_FIELD(Status));
  return fields;
}

// Since the JSON names come from the members themselves, renaming a member in the struct changes
// the payload. Both optional lists are written as null when absent.
const record::Record<EndpointLocation>& EndpointLocation::Fields() {
  static const auto fields = record::Record<EndpointLocation>()
      .Field(BRINMOR_FIELD(Principal))
      .Field(BRINMOR_FIELD(ConnectionID))
      .Field(BRINMOR_FIELD(Hostname))
      .Field(BRINMOR_FIELD(ExternalPort))
      .Field(BRINMOR_FIELD(ServiceType))
      .Field(BRINMOR_FIELD(VisibilityType))
      .Field(BRINMOR_FIELD(Tags))
      .Field(BRINMOR_FIELD(ServiceIPAddress))
      .Field(BRINMOR_FIELD(ServicePort))
      .Field(BRINMOR_FIELD(RemoteInternetAddresses));
  return fields;
}

}  // namespace brinmor::tunnel::model
