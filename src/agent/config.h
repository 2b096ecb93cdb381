#pragma once

// The configuration file of the `agent` role as a whole: its sections in file order, and
// Validate, which reports every problem of a file at once with its key path, the rules that
// relate one section to another included.

#include <set>
#include <string>
#include <vector>

#include "agent/discovery/docker_discovery_config.h"
#include "agent/discovery/file_discovery_config.h"
#include "agent/exec/config.h"
#include "agent/management/auth/session.h"
#include "agent/plugins/config.h"
#include "agent/types/traffic_config.h"
#include "agent/types/tunnel_config_defaults.h"
#include "auth/http/basic_config.h"
#include "auth/oidc/config.h"
#include "common/cli/config.h"
#include "common/config/collector.h"
#include "common/util/masked_string.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::agent {

using common::config::Collector;

// The console login's session secret has at least this many bytes; the finding is the error the
// console login refuses a short secret with.
inline constexpr int kMinSessionSecretLength = static_cast<int>(management::auth::kMinSessionSecretBytes);
using management::auth::ErrSessionSecretTooShort;

// The agent's local management console and API.
struct ManagementConfig {
  std::string ListenAddress;            // an IP address and port; empty: no management server
  std::string OperationsListenAddress;  // health and metrics on a listener of their own
  common::util::MaskedString SessionSecret;     // of the console login's session cookies
  std::string SessionSecretFile;        // holds that secret instead
  bool LocalAuthDisabled = false;       // no local admin accounts (no setup page, wizard or device flow)
  auth::http::basic::ServerConfig LocalAuth;  // the local admin accounts' users file and Basic-auth settings
  // Serving with no authentication at all on an address other hosts reach.
  bool AllowUnauthenticatedNonLoopback = false;

  // With the collector at `management`.
  void CheckSessionSecret(const Collector& c) const;
  void CheckOperationsListenAddress(const Collector& c) const;

  static const platform::record::Record<ManagementConfig>& Fields();
};

struct ACMEDNSAccountConfig {
  std::string Username;   // the update API's user name of this account
  std::string Subdomain;  // the account's subdomain, whose TXT records it may set
  std::string Domain;     // the domain it answers ACME challenges for

  static const platform::record::Record<ACMEDNSAccountConfig>& Fields();
};

// The agent-local acme-dns update API.
struct ACMEDNSConfig {
  std::string ListenAddress;  // a loopback IP address and port
  std::vector<ACMEDNSAccountConfig> Accounts;  // empty: the API has no accounts (and needs no coredns tunnel)

  static const platform::record::Record<ACMEDNSConfig>& Fields();
};

struct ServiceConfig {
  std::vector<agent::exec::ExecConfig> Exec;  // outside processes the agent supervises, key exec

  static const platform::record::Record<ServiceConfig>& Fields();
};

struct DiscoveryConfig {
  std::vector<agent::discovery::docker::DiscoveryConfig> Docker;  // tunnels from Docker container labels
  std::vector<agent::discovery::file::DiscoveryConfig> File;      // tunnels from watched files

  static const platform::record::Record<DiscoveryConfig>& Fields();
};

// The status file of a running agent.
struct StatusConfig {
  std::string Directory;  // empty: $BRINMOR_AGENT_STATUS_DIR, else ~/.config/quarn/brinmor/status.d
  bool Disabled = false;  // write no status file

  static const platform::record::Record<StatusConfig>& Fields();
};

// The place texts of the cross-checks, naming where the tunnels they look for are declared.
inline constexpr const char* kPlaceTunnels = "traffic.tunnels or traffic.forward-tunnels";
inline constexpr const char* kPlaceReverseTunnels = "traffic.tunnels";

// Tunnel keys: the type, "/" and the name.
using DeclaredTunnels = std::set<std::string, std::less<>>;

// The whole agent file.
struct Config : common::cli::CommonConfig {
  auth::oidc::ClientConfig Identity;  // empty: the built-in interactive sign-in
  ManagementConfig Management;          // the local console and API
  ACMEDNSConfig ACMEDNS;                // the local acme-dns update API
  agent::types::TrafficConfig Traffic;  // the tunnels, key traffic
  agent::types::TunnelConfigDefaults TunnelDefaults;  // key tunnel-defaults
  ServiceConfig Service;           // supervised outside processes, key services
  DiscoveryConfig Discovery;       // where more tunnels are found
  agent::plugins::Config Plugins;  // plug-ins that add tunnel types
  StatusConfig Status;             // the status file of the running agent
  Duration ShutdownTimeout;  // 0: chosen by the agent (30 s with execs, else 5 s)
  // Files to write CPU, heap and blocking profiles to (also flags of the same names); empty: none.
  std::string ProfileCPUOutput;
  std::string ProfileMemoryOutput;
  std::string ProfileBlockOutput;
  // The configuration file in use; set by the `agent` command at run time, never read from the file.
  std::string ConfigFilePath;

  // Every finding of the file, in the order the rules run, as one configcheck error; no error
  // when there are none. Changes nothing.
  brinmor::Status Validate() const;
  // The built-in types' checks of the traffic and exec entries (unknown types not reported) and
  // the tunnel-entry rules, as findings; or the type registration's error unchanged.
  brinmor::Status CheckEntries() const;
  // Settings the agent runs with but that are likely not meant (WarnTrafficEntries), in file
  // order: logged at warn level when the agent starts.
  std::vector<common::config::Finding> Warnings() const;

  // The cross-checks on the decoded record, each into the given top-level collector.
  void ValidateExecDependencies(const Collector& c) const;
  // Every tunnel of the file has an endpoint, its own or tunnel-defaults'.
  void ValidateTunnelEndpoints(const Collector& c) const;
  void ValidateACMEDNSListenAddress(const Collector& c) const;
  void ValidateACMEDNSRequiresCoreDNSTunnel(const Collector& c) const;
  void ValidateMailsupportRequiresMaddyExec(const Collector& c) const;
  // Whether an exec of type "maddy" turns acme-dns on in its own settings.
  bool MaddyUsesACMEDNS() const;

  // tunnel-defaults and the defaults of every discovery entry, each as written.
  void CheckTunnelDefaults(const Collector& c) const;
  // With the collector at `management`.
  void CheckManagement(const Collector& c) const;
  // With the collector at `identity`.
  void CheckIdentity(const Collector& c) const;
  // With the top-level collector.
  void CheckDurations(const Collector& c) const;

  static const platform::record::Record<Config>& Fields();
};

// The rules behind the cross-checks, also applied by the agent to configured and discovered
// tunnels together; `place` names where the tunnels are declared.
void CheckExecDependencies(const DeclaredTunnels& declared, const std::vector<agent::exec::ExecConfig>& execs,
                           std::string_view place, const Collector& c);
void CheckACMEDNSRequiresCoreDNSTunnel(bool has_coredns_tunnel, bool has_accounts, bool maddy_uses_acme_dns,
                                       std::string_view place, const Collector& c);
void CheckMailsupportRequiresMaddyExec(bool has_mailsupport_tunnel,
                                       const std::vector<agent::exec::ExecConfig>& execs, std::string_view place,
                                       const Collector& c);

}  // namespace brinmor::agent
