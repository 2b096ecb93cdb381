/*
 * Checks the rules of the server configuration by their exact wording and order. In most tests a
 * small YAML patch is merged over a valid base file, the result is decoded into a Config and
 * validated, and the findings come back as a list of strings to compare. The base file is read
 * from the source tree at run time and the expected texts quote some of its values, so a change to
 * its addresses or defaults can break cases that never mention them. The last tests leave the base
 * file aside and look at the registry URL fallback and at the decoder's answer to unknown keys.
 */
#include "server/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/decode.h"
#include "common/config/finding.h"
#include "platform/record/yaml.h"

namespace brinmor::server {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAre;

// A file that cannot be opened gives an empty string and no failure here, so a wrong path shows up
// only later, as odd results in the tests that use the text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file that passes every rule; each case lays a patch over it (objects merge, lists replace,
// null removes a key).
std::string Base() { return ReadFile(BRINMOR_SOURCE_DIR "/src/server/testdata/valid.yaml"); }

// A parse failure is recorded and a null document returned, so the test goes on. ASSERT_TRUE is
// not possible here because it returns without a value. The message after << is evaluated only
// when the check fails, so error() is not asked of a successful parse.
nlohmann::ordered_json Yaml(std::string_view text) {
  auto parsed = platform::record::ParseYaml(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
  return parsed.has_value() ? *parsed : nlohmann::ordered_json();
}

// Decoding has to succeed before validation is of interest: a patch with a misspelled key fails
// here, at the strict check, and not in the findings. The failure is non-fatal, so the caller
// still gets a Config and may report further mismatches that follow from the first.
Config Decoded(const nlohmann::ordered_json& settings) {
  Config cfg;
  Status decoded = common::config::Decode(settings, &cfg);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return cfg;
}

// Turns the outcome of Validate into plain strings: an empty list for success, otherwise one
// string for each finding, in the order they were reported.
std::vector<std::string> Findings(const Config& cfg) {
  Status s = cfg.Validate();
  if (s.has_value()) return {};
  const auto* findings = s.error().As<common::config::Error>();
  EXPECT_NE(findings, nullptr) << "not a findings error: " << s.error().Message();
  // An error of another kind has already failed the check above. Returning its message as the
  // single entry avoids the null pointer and puts the text into the caller's comparison.
  if (findings == nullptr) return {s.error().Message()};
  std::vector<std::string> out;
  for (const auto& f : findings->Findings) out.push_back(f.String());
  return out;
}

// Merges before decoding, so the rules see one complete file. Because a list is replaced whole, a
// patch that gives services drops the base file's entries, and each new entry must bring whatever
// the rules demand of it, such as a listen-address.
std::vector<std::string> FindingsOfPatch(std::string_view patch) {
  nlohmann::ordered_json settings = Yaml(Base());
  // An empty patch is skipped and not merged: under merge-patch rules, a patch that is not an
  // object replaces the whole document, which would throw the base file away.
  if (!patch.empty()) settings.merge_patch(Yaml(patch));
  return Findings(Decoded(settings));
}

// One row of a table. Want holds the complete findings in order, so an extra finding fails the
// case as much as a missing one, and an empty list means that the patched file passes.
struct Case {
  const char* Name;
  const char* Patch;
  std::vector<std::string> Want;
};

// The trace puts the case's name into failure messages, which would otherwise all point at the
// same line. EXPECT_EQ lets the remaining cases run after a mismatch.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(FindingsOfPatch(c.Patch), c.Want);
  }
}

// The part of the finding that follows the quoted address. It begins with a blank because Exposed
// joins it directly to the closing quote.
constexpr const char* kExposed =
    " is reachable from other hosts and the management listener has no authentication; bind to loopback, require "
    "client certificates (tls-server client-auth-type RequireAndVerifyClientCert with client-ca-file), or set "
    "allow-unauthenticated-non-loopback if the network in front of it is trusted";

// Builds the whole finding for one address as the file wrote it: ":9090" gives
// management.listen-address: ":9090" is reachable from other hosts, and so on.
std::string Exposed(const std::string& address) {
  return "management.listen-address: \"" + address + "\"" + kExposed;
}

// The other tables rest on this one: if the base file had a finding of its own, it would turn up
// in their cases too.
TEST(ValidateTest, TheBaseFilePasses) { EXPECT_EQ(FindingsOfPatch(""), std::vector<std::string>{}); }

// Covers the address, the drain delay and the TLS settings. Durations are printed in normal form,
// so -1500ms in the file is reported as -1.5s. An address with no colon and one that ends in a
// colon get different texts: the first cannot be split into host and port, the second can but its
// port is empty. A client CA file without a client-auth-type is a finding because it would
// otherwise be ignored without notice.
TEST(ValidateTest, ControlListener) {
  RunCases({
      {"no address", "control: {listen-address: null}", {"control.listen-address: must not be empty"}},
      {"negative drain delay", "control: {drain-delay: -1500ms}", {"control.drain-delay: -1.5s must not be negative"}},
      {"zero and positive drain delays pass", "control: {drain-delay: 30s}", {}},
      {"address without a port", "control: {listen-address: localhost}",
       {"control.listen-address: \"localhost\": address localhost: missing port in address"}},
      {"address with an empty port", "control: {listen-address: 'localhost:'}",
       {"control.listen-address: \"localhost:\" has no port"}},
      {"two certificate sources",
       "control: {tls-server: {acme: {email: a@example.com}, local: {cert: c.pem, key: k.pem}}}",
       {"control.tls-server: sets [acme local], but only one of acme, self-signed and local is used"}},
      {"client CA without a mode", "control: {tls-server: {self-signed: {duration: 24h}, client-ca-file: ca.pem}}",
       {"control.tls-server.client-ca-file: has no effect: client-auth-type is not set, so client certificates are "
        "never requested or checked; set client-auth-type, for example RequireAndVerifyClientCert, or remove "
        "client-ca-file"}},
  });
}

// The exposure rule asks whether other hosts can reach the listener without authentication. An
// empty host counts as every interface, while localhost in any case and ::1 count as loopback. An
// address that cannot be parsed is treated as exposed, so "[::1" gives two findings, the syntax
// error first.
TEST(ValidateTest, ManagementListener) {
  // Only RequireAndVerifyClientCert together with a client CA file counts as authentication.
  // VerifyClientCertIfGiven does not, since a client that sends no certificate is still let in,
  // and the strict mode without a CA file is not accepted either. The unknown-mode case leaves the
  // base file's loopback address in place, so the mode is its only finding.
  RunCases({
      {"no address", "management: {listen-address: null}", {"management.listen-address: must not be empty"}},
      {"bad address", "management: {listen-address: '[::1'}",
       {"management.listen-address: \"[::1\": address [::1: missing ']' in address", Exposed("[::1")}},
      {"every interface by an empty host", "management: {listen-address: ':9090'}", {Exposed(":9090")}},
      {"every IPv4 interface", "management: {listen-address: '0.0.0.0:9090'}", {Exposed("0.0.0.0:9090")}},
      {"a routable address", "management: {listen-address: '10.1.2.3:9090'}", {Exposed("10.1.2.3:9090")}},
      {"loopback name in capitals", "management: {listen-address: 'LOCALHOST:9090'}", {}},
      {"IPv6 loopback", "management: {listen-address: '[::1]:9090'}", {}},
      {"acknowledged", "management: {listen-address: '0.0.0.0:9090', allow-unauthenticated-non-loopback: true}", {}},
      {"search asked for", "management: {listen-address: '127.0.0.1:9090', enable-search: true}", {}},
      {"client certificates required",
       "management: {listen-address: '0.0.0.0:9090', tls-server: {self-signed: {duration: 24h}, client-auth-type: "
       "RequireAndVerifyClientCert, client-ca-file: ca.pem}}",
       {}},
      {"required mode without a CA file",
       "management: {listen-address: '0.0.0.0:9090', tls-server: {self-signed: {duration: 24h}, client-auth-type: "
       "RequireAndVerifyClientCert}}",
       {Exposed("0.0.0.0:9090")}},
      {"a weaker mode with a CA file",
       "management: {listen-address: '0.0.0.0:9090', tls-server: {self-signed: {duration: 24h}, client-auth-type: "
       "VerifyClientCertIfGiven, client-ca-file: ca.pem}}",
       {Exposed("0.0.0.0:9090")}},
      {"unknown mode",
       "management: {tls-server: {client-auth-type: RequireAndVerifyClientCerts}}",
       {"management.tls-server.client-auth-type: \"RequireAndVerifyClientCerts\" must be one of NoClientCert, "
        "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert"}},
  });
}

TEST(ValidateTest, EventsAndAgentRegistry) {
  // A broker block that is present but empty is not the same as an absent one: "event-broker: {}"
  // already demands a URL. Half a client certificate gives one finding on the tls-client block,
  // whichever half is missing. Both topic findings use the lifecycle topic as their example, even
  // the one for updates-topic.
  RunCases({
      {"sink of another scheme", "events: {default-event-sink: 'ftp://sink.example.com'}",
       {"events.default-event-sink: \"ftp://sink.example.com\" must be an http or https URL"}},
      {"sink without a host", "events: {default-event-sink: 'http://'}",
       {"events.default-event-sink: \"http://\" has no host"}},
      {"client certificate without its key", "events: {tls-client: {cert: c.pem}}",
       {"events.tls-client: needs both cert and key for a client certificate"}},
      {"client key without its certificate", "events: {tls-client: {key: k.pem}}",
       {"events.tls-client: needs both cert and key for a client certificate"}},
      {"client certificate and key", "events: {tls-client: {cert: c.pem, key: k.pem}}", {}},
      {"broker without a URL", "events: {event-broker: {source: edge}}",
       {"events.event-broker.url: is required when event-broker is set"}},
      {"an empty broker block", "events: {event-broker: {}}",
       {"events.event-broker.url: is required when event-broker is set"}},
      {"broker URL of another scheme", "events: {event-broker: {url: 'ws://broker.example.com'}}",
       {"events.event-broker.url: \"ws://broker.example.com\" must be an http or https URL"}},
      {"topics without a dot",
       "events: {event-broker: {url: 'https://broker.example.com', lifecycle-topic: lifecycle, updates-topic: updates}}",
       {"events.event-broker.lifecycle-topic: \"lifecycle\" must contain a dot, for example brinmor.tunnel.lifecycle",
        "events.event-broker.updates-topic: \"updates\" must contain a dot, for example brinmor.tunnel.lifecycle"}},
      {"topics with dots",
       "events: {event-broker: {url: 'https://broker.example.com', lifecycle-topic: a.b, updates-topic: c.d}}", {}},
      {"registry without a scheme", "agent-registry: {url: registry.example.com}",
       {"agent-registry.url: \"registry.example.com\" must be an http or https URL"}},
      {"registry over https", "agent-registry: {url: 'https://registry.example.com'}", {}},
  });
}

// Most entries listen on ":0" because port 0 never conflicts with another listener, so several can
// stand in one list without adding findings. In the case without listen addresses, the forward
// entry carries an empty tls block, which is enough to satisfy the rule for forward services and
// keeps the case to its own subject.
TEST(ValidateTest, ServiceEntries) {
  // external-port is text that holds either a number or a service name. 0 and 65535 pass, 65536
  // and -1 are rejected as numbers, and other text is looked up among the names the host knows, so
  // the case with "https" needs a host whose service database has that name. A target-service-type
  // of the wrong kind is a finding and not a decoding error: the number 53 and the list [https
  // tls] are printed as they are, without quotes.
  RunCases({
      {"no services", "brinmor: {services: []}",
       {"brinmor.services: must list at least one service: without one the server starts and accepts no tunnels"}},
      {"no service type", "brinmor: {services: [{name: web, listen-address: ':0'}]}", {"brinmor.services[0].service-type: is required"}},
      {"unsupported service type", "brinmor: {services: [{service-type: http, listen-address: ':0'}]}",
       {"brinmor.services[0].service-type: \"http\" is not a supported service type"}},
      {"every supported type",
       "brinmor: {services: [{service-type: dns, listen-address: ':0'}, {service-type: tls, listen-address: ':0'}, {service-type: imap, listen-address: ':0'}, {service-type: smtp, listen-address: ':0'}, "
       "{service-type: https, listen-address: ':0'}, {service-type: imaps, listen-address: ':0'}, {service-type: submission, listen-address: ':0'}, {service-type: socks5, listen-address: ':0'}]}",
       {}},
      {"direction and visibility",
       "brinmor: {services: [{service-type: https, direction: sideways, visibility: secret, listen-address: ':0'}]}",
       {"brinmor.services[0].direction: \"sideways\" must be reverse or forward",
        "brinmor.services[0].visibility: \"secret\" must be public or private"}},
      {"explicit reverse and public", "brinmor: {services: [{service-type: https, direction: reverse, visibility: public, listen-address: ':0'}]}",
       {}},
      {"no listen address", "brinmor: {services: [{service-type: https}, {service-type: tls, direction: forward, "
       "listen-address: '', config: {tls: {}}}]}",
       {"brinmor.services[0].listen-address: must not be empty: the service's traffic listener is bound to it",
        "brinmor.services[1].listen-address: must not be empty: the service's traffic listener is bound to it"}},
      {"bad listen address", "brinmor: {services: [{service-type: https, listen-address: '443'}]}",
       {"brinmor.services[0].listen-address: \"443\": address 443: missing port in address"}},
      {"external ports at the bounds",
       "brinmor: {services: [{service-type: https, external-port: '0', listen-address: ':0'}, {service-type: tls, external-port: '65535', listen-address: ':0'}]}",
       {}},
      {"external ports out of range",
       "brinmor: {services: [{service-type: https, external-port: '65536', listen-address: ':0'}, {service-type: tls, external-port: '-1', listen-address: ':0'}]}",
       {"brinmor.services[0].external-port: 65536 is not a valid port",
        "brinmor.services[1].external-port: -1 is not a valid port"}},
      {"external port by service name", "brinmor: {services: [{service-type: https, external-port: https, listen-address: ':0'}]}", {}},
      {"external port by an unknown name",
       "brinmor: {services: [{service-type: https, external-port: no-such-service, listen-address: ':0'}]}",
       {"brinmor.services[0].external-port: \"no-such-service\" is neither a port number nor a service name this "
        "host knows"}},
      {"target service types",
       "brinmor: {services: [{service-type: https, config: {target-service-type: https}, listen-address: ':0'}, {service-type: tls, config: "
       "{target-service-type: web}, listen-address: ':0'}, {service-type: dns, config: {target-service-type: 53}, listen-address: ':0'}, {service-type: smtp, "
       "config: {target-service-type: [https, tls]}, listen-address: ':0'}]}",
       {"brinmor.services[1].config.target-service-type: web is not a supported service type",
        "brinmor.services[2].config.target-service-type: 53 is not a supported service type",
        "brinmor.services[3].config.target-service-type: [https tls] is not a supported service type"}},
  });
}

// An entry without a name goes by its service type, and uniqueness is checked on that result. In
// the second case the names are tls, https, tls and https, so entry 2 collides with entry 0 and
// entry 3 with entry 1. With three entries named https, the third is reported against entry 0, not
// entry 1: the first holder keeps the name. Comparison is by exact case.
TEST(ValidateTest, ServiceNames) {
  // Follows the quoted name in a finding. The cases wrap the text before it in std::string because
  // two C strings cannot be joined with +.
  constexpr const char* kSegment =
      " must be a single path segment: letters, digits, \".\", \"_\" and \"-\", and not \".\" or \"..\"";
  // The percent sign is outside the allowed set, so "a%2Fb" is rejected as written, without being
  // decoded into a name with a slash. The single and double dot consist of allowed characters and
  // need their own exclusion.
  RunCases({
      {"two entries of one type without names", "brinmor: {services: [{service-type: https, listen-address: ':0'}, {service-type: https, listen-address: ':0'}]}",
       {"brinmor.services[1].name: \"https\" is also the name of brinmor.services[0]; service names must be unique"}},
      {"a name equal to another's type",
       "brinmor: {services: [{service-type: tls, listen-address: ':0'}, {service-type: https, listen-address: ':0'}, {service-type: https, name: tls, listen-address: ':0'}, "
       "{service-type: https, listen-address: ':0'}]}",
       {"brinmor.services[2].name: \"tls\" is also the name of brinmor.services[0]; service names must be unique",
        "brinmor.services[3].name: \"https\" is also the name of brinmor.services[1]; service names must be unique"}},
      {"the first entry with a name is the one named",
       "brinmor: {services: [{service-type: https, listen-address: ':0'}, {service-type: https, listen-address: ':0'}, {service-type: https, listen-address: ':0'}]}",
       {"brinmor.services[1].name: \"https\" is also the name of brinmor.services[0]; service names must be unique",
        "brinmor.services[2].name: \"https\" is also the name of brinmor.services[0]; service names must be unique"}},
      {"names differ only in case",
       "brinmor: {services: [{service-type: https, name: Web, listen-address: ':0'}, {service-type: https, name: web, listen-address: ':0'}]}", {}},
      {"names with dots, dashes and underscores",
       "brinmor: {services: [{service-type: https, name: web-1.a_b, listen-address: ':0'}]}", {}},
      {"a name with a slash", "brinmor: {services: [{service-type: https, name: 'a/b', listen-address: ':0'}]}",
       {std::string("brinmor.services[0].name: \"a/b\"") + kSegment}},
      {"a name that climbs", "brinmor: {services: [{service-type: https, name: '..', listen-address: ':0'}]}",
       {std::string("brinmor.services[0].name: \"..\"") + kSegment}},
      {"a single dot", "brinmor: {services: [{service-type: https, name: '.', listen-address: ':0'}]}",
       {std::string("brinmor.services[0].name: \".\"") + kSegment}},
      {"a name with a blank", "brinmor: {services: [{service-type: https, name: 'my web', listen-address: ':0'}]}",
       {std::string("brinmor.services[0].name: \"my web\"") + kSegment}},
      {"a name with an escape", "brinmor: {services: [{service-type: https, name: 'a%2Fb', listen-address: ':0'}]}",
       {std::string("brinmor.services[0].name: \"a%2Fb\"") + kSegment}},
  });
}

// A service's own value wins whenever it is set, even if it is empty or false: an empty validator
// list or an empty domain hides the default and leads to the same finding as having none anywhere.
// Only a key that is left out, or removed by null, lets the default through.
TEST(ValidateTest, ServicesMergedOverTheDefaults) {
  // Names services[0], so it fits only cases where the first entry ends up without validators.
  // Cases that keep the base file's services rely on its first entry taking them from the
  // defaults.
  constexpr const char* kNoValidators =
      "brinmor.services[0]: has no jwt-validators, so every agent is rejected and the service accepts no tunnels; "
      "set jwt-validators (here or in brinmor.defaults), or allow-unauthenticated for development";
  // Reported on the service and not on the defaults, because a missing default is no problem for a
  // service that sets its own domain.
  constexpr const char* kNoDomain =
      "brinmor.services[0].default-domain: is required for a reverse service: its tunnels' domains are made under it "
      "(set it here or in brinmor.defaults)";
  // Has no path in front, unlike the two texts above, because the cases put it on validators of
  // the defaults and of a service.
  constexpr const char* kNoAudiences =
      "must not be empty: a token is accepted only when it is issued for one of these audiences (only a validator "
      "with hmac_secret has a default)";
  // A faulty validator or domain in the defaults is reported once, at its path under
  // brinmor.defaults, and not again for the services that inherit it. Domain checks name the
  // offending label: "x.-a.example" fails on "-a". A dot at either end has its own text, so
  // "tunnels.example." is not reported as having an empty label. Empty roles and principals keep
  // their place in the list: ['', bob, ''] gives findings for 0 and 2.
  RunCases({
      {"validators of the service itself",
       "brinmor: {defaults: {jwt-validators: null}, services: [{service-type: https, jwt-validators: [{url: "
       "'https://i.example.com', audiences: [brinmor]}], listen-address: ':0'}]}",
       {}},
      {"validators without audiences, of the defaults and of a service",
       "brinmor: {defaults: {jwt-validators: [{url: 'https://a.example.com', audiences: [x]}, {url: "
       "'https://b.example.com'}]}, services: [{service-type: https, listen-address: ':0'}, {service-type: tls, "
       "listen-address: ':0', jwt-validators: [{url: 'https://c.example.com', audiences: []}, {type: githubactions, "
       "url: 'https://d.example.com'}]}]}",
       {"brinmor.defaults.jwt-validators[1].audiences: " + std::string(kNoAudiences),
        "brinmor.services[1].jwt-validators[0].audiences: " + std::string(kNoAudiences),
        "brinmor.services[1].jwt-validators[1].audiences: " + std::string(kNoAudiences)}},
      {"a shared-secret validator has a default audience",
       "brinmor: {defaults: {jwt-validators: [{hmac_secret: s3cret, allow_insecure_hmac: true}]}}", {}},
      {"a shared secret not acknowledged",
       "brinmor: {defaults: {jwt-validators: [{hmac_secret: s3cret}]}}",
       {"brinmor.defaults.jwt-validators[0].allow_insecure_hmac: must be true with hmac_secret: a shared secret is "
        "not suitable for production, so it is used only when acknowledged"}},
      {"a validator with no issuer to find its keys from",
       "brinmor: {defaults: {jwt-validators: [{audiences: [brinmor]}]}}",
       {"brinmor.defaults.jwt-validators[0].issuer: issuer or url must be given: the keys that check signatures "
        "are found from it"}},
      {"no validators anywhere", "brinmor: {defaults: {jwt-validators: null}}", {kNoValidators}},
      {"an empty list of the service hides the defaults' list",
       "brinmor: {services: [{service-type: https, jwt-validators: [], listen-address: ':0'}]}", {kNoValidators}},
      {"unauthenticated by default", "brinmor: {defaults: {jwt-validators: null, allow-unauthenticated: true}}", {}},
      {"explicitly not unauthenticated over a default that is",
       "brinmor: {defaults: {jwt-validators: null, allow-unauthenticated: true}, services: [{service-type: https, "
       "allow-unauthenticated: false, listen-address: ':0'}]}",
       {kNoValidators}},
      {"no default domain anywhere", "brinmor: {defaults: {default-domain: null}}", {kNoDomain}},
      {"an empty default domain", "brinmor: {defaults: {default-domain: ''}}", {kNoDomain}},
      {"the service's own domain",
       "brinmor: {defaults: {default-domain: null}, services: [{service-type: https, default-domain: a.example, listen-address: ':0'}]}", {}},
      {"an empty domain of the service hides the defaults'",
       "brinmor: {services: [{service-type: https, default-domain: '', listen-address: ':0'}]}", {kNoDomain}},
      {"domains that no name can stand under",
       "brinmor: {defaults: {default-domain: 'bad_domain!.example'}, services: [{service-type: https, "
       "default-domain: 'Tunnels.Example', listen-address: ':0'}, {service-type: tls, default-domain: "
       "'a..example', listen-address: ':1'}, {service-type: tls, name: b, default-domain: 'x.-a.example', "
       "listen-address: ':2'}, {service-type: tls, name: c, default-domain: 'tunnels.example.', listen-address: "
       "':3'}]}",
       {"brinmor.defaults.default-domain: \"bad_domain!.example\" is not a domain name: the label "
        "\"bad_domain!\" may hold only lower-case letters, digits and hyphens",
        "brinmor.services[0].default-domain: \"Tunnels.Example\" is not a domain name: the label \"Tunnels\" may "
        "hold only lower-case letters, digits and hyphens",
        "brinmor.services[1].default-domain: \"a..example\" is not a domain name: it has an empty label",
        "brinmor.services[2].default-domain: \"x.-a.example\" is not a domain name: the label \"-a\" begins or "
        "ends with a hyphen",
        "brinmor.services[3].default-domain: \"tunnels.example.\" is not a domain name: it begins or ends with a "
        "dot"}},
      {"a one-label domain, digits and inner hyphens",
       "brinmor: {defaults: {default-domain: 'localhost'}, services: [{service-type: https, default-domain: "
       "'t-1.example-2.com', listen-address: ':0'}, {service-type: tls, listen-address: ':1'}]}",
       {}},
      {"forward services need no domain but a tls block",
       "brinmor: {defaults: {default-domain: null}, services: [{service-type: tls, direction: forward, config: "
       "{static-target-address: '10.0.0.1:443'}, listen-address: ':0'}]}",
       {"brinmor.services[0].config.tls: is required for a forward service: without it every forward stream fails"}},
      {"a forward service with a tls block",
       "brinmor: {services: [{service-type: tls, direction: forward, config: {tls: {root-ca-file: ca.pem}}, listen-address: ':0'}]}", {}},
      {"reserved prefixes with empty parts",
       "brinmor: {defaults: {tag-policy: {reserved-prefixes: [{prefix: ''}]}}, services: [{service-type: https, "
       "tag-policy: {reserved-prefixes: [{prefix: 'team:', roles: [ops, ''], principals: ['', bob, '']}]}, listen-address: ':0'}]}",
       {"brinmor.defaults.tag-policy.reserved-prefixes[0].prefix: must not be empty: it would reserve every tag",
        "brinmor.services[0].tag-policy.reserved-prefixes[0].roles[1]: must not be empty",
        "brinmor.services[0].tag-policy.reserved-prefixes[0].principals[0]: must not be empty",
        "brinmor.services[0].tag-policy.reserved-prefixes[0].principals[2]: must not be empty"}},
  });
}

TEST(ValidateTest, ListenersThatCannotAllBeBound) {
  RunCases({
      {"management on the control address", "management: {listen-address: '127.0.0.1:8443'}",
       {"management.listen-address: \"127.0.0.1:8443\" conflicts with control.listen-address (\"127.0.0.1:8443\"): "
        "both cannot be bound"}},
      {"different host texts on one port", "management: {listen-address: 'localhost:8443'}", {}},
      {"a wildcard service on a used port, then another",
       "brinmor: {services: [{service-type: https, name: a, listen-address: '0.0.0.0:9090'}, {service-type: https, "
       "name: b, listen-address: '127.0.0.1:9090'}]}",
       {"brinmor.services[0].listen-address: \"0.0.0.0:9090\" conflicts with management.listen-address "
        "(\"127.0.0.1:9090\"): both cannot be bound",
        "brinmor.services[1].listen-address: \"127.0.0.1:9090\" conflicts with management.listen-address "
        "(\"127.0.0.1:9090\"): both cannot be bound"}},
      {"two wildcards of both families",
       "brinmor: {services: [{service-type: https, name: a, listen-address: ':443'}, {service-type: https, name: b, "
       "listen-address: '[::]:443'}]}",
       {"brinmor.services[1].listen-address: \"[::]:443\" conflicts with brinmor.services[0].listen-address "
        "(\":443\"): both cannot be bound"}},
      {"port 0 never conflicts",
       "control: {listen-address: '127.0.0.1:0'}\nmanagement: {listen-address: '127.0.0.1:0'}\nbrinmor: {services: "
       "[{service-type: https, listen-address: ':0'}]}",
       {}},
  });
}

// The rule joins two settings: a service that admits unauthenticated agents and a control listener
// that other hosts reach. Either one alone passes, as the loopback case shows for the service.
TEST(ValidateTest, UnauthenticatedServicesOnAnExposedControlListener) {
  // Names entry 1 because both failing cases put the open service second, which also shows that
  // entry 0 is left alone.
  constexpr const char* kOpen =
      "brinmor.services[1].allow-unauthenticated: lets anyone open a tunnel, and control.listen-address "
      "\"0.0.0.0:8443\" is reachable from other hosts; bind control to loopback, or set "
      "control.allow-unauthenticated-non-loopback if the network in front of it is trusted";
  // When the setting comes from the defaults, the finding still names the service that inherits
  // it. Entry 0 escapes by setting allow-unauthenticated to false itself and then takes its
  // validators from the base file's defaults.
  RunCases({
      {"only the open service",
       "control: {listen-address: '0.0.0.0:8443'}\nbrinmor: {services: [{service-type: https, listen-address: ':0'}, {service-type: tls, "
       "allow-unauthenticated: true, listen-address: ':0'}]}",
       {kOpen}},
      {"open by the defaults",
       "control: {listen-address: '0.0.0.0:8443'}\nbrinmor: {defaults: {allow-unauthenticated: true}, services: "
       "[{service-type: https, allow-unauthenticated: false, listen-address: ':0'}, {service-type: tls, listen-address: ':0'}]}",
       {kOpen}},
      {"acknowledged",
       "control: {listen-address: '0.0.0.0:8443', allow-unauthenticated-non-loopback: true}\nbrinmor: {services: "
       "[{service-type: https, listen-address: ':0'}, {service-type: tls, allow-unauthenticated: true, listen-address: ':0'}]}",
       {}},
      {"control on loopback",
       "brinmor: {services: [{service-type: https, listen-address: ':0'}, {service-type: tls, allow-unauthenticated: true, listen-address: ':0'}]}", {}},
  });
}

// The identity client's certificate follows the same both-or-neither rule as the one for events.
// When both secrets are given, the finding is placed on client-secret-file and names both keys.
TEST(ValidateTest, IdentityClient) {
  RunCases({
      {"key without its certificate", "identity: {tls-client: {key: k.pem}}",
       {"identity.tls-client: needs both cert and key for a client certificate"}},
      {"secret and secret file", "identity: {client-secret: s3cret, client-secret-file: /run/secret}",
       {"identity.client-secret-file: client-secret and client-secret-file are mutually exclusive"}},
      {"a secret file alone", "identity: {client-secret-file: /run/secret}", {}},
  });
}

// One file with many problems gives all of them at once, in the order the rules run.
TEST(ValidateTest, EveryFindingOfAFileAtOnce) {
  // This fixture is a complete file, not a patch over the base, so the findings depend on nothing
  // else.
  Config cfg = Decoded(Yaml(ReadFile(BRINMOR_SOURCE_DIR "/src/server/testdata/several-problems.yaml")));
  // ElementsAre compares order as well as content. Control, management and events come first, then
  // the defaults, then each service in turn, with its merged settings checked before the next
  // entry begins. Address conflicts follow once the services are done, which is why the one for
  // services[1] stands after its config.tls finding, and identity comes last. A service with an
  // unsupported type still has its other settings checked.
  EXPECT_THAT(
      Findings(cfg),
      ElementsAre(
          "control.drain-delay: -5s must not be negative",
          Exposed("0.0.0.0:9090"),
          "events.event-broker.url: is required when event-broker is set",
          "events.event-broker.updates-topic: \"updates\" must contain a dot, for example brinmor.tunnel.lifecycle",
          "brinmor.defaults.jwt-validators[0].audiences: must not be empty: a token is accepted only when it is issued "
          "for one of these audiences (only a validator with hmac_secret has a default)",
          "brinmor.services[0].service-type: \"http\" is not a supported service type",
          "brinmor.services[0].listen-address: must not be empty: the service's traffic listener is bound to it",
          "brinmor.services[0].default-domain: is required for a reverse service: its tunnels' domains are made "
          "under it (set it here or in brinmor.defaults)",
          "brinmor.services[1].external-port: 70000 is not a valid port",
          "brinmor.services[1].name: \"../admin\" must be a single path segment: letters, digits, \".\", \"_\" and "
          "\"-\", and not \".\" or \"..\"",
          "brinmor.services[1].config.tls: is required for a forward service: without it every forward stream fails",
          "brinmor.services[1].listen-address: \":9090\" conflicts with management.listen-address (\"0.0.0.0:9090\"): "
          "both cannot be bound",
          "identity.client-secret-file: client-secret and client-secret-file are mutually exclusive"));
}

// Validation reports the file as written: the defaults are laid under a copy.
TEST(ValidateTest, ChangesNothing) {
  nlohmann::ordered_json settings = Yaml(Base());
  settings.merge_patch(Yaml("brinmor: {services: [{service-type: https, listen-address: ':0'}]}"));
  Config cfg = Decoded(settings);
  ASSERT_EQ(FindingsOfPatch(""), std::vector<std::string>{});
  EXPECT_FALSE(cfg.Brinmor.Services[0].DefaultDomain.has_value());
  EXPECT_FALSE(cfg.Brinmor.Services[0].JWTValidators.has_value());
}

// Sets the two fields directly, without decoding or validating a file. The four rows are the
// combinations of empty and given: the sink is used only when the registry URL is empty, and with
// both empty the result is empty too.
TEST(ConfigTest, AgentRegistryURLFallsBackToTheEventSink) {
  struct Row {
    const char* Registry;
    const char* Sink;
    const char* Want;
  };
  const Row rows[] = {
      {"", "", ""},
      {"https://registry.example.com", "", "https://registry.example.com"},
      {"", "https://sink.example.com", "https://sink.example.com"},
      {"https://registry.example.com", "https://sink.example.com", "https://registry.example.com"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.Registry) + "|" + r.Sink);
    Config cfg;
    cfg.AgentRegistry.URL = r.Registry;
    cfg.Events.DefaultEventSinkURL = r.Sink;
    EXPECT_EQ(cfg.AgentRegistryURL(), r.Want);
  }
}

// Unknown keys are refused while decoding, before Validate can run, so this test calls Decode
// itself and does not use Decoded, which expects success.
TEST(ConfigTest, UnknownKeysAreFindingsOfTheStrictCheck) {
  nlohmann::ordered_json settings = Yaml(
      "control: {listen-adress: ':8443'}\nbrinmor: {services: [{service-type: https, max-tunnel: 3, listen-address: ':0'}]}");
  Config cfg;
  Status decoded = common::config::Decode(settings, &cfg);
  // Fatal, unlike the checks in the helpers, so that error() below is read only from a failed
  // decode.
  ASSERT_FALSE(decoded.has_value());
  // Decoding does not stop at the first unknown key: both arrive in one message, one to a line.
  // The brinmor finding stands first although control comes first in the text, so the order is not
  // that of the file.
  EXPECT_EQ(decoded.error().Message(),
            "brinmor.services[0].max-tunnel: unknown key\ncontrol.listen-adress: unknown key");
}

}  // namespace
}  // namespace brinmor::server
