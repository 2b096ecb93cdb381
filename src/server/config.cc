/*
 * Maps the server's configuration to its file keys and checks a loaded configuration before the
 * server uses it. Validate creates one root collector and hands each check a child for its part of
 * the file, so a finding names the setting it concerns. The checks do not stop at the first
 * mistake; the findings are read together at the end. Services are looked at twice, first as
 * written and then with the defaults laid under them, because some rules hold only for the merged
 * result. Rules that span sections, such as clashing addresses, run over the whole configuration.
 */
#include "server/config.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>
#include <vector>

#include "common/config/collector.h"
#include "common/configrules/configrules.h"
#include "platform/base/format.h"
#include "server/authz/tag_policy.h"

namespace brinmor::server {

namespace record = platform::record;
namespace rules = common::configrules;
using common::config::Collector;
using common::config::NewCollector;
using server::http::tunnel_endpoint::IsServiceType;
using server::http::tunnel_endpoint::MergeServiceConfig;
using server::http::tunnel_endpoint::ResolveExternalPort;

const record::Record<ControlConfig>& ControlConfig::Fields() {
  // Built on the first call and shared by later ones, so the returned reference stays valid; the
  // other tables here work the same way.
  static const auto fields =
      record::Record<ControlConfig>()
          .Field(BRINMOR_FIELD(ListenAddress), "listen-address").Doc("address of the control listener").Required()
          .Field(BRINMOR_FIELD(EnableProxyProtocol), "enable-proxy-protocol")
          .Doc("every connection must begin with a PROXY protocol header")
          .Field(BRINMOR_FIELD(TLSServer), "tls-server").Doc("TLS of the listener; all empty: plain HTTP")
          .Field(BRINMOR_FIELD(DrainDelay), "drain-delay")
          .Doc("how long serving goes on after a stop while readiness already fails; 0: stop at once")
          .Field(BRINMOR_FIELD(AllowUnauthenticatedNonLoopback), "allow-unauthenticated-non-loopback")
          .Doc("acknowledges that a service admits unauthenticated agents on a listener other hosts reach")
          .Field(BRINMOR_FIELD(RegistrationURL), "registration-url").Doc("account-registration link of the landing page");
  return fields;
}

const record::Record<ManagementConfig>& ManagementConfig::Fields() {
  static const auto fields =
      record::Record<ManagementConfig>()
          .Field(BRINMOR_FIELD(ListenAddress), "listen-address").Doc("address of the management listener").Required()
          .Field(BRINMOR_FIELD(EnablePrometheusMetrics), "enable-prometheus-metrics").Doc("serve /metrics")
          .Field(BRINMOR_FIELD(EnableDebug), "enable-debug").Doc("serve /debug (runtime profiling)")
          .Field(BRINMOR_FIELD(TLSServer), "tls-server").Doc("TLS of the listener; all empty: plain HTTP")
          .Field(BRINMOR_FIELD(EnableProxyProtocol), "enable-proxy-protocol")
          .Doc("every connection must begin with a PROXY protocol header")
          .Field(BRINMOR_FIELD(EnableSearch), "enable-search").Doc("serve /search")
          .Field(BRINMOR_FIELD(AllowUnauthenticatedNonLoopback), "allow-unauthenticated-non-loopback")
          .Doc("acknowledges that the listener is reachable from other hosts without authentication");
  return fields;
}

const record::Record<EventBrokerConfig>& EventBrokerConfig::Fields() {
  // An empty source or topic is legal and has the default named in its text; only the URL has to
  // be given.
  static const auto fields =
      record::Record<EventBrokerConfig>()
          .Field(BRINMOR_FIELD(URL), "url").Doc("base URL of the event broker").Required()
          .Field(BRINMOR_FIELD(Source), "source").Doc("source of every published event; empty: brinmor")
          .Field(BRINMOR_FIELD(LifecycleTopic), "lifecycle-topic")
          .Doc("topic of the tunnel lifecycle events; empty: brinmor.tunnel.lifecycle")
          .Field(BRINMOR_FIELD(UpdatesTopic), "updates-topic")
          .Doc("topic of the periodic tunnel snapshots; empty: brinmor.tunnel.updates");
  return fields;
}

const record::Record<EventConfig>& EventConfig::Fields() {
  static const auto fields =
      record::Record<EventConfig>()
          .Field(BRINMOR_FIELD(DefaultEventSinkURL), "default-event-sink")
          .Doc("deprecated: stands in for agent-registry.url when that is empty")
          .Field(BRINMOR_FIELD(TLSClient), "tls-client").Doc("TLS of the client that talks to the event broker")
          .Field(BRINMOR_FIELD(EventBroker), "event-broker").Doc("publish tunnel events here; absent: no events");
  return fields;
}

const record::Record<AgentRegistryConfig>& AgentRegistryConfig::Fields() {
  static const auto fields = record::Record<AgentRegistryConfig>().Field(BRINMOR_FIELD(URL), "url").Doc(
      "base URL of the agent registry searched for forward targets of other servers");
  return fields;
}

const record::Record<BrinmorConfig>& BrinmorConfig::Fields() {
  static const auto fields =
      record::Record<BrinmorConfig>()
          .Field(BRINMOR_FIELD(Defaults), "defaults").Doc("settings every service takes unless it sets its own")
          .Field(BRINMOR_FIELD(Services), "services").Doc("the tunnel services");
  return fields;
}

const record::Record<Config>& Config::Fields() {
  static const auto fields =
      record::Record<Config>()
          .Field(common::cli::EmbeddedCommon()).Squash()
          .Field(BRINMOR_FIELD(Control), "control").Hidden().Doc("the listener where agents arrive")
          .Field(BRINMOR_FIELD(Identity), "identity").Hidden().Doc("the server's own OIDC client for outgoing calls")
          .Field(BRINMOR_FIELD(Management), "management").Hidden()
          .Doc("the listener of health, metrics, metadata and search")
          .Field(BRINMOR_FIELD(Brinmor), "brinmor").Hidden().Doc("tunnel services")
          .Field(BRINMOR_FIELD(Events), "events").Hidden().Doc("event publishing")
          .Field(BRINMOR_FIELD(AgentRegistry), "agent-registry").Hidden().Doc("the agent registry");
  return fields;
}

std::string Config::AgentRegistryURL() const {
  // The newer setting wins. The old event sink URL counts only while agent-registry.url is empty,
  // and the result is empty when neither is set.
  return AgentRegistry.URL.empty() ? Events.DefaultEventSinkURL : AgentRegistry.URL;
}

namespace {

void CheckNotEmpty(const Collector& c, const std::string& value) {
  if (value.empty()) c.Errorf("must not be empty");
}

// A client certificate needs its key and the other way round.
void CheckClientCertificate(const Collector& c, const common::tlsconfig::ClientConfig& tls) {
  // The two sides differ when exactly one is empty. Both empty means no client certificate and
  // both set means a complete one; either passes.
  if (tls.Certificate.empty() != tls.Key.empty()) c.Errorf("needs both cert and key for a client certificate");
}

bool RequiresClientCertificates(const common::tlsconfig::ServerConfig& tls) {
  // Both halves are needed: the type that demands and verifies a certificate, and a CA file to
  // verify it against. Any other client-auth type does not count as authentication here.
  return tls.ClientAuthType == "RequireAndVerifyClientCert" && !tls.ClientCAFile.empty();
}

void CheckControl(const Collector& c, const ControlConfig& control) {
  CheckNotEmpty(c.Field("listen-address"), control.ListenAddress);
  // Zero is allowed and means to stop at once; only values below it are refused.
  if (control.DrainDelay < Duration()) c.Field("drain-delay").Errorf("%v must not be negative", control.DrainDelay);
  rules::CheckListenAddress(c.Field("listen-address"), control.ListenAddress);
  rules::CheckServerTLS(c.Field("tls-server"), &control.TLSServer);
}

void CheckManagement(const Collector& c, const ManagementConfig& management) {
  CheckNotEmpty(c.Field("listen-address"), management.ListenAddress);
  rules::CheckListenAddress(c.Field("listen-address"), management.ListenAddress);
  rules::CheckServerTLS(c.Field("tls-server"), &management.TLSServer);
  // An empty address has been reported above, so it is not judged again here. Otherwise one of
  // three things is enough to pass: a loopback address, the explicit acknowledgement, or required
  // client certificates.
  if (!management.ListenAddress.empty() && !rules::IsLoopbackAddress(management.ListenAddress) &&
      !management.AllowUnauthenticatedNonLoopback && !RequiresClientCertificates(management.TLSServer)) {
    c.Field("listen-address")
        .Errorf(
            "%q is reachable from other hosts and the management listener has no authentication; bind to "
            "loopback, require client certificates (tls-server client-auth-type RequireAndVerifyClientCert with "
            "client-ca-file), or set allow-unauthenticated-non-loopback if the network in front of it is trusted",
            management.ListenAddress);
  }
}

void CheckTopic(const Collector& c, const std::string& topic) {
  // An empty topic stands for the default and passes. "lifecycle" is refused for want of a dot,
  // while "brinmor.updates" is accepted.
  if (!topic.empty() && topic.find('.') == std::string::npos)
    c.Errorf("%q must contain a dot, for example brinmor.tunnel.lifecycle", topic);
}

void CheckEvents(const Collector& c, const EventConfig& events) {
  rules::CheckHTTPURL(c.Field("default-event-sink"), events.DefaultEventSinkURL);
  CheckClientCertificate(c.Field("tls-client"), events.TLSClient);
  // An absent section means that no events are published, so there is nothing more to check; the
  // lines below rely on it being present.
  if (!events.EventBroker) return;
  const Collector broker = c.Field("event-broker");
  // Presence of the section alone asks for publishing, so a missing URL is a mistake here although
  // a missing section is not.
  if (events.EventBroker->URL.empty()) broker.Field("url").Errorf("is required when event-broker is set");
  rules::CheckHTTPURL(broker.Field("url"), events.EventBroker->URL);
  CheckTopic(broker.Field("lifecycle-topic"), events.EventBroker->LifecycleTopic);
  CheckTopic(broker.Field("updates-topic"), events.EventBroker->UpdatesTopic);
}

void CheckTagPolicy(const Collector& c, const server::authz::TagPolicyConfig& policy) {
  for (size_t j = 0; j < policy.ReservedPrefixes.size(); ++j) {
    const server::authz::ReservedTagPrefix& prefix = policy.ReservedPrefixes[j];
    // The index goes into the finding's place, so the reader can tell which of several prefixes is
    // meant.
    const Collector at = c.Field("reserved-prefixes").Index(static_cast<int>(j));
    // The tag comparison treats an empty prefix as the start of any tag, so a forgotten value
    // would lock up all tags.
    if (prefix.Prefix.empty()) at.Field("prefix").Errorf("must not be empty: it would reserve every tag");
    // Names are compared exactly, so an empty entry could match nothing but an empty role name;
    // the principals below follow the same rule.
    for (size_t k = 0; k < prefix.Roles.size(); ++k)
      if (prefix.Roles[k].empty()) at.Field("roles").Index(static_cast<int>(k)).Errorf("must not be empty");
    for (size_t k = 0; k < prefix.Principals.size(); ++k)
      if (prefix.Principals[k].empty()) at.Field("principals").Index(static_cast<int>(k)).Errorf("must not be empty");
  }
}

// A free-form value as the file wrote it: texts bare, lists as [a b], anything else as JSON.
std::string PlainValue(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Elements go through this function again, so nested lists and texts keep their form: ["a", 1,
  // ["b"]] becomes [a 1 [b]], without quotes.
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += " ";
      out += PlainValue(value[i]);
    }
    return out + "]";
  }
  // Numbers, booleans, null and objects end up here.
  return value.dump();
}

// A single path segment, so /brinmor/NAME stays one route and cannot climb out of /brinmor/.
bool IsPathSegment(std::string_view name) {
  // "." and ".." are made of allowed characters, so the loop below would let them through; they
  // have to be refused by name.
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    // Ranges are spelt out, so the answer does not depend on a locale. A slash, a percent sign, a
    // space or any non-ASCII byte fails.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// Why a default domain cannot stand under the tunnels' names, or empty when it can: dot-separated
// labels of lower-case letters, digits and inner hyphens, as the names made under it must be
// (TLS server names are compared in lower case).
std::string DomainNameProblem(std::string_view domain) {
  if (domain.size() > 253) return "it is longer than 253 characters";
  // The domain must not be empty, since front and back need a character; CheckDefaultDomain
  // returns before calling with an empty one.
  if (domain.front() == '.' || domain.back() == '.') return "it begins or ends with a dot";
  size_t start = 0;
  // Each round takes one label. For "a.example", start 0 finds the dot at 1 and yields "a"; start
  // 2 finds no dot, yields "example" and leaves the loop.
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Two dots in a row end here: in "a..b" the second round starts at 2, finds a dot at 2 and
    // gets an empty label. This also makes front and back below valid.
    if (label.empty()) return "it has an empty label";
    if (label.size() > 63) return Sprintf("the label %q is longer than 63 characters", label);
    for (char ch : label) {
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
      // Upper-case letters are refused rather than lowered, so the configured text is used as it
      // stands or not at all.
      if (!ok) return Sprintf("the label %q may hold only lower-case letters, digits and hyphens", label);
    }
    // Hyphens are fine inside a label, so this looks only at its ends: "my-team" passes and
    // "-team" does not.
    if (label.front() == '-' || label.back() == '-')
      return Sprintf("the label %q begins or ends with a hyphen", label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return "";
}

void CheckDefaultDomain(const Collector& c, const std::optional<std::string>& domain) {
  if (!domain || domain->empty()) return;  // a missing domain is a finding of the merged service
  // The problem text is empty for a good domain, so it serves as both the answer and the reason.
  if (std::string problem = DomainNameProblem(*domain); !problem.empty())
    c.Errorf("%q is not a domain name: %s", *domain, problem);
}

bool IsForward(const ServiceConfig& s) { return s.DirectionType == "forward"; }
// Reverse is the direction of a service that names none. A misspelt direction is neither forward
// nor reverse, which is how CheckService recognises it.
bool IsReverse(const ServiceConfig& s) { return s.DirectionType.empty() || s.DirectionType == "reverse"; }

// A validator that checks signatures with the issuer's keys has no audience to fall back on:
// the server refuses to build it, so the file would pass and the start fail.
void CheckValidators(const Collector& c, const std::optional<std::vector<auth::oidc::ValidatorConfig>>& validators) {
  // An absent list is no finding here, because the defaults may supply one; CheckMergedService
  // judges whether the service ends up with any.
  if (!validators) return;
  for (size_t j = 0; j < validators->size(); ++j) {
    const auth::oidc::ValidatorConfig& v = (*validators)[j];
    // The secret is unmasked only to learn whether one is set. Its presence decides which of the
    // rules below apply, and its value goes into no message.
    const bool hmac = !v.HMACSecret.UnmaskedString().empty();
    const Collector at = c.Index(static_cast<int>(j));
    // The three rules are independent, so one validator can collect several findings. An entry
    // with only an issuer fails just this one; an entry with nothing set fails this one and the
    // issuer rule.
    if (!hmac && v.Audiences.empty())
      at.Field("audiences")
          .Errorf(
              "must not be empty: a token is accepted only when it is issued for one of these audiences (only a "
              "validator with hmac_secret has a default)");
    // A shared secret spares the entry its audience and issuer but needs the acknowledgement
    // instead.
    if (hmac && !v.AllowInsecureHMAC)
      at.Field("allow_insecure_hmac")
          .Errorf("must be true with hmac_secret: a shared secret is not suitable for production, so it is used "
                  "only when acknowledged");
    // Either source will do, as the keys can be found from the issuer or from the URL.
    if (!hmac && v.Issuer.empty() && v.URL.empty())
      at.Field("issuer").Errorf("issuer or url must be given: the keys that check signatures are found from it");
  }
}

void CheckService(const Collector& c, const ServiceConfig& s) {
  // The entry is checked as the file wrote it, before the defaults are merged in. Missing and
  // unknown types are told apart, so the second message can quote the wrong value.
  if (s.ServiceType.empty())
    c.Field("service-type").Errorf("is required");
  else if (!IsServiceType(s.ServiceType))
    c.Field("service-type").Errorf("%q is not a supported service type", s.ServiceType);
  // An empty direction is left alone because it means reverse.
  if (!s.DirectionType.empty() && !IsForward(s) && !IsReverse(s))
    c.Field("direction").Errorf("%q must be %s or %s", s.DirectionType, "reverse", "forward");
  if (!s.VisibilityType.empty() && s.VisibilityType != "public" && s.VisibilityType != "private")
    c.Field("visibility").Errorf("%q must be %s or %s", s.VisibilityType, "public", "private");
  // The listen address must stand in the entry itself; the defaults are not consulted here.
  if (s.ListenAddress.empty())
    c.Field("listen-address").Errorf("must not be empty: the service's traffic listener is bound to it");
  rules::CheckListenAddress(c.Field("listen-address"), s.ListenAddress);
  // The port is optional. When it is given, the resolver used here decides whether it is valid and
  // its own message is passed on.
  if (!s.ExternalPort.empty()) {
    auto port = ResolveExternalPort(s.ExternalPort);
    if (!port.has_value()) c.Field("external-port").Errorf("%s", port.error().Message());
  }
  // Config holds free-form values, so the key may be missing or hold any JSON type.
  if (auto it = s.Config.find("target-service-type"); it != s.Config.end()) {
    const nlohmann::ordered_json& v = it->second;
    // The type test must come first, because get throws on a value that is not a string. A number
    // such as 5 is therefore reported as "5 is not a supported service type".
    if (!v.is_string() || !IsServiceType(v.get<std::string>()))
      c.Field("config").Field("target-service-type").Errorf("%s is not a supported service type", PlainValue(v));
  }
  // A name may be left out, but one that is given becomes part of a route.
  if (!s.Name.empty() && !IsPathSegment(s.Name))
    c.Field("name").Errorf(
        "%q must be a single path segment: letters, digits, \".\", \"_\" and \"-\", and not \".\" or \"..\"", s.Name);
  CheckValidators(c.Field("jwt-validators"), s.JWTValidators);
  CheckDefaultDomain(c.Field("default-domain"), s.DefaultDomain);
}

// Rules over the entry with the defaults laid under it.
void CheckMergedService(const Collector& c, const ServiceConfig& merged) {
  // A list that is present but empty counts as none, since it has no validator that could accept
  // an agent. An unset allow-unauthenticated counts as false on the next line.
  bool validators = merged.JWTValidators && !merged.JWTValidators->empty();
  if (!validators && !merged.AllowUnauthenticated.value_or(false))
    c.Errorf(
        "has no jwt-validators, so every agent is rejected and the service accepts no tunnels; set jwt-validators "
        "(here or in brinmor.defaults), or allow-unauthenticated for development");
  // A tunnel's endpoint domains are its name under the default domain: without one they end in
  // "." and no TLS server name ever matches them.
  if (IsReverse(merged) && merged.DefaultDomain.value_or("").empty())
    c.Field("default-domain")
        .Errorf(
            "is required for a reverse service: its tunnels' domains are made under it (set it here or in "
            "brinmor.defaults)");
  // The forward matcher dials every target with the tls settings; without them each stream fails.
  if (IsForward(merged) && !merged.Config.contains("tls"))
    c.Field("config").Field("tls").Errorf("is required for a forward service: without it every forward stream fails");
}

void CheckBrinmor(const Collector& c, const BrinmorConfig& brinmor) {
  const Collector services = c.Field("services");
  // The remaining checks still run, so mistakes in the defaults are reported even without
  // services.
  if (brinmor.Services.empty())
    services.Errorf("must list at least one service: without one the server starts and accepts no tunnels");
  // The defaults are checked once under their own path. CheckMergedService does not repeat these
  // checks, so a bad default is not reported again for each service that takes it.
  CheckTagPolicy(c.Field("defaults").Field("tag-policy"), brinmor.Defaults.TagPolicy);
  CheckValidators(c.Field("defaults").Field("jwt-validators"), brinmor.Defaults.JWTValidators);
  CheckDefaultDomain(c.Field("defaults").Field("default-domain"), brinmor.Defaults.DefaultDomain);
  // Holds the first index of each key. A list searched from the front is enough for the few
  // services of a configuration file.
  std::vector<std::pair<std::string, size_t>> seen;
  for (size_t i = 0; i < brinmor.Services.size(); ++i) {
    const ServiceConfig& s = brinmor.Services[i];
    const Collector at = services.Index(static_cast<int>(i));
    CheckService(at, s);
    CheckTagPolicy(at.Field("tag-policy"), s.TagPolicy);
    // The merge gives a new entry, so the configuration being checked is not changed; its findings
    // still point at the service, although the value may be missing from the defaults too.
    CheckMergedService(at, MergeServiceConfig(s, brinmor.Defaults));
    std::string key = s.Key();
    // Entries without a key cannot clash, so they are neither compared nor remembered.
    if (key.empty()) continue;
    bool duplicate = false;
    for (const auto& [earlier, index] : seen) {
      if (earlier != key) continue;
      // The finding goes to the later entry and names the first. With the keys a, b, a, a, entries
      // 2 and 3 both refer to services[0].
      at.Field("name").Errorf("%q is also the name of brinmor.services[%d]; service names must be unique", key,
                              static_cast<int>(index));
      duplicate = true;
      break;
    }
    // A duplicate is not added, so each key keeps its first index and later ones have a single
    // entry to refer to.
    if (!duplicate) seen.emplace_back(key, i);
  }
}

void CheckListenAddressesDistinct(const Collector& root, const Config& cfg) {
  // Each address is paired with its path in the file, so a finding can name both sides of a clash.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"control.listen-address", cfg.Control.ListenAddress},
      {"management.listen-address", cfg.Management.ListenAddress},
  };
  for (size_t k = 0; k < cfg.Brinmor.Services.size(); ++k)
    pairs.emplace_back(Sprintf("brinmor.services[%d].listen-address", static_cast<int>(k)),
                       cfg.Brinmor.Services[k].ListenAddress);
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Comparing only with earlier entries looks at each pair once and puts the finding on the
    // later one. If services[1] clashes with control, i is 3 and j is 0, and the finding stands at
    // brinmor.services[1].listen-address.
    for (size_t j = 0; j < i; ++j) {
      if (!rules::ListenAddressesConflict(pairs[i].second, pairs[j].second)) continue;
      root.Field(pairs[i].first)
          .Errorf("%q conflicts with %s (%q): both cannot be bound", pairs[i].second, pairs[j].first, pairs[j].second);
      // One clash for each address is enough; further ones would only repeat the advice to change
      // it.
      break;
    }
  }
}

void CheckUnauthenticatedExposure(const Collector& root, const Config& cfg) {
  const std::string& control = cfg.Control.ListenAddress;
  // Agents arrive at the control listener, so its address decides who can reach a service that
  // asks for no authentication. An empty address is already a finding of CheckControl.
  if (control.empty() || rules::IsLoopbackAddress(control) || cfg.Control.AllowUnauthenticatedNonLoopback) return;
  for (size_t i = 0; i < cfg.Brinmor.Services.size(); ++i) {
    // The flag may come from the defaults, so the merged entry is asked, not the one in the file.
    // A service can also override a default of true with its own false.
    ServiceConfig merged = MergeServiceConfig(cfg.Brinmor.Services[i], cfg.Brinmor.Defaults);
    if (!merged.AllowUnauthenticated.value_or(false)) continue;
    // Each such service gets a finding of its own, under the setting that opens it.
    root.Field("brinmor").Field("services").Index(static_cast<int>(i)).Field("allow-unauthenticated")
        .Errorf(
            "lets anyone open a tunnel, and control.listen-address %q is reachable from other hosts; bind control "
            "to loopback, or set control.allow-unauthenticated-non-loopback if the network in front of it is trusted",
            control);
  }
}

}  // namespace

Status Config::Validate() const {
  // The children made from this collector report into it, so it has to outlive all the checks and
  // is asked for the result only once they are done.
  const Collector root = NewCollector();
  CheckControl(root.Field("control"), Control);
  CheckManagement(root.Field("management"), Management);
  CheckEvents(root.Field("events"), Events);
  rules::CheckHTTPURL(root.Field("agent-registry").Field("url"), AgentRegistry.URL);
  CheckBrinmor(root.Field("brinmor"), Brinmor);
  // These two compare values from different sections, so they take the whole configuration and
  // build their paths from the root.
  CheckListenAddressesDistinct(root, *this);
  CheckUnauthenticatedExposure(root, *this);
  CheckClientCertificate(root.Field("identity").Field("tls-client"), Identity.TLSClient);
  rules::CheckOIDCClientSecret(root.Field("identity"), Identity);
  brinmor::Error err = root.Err();
  // An error that holds no findings tests false, and the empty status returned below means
  // success.
  if (err) return err;
  return {};
}

}  // namespace brinmor::server
