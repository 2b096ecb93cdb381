/*
 * Runs the request checks over tables of named cases and compares the exact error text. Each row
 * holds a deferred call and the message it must give, and RunCases executes the rows in order. The
 * tables pair values at a limit with values one past it, and lists with a bad element later on to
 * pin the reported index. Where an input breaks two rules, the expected text also fixes which
 * check comes first.
 */
#include "tunnel/model/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brinmor::tunnel::model {
namespace BRINMOR_UNITY_ID {

using Strings = std::vector<std::string>;

struct Case {
  std::string Name;
  // Deferred so that the check runs inside RunCases, under the trace that names its row.
  std::function<brinmor::Status()> check;
  std::string Want;  // empty: accepted
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto st = c.check();
    // Success is mapped to empty text, so one comparison covers both outcomes. EXPECT, not ASSERT,
    // lets the remaining rows run after a mismatch.
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), c.Want);
  }
}

Strings Many(size_t n, const std::string& value) { return Strings(n, value); }

TEST(ValidateTest, Tags) {
  Strings mixed = Many(5, "ok");
  // The fault sits at index 3 behind valid tags, so a check that reported a count or a fixed index
  // would not match.
  mixed[3] = "";
  // 257 is one byte past kMaxTagLength, and the valid tags before it put the error at index 2.
  Strings long_at_2 = {"a", "b", std::string(257, 'x')};
  // The 101 tags are all empty, so they break two rules and must be reported by count. The last
  // rows show that a tag may hold spaces, capitals and multi-byte characters, and that having no
  // tags is fine.
  RunCases({
      {"100 tags pass", [] { return ValidateTags(Many(100, "t")); }, ""},
      {"101 tags fail before any tag is looked at", [] { return ValidateTags(Many(101, "")); },
       "too many tags: 101 > 100"},
      {"empty tag", [=] { return ValidateTags(mixed); }, "tag at index 3 is empty"},
      {"256 bytes pass", [] { return ValidateTags({std::string(256, 'x')}); }, ""},
      {"257 bytes fail", [=] { return ValidateTags(long_at_2); }, "tag at index 2 exceeds max length: 257 > 256"},
      {"any characters", [] { return ValidateTags({"Team: Ops/β", " "}); }, ""},
      {"no tags", [] { return ValidateTags({}); }, ""},
  });
}

TEST(ValidateTest, DNSLabelsAndSubdomains) {
  // u64 has as many letters as l63, but the underscore makes it 64 bytes, so it must fail on
  // length although its form is valid.
  const std::string l63(63, 'a'), l64(64, 'a'), u64 = "_" + std::string(63, 'a');
  // Text starting with an underscore gets the service-label message and other text the general
  // one: "_a-" and "a-" share a fault but not an error. The subdomain rows show the stricter rule,
  // which refuses "_dmarc" and dotted names. Lambdas that use the strings above capture them by
  // value.
  RunCases({
      {"a", [] { return ValidateDNSLabel("a"); }, ""},
      {"a-b", [] { return ValidateDNSLabel("a-b"); }, ""},
      {"0", [] { return ValidateDNSLabel("0"); }, ""},
      {"_dmarc", [] { return ValidateDNSLabel("_dmarc"); }, ""},
      {"_acme-challenge", [] { return ValidateDNSLabel("_acme-challenge"); }, ""},
      {"empty", [] { return ValidateDNSLabel(""); }, ""},
      {"63 bytes", [=] { return ValidateDNSLabel(l63); }, ""},
      {"-a", [] { return ValidateDNSLabel("-a"); }, "DNS label contains invalid characters: -a"},
      {"a-", [] { return ValidateDNSLabel("a-"); }, "DNS label contains invalid characters: a-"},
      {"capital", [] { return ValidateDNSLabel("Web"); }, "DNS label contains invalid characters: Web"},
      {"a_b", [] { return ValidateDNSLabel("a_b"); }, "DNS label contains invalid characters: a_b"},
      {"lone underscore", [] { return ValidateDNSLabel("_"); }, "invalid RFC 8552 service label: _"},
      {"underscore hyphen", [] { return ValidateDNSLabel("_-a"); }, "invalid RFC 8552 service label: _-a"},
      {"service label ending in a hyphen", [] { return ValidateDNSLabel("_a-"); },
       "invalid RFC 8552 service label: _a-"},
      {"64 bytes", [=] { return ValidateDNSLabel(l64); }, "DNS label exceeds max length: 64 > 63"},
      {"64 bytes with an underscore", [=] { return ValidateDNSLabel(u64); }, "DNS label exceeds max length: 64 > 63"},
      {"subdomain web", [] { return ValidateSubdomain("web"); }, ""},
      {"no subdomain", [] { return ValidateSubdomain(""); }, ""},
      {"subdomain of 63 bytes", [=] { return ValidateSubdomain(l63); }, ""},
      {"subdomain _dmarc", [] { return ValidateSubdomain("_dmarc"); }, "subdomain contains invalid characters: _dmarc"},
      {"subdomain with a dot", [] { return ValidateSubdomain("a.b"); }, "subdomain contains invalid characters: a.b"},
      {"subdomain of 64 bytes", [=] { return ValidateSubdomain(l64); }, "subdomain exceeds max length: 64 > 63"},
  });
}

TEST(ValidateTest, Endpoints) {
  // The bad name is second in the list and its empty label second in the name, so the nested error
  // carries index 1 twice, once for each level.
  Strings bad_at_1 = {"www", "a..b", "c"};
  // Positions count labels from 0: ".a" is empty at 0, "a..b" at 1 and "a.b." at 2. "@" passes
  // alone but not as a label, and "*" is refused, so there are no wildcard endpoints. A label
  // error is wrapped with its index and the whole name, and the list check adds its own index in
  // front.
  RunCases({
      {"apex", [] { return ValidateEndpointName("@"); }, ""},
      {"www", [] { return ValidateEndpointName("www"); }, ""},
      {"service label in front", [] { return ValidateEndpointName("_acme-challenge.www"); }, ""},
      {"empty", [] { return ValidateEndpointName(""); }, "endpoint must not be empty; use \"@\" for the apex domain"},
      {"two dots", [] { return ValidateEndpointName("a..b"); }, "endpoint contains empty label at position 1: a..b"},
      {"trailing dot", [] { return ValidateEndpointName("a.b."); }, "endpoint contains empty label at position 2: a.b."},
      {"leading dot", [] { return ValidateEndpointName(".a"); }, "endpoint contains empty label at position 0: .a"},
      {"apex and a label", [] { return ValidateEndpointName("@.www"); },
       "invalid endpoint label at index 0 in @.www: DNS label contains invalid characters: @"},
      {"wildcard", [] { return ValidateEndpointName("*.web"); },
       "invalid endpoint label at index 0 in *.web: DNS label contains invalid characters: *"},
      {"capital in the second label", [] { return ValidateEndpointName("mail.Web"); },
       "invalid endpoint label at index 1 in mail.Web: DNS label contains invalid characters: Web"},
      {"list", [=] { return ValidateEndpoints(bad_at_1); },
       "invalid endpoint at index 1: endpoint contains empty label at position 1: a..b"},
      {"100 endpoints", [] { return ValidateEndpoints(Many(100, "www")); }, ""},
      {"101 endpoints", [] { return ValidateEndpoints(Many(101, "www")); }, "too many endpoints: 101 > 100"},
  });
}

TEST(ValidateTest, CustomDomains) {
  // Faults inside the domain, such as a double or trailing dot, angle brackets or a literal
  // without an IP address, share the message about a missing '@', since the parser replaces the
  // detailed reason. Faults after a complete address keep their own text: the unread rest is
  // quoted, and an unclosed comment is named.
  RunCases({
      {"plain domain", [] { return ValidateCustomDomains({"example.test", "mail.alice.test"}); }, ""},
      {"single label", [] { return ValidateCustomDomains({"localhost"}); }, ""},
      {"address literal", [] { return ValidateCustomDomains({"[192.0.2.1]"}); }, ""},
      {"followed by a comment", [] { return ValidateCustomDomains({"example.test (main)"}); }, ""},
      {"space inside", [] { return ValidateCustomDomains({"example.test", "exa mple.test"}); },
       "custom domain at index 1 is invalid: mail: expected single address, got \"mple.test\""},
      {"empty", [] { return ValidateCustomDomains({"a.test", ""}); }, "custom domain at index 1 is empty"},
      {"double dot", [] { return ValidateCustomDomains({"a..test"}); },
       "custom domain at index 0 is invalid: mail: missing '@' or angle-addr"},
      {"trailing dot", [] { return ValidateCustomDomains({"a.test."}); },
       "custom domain at index 0 is invalid: mail: missing '@' or angle-addr"},
      {"second at sign", [] { return ValidateCustomDomains({"a@b.test"}); },
       "custom domain at index 0 is invalid: mail: expected single address, got \"@b.test\""},
      {"angle brackets", [] { return ValidateCustomDomains({"<a.test>"}); },
       "custom domain at index 0 is invalid: mail: missing '@' or angle-addr"},
      {"literal that is no address", [] { return ValidateCustomDomains({"[example.test]"}); },
       "custom domain at index 0 is invalid: mail: missing '@' or angle-addr"},
      {"open comment", [] { return ValidateCustomDomains({"a.test (x"}); },
       "custom domain at index 0 is invalid: mail: misformatted parenthetical comment"},
      {"101 domains", [] { return ValidateCustomDomains(Many(101, "a.test")); }, "too many custom domains: 101 > 100"},
      {"a line break in a comment", [] { return ValidateCustomDomains({"a.test", "b.test (x\r\nSet-Cookie: y=1)"}); },
       "custom domain at index 1 holds a control character"},
      {"a bare line feed in a comment", [] { return ValidateCustomDomains({"b.test (x\ny)"}); },
       "custom domain at index 0 holds a control character"},
      {"a tab before the comment", [] { return ValidateCustomDomains({"b.test\t(x)"}); },
       "custom domain at index 0 holds a control character"},
      {"a NUL", [] { return ValidateCustomDomains({std::string("b.test (\0)", 10)}); },
       "custom domain at index 0 holds a control character"},
      {"a DEL in a comment", [] { return ValidateCustomDomains({"b.test (x\x7fy)"}); },
       "custom domain at index 0 holds a control character"},
      {"a long comment at the bound",
       [] { return ValidateCustomDomains({"a.test (" + std::string(kMaxCustomDomainLength - 9, 'x') + ")"}); }, ""},
      {"a long comment past the bound",
       [] { return ValidateCustomDomains({"a.test (" + std::string(kMaxCustomDomainLength - 8, 'x') + ")"}); },
       "custom domain at index 0 exceeds max length: 513 > 512"},
  });
}

TEST(ValidateTest, IPAddresses) {
  // Only a bare address passes: a prefix, brackets, a zone or a port each make it invalid, as do a
  // leading zero and an octet above 255. Empty text has a message of its own because quoting it
  // would show nothing.
  RunCases({
      {"v4 and compressed v6", [] { return ValidateIPAddresses({"203.0.113.7", "2001:db8::1"}); }, ""},
      {"mapped v6", [] { return ValidateIPAddresses({"::ffff:192.0.2.1"}); }, ""},
      {"with a prefix", [] { return ValidateIPAddresses({"203.0.113.7/32"}); },
       "IP address at index 0 is invalid: 203.0.113.7/32"},
      {"in brackets", [] { return ValidateIPAddresses({"192.0.2.1", "[2001:db8::1]"}); },
       "IP address at index 1 is invalid: [2001:db8::1]"},
      {"with a zone", [] { return ValidateIPAddresses({"fe80::1%eth0"}); }, "IP address at index 0 is invalid: fe80::1%eth0"},
      {"with a port", [] { return ValidateIPAddresses({"192.0.2.1:80"}); }, "IP address at index 0 is invalid: 192.0.2.1:80"},
      {"leading zero", [] { return ValidateIPAddresses({"192.0.2.01"}); }, "IP address at index 0 is invalid: 192.0.2.01"},
      {"out of range", [] { return ValidateIPAddresses({"256.0.0.1"}); }, "IP address at index 0 is invalid: 256.0.0.1"},
      {"empty", [] { return ValidateIPAddresses({""}); }, "IP address at index 0 is empty"},
      {"101 addresses", [] { return ValidateIPAddresses(Many(101, "192.0.2.1")); }, "too many IP addresses: 101 > 100"},
  });
}

TEST(ValidateTest, NetworkACL) {
  // Takes the lists by value and moves them into the config, so each call builds an independent
  // one.
  auto acl = [](Strings allow, Strings deny, bool by_default) {
    common::acl::NetworkACLConfig c;
    c.AllowedNets = std::move(allow);
    c.DeniedNets = std::move(deny);
    c.AllowByDefault = by_default;
    return c;
  };
  // The denied range lies inside the allowed one; such overlap is accepted.
  auto ok = acl({"10.0.0.0/8", "2001:db8::/32"}, {"10.1.0.0/16"}, false);
  // A single address needs a prefix length too; without one it is refused, here at index 1 of the
  // denied list.
  auto bare_denied = acl({"10.0.0.0/8"}, {"192.0.2.0/24", "192.0.2.7"}, false);
  // Both lists hold a bad entry. The expected error names the allowed one, at index 1, so
  // "nonsense" in the denied list is never reached.
  auto bad_allowed = acl({"10.0.0.0/8", "example.test/8"}, {"nonsense"}, false);
  // With both lists empty there is nothing to parse, so the config passes whatever the default is.
  auto only_default = acl({}, {}, true);
  RunCases({
      {"valid lists", [=] { return ValidateNetworkACL(ok); }, ""},
      {"bare denied address", [=] { return ValidateNetworkACL(bare_denied); },
       "invalid denied CIDR at index 1: invalid CIDR address: 192.0.2.7"},
      {"allowed checked first", [=] { return ValidateNetworkACL(bad_allowed); },
       "invalid allowed CIDR at index 1: invalid CIDR address: example.test/8"},
      {"allow by default alone", [=] { return ValidateNetworkACL(only_default); }, ""},
  });
}

}  // namespace
}  // namespace brinmor::tunnel::model
