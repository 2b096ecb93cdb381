/*
 * Table-driven tests that put whole configuration texts through the entry rules. Most cases pair a
 * YAML text with the findings it should give, each written as its place, a colon and the message;
 * an empty list means that the text must pass. The cases go through a local wrapper that adds a
 * default endpoint and then to the shared runner. The warnings test decodes its texts itself,
 * because warnings are read from the decoded configuration and must leave validation successful.
 */
#include "agent/entry_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/config_testing.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using testing::FindingsCase;

// The tunnels of these cases reach their server through the defaults' endpoint, and are of a type
// that needs no settings, so that each case shows only the rules it is about.
void RunFindingsCases(std::vector<FindingsCase> cases) {
  // The vector is taken by value so that the texts can be changed here. The search covers the
  // whole text: a case that writes its own tunnel-defaults keeps it as it stands, since a second
  // top-level key of that name would clash. The added line ends in a newline, so the case's text
  // must start with another top-level key.
  for (FindingsCase& c : cases)
    if (c.Yaml.find("tunnel-defaults") == std::string::npos)
      c.Yaml = "tunnel-defaults: {endpoint: 'https://tunnel.example.test/brinmor/https'}\n" + c.Yaml;
  // The qualifier selects the shared runner instead of this wrapper of the same name.
  testing::RunFindingsCases(cases);
}

// Builds the message part of a duplicate finding. The place passed in is that of the first entry
// with the key; the caller puts the offending entry's own place in front. The wording must match
// the rule's message to the letter.
std::string Duplicate(const std::string& type, const std::string& name, const std::string& place) {
  return type + " tunnel \"" + name + "\" is already defined at " + place +
         "; give each tunnel a unique name, and set hostname on tunnels that register the same endpoint name";
}

// One reverse tunnel with n extra names, n0 up to n(n-1). Its own name, web, counts too, so n = 99
// makes 100 names, exactly kMaxTunnelNames, and n = 100 makes 101, the smallest count that is
// refused.
std::string WithExtraNames(int n) {
  std::string out = "traffic: {tunnels: [{name: web, type: echo, extra-names: [";
  // The std::string around the n is needed: two C string operands cannot be joined with +.
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + std::string("n") + std::to_string(i);
  return out + "]}]}";
}

// A key is the type with the name, kept apart for each list, so echo/web clashes neither with
// httpreverseproxy/web nor with echo/web in the forward list. Unnamed entries take no part in the
// comparison. A reverse entry without a name still gets its own finding, even when it has a
// hostname, while a forward entry may go unnamed.
TEST(EntryChecksTest, UniqueNames) {
  // In the first case entries 0, 3 and 5 share echo/web. Both findings must name entry 0; if the
  // remembered place were overwritten at each use, the finding for entry 5 would name entry 3
  // instead.
  RunFindingsCases({
      {"later duplicates all point to the first",
       "traffic: {tunnels: [{name: web, type: echo}, {name: a, type: echo}, {name: b, type: echo}, {name: web, type: "
       "echo}, {name: c, type: echo}, {name: web, type: echo}]}",
       {"traffic.tunnels[3].name: " + Duplicate("echo", "web", "traffic.tunnels[0]"),
        "traffic.tunnels[5].name: " + Duplicate("echo", "web", "traffic.tunnels[0]")}},
      {"a reverse and a forward tunnel of one key",
       "traffic: {tunnels: [{name: web, type: echo}], forward-tunnels: [{name: web, type: echo}]}", {}},
      {"one name, two types", "traffic: {tunnels: [{name: web, type: echo}, {name: web, type: httpreverseproxy}]}", {}},
      {"two forward tunnels of one key",
       "traffic: {forward-tunnels: [{name: db, type: echo}, {name: db, type: echo}]}",
       {"traffic.forward-tunnels[1].name: " + Duplicate("echo", "db", "traffic.forward-tunnels[0]")}},
      {"two unnamed tunnels do not clash",
       "traffic: {tunnels: [{type: echo, hostname: a}, {type: echo, hostname: b}]}",
       {"traffic.tunnels[0].name: is required", "traffic.tunnels[1].name: is required"}},
      {"unnamed forward tunnels need no name", "traffic: {forward-tunnels: [{type: echo}, {type: echo}]}", {}},
  });
}

// Label rules apply to the hostname when there is one and to the name otherwise, so My_App passes
// beside the hostname my-app. A hostname does not excuse a missing name, as the last case shows.
// With both absent a single finding is expected, not a second one about an empty label.
TEST(EntryChecksTest, ReverseEntries) {
  // Positions in the messages count from zero: a..b splits into a, an empty label and b, hence
  // position 1. The case with two certificate sources gives local both cert and key, so that the
  // only finding is about the number of sources. For tls-client, neither half is accepted and one
  // alone is not.
  RunFindingsCases({
      {"a name that is no endpoint name", "traffic: {tunnels: [{name: My_App, type: echo}]}",
       {"traffic.tunnels[0].name: invalid endpoint label at index 0 in My_App: DNS label contains invalid "
        "characters: My_App"}},
      {"a hostname takes the name's place", "traffic: {tunnels: [{name: My_App, type: echo, hostname: my-app}]}", {}},
      {"a bad hostname", "traffic: {tunnels: [{name: web, type: echo, hostname: 'a..b'}]}",
       {"traffic.tunnels[0].hostname: endpoint contains empty label at position 1: a..b"}},
      {"the apex", "traffic: {tunnels: [{name: '@', type: echo}]}", {}},
      {"no name and no hostname", "traffic: {tunnels: [{type: echo}]}", {"traffic.tunnels[0].name: is required"}},
      {"99 extra names", WithExtraNames(99), {}},
      {"100 extra names", WithExtraNames(100),
       {"traffic.tunnels[0].extra-names: too many names: 101 with the tunnel's own name, more than 100"}},
      {"every extra name is checked", "traffic: {tunnels: [{name: web, type: echo, extra-names: [ok, Bad, 'x..y']}]}",
       {"traffic.tunnels[0].extra-names[1]: invalid endpoint label at index 0 in Bad: DNS label contains invalid "
        "characters: Bad",
        "traffic.tunnels[0].extra-names[2]: endpoint contains empty label at position 1: x..y"}},
      {"a bad subdomain", "traffic: {tunnels: [{name: web, type: echo, subdomain: Apps}]}",
       {"traffic.tunnels[0].subdomain: subdomain contains invalid characters: Apps"}},
      {"a bad custom domain", "traffic: {tunnels: [{name: web, type: echo, custom-domains: [example.test, '']}]}",
       {"traffic.tunnels[0].custom-domains: custom domain at index 1 is empty"}},
      {"an endpoint without a host", "traffic: {tunnels: [{name: web, type: echo, endpoint: /brinmor/https}]}",
       {"traffic.tunnels[0].endpoint: \"/brinmor/https\" must be a URL with a host, such as "
        "https://tunnel.example.com/brinmor/https"}},
      {"a certificate without its key", "traffic: {tunnels: [{name: web, type: echo, tls-client: {cert: c.pem}}]}",
       {"traffic.tunnels[0].tls-client: needs both cert and key for a client certificate"}},
      {"a TLS client section with neither", "traffic: {tunnels: [{name: web, type: echo, tls-client: {}}]}", {}},
      {"two certificate sources",
       "traffic: {tunnels: [{name: web, type: echo, tls-server: {acme: {email: a@example.test}, local: {cert: c, "
       "key: k}}}]}",
       {"traffic.tunnels[0].tls-server: sets [acme local], but only one of acme, self-signed and local is used"}},
      {"an empty tag", "traffic: {tunnels: [{name: web, type: echo, tags: [a, '']}]}",
       {"traffic.tunnels[0].tags: tag at index 1 is empty"}},
      {"a bad network", "traffic: {tunnels: [{name: web, type: echo, network-acl: {allow: [10.0.0.0/33]}}]}",
       {"traffic.tunnels[0].network-acl: invalid allowed CIDR at index 0: invalid CIDR address: 10.0.0.0/33"}},
      {"an empty network ACL is no problem", "traffic: {tunnels: [{name: web, type: echo, network-acl: {}}]}", {}},
      {"one entry, several problems",
       "traffic: {tunnels: [{type: echo, hostname: Web, endpoint: /x, tags: ['']}]}",
       {"traffic.tunnels[0].name: is required",
        "traffic.tunnels[0].hostname: invalid endpoint label at index 0 in Web: DNS label contains invalid "
        "characters: Web",
        "traffic.tunnels[0].endpoint: \"/x\" must be a URL with a host, such as "
        "https://tunnel.example.com/brinmor/https",
        "traffic.tunnels[0].tags: tag at index 0 is empty"}},
  });
}

// Forward entries share the connection and ACL rules with reverse ones but not the endpoint-name
// rule: My_DB passes here, while a name of the same shape is refused for a reverse tunnel. The
// last case leaves out the type, and no finding is expected for that.
TEST(EntryChecksTest, ForwardEntries) {
  RunFindingsCases({
      {"a listen address without a port",
       "traffic: {forward-tunnels: [{name: db, type: echo, listen-address: localhost}]}",
       {"traffic.forward-tunnels[0].listen-address: \"localhost\": address localhost: missing port in address"}},
      {"no endpoint-name rule", "traffic: {forward-tunnels: [{name: My_DB, type: echo}]}", {}},
      {"connection and ACL rules",
       "traffic: {forward-tunnels: [{name: db, endpoint: /x, tls-client: {key: k}, network-acl: {deny: [nope]}}]}",
       {"traffic.forward-tunnels[0].endpoint: \"/x\" must be a URL with a host, such as "
        "https://tunnel.example.com/brinmor/https",
        "traffic.forward-tunnels[0].tls-client: needs both cert and key for a client certificate",
        "traffic.forward-tunnels[0].network-acl: invalid denied CIDR at index 0: invalid CIDR address: nope"}},
  });
}

TEST(EntryChecksTest, Warnings) {
  // The text has a fixed place, so each case that expects it must keep its socks5 exit second in
  // the list, after the echo tunnel. Index 1 also shows that the place follows the entry's
  // position in the list rather than the number of warnings.
  const std::string unset =
      "traffic.tunnels[1].config: block-private-destinations is unset, so clients of this exit can reach the agent's "
      "loopback and private networks, the management console included; set it to true, or to false to keep that "
      "reach";
  struct Case {
    const char* Name;
    std::string Yaml;
    std::vector<std::string> Want;
  } cases[] = {
      {"a socks5 exit without a config block", "traffic: {tunnels: [{name: web, type: echo}, {name: out, type: socks5}]}",
       {unset}},
      {"a config block that leaves it unset",
       "traffic: {tunnels: [{name: web, type: echo}, {name: out, type: socks5, config: {allowed-ports: [443]}}]}",
       {unset}},
      {"set to true",
       "traffic: {tunnels: [{name: web, type: echo}, {name: out, type: socks5, config: {block-private-destinations: "
       "true}}]}",
       {}},
      {"an explicit false is a choice",
       "traffic: {tunnels: [{name: web, type: echo}, {name: out, type: socks5, config: {block-private-destinations: "
       "false}}]}",
       {}},
      {"other types have no such setting", "traffic: {tunnels: [{name: web, type: echo}, {name: x, type: echo}]}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh configuration for each case keeps one case's warnings out of the next one's result.
    Config cfg;
    // This path does not pass through the wrapper above, so the default endpoint is added here.
    // None of these tunnels has an endpoint of its own, and validation is expected to succeed
    // below.
    Status decoded =
        testing::DecodeYamlText("tunnel-defaults: {endpoint: 'https://tunnel.example.test/brinmor/https'}\n" + c.Yaml, &cfg);
    // A failed decode ends the whole test, not just this case, as there would be no usable
    // configuration to compare.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    std::vector<std::string> got;
    for (const auto& w : cfg.Warnings()) got.push_back(w.String());
    // Comparing the whole lists also catches an unexpected extra warning, which matters for the
    // cases that want none.
    EXPECT_EQ(got, c.Want);
    // A warning never refuses the file.
    EXPECT_TRUE(cfg.Validate().has_value());
  }
}

// Defaults are checked where they are written, so each finding's place names the section that
// holds the mistake, down to tunnel-defaults.tls-server.local for a certificate without its key.
TEST(EntryChecksTest, Defaults) {
  RunFindingsCases({
      {"the default subdomain is not checked", "tunnel-defaults: {subdomain: Not_A_Label}", {}},
      {"the same subdomain in a tunnel is", "traffic: {tunnels: [{name: web, type: echo, subdomain: Not_A_Label}]}",
       {"traffic.tunnels[0].subdomain: subdomain contains invalid characters: Not_A_Label"}},
      {"tunnel-defaults",
       "tunnel-defaults: {endpoint: /x, tls-client: {cert: c}, tls-server: {local: {cert: c}}, network-acl: "
       "{allow: [x]}}",
       {"tunnel-defaults.endpoint: \"/x\" must be a URL with a host, such as "
        "https://tunnel.example.com/brinmor/https",
        "tunnel-defaults.tls-server.local: needs both cert and key, or a single-pem-file",
        "tunnel-defaults.tls-client: needs both cert and key for a client certificate",
        "tunnel-defaults.network-acl: invalid allowed CIDR at index 0: invalid CIDR address: x"}},
      {"a docker entry's defaults",
       "discovery: {docker: [{}, {defaults: {network-acl: {deny: [10.0.0.0/8, 300.0.0.0/8]}}}]}",
       {"discovery.docker[1].defaults.network-acl: invalid denied CIDR at index 1: invalid CIDR address: "
        "300.0.0.0/8"}},
      {"a file entry's defaults, not merged with tunnel-defaults",
       "tunnel-defaults: {tls-client: {cert: c, key: k}}\ndiscovery: {file: [{path: a.yaml, defaults: {tls-client: "
       "{key: k}}}]}",
       {"discovery.file[0].defaults.tls-client: needs both cert and key for a client certificate"}},
  });
}

}  // namespace
}  // namespace brinmor::agent
