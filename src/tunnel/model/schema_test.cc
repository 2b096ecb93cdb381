/*
 * Checks the path of named fields through a PROXY version 2 header in both directions. The
 * encoding tests compare the records with hand-made ones. The extraction tests write raw header
 * bytes into a pipe, stack connection layers on the other end and let the schema find the header
 * beneath them. The header tests build from address pairs, then format and parse the result, so a
 * header that looks right in memory but cannot be sent also fails.
 */
#include "tunnel/model/schema.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "common/conn/done_conn.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/self_signed.h"

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
using brinmor::testing::RunCoroutine;
using platform::proxyproto::TLV;

TLV Tlv(uint8_t type, std::string_view v) { return TLV{type, std::vector<uint8_t>(v.begin(), v.end())}; }

// Runs the shared schema over a table of value maps, then a stricter schema of its own, because
// the shared one has no required field with which to provoke the error.
TEST(EncodeTest, FieldsInSchemaOrder) {
  struct Case {
    const char* Name;
    // The type is qualified because the member takes the same name; inside the struct a bare
    // Values would change its meaning.
    model::Values Values;
    std::vector<TLV> Want;
  };
  const Case cases[] = {
      {"principal only", {{"principal", "alice"}}, {Tlv(0xE1, "alice")}},
      {"schema order whatever the map's", {{"principal", "alice"}, {"forward_service", "db"}},
       {Tlv(0xE0, "db"), Tlv(0xE1, "alice")}},
      {"an empty value is left out", {{"forward_service", ""}, {"principal", "bob"}}, {Tlv(0xE1, "bob")}},
      {"unknown keys are ignored", {{"tenant", "x"}}, {}},
      {"no values", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = TunnelTLVSchema().Encode(Background(), c.Values);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.Want);
  }

  Schema strict{{{.Name = "tenant", .Type = 0xE5, .Required = true}, {.Name = "principal", .Type = 0xE1}}};
  // The tenant key is present but empty, which counts as missing for a required field. The call
  // fails as a whole although principal has a value.
  auto missing = strict.Encode(Background(), {{"principal", "alice"}, {"tenant", ""}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "proxyprotocol: missing required field \"tenant\"");
}

// The bytes of a version 2 header over TCP/IPv4 followed by raw extension bytes.
std::vector<uint8_t> HeaderBytes(const std::vector<uint8_t>& extension) {
  // The records are not given to the header object but appended as raw bytes later, so that a test
  // can also send bytes that do not form whole records.
  platform::proxyproto::Header h;
  h.Transport = platform::proxyproto::TransportProtocol::kTCP4;
  h.Source.Ip = *pnet::IP::Parse("203.0.113.9");
  h.Source.Port = 4711;
  h.Destination.Ip = *pnet::IP::Parse("192.0.2.1");
  h.Destination.Port = 443;
  auto bytes = *h.Format();
  bytes.insert(bytes.end(), extension.begin(), extension.end());
  // Format counted only the addresses, so the length must be written again to cover the extension.
  // Without this the reader would take the extra bytes for payload. It counts what follows the
  // fixed part: 12 bytes for two IPv4 addresses and ports plus, say, 2 extension bytes make 14.
  size_t len = bytes.size() - platform::proxyproto::kV2FixedLength;
  // The length is stored high byte first in the last two bytes of the fixed part; 14 becomes 0x00
  // 0x0E.
  bytes[14] = static_cast<uint8_t>(len >> 8);
  bytes[15] = static_cast<uint8_t>(len);
  return bytes;
}

// Each record takes a type byte, two length bytes and the value, so the five letters of "alice"
// take eight bytes.
std::vector<uint8_t> Records(const std::vector<TLV>& tlvs) {
  std::vector<uint8_t> out;
  // EXPECT is used because the ASSERT macros return without a value, which a function with a
  // result does not allow.
  EXPECT_TRUE(platform::proxyproto::AppendTLVs(out, tlvs).has_value());
  return out;
}

// Carries the outcome out of the coroutine as plain values; an empty Err stands for no error.
struct Extracted {
  model::Values Values;
  std::string Err;
};

// A TLS server context of a throwaway self-signed certificate; the lookup never handshakes.
std::shared_ptr<const platform::tls::ServerContext> ServerTLS() {
  // Built on the first call and shared by all later ones, so the key pair is generated once per
  // test run.
  static const std::shared_ptr<const platform::tls::ServerContext> made = [] {
    platform::tls::SelfSignedOptions opts;
    opts.Subject.CommonName = "exit.test";
    opts.DnsNames = {"exit.test"};
    opts.Validity = Hour;
    auto pair = platform::tls::CreateSelfSigned(opts);
    EXPECT_TRUE(pair.has_value());
    platform::tls::ServerConfig sc;
    sc.Certificates = {std::make_shared<const platform::tls::KeyPair>(std::move(*pair))};
    auto context = platform::tls::ServerContext::New(std::move(sc));
    EXPECT_TRUE(context.has_value());
    return *context;
  }();
  return made;
}

// Writes `wire` into one end of a pipe and extracts from the other, seen through `layers`
// wrappers and a PROXY layer (none when `proxy` is off); a TLS server layer sits above the first
// `tls_at` wrappers unless it is negative.
asio::awaitable<Extracted> ExtractFrom(std::vector<uint8_t> wire, bool proxy, int layers, Schema schema, int tls_at) {
  // Both ends live in this coroutine until the extraction is over, so the writing end is not
  // dropped while the header is being read.
  auto [a, b] = pnet::Pipe(co_await asio::this_coro::executor);
  if (!wire.empty()) {
    // The write is awaited before anything reads, so the pipe has to take the whole header without
    // a reader on the other side.
    auto st = co_await a->Write(pnet::Bytes(wire.data(), wire.size()));
    EXPECT_TRUE(st.has_value());
  }
  pnet::ConnPtr conn = b;
  if (proxy) conn = platform::proxyproto::NewConn(conn, {.Policy = platform::proxyproto::Policy::kOptional});
  // The loop runs once more than there are wrappers, so that TLS can also go on top of the last
  // one. TLS is placed before the wrapper of the same step: with two wrappers and tls_at 1 the
  // order from the bottom is PROXY, wrapper, TLS, wrapper; with tls_at 2 TLS is outermost.
  for (int i = 0; i <= layers; ++i) {
    if (i == tls_at) conn = platform::tls::Conn::Server(conn, ServerTLS());
    if (i < layers) conn = common::conn::NewDoneConn(conn);
  }
  auto [values, err] = co_await schema.Extract(Background(), conn);
  co_return Extracted{values, err ? err.Message() : ""};
}

// Covers where the PROXY layer sits in the stack and what the header holds. Cases that say nothing
// else get a PROXY layer, two wrappers and no TLS.
TEST(ExtractTest, FieldsFromTheHeaderUnderWrappers) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Wire;
    bool Proxy = true;
    int Layers = 2;
    Values Want;
    std::string Err = "";
    int TlsAt = -1;
  };
  // The first case puts principal before forward_service with an unnamed type 0x04 between them,
  // so neither wire order nor foreign records may matter. In the last case the header's own length
  // is right and covers both extension bytes; only the record inside is cut, which is what must
  // give the malformed error instead of an empty map.
  const Case cases[] = {
      {.Name = "principal and service",
       .Wire = HeaderBytes(Records({Tlv(0xE1, "alice"), Tlv(0x04, ""), Tlv(0xE0, "db")})),
       .Want = {{"forward_service", "db"}, {"principal", "alice"}}},
      {.Name = "directly on the PROXY connection", .Wire = HeaderBytes(Records({Tlv(0xE1, "alice")})), .Layers = 0,
       .Want = {{"principal", "alice"}}},
      {.Name = "no PROXY layer", .Wire = HeaderBytes(Records({Tlv(0xE1, "alice")})), .Proxy = false, .Want = {}},
      {.Name = "a header without TLVs", .Wire = HeaderBytes({}), .Want = {}},
      {.Name = "only types the schema does not name", .Wire = HeaderBytes(Records({Tlv(0xE7, "x"), Tlv(0x02, "h")})),
       .Want = {}},
      {.Name = "present with length 0", .Wire = HeaderBytes(Records({Tlv(0xE1, "")})), .Want = {{"principal", ""}}},
      {.Name = "the last of two records wins",
       .Wire = HeaderBytes(Records({Tlv(0xE1, "first"), Tlv(0xE1, "second")})), .Want = {{"principal", "second"}}},
      {.Name = "no header on the stream",
       .Wire = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'},
       .Want = {}},
      {.Name = "below a TLS layer between wrappers", .Wire = HeaderBytes(Records({Tlv(0xE1, "alice")})),
       .Want = {{"principal", "alice"}}, .TlsAt = 1},
      {.Name = "below a TLS layer right on the PROXY connection", .Wire = HeaderBytes(Records({Tlv(0xE1, "alice")})),
       .Layers = 0, .Want = {{"principal", "alice"}}, .TlsAt = 0},
      {.Name = "below TLS with no PROXY layer", .Wire = HeaderBytes(Records({Tlv(0xE1, "alice")})), .Proxy = false,
       .Want = {}, .TlsAt = 2},
      {.Name = "a record cut after its type and one length byte", .Wire = HeaderBytes({0xE1, 0x00}), .Want = {},
       .Err = "proxyprotocol: reading TLVs: proxyproto: malformed PROXY protocol header: TLV of type 0xe1 runs past "
              "the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = RunCoroutine(ExtractFrom(c.Wire, c.Proxy, c.Layers, TunnelTLVSchema(), c.TlsAt), 5 * Second);
    EXPECT_EQ(got.Values, c.Want);
    EXPECT_EQ(got.Err, c.Err);
  }
}

TEST(ExtractTest, ARequiredFieldThatIsMissingFailsWithWhatWasFound) {
  // principal stands before tenant, so it has been collected when the missing field is noticed.
  // With the two swapped the returned map would be empty.
  Schema strict{{{.Name = "principal", .Type = 0xE1}, {.Name = "tenant", .Type = 0xE5, .Required = true}}};
  auto got = RunCoroutine(ExtractFrom(HeaderBytes(Records({Tlv(0xE1, "alice")})), true, 1, strict, -1), 5 * Second);
  EXPECT_EQ(got.Values, (Values{{"principal", "alice"}}));
  EXPECT_EQ(got.Err, "proxyprotocol: missing required field \"tenant\"");
}

// Each pair of addresses is checked twice: on the header as built, and after a round trip through
// its wire form.
TEST(BuildHeaderTest, AddressKindsChooseTheTransport) {
  using TP = platform::proxyproto::TransportProtocol;
  struct Case {
    const char* Name;
    pnet::Addr src, dst;
    platform::proxyproto::Command Command;
    TP Transport;
  };
  const Case cases[] = {
      {"TCP over IPv4", {"tcp", "203.0.113.9:4711"}, {"tcp", "192.0.2.1:443"}, platform::proxyproto::Command::kProxy, TP::kTCP4},
      {"TCP over IPv6", {"tcp", "[2001:db8::9]:4711"}, {"tcp", "[2001:db8::1]:443"}, platform::proxyproto::Command::kProxy,
       TP::kTCP6},
      {"UDP over IPv4", {"udp", "203.0.113.9:53"}, {"udp", "192.0.2.1:53"}, platform::proxyproto::Command::kProxy, TP::kUDP4},
      {"Unix stream", {"unix", "/run/a.sock"}, {"unix", "/run/b.sock"}, platform::proxyproto::Command::kProxy, TP::kUnixStream},
      {"IPv4 with IPv6", {"tcp", "203.0.113.9:4711"}, {"tcp", "[2001:db8::1]:443"}, platform::proxyproto::Command::kLocal,
       TP::kUnspec},
      {"TCP with UDP", {"tcp", "203.0.113.9:4711"}, {"udp", "192.0.2.1:443"}, platform::proxyproto::Command::kLocal, TP::kUnspec},
      {"not network addresses", {"pipe", "a"}, {"pipe", "b"}, platform::proxyproto::Command::kLocal, TP::kUnspec},
      {"a host name", {"tcp", "host.example.test:1"}, {"tcp", "192.0.2.1:443"}, platform::proxyproto::Command::kLocal,
       TP::kUnspec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The same record goes into every header, since LOCAL headers must carry their TLVs just as
    // PROXY ones do.
    auto b = BuildHeader(c.src, c.dst, {Tlv(0xE1, "alice")});
    EXPECT_FALSE(b.Err);
    EXPECT_EQ(b.Header.Version, 2);
    EXPECT_EQ(b.Header.Command, c.Command);
    EXPECT_EQ(b.Header.Transport, c.Transport);
    // The header goes on the wire as built and reads back with its addresses and TLVs.
    auto bytes = b.Header.Format();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    auto parsed = platform::proxyproto::Parse(pnet::Bytes(bytes->data(), bytes->size()));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->Header.Tlvs, (std::vector<TLV>{Tlv(0xE1, "alice")}));
    // Only these headers hold addresses to read back. They are compared as text, so a new case
    // must spell its addresses as the parser prints them, such as [2001:db8::9]:4711.
    if (c.Command == platform::proxyproto::Command::kProxy) {
      ASSERT_TRUE(parsed->Header.SourceAddr().has_value());
      EXPECT_EQ(parsed->Header.SourceAddr()->Address, c.src.Address);
      EXPECT_EQ(parsed->Header.DestinationAddr()->Address, c.dst.Address);
    }
  }

  // The second value is one byte over the limit of 65535. The first record is fine by itself, yet
  // it must be left out too, while the command still shows the valid address pair.
  auto too_long = BuildHeader({"tcp", "203.0.113.9:1"}, {"tcp", "192.0.2.1:2"},
                              {Tlv(0xE0, "db"), TLV{0xE1, std::vector<uint8_t>(65536, 'a')}});
  ASSERT_TRUE(too_long.Err);
  EXPECT_TRUE(too_long.Err.Message().starts_with("proxyprotocol: setting TLVs: ")) << too_long.Err.Message();
  EXPECT_TRUE(too_long.Header.Tlvs.empty());
  EXPECT_EQ(too_long.Header.Command, platform::proxyproto::Command::kProxy);
}

}  // namespace
}  // namespace brinmor::tunnel::model
