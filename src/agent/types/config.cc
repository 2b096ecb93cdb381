/*
 * Keeps a tunnel's configured settings beside the metadata that its server granted, and lets
 * copies of one configuration see the same grant. The metadata sits in a locked holder behind a
 * shared pointer, which the first write creates; getters copy values out under a shared lock, and
 * merges write under an exclusive one. Update merges a grant and then completes the ACME settings
 * under that same lock, which is why TLSServerConfig takes it too. The Fields tables name the
 * configuration keys, the common ones being squashed into both directions' records.
 */
#include "agent/types/config.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

namespace brinmor::agent::types {

namespace record = platform::record;
namespace log = platform::log;
using tunnel::model::TunnelMetadata;

namespace internal {

// The lock also guards the ACME fill-in of Update against readers of the TLS server settings.
struct LockedMetadata {
  // Readers take it shared and writers exclusively, so getters do not hold one another up.
  mutable std::shared_mutex Mu;
  TunnelMetadata M;
};

}  // namespace internal

namespace {

// Reads one value out of the stored metadata under the read lock; the zero value without a holder.
template <class F>
auto WithMeta(const std::shared_ptr<internal::LockedMetadata>& meta, F&& pick) -> decltype(pick(TunnelMetadata{})) {
  // A read creates no holder, so a configuration that was never written stays without one, and
  // copies taken from it stay independent of it.
  if (!meta) return {};
  std::shared_lock lock(meta->Mu);
  // The picks return by value, so the copy is finished before the lock is released. A pick that
  // returned a reference would let its caller read the metadata unlocked.
  return pick(meta->M);
}

}  // namespace

BaseTunnelConfig::BaseTunnelConfig() = default;
// Copying is memberwise: besides the metadata holder, the copy shares the TLS and network ACL
// sub-records, because they too are held by shared pointers.
BaseTunnelConfig::BaseTunnelConfig(const BaseTunnelConfig&) = default;
BaseTunnelConfig::BaseTunnelConfig(BaseTunnelConfig&&) noexcept = default;
BaseTunnelConfig& BaseTunnelConfig::operator=(const BaseTunnelConfig&) = default;
BaseTunnelConfig& BaseTunnelConfig::operator=(BaseTunnelConfig&&) noexcept = default;
BaseTunnelConfig::~BaseTunnelConfig() = default;

internal::LockedMetadata& BaseTunnelConfig::Holder() {
  // The pointer itself is not guarded by the lock it leads to, so the first write has to be
  // finished before other threads use the same object.
  if (!meta_) meta_ = std::make_shared<internal::LockedMetadata>();
  return *meta_;
}

// Copies that shared the old holder keep it alive and go on sharing it; only this object's view
// becomes empty.
void BaseTunnelConfig::DetachMetadata() { meta_ = std::make_shared<internal::LockedMetadata>(); }

std::vector<std::string> BaseTunnelConfig::Tags() const { return TunnelTags.value_or(std::vector<std::string>{}); }

ServerTypeSettings& BaseTunnelConfig::Config() {
  // The returned reference points into this object's optional, so it ends with the object or when
  // TunnelConfig is reset.
  if (!TunnelConfig) TunnelConfig.emplace();
  return *TunnelConfig;
}

common::acl::NetworkACLConfig BaseTunnelConfig::NetworkACL() const {
  return TunnelNetworkACL ? *TunnelNetworkACL : common::acl::NetworkACLConfig{};
}

common::tlsconfig::ClientConfig BaseTunnelConfig::TLSClientConfig() const {
  return TunnelTLSClient ? *TunnelTLSClient : common::tlsconfig::ClientConfig{};
}

common::tlsconfig::ServerConfig BaseTunnelConfig::TLSServerConfig() const {
  if (!TunnelTLSServer) return {};
  // Update creates the holder before it touches the record, so without one no grant was written
  // through this object and there is no lock to take.
  if (!meta_) return *TunnelTLSServer;
  std::shared_lock lock(meta_->Mu);
  return *TunnelTLSServer;
}

// The getters from here to VisibilityType lock one call at a time, so a grant may arrive between
// two of them. Use Metadata() for values that must belong together.
std::string BaseTunnelConfig::BaseDomain() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.BaseDomain; });
}
std::string BaseTunnelConfig::ConnectionID() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.ConnectionID; });
}
std::string BaseTunnelConfig::DNSConfig() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.DNSConfig; });
}
tunnel::model::DirectionKind BaseTunnelConfig::DirectionType() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.DirectionType; });
}
std::vector<std::string> BaseTunnelConfig::Endpoints() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.EndpointDomains; });
}
std::vector<std::string> BaseTunnelConfig::ExternalURLs() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.ExternalURLs; });
}
std::string BaseTunnelConfig::ForwardTargetInternetAddr() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.ForwardTargetInternetAddr; });
}
std::string BaseTunnelConfig::GetExtraMetadata(std::string_view key) const {
  return WithMeta(meta_, [key](const TunnelMetadata& m) { return m.GetExtraMetadata(key); });
}
std::vector<std::string> BaseTunnelConfig::GrantedCustomDomains() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.GrantedCustomDomains; });
}
std::string BaseTunnelConfig::ID() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.ID; });
}
std::string BaseTunnelConfig::OriginAddr() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.OriginAddr; });
}
std::string BaseTunnelConfig::Principal() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.Principal; });
}
std::string BaseTunnelConfig::PrincipalEmail() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.PrincipalEmail; });
}
tunnel::model::ServiceKind BaseTunnelConfig::ServiceType() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.ServiceType; });
}
std::string BaseTunnelConfig::TrafficPort() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.TrafficPort; });
}
std::string BaseTunnelConfig::TrafficProtocol() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.TrafficProtocol; });
}
tunnel::model::VisibilityKind BaseTunnelConfig::VisibilityType() const {
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m.VisibilityType; });
}

TunnelMetadata BaseTunnelConfig::Metadata() const {
  // A copy by value: its lists and map are its own.
  return WithMeta(meta_, [](const TunnelMetadata& m) { return m; });
}

tunnel::model::TunnelIdentity BaseTunnelConfig::Identity() const {
  // One snapshot keeps the granted fields consistent with each other; separate getters could mix
  // an old ID with new endpoints. Name, type and tags come from the configured fields and need no
  // lock.
  const TunnelMetadata m = Metadata();
  tunnel::model::TunnelIdentity i;
  i.ID = m.ID;
  i.Name = TunnelName;
  i.Type = TunnelType;
  i.Tags = Tags();
  i.Endpoints = m.EndpointDomains;
  i.ServiceType = m.ServiceType;
  i.DirectionType = m.DirectionType;
  i.VisibilityType = m.VisibilityType;
  i.TrafficProtocol = m.TrafficProtocol;
  return i;
}

void BaseTunnelConfig::AddExtraMetadata(std::string_view key, std::string_view value) {
  auto& h = Holder();
  std::unique_lock lock(h.Mu);
  h.M.AddExtraMetadata(key, value);
}

namespace {

// The caller holds the exclusive lock. Locking here instead would keep Update from doing its merge
// and its ACME step as one change.
void MergeInto(TunnelMetadata& stored, const TunnelMetadata& in) {
  // Takes the kinds, which report emptiness through IsZero; plain strings go through str.
  auto text = [](auto& to, const auto& from) {
    if (!from.IsZero()) to = from;
  };
  auto str = [](std::string& to, const std::string& from) {
    if (!from.empty()) to = from;
  };
  auto list = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    // Replacing the list whole lets a later grant drop names: web.example.test stored and
    // web2.example.test incoming leaves only web2.example.test.
    if (!from.empty()) to = from;
  };
  str(stored.OriginAddr, in.OriginAddr);
  str(stored.ConnectionID, in.ConnectionID);
  str(stored.Principal, in.Principal);
  str(stored.PrincipalEmail, in.PrincipalEmail);
  str(stored.ID, in.ID);
  text(stored.ServiceType, in.ServiceType);
  text(stored.DirectionType, in.DirectionType);
  text(stored.VisibilityType, in.VisibilityType);
  str(stored.ForwardTargetInternetAddr, in.ForwardTargetInternetAddr);
  str(stored.BaseDomain, in.BaseDomain);
  str(stored.TrafficPort, in.TrafficPort);
  str(stored.TrafficProtocol, in.TrafficProtocol);
  str(stored.DNSConfig, in.DNSConfig);
  list(stored.EndpointDomains, in.EndpointDomains);
  list(stored.GrantedCustomDomains, in.GrantedCustomDomains);
  list(stored.Aliases, in.Aliases);
  list(stored.ExternalURLs, in.ExternalURLs);
  // Keys merge one by one, so {a:1, b:2} with {b:3, c:4} gives {a:1, b:3, c:4}. Unlike the strings
  // above, an empty value here does overwrite.
  for (const auto& [k, v] : in.Extra) stored.Extra.insert_or_assign(k, v);
}

}  // namespace

void BaseTunnelConfig::MergeMetadata(const TunnelMetadata& incoming) {
  auto& h = Holder();
  std::unique_lock lock(h.Mu);
  MergeInto(h.M, incoming);
}

void BaseTunnelConfig::Update(const TunnelMetadata& grant, const log::Logger& logger) {
  // Built from this grant alone, not from the merged metadata: a grant without domains gives an
  // empty list even when earlier names are stored.
  std::vector<std::string> names = grant.EndpointDomains;
  names.insert(names.end(), grant.GrantedCustomDomains.begin(), grant.GrantedCustomDomains.end());
  const std::string& email = grant.PrincipalEmail;

  auto& h = Holder();
  // Held to the end, so a reader sees the metadata and the ACME settings either both before or
  // both after the grant. The logger runs under it as well, so a log writer must not read this
  // configuration back.
  std::unique_lock lock(h.Mu);
  MergeInto(h.M, grant);
  // The merge has already happened, so a tunnel without ACME settings still gets its metadata.
  if (!TunnelTLSServer || TunnelTLSServer->ACME.IsZero()) return;
  common::tlsconfig::ACMEConfig& acme = TunnelTLSServer->ACME;
  // The certificate names and the account contact, unless the operator configured them; the
  // DNS-01 step fills the same values and finds them set unless the grant left them empty.
  struct Step {
    const char* DomainsMessage;
    const char* DomainsField;
    const char* EmailMessage;
  };
  // With names and e-mail in the grant, the first pass fills both and the second logs nothing: two
  // records. With neither, both fields stay empty and each pass logs twice: four records. Tests
  // compare these messages and the key "allowed+hosts" literally.
  for (const Step& step : {Step{"configuring autocert allowed hosts", "allowed+hosts", "configuring autocert email"},
                           Step{"configuring dns-01 domains", "domains", "configuring dns-01 email"}}) {
    // Names filled by one grant count as configured at the next: after web.example.test was filled
    // in, a grant of web2.example.test changes Endpoints() but not these domains.
    if (acme.Domains.empty()) {
      logger.Debug().Strs(step.DomainsField, names).Msg(step.DomainsMessage);
      acme.Domains = names;
    }
    // Tested apart from the domains, so an operator who configured only one of the two still gets
    // the other from the grant.
    if (acme.Email.empty()) {
      logger.Debug().Str("email", email).Msg(step.EmailMessage);
      acme.Email = email;
    }
  }
}

void BaseTunnelConfig::SetDNS01Provider(std::shared_ptr<DNS01ChallengeProvider> provider) {
  // The comparison is exact: "DNS-01" in capitals attaches nothing, and the caller is not told.
  if (!TunnelTLSServer || TunnelTLSServer->ACME.IsZero() || TunnelTLSServer->ACME.Type != "dns-01") return;
  TunnelTLSServer->ACME.DNS01.Provider = std::move(provider);
}

void BaseTunnelConfig::InheritSubRecords(const BaseTunnelConfig& defaults) {
  // The pointer is tested, not the content, so a present but empty record blocks the default. The
  // default is read through TLSServerConfig because Update may complete that record; the other two
  // are not written by Update and are copied directly.
  if (!TunnelTLSServer && defaults.TunnelTLSServer)
    TunnelTLSServer = std::make_shared<common::tlsconfig::ServerConfig>(defaults.TLSServerConfig());
  if (!TunnelTLSClient && defaults.TunnelTLSClient)
    TunnelTLSClient = std::make_shared<common::tlsconfig::ClientConfig>(*defaults.TunnelTLSClient);
  if (!TunnelNetworkACL && defaults.TunnelNetworkACL)
    TunnelNetworkACL = std::make_shared<common::acl::NetworkACLConfig>(*defaults.TunnelNetworkACL);
}

const record::Record<BaseTunnelConfig>& BaseTunnelConfig::Fields() {
  static const auto fields = record::Record<BaseTunnelConfig>()
      .Field(BRINMOR_FIELD(TunnelName), "name").Doc("the tunnel's name, unique among the agent's tunnels")
      .Field(BRINMOR_FIELD(TunnelType), "type").Doc("the server type that serves a reverse tunnel")
      .Field(BRINMOR_FIELD(TunnelEndpoint), "endpoint").Doc("URL of the tunnel server's control endpoint")
      .Field(BRINMOR_FIELD(TunnelTags), "tags").Doc("tags sent with the creation request and matched by search")
      .Field(BRINMOR_FIELD(TunnelConfig), "config").Doc("the server type's own settings")
      .Field(BRINMOR_FIELD(TunnelTLSServer), "tls-server").Doc("TLS that the agent terminates on the tunnel's listener")
      .Field(BRINMOR_FIELD(TunnelTLSClient), "tls-client").Doc("TLS of the tunnel client towards the tunnel server")
      .Field(BRINMOR_FIELD(TunnelNetworkACL), "network-acl").Doc("address allow and deny lists");
  return fields;
}

namespace {

// The common settings, their keys at the level of the direction's own.
auto EmbeddedBase() {
  // The generic parameter lets one accessor serve both directions, since each converts to its
  // base.
  return record::internal::MakeFieldRef("BaseTunnelConfig", [](auto& r) -> BaseTunnelConfig& { return r; });
}

}  // namespace

std::vector<std::string> ReverseConfig::Aliases() const {
  // The endpoint name comes first, so the list has at least one entry. Name "web", host name "mx"
  // and extras "a", "b" give mx, a, b; repeated names are kept.
  std::vector<std::string> out{EndpointName()};
  if (ExtraNames) out.insert(out.end(), ExtraNames->begin(), ExtraNames->end());
  return out;
}

const record::Record<ReverseConfig>& ReverseConfig::Fields() {
  static const auto fields = record::Record<ReverseConfig>()
      .Field(EmbeddedBase()).Squash()
      .Field(BRINMOR_FIELD(Hostname), "hostname").Doc("the endpoint name registered in place of the name")
      .Field(BRINMOR_FIELD(ExtraNames), "extra-names").Doc("further endpoint names")
      .Field(BRINMOR_FIELD(Subdomain), "subdomain").Doc("the subdomain requested from the tunnel server")
      .Field(BRINMOR_FIELD(CustomDomains), "custom-domains").Doc("the principal's own domains requested")
      .Field(BRINMOR_FIELD(PublishPublicIP), "publish-public-ip")
      .Doc("public addresses published with the creation request: auto, ipv4, ipv6 or one IP address")
      .Field(BRINMOR_FIELD(DNS), "dns").Doc("DNS records for the agent's DNS server type to publish");
  return fields;
}

ReverseConfig NewReverseConfigWithMetadata(const ReverseConfig& config, const TunnelMetadata& metadata) {
  ReverseConfig copy = config;
  // Must come before the merge: the plain copy still points at config's holder, and merging first
  // would write the new metadata into config and its other copies.
  copy.DetachMetadata();
  copy.MergeMetadata(metadata);
  return copy;
}

const record::Record<ForwardConfig>& ForwardConfig::Fields() {
  static const auto fields = record::Record<ForwardConfig>()
      .Field(EmbeddedBase()).Squash()
      .Field(BRINMOR_FIELD(ListenAddress), "listen-address").Doc("the local address whose connections are carried");
  return fields;
}

}  // namespace brinmor::agent::types
