/*
 * Binds the agent's configuration structs to their file keys and checks a decoded Config as a
 * whole. Fields() functions give the record tables, while Validate passes one collector, or a copy
 * narrowed to a key path, through the rules in turn and makes one Status of what they gathered. A
 * failed rule does not stop the ones after it, so the order of the calls is the order of the
 * findings. The rules that relate sections are free functions that take plain facts and a text for
 * the place; the Config members beside them derive those facts from the record and pass them on.
 */
#include "agent/config.h"

#include <algorithm>
#include <map>
#include <utility>

#include "agent/entry_checks.h"
#include "agent/exec/maddy/exec.h"
#include "agent/management/server.h"
#include "agent/types.h"
#include "auth/oidc/token_source.h"
#include "common/config/finding.h"
#include "common/configrules/configrules.h"
#include "platform/net/addr_port.h"
#include "platform/record/zero.h"

namespace brinmor::agent {

namespace record = platform::record;
namespace rules = common::configrules;
using agent::exec::ExecConfig;

// The table is a function-local static: it is built on the first call and lives until the program
// ends, so callers may keep the reference. The key strings are the file format, and the Check
// methods below spell the same keys again in their paths, so a renamed key has to change in both
// places.
const record::Record<ManagementConfig>& ManagementConfig::Fields() {
  static const auto fields =
      record::Record<ManagementConfig>()
          .Field(BRINMOR_FIELD(ListenAddress), "listen-address")
          .Doc("IP address and port of the management console and API; empty: none")
          .Field(BRINMOR_FIELD(OperationsListenAddress), "operations-listen-address")
          .Doc("serve health and metrics on this address of their own")
          .Field(BRINMOR_FIELD(SessionSecret), "session-secret").Secret()
          .Doc("secret of the console login's session cookies, at least 32 bytes")
          .Field(BRINMOR_FIELD(SessionSecretFile), "session-secret-file").Doc("file that holds the session secret")
          .Field(BRINMOR_FIELD(LocalAuthDisabled), "local-auth-disabled")
          .Doc("no local admin accounts: no setup page, setup wizard or device-flow sign-in")
          .Field(BRINMOR_FIELD(LocalAuth), "local-auth")
          .Doc("the local admin accounts' users file and Basic-auth settings")
          .Field(BRINMOR_FIELD(AllowUnauthenticatedNonLoopback), "allow-unauthenticated-non-loopback")
          .Doc("permit serving with no authentication on an address other hosts reach");
  return fields;
}

const record::Record<ACMEDNSAccountConfig>& ACMEDNSAccountConfig::Fields() {
  static const auto fields = record::Record<ACMEDNSAccountConfig>()
                                 .Field(BRINMOR_FIELD(Username), "username").Doc("the account's user name")
                                 .Field(BRINMOR_FIELD(Subdomain), "subdomain").Doc("the account's subdomain")
                                 .Field(BRINMOR_FIELD(Domain), "domain").Doc("the domain it answers challenges for");
  return fields;
}

// The table does not enforce the loopback rule its text mentions;
// Config::ValidateACMEDNSListenAddress does that on the decoded value.
const record::Record<ACMEDNSConfig>& ACMEDNSConfig::Fields() {
  static const auto fields = record::Record<ACMEDNSConfig>()
                                 .Field(BRINMOR_FIELD(ListenAddress), "listen-address")
                                 .Doc("loopback IP address and port of the acme-dns update API")
                                 .Field(BRINMOR_FIELD(Accounts), "accounts").Doc("accounts of the update API");
  return fields;
}

// Config holds this struct under the key services, so findings about its entries have paths such
// as services.exec[0].
const record::Record<ServiceConfig>& ServiceConfig::Fields() {
  static const auto fields =
      record::Record<ServiceConfig>().Field(BRINMOR_FIELD(Exec), "exec").Doc("supervised outside processes");
  return fields;
}

// Both are lists, so one agent can have several sources of each kind, and findings name the entry
// by index, as in discovery.docker[1].
const record::Record<DiscoveryConfig>& DiscoveryConfig::Fields() {
  static const auto fields = record::Record<DiscoveryConfig>()
                                 .Field(BRINMOR_FIELD(Docker), "docker").Doc("tunnels from Docker container labels")
                                 .Field(BRINMOR_FIELD(File), "file").Doc("tunnels from watched files");
  return fields;
}

const record::Record<StatusConfig>& StatusConfig::Fields() {
  static const auto fields = record::Record<StatusConfig>()
                                 .Field(BRINMOR_FIELD(Directory), "directory").Doc("folder of the status file")
                                 .Field(BRINMOR_FIELD(Disabled), "disabled").Doc("write no status file");
  return fields;
}

// Squash lays the common settings' keys at the top level, with no section of their own.
// ConfigFilePath has no entry here, which is why strict decoding reports config-file-path in a
// file as an unknown key. The order of the calls is the order of the keys, and a test pins it.
const record::Record<Config>& Config::Fields() {
  static const auto fields =
      record::Record<Config>()
          .Field(common::cli::EmbeddedCommon()).Squash()
          .Field(BRINMOR_FIELD(Identity), "identity").Hidden().Doc("how the agent signs in to get its tokens")
          .Field(BRINMOR_FIELD(Management), "management").Hidden().Doc("the local management console and API")
          .Field(BRINMOR_FIELD(ACMEDNS), "acme-dns").Hidden().Doc("the local acme-dns update API")
          .Field(BRINMOR_FIELD(Traffic), "traffic").Hidden().Doc("the tunnels")
          .Field(BRINMOR_FIELD(TunnelDefaults), "tunnel-defaults").Hidden()
          .Doc("settings every tunnel takes unless it gives its own")
          .Field(BRINMOR_FIELD(Service), "services").Hidden().Doc("supervised outside processes")
          .Field(BRINMOR_FIELD(Discovery), "discovery").Hidden().Doc("where more tunnels are found")
          .Field(BRINMOR_FIELD(Plugins), "plugins").Hidden().Doc("plug-ins that add tunnel types")
          .Field(BRINMOR_FIELD(Status), "status").Hidden().Doc("the status file of the running agent")
          .Field(BRINMOR_FIELD(ShutdownTimeout), "shutdown-timeout").Hidden()
          .Doc("budget of the whole shutdown; 0: 30s with exec services, else 5s")
          .Field(BRINMOR_FIELD(ProfileCPUOutput), "profile-cpu-output").Hidden().Flag("profile-cpu-output")
          .Doc("write a CPU profile to this file")
          .Field(BRINMOR_FIELD(ProfileMemoryOutput), "profile-memory-output").Hidden().Flag("profile-memory-output")
          .Doc("write a heap profile to this file")
          .Field(BRINMOR_FIELD(ProfileBlockOutput), "profile-block-output").Hidden().Flag("profile-block-output")
          .Doc("write a blocking profile to this file");
  return fields;
}

// ---- Validate

namespace {

// Each exec is known by its name (its supervisor, its searches, its statistics): a second entry
// of a name would silently replace the first.
void CheckExecNames(const Collector& c, const std::vector<ExecConfig>& execs) {
  // Maps each name to the index of its first entry. try_emplace leaves a name that is already
  // there untouched, so the names a, b, a, a give findings at 2 and 3 that both point to entry 0.
  // Two entries without a name clash as well, on the empty string.
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < execs.size(); ++i) {
    auto [it, added] = first.try_emplace(execs[i].Name, i);
    if (added) continue;
    c.Field("services").Field("exec").Index(static_cast<int>(i)).Field("name")
        .Errorf("exec name %q is already used by services.exec[%d]", execs[i].Name, it->second);
  }
}

}  // namespace

// The rules do not depend on each other's results, but a test pins the order of their findings, so
// a moved call changes what users see and what that test expects.
Status Config::Validate() const {
  const Collector c = common::config::NewCollector();
  // Discovery files can declare tunnels too: with any file source the agent applies these two
  // rules once it has read the files.
  if (Discovery.File.empty()) ValidateExecDependencies(c);
  // Not put off for file sources, as it looks at the listen address alone and no tunnel can change
  // its answer.
  ValidateACMEDNSListenAddress(c);
  if (Discovery.File.empty()) ValidateACMEDNSRequiresCoreDNSTunnel(c);
  // Runs with file sources too. More tunnels can supply a missing dependency or coredns tunnel,
  // but they cannot lift the need for a maddy exec that a configured mailsupport tunnel has
  // already caused.
  ValidateMailsupportRequiresMaddyExec(c);
  CheckExecNames(c, Service.Exec);
  // CheckEntries gathers into a collector of its own that starts at the top level, so its findings
  // already carry full paths. An error from the type registration comes in the same way and does
  // not end the validation.
  c.Add(CheckEntries().Err());
  // A discovery file's defaults may give the endpoint of the file's own tunnels.
  if (Discovery.File.empty()) ValidateTunnelEndpoints(c);
  // Checks the defaults blocks themselves, so it runs whether or not there are file sources.
  CheckTunnelDefaults(c);
  for (size_t i = 0; i < Discovery.Docker.size(); ++i)
    Discovery.Docker[i].Check(c.Field("discovery").Field("docker").Index(static_cast<int>(i)));
  // CheckManagement and CheckIdentity add keys relative to their section; given the top-level
  // collector they would report listen-address in place of management.listen-address.
  CheckManagement(c.Field("management"));
  CheckIdentity(c.Field("identity"));
  CheckDurations(c);
  return c.Err();
}

// The registries are local and filled afresh on each call, so the check leaves no state behind in
// the Config or between calls.
Status Config::CheckEntries() const {
  agent::types::Registry servers;
  agent::exec::Registry execs;
  // Returns the registration's error before any entry is looked at, as the checks below need the
  // registered types.
  BRINMOR_TRY(RegisterTypes(servers, execs));
  const Collector c = common::config::NewCollector();
  // The false leaves unknown types unreported: plug-ins can add tunnel types that these registries
  // do not hold.
  CheckTypes(c, Traffic.Tunnels, servers, execs, Service.Exec, false);
  CheckTrafficEntries(c, Traffic.Tunnels, Traffic.ForwardTunnels);
  return c.Err();
}

// Uses a collector separate from Validate's, so that a warning cannot turn into an error that
// refuses the file. It looks at traffic.tunnels and not at the forward tunnels.
std::vector<common::config::Finding> Config::Warnings() const {
  const Collector c = common::config::NewCollector();
  WarnTrafficEntries(c, Traffic.Tunnels);
  return c.Findings();
}

// ---- cross-checks

void CheckExecDependencies(const DeclaredTunnels& declared, const std::vector<ExecConfig>& execs,
                           std::string_view place, const Collector& c) {
  // Reports each missing dependency on its own, at its index within the exec's list. The place is
  // part of the message, so the caller must name the lists that declared was really built from.
  for (size_t i = 0; i < execs.size(); ++i) {
    const Collector exec = c.Field("services").Field("exec").Index(static_cast<int>(i));
    for (size_t j = 0; j < execs[i].DependsOn.size(); ++j) {
      const agent::exec::Dependency& dep = execs[i].DependsOn[j];
      // The key has to be built just as the callers build declared. With coredns/dns declared, a
      // dependency on the tcp tunnel dns looks up tcp/dns and is reported; letter case counts too,
      // so DB does not find db.
      if (declared.contains(dep.Type + "/" + dep.Name)) continue;
      exec.Field("depends-on")
          .Index(static_cast<int>(j))
          .Errorf("exec %q depends on %s tunnel %q, which is not declared in %s", execs[i].Name, dep.Type, dep.Name,
                  place);
    }
  }
}

// Tunnels of both directions go into one set, so an exec may wait for a forward tunnel as well as
// for a reverse one.
void Config::ValidateExecDependencies(const Collector& c) const {
  DeclaredTunnels declared;
  // Unnamed tunnels are kept in the set: one of type tcp adds the key "tcp/", which a dependency
  // of type tcp without a name matches. The missing name is then reported once, by the entry
  // rules, and not again as an undeclared dependency.
  for (const auto& t : Traffic.Tunnels)
    if (t != nullptr) declared.insert(t->Type() + "/" + t->Name());
  for (const auto& t : Traffic.ForwardTunnels)
    if (t != nullptr) declared.insert(t->Type() + "/" + t->Name());
  CheckExecDependencies(declared, Service.Exec, kPlaceTunnels, c);
}

void Config::ValidateTunnelEndpoints(const Collector& c) const {
  // An endpoint in the defaults serves the tunnels of both lists, so there is nothing left to look
  // for. Whether that endpoint is well formed is for CheckTunnelDefaults.
  if (!TunnelDefaults.Endpoint.empty()) return;
  // The list argument is the key as it stands in the file, so that one check serves both lists
  // with the right path.
  auto check = [&c](std::string_view list, size_t i, const agent::types::BaseTunnelConfig& t) {
    if (!t.Endpoint().empty()) return;
    c.Field("traffic").Field(list).Index(static_cast<int>(i)).Field("endpoint").Errorf(
        "is required: the tunnel server's URL, such as https://tunnel.example.com/brinmor/https (set it here or in "
        "tunnel-defaults.endpoint)");
  };
  // Null entries are passed over but still counted by i, so the index in the path stays the
  // position in the list.
  for (size_t i = 0; i < Traffic.Tunnels.size(); ++i)
    if (Traffic.Tunnels[i] != nullptr) check("tunnels", i, *Traffic.Tunnels[i]);
  for (size_t i = 0; i < Traffic.ForwardTunnels.size(); ++i)
    if (Traffic.ForwardTunnels[i] != nullptr) check("forward-tunnels", i, *Traffic.ForwardTunnels[i]);
}

// An empty address gives no finding, even when there are accounts; the accounts are the business
// of the coredns rule.
void Config::ValidateACMEDNSListenAddress(const Collector& c) const {
  const std::string& address = ACMEDNS.ListenAddress;
  if (address.empty()) return;
  const Collector at = c.Field("acme-dns").Field("listen-address");
  // The parser takes IP addresses and not host names, so localhost:8556 ends here with its error.
  // The return is needed because the loopback test reads the parsed value.
  auto parsed = platform::net::ParseAddrPort(address);
  if (!parsed.has_value()) {
    at.Errorf("%q: %v", address, parsed.error());
    return;
  }
  if (!parsed->Addr.IsLoopback()) at.Errorf("%q must be a loopback address (e.g. 127.0.0.1:8556)", address);
}

// A coredns tunnel satisfies both reasons at once. Without one, each reason is reported at its own
// key, so a file with accounts and an enabled maddy entry gets two findings. With neither reason
// there is nothing to publish and no finding.
void CheckACMEDNSRequiresCoreDNSTunnel(bool has_coredns_tunnel, bool has_accounts, bool maddy_uses_acme_dns,
                                       std::string_view place, const Collector& c) {
  if (has_coredns_tunnel) return;
  if (has_accounts)
    c.Field("acme-dns").Field("accounts").Errorf(
        "configured but no \"coredns\" tunnel found in %s - the acme-dns API has nothing to publish challenge "
        "records to",
        place);
  if (maddy_uses_acme_dns)
    c.Field("services").Field("exec").Errorf(
        "has a \"maddy\" entry with config.acme-dns.enable but no \"coredns\" tunnel found in %s - the acme-dns API "
        "has nothing to publish challenge records to",
        place);
}

namespace {

// Types compare exactly, so CoreDNS is not coredns. Forward tunnels are not searched, which
// matches the text of kPlaceReverseTunnels. The null test has to come before the call of Type().
bool HasReverseTunnelOfType(const agent::types::TrafficConfig& traffic, std::string_view type) {
  return std::any_of(traffic.Tunnels.begin(), traffic.Tunnels.end(),
                     [type](const auto& t) { return t != nullptr && t->Type() == type; });
}

bool HasExecOfType(const std::vector<ExecConfig>& execs, std::string_view type) {
  return std::any_of(execs.begin(), execs.end(), [type](const ExecConfig& e) { return e.Type == type; });
}

}  // namespace

// Accounts count as a need for the tunnel, but a listen address alone does not.
void Config::ValidateACMEDNSRequiresCoreDNSTunnel(const Collector& c) const {
  CheckACMEDNSRequiresCoreDNSTunnel(HasReverseTunnelOfType(Traffic, "coredns"), !ACMEDNS.Accounts.empty(),
                                    MaddyUsesACMEDNS(), kPlaceReverseTunnels, c);
}

// Whether a maddy exec turns acme-dns on is its exec type's decoder's answer; an entry that does
// not decode is reported by its type's own check, and turns nothing on.
bool Config::MaddyUsesACMEDNS() const {
  // The type is compared first, so the maddy decoder is not run on another type's settings, even
  // if they hold an acme-dns section that looks the same. One enabled entry is enough for true.
  return std::any_of(Service.Exec.begin(), Service.Exec.end(), [](const ExecConfig& e) {
    if (e.Type != "maddy") return false;
    Result<exec::maddy::Config> decoded = exec::maddy::ConfigFromExecConfig(e);
    return decoded.has_value() && decoded->ACMEDNS.Enable;
  });
}

// Takes a flag and not the tunnels, so two mailsupport tunnels without a maddy exec still give a
// single finding, at the exec list where the entry is wanted.
void CheckMailsupportRequiresMaddyExec(bool has_mailsupport_tunnel, const std::vector<ExecConfig>& execs,
                                       std::string_view place, const Collector& c) {
  if (!has_mailsupport_tunnel || HasExecOfType(execs, "maddy")) return;
  c.Field("services").Field("exec").Errorf(
      "has no entry of type \"maddy\" for the \"mailsupport\" tunnel in %s - mailsupport manages that maddy's "
      "accounts",
      place);
}

void Config::ValidateMailsupportRequiresMaddyExec(const Collector& c) const {
  CheckMailsupportRequiresMaddyExec(HasReverseTunnelOfType(Traffic, "mailsupport"), Service.Exec,
                                    kPlaceReverseTunnels, c);
}

// ---- defaults, management, identity, durations

void Config::CheckTunnelDefaults(const Collector& c) const {
  // Each block is checked apart, without merging, so that a finding points to the block that holds
  // the value: first tunnel-defaults, then the file sources, then the Docker sources.
  CheckDefaults(c.Field("tunnel-defaults"), TunnelDefaults);
  for (size_t i = 0; i < Discovery.File.size(); ++i)
    CheckDefaults(c.Field("discovery").Field("file").Index(static_cast<int>(i)).Field("defaults"),
                  Discovery.File[i].Defaults);
  for (size_t i = 0; i < Discovery.Docker.size(); ++i)
    CheckDefaults(c.Field("discovery").Field("docker").Index(static_cast<int>(i)).Field("defaults"),
                  Discovery.Docker[i].Defaults);
}

// The two checks are independent: a short secret next to a secret file gives two findings. The
// length counts bytes, so 31 fail and 32 pass, and an empty secret counts as not set. The secret
// file is not opened here, so its content is not measured.
void ManagementConfig::CheckSessionSecret(const Collector& c) const {
  const std::string& secret = SessionSecret.UnmaskedString();
  if (!secret.empty() && !SessionSecretFile.empty())
    c.Field("session-secret-file").Errorf("set only one of session-secret and session-secret-file");
  if (!secret.empty() && secret.size() < kMinSessionSecretLength)
    c.Field("session-secret").Add(ErrSessionSecretTooShort);
}

void ManagementConfig::CheckOperationsListenAddress(const Collector& c) const {
  if (OperationsListenAddress.empty()) return;
  const Collector at = c.Field("operations-listen-address");
  // This shared rule accepts a host name such as localhost:4444, unlike the console's own address
  // in CheckManagement.
  rules::CheckListenAddress(at, OperationsListenAddress);
  if (ListenAddress.empty())
    at.Errorf("needs listen-address: it serves the management interface's health and metrics");
  else if (OperationsListenAddress == ListenAddress)
    at.Errorf("%q is also listen-address; give the operations listener its own port", OperationsListenAddress);
}

// The first two checks come before the early returns, so the secret and the operations address are
// checked even when the console is off or its address does not parse.
void Config::CheckManagement(const Collector& c) const {
  Management.CheckSessionSecret(c);
  Management.CheckOperationsListenAddress(c);
  const std::string& address = Management.ListenAddress;
  if (address.empty()) return;
  const Collector at = c.Field("listen-address");
  auto parsed = platform::net::ParseAddrPort(address);
  if (!parsed.has_value()) {
    at.Errorf("%q must be an IP address and port, such as 127.0.0.1:4444: %v", address, parsed.error());
    return;
  }
  // The agent gives its management server no console login, so only the local admin accounts can
  // guard it, whatever the identity: the start refuses exactly what this reports.
  if (management::RefusesUnguardedNonLoopback(!Management.LocalAuthDisabled, parsed->Addr.IsLoopback(),
                                               Management.AllowUnauthenticatedNonLoopback))
    at.Errorf(
        "%q is not loopback and the management interface has no authentication (local-auth-disabled is set and the "
        "agent has no console login); bind to loopback, enable local auth, or set "
        "allow-unauthenticated-non-loopback if a trusted TLS terminator sits in front of it",
        address);
}

void Config::CheckIdentity(const Collector& c) const {
  // Nothing set: the agent uses its built-in identity.
  if (record::IsZero(Identity)) return;
  // The inequality of the two empty() results is true when exactly one of them is set; both or
  // neither pass.
  if (Identity.TLSClient.Certificate.empty() != Identity.TLSClient.Key.empty())
    c.Field("tls-client").Errorf("needs both cert and key for a client certificate");
  rules::CheckOIDCClientSecret(c, Identity);
  // Just the keys of this map matter here, as the names of the machine identity types; no factory
  // is called.
  const auth::oidc::TokenSourceFactories machine = auth::oidc::DefaultTokenSourceFactories();
  // A machine type needs neither token file nor client secret. The lookup is exact, so FlyIO is
  // not flyio and falls through to the checks below.
  if (machine.contains(Identity.Type)) return;
  bool has_secret = !Identity.ClientSecret.UnmaskedString().empty() || !Identity.ClientSecretFile.empty();
  // A token file is enough by itself, while a client secret counts only together with a client id.
  // A client id alone, or a secret alone, ends in the finding below.
  if (!Identity.TokenFile.empty() || (!Identity.ClientID.empty() && has_secret)) return;
  std::vector<std::string> names;
  for (const auto& [name, factory] : machine) names.push_back(name);
  // Sorted so that the message does not depend on the map's order; it reads "aws, flyio,
  // githubactions".
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  // Reported at the section itself, since several different keys could mend it. A section that
  // sets just tls-client.root-ca-file ends here too, as it is no longer zero.
  c.Errorf(
      "cannot get a token: set token-file, or client-id and client-secret (or client-secret-file), or use a machine "
      "identity type (%s)",
      joined);
}

void Config::CheckDurations(const Collector& c) const {
  // Zero passes, because it leaves the choice of the budget to the agent.
  if (ShutdownTimeout < Duration()) c.Field("shutdown-timeout").Errorf("%v must not be negative", ShutdownTimeout);
  for (size_t i = 0; i < Service.Exec.size(); ++i) {
    // A value of -1500ms on the second exec is reported at services.exec[1].dependency-timeout as
    // -1.5s, in the duration's own notation.
    const Duration& d = Service.Exec[i].DependencyTimeout;
    if (d < Duration())
      c.Field("services").Field("exec").Index(static_cast<int>(i)).Field("dependency-timeout")
          .Errorf("%v must not be negative", d);
  }
}

}  // namespace brinmor::agent
