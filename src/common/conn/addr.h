#pragma once

// Address helpers: the dial address of a URL, the local interface that holds an address.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/url.h"
#include "platform/net/ip.h"

namespace brinmor::common::conn {

// The host:port to dial for u: its host part when that carries a port, else the host name
// joined with TCPPortFromURL(u) (an IPv6 literal in brackets).
Result<std::string> TCPAddrFromURL(const platform::http::URL& u);

// The URL's explicit port; else "0" without a scheme; else the TCP port of the scheme's name in
// the system's service database ("https" gives "443").
Result<std::string> TCPPortFromURL(const platform::http::URL& u);

// No bytes for the invalid address, 4 for IPv4, 16 for every other address (an IPv4-mapped IPv6
// address stays 16 bytes).
std::vector<uint8_t> ConvertAddrToIP(const platform::net::IP& addr);

// FindInterfaceForIP of ConvertAddrToIP(addr).
Result<std::string> FindInterfaceForAddr(const platform::net::IP& addr);

// The name of the first local interface, in system order, with an address network that contains
// ip or a single address equal to it; else "could not find interface for <ip>".
Result<std::string> FindInterfaceForIP(std::span<const uint8_t> ip);

struct AddrPortDetails {
  platform::net::IP Addr;  // the literal address of the text; no host names
  uint16_t Port = 0;  // 0 to 65535, as written
  std::string Interface;  // the local interface whose network holds Addr ("eth0")
};

// Parses "address:port" ("[v6]:port" for IPv6) and finds the interface of the address. A parse
// or interface error is returned as it came.
Result<AddrPortDetails> AddrPortDetailsFromString(std::string_view text);

}  // namespace brinmor::common::conn
