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

#include "agent/types/config.h"
#include "agent/types/tunnel_config_defaults.h"
#include "common/acl/network_acl.h"
#include "common/config/collector.h"

namespace brinmor::agent {

using common::config::Collector;
using ReverseEntries = std::vector<std::shared_ptr<agent::types::ReverseConfig>>;
using ForwardEntries = std::vector<std::shared_ptr<agent::types::ForwardConfig>>;

// A reverse tunnel answers to at most this many names, its own name with its extra-names.
inline constexpr int kMaxTunnelNames = 100;

// The tunnel keys (type "/" name) of one list of one check run, each with the place of the first
// entry that used it.
class UniqueNames {
 public:
  // An empty name is skipped. A key seen before is a finding naming the first entry's place;
  // otherwise the key is remembered with this entry's place.
  void Check(const Collector& name_collector, const std::string& place, std::string_view type, std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> first_;
};

// Both lists: each entry's own rules, then its name against the others of its list. Place texts
// are "traffic.tunnels[i]" and "traffic.forward-tunnels[i]", also for a discovery file's traffic.
void CheckTrafficEntries(const Collector& c, const ReverseEntries& reverse, const ForwardEntries& forward);
// The collector stands at the entry itself.
void CheckReverseTunnelEntry(const Collector& c, const agent::types::ReverseConfig& entry);
void CheckForwardTunnelEntry(const Collector& c, const agent::types::ForwardConfig& entry);
// The endpoint URL, the server TLS settings and the client certificate pair.
void CheckConnection(const Collector& c, const agent::types::BaseTunnelConfig& entry);
void CheckTagsAndACL(const Collector& c, const std::vector<std::string>& tags,
                     const common::acl::NetworkACLConfig* acl);
// Nothing for an absent section.
void CheckNetworkACL(const Collector& c, const common::acl::NetworkACLConfig* acl);
// Settings that are allowed but likely not meant, recorded as warnings (the agent runs with them
// and logs each): a socks5 exit that leaves block-private-destinations unset reaches the agent's
// own loopback and private networks, its management console included. Same places as
// CheckTrafficEntries.
void WarnTrafficEntries(const Collector& c, const ReverseEntries& reverse);
// One defaults record as written (not merged with any other); its subdomain is not checked.
void CheckDefaults(const Collector& c, const agent::types::TunnelConfigDefaults& defaults);

}  // namespace brinmor::agent
