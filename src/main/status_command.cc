/*
 * Reports on agents, probes their readiness or removes the status files of stopped ones, with Exec
 * as the entry that picks one path per run. Prune flags lead to ExecPrune and an explicit http
 * source to RunHTTP; otherwise the status files are read first, and the management API is asked
 * only when they show no live agent and the settings allow it. The helpers share a Run, which
 * refers to the caller's configuration and options and must not outlive them. NewCommand ties this
 * to the command line, where a pre-run hook has to set the config filter before the run function
 * copies it.
 */
#include "main/status_command.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <iostream>
#include <limits.h>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/status/instance.h"
#include "agent/status/metadata_client.h"
#include "agent/status/reader.h"
#include "agent/status/urls.h"
#include "common/cli/typed_command.h"
#include "main/agent_command.h"
#include "platform/base/format.h"
#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "platform/record/json.h"

namespace brinmor::main::status {
namespace {

namespace asio = boost::asio;
namespace st = agent::status;
using nlohmann::ordered_json;

// Agent ids are long; a few characters tell the agents of one machine apart.
std::string ShortID(std::string_view id) { return std::string(id.substr(0, 8)); }

// Returns an empty string when the name cannot be had; an entry with a host name then never
// compares equal to this machine.
std::string LocalHostname() {
  // Zero-filled and one byte longer than gethostname may write, so the name stays terminated even
  // if it is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

// Works on the text of the path and the current directory: "/etc/../etc/a.yaml" becomes
// "/etc/a.yaml", while symbolic links stay unresolved. If the current directory cannot be had, the
// path comes back as given.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

// What the helpers of one run share. The first four members are references, so the objects behind
// them must live until the run ends; the host name is looked up once, when Exec builds the Run.
struct Run {
  const Config& cfg;
  const Options& opts;
  std::ostream& out;
  std::ostream& err;
  std::string host = LocalHostname();
};

// The status files' agents the flags select, earliest started first.
Result<std::vector<st::Entry>> ReadAgents(const Run& run, const std::string& dir) {
  BRINMOR_TRY_ASSIGN(st::ReadResult read, st::ReadDir(dir));
  // A file that cannot be used costs a note on the error stream, not the report, and keeps the
  // output stream clear for JSON.
  for (const Error& problem : read.Problems) run.err << "skipped: " << problem.Message() << "\n";
  // Entries are compared with this as plain strings, so the user's path is made absolute and
  // normalised first; an entry matches only if its own ConfigFile has that same form.
  std::string filter = run.opts.ConfigFilter.empty() ? std::string() : AbsolutePath(run.opts.ConfigFilter);
  std::vector<st::Entry> selected;
  for (st::Entry& entry : read.Entries) {
    // Only stale entries depend on --all. Entries of unknown liveness pass, and AgentDetails marks
    // them as such.
    if (entry.Liveness == st::kStale && !run.cfg.All) continue;
    // An empty prefix matches every id, so no separate test for an unset --instance is needed.
    if (!entry.InstanceID.starts_with(run.cfg.Instance)) continue;
    if (!run.opts.ConfigFilter.empty() && entry.ConfigFile != filter) continue;
    selected.push_back(std::move(entry));
  }
  return selected;
}

// With {"tunnel": "two", "acme": "one"} the result is "acme: one; tunnel: two". An empty map gives
// an empty string, and the caller's message then ends in ": ".
std::string ReadyErrorsText(const st::Entry& entry) {
  // The map is ordered by name already.
  std::string text;
  for (const auto& [name, message] : entry.ReadyErrors) {
    if (!text.empty()) text += "; ";
    text += name + ": " + message;
  }
  return text;
}

// Expects entries already narrowed by ReadAgents, so an --instance or config filter that matches
// nothing fails the probe instead of passing it. All agents that are not ready are collected
// before returning, so one run names each of them.
Status CheckAgentsReady(const Run& run, const std::vector<st::Entry>& entries, const std::string& dir) {
  std::vector<Error> errors;
  // Without this flag, "every agent is ready" and "there was no agent" would both leave the error
  // list empty.
  bool counted = false;
  for (const st::Entry& entry : entries) {
    // Both tests are needed: a folder shared between host names can hold an agent that is live but
    // was written under another name, and that one must not decide this host's readiness.
    if (entry.Liveness != st::kLive || entry.Hostname != run.host) continue;
    counted = true;
    if (!entry.Ready) errors.push_back(Errorf("agent %s is not ready: %s", ShortID(entry.InstanceID), ReadyErrorsText(entry)));
  }
  if (!counted) return Errorf("no running agent found in %s on %s", dir, run.host);
  if (Error joined = Join(std::move(errors))) return joined;
  return Ok();
}

// Keeps entry order, then tunnel order, and does not drop duplicates. The tunnel's state is not
// looked at, so URLs recorded for a tunnel that is not running are listed too.
std::vector<std::string> AllEndpointURLs(const std::vector<st::Entry>& entries) {
  std::vector<std::string> urls;
  for (const st::Entry& entry : entries)
    for (const st::Tunnel& tunnel : entry.Tunnels) urls.insert(urls.end(), tunnel.EndpointURLs.begin(), tunnel.EndpointURLs.end());
  return urls;
}

// Prints one array on one line in each mode, "[]" when nothing was selected. --endpoint-urls wins
// over --instances when both are set. ordered_json keeps keys in the order they are inserted, so
// moving an insertion changes the printed text.
void ReportJSON(const Run& run, const std::vector<st::Entry>& entries) {
  ordered_json doc = ordered_json::array();
  if (run.cfg.EndpointURLS) {
    for (const std::string& url : AllEndpointURLs(entries)) doc.push_back(url);
  } else if (run.cfg.Instances) {
    for (const st::Entry& entry : entries) {
      // The cast hands ToJson the entry's document part; the liveness found while reading is then
      // added by hand.
      ordered_json instance = platform::record::ToJson(static_cast<const st::Document&>(entry));
      instance["liveness"] = entry.Liveness;
      doc.push_back(std::move(instance));
    }
  } else {
    for (const st::Entry& entry : entries) {
      for (const st::Tunnel& tunnel : entry.Tunnels) {
        ordered_json config = {{"name", tunnel.Name}, {"type", tunnel.Type}};
        // Here and below, empty values leave their key out, so a consumer has to read a missing
        // endpoint, reason or endpoint_urls as empty.
        if (!tunnel.Endpoint.empty()) config["endpoint"] = tunnel.Endpoint;
        ordered_json item = {{"instance_id", entry.InstanceID},
                             {"tunnel_config", std::move(config)},
                             {"stats", {{"established", tunnel.Established}}},
                             {"state", tunnel.State}};
        if (!tunnel.Reason.empty()) item["reason"] = tunnel.Reason;
        if (!tunnel.EndpointURLs.empty()) item["endpoint_urls"] = tunnel.EndpointURLs;
        doc.push_back(std::move(item));
      }
    }
  }
  run.out << doc.dump() << "\n";
}

// Joins sign-in state, readiness and whereabouts in that order, for example "signed in, ready, on
// elsewhere, cannot tell if running". An entry without an identity section says nothing about
// sign-in.
std::string AgentDetails(const Run& run, const st::Entry& entry) {
  std::vector<std::string> details;
  if (entry.Identity) {
    // SignedIn is tested first, so it wins even if WaitingSince is set; with neither, sign-in is
    // taken to be still under way.
    if (entry.Identity->SignedIn)
      details.push_back("signed in");
    else if (entry.Identity->WaitingSince)
      details.push_back("not signed in");
    else
      details.push_back("signing in");
  }
  details.push_back(entry.Ready ? "ready" : "not ready");
  // Liveness is tested before the host, so a stale entry never names its host. The last branch is
  // left for live agents recorded under another host name.
  if (entry.Liveness == st::kStale) {
    details.push_back("no longer running");
  } else if (entry.Liveness == st::kUnknown) {
    details.push_back("on " + entry.Hostname + ", cannot tell if running");
  } else if (entry.Hostname != run.host) {
    details.push_back("on " + entry.Hostname);
  }
  std::string text;
  for (const std::string& d : details) text += (text.empty() ? "" : ", ") + d;
  return text;
}

void ReportAgent(const Run& run, const st::Entry& entry) {
  run.out << "agent " << ShortID(entry.InstanceID) << " (pid " << entry.PID;
  if (!entry.ConfigFile.empty()) run.out << ", " << entry.ConfigFile;
  run.out << ") - " << AgentDetails(run, entry) << "\n";
  if (entry.Management) run.out << "  management console: " << st::ConsoleURL(entry.Management->ListenAddress) << "\n";
  // Numbering starts again at 1 for each agent.
  int n = 0;
  for (const st::Tunnel& tunnel : entry.Tunnels) {
    run.out << Sprintf("  %d. %s (%s) - %s", ++n, tunnel.Name, tunnel.Type, tunnel.State);
    if (!tunnel.Reason.empty()) run.out << " (" << tunnel.Reason << ")";
    run.out << "\n";
    for (const std::string& url : tunnel.EndpointURLs) run.out << "     " << url << "\n";
  }
}

// JSON is tested first because ReportJSON handles --endpoint-urls itself. In text mode an empty
// URL list prints nothing, not even the "no running agent" sentence, so scripts can read the
// output line by line.
void Report(const Run& run, const std::vector<st::Entry>& entries, const std::string& dir) {
  if (run.cfg.JSON) return ReportJSON(run, entries);
  if (run.cfg.EndpointURLS) {
    for (const std::string& url : AllEndpointURLs(entries)) run.out << url << "\n";
    return;
  }
  if (entries.empty()) {
    run.out << "no running agent found in " << dir << "\n";
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // Puts the blank line between agents, not after the last one.
    if (i > 0) run.out << "\n";
    ReportAgent(run, entries[i]);
  }
}

// The management API path.

platform::http::Client BoundedClient() {
  platform::http::ClientConfig config;
  // Keeps a console that does not answer from holding up the command. CheckReady and
  // FetchAgentStatus each build such a client; the tunnel search in ExecHTTP goes through the
  // metadata client instead.
  config.Timeout = 2 * Second;
  config.Proxy = nullptr;  // a local console is never reached through a proxy
  return platform::http::Client(config);
}

// The first bytes of a body, at most limit.
asio::awaitable<std::string> ReadPrefix(platform::http::BodyPtr body, size_t limit) {
  // A null body counts as empty, and a failed read keeps what came before it, which is enough
  // because the text only goes into an error message.
  std::string data;
  if (!body) co_return data;
  unsigned char buf[512];
  while (data.size() < limit) {
    // The second bound keeps the total from passing limit: with a limit of 1024 and a first read
    // of 500 bytes, the next asks for 512 and the one after for 12.
    Result<size_t> n = co_await body->Read(platform::net::MutableBytes(buf, std::min(sizeof(buf), limit - data.size())));
    if (!n) break;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  // The limit can end the loop with data still unread, so the body is closed explicitly.
  body->Close();
  co_return data;
}

// Takes ctx and address by value, so the coroutine frame holds them across each suspension. Only
// status 200 counts as ready; with any other, up to 1024 bytes of the reply go into the error,
// trimmed.
asio::awaitable<Status> CheckReady(Context ctx, std::string address) {
  platform::http::Client client = BoundedClient();
  Result<platform::http::Response> resp = co_await client.Get(ctx, "http://" + address + "/health/ready");
  if (!resp) co_return Errorf("agent is not reachable at %s: %w", address, resp.error());
  std::string body = co_await ReadPrefix(resp->Body, 1024);
  if (resp->StatusCode == 200) co_return Ok();
  co_return Errorf("agent is not ready (HTTP %d): %s", resp->StatusCode, std::string(TrimSpace(body)));
}

// Both values start as false, which is also what a reply without the key leaves in place.
struct AgentStatus {
  bool Configured = false;
  bool LocalAuthEnabled = false;
};

asio::awaitable<Result<AgentStatus>> FetchAgentStatus(Context ctx, std::string address) {
  platform::http::Client client = BoundedClient();
  Result<platform::http::Response> resp = co_await client.Get(ctx, "http://" + address + "/api/agent-status");
  if (!resp) co_return resp.error();
  // Caps the reply at 1 << 20 = 1,048,576 bytes. A failure is held back in body until the status
  // code has been looked at.
  Result<std::string> body = co_await resp->ReadBody(1 << 20);
  if (resp->Body) resp->Body->Close();
  // Comes before the body check, so a 500 with an unreadable body is reported as status 500 and
  // not as a decoding problem.
  if (resp->StatusCode != 200) co_return Errorf("unexpected status %d from /api/agent-status", resp->StatusCode);
  if (!body) co_return Errorf("failed to decode /api/agent-status response: %w", body.error());
  // The false argument makes malformed input yield a discarded value instead of an exception; that
  // value is not an object, so the check below turns it into an error.
  ordered_json doc = ordered_json::parse(*body, nullptr, false);
  AgentStatus status;
  auto configured = doc.is_object() ? doc.find("configured") : doc.end();
  auto local = doc.is_object() ? doc.find("local_auth_enabled") : doc.end();
  // A missing key is accepted, a wrong type is not: {} gives two false values, while
  // {"configured": 1} is an error.
  if (!doc.is_object() || (configured != doc.end() && !configured->is_boolean()) ||
      (local != doc.end() && !local->is_boolean()))
    co_return Errorf("failed to decode /api/agent-status response: %w", Error("invalid JSON object"));
  if (configured != doc.end()) status.Configured = configured->get<bool>();
  if (local != doc.end()) status.LocalAuthEnabled = local->get<bool>();
  co_return status;
}

// Counterpart of ReportJSON for tunnels from the management API, but with other elements: each
// tunnel's whole record, or with --endpoint-urls the URLs built from its protocol, port and
// domains.
void PrintJSON(const Run& run, const std::vector<st::metadata::Tunnel>& tunnels) {
  ordered_json doc = ordered_json::array();
  if (run.cfg.EndpointURLS) {
    for (const st::metadata::Tunnel& t : tunnels)
      for (const std::string& url : st::EndpointURLs(t.Metadata.TrafficProtocol, t.Metadata.TrafficPort, t.Metadata.EndpointDomains))
        doc.push_back(url);
  } else {
    for (const st::metadata::Tunnel& t : tunnels) doc.push_back(platform::record::ToJson(t));
  }
  run.out << doc.dump() << "\n";
}

// This path knows only whether a tunnel is established, so it prints up or down where the file
// report prints the state's name.
void PrintText(const Run& run, const std::vector<st::metadata::Tunnel>& tunnels) {
  int n = 0;
  for (const st::metadata::Tunnel& t : tunnels) {
    run.out << Sprintf("%d. %s/%s (%s) - %s\n", ++n, t.TunnelConfig.Name, t.Metadata.ServiceType.String(),
                       t.TunnelConfig.Type, t.Stats.Established ? "up" : "down");
    for (const std::string& domain : t.Metadata.EndpointDomains)
      run.out << Sprintf("  %s://%s:%s\n", t.Metadata.TrafficProtocol, domain, t.Metadata.TrafficPort);
  }
}

// Holds run as a pointer across suspensions; that works because RunHTTP blocks until the coroutine
// is done.
asio::awaitable<Status> ExecHTTP(Context ctx, const Run* run) {
  const std::string& address = run->cfg.Management.ListenAddress;
  if (run->cfg.Ready) {
    // A probe without a console to ask must fail, whereas the report below treats the same empty
    // address as nothing to report and succeeds.
    if (address.empty()) co_return Error("cannot check readiness: management.listen-address is unset");
    co_return co_await CheckReady(ctx, address);
  }
  if (address.empty()) {
    run->out << "management is not enabled (management.listen-address is unset) - nothing to report\n";
    co_return Ok();
  }
  Result<AgentStatus> status = co_await FetchAgentStatus(ctx, address);
  if (!status)
    co_return Errorf("management is enabled at %s but not reachable - is the agent running? (%w)", address,
                     status.error());
  run->out << "management enabled at " << address << "\n";
  run->out << "local auth enabled: " << (status->LocalAuthEnabled ? "true" : "false") << "\n";
  // The setup state is shown only with local auth. An agent still waiting for its first-run setup
  // ends the report here with success, before any tunnel query.
  if (status->LocalAuthEnabled) {
    run->out << "configured: " << (status->Configured ? "true" : "false") << "\n";
    if (!status->Configured) {
      run->out << "setup not yet complete - visit " << st::ConsoleURL(address) << "/ui to finish first-run setup\n";
      co_return Ok();
    }
  }
  Result<st::metadata::MetadataClient> client = st::metadata::NewMetadataClient("http://" + address + "/");
  if (!client) co_return Errorf("failed to create metadata client: %w", client.error());
  // A named value: g++ 12 destroys a temporary argument of a co_await twice.
  st::metadata::SearchOpts all;
  Result<std::vector<st::metadata::Tunnel>> tunnels = co_await client->Search(ctx, std::move(all));
  if (!tunnels) co_return Errorf("failed to query metadata endpoint: %w", tunnels.error());
  if (run->cfg.JSON)
    PrintJSON(*run, *tunnels);
  else
    PrintText(*run, *tunnels);
  co_return Ok();
}

// Runs the coroutine to its end on the calling thread. The completion handler is called inside
// ioc.run(), which is why it may capture result by reference and why run can be passed by address.
Status RunHTTP(Context ctx, const Run& run) {
  asio::io_context ioc(1);
  std::optional<Status> result;
  asio::co_spawn(ioc, ExecHTTP(std::move(ctx), &run), [&result](std::exception_ptr e, Status s) {
    // When an exception escaped the coroutine, the status passed along carries no outcome and is
    // ignored.
    result = e ? Status(Error("status request ended with an exception")) : std::move(s);
  });
  ioc.run();
  // ioc.run() also returns when no work is left, so an unset result becomes an error and the
  // optional is not read while empty.
  if (!result) return Error("status request ended without a result");
  return std::move(*result);
}

// Pruning.

Status ExecPrune(const Run& run) {
  // The flag checks come before the directory is resolved, so a refused combination removes
  // nothing.
  const Config& cfg = run.cfg;
  // Reachable because Exec sends either of the two prune flags here.
  if (cfg.PruneOtherHosts && !cfg.Prune) return Error("--prune-other-hosts needs --prune");
  if (cfg.Source == "http") return Error("--prune removes status files, so it cannot be used with --source http");
  if (cfg.Ready || cfg.JSON || cfg.EndpointURLS || cfg.Instances || cfg.All)
    return Error("--prune cannot be combined with --ready, --json, --endpoint-urls, --instances or --all");
  BRINMOR_TRY_ASSIGN(std::string dir, st::ResolveDirectory(cfg.Status.Directory));
  // PruneInstances chooses and removes the files, limited by the same id prefix as the reports;
  // the rest of this function only tells the user what happened.
  BRINMOR_TRY_ASSIGN(st::PruneResult pruned, st::PruneInstances(dir, cfg.PruneOtherHosts, cfg.Instance));
  for (const st::Pruned& p : pruned.Pruned) {
    run.out << "removed agent " << ShortID(p.InstanceID);
    if (!p.Hostname.empty() && p.Hostname != run.host) run.out << " on " << p.Hostname;
    run.out << "\n";
  }
  if (pruned.Pruned.empty()) run.out << "no stopped agents' status files to remove in " << dir << "\n";
  // Returned after the removals are printed, so a partial failure still shows which files are
  // gone.
  if (pruned.Err) return Errorf("could not remove every status file: %w", pruned.Err);
  if (!cfg.PruneOtherHosts) {
    int kept = 0;
    std::set<std::string> hosts;
    // Reads the folder again to see what the prune left. This only feeds a hint, so a failed read
    // is passed over and the prune still succeeds.
    if (Result<st::ReadResult> read = st::ReadDir(dir); read) {
      for (const st::Entry& entry : read->Entries) {
        if (entry.Liveness != st::kUnknown || entry.Hostname == run.host || !entry.InstanceID.starts_with(cfg.Instance))
          continue;
        ++kept;
        // The set names each host once, in sorted order: three agents on hosts b, a and b give
        // "kept 3 agent(s) on a, b".
        hosts.insert(entry.Hostname);
      }
    }
    if (kept > 0) {
      std::string names;
      for (const std::string& h : hosts) names += (names.empty() ? "" : ", ") + h;
      run.out << Sprintf("kept %d agent(s) on %s that may still be running; --prune-other-hosts removes them once "
                         "they have stopped\n",
                         kept, names);
    }
  }
  return Ok();
}

}  // namespace

// The record is built on the first call and shared by reference afterwards. Nested under
// "management" in Config, its key gives the management.listen-address that the messages above
// mention.
const platform::record::Record<Management>& Management::Fields() {
  static const auto fields = platform::record::Record<Management>().Field(BRINMOR_FIELD(ListenAddress), "listen-address");
  return fields;
}

// Doc describes the field added just before it, so the order of the chained calls matters.
const platform::record::Record<Files>& Files::Fields() {
  static const auto fields = platform::record::Record<Files>()
                                 .Field(BRINMOR_FIELD(Directory), "directory")
                                 .Doc("Directory holding the agents' status files");
  return fields;
}

// These keys are also spelled out in error texts such as "--prune-other-hosts needs --prune";
// renaming one means changing those strings and the tests that compare them.
const platform::record::Record<Config>& Config::Fields() {
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(Management), "management")
          .Field(BRINMOR_FIELD(Status), "status")
          .Field(BRINMOR_FIELD(JSON), "json")
          .Doc("Print JSON: a list of tunnels, or with --instances a document per agent")
          .Field(BRINMOR_FIELD(EndpointURLS), "endpoint-urls")
          .Doc("Print only the tunnels' public URLs")
          .Field(BRINMOR_FIELD(Ready), "ready")
          .Doc("Exit non-zero unless every running agent is ready; print nothing otherwise")
          .Field(BRINMOR_FIELD(Source), "source")
          .Doc("Where to read status from: files or http (default: files, then http)")
          .Field(BRINMOR_FIELD(Instance), "instance")
          .Doc("Only report (or with --prune, remove) the agent whose instance ID starts with this")
          .Field(BRINMOR_FIELD(All), "all")
          .Doc("Also list agents that exited without removing their status file")
          .Field(BRINMOR_FIELD(Instances), "instances")
          .Doc("With --json, print each agent's whole status document")
          .Field(BRINMOR_FIELD(Prune), "prune")
          .Doc("Remove the status files of agents that are no longer running, instead of reporting")
          .Field(BRINMOR_FIELD(PruneOtherHosts), "prune-other-hosts")
          .Doc("With --prune, also remove other hosts' agents that cannot be told to be running; only once they have "
               "stopped");
  return fields;
}

Status Exec(Context ctx, const Config& cfg, const Options& options) {
  // Null streams fall back to the standard ones. Binding cfg and options by reference is enough,
  // since every path below finishes before Exec returns.
  Run run{cfg, options, options.Out ? *options.Out : std::cout, options.Err ? *options.Err : std::cerr};
  if (!cfg.Source.empty() && cfg.Source != "files" && cfg.Source != "http")
    return Errorf("unknown source %q: use files or http", cfg.Source);
  // Tested before the http source, so that --prune with --source http reaches ExecPrune and gets
  // its specific error.
  if (cfg.Prune || cfg.PruneOtherHosts) return ExecPrune(run);
  if (cfg.Source == "http") return RunHTTP(std::move(ctx), run);
  BRINMOR_TRY_ASSIGN(std::string dir, st::ResolveDirectory(cfg.Status.Directory));
  BRINMOR_TRY_ASSIGN(std::vector<st::Entry> entries, ReadAgents(run, dir));
  // Looks at the filtered entries, so a filter that leaves out the only live agent can send the
  // run to the console. The host name is not considered here, unlike in CheckAgentsReady.
  bool any_live = std::any_of(entries.begin(), entries.end(), [](const st::Entry& e) { return e.Liveness == st::kLive; });
  // For example, one stale file, an empty source and a console address lead to RunHTTP; with
  // source "files" or no address the same folder is reported as it is.
  if (any_live || cfg.Source == "files" || cfg.Management.ListenAddress.empty()) {
    if (cfg.Ready) return CheckAgentsReady(run, entries, dir);
    Report(run, entries, dir);
    return Ok();
  }
  return RunHTTP(std::move(ctx), run);
}

std::unique_ptr<common::cli::Command> NewCommand(std::string_view org, std::string_view app,
                                                 std::string default_config_file) {
  auto cmd = std::make_unique<common::cli::Command>("status", "Show status of running tunnels");
  cmd->SetArgs(common::cli::ArbitraryArgs());
  // Only a --config the user gave restricts the report; the pre-run notes it for the run (the
  // command outlives its runs: it is a node of the tree that runs it).
  auto filter = std::make_shared<std::string>();
  // default_config_file is captured as a copy because the original is moved away in the last
  // statement of this function. The shared filter carries the result to the run function.
  cmd->SetPreRun([default_config_file, filter](Context, common::cli::Command& c,
                                               const std::vector<std::string>&) -> Status {
    // The command can run more than once, and a filter from an earlier run must not restrict this
    // one.
    filter->clear();
    common::cli::Flag* config = c.LookupFlag("config");
    if (config == nullptr) return Ok();
    if (config->Changed()) {
      *filter = config->Text();
      return Ok();
    }
    // Without an agent file at the default place the command searches by its own name, and runs
    // without one when none is found.
    std::error_code ec;
    // exists returns false when it fails with an error code, so a path that cannot be examined is
    // treated like a missing file.
    if (!std::filesystem::exists(default_config_file, ec)) return config->Set({""});
    return Ok();
  });
  // Moving cmd below hands over ownership but does not move the command itself, so this pointer
  // stays good for as long as the command exists.
  const common::cli::Command* self = cmd.get();
  common::cli::TypedRunFunc<Config> run = [self, filter](Context ctx, Config& cfg) -> Status {
    Options options;
    options.ConfigFilter = *filter;
    // The streams are asked for at run time, so a redirection made after NewCommand still takes
    // effect.
    options.Out = &self->Out();
    options.Err = &self->Err();
    return Exec(std::move(ctx), cfg, options);
  };
  return common::cli::NewCommand<Config>(
      std::move(cmd), std::move(run), Config{},
      AgentConfigFileOptions(org, app, std::move(default_config_file)));
}

}  // namespace brinmor::main::status
