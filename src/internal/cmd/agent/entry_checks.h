#pragma once

// The rules of one tunnel entry at a time: reverse and forward entries, unique names within each
// list, and the defaults tunnels inherit. Every rule records findings in the collector it is
// given and goes on; none stops at the first problem. The agent file's own traffic, the traffic
// of each discovery file and a reverse tunnel added at run time all go through them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configcheck/collector.h"
#include "internal/agent/types/tunnel_config_defaults.h"
#include "net/authz/network_acl.h"
#include "sdk/agent/tunnel/config.h"

namespace brinmor::internal::cmd::agent {

namespace types = ::brinmor::internal::agent::types;
using config::configcheck::Collector;
using ReverseEntries = std::vector<std::shared_ptr<sdk::agent::tunnel::ReverseConfig>>;
using ForwardEntries = std::vector<std::shared_ptr<sdk::agent::tunnel::ForwardConfig>>;

// A reverse tunnel answers to at most this many names, its own name with its extra-names.
inline constexpr int kMaxTunnelNames = 100;

// The tunnel keys (type "/" name) of one list of one check run, each with the place of the first
// entry that used it.
class uniqueNames {
 public:
  // An empty name is skipped. A key seen before is a finding naming the first entry's place;
  // otherwise the key is remembered with this entry's place.
  void check(const Collector& name_collector, const std::string& place, std::string_view type, std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> first_;
};

// Both lists: each entry's own rules, then its name against the others of its list. Place texts
// are "traffic.tunnels[i]" and "traffic.forward-tunnels[i]", also for a discovery file's traffic.
void checkTrafficEntries(const Collector& c, const ReverseEntries& reverse, const ForwardEntries& forward);
// The collector stands at the entry itself.
void checkReverseTunnelEntry(const Collector& c, const sdk::agent::tunnel::ReverseConfig& entry);
void checkForwardTunnelEntry(const Collector& c, const sdk::agent::tunnel::ForwardConfig& entry);
// The endpoint URL, the server TLS settings and the client certificate pair.
void checkConnection(const Collector& c, const sdk::agent::tunnel::BaseTunnelConfig& entry);
void checkTagsAndACL(const Collector& c, const std::vector<std::string>& tags,
                     const net::authz::NetworkACLConfig* acl);
// Nothing for an absent section.
void checkNetworkACL(const Collector& c, const net::authz::NetworkACLConfig* acl);
// One defaults record as written (not merged with any other); its subdomain is not checked.
void checkDefaults(const Collector& c, const types::TunnelConfigDefaults& defaults);

}  // namespace brinmor::internal::cmd::agent
