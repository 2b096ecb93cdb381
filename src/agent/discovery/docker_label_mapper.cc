/*
 * Turns a labelled container into the configuration of one tunnel, and refuses labels that reach
 * further than the operator allowed. MapContainer drives it: it reads each label, falls back to
 * the defaults, checks type and endpoint, collects the type's settings, infers a target from the
 * container's ports when none is given, and checks a target that a label names. The mapper changes
 * none of its options after construction, and a failed check ends the mapping before any
 * configuration is built.
 */
#include "agent/discovery/docker_label_mapper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"

namespace brinmor::agent::discovery::docker {

namespace http = platform::http;
namespace pnet = platform::net;
using agent::types::ReverseConfig;
using agent::types::ReverseConfigPtr;

namespace {

// Ends in a dot, so that what follows it in a label is the bare setting key.
constexpr std::string_view kConfigKeyPrefix = "tunnel.config.";

// Host names of cloud instance-metadata services, compared in any letter case.
constexpr std::string_view kMetadataHosts[] = {"metadata.google.internal", "metadata.goog", "metadata",
                                               "instance-data", "instance-data.ec2.internal"};

// Ranges a target label may never name, whatever the operator allows: link-local unicast and
// multicast (169.254.0.0/16 holds most clouds' metadata services), and the metadata addresses
// outside it (AWS's IPv6 fd00:ec2::/32, Alibaba's 100.100.100.200).
const std::vector<pnet::CIDR>& UnroutableRanges() {
  // Parsed once, on first use. The results are dereferenced without a check, so a range added here
  // must be valid CIDR text.
  static const std::vector<pnet::CIDR> ranges = [] {
    std::vector<pnet::CIDR> out;
    for (const char* text : {"169.254.0.0/16", "224.0.0.0/24", "fe80::/10", "fd00:ec2::/32", "100.100.100.200/32"})
      out.push_back(*pnet::CIDR::Parse(text));
    return out;
  }();
  return ranges;
}

// IPv6 multicast of interface-local or link-local scope (ff01::/16, ff02::/16 and their flagged
// forms ff11::, ff32:: ...).
bool IsLinkLocalMulticast6(const pnet::IP& ip) {
  if (!ip.Is6()) return false;
  std::span<const uint8_t> b = ip.Bytes();
  // The low four bits of the second byte are the scope and the high four are flags: ff32:: gives
  // 0x32 & 0x0f = 2 and matches, ff05:: gives 5 and does not.
  const int scope = b[1] & 0x0f;
  return b[0] == 0xff && (scope == 1 || scope == 2);
}

// An IP literal, brackets and zone removed; the legacy numeric IPv4 forms the system's resolver
// also reads ("2852039166", "0251.0376.0251.0376", "169.254.43518") as the address they name.
std::optional<pnet::IP> ParseHostIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  if (Result<pnet::IP> ip = pnet::IP::Parse(host)) return ip->Unmap();
  if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  struct in_addr addr{};
  const std::string text(host);
  // inet_aton returns 0 for text it cannot read. It lets the last part fill all remaining bytes:
  // in "169.254.43518", 43518 is 169 * 256 + 254, giving 169.254.169.254.
  if (::inet_aton(text.c_str(), &addr) == 0) return std::nullopt;
  // s_addr is in network byte order, so its bytes in memory are the address's parts from left to
  // right on any machine.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  return pnet::IP::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Takes the text as it stands, without the bracket, zone and numeric forms that ParseHostIP
// handles. A name other than localhost is not loopback, whatever it may resolve to.
bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  Result<pnet::IP> ip = pnet::IP::Parse(host);
  return ip && ip->IsLoopback();
}

struct Target {
  std::string Host;
  int Port = 0;
};

// Host and port of an explicit target; with as_url the value is a URL whose scheme gives the
// default port (80 for http, 443 for https).
Result<Target> SplitTarget(const std::string& value, bool as_url) {
  std::string hostport = value;
  if (as_url) {
    BRINMOR_TRY_ASSIGN(http::URL u, http::URL::Parse(value));
    hostport = u.Host;
    if (u.Port().empty()) {
      std::string host = u.Hostname();
      std::string port = u.Scheme == "http" ? "80" : u.Scheme == "https" ? "443" : "";
      if (!port.empty()) hostport = pnet::JoinHostPort(host, port);
    }
  }
  BRINMOR_TRY_ASSIGN(pnet::HostPort hp, pnet::SplitHostPort(hostport));
  int port = 0;
  const char* end = hp.Port.data() + hp.Port.size();
  // The whole text must be one number: "80a" stops early and leaves ptr before end, "70000" is
  // above the range, and a number too large for int sets ec.
  auto [ptr, ec] = std::from_chars(hp.Port.data(), end, port);
  if (hp.Port.empty() || ec != std::errc() || ptr != end || port < 0 || port > 65535)
    return Errorf("invalid port %q", hp.Port);
  return Target{hp.Host, port};
}

// The target the container's own ports give: its lowest TCP port (published ones first, on the
// host side, unless the agent reaches containers by name); none without a TCP port.
std::optional<std::string> InferTarget(const std::string& scheme, const std::string& container_name,
                                       bool use_container_name, const std::vector<PortBinding>& ports) {
  // Other protocols are left out because both tunnel types that infer a target use TCP.
  std::vector<PortBinding> tcp;
  for (const PortBinding& p : ports)
    if (p.Protocol == "tcp" && p.ContainerPort > 0) tcp.push_back(p);
  if (tcp.empty()) return std::nullopt;
  std::string host;
  int port = 0;
  // With ports 443 (published as 19443) and 80 (not published), the name branch gives port 80, the
  // lowest the container exposes, and the host branch gives 19443, since published ports come
  // first there.
  if (use_container_name) {
    auto lowest = std::min_element(tcp.begin(), tcp.end(), [](const PortBinding& a, const PortBinding& b) {
      return a.ContainerPort < b.ContainerPort;
    });
    host = container_name;
    port = lowest->ContainerPort;
  } else {
    // Published ports sort before unpublished ones, then by container port. The sort is stable, so
    // of several bindings for one container port the first listed wins.
    std::stable_sort(tcp.begin(), tcp.end(), [](const PortBinding& a, const PortBinding& b) {
      const bool pa = a.HostPort > 0, pb = b.HostPort > 0;
      if (pa != pb) return pa;
      return a.ContainerPort < b.ContainerPort;
    });
    host = "localhost";
    // Without a published port the container's own port number is used on localhost.
    port = tcp.front().HostPort > 0 ? tcp.front().HostPort : tcp.front().ContainerPort;
  }
  // The tcp type takes a bare host:port, the HTTP type a URL, so the caller passes an empty scheme
  // for the former.
  if (scheme.empty()) return Sprintf("%s:%d", host, port);
  return Sprintf("%s://%s:%d", scheme, host, port);
}

// Splits at commas and drops blank items: "a, ,b" gives "a" and "b". Order and duplicates are
// kept.
std::vector<std::string> SplitTags(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = TrimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Null stays null, so a default that was not set remains unset in the tunnel's configuration.
template <class T>
std::shared_ptr<T> CopyOf(const std::shared_ptr<T>& p) {
  return p ? std::make_shared<T>(*p) : nullptr;
}

}  // namespace

// Lowers ASCII letters and turns each run of other characters into one dash: "/My__App-1" gives
// "my-app-1". Bytes outside ASCII count as separators too, so a name with no ASCII letter or digit
// gives an empty string, which the caller must handle.
std::string SanitiseName(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string out;
  bool dash = false;
  for (char ch : name) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A dash is written only once a further letter or digit follows, so the result neither
      // starts nor ends with one.
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;
    }
  }
  return out;
}

bool IsUnroutableHost(std::string_view host) {
  std::string_view name = host;
  // A trailing dot marks a fully qualified name, so "metadata.goog." has to match "metadata.goog".
  if (name.ends_with('.')) name.remove_suffix(1);
  for (std::string_view metadata : kMetadataHosts)
    if (EqualFold(name, metadata)) return true;
  std::optional<pnet::IP> ip = ParseHostIP(host);
  if (!ip) return false;
  if (ip->IsUnspecified() || IsLinkLocalMulticast6(*ip)) return true;
  for (const pnet::CIDR& range : UnroutableRanges())
    if (range.Contains(*ip)) return true;
  return false;
}

// Combines the two levels of configuration: the entry's own defaults are laid over the agent's,
// and empty prefix and type lists are replaced by their built-in values.
LabelMapperOptions MapperOptionsFor(const DiscoveryConfig& entry, const agent::types::TunnelConfigDefaults& agent_defaults) {
  LabelMapperOptions o;
  o.Prefix = entry.EffectiveLabelPrefix();
  o.Defaults = agent_defaults.WithOverrides(entry.Defaults);
  o.UseContainerName = entry.UseContainerName;
  o.AllowedTypes = entry.EffectiveAllowedTypes();
  o.AllowedEndpointHosts = entry.AllowedEndpointHosts;
  o.AllowCustomTargets = entry.AllowCustomTargets;
  return o;
}

// Repeats the fallbacks for options not made by MapperOptionsFor. With an empty prefix each label
// would start with a dot, and with no allowed types every container would be refused.
LabelMapper::LabelMapper(LabelMapperOptions options) : options_(std::move(options)) {
  if (options_.Prefix.empty()) options_.Prefix = std::string(kDefaultLabelPrefix);
  if (options_.AllowedTypes.empty()) options_.AllowedTypes = DefaultAllowedTypes();
}

std::string LabelMapper::Label(std::string_view key) const { return options_.Prefix + "." + std::string(key); }

// A missing label and one with an empty value both read as empty, so callers apply their default
// in either case.
std::string LabelMapper::LabelValue(const ContainerInfo& container, std::string_view key) const {
  auto it = container.Labels.find(Label(key));
  return it == container.Labels.end() ? std::string() : it->second;
}

// Compares exactly, letter case included, unlike the host comparisons below.
Status LabelMapper::CheckTunnelType(const std::string& type) const {
  for (const std::string& allowed : options_.AllowedTypes)
    if (allowed == type) return Ok();
  return Errorf("tunnel type %q is not in allowed-types %v", type, options_.AllowedTypes);
}

// Accepts the default endpoint, another URL on the default's host, or a host the operator listed.
// Hosts are compared without scheme or port, so entries of AllowedEndpointHosts are bare host
// names.
Status LabelMapper::CheckEndpoint(const std::string& endpoint) const {
  const std::string& fallback = options_.Defaults.Endpoint;
  // An endpoint taken from the defaults passes here without being parsed, even when it is empty.
  if (endpoint == fallback) return Ok();
  Result<http::URL> u = http::URL::Parse(endpoint);
  if (!u) return Errorf("invalid tunnel endpoint %q: %w", endpoint, u.error());
  const std::string host = u->Hostname();
  // The test for an empty host keeps a default without a host from matching an endpoint that has
  // none either.
  if (Result<http::URL> d = http::URL::Parse(fallback); d && !d->Hostname().empty() && EqualFold(d->Hostname(), host))
    return Ok();
  for (const std::string& allowed : options_.AllowedEndpointHosts)
    if (EqualFold(allowed, host)) return Ok();
  return Errorf("tunnel endpoint host %q is not the default endpoint's host or in allowed-endpoint-hosts", host);
}

// Judges the target a label names, in a fixed order: it must parse, must not be unroutable, and
// then, unless custom targets are allowed, must be the container itself at one of its own TCP
// ports.
Status LabelMapper::CheckTargets(const ContainerInfo& container, const std::string& type, const std::string& name) const {
  std::string key;
  // Each of these two types keeps its target under a key of its own; the key also names the label
  // in the error messages.
  if (type == "tcp") key = "target-address";
  else if (type == "httpreverseproxy") key = "target-url";
  else return Ok();
  const std::string value = LabelValue(container, std::string(kConfigKeyPrefix) + key);
  // Without a target label there is nothing to judge: MapContainer infers the target from the
  // container's ports.
  if (value.empty()) return Ok();
  Result<Target> target = SplitTarget(value, type == "httpreverseproxy");
  if (!target) return Errorf("invalid %s %q: %w", key, value, target.error());
  // Has to come before the AllowCustomTargets return, so that this option does not open the
  // unroutable ranges.
  if (IsUnroutableHost(target->Host)) return Errorf("%s %q names a link-local or unspecified address", key, value);
  if (options_.AllowCustomTargets) return Ok();
  // On the containers' network the target is the container's name with the port it listens on, so
  // ContainerPort is compared. The published host port plays no part.
  if (options_.UseContainerName) {
    if (!EqualFold(target->Host, name))
      return Errorf("%s host %q is not the container's name %q; set allow-custom-targets to permit it", key,
                    target->Host, name);
    for (const PortBinding& p : container.Ports)
      if (p.Protocol == "tcp" && p.ContainerPort == target->Port) return Ok();
    return Errorf("%s port %d is not a port the container exposes; set allow-custom-targets to permit it", key,
                  target->Port);
  }
  if (!IsLoopbackHost(target->Host))
    return Errorf("%s host %q is not loopback; set allow-custom-targets to permit it", key, target->Host);
  // On the Docker host it is the published side that counts: with 443 published as 19443,
  // localhost:19443 passes and localhost:443 is refused.
  for (const PortBinding& p : container.Ports)
    if (p.Protocol == "tcp" && p.HostPort == target->Port) return Ok();
  return Errorf("%s port %d is not a port the container publishes on the host; set allow-custom-targets to permit it",
                key, target->Port);
}

// Has three outcomes: a configuration, a null pointer without an error for a container that is not
// enabled, and an error that starts with the container's ID. Callers must test for null before
// using the value.
Result<ReverseConfigPtr> LabelMapper::MapContainer(const ContainerInfo& container) const {
  // The daemon filters on the label's presence alone, so its value is judged here: "TRUE" enables
  // the container, "false" gives null.
  if (!EqualFold(LabelValue(container, "enable"), "true")) return ReverseConfigPtr();
  const std::string& id = container.ID;

  std::string tunnel_name = LabelValue(container, "tunnel.name");
  // A name given by label is used as written; only the container's own name is sanitised. A name
  // such as "/___" leaves nothing and fails below.
  if (tunnel_name.empty()) tunnel_name = SanitiseName(container.Name);
  if (tunnel_name.empty()) return Errorf("container %s: could not determine tunnel name", id);

  std::string subdomain = LabelValue(container, "tunnel.subdomain");
  if (subdomain.empty()) subdomain = options_.Defaults.Subdomain;

  std::string type = LabelValue(container, "tunnel.type");
  if (type.empty()) type = "httpreverseproxy";
  // The fallback type is checked as well: if allowed-types is just tcp, a container without a type
  // label is refused.
  if (Status s = CheckTunnelType(type); !s) return Errorf("container %s: %w", id, s.error());

  std::string endpoint = LabelValue(container, "tunnel.endpoint");
  if (endpoint.empty()) endpoint = options_.Defaults.Endpoint;
  if (Status s = CheckEndpoint(endpoint); !s) return Errorf("container %s: %w", id, s.error());

  // Only the slash is removed. Unlike the tunnel name this one is not sanitised, because it serves
  // as the host under which the container is reached.
  std::string_view name = container.Name;
  if (name.starts_with('/')) name.remove_prefix(1);
  const std::string container_name(name);

  agent::types::ServerTypeSettings settings;
  const std::string config_prefix = Label(kConfigKeyPrefix);
  // "<prefix>.tunnel.config.target-url" becomes the setting "target-url". The size test skips a
  // label that is the bare prefix, which would give an empty key.
  for (const auto& [key, value] : container.Labels)
    if (key.size() > config_prefix.size() && key.starts_with(config_prefix))
      settings[key.substr(config_prefix.size())] = value;
  std::optional<std::string> inferred;
  // Inference runs after the labels were copied, so a target given by label is kept. Without a TCP
  // port nothing is inferred and the setting stays absent.
  if (type == "tcp" && !settings.contains("target-address")) {
    inferred = InferTarget("", container_name, options_.UseContainerName, container.Ports);
    if (inferred) settings["target-address"] = *inferred;
  } else if (type == "httpreverseproxy" && !settings.contains("target-url")) {
    inferred = InferTarget("http", container_name, options_.UseContainerName, container.Ports);
    if (inferred) settings["target-url"] = *inferred;
  }
  // Reads the labels and not settings, so it judges what the container asked for. An inferred
  // target has no label and passes at the empty-value test.
  if (Status s = CheckTargets(container, type, container_name); !s) return Errorf("container %s: %w", id, s.error());

  // All checks are done and no step below returns an error, so the locals can be moved into the
  // configuration.
  auto config = std::make_shared<ReverseConfig>();
  config->TunnelName = std::move(tunnel_name);
  config->TunnelType = std::move(type);
  config->TunnelEndpoint = std::move(endpoint);
  std::vector<std::string> tags = SplitTags(LabelValue(container, "tunnel.tags"));
  // With no usable tag the field is left as it was constructed and is not assigned an empty list.
  if (!tags.empty()) config->TunnelTags = std::move(tags);
  config->Subdomain = std::move(subdomain);
  config->TunnelConfig = std::move(settings);
  // Copies, not the defaults' own records: a running tunnel completes its TLS server settings
  // from its grant, which must reach neither the defaults nor another container's tunnel.
  config->TunnelTLSServer = CopyOf(options_.Defaults.TLSServer);
  config->TunnelTLSClient = CopyOf(options_.Defaults.TLSClient);
  config->TunnelNetworkACL = CopyOf(options_.Defaults.NetworkACL);
  // Records which container the tunnel came from, with the name in the same slash-free form that
  // was used for the target.
  config->AddExtraMetadata("docker_container_id", container.ID);
  config->AddExtraMetadata("docker_container_image", container.Image);
  config->AddExtraMetadata("docker_container_name", container_name);
  return config;
}

}  // namespace brinmor::agent::discovery::docker
