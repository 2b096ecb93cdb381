#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::platform::net {

// The one failure of IP::Parse.
inline constexpr Sentinel ErrParseIP{"failed parsing ip"};

// An IPv4 or IPv6 address, a value. The zero value is no address (IsValid false, String
// "invalid IP"). An IPv4 address and its IPv4-mapped IPv6 form (::ffff:a.b.c.d) are different
// values; Unmap turns the second into the first. Ordered IPv4 before IPv6, then by bytes.
// A text type: Parse and String.
class IP {
 public:
  IP() = default;

  // Dotted-quad IPv4 ("192.0.2.1", no leading zeros) or IPv6 text ("2001:db8::1",
  // "::ffff:192.0.2.1"); zones and brackets are refused. Fails with ErrParseIP.
  static Result<IP> Parse(std::string_view text);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes);
  // 4 bytes give an IPv4 address, 16 an IPv6 address; any other length no address.
  static IP FromBytes(std::span<const uint8_t> bytes);

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged.
  IP Unmap() const;
  // The IPv6 form of an address: IPv4 becomes ::ffff:a.b.c.d.
  std::array<uint8_t, 16> As16() const;
  // 4 bytes for IPv4, 16 for IPv6, none for no address.
  std::span<const uint8_t> Bytes() const;
  // Bits in the address: 32, 128, or 0 for no address.
  int BitLen() const;

  // These look through IPv4-mapped IPv6 addresses.
  bool IsLoopback() const;     // 127.0.0.0/8, ::1
  bool IsPrivate() const;      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  bool IsUnspecified() const;  // 0.0.0.0, ::

  // Canonical text: dotted quad, or RFC 5952 IPv6 (lower case, the longest run of zero groups
  // as "::", mapped addresses as ::ffff:a.b.c.d).
  std::string String() const;

  std::strong_ordering operator<=>(const IP& other) const;
  bool operator==(const IP& other) const = default;

 private:
  enum class Family : uint8_t { kNone, kV4, kV6 };
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first four
};

// An IP network: an address and a prefix length, with the host bits cleared. A text type.
class CIDR {
 public:
  CIDR() = default;

  // "10.0.0.0/8", "2001:db8::/32"; host bits are cleared ("10.1.2.3/8" is 10.0.0.0/8).
  // Fails with "invalid CIDR address: <text>".
  static Result<CIDR> Parse(std::string_view text);
  // The network of `bits` leading bits of ip; bits out of range give an error.
  static Result<CIDR> FromIP(const IP& ip, int bits);

  const IP& Addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid(); }

  // True when ip lies in the network. IPv4-mapped IPv6 addresses and networks (prefix of 96
  // bits or more within ::ffff:0:0/96) count as their IPv4 form; otherwise an IPv4 address is
  // never in an IPv6 network, nor the other way round.
  bool Contains(const IP& ip) const;

  // "10.0.0.0/8".
  std::string String() const;

  bool operator==(const CIDR& other) const = default;

 private:
  IP ip_;
  int bits_ = 0;
};

}  // namespace brinmor::platform::net
