/*
 * Checks how an agent is assembled from a configuration, how its run starts and stops services,
 * how the shutdown bound is chosen, and how a loop is drained after the run. Most tests write a
 * YAML file into a temporary folder, decode it with Load and pass it to NewAgent. The assembly
 * tests look at the result in a callback, while the loop it was built on still exists. The run
 * tests register a scripted service whose journal and remaining stop time show what Run did. The
 * drain test needs no agent, only a coroutine that leaves a task behind.
 */
#include "agent/agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/cli/config.h"
#include "common/service/testing/journal_service.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "plugin/manifest/manifest.h"
#include "plugin/manifest/testing/release.h"
#include "servers/tcp/server.h"

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using brinmor::testing::RunCoroutine;
using brinmor::testing::TempDir;
using platform::log::testing::CaptureWriter;

// The agent configuration of a file, decoded strictly, with the file as its path.
Config Load(const std::string& path) {
  // A decoding error is recorded as a test failure but does not end the test, as a function that
  // returns a value cannot use the ASSERT macros.
  Config cfg;
  Status decoded = common::cli::DecodeConfigFile(path, &cfg);
  EXPECT_TRUE(decoded.has_value()) << decoded.Err().Message();
  // NewAgent takes the agent's own file as a tunnel source by this path, and the source tests
  // compare it with the paths they expect.
  cfg.ConfigFilePath = path;
  return cfg;
}

// One list entry, indented to stand directly below a "tunnels:" line. It begins with a line break,
// so the text before it may end with or without one.
const char* kTcpTunnel = R"(
    - name: web
      type: tcp
      endpoint: http://127.0.0.1:1/brinmor/tls
      config:
        target-address: 127.0.0.1:2
)";

using Inspect = std::function<void(Result<std::unique_ptr<Agent>>& agent)>;

// Builds the agent and looks at it on the loop it was built on: it must go before its loop does.
asio::awaitable<void> Build(Config cfg, std::vector<agent::types::ServerTypePtr> extra, Inspect inspect) {
  // The capture writer keeps the agent's log output out of the test's own output.
  auto writer = std::make_shared<CaptureWriter>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  Result<std::unique_ptr<Agent>> agent = co_await NewAgent(ctx, std::move(cfg), std::move(extra));
  // The callback gets a reference only. The agent belongs to this coroutine's frame and is
  // destroyed when it ends, before RunCoroutine gives up the loop.
  inspect(agent);
}

// Returns when the callback has run, so callers may capture their locals by reference.
void BuildAgent(Config cfg, std::vector<agent::types::ServerTypePtr> extra, Inspect inspect) {
  RunCoroutine(Build(std::move(cfg), std::move(extra), std::move(inspect)));
}

// Each case breaks a different step of NewAgent. The prefix pins the step that reported the error,
// and the parts pin the detail that a user needs to find the faulty entry.
TEST(NewAgent, AssemblyFailuresEndBeforeAnyServiceStarts) {
  TempDir folder{"agent-test"};
  struct Case {
    const char* Name;
    std::string File;  // the agent file
    std::vector<agent::types::ServerTypePtr> Extra;
    std::string WantPrefix;
    std::vector<std::string> WantParts;
  };
  // Written ahead of the table because the cases put these paths into their own files and expected
  // texts.
  const std::string unknown_type = folder.Write("unknown.yaml", R"(traffic:
  tunnels:
    - name: odd
      type: nosuch
      endpoint: http://127.0.0.1:1/brinmor/tls
)");
  // Declares a tcp tunnel named web, while the last case's exec entry depends on one named other.
  // The file itself is valid, so the unmet dependency is what fails.
  const std::string needs_web = folder.Write("web.yaml", "traffic:\n  tunnels:\n" + std::string(kTcpTunnel));
  const Case cases[] = {
      {"an extra type named like a built-in",
       "{}\n",
       {servers::tcp::NewServerType("tcp")},
       "failed to register tunnel type: ",
       {"tunnel type already registered", "\"tcp\""}},
      {"a discovery file naming an unknown type",
       "discovery:\n  file:\n    - path: " + unknown_type + "\n",
       {},
       "invalid agent configuration:\n",
       {unknown_type + ":\ntraffic.tunnels[0].type: unknown tunnel type \"nosuch\""}},
      {"a docker discovery entry whose socket is no URL",
       "discovery:\n  docker:\n    - socket: /var/run/docker.sock\n",
       {},
       "failed to create tunnel service: discovery.docker[0]: ",
       {"failed to create docker client: unable to parse docker host \"/var/run/docker.sock\""}},
      {"a discovery file that cannot be read",
       "discovery:\n  file:\n    - path: " + folder.File("missing.yaml") + "\n",
       {},
       "failed to create tunnel service: file tunnel source " + folder.File("missing.yaml") + ": ",
       {"parsing tunnel config file"}},
      {"an identity that names no way to a token",
       "identity:\n  url: https://issuer.test\n",
       {},
       "failed to create tunnel service: failed to create OIDC token source: ",
       {"no identity information found in config"}},
      {"a plug-in directory that does not exist",
       "plugins:\n  directory: " + folder.File("plugins") + "\n",
       {},
       "failed to load plugins: plugins directory: lstat " + folder.File("plugins") + ": ",
       {"No such file or directory"}},
      {"two acme-dns accounts of one user name",
       "acme-dns:\n  accounts:\n    - {username: mail, subdomain: a, domain: example.org}\n"
       "    - {username: mail, subdomain: b, domain: example.net}\n",
       {},
       "failed to create acme-dns resource: acme-dns account 1: duplicate "
       "username \"mail\"",
       {}},
      {"an exec dependency that no tunnel declares, with discovery files",
       "discovery:\n  file:\n    - path: " + needs_web +
           "\nservices:\n  exec:\n    - name: mail\n      type: maddy\n      command: /bin/true\n"
           "      depends-on:\n        - name: other\n          type: tcp\n",
       {},
       "failed to create tunnel service: ",
       {"services.exec[0].depends-on[0]",
        "exec \"mail\" depends on tcp tunnel \"other\", which is not declared in any discovery.file source"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new file name for each case keeps one case's configuration from being read by another.
    std::string path = folder.Write("agent" + std::to_string(n++) + ".yaml", c.File);
    BuildAgent(Load(path), c.Extra, [&c](Result<std::unique_ptr<Agent>>& agent) {
      // ASSERT returns from the lambda only; the loop goes on with the next case.
      ASSERT_FALSE(agent.has_value());
      const std::string text = agent.error().Message();
      EXPECT_THAT(text, StartsWith(c.WantPrefix));
      for (const auto& part : c.WantParts) EXPECT_THAT(text, HasSubstr(part));
    });
  }
}

// A plug-in directory's releases add their tunnel types: a tunnel of such a type is accepted,
// which it is not without the release.
TEST(NewAgent, APluginsTypesAreTunnelTypes) {
  TempDir folder{"agent-test"};
  // The directory exists but is still empty, so the first build gets past plug-in loading and
  // fails on the type instead.
  plugin::manifest::testing::MakeDir(folder.File("plugins"), 0755);
  // The release is written for the platform the test runs on, in the form os/arch, such as
  // linux/amd64.
  const std::string platform =
      std::string(plugin::manifest::CurrentOS()) + "/" + std::string(plugin::manifest::CurrentArch());
  const std::string file = "plugins:\n  directory: " + folder.File("plugins") + "\n  cache-directory: " +
                           folder.File("cache") +
                           "\n  require-signature: false\ntraffic:\n  tunnels:\n    - name: greeter\n      type: "
                           "greeter\n      endpoint: http://127.0.0.1:1/brinmor/tls\n";
  const std::string path = folder.Write("agent.yaml", file);
  // The control: the same file is refused while no release provides the type. Without it, the
  // second build would also pass if greeter were built in or types went unchecked.
  BuildAgent(Load(path), {}, [](Result<std::unique_ptr<Agent>>& agent) {
    ASSERT_FALSE(agent.has_value());
    EXPECT_THAT(agent.error().Message(), HasSubstr("unknown tunnel type \"greeter\""));
  });
  // Only the folder changes between the two builds. The second NewAgent reads the plug-in
  // directory anew and so finds the type.
  plugin::manifest::testing::WriteRelease(folder.File("plugins") + "/greeter", "greeter", {platform}, nullptr);
  BuildAgent(Load(path), {}, [](Result<std::unique_ptr<Agent>>& agent) {
    EXPECT_TRUE(agent.has_value()) << agent.error().Message();
  });
}

// Compares the factory's file sources, in order, with the expected paths, then the tunnels that
// came out of them. Discovery files come before the agent's own file, and the own file must not
// appear twice when discovery lists it too.
TEST(NewAgent, OneSourcePerFileAndTheAgentsOwnFileOnce) {
  TempDir folder{"agent-test"};
  const std::string discovered = folder.Write("discovered.yaml", "traffic:\n  tunnels:\n" + std::string(kTcpTunnel));
  struct Case {
    const char* Name;
    std::string File;
    std::vector<std::string> WantPaths;  // "<agent>" stands for the agent's own file
    size_t WantTunnels;
    // Holds for the cases that use kTcpTunnel; the last case overrides it.
    std::string WantLastEndpoint = "http://127.0.0.1:1/brinmor/tls";
  };
  // In the second case the own file's tunnel is renamed from web to own, so that the two files do
  // not declare the same name. The third leaves the endpoint out of its tunnel, so it can come
  // only from the defaults of the discovery entry.
  const Case cases[] = {
      {"no discovery: the agent's own file alone", "traffic:\n  tunnels:\n" + std::string(kTcpTunnel), {"<agent>"}, 1},
      {"a discovery file, then the agent's own",
       "discovery:\n  file:\n    - path: " + discovered + "\ntraffic:\n  tunnels:\n" +
           std::string(kTcpTunnel).replace(std::string(kTcpTunnel).find("web"), 3, "own"),
       {discovered, "<agent>"},
       2},
      {"the agent's own file listed under discovery is read once, with the entry's defaults",
       "discovery:\n  file:\n    - path: <self>\n      defaults:\n        endpoint: http://127.0.0.1:9/brinmor/tls\n"
       "traffic:\n  tunnels:\n    - name: web\n      type: tcp\n      config:\n        target-address: 127.0.0.1:2\n",
       {"<self>"}, 1, "http://127.0.0.1:9/brinmor/tls"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string name = "agent" + std::to_string(n++) + ".yaml";
    // The path is needed before the file exists, because the third case's text names the file
    // itself.
    std::string path = folder.File(name);
    std::string text = c.File;
    // 6 is the length of "<self>", and only its first occurrence is replaced. The text is written
    // to disk after this, with the real path in it.
    if (auto at = text.find("<self>"); at != std::string::npos) text.replace(at, 6, path);
    folder.Write(name, text);
    BuildAgent(Load(path), {}, [&c, &path](Result<std::unique_ptr<Agent>>& agent) {
      ASSERT_TRUE(agent.has_value()) << agent.error().Message();
      std::vector<std::string> paths;
      for (const auto& s : (*agent)->Factory().FileSources()) paths.push_back(s.Path);
      std::vector<std::string> want;
      // Both markers stand for the agent's own file; other entries are already full paths.
      for (std::string p : c.WantPaths) want.push_back(p == "<agent>" || p == "<self>" ? path : p);
      EXPECT_EQ(paths, want);
      Result<std::shared_ptr<agent::tunnels::ServiceAdapter>> tunnels = GetTunnelService((*agent)->Services());
      ASSERT_TRUE(tunnels.has_value());
      // The size is asserted first because back() on an empty list is undefined.
      ASSERT_EQ((*tunnels)->Configs.size(), c.WantTunnels);
      // The last tunnel comes from the last source. In the third case the endpoint has port 9,
      // from the defaults, instead of port 1.
      EXPECT_EQ((*tunnels)->Configs.back()->Base().TunnelEndpoint, c.WantLastEndpoint);
    });
  }
}

// A service the tests put in place of the control plane.
class ScriptedService : public common::service::testing::JournalService, public common::service::Failer {
 public:
  // The journal is borrowed, not owned, and has to live as long as the service may be started or
  // stopped.
  explicit ScriptedService(std::vector<std::string>* journal, std::string name)
      : JournalService(std::move(name), journal) {}
  // Hands out the same signal on each call, so a failure that the test reports through the field
  // reaches whoever asked for it here.
  std::shared_ptr<common::service::FailureSignal> Failed() override { return failed; }

  std::shared_ptr<common::service::FailureSignal> failed = std::make_shared<common::service::FailureSignal>();
};

// One scripted run and what it must leave behind. The three flags are given by position in the
// table: start fails, fails while running, hangs in stop.
struct RunCase {
  const char* Name;
  std::string ExtraConfig;
  bool StartFails = false;
  bool FailsWhileRunning = false;
  bool HangsInStop = false;
  std::string WantError;  // empty: success
  std::vector<std::string> WantJournal;
  std::string WantLog;  // a message that must be logged
  Duration WantStopBound = 5 * Second;  // the stop's deadline lies within (bound - 1 s, bound]
};

// Builds an agent from the file, registers the scripted service under the management service's
// name and performs one whole run. The service is scripted completely before Run is called, so no
// case depends on timing between the test and the run.
asio::awaitable<void> RunOnce(RunCase c, std::string path) {
  auto writer = std::make_shared<CaptureWriter>();
  Context ctx = platform::log::WithLogger(Background(), platform::log::Logger(writer));
  Config cfg = Load(path);
  // The run's own status file is the e2e tests' business; this one leaves the home folder alone.
  cfg.Status.Disabled = true;
  Result<std::unique_ptr<Agent>> agent = co_await NewAgent(ctx, std::move(cfg), {});
  BRINMOR_CO_ASSERT_OK(agent);
  std::vector<std::string> journal;
  auto management = std::make_shared<ScriptedService>(&journal, std::string(kManagementService));
  // The error stands for a port already taken. The run must add the service's name to it and still
  // stop the service whose start was attempted.
  if (c.StartFails) management->StartError = Error("bind: address already in use");
  management->HangInStop = c.HangsInStop;
  (*agent)->Services().Register(management);
  // Reported before the run begins. The signal keeps the failure, so Run finds it once it starts
  // to wait.
  if (c.FailsWhileRunning) management->failed->Report(Error("management server stopped unexpectedly: EOF"));
  auto [run_ctx, cancel] = WithCancel(ctx);
  // The context has already ended when Run gets it, yet the journal still expects a start.
  // Services run in a context of their own, so the caller's end leads to the shutdown rather than
  // preventing the start.
  if (!c.FailsWhileRunning) cancel();  // the caller's end: SIGTERM in the command
  Status ran = co_await (*agent)->Run(run_ctx);
  // Ends the context in the failure case, where it was still open; in the others this is a second
  // call without effect.
  cancel();
  if (c.WantError.empty()) {
    EXPECT_TRUE(ran.has_value()) << ran.Err().Message();
  } else {
    EXPECT_EQ(ran.Err().Message(), c.WantError);
  }
  EXPECT_EQ(journal, c.WantJournal);
  // Set when the service was stopped under a deadline. Without a value the comparisons below would
  // have nothing to read.
  BRINMOR_CO_ASSERT(management->StopRemaining.has_value());
  EXPECT_LE(*management->StopRemaining, c.WantStopBound);
  // The one second of slack allows for the time between setting the deadline and reaching the
  // service. With a bound of 12 s, the stop must see more than 11 s and at most 12 s left; with 50
  // ms the lower limit is negative and only the upper one counts.
  EXPECT_GT(*management->StopRemaining, c.WantStopBound - Second);
  // The record of attempted starts is still there after the shutdown, also when the start itself
  // failed.
  EXPECT_EQ((*agent)->Services().Attempted().empty(), false);
  if (!c.WantLog.empty()) {
    bool found = false;
    // Looks through all records, as the message may be logged anywhere among the others.
    for (auto& r : writer->TextRecords()) found = found || r["message"] == c.WantLog;
    EXPECT_TRUE(found) << "no log line " << c.WantLog;
  }
}

// Runs the same agent through an ordinary end, a failed start, a failure while running and two set
// shutdown timeouts. Each case expects the stop entry in the journal, whatever ended the run.
TEST(AgentRun, StartsRunsUntilTheEndOrAFailureAndStops) {
  TempDir folder{"agent-test"};
  const RunCase cases[] = {
      {"the caller's end stops every service", "", false, false, false, "",
       {"start:management", "stop:management"}, ""},
      {"a failed start stops what was attempted and names the service", "", true, false, false,
       "failed to start services: failed to start management service: bind: address already in use",
       {"start:management", "stop:management"}, ""},
      {"a failure while running ends the run with it", "", false, true, false,
       "management service failed: management server stopped unexpectedly: EOF",
       {"start:management", "stop:management"}, "service failed; shutting down"},
      {"shutdown-timeout bounds a stop that hangs", "shutdown-timeout: 50ms\n", false, false, true,
       "failed to stop management service: context deadline exceeded", {"start:management", "stop:management"},
       "graceful shutdown did not finish within shutdown-timeout; raise shutdown-timeout in the agent config if this "
       "persists",
       50 * Millisecond},
      {"shutdown-timeout bounds every stop", "shutdown-timeout: 12s\n", false, false, false, "",
       {"start:management", "stop:management"}, "", 12 * Second},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty setting becomes "{}", an empty YAML mapping, so the file still decodes as a
    // configuration.
    std::string path = folder.Write("agent" + std::to_string(n++) + ".yaml", c.ExtraConfig.empty() ? "{}\n" : c.ExtraConfig);
    // The 20 s limit turns a run that never ends into a failure. It exceeds the longest bound in
    // the table, 12 s.
    RunCoroutine(RunOnce(c, path), 20 * Second);
  }
}

// A positive setting wins over the exec entries and also turns the per-kind stop budgets off. With
// 10 s and one exec entry the bound is 10 s without budgets; unset, the same entry gives 30 s with
// budgets.
TEST(ShutdownTimeout, ComesFromTheSettingOrTheExecEntries) {
  struct Case {
    const char* Name;
    Duration Setting;
    int Execs;
    Duration Want;
    bool Budgets;
  };
  const Case cases[] = {
      {"unset, no execs", Duration(), 0, 5 * Second, false},
      {"unset, one exec", Duration(), 1, 30 * Second, true},
      {"10 s, no execs", 10 * Second, 0, 10 * Second, false},
      {"10 s, one exec", 10 * Second, 1, 10 * Second, false},
      {"negative counts as unset", -Second, 1, 30 * Second, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg;
    cfg.ShutdownTimeout = c.Setting;
    // Default-made entries are enough, since only their presence decides.
    cfg.Service.Exec.resize(c.Execs);
    EXPECT_EQ(ShutdownTimeout(cfg), c.Want);
    EXPECT_EQ(UsesStopBudgets(cfg), c.Budgets);
  }
}

}  // namespace
}  // namespace brinmor::agent

namespace brinmor::agent {
namespace BRINMOR_UNITY_ID {

// A task that ignores the end of its context, as a local server that never returns would.
asio::awaitable<void> Stray(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> ended) {
  // The error goes into ec instead of being thrown, so a cancelled wait would also go on to set
  // ended. The flag stays false only if the coroutine is never resumed.
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *ended = true;
}

// The run leaves `stray` behind and returns `result`.
asio::awaitable<Status> LeavesATaskBehind(std::shared_ptr<asio::steady_timer> stray,
                                          std::shared_ptr<bool> stray_ended, Status result) {
  // The task is spawned on the run's own executor, so it is left on the very loop that
  // RunOnOwnLoop has to drain.
  auto ex = co_await asio::this_coro::executor;
  // Detached: nothing waits for the task, and the run returns while its timer is still pending.
  asio::co_spawn(ex, Stray(std::move(stray), std::move(stray_ended)), asio::detached);
  co_return result;
}

// Checks both sides of the bound with a drain of 200 ms: a task of 10 ms gets to finish, and one
// of an hour is given up. In both cases the caller gets the run's own result.
TEST(RunOnOwnLoop, ATaskLeftBehindDoesNotHoldUpTheEndButGetsItsDrain) {
  struct Case {
    const char* Name;
    std::chrono::milliseconds StrayFor;  // how long the left task goes on
    bool Ends;                            // within the drain
  };
  const Case cases[] = {
      {"ends within the drain", std::chrono::milliseconds(10), true},
      {"would run for an hour", std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    asio::io_context ioc(1);
    // The timer counts from its construction here, not from the wait in the stray task.
    auto timer = std::make_shared<asio::steady_timer>(ioc, c.StrayFor);
    // Shared, because the task may still hold the flag after the run that spawned it has returned.
    auto ended = std::make_shared<bool>(false);
    // Without the bound the loop would run for the stray's hour and the test would time out.
    Status got = RunOnOwnLoop(ioc, LeavesATaskBehind(timer, ended, Errorf("the run's own result")),
                              200 * Millisecond);
    // The run ends with an error on purpose: a drain that replaced the result with its own would
    // show up here.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "the run's own result");
    // For the hour-long task the flag must still be false, which shows that it was abandoned and
    // not awaited.
    EXPECT_EQ(*ended, c.Ends);
  }
}

}  // namespace
}  // namespace brinmor::agent
