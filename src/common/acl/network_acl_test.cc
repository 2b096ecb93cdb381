/*
 * Pins down the decisions, error texts and config forms of the network ACL, and the rules of the
 * principal ACL beside it. Most tests are tables: each row builds a config, asks about one address
 * or name and compares the answer, where an empty expected text means allowed. Address texts are
 * checked through the direct call and the coroutine form alike, since both must decide the same.
 * The config tests go from YAML to the struct and from the struct to JSON.
 */
#include "common/acl/network_acl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/acl/principal_acl.h"
#include "common/util/map_error.h"
#include "platform/base/testing/run.h"
#include "platform/record/decode.h"
#include "platform/record/json.h"
#include "platform/record/yaml.h"

namespace brinmor::common::acl {
namespace BRINMOR_UNITY_ID {

TCPAddr Addr(std::string_view ip) {
  auto parsed = platform::net::IP::Parse(ip);
  EXPECT_TRUE(parsed.has_value()) << ip;
  TCPAddr addr;
  // A bad literal fails the test above but does not stop it, so a default IP stands in rather than
  // an access to a missing value.
  addr.IP = parsed.value_or(platform::net::IP());
  // Any port would do, as the ACL looks at the IP alone.
  addr.Port = 443;
  return addr;
}

// The defaults match those of the config struct, so ACL({}) is the strictest setting: it names no
// network and refuses everything.
NetworkACLConfig ACL(std::vector<std::string> allow, std::vector<std::string> deny = {}, bool by_default = false) {
  NetworkACLConfig c;
  c.AllowedNets = std::move(allow);
  c.DeniedNets = std::move(deny);
  c.AllowByDefault = by_default;
  return c;
}

// Here the default is three-valued: nullopt means the key was not given, which is kept apart from
// an explicit false.
PrincipalACLConfig Principals(std::vector<std::string> allow, std::vector<std::string> deny = {},
                              std::optional<bool> by_default = std::nullopt) {
  PrincipalACLConfig c;
  c.AllowList = std::move(allow);
  c.DenyList = std::move(deny);
  c.AllowByDefault = by_default;
  return c;
}

// Doubles as the mark of a refusal by default: the tables compare against it to tell whether a
// network should have been named.
constexpr const char* kNoMatch = "denied by network ACL: no allow network matched and allow-by-default is false";

TEST(NetworkACLTest, Decisions) {
  struct Case {
    const char* Name;
    NetworkACLConfig Config;
    const char* Addr;
    std::string Want;  // empty: allowed
  };
  const std::string deny7 = "denied by network ACL: address matched deny network 192.0.2.7/32";
  const Case cases[] = {
      {"empty lists refuse", ACL({}), "192.0.2.1", kNoMatch},
      {"empty lists with allow-by-default", ACL({}, {}, true), "192.0.2.1", ""},
      {"allowed network", ACL({"10.0.0.0/8"}), "10.1.2.3", ""},
      {"outside the allowed network", ACL({"10.0.0.0/8"}), "192.0.2.1", kNoMatch},
      {"ipv6 peer outside an ipv4 network", ACL({"10.0.0.0/8"}), "2001:db8::1", kNoMatch},
      {"mapped peer in an ipv4 network", ACL({"10.0.0.0/8"}), "::ffff:10.9.9.9", ""},
      {"bare deny address", ACL({}, {"192.0.2.7"}, true), "192.0.2.7", deny7},
      {"bare deny address holds its mapped form", ACL({}, {"192.0.2.7"}, true),
       "::ffff:192.0.2.7", deny7},
      {"mapped deny entry counts as ipv4", ACL({}, {"::ffff:192.0.2.7"}, true), "192.0.2.7",
       deny7},
      {"neighbour of a denied address", ACL({}, {"192.0.2.7"}, true), "192.0.2.8", ""},
      {"in both lists: deny wins", ACL({"192.0.2.0/24"}, {"192.0.2.0/28"}), "192.0.2.3",
       "denied by network ACL: address matched deny network 192.0.2.0/28"},
      {"first matching deny network is named",
       ACL({}, {"198.51.100.0/24", "10.1.2.3/8", "10.1.0.0/16"}),
       "10.1.2.3",
       "denied by network ACL: address matched deny network 10.0.0.0/8"},
      {"ipv6 networks", ACL({"2001:db8::/32"}), "2001:db8:1::5", ""},
      {"ipv6 deny", ACL({}, {"2001:db8::1"}, true), "2001:db8::1",
       "denied by network ACL: address matched deny network 2001:db8::1/128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto acl = NewNetworkACL(c.Config);
    ASSERT_TRUE(acl.has_value()) << acl.error().Message();
    Status st = acl->Authorise(Addr(c.Addr));
    if (c.Want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.Want);
    EXPECT_TRUE(st.error().Is(ErrDenied));
    // The detail has to survive the trip through the error, so that callers can read the network
    // without parsing the message.
    const auto* denied = st.error().As<DeniedError>();
    ASSERT_NE(denied, nullptr);
    EXPECT_FALSE(denied->AllowByDefault);
    // The network is empty for a refusal by default and for no other kind.
    EXPECT_EQ(denied->MatchedNetwork.empty(), c.Want == kNoMatch);
  }
}

TEST(NetworkACLTest, ParseFailuresAreGatheredByIndex) {
  // Both lists are bad on purpose, to show which one is reported.
  auto acl = NewNetworkACL(ACL({"not-an-ip", "300.1.1.1"}, {"also-bad"}));
  ASSERT_FALSE(acl.has_value());
  // The allow list fails first; the deny list is not tried.
  EXPECT_EQ(acl.error().Message(), "failed to parse allowed networks: 2 errors");
  const auto* errs = acl.error().As<common::util::MapError>();
  ASSERT_NE(errs, nullptr);
  // Every entry of the list is tried, so one run shows all the mistakes; the key of each error is
  // the position of its entry, 0 and 1 here.
  ASSERT_EQ(errs->Errors.size(), 2u);
  EXPECT_EQ(errs->Errors.at(0).Message(), "invalid IP address: not-an-ip");
  EXPECT_EQ(errs->Errors.at(1).Message(), "invalid IP address: 300.1.1.1");

  // The allow list is good this time, so parsing gets as far as the deny list, where a prefix of
  // 99 is too long for IPv4.
  auto deny = NewNetworkACL(ACL({"10.0.0.0/8"}, {"10.0.0.0/99"}));
  ASSERT_FALSE(deny.has_value());
  EXPECT_EQ(deny.error().Message(), "failed to parse denied networks: 1 errors");
  const auto* deny_errs = deny.error().As<common::util::MapError>();
  ASSERT_NE(deny_errs, nullptr);
  EXPECT_EQ(deny_errs->Errors.at(0).Message(), "invalid CIDR address: 10.0.0.0/99");
}

TEST(NetworkACLTest, AppendFromString) {
  NetworkACL acl;
  ASSERT_TRUE(acl.AllowFromString("10.0.0.0/8").has_value());
  ASSERT_TRUE(acl.DenyFromString("10.0.0.1").has_value());
  // The parse fails before anything is appended, so the ACL keeps just its two networks for the
  // checks below.
  Status bad = acl.AllowFromString("nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid IP address: nope");
  EXPECT_TRUE(acl.Authorise(Addr("10.0.0.2")).has_value());
  EXPECT_FALSE(acl.Authorise(Addr("10.0.0.1")).has_value());
  EXPECT_FALSE(acl.Authorise(Addr("11.0.0.1")).has_value());
}

TEST(NetworkACLTest, AuthoriseFromString) {
  // Holds the loopback of both families, so the localhost row passes whichever of them the
  // resolver gives.
  auto acl = NewNetworkACL(ACL({"127.0.0.0/8", "::1"}));
  ASSERT_TRUE(acl.has_value());
  struct Case {
    const char* Address;
    std::string Want;  // empty: allowed
    // Tells a refusal from a text that could not be checked; both are errors, but only a refusal
    // matches ErrDenied.
    bool Denied;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "", false},
      {"[::1]:5000", "", false},
      {"[::ffff:127.0.0.1]:1", "", false},
      {"192.0.2.1:80", kNoMatch, true},
      {"[2001:db8::1]:80", kNoMatch, true},
      // A host name is looked up (the hosts file holds localhost).
      {"localhost:5000", "", false},
      // Not an address at all: an error, but not a refusal.
      {"pipe", "address pipe: missing port in address", false},
  };
  // The coroutine form takes shared ownership, so it gets a copy of the ACL with the same
  // networks.
  AuthoriserPtr shared = std::make_shared<NetworkACL>(*acl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    Status direct = acl->AuthoriseFromString(c.Address);
    // The form for coroutines decides the same, a look-up on the blocking pool included.
    Status awaited = brinmor::testing::RunCoroutine(AuthoriseAddress(Background(), shared, c.Address));
    // One set of checks for both answers, so a difference between the two paths fails on the same
    // row.
    for (const Status& st : {direct, awaited}) {
      if (c.Want.empty()) {
        EXPECT_TRUE(st.has_value()) << st.error().Message();
        continue;
      }
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.Want);
      EXPECT_EQ(st.error().Is(ErrDenied), c.Denied);
    }
  }
}

TEST(NetworkACLTest, OnlyHostNamesWaitForALookUp) {
  struct Case {
    const char* Address;
    bool Lookup;
  };
  // A literal with a zone and an empty host need no look-up, and "pipe" fails before one could
  // start. A service name does need it, even after a literal IP.
  const Case cases[] = {
      {"127.0.0.1:80", false}, {"[::1]:80", false},      {"[fe80::1%eth0]:80", false}, {":80", false},
      {"pipe", false},         {"localhost:80", true},  {"127.0.0.1:http", true},
  };
  auto acl = NewNetworkACL(ACL({"127.0.0.0/8"}));
  ASSERT_TRUE(acl.has_value());
  AuthoriserPtr shared = std::make_shared<NetworkACL>(*acl);
  auto [ended, cancel] = WithCancel(Background());
  // Ended before any check starts, so a call that waits on the pool has to report the
  // cancellation, while one decided in place never looks at the context.
  cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(internal::NeedsLookup(c.Address), c.Lookup);
  }
  // With its context ended, a look-up is not started; a literal is still decided.
  Status named = brinmor::testing::RunCoroutine(AuthoriseAddress(ended, shared, "localhost:80"));
  ASSERT_FALSE(named.has_value());
  // The error is that of the context and not a refusal, so a caller can tell that no decision was
  // made.
  EXPECT_TRUE(Is(named.error(), ErrCanceled));
  EXPECT_TRUE(brinmor::testing::RunCoroutine(AuthoriseAddress(ended, shared, "127.0.0.1:80")).has_value());
}

TEST(NetworkACLConfigTest, KeysAndJSON) {
  auto yaml = platform::record::ParseYaml("allow: [10.0.0.0/8, 192.0.2.1]\ndeny: [10.1.0.0/16]\nallow-by-default: true\n");
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Message();
  NetworkACLConfig config;
  Status st = platform::record::DecodeStrict(*yaml, config);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The entries stay as written, the bare address included; they become networks only in
  // NewNetworkACL.
  EXPECT_EQ(config.AllowedNets, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_EQ(config.DeniedNets, (std::vector<std::string>{"10.1.0.0/16"}));
  EXPECT_TRUE(config.AllowByDefault);
  // The key of the flag is written with hyphens in YAML and with underscores in JSON.
  EXPECT_EQ(platform::record::ToJsonText(config),
            R"({"allow":["10.0.0.0/8","192.0.2.1"],"deny":["10.1.0.0/16"],"allow_by_default":true})");
  // Empty lists are left out; the flag is always written.
  EXPECT_EQ(platform::record::ToJsonText(NetworkACLConfig{}), R"({"allow_by_default":false})");
}

TEST(PrincipalACLTest, IsPrincipalAuthorised) {
  struct Case {
    const char* Name;
    PrincipalACLConfig Config;
    const char* Principal;
    bool Want;
  };
  // An empty allow list admits everyone not on the deny list, even with an explicit false as the
  // default. Once the allow list has an entry, a name must be on it, letter case included, and the
  // deny list wins over it.
  const Case cases[] = {
      {"on both lists", Principals({"alice"}, {"alice"}), "alice", false},
      {"empty lists admit everybody", Principals({}), "anyone", true},
      {"empty lists ignore an explicit false", Principals({}, {}, false), "anyone", true},
      {"allowed", Principals({"alice", "bob"}), "bob", true},
      {"compared exactly", Principals({"alice"}), "Alice", false},
      {"not on the allow list", Principals({"alice"}), "carol", false},
      {"denied with an empty allow list", Principals({}, {"mallory"}), "mallory", false},
      {"not denied with an empty allow list", Principals({}, {"mallory"}), "alice", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsPrincipalAuthorised(c.Config, c.Principal), c.Want);
  }
}

TEST(PrincipalACLConfigTest, AllowByDefaultKeepsAbsentApartFromFalse) {
  struct Case {
    const char* Yaml;
    std::optional<bool> Want;
  };
  // The first row leaves the key out and must give nullopt; a plain bool could not tell it from
  // the second row.
  const Case cases[] = {
      {"allow-list: [alice]\n", std::nullopt},
      {"allow-by-default: false\n", false},
      {"allow-by-default: true\ndeny-list: [bob]\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Yaml);
    auto yaml = platform::record::ParseYaml(c.Yaml);
    ASSERT_TRUE(yaml.has_value());
    PrincipalACLConfig config;
    Status st = platform::record::DecodeStrict(*yaml, config);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(config.AllowByDefault, c.Want);
  }
  PrincipalACLConfig written = Principals({"alice"}, {}, false);
  // Unlike the network config, this one writes its member names as keys and keeps an empty list as
  // [].
  EXPECT_EQ(platform::record::ToJsonText(written), R"({"AllowList":["alice"],"DenyList":[],"AllowByDefault":false})");
}

}  // namespace
}  // namespace brinmor::common::acl
