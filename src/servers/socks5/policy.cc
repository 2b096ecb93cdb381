/*
 * Decides whether a destination may be reached, from its port and its IP address. `Control` parses
 * a literal address and hands it to `Check`, which looks at the port list and then, if private
 * destinations are blocked, asks `IsPublic`. The range tables are built on first use and shared by
 * later calls.
 */
#include "servers/socks5/policy.h"

#include <algorithm>
#include <array>

#include "platform/base/format.h"
#include "platform/net/addr_port.h"

namespace brinmor::servers::socks5::internal {

namespace {

namespace pnet = platform::net;

// Special-purpose ranges that are neither private nor loopback but must not be reached either.
const std::vector<pnet::CIDR>& SpecialPurpose() {
  // Allocated once and not deleted, so the table stays usable while other statics are destroyed at
  // exit.
  static const std::vector<pnet::CIDR>* const ranges = [] {
    const std::array<const char*, 12> texts = {
        "0.0.0.0/8",       // this network
        "100.64.0.0/10",   // shared address space (carrier-grade NAT)
        "192.0.0.0/24",    // IETF protocol assignments
        "192.0.2.0/24",    // documentation
        "198.18.0.0/15",   // benchmarking
        "198.51.100.0/24", // documentation
        "203.0.113.0/24",  // documentation
        "240.0.0.0/4",     // reserved, with 255.255.255.255
        "64:ff9b:1::/48",  // local-use IPv4/IPv6 translation
        "100::/64",        // discard-only
        "2001::/23",       // IETF protocol assignments
        "2001:db8::/32",   // documentation
    };
    auto* out = new std::vector<pnet::CIDR>();
    // Each text has to be a valid prefix, because the parse result is dereferenced without a test.
    for (const char* t : texts) out->push_back(*pnet::CIDR::Parse(t));
    return out;
  }();
  return *ranges;
}

const pnet::CIDR& Nat64() {
  static const pnet::CIDR* const prefix = new pnet::CIDR(*pnet::CIDR::Parse("64:ff9b::/96"));
  return *prefix;
}

// Multicast and link-local unicast (169.254.0.0/16 holds cloud metadata endpoints).
const std::vector<pnet::CIDR>& MulticastAndLinkLocal() {
  static const std::vector<pnet::CIDR>* const ranges = new std::vector<pnet::CIDR>{
      *pnet::CIDR::Parse("224.0.0.0/4"), *pnet::CIDR::Parse("ff00::/8"), *pnet::CIDR::Parse("169.254.0.0/16"),
      *pnet::CIDR::Parse("fe80::/10")};
  return *ranges;
}

bool InAny(const pnet::IP& ip, const std::vector<pnet::CIDR>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&ip](const pnet::CIDR& r) { return r.Contains(ip); });
}

}  // namespace

bool IsPublic(const pnet::IP& address) {
  if (!address.IsValid()) return false;
  const pnet::IP ip = address.Unmap();
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsPrivate()) return false;
  if (ip == pnet::IP::V4(255, 255, 255, 255)) return false;
  if (InAny(ip, MulticastAndLinkLocal())) return false;
  if (ip.Is6() && Nat64().Contains(ip)) {
    const std::span<const uint8_t> b = ip.Bytes();
    return IsPublic(pnet::IP::V4(b[12], b[13], b[14], b[15]));
  }
  return !InAny(ip, SpecialPurpose());
}

Status DestinationPolicy::Check(const pnet::IP& ip, int port) const {
  // Ports are compared as int, so a listed value outside the port range matches no real port.
  if (!AllowedPorts.empty() && std::find(AllowedPorts.begin(), AllowedPorts.end(), port) == AllowedPorts.end())
    return Errorf("%w: port %d is not in allowed-ports", Error(ErrDestinationNotAllowed), port);
  if (BlockPrivate && !IsPublic(ip))
    return Errorf("%w: %s is not a public address", Error(ErrDestinationNotAllowed), ip.String());
  return Ok();
}

Status DestinationPolicy::Control(std::string_view, std::string_view address) const {
  Result<pnet::AddrPort> parsed = pnet::ParseAddrPort(address);
  // A host name does not parse as a literal address, so it is refused here even when no rule is
  // configured.
  if (!parsed) return Errorf("%w: %w", Error(ErrDestinationNotAllowed), parsed.error());
  return Check(parsed->Addr, parsed->Port);
}

}  // namespace brinmor::servers::socks5::internal
