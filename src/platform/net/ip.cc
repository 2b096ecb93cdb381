/*
 * Turns text and raw bytes into IP addresses and networks, classifies and orders them, and prints
 * them. An address is a family tag with a 16-byte array, and an IPv4 address leaves the last
 * twelve bytes zero, which comparison relies on. Parsing picks the family by looking for a colon
 * and hands the text to one of two strict parsers. Networks are built on top: both factories check
 * the prefix length and then clear the host bits, so that a membership test is a mask and an
 * equality check.
 */
#include "platform/net/ip.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/base/format.h"

namespace brinmor::platform::net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal fields of 0-255 without leading zeros.
bool ParseV4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits stops early and cannot overflow value.
      if (value > 255) return false;
      ++i;
    }
    // A lone "0" passes, while "01" and "00" are refused.
    if (i - start > 1 && s[start] == '0') return false;
    out[field++] = static_cast<uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Refuses anything after the fourth field, as in "1.2.3.4.5".
  return i == s.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of up to four hex digits, at most one "::", and optionally a dotted quad in the last
// 32 bits.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  // Groups are written from the front as they are read, as if "::" took no room; the ones after it
  // are moved to the end once their number is known. On failure out may be partly filled.
  out.fill(0);
  int ellipsis = -1;  // group index where "::" stands
  int group = 0;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    if (group >= 8) return false;
    // A dotted quad may end the address.
    size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (piece.find('.') != std::string_view::npos) {
      // The quad must be the last piece and fills two groups, so at most six may come before it.
      if (end != std::string_view::npos || group > 6) return false;
      uint8_t v4[4];
      if (!ParseV4(piece, v4)) return false;
      std::memcpy(&out[group * 2], v4, 4);
      group += 2;
      i = s.size();
      break;
    }
    // An empty piece comes from a single leading colon or from a third colon in a row.
    if (piece.empty() || piece.size() > 4) return false;
    int value = 0;
    for (char c : piece) {
      int h = HexValue(c);
      if (h < 0) return false;
      value = value * 16 + h;
    }
    out[group * 2] = static_cast<uint8_t>(value >> 8);
    out[group * 2 + 1] = static_cast<uint8_t>(value);
    ++group;
    i += piece.size();
    if (i == s.size()) break;
    // s[i] == ':'
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = group;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (ellipsis < 0) return group == 8;
  if (group == 8) return false;  // "::" must stand for at least one group
  // For "2001:db8::1" group is 3 and ellipsis is 2, so tail is 1 and shift is 5: the group at
  // index 2 moves to index 7, leaving zeros between.
  int tail = group - ellipsis;
  int shift = 8 - group;
  // Goes from the last group back, because source and target ranges may overlap and a forward pass
  // would overwrite groups not yet moved.
  for (int k = tail - 1; k >= 0; --k) {
    int from = (ellipsis + k) * 2, to = (ellipsis + k + shift) * 2;
    out[to] = out[from];
    out[to + 1] = out[from + 1];
    out[from] = 0;
    out[from + 1] = 0;
  }
  return true;
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    if (b[i] >= 100) out += static_cast<char>('0' + b[i] / 100);
    // The tens digit is taken modulo 10 so that 105 gives '0' here and prints in full; 7 skips
    // both upper digits.
    if (b[i] >= 10) out += static_cast<char>('0' + b[i] / 10 % 10);
    out += static_cast<char>('0' + b[i] % 10);
  }
}

}  // namespace

Result<IP> IP::Parse(std::string_view text) {
  IP ip;
  if (text.find(':') != std::string_view::npos) {
    if (!ParseV6(text, ip.bytes_)) return ErrParseIP;
    ip.family_ = Family::kV6;
    return ip;
  }
  uint8_t v4[4];
  if (!ParseV4(text, v4)) return ErrParseIP;
  return V4(v4[0], v4[1], v4[2], v4[3]);
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.family_ = Family::kV4;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  IP ip;
  ip.family_ = Family::kV6;
  ip.bytes_ = bytes;
  return ip;
}

IP IP::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return V6(b);
  }
  return IP();
}

bool IP::Is4In6() const {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

// No address gives sixteen zero bytes, the same as "::", so a caller that must tell them apart
// checks IsValid first.
std::array<uint8_t, 16> IP::As16() const {
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> out{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  return out;
}

// The span points into this object and must not outlive it. Its length follows the family, which
// hides the unused bytes of an IPv4 address.
std::span<const uint8_t> IP::Bytes() const {
  return std::span<const uint8_t>(bytes_.data(), static_cast<size_t>(BitLen() / 8));
}

int IP::BitLen() const {
  switch (family_) {
    case Family::kV4:
      return 32;
    case Family::kV6:
      return 128;
    case Family::kNone:
      break;
  }
  return 0;
}

bool IP::IsLoopback() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.bytes_[0] == 127;
  if (ip.Is6()) {
    for (int i = 0; i < 15; ++i)
      if (ip.bytes_[i] != 0) return false;
    return ip.bytes_[15] == 1;
  }
  return false;
}

bool IP::IsPrivate() const {
  IP ip = Unmap();
  if (ip.Is4()) {
    const auto& b = ip.bytes_;
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match and 172.32
    // does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (ip.Is6()) return (ip.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IP::IsUnspecified() const {
  IP ip = Unmap();
  // No address has an empty span, for which all_of would return true.
  if (!ip.IsValid()) return false;
  auto b = ip.Bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

std::string IP::String() const {
  std::string out;
  if (Is4()) {
    AppendV4(out, bytes_.data());
    return out;
  }
  if (!Is6()) return "invalid IP";
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of two or more zero groups, the first one on a tie.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step: for 2001:db8::1 the run starts at 2 with
      // length 5, so i becomes 6 and then 7.
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", groups[i]);
  }
  return out;
}

std::strong_ordering IP::operator<=>(const IP& other) const {
  // The lengths 0, 32 and 128 put no address first, then IPv4, then IPv6. Within a family all
  // sixteen bytes can be compared, as the unused ones are zero.
  if (auto c = BitLen() <=> other.BitLen(); c != 0) return c;
  int n = std::memcmp(bytes_.data(), other.bytes_.data(), bytes_.size());
  return n <=> 0;
}

namespace {

IP Mask(const IP& ip, int bits) {
  auto b = ip.Bytes();
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < b.size(); ++i) {
    // The number of network bits that fall in byte i. With 12 bits, byte 0 keeps 8, byte 1 keeps 4
    // (mask 0xf0) and the rest keep none.
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    out[i] = b[i] & mask;
  }
  return IP::FromBytes(std::span<const uint8_t>(out.data(), b.size()));
}

// The IPv4 form of an IPv4-mapped network of 96 bits or more; any other network unchanged.
std::pair<IP, int> UnmapNetwork(const IP& ip, int bits) {
  if (ip.Is4In6() && bits >= 96) return {ip.Unmap(), bits - 96};
  return {ip, bits};
}

}  // namespace

Result<CIDR> CIDR::Parse(std::string_view text) {
  auto fail = [&] { return Errorf("invalid CIDR address: %s", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return fail();
  std::string_view digits = text.substr(slash + 1);
  // Three digits are enough for 128 and keep the number far from overflow.
  if (digits.empty() || digits.size() > 3) return fail();
  int bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // from_chars stops at the first character it cannot use, so the end check refuses "8x". It also
  // reads a minus sign, hence the test for a negative value.
  if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > ip->BitLen()) return fail();
  CIDR c;
  c.ip_ = Mask(*ip, bits);
  c.bits_ = bits;
  return c;
}

Result<CIDR> CIDR::FromIP(const IP& ip, int bits) {
  if (!ip.IsValid() || bits < 0 || bits > ip.BitLen())
    return Errorf("invalid CIDR address: %s/%d", ip.String(), bits);
  CIDR c;
  c.ip_ = Mask(ip, bits);
  c.bits_ = bits;
  return c;
}

bool CIDR::Contains(const IP& ip) const {
  if (!IsValid() || !ip.IsValid()) return false;
  auto [net, bits] = UnmapNetwork(ip_, bits_);
  IP addr = ip.Unmap();
  if (addr.BitLen() != net.BitLen()) return false;
  // ip_ already has its host bits cleared, so masking the address alone is enough for the
  // comparison.
  return Mask(addr, bits) == net;
}

std::string CIDR::String() const {
  if (!IsValid()) return "invalid CIDR";
  return Sprintf("%s/%d", ip_.String(), bits_);
}

}  // namespace brinmor::platform::net
