/*
 * Table-driven checks of how the addresses of a target group are collected, and of the text form
 * of tunnel identifiers. The first test feeds hand-built targets to one function and compares
 * whole vectors, so order counts as much as content. The second draws random identifiers and
 * checks their shape, then pins the byte order with one fixed value.
 */
#include "server/tunnels/tunnel_info.h"

#include <gtest/gtest.h>

#include <set>

#include "server/tunnels/tunnel.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using Texts = std::vector<std::string>;

// An empty `remote` stands for a target without a remote address, so Target({}) has neither source
// of addresses.
ForwardTunnelTarget Target(Texts internet, std::string remote = {}) {
  ForwardTunnelTarget t;
  t.RemoteInternetAddresses = std::move(internet);
  t.RemoteAddress = std::move(remote);
  return t;
}

TEST(InternetIPAddressesTest, Table) {
  struct Case {
    const char* Name;
    ForwardTunnelTargetGroup Targets;
    Texts Want;
  } cases[] = {
      {"empty group", {}, {}},
      {"repeats dropped in first-seen order", {Target({"a", "b"}), Target({"b", "c"})}, {"a", "b", "c"}},
      {"repeats within one target", {Target({"b", "a", "b"})}, {"b", "a"}},
      {"remote address host when no list", {Target({}, "198.51.100.7:443")}, {"198.51.100.7"}},
      {"bracketed IPv6 remote address", {Target({}, "[2001:db8::1]:80")}, {"2001:db8::1"}},
      {"the list wins over the remote address", {Target({"a"}, "198.51.100.7:443")}, {"a"}},
      {"a target with neither adds nothing", {Target({}), Target({"a"})}, {"a"}},
      {"an address that does not split adds nothing", {Target({}, "no-port"), Target({}, "a:1")}, {"a"}},
      {"an empty host adds nothing", {Target({}, ":443")}, {}},
      {"host of a remote address repeats a listed one", {Target({"a"}), Target({}, "a:9")}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(InternetIPAddresses(c.Targets), c.Want);
  }
}

TEST(TunnelUUIDTest, RandomVersion4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = TunnelUUID::New();
    auto text = id.String();
    // Fatal, because the checks below index up to position 23.
    ASSERT_EQ(text.size(), 36u);
    for (size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[p], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    // Position 19 opens the fourth group; its top two bits are the variant, binary 10, which
    // leaves only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_FALSE(id.IsZero());
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
  TunnelUUID fixed;
  // Bytes such as 0x01 show that each one prints as two digits with its leading zero kept.
  fixed.Bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
  EXPECT_EQ(fixed.String(), "12345678-9abc-4def-8001-0203040506ff");
  EXPECT_TRUE(TunnelUUID{}.IsZero());
}

}  // namespace
}  // namespace brinmor::server::tunnels
