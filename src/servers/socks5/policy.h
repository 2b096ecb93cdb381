#pragma once

// Which destinations a SOCKS client may reach: allowed ports, and public addresses only when
// private destinations are blocked. The check runs on the resolved destination and again on
// the literal address about to be dialled.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace brinmor::servers::socks5 {

// Every destination and command refusal wraps it.
inline constexpr Sentinel ErrDestinationNotAllowed{"destination not allowed"};

namespace internal {

// Whether ip may be reached when private destinations are blocked: not loopback, private,
// unique local, link-local, multicast, unspecified, broadcast or a special-purpose range; an
// IPv4-mapped address and a NAT64 address (64:ff9b::/96) are judged by their IPv4 address.
bool IsPublic(const platform::net::IP& ip);

struct DestinationPolicy {
  std::vector<int> AllowedPorts;  // empty: any port
  bool BlockPrivate = false;      // only addresses IsPublic accepts may be reached

  // Ok, or ErrDestinationNotAllowed wrapped with why.
  Status Check(const platform::net::IP& ip, int port) const;
  // check on the literal "address:port" that a socket is about to connect to.
  Status Control(std::string_view network, std::string_view address) const;
};

}  // namespace internal

}  // namespace brinmor::servers::socks5
