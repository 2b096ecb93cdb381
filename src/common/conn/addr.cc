/*
 * Works out where to dial for a URL and which local interface an address belongs to. The dial half
 * uses the URL's explicit port and otherwise asks the system's service database. The interface
 * half turns an address into bytes, lists the system's interfaces and their addresses, and returns
 * the first interface that matches; parsing "address:port" ends in the same search. Failures come
 * back as errors in the Result.
 */
#include "common/conn/addr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/net/hostport.h"

namespace brinmor::common::conn {

namespace pnet = platform::net;

Result<std::string> TCPPortFromURL(const platform::http::URL& u) {
  if (std::string port = u.Port(); !port.empty()) return port;
  if (u.Scheme.empty()) return std::string("0");
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buf{};
  int rc = ::getservbyname_r(u.Scheme.c_str(), "tcp", &entry, buf.data(), buf.size(), &found);
  // A zero return code with found still null means that the database has no such service, so both
  // are tested.
  if (rc != 0 || found == nullptr) return Errorf("lookup tcp/%s: unknown port", u.Scheme);
  // s_port is in network byte order; without ntohs, 443 would come out as 47873 on a little-endian
  // host.
  return std::to_string(ntohs(static_cast<uint16_t>(found->s_port)));
}

Result<std::string> TCPAddrFromURL(const platform::http::URL& u) {
  if (!u.Port().empty()) return u.Host;
  BRINMOR_TRY_ASSIGN(std::string port, TCPPortFromURL(u));
  return pnet::JoinHostPort(u.Hostname(), port);
}

std::vector<uint8_t> ConvertAddrToIP(const pnet::IP& addr) {
  if (!addr.IsValid()) return {};
  if (addr.Is4()) {
    auto b = addr.Bytes();
    return {b.begin(), b.end()};
  }
  auto b16 = addr.As16();
  return {b16.begin(), b16.end()};
}

Result<std::string> FindInterfaceForAddr(const pnet::IP& addr) { return FindInterfaceForIP(ConvertAddrToIP(addr)); }

namespace {

// Gives the invalid IP for a null address or a family other than IPv4 and IPv6, which lets
// AddressMatches pass over such entries.
pnet::IP IPOfSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return pnet::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return pnet::IP::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
  }
  return {};
}

int PrefixBits(const pnet::IP& mask) {
  int bits = 0;
  for (uint8_t b : mask.Bytes()) bits += std::popcount(b);
  return bits;
}

bool AddressMatches(const ifaddrs& entry, const pnet::IP& ip) {
  pnet::IP addr = IPOfSockaddr(entry.ifa_addr);
  if (!addr.IsValid()) return false;
  pnet::IP mask = IPOfSockaddr(entry.ifa_netmask);
  if (mask.IsValid() && mask.BitLen() == addr.BitLen()) {
    auto network = pnet::CIDR::FromIP(addr, PrefixBits(mask));
    return network.has_value() && network->Contains(ip);
  }
  return addr.Unmap() == ip.Unmap();
}

}  // namespace

Result<std::string> FindInterfaceForIP(std::span<const uint8_t> ip_bytes) {
  pnet::IP ip = pnet::IP::FromBytes(ip_bytes);
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return Errorf("failed to list network interfaces: %s", std::strerror(errno));
  // Both lists are allocated by the C library, and the deferred calls free them on every later
  // return.
  Defer free_names([names] { ::if_freenameindex(names); });
  ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) != 0) return Errorf("failed to list interface addresses: %s", std::strerror(errno));
  Defer free_addrs([addrs] { ::freeifaddrs(addrs); });

  if (ip.IsValid()) {
    // Interfaces in index order, each with its own addresses.
    for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
      for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
        // getifaddrs gives one flat list for all interfaces, so entries are picked out by name.
        if (a->ifa_name == nullptr || std::strcmp(a->ifa_name, n->if_name) != 0) continue;
        if (AddressMatches(*a, ip)) return std::string(n->if_name);
      }
    }
  }
  return Errorf("could not find interface for %v", ip);
}

Result<AddrPortDetails> AddrPortDetailsFromString(std::string_view text) {
  BRINMOR_TRY_ASSIGN(pnet::HostPort hp, pnet::SplitHostPort(text));
  BRINMOR_TRY_ASSIGN(pnet::IP ip, pnet::IP::Parse(hp.Host));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp.Port.data(), hp.Port.data() + hp.Port.size(), port);
  // from_chars may stop early, so "80x" is caught by the end test; 70000 fits an unsigned and is
  // caught by the range test, before the cast to 16 bits could cut it to 4464.
  if (hp.Port.empty() || ec != std::errc() || end != hp.Port.data() + hp.Port.size() || port > 65535)
    return Errorf("invalid port %q parsing %q", hp.Port, text);
  BRINMOR_TRY_ASSIGN(std::string name, FindInterfaceForAddr(ip));
  return AddrPortDetails{.Addr = ip, .Port = static_cast<uint16_t>(port), .Interface = std::move(name)};
}

}  // namespace brinmor::common::conn
