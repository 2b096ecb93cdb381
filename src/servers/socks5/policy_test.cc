/*
 * Checks the address classification alone, then the policy with its messages, then the entry point
 * that takes address text. The classification table holds addresses on both sides of several range
 * borders, so a prefix length that is off by one shows up. Refusals are compared by message and by
 * the sentinel they wrap, as callers may depend on either.
 */
#include "servers/socks5/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::servers::socks5::internal {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;

TEST(Socks5PolicyTest, OnlyPublicAddressesArePublic) {
  struct Case {
    std::string Address;
    bool public_;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", true},
      {"2a00::1", true},
      {"64:ff9b::102:304", true},  // NAT64 of 1.2.3.4
      {"::ffff:1.2.3.4", true},
      {"8.8.8.8", true},
      {"100.128.0.1", true},  // just past the shared address space
      {"172.32.0.1", true},   // just past 172.16.0.0/12
      {"223.255.255.255", true},
      {"10.1.2.3", false},
      {"::ffff:10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
      {"169.254.169.254", false},  // cloud metadata
      {"fe80::1", false},
      {"224.0.0.1", false},
      {"ff02::1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      {"fd00:ec2::254", false},
      {"64:ff9b::a01:203", false},  // NAT64 of 10.1.2.3
      {"64:ff9b::7f00:1", false},   // NAT64 of 127.0.0.1
      {"64:ff9b:1::1", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"240.0.0.1", false},
      {"100::1", false},
      {"2001::1", false},
      {"2001:1ff::1", false},  // the end of 2001::/23
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    Result<pnet::IP> ip = pnet::IP::Parse(c.Address);
    // A text that does not parse ends the whole test here, before the result is dereferenced.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(IsPublic(*ip), c.public_);
  }
  // A default-constructed IP is not valid, and an address that is not valid counts as not public.
  EXPECT_FALSE(IsPublic(pnet::IP()));
  // 2001:200::/23 lies outside 2001::/23: an ordinary public prefix.
  EXPECT_TRUE(IsPublic(*pnet::IP::Parse("2001:200::1")));
}

TEST(Socks5PolicyTest, CheckRefusesPortsAndPrivateAddressesAsConfigured) {
  struct Case {
    std::string Name;
    DestinationPolicy Policy;
    std::string Address;
    int Port;
    std::string Error;  // empty: allowed
  };
  // The entry 65536 + 80 is 65616, which would turn into 80 if ports were cut to 16 bits; the
  // refusal shows they are not. "port checked before the address" breaks both rules and expects
  // the port's message.
  const std::vector<Case> cases = {
      {"no rules", {}, "127.0.0.1", 80, ""},
      {"any port when none listed", {{}, true}, "1.2.3.4", 65535, ""},
      {"listed port", {{443}, false}, "10.0.0.1", 443, ""},
      {"port not listed", {{443}, false}, "1.2.3.4", 80, "destination not allowed: port 80 is not in allowed-ports"},
      {"entry out of range never matches", {{65536 + 80, -1}, false}, "1.2.3.4", 80,
       "destination not allowed: port 80 is not in allowed-ports"},
      {"private blocked", {{}, true}, "10.1.2.3", 80, "destination not allowed: 10.1.2.3 is not a public address"},
      {"mapped private blocked", {{}, true}, "::ffff:10.1.2.3", 80,
       "destination not allowed: ::ffff:10.1.2.3 is not a public address"},
      {"loopback allowed when not blocked", {{}, false}, "127.0.0.1", 80, ""},
      {"port checked before the address", {{443}, true}, "10.1.2.3", 80,
       "destination not allowed: port 80 is not in allowed-ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Status st = c.Policy.Check(*pnet::IP::Parse(c.Address), c.Port);
    if (c.Error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    // Stops the test if the destination was allowed, since the lines below read the error.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.Error);
    EXPECT_TRUE(st.error().Is(ErrDestinationNotAllowed));
  }
}

TEST(Socks5PolicyTest, ControlChecksTheLiteralAddressAboutToBeDialled) {
  DestinationPolicy policy{{443}, true};
  EXPECT_TRUE(policy.Control("tcp", "1.2.3.4:443").has_value());
  EXPECT_TRUE(policy.Control("tcp", "[2a00::1]:443").has_value());
  // The message names fd00::1 without brackets or port, because Check gets the parsed address and
  // not the text.
  Status v6 = policy.Control("tcp", "[fd00::1]:443");
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().Message(), "destination not allowed: fd00::1 is not a public address");
  Status port = policy.Control("tcp", "1.2.3.4:80");
  ASSERT_FALSE(port.has_value());
  EXPECT_TRUE(port.error().Is(ErrDestinationNotAllowed));
  // A name is never dialled: only a literal address passes.
  Status name = policy.Control("tcp", "example.test:443");
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(name.error().Is(ErrDestinationNotAllowed));
  // rfind with position 0 can match only at the start, so this is a prefix test; what the parser
  // says after the address is left open.
  EXPECT_EQ(name.error().Message().rfind("destination not allowed: address example.test:443", 0), 0u)
      << name.error().Message();
}

}  // namespace
}  // namespace brinmor::servers::socks5::internal
