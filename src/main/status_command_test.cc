/*
 * Runs Exec against status files in a temporary folder and checks its result, its output and the
 * files it leaves. Live writes a document through an Instance and keeps that open, Left writes a
 * bare file without a lock, and Run calls Exec with string streams for both outputs. Tests take a
 * live agent's id from live_ids_, in the order of the Live calls, while a left file keeps the id
 * of its document. Agents add up within a test, so later steps depend on the earlier ones.
 */
#include "main/status_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/status/document.h"
#include "agent/status/instance.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/record/json.h"
#include <nlohmann/json.hpp>
#include <filesystem>
#include <optional>

namespace brinmor::main::status {
namespace BRINMOR_UNITY_ID {

namespace st = agent::status;

// Asks the system in the same way as the command does, so documents built here count as this
// machine's.
std::string ThisHost() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof(name) - 1);
  return name;
}

// One repeated letter makes the shortened id easy to foresee: Id('c') is printed as "cccccccc".
std::string Id(char c) { return std::string(32, c); }

// A ready agent of this host. started sets the pid and the start time together: 1 gives pid 41 and
// second 1001, so a higher number also means a later place in the report.
st::Document Doc(char id, int started) {
  st::Document doc;
  doc.SchemaVersion = st::kSchemaVersion;
  doc.InstanceID = Id(id);
  doc.PID = 40 + started;
  doc.Hostname = ThisHost();
  doc.StartedAt = st::Time(st::Time::TimePoint(std::chrono::seconds(1000 + started)));
  doc.UpdatedAt = doc.StartedAt;
  doc.Ready = true;
  return doc;
}

st::Tunnel MakeTunnel(std::string name, std::string type, std::string state, std::string reason = {},
                      std::vector<std::string> urls = {}) {
  st::Tunnel t;
  t.Name = std::move(name);
  t.Type = std::move(type);
  t.State = std::move(state);
  t.Reason = std::move(reason);
  // Derived from the state, so "failed" and "connecting" tunnels come out as not established in
  // the JSON.
  t.Established = t.State == "running";
  t.EndpointURLs = std::move(urls);
  return t;
}

// One call of Exec. The two streams are kept apart so that a test can ask for silence on the
// output alone.
struct ExecResult {
  Status Result;
  std::string Out;
  std::string Err;
};

// The test framework builds a new fixture for each test, so each starts with an empty folder and
// no live agents.
class StatusExecTest : public ::testing::Test {
 protected:
  // An agent that holds its lock: live.
  void Live(const st::Document& doc) {
    Result<std::unique_ptr<st::Instance>> inst = st::Instance::Open(dir_.Path().string());
    ASSERT_TRUE(inst.has_value()) << inst.error().Message();
    // Write gets a copy of its own, and the caller's document stays as it was.
    st::Document copy = doc;
    ASSERT_TRUE((*inst)->Write(copy).has_value());
    // The agent counts as live only while its Instance is open, so the fixture keeps it until the
    // test ends.
    live_.push_back(std::move(*inst));
    live_ids_.push_back(live_.back()->ID());
  }
  // A document without a lock: stale on this machine, unknown from another.
  void Left(const st::Document& doc) {
    // The file name follows the agent-<id>.json pattern that the prune test looks for. The
    // temporary stream is closed at the end of the statement, so the file is complete before Exec
    // reads it.
    std::ofstream(dir_.File("agent-" + doc.InstanceID + ".json")) << platform::record::ToJsonText(doc);
  }
  ExecResult Run(Config cfg, std::string filter = {}) {
    // Fills in the folder only where the test has not named one; the missing-folder case relies on
    // that.
    if (cfg.Status.Directory.empty()) cfg.Status.Directory = dir_.Path().string();
    std::ostringstream out, err;
    Options options{.ConfigFilter = std::move(filter), .Out = &out, .Err = &err};
    ExecResult r;
    r.Result = Exec(Background(), cfg, options);
    r.Out = out.str();
    r.Err = err.str();
    return r;
  }
  std::string Dir() const { return dir_.Path().string(); }

  // Declared before live_, so it is destroyed after it: the instances close while their folder
  // still exists.
  brinmor::testing::TempDir dir_{"cli-status"};
  std::vector<std::unique_ptr<st::Instance>> live_;
  std::vector<std::string> live_ids_;
};

TEST_F(StatusExecTest, TheTextReportShowsEachAgentWithItsConsoleTunnelsAndURLs) {
  st::Document a = Doc('a', 1);
  a.ConfigFile = "/etc/a.yaml";
  // A wildcard address cannot be opened in a browser; the expected text shows it turned into
  // localhost.
  a.Management = st::ManagementInfo{.ListenAddress = "0.0.0.0:4444"};
  a.Identity = st::IdentityInfo{.SignedIn = true, .WaitingSince = std::nullopt};
  // The first tunnel has URLs and no reason, the second a reason and no URLs, which covers both
  // optional parts of the text report.
  a.Tunnels = {MakeTunnel("app", "tcp", "running", {}, {"https://a.example:443", "https://b.example:443"}),
               MakeTunnel("web", "httpreverseproxy", "failed", "dial refused")};
  Live(a);
  st::Document b = Doc('b', 2);
  // This agent has no config file, console, identity or tunnels, so its report shrinks to a single
  // line.
  b.Ready = false;
  Live(b);
  ExecResult r = Run({});
  ASSERT_TRUE(r.Result.has_value()) << r.Result.error().Message();
  const std::string a_id = live_ids_[0].substr(0, 8), b_id = live_ids_[1].substr(0, 8);
  EXPECT_EQ(r.Out, "agent " + a_id + " (pid 41, /etc/a.yaml) - signed in, ready\n"
                   "  management console: http://localhost:4444\n"
                   "  1. app (tcp) - running\n"
                   "     https://a.example:443\n"
                   "     https://b.example:443\n"
                   "  2. web (httpreverseproxy) - failed (dial refused)\n"
                   "\n"
                   "agent " + b_id + " (pid 42) - not ready\n");

  Config urls;
  urls.EndpointURLS = true;
  // Without JSON the URLs come as plain lines. The second agent has no tunnels and adds nothing,
  // not even an empty line.
  EXPECT_EQ(Run(urls).Out, "https://a.example:443\nhttps://b.example:443\n");
}

TEST_F(StatusExecTest, TheDetailsSaySignInLivenessAndHost) {
  struct Case {
    const char* Name;
    std::optional<st::IdentityInfo> Identity;
    bool Stale;           // left without a lock on this machine
    std::string Host;     // empty: this machine
    std::string Want;     // after " - "
  };
  // The identity cases use this machine without a lock, so their text ends in "no longer running";
  // the last one changes the host and so ends in the unknown-liveness text.
  const Case cases[] = {
      {"no identity section", std::nullopt, true, "", "ready, no longer running"},
      {"signed in", st::IdentityInfo{.SignedIn = true, .WaitingSince = std::nullopt}, true, "", "signed in, ready, no longer running"},
      {"waiting", st::IdentityInfo{.WaitingSince = st::Time::Now()}, true, "", "not signed in, ready, no longer running"},
      {"signing in", st::IdentityInfo{}, true, "", "signing in, ready, no longer running"},
      {"another machine", std::nullopt, true, "elsewhere", "ready, on elsewhere, cannot tell if running"},
  };
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A folder of its own for each case keeps the expected output to a single agent.
    brinmor::testing::TempDir dir("cli-status-details");
    st::Document doc = Doc(id++, 1);
    doc.Identity = c.Identity;
    if (!c.Host.empty()) {
      doc.Hostname = c.Host;
      // A foreign host name together with a foreign boot id makes the liveness unknown instead of
      // stale.
      doc.BootID = "another-boot";
    }
    std::ofstream(dir.File("agent-" + doc.InstanceID + ".json")) << platform::record::ToJsonText(doc);
    Config cfg;
    cfg.Status.Directory = dir.Path().string();
    // Needed because ReadAgents drops stale entries by default, and all but the last case are
    // stale.
    cfg.All = true;
    std::ostringstream out, err;
    ASSERT_TRUE(Exec(Background(), cfg, Options{.ConfigFilter = "", .Out = &out, .Err = &err}).has_value());
    EXPECT_EQ(out.str(), "agent " + doc.InstanceID.substr(0, 8) + " (pid 41) - " + c.Want + "\n");
  }
}

TEST_F(StatusExecTest, SelectionByLivenessInstanceAndConfigFile) {
  st::Document live = Doc('a', 1);
  live.ConfigFile = "/etc/live.yaml";
  Live(live);
  st::Document stale = Doc('c', 2);
  stale.ConfigFile = "/etc/stale.yaml";
  Left(stale);
  // The id is known only after Live has opened the instance, so the cases are built after this
  // point.
  const std::string live_id = live_ids_[0];
  struct Case {
    const char* Name;
    Config Cfg;
    std::string Filter;
    std::vector<std::string> Want;  // selected instance ids
  };
  Config all;
  all.All = true;
  Config prefix;
  // Five characters are enough to show that --instance matches a prefix and not the whole id.
  prefix.Instance = live_id.substr(0, 5);
  Config stale_prefix;
  stale_prefix.All = true;
  stale_prefix.Instance = "ccc";
  Config nothing;
  nothing.Instance = "zz";
  // The cases for the stale agent set All, as it would otherwise be dropped before its prefix or
  // config file is compared. The path with ".." checks that AbsolutePath is applied to the filter.
  const Case cases[] = {
      {"stale left out", {}, "", {live_id}},
      {"all", all, "", {live_id, Id('c')}},
      {"instance prefix", prefix, "", {live_id}},
      {"instance prefix with all", stale_prefix, "", {Id('c')}},
      {"prefix that matches nothing", nothing, "", {}},
      {"config filter", all, "/etc/stale.yaml", {Id('c')}},
      {"config filter made absolute", all, "/etc/../etc/live.yaml", {live_id}},
      {"config filter that matches nothing", all, "/etc/other.yaml", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg = c.Cfg;
    // Whole documents are requested so that the ids can be read from parsed JSON, independent of
    // the text layout.
    cfg.JSON = true;
    cfg.Instances = true;
    ExecResult r = Run(cfg, c.Filter);
    ASSERT_TRUE(r.Result.has_value());
    nlohmann::json got = nlohmann::json::parse(r.Out);
    std::vector<std::string> ids;
    for (const auto& d : got) ids.push_back(d["instance_id"]);
    // Compares order as well as content: the live agent started at 1 has to come before the stale
    // one started at 2.
    EXPECT_EQ(ids, c.Want) << r.Out;
  }
}

TEST_F(StatusExecTest, TheJSONReports) {
  st::Document a = Doc('a', 1);
  a.Tunnels = {MakeTunnel("app", "tcp", "running", {}, {"https://a.example:443"}),
               MakeTunnel("web", "file", "connecting", "waiting")};
  // Set only on the second tunnel. Between them the two tunnels show endpoint, reason and
  // endpoint_urls each once present and once left out.
  a.Tunnels[1].Endpoint = "https://server.example";
  Live(a);
  const std::string id = live_ids_[0];
  Config tunnels;
  tunnels.JSON = true;
  // Compared as raw text on purpose of order: parsing would hide a change in the sequence of the
  // keys.
  EXPECT_EQ(Run(tunnels).Out,
            "[{\"instance_id\":\"" + id +
                "\",\"tunnel_config\":{\"name\":\"app\",\"type\":\"tcp\"},\"stats\":{\"established\":true},"
                "\"state\":\"running\",\"endpoint_urls\":[\"https://a.example:443\"]},"
                "{\"instance_id\":\"" + id +
                "\",\"tunnel_config\":{\"name\":\"web\",\"type\":\"file\",\"endpoint\":\"https://server.example\"},"
                "\"stats\":{\"established\":false},\"state\":\"connecting\",\"reason\":\"waiting\"}]\n");
  // Copied from tunnels, so JSON stays on and the URLs come as an array instead of lines.
  Config urls = tunnels;
  urls.EndpointURLS = true;
  EXPECT_EQ(Run(urls).Out, "[\"https://a.example:443\"]\n");
  Config instances = tunnels;
  instances.Instances = true;
  nlohmann::json docs = nlohmann::json::parse(Run(instances).Out);
  ASSERT_EQ(docs.size(), 1u);
  // liveness is not set on the document by the test; ReportJSON adds it from what the reader
  // found.
  EXPECT_EQ(docs[0]["liveness"], "live");
  EXPECT_EQ(docs[0]["tunnels"].size(), 2u);
  EXPECT_EQ(docs[0]["pid"], 41);
}

TEST_F(StatusExecTest, ReadinessFromTheFiles) {
  Config ready;
  ready.Ready = true;
  // An empty folder has to fail the probe, since nothing shows that an agent is ready.
  ExecResult none = Run(ready);
  ASSERT_FALSE(none.Result.has_value());
  EXPECT_EQ(none.Result.error().Message(), "no running agent found in " + Dir() + " on " + ThisHost());

  // Another machine's agent does not count.
  st::Document other = Doc('e', 9);
  other.Hostname = "elsewhere";
  other.BootID = "another-boot";
  // Not ready on purpose: if this agent were counted, the error would name it instead of saying
  // that none was found.
  other.Ready = false;
  Left(other);
  ExecResult only_other = Run(ready);
  ASSERT_FALSE(only_other.Result.has_value());
  EXPECT_EQ(only_other.Result.error().Message(), "no running agent found in " + Dir() + " on " + ThisHost());

  // Nor does a live agent that another host name wrote (a shared folder on one kernel).
  st::Document renamed = Doc('f', 8);
  renamed.Hostname = "renamed-host";
  // Takes over the running kernel's boot id, so that only the host name sets this agent apart from
  // a local one.
  std::ifstream("/proc/sys/kernel/random/boot_id") >> renamed.BootID;
  renamed.Ready = false;
  Live(renamed);
  ExecResult only_renamed = Run(ready);
  ASSERT_FALSE(only_renamed.Result.has_value());
  EXPECT_EQ(only_renamed.Result.error().Message(), "no running agent found in " + Dir() + " on " + ThisHost());

  st::Document a = Doc('a', 1);
  Live(a);
  // The two foreign agents are still in the folder and not ready, so success here also shows that
  // they are ignored.
  ExecResult ok = Run(ready);
  EXPECT_TRUE(ok.Result.has_value()) << ok.Result.error().Message();
  // Success is told by the status alone; the probe prints nothing.
  EXPECT_EQ(ok.Out, "");

  st::Document b = Doc('b', 2);
  b.Ready = false;
  // Given out of order to show that the message sorts by name, with acme before tunnel.
  b.ReadyErrors = {{"tunnel", "two"}, {"acme", "one"}};
  Live(b);
  st::Document c = Doc('c', 3);
  c.Ready = false;
  Live(c);
  ExecResult not_ready = Run(ready);
  ASSERT_FALSE(not_ready.Result.has_value());
  // Index 0 is the renamed agent and 1 the ready one, so 2 and 3 are those that fail. Both appear,
  // one per line, and the last ends in ": " because it recorded no errors.
  EXPECT_EQ(not_ready.Result.error().Message(), "agent " + live_ids_[2].substr(0, 8) +
                                                    " is not ready: acme: one; tunnel: two\nagent " +
                                                    live_ids_[3].substr(0, 8) + " is not ready: ");
}

TEST_F(StatusExecTest, RefusedCombinationsAndEmptyFolders) {
  struct Case {
    const char* Name;
    Config Cfg;
    std::string Want;  // the error
  };
  // Builds a Config from a small setter, so each case below states only the fields that differ
  // from the defaults.
  auto with = [](auto set) {
    Config c;
    set(c);
    return c;
  };
  const std::string prune_combo = "--prune cannot be combined with --ready, --json, --endpoint-urls, --instances or --all";
  // The messages are compared whole. "disk" is refused by Exec itself, the prune cases by
  // ExecPrune before it touches the folder, and the last case by ExecHTTP before it sends a
  // request.
  const Case cases[] = {
      {"unknown source", with([](Config& c) { c.Source = "disk"; }), "unknown source \"disk\": use files or http"},
      {"other hosts alone", with([](Config& c) { c.PruneOtherHosts = true; }), "--prune-other-hosts needs --prune"},
      {"prune over http", with([](Config& c) { c.Prune = true, c.Source = "http"; }),
       "--prune removes status files, so it cannot be used with --source http"},
      {"prune json", with([](Config& c) { c.Prune = true, c.JSON = true; }), prune_combo},
      {"prune ready", with([](Config& c) { c.Prune = true, c.Ready = true; }), prune_combo},
      {"prune urls", with([](Config& c) { c.Prune = true, c.EndpointURLS = true; }), prune_combo},
      {"prune instances", with([](Config& c) { c.Prune = true, c.Instances = true; }), prune_combo},
      {"prune all", with([](Config& c) { c.Prune = true, c.All = true; }), prune_combo},
      {"http readiness without an address", with([](Config& c) { c.Source = "http", c.Ready = true; }),
       "cannot check readiness: management.listen-address is unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExecResult r = Run(c.Cfg);
    ASSERT_FALSE(r.Result.has_value());
    EXPECT_EQ(r.Result.error().Message(), c.Want);
  }
  // The same empty address that fails the readiness case above is a successful report here.
  ExecResult http = Run(with([](Config& c) { c.Source = "http"; }));
  EXPECT_TRUE(http.Result.has_value());
  EXPECT_EQ(http.Out, "management is not enabled (management.listen-address is unset) - nothing to report\n");
  ExecResult empty = Run({});
  EXPECT_TRUE(empty.Result.has_value());
  EXPECT_EQ(empty.Out, "no running agent found in " + Dir() + "\n");
  // A folder that does not exist reads like an empty one, and JSON output remains a valid empty
  // array.
  ExecResult missing = Run(with([this](Config& c) { c.Status.Directory = Dir() + "/missing", c.JSON = true; }));
  EXPECT_TRUE(missing.Result.has_value());
  EXPECT_EQ(missing.Out, "[]\n");
}

// With no live agent and a console address the command asks the console; with --source files it
// does not.
TEST_F(StatusExecTest, WithoutALiveAgentTheConsoleIsAsked) {
  // A stale agent is filtered out and so does not keep the run on the files.
  Left(Doc('c', 1));
  Config cfg;
  cfg.Management.ListenAddress = "127.0.0.1:1";  // nothing listens on port 1
  ExecResult asked = Run(cfg);
  ASSERT_FALSE(asked.Result.has_value());
  // Only the start is compared, because the text in parentheses comes from the failed connection.
  EXPECT_TRUE(asked.Result.error().Message().starts_with(
      "management is enabled at 127.0.0.1:1 but not reachable - is the agent running? ("))
      << asked.Result.error().Message();
  // The probe takes the same way to the console but goes through CheckReady, hence the other
  // message.
  cfg.Ready = true;
  ExecResult ready = Run(cfg);
  ASSERT_FALSE(ready.Result.has_value());
  EXPECT_TRUE(ready.Result.error().Message().starts_with("agent is not reachable at 127.0.0.1:1: "));

  cfg.Ready = false;
  // The address is still set, so only the source keeps the command from asking the console.
  cfg.Source = "files";
  ExecResult files = Run(cfg);
  EXPECT_TRUE(files.Result.has_value());
  EXPECT_EQ(files.Out, "no running agent found in " + Dir() + "\n");

  cfg.Source = "";
  // With the source empty again, a live agent alone is enough for the files to win over the
  // console address.
  Live(Doc('a', 2));
  ExecResult live = Run(cfg);
  EXPECT_TRUE(live.Result.has_value()) << live.Result.error().Message();
  EXPECT_TRUE(live.Out.starts_with("agent " + live_ids_[0].substr(0, 8))) << live.Out;
}

// Sets up one agent of each kind: live, stale on this machine, and unknown from another host.
TEST_F(StatusExecTest, PruneRemovesStoppedAgentsOfThisMachineAndKeepsOthers) {
  Live(Doc('a', 1));
  Left(Doc('c', 2));
  st::Document other = Doc('e', 3);
  other.Hostname = "elsewhere";
  other.BootID = "another-boot";
  Left(other);
  Config prune;
  prune.Prune = true;
  ExecResult r = Run(prune);
  ASSERT_TRUE(r.Result.has_value()) << r.Result.error().Message();
  // The removed agent's line names no host because it is this machine's; the foreign one is only
  // counted in the hint.
  EXPECT_EQ(r.Out, "removed agent cccccccc\n"
                   "kept 1 agent(s) on elsewhere that may still be running; --prune-other-hosts removes them once "
                   "they have stopped\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("agent-" + Id('c') + ".json")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("agent-" + Id('e') + ".json")));

  prune.Instance = "zz";
  // The prefix also limits the hint, so the foreign agent that is still there goes unmentioned.
  EXPECT_EQ(Run(prune).Out, "no stopped agents' status files to remove in " + Dir() + "\n");

  prune.Instance = "";
  prune.PruneOtherHosts = true;
  // The stale file went in the first run, so only the foreign one is left to remove. Its host is
  // named, and no hint follows because --prune-other-hosts skips that part.
  ExecResult force = Run(prune);
  ASSERT_TRUE(force.Result.has_value());
  EXPECT_EQ(force.Out, "removed agent eeeeeeee on elsewhere\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("agent-" + live_ids_[0] + ".json"))) << "a live agent stays";
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::main::status
