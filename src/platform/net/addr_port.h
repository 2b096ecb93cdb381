#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/net/ip.h"

namespace brinmor::platform::net {

// A literal IP address and a port, as a listener setting names one.
struct AddrPort {
  IP Addr;
  uint16_t Port = 0;
};

// Parses "a.b.c.d:port" or "[v6]:port": no host names, no empty host, no zone, no IPv4 address in
// brackets, and a decimal port from 0 to 65535. The error's text begins with "address <text>: ".
Result<AddrPort> ParseAddrPort(std::string_view text);

}  // namespace brinmor::platform::net
