#include "agent/plugins/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/plugins/manager.h"
#include "agent/plugins/plugins_testing.h"
#include "agent/types/registry.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::plugins {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using platform::log::testing::CaptureWriter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kPlugin = "echo-plugin";

// The comma-separated names as a list (g++ 12 miscompiles braced lists of literals in coroutines).
std::vector<std::string> Names(std::string_view csv) {
  std::vector<std::string> out;
  while (!csv.empty()) {
    size_t comma = csv.find(',');
    out.emplace_back(csv.substr(0, comma));
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  return out;
}

// One signed release of echo-plugin with the types echo-a and echo-b, loaded by a manager over
// the fake framework and a clock whose waits end at once.
class LaunchTest : public ::testing::Test {
 public:
  LaunchTest() : key_(*plugin::manifest::GenerateKey()) {
    plugin::manifest::testing::MakeDir(tmp_.File("plugins"), 0755);
    manifest_ = testing::WriteRelease(Release(), kPlugin, {.TunnelTypes = {"echo-a", "echo-b"}, .Key = &key_});
    framework_.Described = testing::DescribeOf(manifest_);
  }

  std::string Release() const { return tmp_.File("plugins") + "/" + kPlugin; }
  std::string Executable() const { return Release() + "/" + manifest_.Binaries.begin()->second.File; }
  std::string CacheDir() const { return tmp_.File("cache"); }
  std::string CachedExecutable() const {
    const auto& bin = manifest_.Binaries.begin()->second;
    return CacheDir() + "/" + kPlugin + "/" + bin.SHA256 + "/" + bin.File;
  }

  Config Cfg() const {
    Config cfg;
    cfg.Directory = tmp_.File("plugins");
    cfg.CacheDirectory = CacheDir();
    cfg.TrustedKeys = {{.Name = "release", .PublicKey = plugin::manifest::FormatPublicKey(key_.Public())}};
    return cfg;
  }

  // Builds the manager and registers its types; false when that failed.
  bool Load(Config cfg) {
    auto m = NewManager(std::move(cfg), platform::log::Logger(logs_),
                        {.NewClient = framework_.Func(), .Clock = clock_});
    if (!m) {
      ADD_FAILURE() << m.error().Message();
      return false;
    }
    manager_ = *m;
    if (Status found = manager_->Discover(); !found) {
      ADD_FAILURE() << found.error().Message();
      return false;
    }
    manager_->RegisterTypes(registry_);
    return manager_->IsPluginType("echo-a");
  }
  bool Load() { return Load(Cfg()); }

  // A tunnel of the type with the identifier.
  static types::ReverseConfig Tunnel(std::string type, std::string id) {
    types::ReverseConfig c;
    c.TunnelName = id;
    c.TunnelType = std::move(type);
    tunnel::model::TunnelMetadata granted;
    granted.ID = std::move(id);
    return types::NewReverseConfigWithMetadata(c, granted);
  }

  asio::awaitable<Result<types::TunnelServerBuild>> Build(std::string type, std::string id, Context ctx) {
    co_return co_await registry_.GetServer(std::move(ctx), Tunnel(std::move(type), std::move(id)));
  }
  asio::awaitable<Result<types::TunnelServerBuild>> Build(std::string type = "echo-a", std::string id = "t1") {
    co_return co_await Build(std::move(type), std::move(id), brinmor::testing::Bounded());
  }

  asio::awaitable<void> StopAll() {
    if (manager_) (void)co_await manager_->Stop(brinmor::testing::Bounded(5 * Second));
  }

  brinmor::testing::TempDir tmp_{"plugin-launch"};
  plugin::manifest::PrivateKey key_;
  plugin::manifest::Manifest manifest_;
  testing::FakeFramework framework_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<CaptureWriter> logs_ = std::make_shared<CaptureWriter>();
  types::Registry registry_;
  std::shared_ptr<Manager> manager_;
};

asio::awaitable<void> BuildInto(LaunchTest* t, std::string type, std::string id,
                                Result<types::TunnelServerBuild>* out, std::shared_ptr<Event> done) {
  *out = co_await t->Build(std::move(type), std::move(id));
  done->Set();
}

// Two tunnels of the plug-in's two types that need it at once share one process.
BRINMOR_CO_TEST_F(LaunchTest, TwoTunnelsOfTwoTypesLaunchOneProcess) {
  BRINMOR_CO_ASSERT(Load());
  framework_.StartGate = std::make_shared<Event>();
  auto launched = std::make_shared<Event>();
  framework_.OnLaunch = [launched] { launched->Set(); };
  TaskGroup tasks(co_await asio::this_coro::executor);
  Result<types::TunnelServerBuild> a = Error("not built"), b = Error("not built");
  auto a_done = std::make_shared<Event>(), b_done = std::make_shared<Event>();
  tasks.Spawn(BuildInto(this, "echo-a", "t1", &a, a_done));
  tasks.Spawn(BuildInto(this, "echo-b", "t2", &b, b_done));
  // Both builds are under way: the first is held in its start, the second waits for it (it
  // queued before the first left the loop to copy the executable).
  BRINMOR_CO_ASSERT((co_await launched->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT((co_await framework_.Processes()[0]->Starting().Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT(framework_.Launches() == 1);
  framework_.StartGate->Set();
  BRINMOR_CO_ASSERT((co_await a_done->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT((co_await b_done->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT_OK(a);
  BRINMOR_CO_ASSERT_OK(b);
  EXPECT_EQ(framework_.Launches(), 1);
  auto rpc = framework_.Processes()[0]->RPC();
  std::vector<std::string> created;
  for (const auto& req : rpc->CreateRequests()) created.push_back(req.tunnel_type() + "/" + req.tunnel_id());
  EXPECT_THAT(created, ::testing::UnorderedElementsAre("echo-a/t1", "echo-b/t2"));
  auto started = logs_->WithMessage("plugin started");
  BRINMOR_CO_ASSERT(started.size() == 1u);
  EXPECT_EQ(started[0].value("plugin", ""), kPlugin);
  EXPECT_EQ(started[0].value("plugin_version", ""), "1.0.0");
  (void)co_await tasks.Stop(Second);
  co_await StopAll();
}

// What the framework is given: the verified copy, its digest, the allowlisted environment and
// the socket directory below the cache.
BRINMOR_CO_TEST_F(LaunchTest, TheLaunchSettings) {
  BRINMOR_CO_ASSERT(Load());
  BRINMOR_CO_ASSERT_OK(co_await Build());
  auto processes = framework_.Processes();
  BRINMOR_CO_ASSERT(processes.size() == 1);
  const plugin::framework::LaunchSettings& s = processes[0]->Settings();
  EXPECT_EQ(s.ExecutablePath, CachedExecutable());
  EXPECT_EQ(s.SHA256, manifest_.Binaries.begin()->second.SHA256);
  EXPECT_EQ(s.StartTimeout, 10 * Second);
  EXPECT_EQ(s.SocketDir, CacheDir() + "/s");
  struct stat st {};
  EXPECT_EQ(::stat(s.SocketDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(plugin::manifest::testing::ReadWhole(CachedExecutable()),
            plugin::manifest::testing::ReadWhole(Executable()));
  EXPECT_EQ(::stat(CachedExecutable().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::stat(CacheDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  co_await StopAll();
}

// A cache directory whose socket directory would be too long for a socket address leaves the
// socket to the framework's default.
BRINMOR_CO_TEST_F(LaunchTest, ALongCachePathLeavesTheSocketDirectoryToTheFramework) {
  Config cfg = Cfg();
  cfg.CacheDirectory = tmp_.File("cache-with-a-name-long-enough-to-pass-sixty-characters-in-all");
  BRINMOR_CO_ASSERT(Load(cfg));
  BRINMOR_CO_ASSERT_OK(co_await Build());
  auto processes = framework_.Processes();
  BRINMOR_CO_ASSERT(processes.size() == 1);
  EXPECT_EQ(processes[0]->Settings().SocketDir, "");
  EXPECT_FALSE(fs::exists(cfg.CacheDirectory + "/s"));
  co_await StopAll();
}

// Only the allowlisted variables reach the process, an empty one as "NAME=".
BRINMOR_CO_TEST_F(LaunchTest, TheEnvironmentIsTheAllowlistOnly) {
  ::setenv("BRINMOR_PLUGIN_TEST_SET", "value", 1);
  ::setenv("BRINMOR_PLUGIN_TEST_EMPTY", "", 1);
  ::unsetenv("BRINMOR_PLUGIN_TEST_UNSET");
  ::setenv("TZ", "UTC", 1);
  struct Case {
    const char* Name;
    std::optional<std::vector<std::string>> Allowlist;
    std::vector<std::string> Env;
  };
  std::vector<std::string> listed = Names("BRINMOR_PLUGIN_TEST_UNSET,BRINMOR_PLUGIN_TEST_EMPTY,BRINMOR_PLUGIN_TEST_SET");
  std::vector<std::string> expected = Names("BRINMOR_PLUGIN_TEST_EMPTY=,BRINMOR_PLUGIN_TEST_SET=value");
  std::vector<Case> cases;
  cases.push_back({"listed", listed, expected});
  cases.push_back({"explicitly empty", std::vector<std::string>(), std::vector<std::string>()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg = Cfg();
    cfg.EnvAllowlist = c.Allowlist;
    EXPECT_EQ(cfg.PluginEnv(), c.Env);
  }
  // Unset: the default list, in its order, with the variables that are set.
  Config cfg = Cfg();
  std::vector<std::string> env = cfg.PluginEnv();
  EXPECT_THAT(env, ::testing::Contains("TZ=UTC"));
  for (const std::string& e : env) EXPECT_THAT(e, ::testing::Not(HasSubstr("BRINMOR_PLUGIN_TEST")));
  // And what is launched gets exactly that.
  cfg.EnvAllowlist = listed;
  BRINMOR_CO_ASSERT(Load(cfg));
  BRINMOR_CO_ASSERT_OK(co_await Build());
  EXPECT_EQ(framework_.Processes()[0]->Settings().Env, expected);
  ::unsetenv("BRINMOR_PLUGIN_TEST_SET");
  ::unsetenv("BRINMOR_PLUGIN_TEST_EMPTY");
  co_await StopAll();
}

// Four failed starts in a row are retried after growing waits; the success clears the count, so
// four more failures later are retried as well.
BRINMOR_CO_TEST_F(LaunchTest, FailedStartsAreRetriedAndASuccessClearsTheCount) {
  BRINMOR_CO_ASSERT(Load());
  framework_.FailNextStarts(4, Error("handshake failed"));
  BRINMOR_CO_ASSERT_OK(co_await Build());
  EXPECT_EQ(framework_.Launches(), 5);
  EXPECT_THAT(clock_->Waits(), ElementsAre(500 * Millisecond, Second, 2 * Second, 4 * Second));
  auto warned = logs_->WithMessage("plugin failed to start");
  BRINMOR_CO_ASSERT(warned.size() == 4u);
  EXPECT_EQ(warned[0].value("error", ""), "start plugin echo-plugin: handshake failed");
  EXPECT_EQ(warned[0].value("plugin", ""), kPlugin);
  // Every failed start's process was ended.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(framework_.Processes()[i]->Killed()) << i;
  EXPECT_FALSE(framework_.Processes()[4]->Killed());

  framework_.Processes()[4]->Exit();
  framework_.FailNextStarts(4, Error("handshake failed"));
  BRINMOR_CO_ASSERT_OK(co_await Build("echo-b", "t2"));
  EXPECT_EQ(framework_.Launches(), 10);
  co_await StopAll();
}

// The fifth failure inside the window is the last: every later use fails at once.
BRINMOR_CO_TEST_F(LaunchTest, TheFifthFailureWithinTheWindowIsPermanent) {
  BRINMOR_CO_ASSERT(Load());
  framework_.FailNextStarts(5, Error("handshake failed"));
  Result<types::TunnelServerBuild> built = co_await Build();
  BRINMOR_CO_ASSERT(!built.has_value());
  const std::string want =
      "plugin failed permanently: plugin echo-plugin failed to start 5 times within 5m0s: start plugin "
      "echo-plugin: handshake failed";
  EXPECT_EQ(built.error().Message(), want);
  EXPECT_TRUE(built.error().Is(ErrPluginFailedPermanently));
  EXPECT_EQ(framework_.Launches(), 5);
  EXPECT_EQ(clock_->Waits().size(), 4u);
  Result<types::TunnelServerBuild> again = co_await Build("echo-b", "t2");
  BRINMOR_CO_ASSERT(!again.has_value());
  EXPECT_EQ(again.error().Message(), want);
  EXPECT_EQ(framework_.Launches(), 5);
  EXPECT_EQ(clock_->Waits().size(), 4u);
  co_await StopAll();
}

// Failures older than the window no longer count, and the waits grow to 30 s and stay there.
BRINMOR_CO_TEST_F(LaunchTest, FailuresOutsideTheWindowDoNotCount) {
  BRINMOR_CO_ASSERT(Load());
  clock_->AdvancePerSleep(2 * Minute);
  framework_.FailNextStarts(8, Error("handshake failed"));
  BRINMOR_CO_ASSERT_OK(co_await Build());
  EXPECT_EQ(framework_.Launches(), 9);
  EXPECT_THAT(clock_->Waits(), ElementsAre(500 * Millisecond, Second, 2 * Second, 4 * Second, 8 * Second,
                                           16 * Second, 30 * Second, 30 * Second));
  co_await StopAll();
}

// A start given up by its caller reports the caller's end.
BRINMOR_CO_TEST_F(LaunchTest, TheCallersEndStopsTheRetries) {
  BRINMOR_CO_ASSERT(Load());
  framework_.FailNextStarts(1, Error("handshake failed"));
  auto [ctx, cancel] = WithCancel(Background());
  framework_.OnLaunch = [cancel = cancel] { cancel(); };
  Result<types::TunnelServerBuild> built = co_await Build("echo-a", "t1", ctx);
  BRINMOR_CO_ASSERT(!built.has_value());
  EXPECT_EQ(built.error().Message(), "plugin echo-plugin: context canceled");
  EXPECT_FALSE(built.error().Is(ErrPluginFailedPermanently));
  // The failure cut short by the caller does not count against the plug-in.
  framework_.OnLaunch = nullptr;
  framework_.FailNextStarts(4, Error("handshake failed"));
  BRINMOR_CO_ASSERT_OK(co_await Build());
  co_await StopAll();
}

// An executable that is not the one the manifest signed is never run, and never retried; its
// copy is removed and nothing is left under the cache name.
BRINMOR_CO_TEST_F(LaunchTest, AnExecutableWithAnotherDigestFailsPermanently) {
  BRINMOR_CO_ASSERT(Load());
  plugin::manifest::testing::WriteFile(Executable(), "#!/bin/sh\necho tampered\n", 0755);
  auto tampered = plugin::manifest::FileSHA256(Executable());
  BRINMOR_CO_ASSERT(tampered.has_value());
  const auto& bin = manifest_.Binaries.begin()->second;
  Result<types::TunnelServerBuild> built = co_await Build();
  BRINMOR_CO_ASSERT(!built.has_value());
  EXPECT_EQ(built.error().Message(), "plugin failed permanently: plugin echo-plugin binary " + bin.File +
                                         " has sha256 " + *tampered + "; the signed manifest says " + bin.SHA256);
  EXPECT_EQ(framework_.Launches(), 0);
  EXPECT_TRUE(clock_->Waits().empty());
  const fs::path target_dir = fs::path(CachedExecutable()).parent_path();
  BRINMOR_CO_ASSERT(fs::is_directory(target_dir));
  EXPECT_TRUE(fs::is_empty(target_dir));
  co_await StopAll();
}

// A cached copy altered after it was made is noticed at the next launch and made again.
BRINMOR_CO_TEST_F(LaunchTest, AnAlteredCacheCopyIsReplaced) {
  BRINMOR_CO_ASSERT(Load());
  BRINMOR_CO_ASSERT_OK(co_await Build());
  const std::string original = plugin::manifest::testing::ReadWhole(CachedExecutable());
  plugin::manifest::testing::WriteFile(CachedExecutable(), "#!/bin/sh\necho altered\n", 0700);
  framework_.Processes()[0]->Exit();
  BRINMOR_CO_ASSERT_OK(co_await Build("echo-a", "t2"));
  EXPECT_EQ(framework_.Launches(), 2);
  EXPECT_EQ(plugin::manifest::testing::ReadWhole(CachedExecutable()), original);
  EXPECT_EQ(framework_.Processes()[1]->Settings().ExecutablePath, CachedExecutable());
  co_await StopAll();
}

// The plug-in must describe itself as its manifest does, its types in any order.
BRINMOR_CO_TEST_F(LaunchTest, ADescriptionOtherThanTheManifestIsPermanent) {
  struct Case {
    const char* Name;
    std::string Version;
    std::vector<std::string> Types;
    std::string Error;  // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"the types in another order", "1.0.0", Names("echo-b,echo-a"), ""});
  cases.push_back({"an extra type", "1.0.0", Names("extra,echo-b,echo-a"),
                   "plugin failed permanently: plugin echo-plugin reports name \"echo-plugin\", version \"1.0.0\", "
                   "types [echo-a echo-b extra]; its manifest declares \"echo-plugin\", \"1.0.0\", [echo-a echo-b]"});
  cases.push_back({"a type twice", "1.0.0", Names("echo-a,echo-a,echo-b"),
                   "plugin failed permanently: plugin echo-plugin reports name \"echo-plugin\", version \"1.0.0\", "
                   "types [echo-a echo-a echo-b]; its manifest declares \"echo-plugin\", \"1.0.0\", [echo-a echo-b]"});
  cases.push_back({"another version", "2.0.0", Names("echo-a,echo-b"),
                   "plugin failed permanently: plugin echo-plugin reports name \"echo-plugin\", version \"2.0.0\", "
                   "types [echo-a echo-b]; its manifest declares \"echo-plugin\", \"1.0.0\", [echo-a echo-b]"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    types::Registry registry;
    framework_.Described.set_version(c.Version);
    framework_.Described.clear_tunnel_types();
    for (const std::string& t : c.Types) framework_.Described.add_tunnel_types(t);
    auto m = NewManager(Cfg(), platform::log::Logger(), {.NewClient = framework_.Func(), .Clock = clock_});
    BRINMOR_CO_ASSERT(m.has_value());
    BRINMOR_CO_ASSERT((*m)->Discover().has_value());
    (*m)->RegisterTypes(registry);
    const int before = framework_.Launches();
    Result<types::TunnelServerBuild> built = co_await registry.GetServer(brinmor::testing::Bounded(), Tunnel("echo-a", "t1"));
    if (c.Error.empty()) {
      EXPECT_TRUE(built.has_value()) << built.error().Message();
    } else {
      BRINMOR_CO_ASSERT(!built.has_value());
      EXPECT_EQ(built.error().Message(), c.Error);
      EXPECT_TRUE(framework_.Processes().back()->Killed());
      // Never tried again.
      Result<types::TunnelServerBuild> again =
          co_await registry.GetServer(brinmor::testing::Bounded(), Tunnel("echo-b", "t2"));
      EXPECT_FALSE(again.has_value());
    }
    EXPECT_EQ(framework_.Launches(), before + 1);
    (void)co_await (*m)->Stop(brinmor::testing::Bounded());
  }
}

// A process that dies while the tunnel's instance is being made is replaced, and the instance
// made in the new one; a failure of another kind is the tunnel's.
BRINMOR_CO_TEST_F(LaunchTest, AnInstanceLostWithItsProcessIsMadeInAFreshOne) {
  struct Case {
    const char* Name;
    int Code;
    bool Exits;
    int Launches;
    std::string Error;  // empty: built
  };
  std::vector<Case> cases;
  cases.push_back({"unavailable, process gone", 14, true, 2, ""});
  cases.push_back({"cancelled, process gone", 1, true, 2, ""});
  cases.push_back({"unavailable, process running", 14, false, 1,
                   "plugin echo-plugin: create echo-a instance: rpc error: code = Unavailable desc = lost"});
  cases.push_back({"another code, process gone", 2, true, 1,
                   "plugin echo-plugin: create echo-a instance: rpc error: code = Unknown desc = lost"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::FakeFramework framework;
    framework.Described = testing::DescribeOf(manifest_);
    types::Registry registry;
    std::vector<std::shared_ptr<testing::FakeRPC>> rpcs;
    framework.MakeRPC = [&] {
      auto rpc = std::make_shared<testing::FakeRPC>();
      rpc->Described = testing::DescribeOf(manifest_);
      if (rpcs.empty()) {
        rpc->Create = [&framework, c](const plugin::protocol::CreateInstanceRequest&) -> Result<plugin::protocol::CreateInstanceResponse> {
          if (c.Exits) framework.Processes()[0]->Exit();
          return Error::Make<plugin::protocol::RPCError>(c.Code, "lost");
        };
      }
      rpcs.push_back(rpc);
      return rpc;
    };
    auto m = NewManager(Cfg(), platform::log::Logger(), {.NewClient = framework.Func(), .Clock = clock_});
    BRINMOR_CO_ASSERT(m.has_value());
    BRINMOR_CO_ASSERT((*m)->Discover().has_value());
    (*m)->RegisterTypes(registry);
    Result<types::TunnelServerBuild> built = co_await registry.GetServer(brinmor::testing::Bounded(), Tunnel("echo-a", "t1"));
    if (c.Error.empty()) {
      EXPECT_TRUE(built.has_value()) << built.error().Message();
    } else {
      BRINMOR_CO_ASSERT(!built.has_value());
      EXPECT_EQ(built.error().Message(), c.Error);
    }
    EXPECT_EQ(framework.Launches(), c.Launches);
    (void)co_await (*m)->Stop(brinmor::testing::Bounded());
  }
}

// A plug-in that dies during every instance creation is launched again only after a growing
// wait, and the fifth death inside the window ends it for good; an instance made clears the count.
BRINMOR_CO_TEST_F(LaunchTest, APluginThatDiesOnEveryCreationBacksOffAndEndsWithTheBudget) {
  testing::FakeFramework framework;
  framework.Described = testing::DescribeOf(manifest_);
  int deaths_left = 0;
  framework.MakeRPC = [&] {
    auto rpc = std::make_shared<testing::FakeRPC>();
    rpc->Described = testing::DescribeOf(manifest_);
    const size_t index = framework.Processes().size();
    rpc->Create = [&framework, &deaths_left, index](
                      const plugin::protocol::CreateInstanceRequest&) -> Result<plugin::protocol::CreateInstanceResponse> {
      if (deaths_left == 0) {
        plugin::protocol::CreateInstanceResponse made;
        made.set_instance_id("i1");
        return made;
      }
      deaths_left--;
      framework.Processes()[index]->Exit();
      return Error::Make<plugin::protocol::RPCError>(14, "connection reset");
    };
    return rpc;
  };
  types::Registry registry;
  auto m = NewManager(Cfg(), platform::log::Logger(logs_), {.NewClient = framework.Func(), .Clock = clock_});
  BRINMOR_CO_ASSERT(m.has_value());
  BRINMOR_CO_ASSERT((*m)->Discover().has_value());
  (*m)->RegisterTypes(registry);

  // Four deaths, then an instance: made, after the waits of a failed start.
  deaths_left = 4;
  Result<types::TunnelServerBuild> built = co_await registry.GetServer(brinmor::testing::Bounded(), Tunnel("echo-a", "t1"));
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ(framework.Launches(), 5);
  EXPECT_THAT(clock_->Waits(), ElementsAre(500 * Millisecond, Second, 2 * Second, 4 * Second));
  EXPECT_EQ(logs_->WithMessage("plugin died while creating an instance").size(), 4u);

  // That instance cleared the count: five more deaths are needed to end the plug-in.
  framework.Processes().back()->Exit();
  deaths_left = 100;
  built = co_await registry.GetServer(brinmor::testing::Bounded(), Tunnel("echo-a", "t2"));
  BRINMOR_CO_ASSERT(!built.has_value());
  EXPECT_EQ(built.error().Message(),
            "plugin failed permanently: plugin echo-plugin died while creating an instance 5 times within 5m0s: "
            "plugin echo-plugin: create echo-a instance: rpc error: code = Unavailable desc = connection reset");
  EXPECT_EQ(framework.Launches(), 10);
  // Every later use fails at once, without a launch.
  built = co_await registry.GetServer(brinmor::testing::Bounded(), Tunnel("echo-b", "t3"));
  BRINMOR_CO_ASSERT(!built.has_value());
  EXPECT_TRUE(built.error().Is(ErrPluginFailedPermanently));
  EXPECT_EQ(framework.Launches(), 10);
  (void)co_await (*m)->Stop(brinmor::testing::Bounded());
}

// After the agent's stop every start fails at once, and the process is ended.
BRINMOR_CO_TEST_F(LaunchTest, AfterTheStopEveryStartFails) {
  BRINMOR_CO_ASSERT(Load());
  BRINMOR_CO_ASSERT_OK(co_await Build());
  BRINMOR_CO_ASSERT((co_await manager_->Stop(brinmor::testing::Bounded())).has_value());
  EXPECT_TRUE(framework_.Processes()[0]->Killed());
  Result<types::TunnelServerBuild> built = co_await Build("echo-b", "t2");
  BRINMOR_CO_ASSERT(!built.has_value());
  EXPECT_EQ(built.error().Message(), "plugin failed permanently: plugin echo-plugin: agent is shutting down");
  EXPECT_EQ(framework_.Launches(), 1);
}

// A launch under way when the agent stops ends the process it started.
BRINMOR_CO_TEST_F(LaunchTest, ALaunchUnderWayAtTheStopEndsItsProcess) {
  BRINMOR_CO_ASSERT(Load());
  framework_.StartGate = std::make_shared<Event>();
  auto launched = std::make_shared<Event>();
  framework_.OnLaunch = [launched] { launched->Set(); };
  TaskGroup tasks(co_await asio::this_coro::executor);
  Result<types::TunnelServerBuild> built = Error("not built");
  auto done = std::make_shared<Event>();
  tasks.Spawn(BuildInto(this, "echo-a", "t1", &built, done));
  BRINMOR_CO_ASSERT((co_await launched->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT((co_await framework_.Processes()[0]->Starting().Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT((co_await manager_->Stop(brinmor::testing::Bounded())).has_value());
  EXPECT_FALSE(framework_.Processes()[0]->Killed());  // the stop knew no process yet
  framework_.StartGate->Set();
  BRINMOR_CO_ASSERT((co_await done->Wait(brinmor::testing::Bounded())).has_value());
  BRINMOR_CO_ASSERT(!built.has_value());
  EXPECT_EQ(built.error().Message(), "plugin failed permanently: plugin echo-plugin: agent is shutting down");
  EXPECT_TRUE(framework_.Processes()[0]->Killed());
  (void)co_await tasks.Stop(Second);
}

// The exit watcher raises the process's exit signal and logs it.
BRINMOR_CO_TEST_F(LaunchTest, AnExitedProcessIsSeenAndLogged) {
  BRINMOR_CO_ASSERT(Load());
  BRINMOR_CO_ASSERT_OK(co_await Build());
  auto plugin_process = framework_.Processes()[0];
  plugin_process->Exit();
  Status seen = co_await logs_->WaitFor(brinmor::testing::Bounded(), std::string("plugin process exited"));
  BRINMOR_CO_ASSERT(seen.has_value());
  auto exited = logs_->WithMessage("plugin process exited");
  EXPECT_EQ(exited[0].value("level", ""), "warn");
  EXPECT_EQ(exited[0].value("plugin", ""), kPlugin);
  co_await StopAll();
}

}  // namespace
}  // namespace brinmor::agent::plugins
