/*
 * Checks the discovery entry mostly from YAML text, so that the key table, the strict decoder and
 * the methods are tested together. Decode does the parsing for the good cases; the test of an
 * unknown key decodes by hand because it needs the error. Rules that depend on a value's exact
 * form run over tables of cases, each traced by its input.
 */
#include "agent/discovery/docker_discovery_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/record/decode.h"
#include "platform/record/yaml.h"

namespace brinmor::agent::discovery::docker {
namespace BRINMOR_UNITY_ID {

namespace record = platform::record;
using Strings = std::vector<std::string>;

// Parse and decode failures are recorded as expectations and do not stop the test, so the caller
// always gets a config, possibly one with its fields still at their defaults.
DiscoveryConfig Decode(std::string_view yaml) {
  Result<nlohmann::ordered_json> doc = record::ParseYaml(yaml);
  EXPECT_TRUE(doc.has_value());
  DiscoveryConfig c;
  Status s = record::DecodeStrict(doc.value_or(nullptr), c);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return c;
}

// A key written with an empty value has to behave like an absent key. Own types replace the
// default list and are not added to it: [file] gives just "file".
TEST(DockerDiscoveryConfigTest, EffectiveValuesFallBackOnlyWhenEmpty) {
  struct Case {
    const char* Name;
    const char* Yaml;
    std::string Prefix;
    Strings Types;
  };
  const Case cases[] = {
      {"nothing set", "{}", "quarn.brinmor", {"httpreverseproxy", "tcp"}},
      {"empty values", "label-prefix: ''\nallowed-types: []\n", "quarn.brinmor", {"httpreverseproxy", "tcp"}},
      {"own values", "label-prefix: my.labels\nallowed-types: [file]\n", "my.labels", {"file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DiscoveryConfig d = Decode(c.Yaml);
    EXPECT_EQ(d.EffectiveLabelPrefix(), c.Prefix);
    EXPECT_EQ(d.EffectiveAllowedTypes(), c.Types);
  }
}

TEST(DockerDiscoveryConfigTest, PlaintextRemoteSocketsAreTCPAndHTTPAsWritten) {
  struct Case {
    const char* Socket;
    bool Plaintext;
  };
  const Case cases[] = {
      {"", false},
      {"unix:///var/run/docker.sock", false},
      {"tcp://127.0.0.1:2375", true},
      {"http://127.0.0.1:2375", true},
      {"https://127.0.0.1:2376", false},
      {"TCP://127.0.0.1:2375", false},  // compared as written
      {"unix:///tmp/tcp://x", false},   // a prefix, not anywhere in the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Socket);
    DiscoveryConfig d;
    d.Socket = c.Socket;
    EXPECT_EQ(d.IsPlaintextRemoteSocket(), c.Plaintext);
  }
}

TEST(DockerDiscoveryConfigTest, DecodesEveryKeyStrictly) {
  DiscoveryConfig d = Decode(
      "socket: tcp://127.0.0.1:2375\nuse-container-name: true\nallowed-endpoint-hosts: [t.example.test]\n"
      "allow-custom-targets: true\ndefaults: {endpoint: 'https://t.example.test', network-acl: {}}\n");
  EXPECT_EQ(d.Socket, "tcp://127.0.0.1:2375");
  EXPECT_TRUE(d.UseContainerName);
  EXPECT_EQ(d.AllowedEndpointHosts, Strings{"t.example.test"});
  EXPECT_TRUE(d.AllowCustomTargets);
  EXPECT_EQ(d.Defaults.Endpoint, "https://t.example.test");
  // An empty map in the YAML sets the pointer, whereas an absent key, as with TLSClient below,
  // leaves it null. Overrides can therefore tell "set to empty" from "not set".
  EXPECT_TRUE(d.Defaults.NetworkACL) << "a present empty ACL is kept";
  EXPECT_FALSE(d.Defaults.TLSClient);

  // The unknown key sits inside defaults, which shows that strictness reaches nested records as
  // well as the top level.
  Result<nlohmann::ordered_json> doc = record::ParseYaml("defaults: {endpoint: x, hostname: y}\n");
  ASSERT_TRUE(doc.has_value());
  DiscoveryConfig bad;
  Status s = record::DecodeStrict(*doc, bad);
  ASSERT_FALSE(s.has_value());
  // The message must name the offending key, so that an operator can find it.
  EXPECT_NE(s.error().Message().find("hostname"), std::string::npos) << s.error().Message();
}

// The finding depends on the scheme and the consent flag together: the same TCP address passes
// once allow-plaintext-socket is true. The "socket: " at the start of each expected text is the
// field path the collector adds.
TEST(DockerDiscoveryConfigTest, APlainTcpSocketNeedsTheOperatorsConsent) {
  struct Case {
    const char* Yaml;
    std::string Want;  // empty: no finding
  };
  const Case cases[] = {
      {"{}", ""},
      {"socket: unix:///run/docker.sock", ""},
      {"socket: tcp://10.0.0.5:2375",
       "socket: \"tcp://10.0.0.5:2375\" is reached without TLS, so container labels and metadata cross the network "
       "unprotected; use the Unix socket, or set allow-plaintext-socket to accept it"},
      {"socket: http://10.0.0.5:2375",
       "socket: \"http://10.0.0.5:2375\" is reached without TLS, so container labels and metadata cross the network "
       "unprotected; use the Unix socket, or set allow-plaintext-socket to accept it"},
      {"{socket: 'tcp://10.0.0.5:2375', allow-plaintext-socket: true}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Yaml);
    common::config::Collector collector = common::config::NewCollector();
    Decode(c.Yaml).Check(collector);
    Status s = collector.Err();
    // A good status is turned into an empty string, so that one comparison serves both accepted
    // and refused rows.
    EXPECT_EQ(s ? std::string() : s.error().Message(), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::agent::discovery::docker
