#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/net/ip.h"

namespace brinmor::platform::proxyproto {

using net::Bytes;

// Outcomes of Parse besides a header. ErrNeedMore: the bytes so far are the start of a header
// (or of a signature); read more and parse again. ErrNotProxyHeader: the bytes do not begin
// with a PROXY header. Every malformed header fails with an error that wraps
// ErrMalformedHeader and names the fault.
inline constexpr Sentinel ErrNeedMore{"proxyproto: need more bytes"};
inline constexpr Sentinel ErrNotProxyHeader{"proxyproto: not a PROXY protocol header"};
inline constexpr Sentinel ErrMalformedHeader{"proxyproto: malformed PROXY protocol header"};

// The longest version 1 line, "\r\n" included.
inline constexpr size_t kMaxV1Length = 107;
// The fixed part of a version 2 header: signature, version and command, family, length.
inline constexpr size_t kV2FixedLength = 16;
inline constexpr size_t kMaxV2Length = kV2FixedLength + 65535;

enum class Command : uint8_t {
  kLocal = 0x0,  // the connection was made by the proxy itself (health checks): use its addresses
  kProxy = 0x1,  // the connection is relayed for the source in the header
};

// The address family (high nibble) and transport (low nibble) byte of version 2.
enum class TransportProtocol : uint8_t {
  kUnspec = 0x00,
  kTCP4 = 0x11,
  kUDP4 = 0x12,
  kTCP6 = 0x21,
  kUDP6 = 0x22,
  kUnixStream = 0x31,
  kUnixDatagram = 0x32,
};

// "TCP4", "TCP6", "UDP4", "UDP6", "UNIX_STREAM", "UNIX_DGRAM", "UNSPEC".
std::string_view TransportName(TransportProtocol t);
bool IsIPv4(TransportProtocol t);
bool IsIPv6(TransportProtocol t);
bool IsUnix(TransportProtocol t);

// TLV types of version 2.
inline constexpr uint8_t kTypeALPN = 0x01;
inline constexpr uint8_t kTypeAuthority = 0x02;
inline constexpr uint8_t kTypeCRC32C = 0x03;
inline constexpr uint8_t kTypeNoop = 0x04;
inline constexpr uint8_t kTypeUniqueID = 0x05;
inline constexpr uint8_t kTypeSSL = 0x20;
inline constexpr uint8_t kTypeNetNS = 0x30;
// The range left to applications.
inline constexpr uint8_t kTypeMinCustom = 0xE0;
inline constexpr uint8_t kTypeMaxCustom = 0xEF;
// Sub-TLVs of the SSL TLV.
inline constexpr uint8_t kSubTypeSSLVersion = 0x21;
inline constexpr uint8_t kSubTypeSSLCN = 0x22;
inline constexpr uint8_t kSubTypeSSLCipher = 0x23;
inline constexpr uint8_t kSubTypeSSLSigAlg = 0x24;
inline constexpr uint8_t kSubTypeSSLKeyAlg = 0x25;
// Bits of SSLInfo::Client.
inline constexpr uint8_t kClientSSL = 0x01;
inline constexpr uint8_t kClientCertConn = 0x02;
inline constexpr uint8_t kClientCertSess = 0x04;

// The longest UNIQUE_ID value.
inline constexpr size_t kMaxUniqueIDLength = 128;

struct TLV {
  uint8_t Type = 0;  // a kType constant, or one of the custom range
  std::vector<uint8_t> Value;  // the raw value, at most 65535 bytes

  std::string_view Text() const { return net::AsText(Value); }
  bool operator==(const TLV&) const = default;
};

// Splits TLV bytes into records (type, 16-bit big-endian length, value), in order. A record
// that runs past the end fails with "TLV of type 0x%02x runs past the end".
Result<std::vector<TLV>> ParseTLVs(Bytes data);
// Appends the records; a value longer than 65535 bytes fails.
Status AppendTLVs(std::vector<uint8_t>& out, const std::vector<TLV>& tlvs);

// The value of the SSL TLV: how the client reached the proxy over TLS.
struct SSLInfo {
  uint8_t Client = 0;   // kClientSSL, kClientCertConn, kClientCertSess
  uint32_t Verify = 0;  // zero when the client's certificate was verified
  std::vector<TLV> Tlvs;  // the sub-TLVs (kSubTypeSSL...), in order

  const TLV* Find(uint8_t type) const;
  // The sub-TLVs as text, when present.
  std::optional<std::string_view> Version() const;
  std::optional<std::string_view> CN() const;
  std::optional<std::string_view> Cipher() const;
  std::optional<std::string_view> SigAlg() const;
  std::optional<std::string_view> KeyAlg() const;

  static Result<SSLInfo> Decode(Bytes value);
  Result<std::vector<uint8_t>> Encode() const;
  bool operator==(const SSLInfo&) const = default;
};

// One end of the relayed connection: an IP address and port (TCP, UDP) or a socket path (Unix).
struct Endpoint {
  net::IP Ip;  // TCP and UDP only; empty for Unix
  uint16_t Port = 0;  // TCP and UDP only
  std::string Path;  // at most 108 bytes

  bool operator==(const Endpoint&) const = default;
};

// A PROXY protocol header of version 1 (text) or 2 (binary). Version 1 carries TCP over IPv4
// or IPv6 addresses, or none ("UNKNOWN", read back as command kProxy with kUnspec); it has no
// command and no TLVs.
struct Header {
  uint8_t Version = 2;  // 1 or 2
  proxyproto::Command Command = Command::kProxy;  // version 2 only; version 1 reads as kProxy
  // says which members of the endpoints count; kUnspec: none
  TransportProtocol Transport = TransportProtocol::kUnspec;
  Endpoint Source;  // the client, as the proxy saw it
  Endpoint Destination;  // the address the client reached: the proxy's own
  std::vector<TLV> Tlvs;  // version 2 only, in the order of the header

  // The header's bytes. A CRC32C TLV present in Tlvs (AddCRC32C) gets the checksum of the
  // whole header whatever value it holds. Fails for a header that its version cannot carry.
  Result<std::vector<uint8_t>> Format() const;
  Status AppendTo(std::vector<uint8_t>& out) const;

  // Whether the header names the connection's addresses (command kProxy, a known family);
  // otherwise the connection's own addresses stand.
  bool HasAddresses() const;
  // The addresses as a connection reports them ("tcp" "203.0.113.9:4711", "[2001:db8::1]:80",
  // "udp", "unix" "/run/x.sock", "unixgram"); none unless HasAddresses.
  std::optional<net::Addr> SourceAddr() const;
  std::optional<net::Addr> DestinationAddr() const;

  // The first TLV of a type, or null.
  const TLV* Find(uint8_t type) const;
  std::optional<std::string_view> ALPN() const;
  std::optional<std::string_view> Authority() const;
  std::optional<Bytes> UniqueID() const;
  std::optional<std::string_view> NetNS() const;
  // The SSL TLV decoded; none when absent, an error when its bytes are malformed.
  Result<std::optional<SSLInfo>> SSL() const;

  void Add(uint8_t type, Bytes value);
  void Add(uint8_t type, std::string_view value);
  // Asks Format to add a checksum.
  void AddCRC32C();
  Status AddSSL(const SSLInfo& ssl);

  bool operator==(const Header&) const = default;
};

struct Parsed {
  proxyproto::Header Header;  // as parsed, with any CRC32C TLV already checked
  size_t Size = 0;  // the bytes the header takes at the start of the data
};

// Parses a header at the start of data. A version 2 header with a CRC32C TLV is checked
// against it. Fails with ErrNeedMore, ErrNotProxyHeader, or a malformed-header error.
Result<Parsed> Parse(Bytes data);

// True when data begins with a whole signature ("PROXY " or the twelve bytes of version 2):
// the bytes are a PROXY header, complete or not.
bool HasSignature(Bytes data);

}  // namespace brinmor::platform::proxyproto
