/*
 * Pins down the PROXY header codec from both directions: what Format writes, what Parse reads
 * back, and which inputs either refuses, down to the error text. Small builders such as Cat, Text
 * and TCP4Header make headers and raw bytes, and tables of named cases feed them to the codec
 * under SCOPED_TRACE. The tests keep three refusals of Parse apart: the bytes are no PROXY header,
 * more bytes are needed, or the header is malformed. Each test builds its own values, so they can
 * run in any order.
 */
#include "platform/proxyproto/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxyproto/crc32c.h"

namespace brinmor::platform::proxyproto {
namespace BRINMOR_UNITY_ID {

using Buf = std::vector<uint8_t>;

// Opens each version 2 header. Four more bytes follow it: version and command, family and
// transport, and a two-byte length of what comes after, so addresses begin at offset 16.
const Buf kV2Sig = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// EXPECT_TRUE is used because ASSERT_TRUE returns without a value and so cannot stand in a
// function that returns one. A literal that does not parse is reported with its text, and the
// default address lets the test go on instead of reading an empty optional.
net::IP IP(std::string_view text) {
  auto ip = net::IP::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(net::IP());
}

Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf Text(std::string_view s) { return Buf(s.begin(), s.end()); }

// Returned by value, so a test may change its copy freely. Both ports have two different bytes
// (12345 is 0x3039, 54321 is 0xD431), so a swapped byte order shows.
Header TCP4Header() {
  Header h;
  h.Version = 2;
  h.Command = Command::kProxy;
  h.Transport = TransportProtocol::kTCP4;
  h.Source = {IP("127.0.0.1"), 12345, {}};
  h.Destination = {IP("192.0.2.1"), 54321, {}};
  return h;
}

TEST(HeaderTest, FormatsKnownBytes) {
  auto v2 = TCP4Header().Format();
  ASSERT_TRUE(v2.has_value());
  // 0x21 is version 2 in the high half and the PROXY command in the low one, 0x11 is TCP4, and
  // 0x000C counts the 12 bytes that follow: 4 + 4 for the addresses, 2 + 2 for the ports, high
  // byte first.
  EXPECT_EQ(*v2, Cat({kV2Sig, {0x21, 0x11, 0x00, 0x0C, 127, 0, 0, 1, 192, 0, 2, 1, 0x30, 0x39, 0xD4, 0x31}}));

  Header v1 = TCP4Header();
  v1.Version = 1;
  auto line = v1.Format();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(net::AsText(*line), "PROXY TCP4 127.0.0.1 192.0.2.1 12345 54321\r\n");

  Header v1_6;
  v1_6.Version = 1;
  v1_6.Transport = TransportProtocol::kTCP6;
  v1_6.Source = {IP("2001:db8::1"), 1, {}};
  v1_6.Destination = {IP("::1"), 443, {}};
  EXPECT_EQ(net::AsText(*v1_6.Format()), "PROXY TCP6 2001:db8::1 ::1 1 443\r\n");

  // Version 1 has no word for the LOCAL command, so the header is written as UNKNOWN, with no
  // addresses.
  Header local;
  local.Version = 1;
  local.Command = Command::kLocal;
  EXPECT_EQ(net::AsText(*local.Format()), "PROXY UNKNOWN\r\n");
}

TEST(HeaderTest, RoundTrips) {
  struct Case {
    const char* Name;
    // The type is qualified because the member has the same name, which hides the type inside the
    // struct.
    proxyproto::Header Header;
  };
  std::vector<Case> cases;
  {
    Header h = TCP4Header();
    h.Version = 1;
    cases.push_back({"v1 TCP4", h});
  }
  {
    Header h;
    h.Version = 1;
    h.Transport = TransportProtocol::kTCP6;
    h.Source = {IP("2001:db8::7"), 65535, {}};
    h.Destination = {IP("::ffff:192.0.2.1"), 0, {}};
    cases.push_back({"v1 TCP6 with a mapped address", h});
  }
  {
    Header h;
    h.Version = 1;
    cases.push_back({"v1 UNKNOWN", h});
  }
  {
    Header h = TCP4Header();
    h.Add(kTypeALPN, "h2");
    h.Add(kTypeAuthority, "example.test");
    // The length is given because the value starts with a zero byte: a view made from the literal
    // alone would stop there and be empty.
    h.Add(kTypeUniqueID, net::AsBytes(std::string_view("\x00\x01\xff", 3)));
    h.Add(kTypeNetNS, "blue");
    h.Add(0xE1, "");
    h.Add(kTypeNoop, Buf(5, 0));
    SSLInfo ssl{kClientSSL | kClientCertConn, 0, {}};
    ssl.Tlvs.push_back(TLV{kSubTypeSSLVersion, Text("TLSv1.3")});
    ssl.Tlvs.push_back(TLV{kSubTypeSSLCN, Text("client.example")});
    ssl.Tlvs.push_back(TLV{kSubTypeSSLCipher, Text("TLS_AES_128_GCM_SHA256")});
    EXPECT_TRUE(h.AddSSL(ssl).has_value());
    // Adds a TLV with four zero bytes; Format puts the real checksum into its output while this
    // header keeps the zeros.
    h.AddCRC32C();
    cases.push_back({"v2 TCP4 with TLVs and a checksum", h});
  }
  {
    Header h;
    h.Transport = TransportProtocol::kTCP6;
    h.Source = {IP("2001:db8::1"), 443, {}};
    h.Destination = {IP("2001:db8::2"), 8443, {}};
    cases.push_back({"v2 TCP6", h});
  }
  {
    Header h;
    h.Transport = TransportProtocol::kUDP4;
    h.Source = {IP("10.0.0.1"), 53, {}};
    h.Destination = {IP("10.0.0.2"), 5353, {}};
    cases.push_back({"v2 UDP4", h});
  }
  {
    Header h;
    h.Transport = TransportProtocol::kUDP6;
    h.Source = {IP("::1"), 1, {}};
    h.Destination = {IP("::2"), 2, {}};
    cases.push_back({"v2 UDP6", h});
  }
  {
    Header h;
    h.Transport = TransportProtocol::kUnixStream;
    h.Source.Path = "/run/client.sock";
    // A path that fills its 108-byte field leaves no room for a closing zero byte, so the reader
    // must stop at the field's end.
    h.Destination.Path = std::string(108, 'x');
    cases.push_back({"v2 Unix stream, a path of the full 108 bytes", h});
  }
  {
    Header h;
    h.Transport = TransportProtocol::kUnixDatagram;
    h.Destination.Path = "/run/d";
    cases.push_back({"v2 Unix datagram, an empty source path", h});
  }
  {
    Header h;
    h.Command = Command::kLocal;
    h.Add(0xE0, "health");
    cases.push_back({"v2 LOCAL UNSPEC with a TLV", h});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bytes = c.Header.Format();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    // The data behind the header proves that Parse stops at the header's end and reports that as
    // Size.
    Buf with_data = Cat({*bytes, Text("payload")});
    auto parsed = Parse(with_data);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->Size, bytes->size());
    Header want = c.Header;
    // The version 1 line carries no command, so Parse reports kProxy whatever the header held.
    if (c.Header.Version == 1) want.Command = Command::kProxy;
    Header got = parsed->Header;
    for (TLV& t : got.Tlvs)
      if (t.Type == kTypeCRC32C) t.Value.assign(4, 0);  // AddCRC32C's placeholder
    EXPECT_EQ(got, want);
    // Every shorter prefix asks for more.
    for (size_t n = 0; n < bytes->size(); ++n) {
      // The length starts at 0, so empty input and a piece of the signature count as unfinished
      // too, not as something other than a PROXY header. A plain 28-byte TCP4 header would be
      // tried at 0 to 27 bytes.
      auto part = Parse(Bytes(bytes->data(), n));
      ASSERT_FALSE(part.has_value());
      ASSERT_TRUE(Is(part.error(), ErrNeedMore)) << n << ": " << part.error().Message();
    }
  }
}

TEST(HeaderTest, TLVHelpers) {
  Header h = TCP4Header();
  h.Add(kTypeALPN, "http/1.1");
  h.Add(kTypeAuthority, "a.example");
  h.Add(kTypeALPN, "h2");  // the first one counts
  SSLInfo ssl{kClientSSL, 7, {}};
  ssl.Tlvs.push_back(TLV{kSubTypeSSLVersion, Text("TLSv1.2")});
  ssl.Tlvs.push_back(TLV{kSubTypeSSLSigAlg, Text("SHA256")});
  ssl.Tlvs.push_back(TLV{kSubTypeSSLKeyAlg, Text("RSA2048")});
  ASSERT_TRUE(h.AddSSL(ssl).has_value());
  auto parsed = Parse(*h.Format());
  ASSERT_TRUE(parsed.has_value());
  const Header& p = parsed->Header;
  EXPECT_EQ(p.ALPN(), "http/1.1");
  EXPECT_EQ(p.Authority(), "a.example");
  EXPECT_EQ(p.NetNS(), std::nullopt);
  EXPECT_EQ(p.UniqueID(), std::nullopt);
  // Two layers: the outer result fails when the SSL TLV cannot be decoded, the inner optional
  // tells whether there was one. Both must be checked before ** is used.
  auto got = p.SSL();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, ssl);
  EXPECT_EQ((*got)->Version(), "TLSv1.2");
  EXPECT_EQ((*got)->SigAlg(), "SHA256");
  EXPECT_EQ((*got)->KeyAlg(), "RSA2048");
  EXPECT_EQ((*got)->CN(), std::nullopt);

  Header broken = TCP4Header();
  // One client byte and four more, then a nested TLV that has its type and just one of its two
  // length bytes. The outer TLV is well formed, so the failure comes from SSL().
  broken.Add(kTypeSSL, Buf{1, 0, 0, 0, 0, kSubTypeSSLCN, 0x00});
  auto bad = broken.SSL();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "proxyproto: SSL TLV: TLV of type 0x22 runs past the end");
}

TEST(HeaderTest, Addresses) {
  Header h;
  h.Transport = TransportProtocol::kTCP6;
  h.Source = {IP("2001:db8::1"), 443, {}};
  h.Destination = {IP("::1"), 80, {}};
  EXPECT_EQ(h.SourceAddr(), (net::Addr{"tcp", "[2001:db8::1]:443"}));
  EXPECT_EQ(h.DestinationAddr(), (net::Addr{"tcp", "[::1]:80"}));
  h.Command = Command::kLocal;
  EXPECT_EQ(h.SourceAddr(), std::nullopt);

  Header u = TCP4Header();
  u.Transport = TransportProtocol::kUDP4;
  EXPECT_EQ(u.SourceAddr(), (net::Addr{"udp", "127.0.0.1:12345"}));
  Header s;
  s.Transport = TransportProtocol::kUnixDatagram;
  s.Source.Path = "/run/a";
  EXPECT_EQ(s.SourceAddr(), (net::Addr{"unixgram", "/run/a"}));
  Header none;
  EXPECT_FALSE(none.HasAddresses());
}

TEST(HeaderTest, Crc32cCheckValue) {
  EXPECT_EQ(Crc32c(net::AsBytes("123456789")), 0xE3069283u);
}

// A version 2 TCP4 header with the given TLV bytes after the addresses.
Buf V2WithTLVs(const Buf& tlvs) {
  // The length is written as one byte with a fixed zero above it, so tlvs may hold at most 243
  // bytes (12 + 243 = 255). Five TLV bytes give a length of 17. Nothing checks the TLVs, which
  // lets callers pass broken ones.
  Buf h = Cat({kV2Sig, {0x21, 0x11, 0x00, static_cast<uint8_t>(12 + tlvs.size())}, {127, 0, 0, 1, 127, 0, 0, 2, 0, 1, 0, 2}});
  return Cat({h, tlvs});
}

TEST(HeaderTest, RefusesMalformedInput) {
  Header with_crc = TCP4Header();
  with_crc.AddCRC32C();
  Buf good_crc = *with_crc.Format();
  Buf bad_crc = good_crc;
  // The checksum TLV is last, so this flips a bit of the checksum itself.
  bad_crc.back() ^= 0x01;
  Buf changed_under_crc = good_crc;
  // Offset 16 is the first byte of the source address: 12 signature bytes and 4 of the fixed part
  // come before it.
  changed_under_crc[16] = 10;  // the source address, after the checksum was taken
  // The checksum covers the whole header, the TLVs after its own field too.
  Header crc_first = TCP4Header();
  crc_first.AddCRC32C();
  crc_first.Tlvs.push_back(TLV{0xE0, Text("after the checksum")});
  Buf good_crc_first = *crc_first.Format();
  Buf changed_after_crc = good_crc_first;
  changed_after_crc.back() ^= 0x01;

  struct Case {
    const char* Name;
    Buf Data;
    const Sentinel* Want;  // ErrNotProxyHeader or ErrNeedMore; else malformed with `message`
    const char* Message;
  };
  const std::string m = "proxyproto: malformed PROXY protocol header: ";
  // Mind the limits when changing a case. "PROXY TCP6 " is 11 bytes, so 96 digits make 107 with no
  // CRLF yet: too long already, not unfinished. The case with length 11 does carry 12 address
  // bytes, which shows that the length field decides and not the bytes at hand.
  const Case cases[] = {
      {"plain HTTP", Text("GET / HTTP/1.1\r\n"), &ErrNotProxyHeader, nullptr},
      {"v1 signature in lower case", Text("proxy TCP4 1.1.1.1 2.2.2.2 1 2\r\n"), &ErrNotProxyHeader, nullptr},
      {"v1 signature without its space", Text("PROXYTCP4\r\n"), &ErrNotProxyHeader, nullptr},
      {"v2 signature with one byte wrong", Cat({{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x58, 0x0A},
                                               {0x21, 0x11, 0, 0}}),
       &ErrNotProxyHeader, nullptr},
      {"truncated v1", Text("PROXY TCP4 127.0.0.1 12"), &ErrNeedMore, nullptr},
      {"truncated v2 fixed part", Cat({kV2Sig, {0x21, 0x11}}), &ErrNeedMore, nullptr},
      {"truncated v2 address block", Cat({kV2Sig, {0x21, 0x11, 0, 12, 127, 0, 0}}), &ErrNeedMore, nullptr},
      {"v2 length too short for TCP4", Cat({kV2Sig, {0x21, 0x11, 0, 4, 1, 2, 3, 4}}), nullptr,
       "length 4 too short for TCP4 addresses"},
      {"v2 length one short of the TCP4 addresses", Cat({kV2Sig, {0x21, 0x11, 0, 11}, Buf(12, 0)}), nullptr,
       "length 11 too short for TCP4 addresses"},
      {"v2 length too short for TCP6", Cat({kV2Sig, {0x21, 0x21, 0, 12}, Buf(12, 0)}), nullptr,
       "length 12 too short for TCP6 addresses"},
      {"v2 TLV past the end", V2WithTLVs({0xE0, 0x00, 0x05, 'a', 'b'}), nullptr, "TLV of type 0xe0 runs past the end"},
      {"v2 TLV cut after one length byte", V2WithTLVs({0xE1, 0x00}), nullptr, "TLV of type 0xe1 runs past the end"},
      {"unknown version 1 in the binary form", Cat({kV2Sig, {0x11, 0x11, 0, 12}, Buf(12, 0)}), nullptr,
       "unsupported version 1"},
      {"unknown version 3", Cat({kV2Sig, {0x31, 0x11, 0, 12}, Buf(12, 0)}), nullptr, "unsupported version 3"},
      {"unknown command", Cat({kV2Sig, {0x22, 0x11, 0, 12}, Buf(12, 0)}), nullptr, "unknown command 2"},
      {"unknown family", Cat({kV2Sig, {0x21, 0x41, 0, 12}, Buf(12, 0)}), nullptr,
       "unknown address family and transport 0x41"},
      {"unknown transport", Cat({kV2Sig, {0x21, 0x13, 0, 12}, Buf(12, 0)}), nullptr,
       "unknown address family and transport 0x13"},
      {"bad CRC", bad_crc, nullptr, "CRC32C checksum mismatch"},
      {"bytes changed under the CRC", changed_under_crc, nullptr, "CRC32C checksum mismatch"},
      {"bytes changed in a TLV after the CRC", changed_after_crc, nullptr, "CRC32C checksum mismatch"},
      {"CRC of 3 bytes", V2WithTLVs({kTypeCRC32C, 0, 3, 1, 2, 3}), nullptr, "CRC32C TLV must hold 4 bytes"},
      {"v1 line too long", Text("PROXY TCP6 " + std::string(100, '1')), nullptr, "version 1 line longer than 107 bytes"},
      {"v1 line of 107 bytes without its end", Text("PROXY TCP6 " + std::string(96, '1')), nullptr,
       "version 1 line longer than 107 bytes"},
      {"v1 line ended by LF alone", Text("PROXY TCP4 1.1.1.1 2.2.2.2 1 2\n"), nullptr, "version 1 line not ended by CRLF"},
      {"v1 CR inside the line", Text("PROXY TCP4 1.1.1.1\r2.2.2.2 1 2\r\n"), nullptr, "version 1 line not ended by CRLF"},
      {"v1 unknown protocol", Text("PROXY UDP4 1.1.1.1 2.2.2.2 1 2\r\n"), nullptr, "unknown version 1 protocol \"UDP4\""},
      {"v1 missing port", Text("PROXY TCP4 1.1.1.1 2.2.2.2 1\r\n"), nullptr,
       "version 1 line needs two addresses and two ports"},
      {"v1 double space", Text("PROXY TCP4 1.1.1.1  2.2.2.2 1 2\r\n"), nullptr,
       "version 1 line needs two addresses and two ports"},
      {"v1 IPv6 address under TCP4", Text("PROXY TCP4 ::1 2.2.2.2 1 2\r\n"), nullptr,
       "invalid TCP4 address in version 1 line"},
      {"v1 IPv6 destination under TCP4", Text("PROXY TCP4 1.1.1.1 ::1 1 2\r\n"), nullptr,
       "invalid TCP4 address in version 1 line"},
      {"v1 IPv4 source under TCP6", Text("PROXY TCP6 1.1.1.1 ::1 1 2\r\n"), nullptr,
       "invalid TCP6 address in version 1 line"},
      {"v1 IPv4 destination under TCP6", Text("PROXY TCP6 ::1 1.1.1.1 1 2\r\n"), nullptr,
       "invalid TCP6 address in version 1 line"},
      {"v1 destination port out of range", Text("PROXY TCP4 1.1.1.1 2.2.2.2 1 65536\r\n"), nullptr,
       "invalid port in version 1 line"},
      {"v1 bad address", Text("PROXY TCP4 1.1.1 2.2.2.2 1 2\r\n"), nullptr, "invalid TCP4 address in version 1 line"},
      {"v1 port out of range", Text("PROXY TCP4 1.1.1.1 2.2.2.2 65536 2\r\n"), nullptr,
       "invalid port in version 1 line"},
      {"v1 port with a leading zero", Text("PROXY TCP4 1.1.1.1 2.2.2.2 01 2\r\n"), nullptr,
       "invalid port in version 1 line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Parse(c.Data);
    ASSERT_FALSE(got.has_value());
    if (c.Want != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.Want)) << got.error().Message();
    } else {
      EXPECT_TRUE(Is(got.error(), ErrMalformedHeader));
      EXPECT_EQ(got.error().Message(), m + c.Message);
    }
  }
  // The same bytes unchanged are accepted, so the mismatches above come from the flipped bytes
  // alone.
  EXPECT_TRUE(Parse(good_crc).has_value());
  EXPECT_TRUE(Parse(good_crc_first).has_value());
}

TEST(HeaderTest, AcceptsWhatTheProtocolAllows) {
  struct Case {
    const char* Name;
    Buf Data;
    size_t Size;
  };
  // 14 bytes of "PROXY UNKNOWN " and 2 of CRLF leave 91 for the filler, 107 in all, the longest
  // line allowed.
  Buf v1_max = Text("PROXY UNKNOWN " + std::string(kMaxV1Length - 16, 'x') + "\r\n");
  // Two of the sizes: "PROXY UNKNOWN whatever here" is 27 bytes, 29 with CRLF, and DATA is left
  // over; the padded version 2 header is 16 + 15, its 15 being 12 address bytes and an empty no-op
  // TLV of 3.
  const Case cases[] = {
      {"v1 UNKNOWN with anything after it", Text("PROXY UNKNOWN whatever here\r\nDATA"), 29},
      {"v1 line of exactly 107 bytes", v1_max, kMaxV1Length},
      {"v2 LOCAL UNSPEC with no block", Cat({kV2Sig, {0x20, 0x00, 0, 0}}), 16},
      {"v2 with padding after the addresses", Cat({kV2Sig, {0x21, 0x11, 0, 15}, Buf(12, 1), {kTypeNoop, 0, 0}}), 31},
      {"v1 TCP4 with the lowest and the highest port", Text("PROXY TCP4 1.1.1.1 2.2.2.2 0 65535\r\n"), 36},
      {"v1 TCP6 with the highest port first", Text("PROXY TCP6 ::1 2001:db8::2 65535 0\r\n"), 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Parse(c.Data);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Size, c.Size);
  }
}

TEST(HeaderTest, RefusesToFormatWhatAVersionCannotCarry) {
  struct Case {
    const char* Name;
    proxyproto::Header Header;
    const char* Want;
  };
  std::vector<Case> cases;
  {
    Header h = TCP4Header();
    h.Version = 1;
    h.Add(0xE0, "x");
    cases.push_back({"v1 with TLVs", h, "proxyproto: a version 1 header cannot carry TLVs"});
  }
  {
    Header h = TCP4Header();
    h.Version = 1;
    h.Transport = TransportProtocol::kUDP4;
    cases.push_back({"v1 UDP", h, "proxyproto: a version 1 header cannot carry UDP4"});
  }
  {
    Header h = TCP4Header();
    h.Source.Ip = IP("2001:db8::1");
    cases.push_back({"IPv6 under TCP4", h, "proxyproto: source address 2001:db8::1 is not an IPv4 address"});
  }
  {
    Header h = TCP4Header();
    h.Destination.Ip = net::IP();
    cases.push_back({"missing address", h, "proxyproto: destination address missing"});
  }
  {
    Header h;
    h.Transport = TransportProtocol::kUnixStream;
    h.Source.Path = std::string(109, 'p');
    cases.push_back({"long Unix path", h, "proxyproto: source path longer than 108 bytes"});
  }
  {
    Header h = TCP4Header();
    // One byte more than the TLV's 16-bit length can say. The message names the TLV, so this limit
    // is tested before that of the whole header.
    h.Add(0xE0, Buf(65536, 'v'));
    cases.push_back({"TLV too long", h, "proxyproto: TLV of type 0xe0 longer than 65535 bytes"});
  }
  {
    Header h = TCP4Header();
    // 12 address bytes, 3 for the TLV's type and length and 65521 of value make 65536, one more
    // than the 16-bit length field holds; with the 16 fixed bytes that is the 65552 of the
    // message.
    h.Add(0xE0, Buf(65535 - 12 - 3 + 1, 'v'));
    cases.push_back({"header too long", h, "proxyproto: header of 65552 bytes is too long"});
  }
  {
    Header h = TCP4Header();
    h.Version = 3;
    cases.push_back({"unknown version", h, "proxyproto: unknown version 3"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts with one byte, so both clearing the buffer and leaving a partial header in it would
    // be noticed.
    Buf out = {9};
    Status st = c.Header.AppendTo(out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.Want);
    EXPECT_EQ(out, Buf{9});  // nothing half-written
  }

  // An IPv4-mapped address under TCP4 is written as its IPv4 form, an IPv4 address under TCP6
  // as its mapped form.
  Header mapped = TCP4Header();
  mapped.Source.Ip = IP("::ffff:10.1.2.3");
  auto parsed = Parse(*mapped.Format());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Header.Source.Ip, IP("10.1.2.3"));
  Header six = TCP4Header();
  six.Transport = TransportProtocol::kTCP6;
  parsed = Parse(*six.Format());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Header.Source.Ip, IP("::ffff:127.0.0.1"));

  // One checksum per header, however often it was asked for.
  Header twice = TCP4Header();
  twice.AddCRC32C();
  twice.AddCRC32C();
  parsed = Parse(*twice.Format());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->Header.Tlvs.size(), 1u);
}

// Wants the complete signature: the trailing space of the version 1 word and the last byte of the
// version 2 one are needed, though Parse asks for more on the same short input.
TEST(HeaderTest, HasSignature) {
  EXPECT_TRUE(HasSignature(Text("PROXY ")));
  EXPECT_FALSE(HasSignature(Text("PROXY")));
  EXPECT_TRUE(HasSignature(kV2Sig));
  EXPECT_FALSE(HasSignature(Buf(kV2Sig.begin(), kV2Sig.end() - 1)));
  EXPECT_FALSE(HasSignature(Text("GET / HTTP/1.1")));
}

}  // namespace
}  // namespace brinmor::platform::proxyproto
