/*
 * Feeds YAML to the agent's Config and compares the finding lines that decoding and validation
 * give with the expected ones, texts and order included. Most tests are tables of a case name, a
 * YAML text and the wanted lines, where an empty list means that the file is accepted. A few tests
 * go round the tables: they read files from testdata, call the cross-check functions directly with
 * a collector, or run a whole command with flags. Expected texts that several cases share are
 * constants, so a reworded message in the rules needs its change there too.
 */
#include "agent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config_testing.h"
#include "common/cli/command.h"
#include "common/cli/config.h"
#include "common/cli/typed_command.h"
#include "platform/log/testing/scoped_log_state.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using testing::FindingLines;

// Turns an error into one string per finding, with the key path, a colon and the message. It
// serves decoding, Validate and hand-made collectors alike, so that the tests can compare plain
// string lists.
std::vector<std::string> Lines(const brinmor::Error& err) { return FindingLines(err); }

// The findings of strictly decoding the text; the record is left in *cfg.
std::vector<std::string> DecodeFindings(std::string_view yaml, Config* cfg) {
  // Validate is not run here, so the list holds what decoding alone objects to. Tests that need a
  // filled record without the rules use it for that.
  return Lines(testing::DecodeYamlText(yaml, cfg).Err());
}

using testing::FindingsCase;
using testing::RunFindingsCases;

// Each case has one key that the tables do not know, at a different depth. The wanted path shows
// that the decoder reports the exact place, list indexes included, and not just the section.
TEST(AgentConfigTest, DecodingIsStrict) {
  struct DecodeCase {
    const char* Name;
    const char* Yaml;
    std::vector<std::string> Want;
  };
  // The first key is misspelled on purpose. The config-file-path case guards the rule that the
  // field of that name is set by the command and cannot come from a file.
  const std::vector<DecodeCase> cases = {
      {"an unknown top-level key", "managment: {listen-address: '127.0.0.1:4444'}", {"managment: unknown key"}},
      {"an unknown key in a tunnel", "traffic: {tunnels: [{name: web, type: tcp, target: x}]}",
       {"traffic.tunnels[0].target: unknown key"}},
      {"an unknown key in an exec's dependency", "services: {exec: [{name: m, depends-on: [{name: a, kind: tcp}]}]}",
       {"services.exec[0].depends-on[0].kind: unknown key"}},
      {"the path of the file in use is no key", "config-file-path: /etc/agent.yaml", {"config-file-path: unknown key"}},
      {"a plug-in setting", "plugins: {directory: /p, signed: true}", {"plugins.signed: unknown key"}},
  };
  for (const DecodeCase& c : cases) {
    // Adds the case's name to a failure's output; without it, the failed comparisons in the loop
    // would all point to the same line.
    SCOPED_TRACE(c.Name);
    // A fresh record for each case, so that nothing decoded by one case is left over in the next.
    Config cfg;
    EXPECT_EQ(DecodeFindings(c.Yaml, &cfg), c.Want);
  }
}

// Every key of the file, set once: the file decodes and each section lands in its field.
TEST(AgentConfigTest, EveryKeyDecodes) {
  Config cfg;
  // Decodes without validating: this test is about the keys reaching their fields, not about
  // whether the values make sense together.
  Status decoded = common::cli::DecodeConfigFile(BRINMOR_SOURCE_DIR "/src/agent/testdata/every-key.yaml", &cfg);
  // Ends the test on failure, as the checks below would then report a record that was not filled.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // Logging belongs to the common settings that Config::Fields() squashes, so this also shows that
  // their keys are read at the top level of the file.
  EXPECT_EQ(cfg.Logging.Level, "debug");
  EXPECT_EQ(cfg.Identity.ClientID, "agent");
  EXPECT_EQ(cfg.Identity.ClientSecret.UnmaskedString(), "s3cret");
  EXPECT_EQ(cfg.Management.ListenAddress, "127.0.0.1:4444");
  EXPECT_EQ(cfg.Management.SessionSecret.UnmaskedString(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(cfg.Management.LocalAuth.Realm, "agent");
  EXPECT_TRUE(cfg.Management.AllowUnauthenticatedNonLoopback);
  EXPECT_EQ(cfg.ACMEDNS.ListenAddress, "127.0.0.1:8556");
  // The size is asserted before the element is used. With a mere expectation the test would go on
  // and index an empty vector, which is undefined behaviour. The other lists below follow the same
  // pattern.
  ASSERT_EQ(cfg.ACMEDNS.Accounts.size(), 1u);
  EXPECT_EQ(cfg.ACMEDNS.Accounts[0].Domain, "example.test");
  ASSERT_EQ(cfg.Traffic.Tunnels.size(), 1u);
  EXPECT_EQ(cfg.Traffic.Tunnels[0]->Name(), "web");
  ASSERT_EQ(cfg.Traffic.ForwardTunnels.size(), 1u);
  EXPECT_EQ(cfg.Traffic.ForwardTunnels[0]->ListenAddress, "127.0.0.1:5432");
  EXPECT_EQ(cfg.TunnelDefaults.Endpoint, "https://tunnel.example.test/brinmor/https");
  // Checks just that the section was decoded into an object; its content is left to the tests of
  // that type.
  ASSERT_NE(cfg.TunnelDefaults.NetworkACL, nullptr);
  ASSERT_EQ(cfg.Service.Exec.size(), 1u);
  EXPECT_EQ(cfg.Service.Exec[0].DependencyTimeout, 90 * Second);
  ASSERT_EQ(cfg.Discovery.Docker.size(), 1u);
  EXPECT_EQ(cfg.Discovery.Docker[0].LabelPrefix, "example");
  ASSERT_EQ(cfg.Discovery.File.size(), 1u);
  EXPECT_EQ(cfg.Discovery.File[0].Path, "/etc/brinmor/tunnels.yaml");
  // The optional tells an explicit false from a key that is not set, so the comparison is with an
  // optional that holds false and not with a plain false.
  EXPECT_EQ(cfg.Plugins.RequireSignature, std::optional<bool>(false));
  // A list that is given but empty must stay different from one that is not given: first the
  // optional has to hold a value, then that value has to be empty.
  ASSERT_TRUE(cfg.Plugins.EnvAllowlist.has_value());
  EXPECT_TRUE(cfg.Plugins.EnvAllowlist->empty());
  EXPECT_EQ(cfg.Status.Directory, "/run/brinmor");
  EXPECT_TRUE(cfg.Status.Disabled);
  EXPECT_EQ(cfg.ShutdownTimeout, 12 * Second);
  EXPECT_EQ(cfg.ProfileCPUOutput, "cpu.prof");
  EXPECT_EQ(cfg.ProfileMemoryOutput, "mem.prof");
  EXPECT_EQ(cfg.ProfileBlockOutput, "block.prof");
  // Stays empty although the record was read from a real path, because decoding does not fill it
  // in.
  EXPECT_EQ(cfg.ConfigFilePath, "");
}

// Pins names and order together. A key that is added, dropped or moved in Config::Fields() makes
// this test fail until the list here is changed as well.
TEST(AgentConfigTest, TopLevelKeysInFileOrder) {
  std::vector<std::string> keys;
  // A squashed entry has no key of its own in the file, so it is listed by its name in parentheses
  // to keep its position visible.
  for (const auto& f : Config::Fields().Info().Fields) keys.push_back(f.Squash ? "(" + f.Name + ")" : f.Key);
  EXPECT_THAT(keys, ::testing::ElementsAre("(CommonConfig)", "identity", "management", "acme-dns", "traffic",
                                           "tunnel-defaults", "services", "discovery", "plugins", "status",
                                           "shutdown-timeout", "profile-cpu-output", "profile-memory-output",
                                           "profile-block-output"));
}

TEST(AgentConfigTest, AnEmptyFileValidates) {
  // Empty sections have to behave like absent ones. In particular, identity: {} leaves the
  // identity at zero, so CheckIdentity returns before it asks for a way to get a token.
  RunFindingsCases({{"empty", "", {}}, {"empty sections", "traffic: {}\nmanagement: {}\nidentity: {}", {}}});
}

// The finding for accounts without a coredns tunnel, as Validate words it with the place
// traffic.tunnels. The tests that pass another place build their own text.
constexpr const char* kNoCoreDNS =
    "acme-dns.accounts: configured but no \"coredns\" tunnel found in traffic.tunnels - the acme-dns API has nothing "
    "to publish challenge records to";
// Reported at the exec list and not at the tunnel, since the missing entry belongs there.
constexpr const char* kNoMaddy =
    "services.exec: has no entry of type \"maddy\" for the \"mailsupport\" tunnel in traffic.tunnels - mailsupport "
    "manages that maddy's accounts";

// The cases' tunnels reach their server through the defaults' endpoint, so that each case shows
// only the rules it is about.
std::vector<FindingsCase> WithDefaultEndpoint(std::vector<FindingsCase> cases) {
  // Puts the defaults on a line of their own before each text, so a case given to this helper must
  // not have a tunnel-defaults key itself. The vector is taken by value, and this changed copy is
  // what is returned.
  for (FindingsCase& c : cases)
    c.Yaml = "tunnel-defaults: {endpoint: 'https://tunnel.example.test/brinmor/https'}\n" + c.Yaml;
  return cases;
}

// Covers the rules between sections: dependencies of execs, the coredns tunnel for acme-dns and
// the maddy exec for mailsupport. Most pairs differ in one detail, such as letter case, to show
// which detail the rule looks at.
TEST(AgentConfigTest, CrossChecks) {
  // Breaks two rules at once: the dependency db is not declared, while web is, and there are
  // accounts without a coredns tunnel. The second case adds a file source to the same text and
  // expects no finding, which shows that both rules are put off.
  const std::string undeclared =
      "services: {exec: [{name: mail, type: maddy, depends-on: [{name: web, type: tcp}, {name: db, type: tcp}]}]}\n"
      "acme-dns: {accounts: [{username: u, subdomain: s, domain: example.test}]}\n"
      "traffic: {tunnels: [{name: web, type: tcp, config: {target-address: 'localhost:80'}}]}\n";
  // The path /missing/tunnels.yaml need not exist, as validation does not open discovery files.
  // The last case has a file source as well and still wants the mailsupport finding, because that
  // rule is not put off.
  RunFindingsCases(WithDefaultEndpoint({
      {"an undeclared dependency and accounts without a coredns tunnel",
       undeclared,
       {"services.exec[0].depends-on[1]: exec \"mail\" depends on tcp tunnel \"db\", which is not declared in "
        "traffic.tunnels or traffic.forward-tunnels",
        kNoCoreDNS}},
      {"a discovery file may declare them", undeclared + "discovery: {file: [{path: /missing/tunnels.yaml}]}", {}},
      {"a forward tunnel meets a dependency",
       "services: {exec: [{name: app, depends-on: [{name: db, type: tcp, service-type: tcp}]}]}\n"
       "traffic: {forward-tunnels: [{name: db, type: tcp}]}",
       {}},
      {"dependency keys compare exactly",
       "services: {exec: [{name: app, depends-on: [{name: DB, type: tcp}]}]}\n"
       "traffic: {tunnels: [{name: db, type: tcp, config: {target-address: 'localhost:5432'}}]}",
       {"services.exec[0].depends-on[0]: exec \"app\" depends on tcp tunnel \"DB\", which is not declared in "
        "traffic.tunnels or traffic.forward-tunnels"}},
      {"a dependency on an unnamed tunnel",
       "services: {exec: [{name: app, depends-on: [{type: tcp}]}]}\ntraffic: {tunnels: [{type: tcp, hostname: "
       "web, config: {target-address: 'localhost:80'}}]}",
       {"traffic.tunnels[0].name: is required"}},
      {"a coredns tunnel takes the accounts",
       "acme-dns: {accounts: [{username: u}]}\ntraffic: {tunnels: [{name: dns, type: coredns}]}", {}},
      {"a listen address alone needs no coredns tunnel", "acme-dns: {listen-address: '127.0.0.1:8556'}", {}},
      {"tunnel types compare exactly",
       "acme-dns: {accounts: [{username: u}]}\ntraffic: {tunnels: [{name: dns, type: CoreDNS}]}", {kNoCoreDNS}},
      {"two mailsupport tunnels without a maddy exec give one finding",
       "traffic: {tunnels: [{name: mail1, type: mailsupport}, {name: mail2, type: mailsupport}]}", {kNoMaddy}},
      {"an exec of type Maddy is no maddy exec",
       "traffic: {tunnels: [{name: mail, type: mailsupport}]}\nservices: {exec: [{name: m, type: Maddy}]}",
       {kNoMaddy}},
      {"a maddy exec serves mailsupport",
       "traffic: {tunnels: [{name: mail, type: mailsupport}]}\nservices: {exec: [{name: m, type: maddy}]}", {}},
      {"mailsupport is checked with discovery files too",
       "traffic: {tunnels: [{name: mail, type: mailsupport}]}\ndiscovery: {file: [{path: t.yaml}]}", {kNoMaddy}},
  }));
}

TEST(AgentConfigTest, ACMEDNSListenAddress) {
  RunFindingsCases({
      {"a host name", "acme-dns: {listen-address: 'localhost:8556'}",
       {"acme-dns.listen-address: \"localhost:8556\": address localhost:8556: \"localhost\" is not an IP address"}},
      {"no port", "acme-dns: {listen-address: '127.0.0.1'}",
       {"acme-dns.listen-address: \"127.0.0.1\": address 127.0.0.1: missing port in address"}},
      {"another loopback address", "acme-dns: {listen-address: '127.0.0.2:8556'}", {}},
      {"IPv6 loopback", "acme-dns: {listen-address: '[::1]:8556'}", {}},
      {"every interface", "acme-dns: {listen-address: '0.0.0.0:8556'}",
       {"acme-dns.listen-address: \"0.0.0.0:8556\" must be a loopback address (e.g. 127.0.0.1:8556)"}},
      {"a private address", "acme-dns: {listen-address: '[fd00::1]:8556'}",
       {"acme-dns.listen-address: \"[fd00::1]:8556\" must be a loopback address (e.g. 127.0.0.1:8556)"}},
  });
}

}  // namespace
}  // namespace brinmor::agent

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

// Starts with a space because it follows the quoted address in the finding.
constexpr const char* kUnauthenticated =
    " is not loopback and the management interface has no authentication (local-auth-disabled is set and the "
    "agent has no console login); bind to loopback, enable local auth, or set "
    "allow-unauthenticated-non-loopback if a trusted TLS terminator sits in front of it";

std::string Unauthenticated(const std::string& address) {
  return "management.listen-address: \"" + address + "\"" + kUnauthenticated;
}

// Groups three matters: the console's address and when it may be served without authentication,
// the length and source of the session secret, and the operations address beside the console's.
TEST(AgentConfigTest, Management) {
  // A machine identity passes CheckIdentity without further settings, so the cases that use it
  // show management findings alone. Together with the cases of other identities they show that the
  // kind of identity does not change the answer.
  const std::string aws = "identity: {type: aws}\n";
  // The secrets of 31 and 32 bytes stand on the two sides of the limit. Where two findings are
  // wanted, their order is that of the checks: the clash of secret and file comes before the
  // length, and the format of the operations address before its need of listen-address. The cases
  // about identical texts fix that the two addresses are compared as written, not by what they
  // would bind.
  RunFindingsCases({
      {"no host", "management: {listen-address: ':4444'}",
       {"management.listen-address: \":4444\" must be an IP address and port, such as 127.0.0.1:4444: address "
        ":4444: no IP address"}},
      {"a host name", "management: {listen-address: 'localhost:4444'}",
       {"management.listen-address: \"localhost:4444\" must be an IP address and port, such as 127.0.0.1:4444: "
        "address localhost:4444: \"localhost\" is not an IP address"}},
      {"IPv6 loopback", "management: {listen-address: '[::1]:4444'}", {}},
      {"every interface with local accounts", "management: {listen-address: '0.0.0.0:4444'}", {}},
      {"no local accounts and a machine identity", aws + "management: {listen-address: '0.0.0.0:4444', "
                                                         "local-auth-disabled: true}",
       {Unauthenticated("0.0.0.0:4444")}},
      {"the same, acknowledged",
       aws + "management: {listen-address: '0.0.0.0:4444', local-auth-disabled: true, "
             "allow-unauthenticated-non-loopback: true}",
       {}},
      {"the same with local accounts", aws + "management: {listen-address: '0.0.0.0:4444'}", {}},
      {"the same on loopback", aws + "management: {listen-address: '127.0.0.1:4444', local-auth-disabled: true}", {}},
      {"an unparsable address stops the check",
       aws + "management: {listen-address: 'localhost:4444', local-auth-disabled: true}",
       {"management.listen-address: \"localhost:4444\" must be an IP address and port, such as 127.0.0.1:4444: "
        "address localhost:4444: \"localhost\" is not an IP address"}},
      // The agent sets up no console login, so an identity a person signs in to guards nothing.
      {"no local accounts and the built-in interactive identity",
       "management: {listen-address: '0.0.0.0:4444', local-auth-disabled: true}", {Unauthenticated("0.0.0.0:4444")}},
      {"no local accounts and an interactive identity, on a private address",
       "identity: {token-file: /t.yaml}\nmanagement: {listen-address: '[fd00::1]:4444', local-auth-disabled: true}",
       {Unauthenticated("[fd00::1]:4444")}},
      {"no local accounts on the IPv6 loopback", "management: {listen-address: '[::1]:4444', local-auth-disabled: true}",
       {}},
      {"a session secret of 31 bytes", "management: {session-secret: '0123456789012345678901234567890'}",
       {"management.session-secret: session secret must be at least 32 bytes"}},
      {"a session secret of 32 bytes", "management: {session-secret: '01234567890123456789012345678901'}", {}},
      {"a short secret and a secret file", "management: {session-secret: short, session-secret-file: /s}",
       {"management.session-secret-file: set only one of session-secret and session-secret-file",
        "management.session-secret: session secret must be at least 32 bytes"}},
      {"operations without the console, on an address without a port",
       "management: {operations-listen-address: localhost}",
       {"management.operations-listen-address: \"localhost\": address localhost: missing port in address",
        "management.operations-listen-address: needs listen-address: it serves the management interface's health "
        "and metrics"}},
      {"operations on the console's address",
       "management: {listen-address: '127.0.0.1:4444', operations-listen-address: '127.0.0.1:4444'}",
       {"management.operations-listen-address: \"127.0.0.1:4444\" is also listen-address; give the operations "
        "listener its own port"}},
      {"only identical texts are the same address",
       "management: {listen-address: '127.0.0.1:4444', operations-listen-address: 'localhost:4444'}", {}},
      {"not even every interface on the same port",
       "management: {listen-address: '127.0.0.1:4444', operations-listen-address: '0.0.0.0:4444'}", {}},
  });
}

// The type names in parentheses are the sorted keys of the default token source factories, so a
// new machine type changes this text.
constexpr const char* kNoToken =
    "identity: cannot get a token: set token-file, or client-id and client-secret (or client-secret-file), or use a "
    "machine identity type (aws, flyio, githubactions)";

// Goes through the ways to get a token: a token file, a client id with a secret or a secret file,
// or a machine type. Half of such a pair is refused, on either side.
TEST(AgentConfigTest, Identity) {
  // The case of a TLS section alone guards the rule that any setting makes the identity count as
  // set, after which the built-in sign-in no longer applies. The last case has both a secret and a
  // secret file: it is reported for the clash, but not for lacking a token, since a client id with
  // a secret is there.
  RunFindingsCases({
      {"a url and a client id only", "identity: {url: 'https://id.example.test', client-id: agent}", {kNoToken}},
      {"with a token file", "identity: {url: 'https://id.example.test', client-id: agent, token-file: t.yaml}", {}},
      {"with a client secret", "identity: {client-id: agent, client-secret: s}", {}},
      {"with a client secret file", "identity: {client-id: agent, client-secret-file: /s}", {}},
      {"a secret without a client id", "identity: {client-secret: s}", {kNoToken}},
      {"a machine identity", "identity: {type: flyio}", {}},
      {"machine identity types compare exactly", "identity: {type: FlyIO}", {kNoToken}},
      {"a TLS section alone counts as set", "identity: {tls-client: {root-ca-file: /ca.pem}}", {kNoToken}},
      {"a client certificate without its key", "identity: {type: aws, tls-client: {cert: c.pem}}",
       {"identity.tls-client: needs both cert and key for a client certificate"}},
      {"a secret and a secret file",
       "identity: {client-id: agent, client-secret: s, client-secret-file: /s}",
       {"identity.client-secret-file: client-secret and client-secret-file are mutually exclusive"}},
  });
}

// Zero and negative values are told apart, as zero leaves the choice to the agent. The bad value
// sits on the second exec, so the wanted index 1 shows that the path follows the entry.
TEST(AgentConfigTest, Durations) {
  RunFindingsCases({
      {"a negative shutdown timeout", "shutdown-timeout: -1s", {"shutdown-timeout: -1s must not be negative"}},
      {"zero", "shutdown-timeout: 0s", {}},
      {"a negative dependency timeout on the second exec",
       "services: {exec: [{name: a, dependency-timeout: 1m}, {name: b, dependency-timeout: -1500ms}]}",
       {"services.exec[1].dependency-timeout: -1.5s must not be negative"}},
  });
}

// The name a appears three times, at 0, 2 and 3. Both repeats must point to entry 0, so the last
// finding does not name the repeat just before it.
TEST(AgentConfigTest, ExecNamesAreUnique) {
  RunFindingsCases({
      {"two names", "services: {exec: [{name: a}, {name: b}]}", {}},
      {"a name taken twice", "services: {exec: [{name: a}, {name: b}, {name: a}, {name: a}]}",
       {"services.exec[2].name: exec name \"a\" is already used by services.exec[0]",
        "services.exec[3].name: exec name \"a\" is already used by services.exec[0]"}},
  });
}

// Starts with a dot, so that a test can put the path of any tunnel in front: traffic.tunnels[0]
// and this text make a full line.
constexpr const char* kNoEndpoint =
    ".endpoint: is required: the tunnel server's URL, such as https://tunnel.example.com/brinmor/https (set it here "
    "or in tunnel-defaults.endpoint)";

// Container metadata never crosses the network unprotected unless the operator says so.
TEST(AgentConfigTest, APlainTcpDockerSocketNeedsConsent) {
  // The first entry is empty and must give no finding, so an unset socket is accepted, and the
  // wanted index 1 shows that the entries are checked one by one. The second case differs by the
  // consent setting and has no finding.
  RunFindingsCases({
      {"the second entry over tcp", "discovery: {docker: [{}, {socket: 'tcp://10.0.0.5:2375'}]}",
       {"discovery.docker[1].socket: \"tcp://10.0.0.5:2375\" is reached without TLS, so container labels and "
        "metadata cross the network unprotected; use the Unix socket, or set allow-plaintext-socket to accept it"}},
      {"accepted", "discovery: {docker: [{socket: 'tcp://10.0.0.5:2375', allow-plaintext-socket: true}]}", {}},
  });
}

// A tunnel that would fail every connection is refused at start: a tcp tunnel without a target,
// a tunnel without an endpoint, an endpoint the tunnel client does not speak.
TEST(AgentConfigTest, TunnelsThatCannotWorkAreFindings) {
  // A piece of a flow mapping that the cases insert between the braces of a tunnel. It gives the
  // tunnel its own endpoint, so that the target cases are not joined by the finding for a missing
  // one.
  const std::string endpoint = "endpoint: https://tunnel.example.test/brinmor/tls";
  // A std::string copy, because the table joins it to string literals, and two character pointers
  // cannot be added in C++.
  const std::string no_endpoint = kNoEndpoint;
  // The hello tunnels need no target, which keeps the endpoint cases to one subject. An endpoint
  // with a wrong scheme still counts as given, so those cases want the scheme finding and not the
  // one for a missing endpoint; the text quotes the value as written, FTP in capitals included.
  // The file t.yaml is enough to put the endpoint rule off.
  RunFindingsCases({
      {"a tcp tunnel without its target",
       "traffic: {tunnels: [{name: db, type: tcp, " + endpoint + "}]}",
       {"traffic.tunnels[0].config.target-address: is required: the tunnel's connections are passed on to this "
        "host:port"}},
      {"a target without a port", "traffic: {tunnels: [{name: db, type: tcp, " + endpoint +
                                       ", config: {target-address: db}}]}",
       {"traffic.tunnels[0].config.target-address: \"db\": address db: missing port in address"}},
      {"a target with an empty port", "traffic: {tunnels: [{name: db, type: tcp, " + endpoint +
                                           ", config: {target-address: 'db:'}}]}",
       {"traffic.tunnels[0].config.target-address: \"db:\" has no port"}},
      {"a complete tcp tunnel", "traffic: {tunnels: [{name: db, type: tcp, " + endpoint +
                                     ", config: {target-address: '127.0.0.1:5432'}}]}",
       {}},
      {"no endpoint on either list",
       "traffic: {tunnels: [{name: web, type: hello}], forward-tunnels: [{name: db, type: tcp, listen-address: "
       "'127.0.0.1:5432'}]}",
       {"traffic.tunnels[0]" + no_endpoint, "traffic.forward-tunnels[0]" + no_endpoint}},
      {"the endpoint of tunnel-defaults",
       "tunnel-defaults: {endpoint: 'http://127.0.0.1:8080/brinmor/tls'}\ntraffic: {tunnels: [{name: web, type: "
       "hello}]}",
       {}},
      {"a discovery file's defaults may give it", "discovery: {file: [{path: t.yaml}]}\ntraffic: {tunnels: [{name: "
                                                  "web, type: hello}]}",
       {}},
      {"an endpoint of another scheme, here and in the defaults",
       "tunnel-defaults: {endpoint: 'ftp://tunnel.example.test/brinmor/tls'}\ntraffic: {tunnels: [{name: web, type: "
       "hello, endpoint: 'FTP://tunnel.example.test/brinmor/tls'}]}",
       {"traffic.tunnels[0].endpoint: \"FTP://tunnel.example.test/brinmor/tls\" must be an https URL (or http for "
        "a server without TLS), such as https://tunnel.example.com/brinmor/https",
        "tunnel-defaults.endpoint: \"ftp://tunnel.example.test/brinmor/tls\" must be an https URL (or http for a "
        "server without TLS), such as https://tunnel.example.com/brinmor/https"}},
      {"the scheme in capitals", "traffic: {tunnels: [{name: web, type: hello, endpoint: "
                                 "'HTTPS://tunnel.example.test/brinmor/tls'}]}",
       {}},
  });
}

// Every rule reports, in the order the rules run.
TEST(AgentConfigTest, AFileWithSeveralProblemsGivesThemAll) {
  // The file breaks many rules at once, to show that an early finding does not hide a later one.
  Config cfg;
  Status decoded = common::cli::DecodeConfigFile(BRINMOR_SOURCE_DIR "/src/agent/testdata/several-problems.yaml",
                                         &cfg);
  // Decoding has to succeed although a tunnel in the file has an unknown key in its config. That
  // part is checked by the tunnel's type during validation, which is why the key shows up among
  // the findings below and not here.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // ElementsAre wants exactly these lines in exactly this order, so it also fails on an extra
  // finding. The groups follow the calls in Validate: dependencies, acme-dns, mailsupport, the
  // entries, endpoints, defaults, management, identity and durations. Within the entries, the type
  // checks of all tunnels come before the rules on names, so tunnel 3 appears ahead of tunnel 0's
  // name.
  EXPECT_THAT(Lines(cfg.Validate().Err()),
              ::testing::ElementsAre(
                  "services.exec[0].depends-on[0]: exec \"mail\" depends on tcp tunnel \"smtp\", which is not "
                  "declared in traffic.tunnels or traffic.forward-tunnels",
                  "acme-dns.listen-address: \"0.0.0.0:8556\" must be a loopback address (e.g. 127.0.0.1:8556)",
                  kNoCoreDNS, kNoMaddy, "traffic.tunnels[0].config.target: unknown key",
                  "traffic.tunnels[1].config.target-address: is required: the tunnel's connections are passed on "
                  "to this host:port",
                  "traffic.tunnels[3].config.target-address: is required: the tunnel's connections are passed on "
                  "to this host:port",
                  "traffic.tunnels[0].name: invalid endpoint label at index 0 in My_App: DNS label contains invalid "
                  "characters: My_App",
                  "traffic.tunnels[1].name: is required",
                  "traffic.tunnels[1].tls-client: needs both cert and key for a client certificate",
                  "traffic.tunnels[3].name: tcp tunnel \"My_App\" is already defined at traffic.tunnels[0]; give "
                  "each tunnel a unique name, and set hostname on tunnels that register the same endpoint name",
                  "traffic.tunnels[0]" + std::string(kNoEndpoint), "traffic.tunnels[1]" + std::string(kNoEndpoint),
                  "traffic.tunnels[2]" + std::string(kNoEndpoint), "traffic.tunnels[3]" + std::string(kNoEndpoint),
                  "tunnel-defaults.tls-client: needs both cert and key for a client certificate",
                  "management.session-secret: session secret must be at least 32 bytes", kNoToken,
                  "shutdown-timeout: -5s must not be negative"));
}

}  // namespace
}  // namespace brinmor::agent

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

// The rules as the agent applies them to configured and discovered tunnels together.
TEST(AgentConfigTest, CrossCheckRulesWithAPlace) {
  // The three flags stand for the facts that Config derives from its record in Validate; here they
  // are given directly, so no YAML is needed.
  struct Case {
    const char* Name;
    bool coredns, accounts, maddy;
    std::vector<std::string> Want;
  };
  // The part that both messages share from the place onwards. It names a place other than the one
  // Validate passes, which shows that the text comes from the argument.
  const std::string tail = " found in any discovery.file source - the acme-dns API has nothing to publish challenge "
                           "records to";
  // The first case wants two findings because accounts and a maddy exec are separate reasons. In
  // the third case the coredns tunnel answers both, and in the last one there is no reason to
  // begin with.
  const std::vector<Case> cases = {
      {"accounts and a maddy exec without coredns",
       false,
       true,
       true,
       {"acme-dns.accounts: configured but no \"coredns\" tunnel" + tail,
        "services.exec: has a \"maddy\" entry with config.acme-dns.enable but no \"coredns\" tunnel" + tail}},
      {"a maddy exec alone", false, false, true,
       {"services.exec: has a \"maddy\" entry with config.acme-dns.enable but no \"coredns\" tunnel" + tail}},
      {"a coredns tunnel", true, true, true, {}},
      {"nothing asks for it", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new collector for each case; a shared one would carry the findings of earlier cases into
    // the next comparison.
    const Collector col = common::config::NewCollector();
    CheckACMEDNSRequiresCoreDNSTunnel(c.coredns, c.accounts, c.maddy, "any discovery.file source", col);
    EXPECT_EQ(Lines(col.Err()), c.Want);
  }

  // Shared by the three calls below, so that the final comparison covers what they report together
  // and in which order.
  const Collector col = common::config::NewCollector();
  // The keys are written by hand in the form of type, slash and name. A tunnel called dns is
  // there, but of type coredns, so the tcp dependency on dns below has to stay unmet.
  DeclaredTunnels declared = {"tcp/db", "coredns/dns"};
  Config cfg;
  // Used just to get an exec list into the record. The same text would fail Validate, since it
  // declares no tunnels of its own, but here the set above takes their place.
  ASSERT_EQ(DecodeFindings("services: {exec: [{name: app, depends-on: [{name: db, type: tcp}, {name: dns, type: "
                           "tcp}]}]}",
                           &cfg),
            std::vector<std::string>{});
  CheckExecDependencies(declared, cfg.Service.Exec, "any discovery.file source", col);
  // The exec has no type, so it is no maddy exec and this call adds a finding.
  CheckMailsupportRequiresMaddyExec(true, cfg.Service.Exec, "any traffic or discovery.file source", col);
  // The same execs without a mailsupport tunnel: this call must add nothing, so the list below
  // ends after two lines.
  CheckMailsupportRequiresMaddyExec(false, cfg.Service.Exec, "any traffic or discovery.file source", col);
  EXPECT_THAT(Lines(col.Err()),
              ::testing::ElementsAre("services.exec[0].depends-on[1]: exec \"app\" depends on tcp tunnel \"dns\", "
                                     "which is not declared in any discovery.file source",
                                     "services.exec: has no entry of type \"maddy\" for the \"mailsupport\" tunnel "
                                     "in any traffic or discovery.file source - mailsupport manages that maddy's "
                                     "accounts"));
}

}  // namespace
}  // namespace brinmor::agent

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

// The record as the agent command takes it: flags over the file, and Validate on the result.
TEST(AgentConfigTest, TheCommandKitLaysFlagsOverTheFileAndValidates) {
  // The command sets up the process's logging from its flags: the tests after this one log as before.
  platform::log::testing::ScopedLogState log_state;
  // Both settings are valid by themselves, so a failure further down can come only from the flags
  // laid over them.
  testing::TempYaml file("management: {listen-address: '127.0.0.1:4444'}\nshutdown-timeout: 9s\n");
  // Tells whether the command's function ran at all, besides holding the record it was given.
  std::optional<Config> got;
  common::cli::Command root("brinmor");
  std::ostringstream out;
  // Output and errors go to a local stream, so that the failing run below does not write into the
  // test's own output.
  root.SetOut(&out);
  root.SetErr(&out);
  common::cli::Command* agent = root.AddCommand(common::cli::NewCommand<Config>(
      std::make_unique<common::cli::Command>("agent", "Starts the agent"),
      [&got](brinmor::Context, Config& cfg) -> Status {
        // Copies the record, because the expectations read it after Execute has returned.
        got = cfg;
        return Ok();
      },
      Config{},
      {common::cli::SetOrgName("quarn"), common::cli::SetAppName("brinmor"), common::cli::WithConfigFlag(""),
       common::cli::WithStrictConfigFile<Config>(), common::cli::WithConfigValidation()}));
  // The flags have to exist on the agent command without showing in its help. The pointer is
  // asserted before it is used in the next line.
  for (const char* name : {"profile-cpu-output", "profile-memory-output", "profile-block-output"}) {
    const common::cli::Flag* flag = agent->LookupFlag(name);
    ASSERT_NE(flag, nullptr) << name;
    EXPECT_TRUE(flag->Spec().Hidden) << name;
  }
  brinmor::Context ctx = Background();

  // The flag sets a value that the file does not have, and the two settings from the file have to
  // survive beside it: flags are laid over the file and do not replace it.
  Status ran = root.Execute(ctx, {"agent", "--config", file.Path(), "--profile-cpu-output", "cpu.prof"});
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ProfileCPUOutput, "cpu.prof");
  EXPECT_EQ(got->ShutdownTimeout, 9 * Second);
  EXPECT_EQ(got->Management.ListenAddress, "127.0.0.1:4444");

  // Needed before the second run: the record of the first one would otherwise still be there, and
  // the check that the function did not run would fail.
  got.reset();
  // The file's 9s is valid and the flag's -3s is not, so this error shows that validation sees the
  // merged record. That got stays empty shows that it happens before the command's function is
  // called.
  ran = root.Execute(ctx, {"agent", "--config", file.Path(), "--shutdown-timeout", "-3s"});
  ASSERT_FALSE(ran.has_value());
  EXPECT_FALSE(got.has_value());
  // Compares just the end, which leaves the introduction of the message open. The finding stands
  // on a line of its own after the colon.
  EXPECT_THAT(ran.error().Message(), ::testing::EndsWith(":\nshutdown-timeout: -3s must not be negative"));
}

// Only a maddy entry whose acme-dns section is enabled turns the acme-dns API on.
TEST(AgentConfigTest, MaddyUsesACMEDNSOnlyWhenAMaddyEntryEnablesIt) {
  struct Case {
    const char* Yaml;
    bool Want;
  };
  // Each false case lacks one thing: an entry, the setting, a true value, the maddy type, or
  // settings that decode. In the fifth case the first maddy entry is silent and the second enables
  // it, so the search has to go past the first. In the last one enable is true, but the unknown
  // key bogus makes the decoder fail, and the answer is false.
  const std::vector<Case> cases = {
      {"services: {exec: []}", false},
      {"services: {exec: [{name: m, type: maddy}]}", false},
      {"services: {exec: [{name: m, type: maddy, config: {acme-dns: {enable: false}}}]}", false},
      {"services: {exec: [{name: m, type: other, config: {acme-dns: {enable: true}}}]}", false},
      {"services: {exec: [{name: a, type: maddy}, {name: m, type: maddy, config: {acme-dns: {enable: true}}}]}", true},
      {"services: {exec: [{name: m, type: maddy, config: {acme-dns: {enable: true, bogus: 1}}}]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Yaml);
    Config cfg;
    // Has to hold for the bogus case as well: the exec's own config is not judged while the file
    // is decoded, but later by the decoder of its type.
    ASSERT_TRUE(testing::DecodeYamlText(c.Yaml, &cfg).has_value());
    EXPECT_EQ(cfg.MaddyUsesACMEDNS(), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::agent
