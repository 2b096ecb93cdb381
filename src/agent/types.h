#pragma once

// The built-in tunnel server types and exec types, and the checks that look each tunnel and exec
// entry up by its type: a known type checks the entry's own settings, an unknown one is reported
// where every type, plug-ins' included, has been registered.

#include <span>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/discovery/file_tunnel_source.h"
#include "agent/entry_checks.h"
#include "agent/exec/config.h"
#include "agent/exec/exec_type.h"
#include "agent/exec/maddy/acme_dns_accounts.h"
#include "agent/types/config.h"
#include "agent/types/registry.h"
#include "agent/types/search.h"
#include "agent/types/traffic_config.h"
#include "common/config/collector.h"
#include "platform/base/result.h"
#include "servers/dns/challenge_store.h"

namespace brinmor::agent {

// What the running agent shares with the built-in types that use it. Registries built only to
// check configurations leave all three empty.
struct BuiltinServices {
  agent::types::SearchServicePtr Search;  // the agent's tunnel search
  std::shared_ptr<servers::dns::ChallengeStore> ChallengeStore;  // the process's ACME DNS-01 values
  // The acme-dns update API's accounts, for the mail server's supervisor; none without the API.
  agent::exec::maddy::ACMEDNSAccountsPtr ACMEDNSAccounts;
};

// Fills the registries with the built-in types, server types first, each list in its fixed order.
// Every registration is tried; the failures (a name already taken) come back joined in that order.
Status RegisterTypes(agent::types::Registry& servers, agent::exec::Registry& execs,
                     const BuiltinServices& services = {});

// Each reverse entry through CheckTunnel at traffic.tunnels[i], each exec entry against the exec
// types at services.exec[i] ("unknown exec type %q" at its type). Forward entries name no server
// type, so they are not looked up.
void CheckTypes(const Collector& c, const ReverseEntries& reverse, const agent::types::Registry& servers,
                const agent::exec::Registry& execs, std::span<const agent::exec::ExecConfig> exec_entries,
                bool report_unknown);
// The collector stands at the entry: a known type checks the entry's settings, an unknown type is
// "unknown tunnel type %q" at its type when report_unknown is set, and nothing otherwise.
void CheckTunnel(const Collector& c, const agent::types::Registry& servers, bool report_unknown,
                 const agent::types::ReverseConfig& entry);

// The traffic one file discovery source read from its file.
struct DiscoveredTraffic {
  std::string Path;  // as the configuration names it
  ReverseEntries Tunnels;         // the file's traffic.tunnels
  ForwardEntries ForwardTunnels;  // the file's traffic.forward-tunnels
};

// For the agent's start, once every type is registered and the discovery files are read: the
// configuration's tunnels and execs must name registered types (a findings error), then each
// file's traffic goes through CheckDiscoveredTraffic. The parts joined, one per line; no error
// when every part is none.
Status CheckRegisteredTypes(const Config& cfg, const std::vector<DiscoveredTraffic>& files,
                            const agent::types::Registry& servers, const agent::exec::Registry& execs);
// One discovery file's traffic: registered types and every tunnel-entry rule, with paths that
// begin at traffic. No error, or a common::config::FileError naming the path around the findings.
Status CheckDiscoveredTraffic(const std::string& path, const ReverseEntries& reverse, const ForwardEntries& forward,
                              const agent::types::Registry& servers);

// "unknown tunnel type %q" / "unknown exec type %q" at each entry whose type neither registry
// knows; known types' own checks are not run, and forward entries name no type to look up.
void ReportUnknownTypes(const Collector& c, const ReverseEntries& reverse, const agent::types::Registry& servers,
                        const agent::exec::Registry& execs, std::span<const agent::exec::ExecConfig> exec_entries);

// The checks of `agent config validate` that Validate cannot make: every type registered, the
// plug-ins' included (discovered, never run), and the files that discovery.file names, read now.
// Findings about the configuration file go to c; a discovery file's own findings come back as a
// common::config::FileError naming it, the files' errors joined in their order.
Status CheckReferences(const Config& cfg, const Collector& c);

// A discovery file read as the agent reads it, with the defaults filled in where the agent fills
// them in. Blocks on the file system.
Result<agent::discovery::file::DiscoveredTunnels> LoadDiscoveryFile(const std::string& path,
                                                                   const agent::types::TunnelConfigDefaults& defaults);

}  // namespace brinmor::agent
