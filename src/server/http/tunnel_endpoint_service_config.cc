/*
 * Ties the settings structs to their configuration keys, lays the shared defaults under a service
 * entry and turns an external-port text into a number. An entry is decoded into a ServiceConfig
 * and the defaults into a BaseServiceConfig, both through their Fields tables, and
 * MergeServiceConfig then joins the two. Merging has to follow decoding, because it relies on the
 * optional fields to tell a key left out from one written as false, zero or empty. ExternalPort
 * stays text through both steps until ResolveExternalPort is called on it.
 */
#include "server/http/tunnel_endpoint_service_config.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <charconv>

#include "platform/base/format.h"

namespace brinmor::server::http::tunnel_endpoint {

namespace record = platform::record;

namespace {

// Hands the record a reference to the ExtractorConfig base of the struct it is given. A base class
// is not a data member, so it needs an accessor of its own, and returning a reference lets
// decoding write into the object itself.
auto EmbeddedExtractor() {
  return record::internal::MakeFieldRef(
      "ExtractorConfig", [](auto& r) -> auth::oidc::ExtractorConfig& { return r; });
}

auto EmbeddedBase() {
  return record::internal::MakeFieldRef("BaseServiceConfig", [](auto& r) -> BaseServiceConfig& { return r; });
}

}  // namespace

// Squash puts the keys of the ExtractorConfig base, such as claim-role-mappings, beside the keys
// listed here instead of under a nested one. A key added here can be written in the defaults and
// in a service entry, but works as a default only once MergeServiceConfig carries it over too.
const record::Record<BaseServiceConfig>& BaseServiceConfig::Fields() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto fields =
      record::Record<BaseServiceConfig>()
          .Field(EmbeddedExtractor()).Squash()
          .Field(BRINMOR_FIELD(EnableProxyProtocol), "enable-proxy-protocol")
          .Doc("the public traffic listener reads PROXY protocol headers (public and socks5 services)")
          .Field(BRINMOR_FIELD(DefaultDomain), "default-domain").Doc("domain suffix of the service's tunnels")
          .Field(BRINMOR_FIELD(JWTValidators), "jwt-validators").Doc("validators of the agents' tokens")
          .Field(BRINMOR_FIELD(AuthoriserConfig), "authorisation").Doc("the privileges of each principal")
          .Field(BRINMOR_FIELD(TagPolicy), "tag-policy").Doc("reserved tag prefixes")
          .Field(BRINMOR_FIELD(ConnectionIdleTimeout), "connection-idle-timeout")
          .Doc("a public connection that moves no byte either way for this long is closed; 0: 1h; negative: never")
          .Field(BRINMOR_FIELD(ConnectionHalfCloseTimeout), "connection-half-close-timeout")
          .Doc("once one side of a public connection has finished, how long the other may send nothing; 0: 60s; "
               "negative: no limit")
          .Field(BRINMOR_FIELD(MaxConnectionsPerTunnel), "max-connections-per-tunnel")
          .Doc("public connections one tunnel carries at once; absent: 1000; 0 or less: no cap");
  return fields;
}

// These are plain numbers, not optionals: a key left out stays 0, which lies in the range that
// selects the built-in limit. Leaving out burst and writing 0 both give 3.
const record::Record<RateLimiterConfig>& RateLimiterConfig::Fields() {
  static const auto fields =
      record::Record<RateLimiterConfig>()
          .Field(BRINMOR_FIELD(RequestsPerSecond), "requests-per-second")
          .Doc("tunnel requests per second of one principal; 0 or less: 1")
          .Field(BRINMOR_FIELD(Burst), "burst").Doc("burst of one principal; below 1: 3")
          .Field(BRINMOR_FIELD(IPRequestsPerSecond), "ip-requests-per-second")
          .Doc("requests per second of one client address; 0 or less: 50")
          .Field(BRINMOR_FIELD(IPBurst), "ip-burst").Doc("burst of one client address; 0 or less: 200")
          .Field(BRINMOR_FIELD(DisableIPLimit), "disable-ip-limit").Doc("no per-address limit");
  return fields;
}

// A direction or visibility left out stays an empty string, which readers must take as reverse or
// private.
const record::Record<ServiceConfig>& ServiceConfig::Fields() {
  static const auto fields =
      record::Record<ServiceConfig>()
          .Field(EmbeddedBase()).Squash()
          .Field(BRINMOR_FIELD(Name), "name").Doc("last segment of the endpoint path /brinmor/NAME; default: the service type")
          .Field(BRINMOR_FIELD(ServiceType), "service-type")
          .Doc("dns, tls, imap, smtp, https, imaps, submission or socks5").Required()
          .Field(BRINMOR_FIELD(DirectionType), "direction").Doc("reverse (default) or forward").Enum({"reverse", "forward"})
          .Field(BRINMOR_FIELD(VisibilityType), "visibility").Doc("private (default) or public").Enum({"public", "private"})
          .Field(BRINMOR_FIELD(ListenAddress), "listen-address").Doc("the service's public traffic listener")
          .Field(BRINMOR_FIELD(ExternalPort), "external-port").Doc("public port number or TCP service name; empty: 0")
          .Field(BRINMOR_FIELD(Config), "config").Doc("forward-target settings")
          .Field(BRINMOR_FIELD(RateLimiter), "rate-limiter").Doc("request limits of the tunnel endpoint")
          .Field(BRINMOR_FIELD(MaxTunnels), "max-tunnels").Doc("tunnels the service holds at once; 0: no cap")
          .Field(BRINMOR_FIELD(MaxTunnelsPerPrincipal), "max-tunnels-per-principal")
          .Doc("tunnels one principal holds on the service at once; 0: no cap");
  return fields;
}

// The match is exact and case-sensitive: "https" is found, "HTTPS" is not.
bool IsServiceType(std::string_view name) {
  for (std::string_view t : kServiceTypes)
    if (t == name) return true;
  return false;
}

// Two unnamed entries of type https both yield "https", so entries of one type need a Name to have
// distinct keys.
std::string ServiceConfig::Key() const { return Name.empty() ? ServiceType : Name; }

namespace {

bool AuthorisationUnset(const server::authz::TunnelAuthoriserConfig& a) {
  return !a.Inline && !a.GroupInline && !a.Dynamic && !a.DefaultAllowAll;
}

}  // namespace

// Works on its own copy of the entry and leaves the defaults untouched, so one set of defaults can
// serve many entries. Keys that only ServiceConfig has, such as MaxTunnels, pass through
// unchanged.
ServiceConfig MergeServiceConfig(ServiceConfig service, const BaseServiceConfig& defaults) {
  if (!service.DefaultDomain) service.DefaultDomain = defaults.DefaultDomain;
  // Replaced as a whole, never field by field: an entry that sets only DefaultAllowAll does not
  // also pick up the defaults' Inline privileges.
  if (AuthorisationUnset(service.AuthoriserConfig)) service.AuthoriserConfig = defaults.AuthoriserConfig;
  if (!service.JWTValidators) service.JWTValidators = defaults.JWTValidators;
  if (!service.EnableProxyProtocol) service.EnableProxyProtocol = defaults.EnableProxyProtocol;
  if (!service.ClaimRoleMappings) service.ClaimRoleMappings = defaults.ClaimRoleMappings;
  if (!service.AllowUnauthenticated) service.AllowUnauthenticated = defaults.AllowUnauthenticated;
  // Runs unconditionally, unlike its neighbours. The defaults are the receiver so that their
  // prefixes come first: "team:" merged with "ops:" gives "team:", "ops:".
  service.TagPolicy = defaults.TagPolicy.Merge(service.TagPolicy);
  // Zero counts as set here. With defaults of 600 s, an entry that writes 0 keeps 0 and so gets
  // the built-in 1 h, not 600 s.
  if (!service.ConnectionIdleTimeout) service.ConnectionIdleTimeout = defaults.ConnectionIdleTimeout;
  if (!service.ConnectionHalfCloseTimeout) service.ConnectionHalfCloseTimeout = defaults.ConnectionHalfCloseTimeout;
  if (!service.MaxConnectionsPerTunnel) service.MaxConnectionsPerTunnel = defaults.MaxConnectionsPerTunnel;
  return service;
}

Result<int> ResolveExternalPort(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // A lone sign leaves no digits and goes to the name lookup, as does mixed text such as "44x".
  bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) {
    int64_t value = 0;
    // std::from_chars accepts a leading minus but not a plus, so only the plus is cut off. "-1" is
    // parsed as a number and then refused by the range check.
    std::string_view parse = text.front() == '+' ? text.substr(1) : text;
    auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
    // Digits alone can still fail: "99999999999999999999" overflows int64_t, and the message
    // quotes the text because there is no value to print.
    if (ec != std::errc() || end != parse.data() + parse.size()) return Errorf("%s is not a valid port", text);
    if (value < 0 || value > 65535) return Errorf("%d is not a valid port", value);
    return static_cast<int>(value);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buf{};
  // The lookup needs a NUL-terminated string, which a string_view does not promise.
  std::string name(text);
  // The reentrant form keeps its strings in buf rather than in static storage shared between
  // threads.
  int rc = ::getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) return Errorf("%q is neither a port number nor a service name this host knows", text);
  // s_port holds the port in network byte order, so without ntohs a little-endian host would read
  // 443 as 47873.
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

}  // namespace brinmor::server::http::tunnel_endpoint
