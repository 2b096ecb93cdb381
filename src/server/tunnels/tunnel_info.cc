/*
 * Flattens a forward tunnel's targets into one list of distinct addresses, working only on the
 * strings already in them.
 */
#include "server/tunnels/tunnel_info.h"

#include <algorithm>

#include "platform/net/hostport.h"

namespace brinmor::server::tunnels {

std::vector<std::string> InternetIPAddresses(const ForwardTunnelTargetGroup& targets) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& address) {
    // Matching is by exact text, so two spellings of one IPv6 address both stay.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  };
  for (const auto& target : targets) {
    if (!target.RemoteInternetAddresses.empty()) {
      for (const auto& address : target.RemoteInternetAddresses) add(address);
    } else if (!target.RemoteAddress.empty()) {
      auto split = platform::net::SplitHostPort(target.RemoteAddress);
      // The port is dropped, so targets differing only by port yield one entry.
      if (split && !split->Host.empty()) add(split->Host);
    }
  }
  return out;
}

}  // namespace brinmor::server::tunnels
