/*
 * Checks how a container's labels, name and ports become a tunnel configuration, and which label
 * choices are refused. The tests build options from WithEndpoint and, except for the name
 * sanitising one, pass a ContainerInfo from Container through LabelMapper::MapContainer. A result
 * has three outcomes to tell apart: an error, a null pointer for a container that asks for no
 * tunnel, and a mapped tunnel, so a test must look at the Result before the pointer inside it.
 * Larger groups of inputs are tables run in a loop, each row traced by its name. No Docker daemon
 * is involved, since the containers are plain values.
 */
#include "agent/discovery/docker_label_mapper.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brinmor::agent::discovery::docker {
namespace BRINMOR_UNITY_ID {

using Labels = std::map<std::string, std::string>;
using Ports = std::vector<PortBinding>;

ContainerInfo Container(std::string name, Labels labels, Ports ports = {}) {
  ContainerInfo c;
  c.ID = "c0ffee";
  c.Name = std::move(name);
  c.Image = "nginx:1";
  c.Labels = std::move(labels);
  // emplace leaves an existing key alone, so an enable label passed in by the caller wins over
  // this default.
  c.Labels.emplace("quarn.brinmor.enable", "true");
  c.Ports = std::move(ports);
  return c;
}

std::string Setting(const agent::types::ReverseConfig& r, const std::string& key) {
  if (!r.TunnelConfig) return "<none>";
  auto it = r.TunnelConfig->find(key);
  return it == r.TunnelConfig->end() ? "<none>" : it->second.get<std::string>();
}

// The host in this endpoint is the one the endpoint rows of the refusal table are measured
// against; changing it changes which of them should map.
LabelMapperOptions WithEndpoint() {
  LabelMapperOptions o;
  o.Defaults.Endpoint = "https://tunnels.example.com/brinmor/tls";
  return o;
}

TEST(DockerLabelMapperTest, EnableLabelDecidesWithoutAMessage) {
  struct Case {
    const char* Name;
    std::optional<std::string> Value;
    bool Mapped;
  };
  const Case cases[] = {
      {"TRUE", "TRUE", true}, {"true", "true", true}, {"yes", "yes", false},
      {"1", "1", false},      {"absent", std::nullopt, false},
  };
  LabelMapper mapper(WithEndpoint());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ContainerInfo info = Container("/web", {});
    // Container adds the enable label by itself; without this erase the "absent" row would be
    // mapped.
    info.Labels.erase("quarn.brinmor.enable");
    if (c.Value) info.Labels["quarn.brinmor.enable"] = *c.Value;
    Result<agent::types::ReverseConfigPtr> got = mapper.MapContainer(info);
    // Rows that are not enabled must still succeed: a container that asks for no tunnel gives a
    // null pointer, not an error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got != nullptr, c.Mapped);
  }
}

TEST(DockerLabelMapperTest, BuildsTheTunnelFromNameLabelsAndPorts) {
  LabelMapperOptions o = WithEndpoint();
  o.Defaults.Subdomain = "apps";
  o.Defaults.NetworkACL = std::make_shared<common::acl::NetworkACLConfig>();
  LabelMapper mapper(o);
  // The tags hold stray spaces and a blank entry, which should shrink to "a" and "b". The label
  // ending in "config." has an empty setting name and should leave no setting behind.
  ContainerInfo info = Container("/My_App.Web", {{"quarn.brinmor.tunnel.tags", " a , ,b "},
                                                 {"quarn.brinmor.tunnel.config.", "dropped"},
                                                 {"quarn.brinmor.tunnel.config.auth.user", "bob"}},
                                 {{80, 8080, "tcp"}});
  Result<agent::types::ReverseConfigPtr> got = mapper.MapContainer(info);
  // The message calls error() only on a failed result; "ignored" therefore means the mapper
  // succeeded but returned a null pointer. The assertion also guards the double dereference below.
  ASSERT_TRUE(got.has_value() && *got) << (got ? "ignored" : got.error().Message());
  const agent::types::ReverseConfig& r = **got;
  EXPECT_EQ(r.TunnelName, "my-app-web");
  EXPECT_EQ(r.TunnelType, "httpreverseproxy");
  EXPECT_EQ(r.TunnelEndpoint, "https://tunnels.example.com/brinmor/tls");
  EXPECT_EQ(r.Subdomain, "apps");
  EXPECT_EQ(r.Tags(), (std::vector<std::string>{"a", "b"}));
  // The binding is container port 80 published as 8080, and a localhost target has to use the
  // published side.
  EXPECT_EQ(Setting(r, "target-url"), "http://localhost:8080");
  EXPECT_EQ(Setting(r, "auth.user"), "bob");
  // Just target-url and auth.user; a third entry would mean the label with the empty setting name
  // got through.
  EXPECT_EQ(r.TunnelConfig->size(), 2u);
  EXPECT_EQ(r.GetExtraMetadata("docker_container_id"), "c0ffee");
  EXPECT_EQ(r.GetExtraMetadata("docker_container_image"), "nginx:1");
  // The metadata keeps the name's case and punctuation and loses just the slash, unlike
  // TunnelName.
  EXPECT_EQ(r.GetExtraMetadata("docker_container_name"), "My_App.Web");
  // The tunnel's own copy: what its grant writes never reaches the defaults.
  ASSERT_NE(r.TunnelNetworkACL, nullptr);
  // Compares pointers, not contents: sharing the defaults' object would fail here even with equal
  // values.
  EXPECT_NE(r.TunnelNetworkACL, o.Defaults.NetworkACL);
  EXPECT_EQ(r.TunnelTLSServer, nullptr);
}

TEST(DockerLabelMapperTest, InfersTheTargetFromTheLowestTcpPort) {
  struct Case {
    const char* Name;
    std::string Type;
    bool ByName;
    Ports Bindings;
    std::string Key, Want;
  };
  // Published ports come first when targeting localhost: 443 published as 19443 beats the lower
  // but unpublished 22. By container name the publishing doesn't matter, so 22 wins over 443. A
  // container with only a UDP port still maps, but without a target.
  const Case cases[] = {
      {"published", "httpreverseproxy", false, {{80, 8080, "tcp"}}, "target-url", "http://localhost:8080"},
      {"exposed only", "httpreverseproxy", false, {{80, 0, "tcp"}}, "target-url", "http://localhost:80"},
      {"by name", "httpreverseproxy", true, {{80, 8080, "tcp"}}, "target-url", "http://web-1:80"},
      {"published before lower unpublished", "tcp", false, {{22, 0, "tcp"}, {443, 19443, "tcp"}}, "target-address",
       "localhost:19443"},
      {"by name, lowest port", "tcp", true, {{443, 19443, "tcp"}, {22, 0, "tcp"}}, "target-address", "web-1:22"},
      {"udp only", "tcp", false, {{53, 53, "udp"}}, "target-address", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LabelMapperOptions o = WithEndpoint();
    o.UseContainerName = c.ByName;
    LabelMapper mapper(o);
    Result<agent::types::ReverseConfigPtr> got =
        mapper.MapContainer(Container("/web-1", {{"quarn.brinmor.tunnel.type", c.Type}}, c.Bindings));
    ASSERT_TRUE(got.has_value() && *got) << (got ? "ignored" : got.error().Message());
    EXPECT_EQ((*got)->TunnelName, "web-1");
    EXPECT_EQ(Setting(**got, c.Key), c.Want);
  }
}

TEST(DockerLabelMapperTest, RefusesWhatTheLabelsMayNotChoose) {
  struct Case {
    const char* Name;
    Labels Extra;
    Ports Bindings;
    std::string ContainerName = "/web";
    bool ByName = false;
    bool Custom = false;
    std::string Want;  // empty: mapped
  };
  // Holds the key of the type label, not a type; the rows pair it with values such as "tcp" or
  // "socks5".
  const std::string tcp = "quarn.brinmor.tunnel.type";
  const std::string addr = "quarn.brinmor.tunnel.config.target-address";
  const std::string url = "quarn.brinmor.tunnel.config.target-url";
  const std::string ep = "quarn.brinmor.tunnel.endpoint";
  const Case cases[] = {
      {"no name", {}, {}, "/__", false, false, "container c0ffee: could not determine tunnel name"},
      {"type not allowed", {{tcp, "socks5"}}, {}, "/web", false, false,
       "container c0ffee: tunnel type \"socks5\" is not in allowed-types [httpreverseproxy tcp]"},
      {"type case differs", {{tcp, "TCP"}}, {}, "/web", false, false,
       "container c0ffee: tunnel type \"TCP\" is not in allowed-types [httpreverseproxy tcp]"},
      {"other path, same host", {{ep, "https://TUNNELS.example.com/other"}}, {}, "/web", false, false, ""},
      {"other host", {{ep, "https://evil.example.net/brinmor/tls"}}, {}, "/web", false, false,
       "container c0ffee: tunnel endpoint host \"evil.example.net\" is not the default endpoint's host or in "
       "allowed-endpoint-hosts"},
      {"allowed host", {{ep, "https://Edge.Example.org/x"}}, {}, "/web", false, false, ""},
      {"url published 80", {{url, "http://localhost"}}, {{80, 80, "tcp"}}, "/web", false, false, ""},
      {"url https needs 443", {{url, "https://127.0.0.1"}}, {{80, 80, "tcp"}}, "/web", false, false,
       "container c0ffee: target-url port 443 is not a port the container publishes on the host; set "
       "allow-custom-targets to permit it"},
      {"metadata ip", {{tcp, "tcp"}, {addr, "169.254.169.254:80"}}, {}, "/web", false, true,
       "container c0ffee: target-address \"169.254.169.254:80\" names a link-local or unspecified address"},
      {"unspecified", {{tcp, "tcp"}, {addr, "0.0.0.0:80"}}, {}, "/web", false, true,
       "container c0ffee: target-address \"0.0.0.0:80\" names a link-local or unspecified address"},
      {"ipv6 unspecified", {{tcp, "tcp"}, {addr, "[::]:80"}}, {}, "/web", false, true,
       "container c0ffee: target-address \"[::]:80\" names a link-local or unspecified address"},
      {"metadata name", {{url, "http://Metadata.Google.Internal/computeMetadata"}}, {}, "/web", false, true,
       "container c0ffee: target-url \"http://Metadata.Google.Internal/computeMetadata\" names a link-local or "
       "unspecified address"},
      {"aws ipv6 metadata", {{url, "http://[fd00:ec2::254]/latest"}}, {}, "/web", false, true,
       "container c0ffee: target-url \"http://[fd00:ec2::254]/latest\" names a link-local or unspecified address"},
      {"metadata as a decimal number", {{tcp, "tcp"}, {addr, "2852039166:80"}}, {}, "/web", false, true,
       "container c0ffee: target-address \"2852039166:80\" names a link-local or unspecified address"},
      {"mapped link-local with zone", {{tcp, "tcp"}, {addr, "[fe80::1%eth0]:80"}}, {}, "/web", false, true,
       "container c0ffee: target-address \"[fe80::1%eth0]:80\" names a link-local or unspecified address"},
      {"custom target elsewhere", {{tcp, "tcp"}, {addr, "db.internal:5432"}}, {}, "/web", false, true, ""},
      {"not loopback", {{tcp, "tcp"}, {addr, "db:5432"}}, {{5432, 0, "tcp"}}, "/db", false, false,
       "container c0ffee: target-address host \"db\" is not loopback; set allow-custom-targets to permit it"},
      {"by name", {{tcp, "tcp"}, {addr, "DB:5432"}}, {{5432, 0, "tcp"}}, "/db", true, false, ""},
      {"by name, other name", {{tcp, "tcp"}, {addr, "db:5432"}}, {{5432, 0, "tcp"}}, "/web", true, false,
       "container c0ffee: target-address host \"db\" is not the container's name \"web\"; set allow-custom-targets "
       "to permit it"},
      {"by name, port not exposed", {{tcp, "tcp"}, {addr, "db:5433"}}, {{5432, 0, "tcp"}}, "/db", true, false,
       "container c0ffee: target-address port 5433 is not a port the container exposes; set allow-custom-targets "
       "to permit it"},
      {"scheme without a default port", {{url, "ftp://localhost/"}}, {}, "/web", false, false,
       "container c0ffee: invalid target-url \"ftp://localhost/\": address localhost: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LabelMapperOptions o = WithEndpoint();
    o.UseContainerName = c.ByName;
    o.AllowCustomTargets = c.Custom;
    // Set for every row, so "evil.example.net" is refused against a non-empty list, while
    // "Edge.Example.org" matches despite its capitals.
    o.AllowedEndpointHosts = {"edge.example.org"};
    LabelMapper mapper(o);
    Result<agent::types::ReverseConfigPtr> got = mapper.MapContainer(Container(c.ContainerName, c.Extra, c.Bindings));
    if (c.Want.empty()) {
      EXPECT_TRUE(got.has_value() && *got) << (got ? "ignored" : got.error().Message());
    } else {
      ASSERT_FALSE(got.has_value());
      // Compares the whole message, so rewording an error in the mapper means updating its row
      // here.
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

TEST(DockerLabelMapperTest, ReadsOnlyLabelsOfItsPrefix) {
  LabelMapperOptions o = WithEndpoint();
  o.Prefix = "acme";
  LabelMapper mapper(o);
  ContainerInfo info = Container("/web", {{"acme.enable", "true"}, {"acme.tunnel.name", "shop"},
                                          {"quarn.brinmor.tunnel.name", "other"}});
  Result<agent::types::ReverseConfigPtr> got = mapper.MapContainer(info);
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ((*got)->TunnelName, "shop");
  // The helper's "quarn.brinmor.enable" label is still "true" here, so the null result shows that
  // an enable label under another prefix doesn't count.
  info.Labels.erase("acme.enable");
  got = mapper.MapContainer(info);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
}

TEST(DockerLabelMapperTest, SanitiseName) {
  EXPECT_EQ(SanitiseName("/My_App.Web"), "my-app-web");
  // The slash goes first, "__" becomes one "-", and the outer dashes are trimmed.
  EXPECT_EQ(SanitiseName("/--a__b--"), "a-b");
  // Nothing usable is left; MapContainer turns such an empty name into an error, as the "no name"
  // row shows.
  EXPECT_EQ(SanitiseName("/_._"), "");
}

}  // namespace
}  // namespace brinmor::agent::discovery::docker
