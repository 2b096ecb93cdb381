#pragma once

// The agent's record of one tunnel: what the operator configured, together with what the tunnel
// server granted when the tunnel was opened. ReverseConfig and ForwardConfig both build on
// BaseTunnelConfig, which holds the common settings and the granted metadata.

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/acl/network_acl.h"
#include "common/tlsconfig/acme.h"
#include "common/tlsconfig/client_config.h"
#include "common/tlsconfig/server_config.h"
#include "platform/log/logger.h"
#include "platform/record/record.h"
#include "tunnel/model/dns_config.h"
#include "tunnel/model/kinds.h"
#include "tunnel/model/metadata.h"
#include "tunnel/model/provider.h"

namespace brinmor::agent::types {

// Writes the ACME DNS-01 challenge records; the agent implements it over its challenge store.
using DNS01ChallengeProvider = common::tlsconfig::DNS01Provider;

// The server type's own settings of a tunnel: free values, decoded by the server type.
using ServerTypeSettings = std::map<std::string, nlohmann::ordered_json>;

namespace internal {
// The holder of a configuration's granted metadata, shared by every copy made after it exists.
struct LockedMetadata;
}  // namespace internal

// The settings common to both directions, and the granted metadata. A copy made after the first
// metadata write shares the metadata with the original; the configured fields are plain values,
// not changed once the configuration is resolved.
class BaseTunnelConfig : public tunnel::model::MetadataProvider {
 public:
  std::string TunnelName;      // unique among the agent's tunnels
  std::string TunnelType;      // reverse: the server type that serves it
  std::string TunnelEndpoint;  // URL of the tunnel server's control endpoint
  std::optional<std::vector<std::string>> TunnelTags;  // sent with the request, matched by search
  std::optional<ServerTypeSettings> TunnelConfig;      // the server type's own `config` block
  // Held by reference: absent (take the default) differs from present and empty. Defaults are
  // inherited as copies of their own (InheritSubRecords), never shared between tunnels. Once the
  // tunnel runs, read the TLS server settings through TLSServerConfig(): Update completes them
  // under the metadata lock.
  std::shared_ptr<common::tlsconfig::ServerConfig> TunnelTLSServer;
  std::shared_ptr<common::tlsconfig::ClientConfig> TunnelTLSClient;
  std::shared_ptr<common::acl::NetworkACLConfig> TunnelNetworkACL;

  BaseTunnelConfig();
  BaseTunnelConfig(const BaseTunnelConfig&);
  BaseTunnelConfig(BaseTunnelConfig&&) noexcept;
  BaseTunnelConfig& operator=(const BaseTunnelConfig&);
  BaseTunnelConfig& operator=(BaseTunnelConfig&&) noexcept;
  ~BaseTunnelConfig() override;

  // Configuration.
  const std::string& Name() const { return TunnelName; }
  const std::string& Type() const { return TunnelType; }
  const std::string& Endpoint() const { return TunnelEndpoint; }
  std::vector<std::string> Tags() const;
  // The server type's settings; when absent an empty map is stored first, so entries added to
  // the returned map stay in the configuration.
  ServerTypeSettings& Config();
  // Copies of the sub-records; the zero value when absent.
  common::acl::NetworkACLConfig NetworkACL() const;
  common::tlsconfig::ClientConfig TLSClientConfig() const;
  common::tlsconfig::ServerConfig TLSServerConfig() const;

  // Granted metadata: empty values while none was ever written.
  std::string BaseDomain() const;
  std::string ConnectionID() const;
  std::string DNSConfig() const;
  tunnel::model::DirectionKind DirectionType() const;
  std::vector<std::string> Endpoints() const;  // the endpoint domains
  std::vector<std::string> ExternalURLs() const;
  std::string ForwardTargetInternetAddr() const;
  std::string GetExtraMetadata(std::string_view key) const;
  std::vector<std::string> GrantedCustomDomains() const;
  std::string ID() const;
  std::string OriginAddr() const;
  std::string Principal() const;
  std::string PrincipalEmail() const;
  tunnel::model::ServiceKind ServiceType() const;
  std::string TrafficPort() const;
  std::string TrafficProtocol() const;
  tunnel::model::VisibilityKind VisibilityType() const;

  // A snapshot whose lists and map are copies of their own.
  tunnel::model::TunnelMetadata Metadata() const override;
  tunnel::model::TunnelIdentity Identity() const override;

  void AddExtraMetadata(std::string_view key, std::string_view value);
  // Field by field: a non-empty text replaces the stored one, a list with at least one entry
  // replaces the stored list whole, every Extra entry is set. A merge never clears a field.
  void MergeMetadata(const tunnel::model::TunnelMetadata& incoming);
  // Merges the server's grant, then completes the ACME settings of the TLS server sub-record
  // from it where they are empty: the domains become the granted endpoint domains followed by
  // the granted custom domains, the e-mail the principal's.
  void Update(const tunnel::model::TunnelMetadata& grant, const platform::log::Logger& logger);
  // Attaches the provider to ACME settings whose type is exactly "dns-01"; otherwise nothing.
  void SetDNS01Provider(std::shared_ptr<DNS01ChallengeProvider> provider);

  // Each absent sub-record becomes a copy of its own of the default's sub-record, so that what
  // one tunnel's grant writes into it never reaches another tunnel or the defaults.
  void InheritSubRecords(const BaseTunnelConfig& defaults);

  // Gives this configuration an empty metadata holder of its own: later writes no longer reach
  // the copies it was made from.
  void DetachMetadata();

  static const platform::record::Record<BaseTunnelConfig>& Fields();

 private:
  internal::LockedMetadata& Holder();

  std::shared_ptr<internal::LockedMetadata> meta_;
};

// The view of one tunnel configuration, whichever its direction.
class TunnelConfig {
 public:
  virtual ~TunnelConfig() = default;
  virtual BaseTunnelConfig& Base() = 0;
  virtual const BaseTunnelConfig& Base() const = 0;
};

// A tunnel whose public connections are carried from the server to a local server type.
class ReverseConfig final : public BaseTunnelConfig, public agent::types::TunnelConfig {
 public:
  // The settings map, not the interface's name.
  using BaseTunnelConfig::TunnelConfig;
  std::string Hostname;  // the endpoint name registered in place of the name; empty: the name
  std::optional<std::vector<std::string>> ExtraNames;  // further endpoint names, requested after the first
  std::string Subdomain;  // asked of the server, which grants it only with the privilege; empty: none
  std::optional<std::vector<std::string>> CustomDomains;  // the principal's own domains; absent: sent as null
  std::string PublishPublicIP;  // "auto", "ipv4", "ipv6", one IP address, or empty: none
  tunnel::model::TunnelDNSConfig DNS;  // records the agent's DNS server type publishes for it

  BaseTunnelConfig& Base() override { return *this; }
  const BaseTunnelConfig& Base() const override { return *this; }

  // The host name (or the name), then the extra names.
  std::vector<std::string> Aliases() const;
  // The host name, or the name when it is empty.
  const std::string& EndpointName() const { return Hostname.empty() ? TunnelName : Hostname; }

  static const platform::record::Record<ReverseConfig>& Fields();
};

// A copy of config with a metadata holder of its own, into which metadata is merged.
ReverseConfig NewReverseConfigWithMetadata(const ReverseConfig& config, const tunnel::model::TunnelMetadata& metadata);

// A tunnel that carries local connections through the server to targets.
class ForwardConfig final : public BaseTunnelConfig, public agent::types::TunnelConfig {
 public:
  using BaseTunnelConfig::TunnelConfig;
  std::string ListenAddress;  // the local address whose connections are carried

  BaseTunnelConfig& Base() override { return *this; }
  const BaseTunnelConfig& Base() const override { return *this; }

  static const platform::record::Record<ForwardConfig>& Fields();
};

}  // namespace brinmor::agent::types
