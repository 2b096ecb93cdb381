/*
 * Reads and writes PROXY protocol headers. Parse picks the version by signature and hands the
 * bytes to ParseV1 or ParseV2, which ask for more, fail, or return the header with its size.
 * Writing goes from Header::AppendTo to AppendV1 or AppendV2, and a failed write is cut off again.
 * TLVs stay raw type and value records in both directions, and the getters interpret them on
 * demand. The checksum spans the whole version 2 header, so it is verified or filled in once all
 * other bytes are there.
 */
#include "platform/proxyproto/header.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "platform/proxyproto/crc32c.h"

namespace brinmor::platform::proxyproto {
namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kUnixPathLength = 108;

Error Malformed(std::string reason) { return Errorf("%w: %s", ErrMalformedHeader, reason); }

// Compares only as many bytes as both sides have, so a short read that agrees so far also matches:
// "PRO" matches "PROXY ". A caller that needs the whole signature must check the size itself.
bool PrefixMatches(Bytes data, Bytes signature) {
  size_t n = std::min(data.size(), signature.size());
  return std::equal(data.begin(), data.begin() + n, signature.begin());
}

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Load32(const uint8_t* p) {
  // Each byte is widened before the shift; as a promoted int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// IPv4 takes 4 + 4 + 2 + 2 = 12 bytes, IPv6 16 + 16 + 2 + 2 = 36, and Unix two paths of 108, 216
// in all. kUnspec has no address block, so its TLVs start right after the fixed part.
size_t AddressLength(TransportProtocol t) {
  if (IsIPv4(t)) return 12;
  if (IsIPv6(t)) return 36;
  if (IsUnix(t)) return 2 * kUnixPathLength;
  return 0;
}

// The enum has a fixed underlying type, so any byte may be cast to it, and one without an
// enumerator falls out of the switch. ParseV2 and AppendV2 ask here first because IsIPv4, IsIPv6
// and IsUnix look at the high nibble alone: 0x1F would pass as IPv4.
bool KnownTransport(uint8_t b) {
  switch (static_cast<TransportProtocol>(b)) {
    case TransportProtocol::kUnspec:
    case TransportProtocol::kTCP4:
    case TransportProtocol::kUDP4:
    case TransportProtocol::kTCP6:
    case TransportProtocol::kUDP6:
    case TransportProtocol::kUnixStream:
    case TransportProtocol::kUnixDatagram:
      return true;
  }
  return false;
}

// The view points into the TLV's own bytes, so it must not outlive the TLV or a change to the
// vector that holds it.
std::optional<std::string_view> TextOf(const TLV* tlv) {
  if (tlv == nullptr) return std::nullopt;
  return tlv->Text();
}

// A decimal port as version 1 writes it: no sign, no leading zero.
std::optional<uint16_t> ParsePort(std::string_view s) {
  // At most five digits keep v at or below 99999, so it cannot overflow: "70000" gets through the
  // loop and fails the range check after it. "0" is accepted, "080" is not.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Result<Parsed> ParseV1(Bytes data) {
  // The search covers 107 bytes, so a newline further on counts as missing. Without one, 60 bytes
  // give ErrNeedMore but 107 or more are refused, which bounds what a caller gathers for a line
  // that does not end.
  std::string_view text = net::AsText(data.first(std::min(data.size(), kMaxV1Length)));
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    if (data.size() >= kMaxV1Length) return Malformed("version 1 line longer than 107 bytes");
    return ErrNeedMore;
  }
  if (nl == 0 || text[nl - 1] != '\r') return Malformed("version 1 line not ended by CRLF");
  std::string_view line = text.substr(0, nl - 1);
  // Only the CR before the newline has been cut off; another one would otherwise pass unseen in
  // the ignored tail of an UNKNOWN line.
  if (line.find('\r') != std::string_view::npos) return Malformed("version 1 line not ended by CRLF");

  // Splits at each single space, so a doubled or trailing space yields an empty field. In an
  // otherwise complete TCP line that makes seven fields instead of six, and the line is refused.
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t sp = line.find(' ', start);
    fields.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  Parsed out;
  out.Size = nl + 1;
  out.Header.Version = 1;
  out.Header.Command = Command::kProxy;
  // Anything after UNKNOWN is ignored, yet Size still counts the line up to its newline.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") {
    out.Header.Transport = TransportProtocol::kUnspec;
    return out;
  }
  if (fields.size() < 2 || (fields[1] != "TCP4" && fields[1] != "TCP6"))
    return Malformed(Sprintf("unknown version 1 protocol %q", fields.size() < 2 ? "" : fields[1]));
  bool v4 = fields[1] == "TCP4";
  if (fields.size() != 6) return Malformed("version 1 line needs two addresses and two ports");
  auto src = net::IP::Parse(fields[2]);
  auto dst = net::IP::Parse(fields[3]);
  if (!src || !dst || src->Is4() != v4 || dst->Is4() != v4)
    return Malformed(Sprintf("invalid %s address in version 1 line", fields[1]));
  auto sport = ParsePort(fields[4]);
  auto dport = ParsePort(fields[5]);
  if (!sport || !dport) return Malformed("invalid port in version 1 line");
  out.Header.Transport = v4 ? TransportProtocol::kTCP4 : TransportProtocol::kTCP6;
  out.Header.Source = Endpoint{*src, *sport, {}};
  out.Header.Destination = Endpoint{*dst, *dport, {}};
  return out;
}

// Walks TLV records; visit(type, value offset, value length). Fails on a record that runs past
// the end.
template <class F>
Status WalkTLVs(Bytes data, F&& visit) {
  // i stays at or below data.size(), so the subtractions below cannot wrap. For 04 00 02 AA BB the
  // visit gets type 4, offset 3 and length 2, and i ends at 5. An empty value is valid and is
  // visited too. Records before a broken one have already been visited when the walk fails.
  size_t i = 0;
  while (i < data.size()) {
    uint8_t type = data[i];
    if (data.size() - i < 3) return Errorf("TLV of type 0x%02x runs past the end", type);
    size_t len = Load16(&data[i + 1]);
    if (data.size() - i - 3 < len) return Errorf("TLV of type 0x%02x runs past the end", type);
    visit(type, i + 3, len);
    i += 3 + len;
  }
  return Ok();
}

// Trims zeros from the end instead of stopping at the first one, so a path that begins with a zero
// byte, as Linux abstract socket names do, keeps its content. A path that fills all 108 bytes has
// no terminator.
std::string UnixPath(const uint8_t* p) {
  size_t n = kUnixPathLength;
  while (n > 0 && p[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Relies on Parse having matched the signature and seen 16 bytes. Version, command and family are
// judged before the length, so a bad value fails at once instead of waiting for the rest.
Result<Parsed> ParseV2(Bytes data) {
  uint8_t version = data[12] >> 4;
  if (version != 2) return Malformed(Sprintf("unsupported version %d", version));
  uint8_t command = data[12] & 0x0F;
  if (command > 1) return Malformed(Sprintf("unknown command %d", command));
  if (!KnownTransport(data[13]))
    return Malformed(Sprintf("unknown address family and transport 0x%02x", data[13]));
  auto transport = static_cast<TransportProtocol>(data[13]);
  size_t length = Load16(&data[14]);
  // The length excludes the 16 fixed bytes, so a header can take up to 16 + 65535 = 65551 bytes.
  size_t total = kV2FixedLength + length;
  if (data.size() < total) return ErrNeedMore;
  size_t addr_len = AddressLength(transport);
  if (length < addr_len)
    return Malformed(Sprintf("length %d too short for %s addresses", length, TransportName(transport)));

  Parsed out;
  out.Size = total;
  Header& h = out.Header;
  h.Version = 2;
  h.Command = static_cast<Command>(command);
  h.Transport = transport;
  // Both addresses come first, then both ports: for IPv4 at 0, 4, 8 and 10, for IPv6 at 0, 16, 32
  // and 34. They are read for kLocal as well, though HasAddresses then reports none.
  const uint8_t* a = data.data() + kV2FixedLength;
  if (IsIPv4(transport)) {
    h.Source = Endpoint{net::IP::FromBytes({a, 4}), Load16(a + 8), {}};
    h.Destination = Endpoint{net::IP::FromBytes({a + 4, 4}), Load16(a + 10), {}};
  } else if (IsIPv6(transport)) {
    h.Source = Endpoint{net::IP::FromBytes({a, 16}), Load16(a + 32), {}};
    h.Destination = Endpoint{net::IP::FromBytes({a + 16, 16}), Load16(a + 34), {}};
  } else if (IsUnix(transport)) {
    h.Source.Path = UnixPath(a);
    h.Destination.Path = UnixPath(a + kUnixPathLength);
  }

  size_t tlv_start = kV2FixedLength + addr_len;
  Bytes tlv_bytes = data.subspan(tlv_start, total - tlv_start);
  std::vector<size_t> crc_offsets;
  Status walked = WalkTLVs(tlv_bytes, [&](uint8_t type, size_t off, size_t len) {
    h.Tlvs.push_back(TLV{type, std::vector<uint8_t>(tlv_bytes.begin() + off, tlv_bytes.begin() + off + len)});
    // Offsets are kept relative to data, not to the TLV bytes. Zero marks a value of the wrong
    // length; it cannot be a real offset, since TLVs start at 16 or later.
    if (type == kTypeCRC32C) crc_offsets.push_back(len == 4 ? tlv_start + off : 0);
  });
  // Wrapping the text again makes the failure match ErrMalformedHeader, which the walk's own error
  // does not name.
  if (!walked) return Malformed(walked.error().Message());
  for (size_t off : crc_offsets) {
    if (off == 0) return Malformed("CRC32C TLV must hold 4 bytes");
    static constexpr uint8_t kZeros[4] = {};
    // The sum is taken as if the stored checksum were zero, in three chained pieces, which avoids
    // copying the data. In a TCP4 header whose only TLV is the checksum, off is 28 + 3 = 31 and
    // total 35: bytes 0 to 30, four zeros, then an empty rest. Bytes after total belong to the
    // connection and stay out.
    uint32_t crc = Crc32c(data.first(off));
    crc = Crc32c(Bytes(kZeros, 4), crc);
    crc = Crc32c(data.subspan(off + 4, total - off - 4), crc);
    if (crc != Load32(&data[off])) return Malformed("CRC32C checksum mismatch");
  }
  return out;
}

// A missing address is written as zeros when it is not required, which keeps the block at its
// fixed size so that the ports and TLVs stay in place.
Status AppendIP(std::vector<uint8_t>& out, const net::IP& ip, bool v4, bool required, std::string_view which) {
  if (!ip.IsValid()) {
    if (required) return Errorf("proxyproto: %s address missing", which);
    out.insert(out.end(), v4 ? 4 : 16, 0);
    return Ok();
  }
  if (v4) {
    // Unmap lets an IPv4 address held in IPv6-mapped form go into a 4-byte field.
    net::IP plain = ip.Unmap();
    if (!plain.Is4()) return Errorf("proxyproto: %s address %v is not an IPv4 address", which, ip);
    auto b = plain.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  return Ok();
}

// Pads to the full 108 bytes, which UnixPath trims again. An empty path is not an error here,
// whatever the command.
Status AppendUnixPath(std::vector<uint8_t>& out, const std::string& path, std::string_view which) {
  if (path.size() > kUnixPathLength)
    return Errorf("proxyproto: %s path longer than %d bytes", which, kUnixPathLength);
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), kUnixPathLength - path.size(), 0);
  return Ok();
}

Status AppendV1(const Header& h, std::vector<uint8_t>& out) {
  if (!h.Tlvs.empty()) return Error("proxyproto: a version 1 header cannot carry TLVs");
  std::string line;
  // Version 1 cannot express kLocal, so such a header is written as UNKNOWN and its endpoints are
  // dropped.
  if (h.Command == Command::kLocal || h.Transport == TransportProtocol::kUnspec) {
    line = "PROXY UNKNOWN\r\n";
  } else if (h.Transport == TransportProtocol::kTCP4 || h.Transport == TransportProtocol::kTCP6) {
    bool v4 = h.Transport == TransportProtocol::kTCP4;
    std::string ips[2];
    const Endpoint* ends[2] = {&h.Source, &h.Destination};
    const char* names[2] = {"source", "destination"};
    for (int i = 0; i < 2; ++i) {
      const net::IP& ip = ends[i]->Ip;
      if (!ip.IsValid()) return Errorf("proxyproto: %s address missing", names[i]);
      if (v4) {
        if (!ip.Unmap().Is4())
          return Errorf("proxyproto: %s address %v is not an IPv4 address", names[i], ip);
        ips[i] = ip.Unmap().String();
      } else {
        // Goes through the 16-byte form so that a TCP6 line is written from an IPv6 value however
        // the endpoint holds its address.
        ips[i] = net::IP::V6(ip.As16()).String();
      }
    }
    line = Sprintf("PROXY %s %s %s %d %d\r\n", TransportName(h.Transport), ips[0], ips[1], h.Source.Port,
                   h.Destination.Port);
  } else {
    return Errorf("proxyproto: a version 1 header cannot carry %s", TransportName(h.Transport));
  }
  out.insert(out.end(), line.begin(), line.end());
  return Ok();
}

Status AppendV2(const Header& h, std::vector<uint8_t>& out) {
  if (h.Command != Command::kLocal && h.Command != Command::kProxy)
    return Errorf("proxyproto: unknown command %d", static_cast<int>(h.Command));
  if (!KnownTransport(static_cast<uint8_t>(h.Transport)))
    return Errorf("proxyproto: unknown transport 0x%02x", static_cast<int>(h.Transport));
  // out may already hold other bytes, so the length and checksum positions below count from start.
  size_t start = out.size();
  out.insert(out.end(), kV2Signature.begin(), kV2Signature.end());
  out.push_back(static_cast<uint8_t>(0x20 | static_cast<uint8_t>(h.Command)));
  out.push_back(static_cast<uint8_t>(h.Transport));
  // Holds the place of the length, which is known only after the addresses and TLVs are written.
  Put16(out, 0);
  // Under kLocal the receiver uses the connection's own addresses, so missing IP addresses are
  // tolerated.
  bool required = h.Command == Command::kProxy;
  if (IsIPv4(h.Transport) || IsIPv6(h.Transport)) {
    bool v4 = IsIPv4(h.Transport);
    BRINMOR_TRY(AppendIP(out, h.Source.Ip, v4, required, "source"));
    BRINMOR_TRY(AppendIP(out, h.Destination.Ip, v4, required, "destination"));
    Put16(out, h.Source.Port);
    Put16(out, h.Destination.Port);
  } else if (IsUnix(h.Transport)) {
    BRINMOR_TRY(AppendUnixPath(out, h.Source.Path, "source"));
    BRINMOR_TRY(AppendUnixPath(out, h.Destination.Path, "destination"));
  }
  // An index rather than a pointer, because later appends may reallocate out.
  std::optional<size_t> crc_at;
  for (const TLV& tlv : h.Tlvs) {
    if (tlv.Type == kTypeCRC32C) {
      // One checksum covers the header; a second one could never verify.
      if (crc_at) continue;
      // The value held in the TLV is ignored and four zeros are written, since the checksum is
      // defined over a zeroed field.
      out.push_back(kTypeCRC32C);
      Put16(out, 4);
      crc_at = out.size();
      out.insert(out.end(), 4, 0);
      continue;
    }
    if (tlv.Value.size() > 65535)
      return Errorf("proxyproto: TLV of type 0x%02x longer than 65535 bytes", tlv.Type);
    out.push_back(tlv.Type);
    Put16(out, static_cast<uint16_t>(tlv.Value.size()));
    out.insert(out.end(), tlv.Value.begin(), tlv.Value.end());
  }
  // Each TLV may fit its own length field while the sum does not. With IPv4 addresses a single TLV
  // can hold at most 65535 - 12 - 3 = 65520 bytes.
  size_t length = out.size() - start - kV2FixedLength;
  if (length > 65535) return Errorf("proxyproto: header of %d bytes is too long", out.size() - start);
  out[start + 14] = static_cast<uint8_t>(length >> 8);
  out[start + 15] = static_cast<uint8_t>(length);
  if (crc_at) {
    // Must come after the length is stored, because the sum covers those two bytes as well.
    uint32_t crc = Crc32c(Bytes(out.data() + start, out.size() - start));
    Store32(out.data() + *crc_at, crc);
  }
  return Ok();
}

}  // namespace

std::string_view TransportName(TransportProtocol t) {
  switch (t) {
    case TransportProtocol::kUnspec: return "UNSPEC";
    case TransportProtocol::kTCP4: return "TCP4";
    case TransportProtocol::kUDP4: return "UDP4";
    case TransportProtocol::kTCP6: return "TCP6";
    case TransportProtocol::kUDP6: return "UDP6";
    case TransportProtocol::kUnixStream: return "UNIX_STREAM";
    case TransportProtocol::kUnixDatagram: return "UNIX_DGRAM";
  }
  return "UNKNOWN";
}

bool IsIPv4(TransportProtocol t) { return (static_cast<uint8_t>(t) >> 4) == 1; }
bool IsIPv6(TransportProtocol t) { return (static_cast<uint8_t>(t) >> 4) == 2; }
bool IsUnix(TransportProtocol t) { return (static_cast<uint8_t>(t) >> 4) == 3; }

Result<std::vector<TLV>> ParseTLVs(Bytes data) {
  std::vector<TLV> tlvs;
  BRINMOR_TRY(WalkTLVs(data, [&](uint8_t type, size_t off, size_t len) {
    tlvs.push_back(TLV{type, std::vector<uint8_t>(data.begin() + off, data.begin() + off + len)});
  }));
  return tlvs;
}

Status AppendTLVs(std::vector<uint8_t>& out, const std::vector<TLV>& tlvs) {
  // Checks all sizes before writing, so a failure leaves out untouched.
  for (const TLV& tlv : tlvs) {
    if (tlv.Value.size() > 65535)
      return Errorf("proxyproto: TLV of type 0x%02x longer than 65535 bytes", tlv.Type);
  }
  for (const TLV& tlv : tlvs) {
    out.push_back(tlv.Type);
    Put16(out, static_cast<uint16_t>(tlv.Value.size()));
    out.insert(out.end(), tlv.Value.begin(), tlv.Value.end());
  }
  return Ok();
}

// Returns the first match in a vector, so the pointer is lost when Tlvs is changed.
const TLV* SSLInfo::Find(uint8_t type) const {
  for (const TLV& t : Tlvs)
    if (t.Type == type) return &t;
  return nullptr;
}
std::optional<std::string_view> SSLInfo::Version() const { return TextOf(Find(kSubTypeSSLVersion)); }
std::optional<std::string_view> SSLInfo::CN() const { return TextOf(Find(kSubTypeSSLCN)); }
std::optional<std::string_view> SSLInfo::Cipher() const { return TextOf(Find(kSubTypeSSLCipher)); }
std::optional<std::string_view> SSLInfo::SigAlg() const { return TextOf(Find(kSubTypeSSLSigAlg)); }
std::optional<std::string_view> SSLInfo::KeyAlg() const { return TextOf(Find(kSubTypeSSLKeyAlg)); }

Result<SSLInfo> SSLInfo::Decode(Bytes value) {
  // One byte of Client and four of Verify come before the sub-TLVs; exactly 5 bytes decode to an
  // empty list.
  if (value.size() < 5) return Errorf("proxyproto: SSL TLV of %d bytes is too short", value.size());
  SSLInfo info;
  info.Client = value[0];
  info.Verify = Load32(&value[1]);
  auto sub = ParseTLVs(value.subspan(5));
  if (!sub) return Errorf("proxyproto: SSL TLV: %w", sub.error());
  info.Tlvs = std::move(*sub);
  return info;
}

Result<std::vector<uint8_t>> SSLInfo::Encode() const {
  // Reserves the 5 fixed bytes, and the sub-TLVs are appended behind them.
  std::vector<uint8_t> out(5);
  out[0] = Client;
  Store32(&out[1], Verify);
  BRINMOR_TRY(AppendTLVs(out, Tlvs));
  return out;
}

Result<std::vector<uint8_t>> Header::Format() const {
  std::vector<uint8_t> out;
  BRINMOR_TRY(AppendTo(out));
  return out;
}

Status Header::AppendTo(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  Status st = Version == 1   ? AppendV1(*this, out)
              : Version == 2 ? AppendV2(*this, out)
                             : Status(Errorf("proxyproto: unknown version %d", Version));
  // The writers return midway on errors, so this cuts off what they added and leaves the caller's
  // earlier bytes alone.
  if (!st) out.resize(start);
  return st;
}

bool Header::HasAddresses() const {
  // The left Command is the member; before :: the lookup considers only types and namespaces, so
  // it finds the enum.
  return Command == Command::kProxy && Transport != TransportProtocol::kUnspec;
}

namespace {
std::optional<net::Addr> AddrOf(const Header& h, const Endpoint& e) {
  if (!h.HasAddresses()) return std::nullopt;
  switch (h.Transport) {
    case TransportProtocol::kTCP4:
    case TransportProtocol::kTCP6:
      return net::Addr{"tcp", net::JoinHostPort(e.Ip.String(), std::to_string(e.Port))};
    case TransportProtocol::kUDP4:
    case TransportProtocol::kUDP6:
      return net::Addr{"udp", net::JoinHostPort(e.Ip.String(), std::to_string(e.Port))};
    case TransportProtocol::kUnixStream:
      return net::Addr{"unix", e.Path};
    case TransportProtocol::kUnixDatagram:
      return net::Addr{"unixgram", e.Path};
    // Already excluded by HasAddresses; listed so that the switch names each enumerator.
    case TransportProtocol::kUnspec:
      break;
  }
  return std::nullopt;
}
}  // namespace

std::optional<net::Addr> Header::SourceAddr() const { return AddrOf(*this, Source); }
std::optional<net::Addr> Header::DestinationAddr() const { return AddrOf(*this, Destination); }

const TLV* Header::Find(uint8_t type) const {
  for (const TLV& t : Tlvs)
    if (t.Type == type) return &t;
  return nullptr;
}
std::optional<std::string_view> Header::ALPN() const { return TextOf(Find(kTypeALPN)); }
std::optional<std::string_view> Header::Authority() const { return TextOf(Find(kTypeAuthority)); }
std::optional<std::string_view> Header::NetNS() const { return TextOf(Find(kTypeNetNS)); }
// Returned as bytes, not text, and still owned by the TLV. An empty value is present, unlike a
// missing one.
std::optional<Bytes> Header::UniqueID() const {
  const TLV* t = Find(kTypeUniqueID);
  if (t == nullptr) return std::nullopt;
  return Bytes(t->Value);
}

// Callers have three outcomes to tell apart: an error, an empty optional when there is no such
// TLV, and the decoded value. That value holds copies, so it does not depend on this header.
Result<std::optional<SSLInfo>> Header::SSL() const {
  const TLV* t = Find(kTypeSSL);
  if (t == nullptr) return std::optional<SSLInfo>();
  BRINMOR_TRY_ASSIGN(SSLInfo info, SSLInfo::Decode(t->Value));
  return std::optional<SSLInfo>(std::move(info));
}

// Copies the value and checks neither its size nor Version; both are left to AppendTo.
void Header::Add(uint8_t type, Bytes value) {
  Tlvs.push_back(TLV{type, std::vector<uint8_t>(value.begin(), value.end())});
}
void Header::Add(uint8_t type, std::string_view value) { Add(type, net::AsBytes(value)); }
// The zeros are only a placeholder for AppendV2 to replace. Calling this twice still writes one
// checksum.
void Header::AddCRC32C() { Tlvs.push_back(TLV{kTypeCRC32C, std::vector<uint8_t>(4, 0)}); }
Status Header::AddSSL(const SSLInfo& ssl) {
  BRINMOR_TRY_ASSIGN(auto value, ssl.Encode());
  Tlvs.push_back(TLV{kTypeSSL, std::move(value)});
  return Ok();
}

Result<Parsed> Parse(Bytes data) {
  if (data.empty()) return ErrNeedMore;
  // The signatures differ in their first byte, 'P' against 0x0D, so with data present at most one
  // can match. A partial match leads to ErrNeedMore, which lets a caller parse again after each
  // read.
  bool v1 = PrefixMatches(data, net::AsBytes(kV1Signature));
  bool v2 = PrefixMatches(data, kV2Signature);
  if (!v1 && !v2) return ErrNotProxyHeader;
  if (v1) {
    if (data.size() < kV1Signature.size()) return ErrNeedMore;
    return ParseV1(data);
  }
  if (data.size() < kV2FixedLength) return ErrNeedMore;
  return ParseV2(data);
}

// The size checks rule out the partial matches that PrefixMatches accepts, so "PROX" gives false
// here although Parse asks for more bytes.
bool HasSignature(Bytes data) {
  return (data.size() >= kV1Signature.size() && PrefixMatches(data, net::AsBytes(kV1Signature))) ||
         (data.size() >= kV2Signature.size() && PrefixMatches(data, kV2Signature));
}

}  // namespace brinmor::platform::proxyproto
