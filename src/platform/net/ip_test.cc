/*
 * Exercises IP and CIDR through their text forms: parsing, canonical printing, classification,
 * ordering, masking and membership. The tests are mainly tables of literals, and SCOPED_TRACE puts
 * the row's text into a failure report, since the assertion line is the same for all rows.
 * IP::Parse underlies the CIDR membership checks too, so a parsing regression can surface there as
 * well. The tests share no state and can run in any order.
 */
#include "platform/net/ip.h"

#include <gtest/gtest.h>

#include <vector>

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

TEST(IPTest, ParseAndCanonicalText) {
  struct Case {
    std::string In;
    std::string Out;
    int Bits;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"10.20.199.9", "10.20.199.9", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", 128},  // first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},                  // one zero group stays
      {"fe80::", "fe80::", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::FFFF:c000:201", "::ffff:192.0.2.1", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto ip = IP::Parse(c.In);
    // The streamed error() is evaluated only if the assertion fails, so it is not read from a
    // successful result. A failure ends the whole test, which keeps the dereferences below from
    // touching an empty result.
    ASSERT_TRUE(ip.has_value()) << ip.error().Message();
    EXPECT_EQ(ip->String(), c.Out);
    EXPECT_EQ(ip->BitLen(), c.Bits);
    auto again = IP::Parse(ip->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *ip);
  }
}

TEST(IPTest, BadInputFailsWithOneMessage) {
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.-4", "1.2.3.4 ",
                               " 1.2.3.4", "a.b.c.d", ":", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9",
                               "1:2:3:4:5:6:7:8::", "12345::", "::g", "1:", ":1", "[::1]", "fe80::1%eth0",
                               "::1.2.3", "1.2.3.4::", "::1.2.3.4:5", "localhost"}) {
    SCOPED_TRACE(bad);
    auto ip = IP::Parse(bad);
    ASSERT_FALSE(ip.has_value());
    EXPECT_EQ(ip.error().Message(), "failed parsing ip");
    EXPECT_TRUE(ip.error().Is(ErrParseIP));
  }
}

TEST(IPTest, MappedAddressesAndClasses) {
  auto mapped = *IP::Parse("::ffff:10.1.2.3");
  auto v4 = *IP::Parse("10.1.2.3");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(mapped.Is4());
  // Equality includes the address form, so the same IPv4 address in 4 and 16 bytes compares
  // unequal until Unmap is applied.
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(IP::V6(v4.As16()), mapped);
  EXPECT_EQ(v4.Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(IP::FromBytes(v4.Bytes()), v4);
  // Three bytes fit neither length, and FromBytes reports that through an invalid IP rather than
  // an error.
  EXPECT_FALSE(IP::FromBytes(std::vector<uint8_t>{1, 2, 3}).IsValid());
  EXPECT_EQ(IP().String(), "invalid IP");

  struct Case {
    std::string Ip;
    bool loopback, priv, unspecified;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, false},    {"127.255.0.9", true, false, false},
      {"::1", true, false, false},          {"::ffff:127.0.0.1", true, false, false},
      {"10.0.0.1", false, true, false},     {"172.16.0.1", false, true, false},
      {"172.31.255.255", false, true, false}, {"172.32.0.1", false, false, false},
      {"192.168.1.1", false, true, false},  {"192.169.1.1", false, false, false},
      {"fc00::1", false, true, false},      {"fd12::1", false, true, false},
      {"fe00::1", false, false, false},     {"::ffff:192.168.0.1", false, true, false},
      {"0.0.0.0", false, false, true},      {"::", false, false, true},
      {"::ffff:0.0.0.0", false, false, true}, {"8.8.8.8", false, false, false},
      {"::2", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ip);
    auto ip = *IP::Parse(c.Ip);
    EXPECT_EQ(ip.IsLoopback(), c.loopback);
    EXPECT_EQ(ip.IsPrivate(), c.priv);
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified);
  }
}

TEST(IPTest, OrderPutsIPv4FirstThenBytes) {
  std::vector<IP> ips = {*IP::Parse("::1"), *IP::Parse("10.0.0.2"), *IP::Parse("::ffff:1.1.1.1"),
                         *IP::Parse("10.0.0.1"), *IP::Parse("9.255.255.255")};
  std::sort(ips.begin(), ips.end());
  std::vector<std::string> texts;
  for (const auto& ip : ips) texts.push_back(ip.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"9.255.255.255", "10.0.0.1", "10.0.0.2", "::1", "::ffff:1.1.1.1"}));
}

TEST(CIDRTest, ParseClearsHostBits) {
  struct Case {
    std::string In;
    std::string Out;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.0.0.0/8"},          {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.0.2.7/32", "192.0.2.7/32"},      {"0.0.0.0/0", "0.0.0.0/0"},
      {"172.20.5.5/12", "172.16.0.0/12"},    {"2001:db8::1/32", "2001:db8::/32"},
      {"::/0", "::/0"},                      {"2001:db8::ff/121", "2001:db8::80/121"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto cidr = CIDR::Parse(c.In);
    ASSERT_TRUE(cidr.has_value()) << cidr.error().Message();
    EXPECT_EQ(cidr->String(), c.Out);
  }
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "/8", "10.0.0/8",
                               "::/129", "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0.0/1000", "x/8"}) {
    SCOPED_TRACE(bad);
    auto cidr = CIDR::Parse(bad);
    ASSERT_FALSE(cidr.has_value());
    // The message quotes the whole input, even when only the address or only the prefix length is
    // bad.
    EXPECT_EQ(cidr.error().Message(), "invalid CIDR address: " + std::string(bad));
  }
}

TEST(CIDRTest, Contains) {
  struct Case {
    std::string Cidr;
    std::string Ip;
    bool In;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a dual-stack listener's IPv4 peer
      {"192.0.2.7/32", "192.0.2.7", true},
      {"192.0.2.7/32", "192.0.2.8", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::1", true},
      {"::/0", "10.0.0.1", false},
      {"::/0", "::ffff:10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      // Exactly the mapped prefix: every IPv4 address, in either form, and nothing else.
      {"::ffff:0.0.0.0/96", "192.0.2.7", true},
      {"::ffff:0.0.0.0/96", "::ffff:192.0.2.7", true},
      {"::ffff:0.0.0.0/96", "2001:db8::1", false},
      {"::ffff:192.0.2.7/128", "192.0.2.7", true},
      {"::ffff:192.0.2.7/128", "192.0.2.8", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::/32", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cidr + " " + c.Ip);
    EXPECT_EQ(CIDR::Parse(c.Cidr)->Contains(*IP::Parse(c.Ip)), c.In);
  }
  EXPECT_FALSE(CIDR().Contains(*IP::Parse("1.2.3.4")));
  EXPECT_EQ(CIDR::FromIP(*IP::Parse("192.0.2.7"), 24)->String(), "192.0.2.0/24");
  // The length limit follows the address family: 33 would be fine for IPv6 but exceeds the 32 bits
  // of this address.
  EXPECT_FALSE(CIDR::FromIP(*IP::Parse("192.0.2.7"), 33).has_value());
}

}  // namespace
}  // namespace brinmor::platform::net
