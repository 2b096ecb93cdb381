/*
 * Validates tunnel entries and shared defaults, reporting each finding through a Collector at the
 * path of its field, so one pass can report several problems. CheckTrafficEntries walks the
 * reverse and forward lists, giving each entry to its own checker and then to a name registry kept
 * per list. Both checkers share the connection, tag and ACL checks. WarnTrafficEntries is a
 * separate pass over the reverse list, for a setting that was left open.
 */
#include "agent/entry_checks.h"

#include <nlohmann/json.hpp>

#include "common/configrules/configrules.h"
#include "platform/base/format.h"
#include "tunnel/model/validate.h"

namespace brinmor::agent {

namespace rules = common::configrules;
namespace validate = tunnel::model;
using agent::types::BaseTunnelConfig;
using agent::types::ForwardConfig;
using agent::types::ReverseConfig;

namespace {

// A client certificate needs its key and the other way round; no section, or neither, is fine.
void CheckClientCertificatePair(const Collector& c, const common::tlsconfig::ClientConfig* tls) {
  // Comparing the two empty() results acts as an exclusive or: a cert without a key gives false !=
  // true and is reported, while both or neither compare equal. The null test must come first.
  if (tls != nullptr && tls->Certificate.empty() != tls->Key.empty())
    c.Errorf("needs both cert and key for a client certificate");
}

}  // namespace

// Keeps the first place of each name across calls, so one object must serve a whole list. A third
// duplicate is still reported against the first entry, because a duplicate is never stored.
void UniqueNames::Check(const Collector& name_collector, const std::string& place, std::string_view type,
                        std::string_view name) {
  // Without this, two unnamed entries of one type would be reported as duplicates of each other.
  if (name.empty()) return;
  // The type is part of the key: "tcp/web" and "http/web" can stand side by side, a second
  // "tcp/web" cannot.
  std::string key = Sprintf("%s/%s", type, name);
  if (auto it = first_.find(key); it != first_.end()) {
    name_collector.Errorf(
        "%s tunnel %q is already defined at %s; give each tunnel a unique name, and set hostname on tunnels that "
        "register the same endpoint name",
        type, name, it->second);
    return;
  }
  first_.emplace(std::move(key), place);
}

void CheckTrafficEntries(const Collector& c, const ReverseEntries& reverse, const ForwardEntries& forward) {
  UniqueNames reverse_names;
  for (size_t i = 0; i < reverse.size(); ++i) {
    // A null entry is skipped but still counts in i, so reported indexes match positions in the
    // list.
    if (reverse[i] == nullptr) continue;
    const Collector at = c.Field("traffic").Field("tunnels").Index(static_cast<int>(i));
    CheckReverseTunnelEntry(at, *reverse[i]);
    reverse_names.Check(at.Field("name"), Sprintf("traffic.tunnels[%d]", static_cast<int>(i)), reverse[i]->Type(),
                        reverse[i]->Name());
  }
  // A fresh registry lets a forward tunnel have the same type and name as a reverse one.
  UniqueNames forward_names;
  for (size_t i = 0; i < forward.size(); ++i) {
    if (forward[i] == nullptr) continue;
    const Collector at = c.Field("traffic").Field("forward-tunnels").Index(static_cast<int>(i));
    CheckForwardTunnelEntry(at, *forward[i]);
    forward_names.Check(at.Field("name"), Sprintf("traffic.forward-tunnels[%d]", static_cast<int>(i)),
                        forward[i]->Type(), forward[i]->Name());
  }
}

// The name is required even when a hostname is set, but its form is checked only when there is
// none. With both empty, only the missing name is reported.
void CheckReverseTunnelEntry(const Collector& c, const ReverseConfig& entry) {
  if (entry.Name().empty()) c.Field("name").Errorf("is required");
  // The name stands as the endpoint name unless a hostname takes its place.
  if (!entry.Hostname.empty())
    c.Field("hostname").Add(validate::ValidateEndpointName(entry.Hostname).Err());
  else if (!entry.Name().empty())
    c.Field("name").Add(validate::ValidateEndpointName(entry.Name()).Err());

  const std::vector<std::string> extra = entry.ExtraNames.value_or(std::vector<std::string>{});
  // The tunnel's own name counts towards the limit, so at most kMaxTunnelNames - 1 extra names
  // pass.
  const int names = static_cast<int>(extra.size()) + 1;
  if (names > kMaxTunnelNames)
    c.Field("extra-names")
        .Errorf("too many names: %d with the tunnel's own name, more than %d", names, kMaxTunnelNames);
  // Runs even when there are too many names, so a malformed one is reported in the same pass.
  for (size_t i = 0; i < extra.size(); ++i)
    c.Field("extra-names").Index(static_cast<int>(i)).Add(validate::ValidateEndpointName(extra[i]).Err());

  c.Field("subdomain").Add(validate::ValidateSubdomain(entry.Subdomain).Err());
  c.Field("custom-domains")
      .Add(validate::ValidateCustomDomains(entry.CustomDomains.value_or(std::vector<std::string>{})).Err());
  CheckConnection(c, entry);
  CheckTagsAndACL(c, entry.Tags(), entry.TunnelNetworkACL.get());
}

// Unlike a reverse entry, an empty name is accepted here.
void CheckForwardTunnelEntry(const Collector& c, const ForwardConfig& entry) {
  CheckConnection(c, entry);
  rules::CheckListenAddress(c.Field("listen-address"), entry.ListenAddress);
  CheckTagsAndACL(c, entry.Tags(), entry.TunnelNetworkACL.get());
}

// Takes the base type so both tunnel kinds share it. The TLS sections are passed as borrowed
// pointers, null when the section is absent.
void CheckConnection(const Collector& c, const BaseTunnelConfig& entry) {
  rules::CheckTunnelEndpointURL(c.Field("endpoint"), entry.Endpoint());
  rules::CheckServerTLS(c.Field("tls-server"), entry.TunnelTLSServer.get());
  CheckClientCertificatePair(c.Field("tls-client"), entry.TunnelTLSClient.get());
}

void CheckTagsAndACL(const Collector& c, const std::vector<std::string>& tags,
                     const common::acl::NetworkACLConfig* acl) {
  c.Field("tags").Add(validate::ValidateTags(tags).Err());
  CheckNetworkACL(c, acl);
}

// A null ACL means none was configured and passes unchecked.
void CheckNetworkACL(const Collector& c, const common::acl::NetworkACLConfig* acl) {
  if (acl != nullptr) c.Field("network-acl").Add(validate::ValidateNetworkACL(*acl).Err());
}

void WarnTrafficEntries(const Collector& c, const ReverseEntries& reverse) {
  for (size_t i = 0; i < reverse.size(); ++i) {
    // The null test guards the Type() call; tunnels of other types are passed over.
    if (reverse[i] == nullptr || reverse[i]->Type() != "socks5") continue;
    // Missing settings fall through to the warning just as a missing key does.
    const auto& settings = reverse[i]->TunnelConfig;
    // Unset, not false: an explicit false is a choice and needs no warning.
    if (settings && settings->contains("block-private-destinations")) continue;
    c.Field("traffic").Field("tunnels").Index(static_cast<int>(i)).Field("config").Errorf(
        "block-private-destinations is unset, so clients of this exit can reach the agent's loopback and private "
        "networks, the management console included; set it to true, or to false to keep that reach");
  }
}

// Repeats the steps of CheckConnection because the defaults are not a BaseTunnelConfig; a
// connection rule added there must be added here too if it is to cover defaults.
void CheckDefaults(const Collector& c, const agent::types::TunnelConfigDefaults& defaults) {
  rules::CheckTunnelEndpointURL(c.Field("endpoint"), defaults.Endpoint);
  rules::CheckServerTLS(c.Field("tls-server"), defaults.TLSServer.get());
  CheckClientCertificatePair(c.Field("tls-client"), defaults.TLSClient.get());
  CheckNetworkACL(c, defaults.NetworkACL.get());
}

}  // namespace brinmor::agent
