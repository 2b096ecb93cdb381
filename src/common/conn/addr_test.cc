/*
 * Checks the address helpers through tables and exact error texts. The URL cases depend on the
 * system's service database for http and https, and the interface cases on a loopback interface
 * named "lo", so results come partly from the machine that runs them. The valid address that must
 * match no interface is from a range reserved for documentation.
 */
#include "common/conn/addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::common::conn {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
using platform::http::URL;

// EXPECT rather than ASSERT, because ASSERT needs a void function; a bad literal fails the test
// and yields the invalid IP.
pnet::IP MustIP(std::string_view text) {
  auto ip = pnet::IP::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(pnet::IP());
}

// Each row checks port and address together, since the address is built from the port when the URL
// names none. The IPv6 rows show that the brackets are there both when host and port are joined
// and when the URL's host part is returned as it is.
TEST(TCPAddrFromURLTest, Table) {
  struct Case {
    const char* Url;
    const char* Port;
    const char* Addr;
  };
  const Case cases[] = {
      {"https://example.com/path", "443", "example.com:443"},
      {"http://example.com", "80", "example.com:80"},
      {"https://[2001:db8::1]/", "443", "[2001:db8::1]:443"},
      {"https://example.com:8443/x", "8443", "example.com:8443"},
      {"http://[2001:db8::1]:8080", "8080", "[2001:db8::1]:8080"},
      {"//example.com", "0", "example.com:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    auto u = URL::Parse(c.Url);
    // A failed parse must end the test, as the lines below dereference the result.
    ASSERT_TRUE(u.has_value());
    auto port = TCPPortFromURL(*u);
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    EXPECT_EQ(*port, c.Port);
    auto addr = TCPAddrFromURL(*u);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    EXPECT_EQ(*addr, c.Addr);
  }
}

TEST(TCPAddrFromURLTest, UnknownSchemeFails) {
  auto u = URL::Parse("no-such-scheme-here://example.com/");
  ASSERT_TRUE(u.has_value());
  auto port = TCPPortFromURL(*u);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().Message(), "lookup tcp/no-such-scheme-here: unknown port");
  auto addr = TCPAddrFromURL(*u);
  ASSERT_FALSE(addr.has_value());
  // The address lookup must hand on the port lookup's error unchanged.
  EXPECT_EQ(addr.error().Message(), port.error().Message());
}

TEST(ConvertAddrToIPTest, Table) {
  struct Case {
    const char* Name;
    pnet::IP Ip;
    std::vector<uint8_t> Want;
  };
  std::vector<uint8_t> mapped(16, 0);
  // Bytes 10 and 11 set to 0xff mark an IPv4-mapped address; the IPv4 address fills the last four.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 1;
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  const Case cases[] = {
      {"zero", pnet::IP(), {}},
      {"ipv4", MustIP("192.0.2.1"), {192, 0, 2, 1}},
      {"mapped stays 16 bytes", MustIP("::ffff:192.0.2.1"), mapped},
      {"ipv6", MustIP("2001:db8::1"), v6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ConvertAddrToIP(c.Ip), c.Want);
  }
}

TEST(FindInterfaceTest, AddressInsideTheLoopbackNetwork) {
  // 127.0.0.2 is not the loopback interface's own address, but lies in its network.
  auto own = FindInterfaceForAddr(MustIP("127.0.0.1"));
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  auto inside = FindInterfaceForAddr(MustIP("127.0.0.2"));
  ASSERT_TRUE(inside.has_value()) << inside.error().Message();
  EXPECT_EQ(*inside, *own);
  EXPECT_EQ(*inside, "lo");
  // The mapped form of an IPv4 address finds the same interface.
  auto mapped = FindInterfaceForAddr(MustIP("::ffff:127.0.0.9"));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(*mapped, "lo");
}

// The invalid IP skips the search and still gets the same error wording, with the address printed
// as "invalid IP".
TEST(FindInterfaceTest, NoInterface) {
  struct Case {
    pnet::IP Ip;
    const char* Want;
  };
  const Case cases[] = {
      {pnet::IP(), "could not find interface for invalid IP"},
      {MustIP("203.0.113.254"), "could not find interface for 203.0.113.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    auto name = FindInterfaceForAddr(c.Ip);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().Message(), c.Want);
  }
}

TEST(AddrPortDetailsFromStringTest, Table) {
  auto ok = AddrPortDetailsFromString("127.0.0.1:53");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Addr, MustIP("127.0.0.1"));
  EXPECT_EQ(ok->Port, 53);
  EXPECT_EQ(ok->Interface, "lo");

  // Needs the IPv6 loopback address on "lo" as well as the IPv4 one.
  auto v6 = AddrPortDetailsFromString("[::1]:5353");
  ASSERT_TRUE(v6.has_value()) << v6.error().Message();
  EXPECT_EQ(v6->Addr, MustIP("::1"));
  EXPECT_EQ(v6->Port, 5353);
  EXPECT_EQ(v6->Interface, "lo");

  struct Case {
    const char* Text;
    const char* Want;
  };
  // Each text gets through the earlier steps and fails at its own: split, IP, port syntax, port
  // range, interface.
  const Case failures[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"not-an-ip:53", "failed parsing ip"},
      {"127.0.0.1:dns", "invalid port \"dns\" parsing \"127.0.0.1:dns\""},
      {"127.0.0.1:70000", "invalid port \"70000\" parsing \"127.0.0.1:70000\""},
      {"203.0.113.254:53", "could not find interface for 203.0.113.254"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.Text);
    auto r = AddrPortDetailsFromString(c.Text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::common::conn
