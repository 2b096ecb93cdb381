#include "agent/discovery/file_tunnel_source.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/fsnotify/testing/queue.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::agent::discovery::file {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
using brinmor::testing::RunCoroutine;
using platform::log::testing::CaptureWriter;
using agent::types::ReverseConfig;

// Replaces the file whole, as an editor that saves through a rename does: a reload never sees it
// half written, however slow the machine.
void WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << text;
  fs::rename(tmp, path);
}

// "a=1 b=2": a traffic section with tcp tunnels a and b whose targets end in those ports.
std::string Traffic(std::string_view spec) {
  std::ostringstream out;
  out << "traffic:\n  tunnels:\n";
  std::istringstream words{std::string(spec)};
  for (std::string word; words >> word;) {
    size_t eq = word.find('=');
    out << "    - name: " << word.substr(0, eq) << "\n      type: tcp\n"
        << "      config: {target: '127.0.0.1:" << word.substr(eq + 1) << "'}\n";
  }
  if (spec.empty()) out << "    []\n";
  return out.str();
}

std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t next = text.find(sep, at);
    out.push_back(text.substr(at, next - at));
    if (next == std::string::npos) return out;
    at = next + sep.size();
  }
}

// Not YAML, a second top-level key, an unknown key inside a tunnel. Built outside the coroutines:
// g++ 12 mishandles braced lists of literals inside one.
std::vector<std::string> BadContents() {
  return {"traffic: [unclosed", Traffic("a=1") + "other: 1\n",
          "traffic:\n  tunnels:\n    - {name: a, type: tcp, colour: red}\n"};
}

// The tunnels a and b as the agent decoded them from its own configuration.
std::vector<agent::types::ReverseConfigPtr> AgentTunnels() {
  std::vector<agent::types::ReverseConfigPtr> out;
  for (const char* port : {"1", "2"}) {
    auto t = std::make_shared<ReverseConfig>();
    t->TunnelName = *port == '1' ? "a" : "b";
    t->TunnelType = "tcp";
    t->Config()["target"] = std::string("127.0.0.1:") + port;
    out.push_back(t);
  }
  return out;
}

std::string Describe(const TunnelEvent& e) { return std::string(ToString(e.Action)) + " " + e.SourceID; }

std::string TargetOf(const TunnelEvent& e) {
  if (!e.Config) return "";
  const auto* r = dynamic_cast<const ReverseConfig*>(e.Config.get());
  if (!r || !r->TunnelConfig) return "";
  auto it = r->TunnelConfig->find("target");
  return it == r->TunnelConfig->end() || !it->second.is_string() ? "" : it->second.get<std::string>();
}

// The next events must be exactly these ("remove tcp/a; add tcp/a"), each within 5 s.
asio::awaitable<std::vector<TunnelEvent>> Expect(WatchQueues q, std::string want) {
  std::vector<TunnelEvent> got;
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  for (const std::string& item : Split(want, "; ")) {
    Result<TunnelEvent> e = co_await q.Events.Receive(ctx);
    if (!e) {
      ADD_FAILURE() << "waiting for " << item << ": " << e.error().Message();
      break;
    }
    EXPECT_EQ(Describe(*e), item);
    EXPECT_EQ(static_cast<bool>(e->Config), e->Action == TunnelAction::kAdd);
    got.push_back(*e);
  }
  cancel();
  co_return got;
}

asio::awaitable<std::string> NextError(WatchQueues q) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Result<Error> e = co_await q.Errors.Receive(ctx);
  // A Result<Error> built from an Error is a failed one: the value arrives as the failure, told
  // apart from a closed queue or an ended wait.
  const bool ended = ctx.Done();
  cancel();
  if (e.has_value()) co_return e->Message();
  if (ended || e.error().Is(common::pubsub::ErrChanClosed)) {
    ADD_FAILURE() << "no error: " << e.error().Message();
    co_return "";
  }
  co_return e.error().Message();
}

asio::awaitable<void> AwaitReady(common::pubsub::Chan<std::monostate> ready) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Result<std::monostate> r = co_await ready.Receive(ctx);
  cancel();
  EXPECT_TRUE(r.has_value()) << "the watch did not begin";
}

// A source over one file in a fresh folder, with quick intervals and a captured log.
struct Fixture {
  Fixture() = default;
  // With the file written: it holds `text`.
  explicit Fixture(const std::string& text) { WriteFile(Path, text); }

  brinmor::testing::TempDir Dir{"brinmor-file-source"};
  std::string Path = Dir.File("tunnels.yaml");
  std::shared_ptr<CaptureWriter> Log = std::make_shared<CaptureWriter>();
  common::pubsub::Chan<std::monostate> Ready = common::pubsub::Chan<std::monostate>::Make(1);

  TunnelSourceOptions Options(asio::any_io_executor ex) const {
    TunnelSourceOptions o;
    o.Executor = ex;
    o.Path = Path;
    o.Logger = platform::log::Logger(Log);
    o.RetryInterval = 30 * Millisecond;
    o.DebounceInterval = 30 * Millisecond;
    o.Ready = Ready;
    o.ParseOnLoad = true;
    return o;
  }
  // Log records with this message, as "level path".
  std::vector<std::string> Logged(std::string_view message) const {
    std::vector<std::string> out;
    for (auto& r : Log->TextRecords())
      if (r["message"] == message) out.push_back(r["level"] + " " + r["path"]);
    return out;
  }
};

// Load, then Watch, then the watch's first attempt has begun. The tunnels Load gave go to *loaded.
asio::awaitable<WatchQueues> LoadAndWatch(TunnelSource* source, Context ctx, common::pubsub::Chan<std::monostate> ready,
                                          std::vector<TunnelConfigPtr>* loaded) {
  Result<std::vector<TunnelConfigPtr>> got = co_await source->Load(ctx);
  if (got) {
    *loaded = std::move(*got);
  } else {
    ADD_FAILURE() << "load: " << got.error().Message();
  }
  WatchQueues q = source->Watch(ctx);
  co_await AwaitReady(ready);
  co_return q;
}

BRINMOR_CO_TEST(FileTunnelSourceTest, AnEditSendsRemoveAndAddForTheChangedTunnelOnly) {
  Fixture f(Traffic("a=1 b=2"));
  WriteFile(f.Dir.File("unrelated.yaml"), "");
  TunnelSourceOptions o = f.Options(co_await asio::this_coro::executor);
  o.Defaults.Endpoint = "https://tunnels.example.test";
  TunnelSource source(o);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TunnelConfigPtr> loaded;
  WatchQueues q = co_await LoadAndWatch(&source, ctx, f.Ready, &loaded);
  BRINMOR_CO_ASSERT(loaded.size() == 2u);
  EXPECT_EQ(loaded[0]->Base().Endpoint(), "https://tunnels.example.test");

  WriteFile(f.Path, Traffic("a=10 b=2"));
  std::vector<TunnelEvent> got = co_await Expect(q, "remove tcp/a; add tcp/a");
  if (got.size() == 2) {
    EXPECT_EQ(TargetOf(got[1]), "127.0.0.1:10");
    EXPECT_EQ(got[1].Config->Base().Endpoint(), "https://tunnels.example.test") << "defaults completed";
  }
  // Nothing came for b: the next event is the one of the next edit. Changes of other files in
  // the folder are not the file's.
  fs::remove(f.Dir.File("unrelated.yaml"));
  WriteFile(f.Path, Traffic("a=10 b=2 c=3"));
  co_await Expect(q, "add tcp/c");
  EXPECT_TRUE(
      f.Logged("tunnel config file removed or renamed away; keeping last-known-good until it reappears").empty());
  cancel();
}

BRINMOR_CO_TEST(FileTunnelSourceTest, WritesInQuickSuccessionAreOneReload) {
  Fixture f(Traffic("a=1"));
  TunnelSourceOptions o = f.Options(co_await asio::this_coro::executor);
  const Duration debounce = 1000 * Millisecond;
  o.DebounceInterval = debounce;
  TunnelSource source(o);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TunnelConfigPtr> loaded;
  WatchQueues q = co_await LoadAndWatch(&source, ctx, f.Ready, &loaded);

  WriteFile(f.Path, Traffic("a=2"));
  WriteFile(f.Path, Traffic("a=3"));
  // A write while the timer runs starts it again: the file is read a whole interval after the
  // last write (a lower bound, which a slow machine cannot break).
  Status slept = co_await Sleep(Background(), debounce / 5);
  BRINMOR_CO_ASSERT_OK(slept);
  WriteFile(f.Path, Traffic("a=4"));
  const TimePoint last_write = Clock::now();
  std::vector<TunnelEvent> got = co_await Expect(q, "remove tcp/a; add tcp/a");
  EXPECT_GE(Clock::now() - last_write, debounce.Chrono());
  if (got.size() == 2) {
    EXPECT_EQ(TargetOf(got[1]), "127.0.0.1:4") << "only the last content is read";
  }
  WriteFile(f.Path, Traffic("a=4 m=9"));
  co_await Expect(q, "add tcp/m");
  cancel();
}

BRINMOR_CO_TEST(FileTunnelSourceTest, BadContentKeepsTheLastGoodTunnels) {
  Fixture f(Traffic("a=1 b=2 c=3"));
  TunnelSource source(f.Options(co_await asio::this_coro::executor));
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TunnelConfigPtr> loaded;
  WatchQueues q = co_await LoadAndWatch(&source, ctx, f.Ready, &loaded);

  for (const std::string& text : BadContents()) {
    SCOPED_TRACE(text);
    WriteFile(f.Path, text);
    std::string err = co_await NextError(q);
    EXPECT_TRUE(err.starts_with("file config reload: ")) << err;
  }
  EXPECT_EQ(f.Logged("failed to reload tunnel config file; keeping last-known-good"),
            std::vector<std::string>(3, "warn " + f.Path));
  EXPECT_EQ(q.Events.Waiting(), 0u);

  // Removing the file keeps its tunnels; writing it again sends the difference to the last good.
  fs::remove(f.Path);
  WriteFile(f.Path, Traffic("b=2"));
  co_await Expect(q, "remove tcp/a; remove tcp/c");
  EXPECT_EQ(f.Logged("tunnel config file removed or renamed away; keeping last-known-good until it reappears"),
            std::vector<std::string>{"warn " + f.Path});
  cancel();
}

TEST(FileTunnelSourceTest, LoadReadsADiscoveryFileStrictly) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Error;  // empty: loads
    size_t Tunnels = 0;
  };
  brinmor::testing::TempDir dir("brinmor-file-source");
  const std::string path = dir.File("d.yaml");
  const Case cases[] = {
      {"two tunnels", Traffic("a=1 b=2"), "", 2},
      {"no traffic key", "{}\n", "", 0},
      {"a second top-level key", Traffic("a=1") + "log: {level: debug}\n",
       "parsing tunnel config file " + path + ": parsing config file:\n", 0},
      {"an unknown tunnel key", "traffic:\n  tunnels: [{name: a, hostnme: x}]\n",
       "parsing tunnel config file " + path + ": parsing config file:\n", 0},
      {"forward tunnels after reverse ones",
       "traffic:\n  forward-tunnels: [{name: f, listen-address: '127.0.0.1:0'}]\n  tunnels: [{name: r, type: tcp}]\n",
       "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(path, c.Text);
    asio::io_context io;
    TunnelSourceOptions o;
    o.Executor = io.get_executor();
    o.Path = path;
    o.ParseOnLoad = true;
    TunnelSource source(o);
    EXPECT_FALSE(source.DiscoveredTraffic().HasDiscovered);
    Result<std::vector<TunnelConfigPtr>> loaded = RunCoroutine(source.Load(Background()));
    if (!c.Error.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().Message().starts_with(c.Error)) << loaded.error().Message();
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(loaded->size(), c.Tunnels);
    DiscoveredTunnels d = source.DiscoveredTraffic();
    EXPECT_TRUE(d.HasDiscovered);
    EXPECT_EQ(d.Tunnels.size() + d.ForwardTunnels.size(), c.Tunnels);
    if (c.Tunnels == 2 && !d.ForwardTunnels.empty()) {
      EXPECT_EQ((*loaded)[1]->Base().Name(), "f");
    }
  }
  // A missing file.
  asio::io_context io;
  TunnelSourceOptions o;
  o.Executor = io.get_executor();
  o.Path = dir.File("missing.yaml");
  o.ParseOnLoad = true;
  TunnelSource source(o);
  Result<std::vector<TunnelConfigPtr>> loaded = RunCoroutine(source.Load(Background()));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Message().starts_with("parsing tunnel config file " + o.Path + ": reading config file: "))
      << loaded.error().Message();
}

BRINMOR_CO_TEST(FileTunnelSourceTest, ATunnelWrittenTwiceIsOneTunnel) {
  Fixture f(Traffic("a=1 b=2 a=3"));
  TunnelSource source(f.Options(co_await asio::this_coro::executor));
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TunnelConfigPtr> loaded;
  WatchQueues q = co_await LoadAndWatch(&source, ctx, f.Ready, &loaded);
  BRINMOR_CO_ASSERT(loaded.size() == 2u);
  EXPECT_EQ(loaded[0]->Base().Name(), "a");
  EXPECT_EQ(loaded[1]->Base().Name(), "b");
  // Written again unchanged: nothing differs, so the first event is that of the next edit.
  WriteFile(f.Path, Traffic("a=1 b=2 a=3"));
  WriteFile(f.Path, Traffic("a=1 b=2 a=3 m=9"));
  co_await Expect(q, "add tcp/m");
  // The later entry is the one that runs.
  WriteFile(f.Path, Traffic("a=1 b=2 a=5 m=9"));
  std::vector<TunnelEvent> got = co_await Expect(q, "remove tcp/a; add tcp/a");
  if (got.size() == 2) {
    EXPECT_EQ(TargetOf(got[1]), "127.0.0.1:5");
  }
  cancel();
}

BRINMOR_CO_TEST(FileTunnelSourceTest, AnEditBeforeTheWatchIsReportedByItsFirstReload) {
  Fixture f(Traffic("a=1 b=2"));
  TunnelSource source(f.Options(co_await asio::this_coro::executor));
  auto [ctx, cancel] = WithCancel(Background());
  Result<std::vector<TunnelConfigPtr>> loaded = co_await source.Load(ctx);
  BRINMOR_CO_ASSERT_OK(loaded);
  WriteFile(f.Path, Traffic("b=2 c=3"));
  WatchQueues q = source.Watch(ctx);
  co_await Expect(q, "add tcp/c; remove tcp/a");
  cancel();
}

BRINMOR_CO_TEST(FileTunnelSourceTest, TheAgentsOwnFileIsReadOnlyForItsTrafficKey) {
  Fixture f;
  const std::string rest = "log:\n  level: warn\nsomething-else: {deep: 1}\n";
  WriteFile(f.Path, rest + Traffic("a=1 b=2"));
  TunnelSourceOptions o = f.Options(co_await asio::this_coro::executor);
  o.ParseOnLoad = false;
  o.Traffic.Tunnels = AgentTunnels();
  o.Path = f.Path;
  TunnelSource source(o);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TunnelConfigPtr> loaded;
  WatchQueues q = co_await LoadAndWatch(&source, ctx, f.Ready, &loaded);
  BRINMOR_CO_ASSERT(loaded.size() == 2u);
  EXPECT_EQ(loaded[0].get(), static_cast<agent::types::TunnelConfig*>(o.Traffic.Tunnels[0].get()))
      << "Load gives the agent's own entries";
  EXPECT_FALSE(source.DiscoveredTraffic().HasDiscovered);

  // Edits elsewhere in the file change nothing.
  WriteFile(f.Path, "log:\n  level: debug\nsomething-else: {deep: 2}\n" + Traffic("a=1 b=2"));
  WriteFile(f.Path, rest + Traffic("a=1 b=2 m=9"));
  co_await Expect(q, "add tcp/m");
  // Without the traffic key every tunnel it declared goes.
  WriteFile(f.Path, rest);
  co_await Expect(q, "remove tcp/a; remove tcp/b; remove tcp/m");
  // Inside the traffic key decoding is strict.
  WriteFile(f.Path, rest + "traffic:\n  tunnels: [{name: a, colour: red}]\n");
  std::string err = co_await NextError(q);
  EXPECT_TRUE(err.starts_with("file config reload: parsing traffic block of config file:\n")) << err;
  cancel();
}

BRINMOR_CO_TEST(FileTunnelSourceTest, AMissingDirectoryIsRetriedUntilItExists) {
  Fixture f;
  const std::string sub = f.Dir.File("later");
  const std::string path = sub + "/tunnels.yaml";
  TunnelSourceOptions o = f.Options(co_await asio::this_coro::executor);
  o.Path = path;
  TunnelSource source(o);
  auto [ctx, cancel] = WithCancel(Background());
  WatchQueues q = source.Watch(ctx);  // no Load: a silent baseline, which fails here
  std::string first = co_await NextError(q);
  EXPECT_TRUE(first.starts_with("file baseline snapshot: reading config file: ")) << first;
  for (int i = 0; i < 2; ++i) {
    std::string err = co_await NextError(q);
    EXPECT_EQ(err, "watching directory " + sub + ": watch " + sub + ": no such file or directory");
  }
  EXPECT_EQ(f.Logged("failed to watch config directory").size() >= 2, true);
  fs::create_directory(sub);
  co_await AwaitReady(f.Ready);
  // The baseline was empty: every tunnel of the first content is new.
  WriteFile(path, Traffic("a=1"));
  co_await Expect(q, "add tcp/a");
  cancel();
}

BRINMOR_CO_TEST(FileTunnelSourceTest, ACheckThatFailsRejectsTheReload) {
  Fixture f(Traffic("a=1"));
  TunnelSourceOptions o = f.Options(co_await asio::this_coro::executor);
  int checked = 0;
  o.Check = [&checked](const agent::types::TrafficConfig& traffic) -> Status {
    ++checked;
    for (const auto& t : traffic.Tunnels)
      if (t->TunnelName == "bad") return Error("tunnel \"bad\" is refused");
    return Ok();
  };
  TunnelSource source(o);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TunnelConfigPtr> loaded;
  WatchQueues q = co_await LoadAndWatch(&source, ctx, f.Ready, &loaded);
  const int at_start = checked;
  WriteFile(f.Path, Traffic("bad=2"));
  std::string err = co_await NextError(q);
  EXPECT_EQ(err, "file config reload: tunnel \"bad\" is refused");
  WriteFile(f.Path, Traffic("a=1 good=3"));
  co_await Expect(q, "add tcp/good");
  EXPECT_EQ(checked, at_start + 2);
  cancel();
}

// When the kernel drops events, a change of the file may be among them: the file is read again.
BRINMOR_CO_TEST(FileTunnelSourceTest, LostEventsAreMadeGoodByAReload) {
  Fixture f(Traffic("a=1"));
  WriteFile(f.Dir.File("x"), "");
  WriteFile(f.Dir.File("y"), "");
  TunnelSource source(f.Options(co_await asio::this_coro::executor));
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<TunnelConfigPtr> loaded;
  WatchQueues q = co_await LoadAndWatch(&source, ctx, f.Ready, &loaded);
  // Nothing runs in between: the write's own events find the kernel's queue full.
  platform::fsnotify::testing::OverflowKernelQueue(f.Dir.File("x"), f.Dir.File("y"));
  WriteFile(f.Path, Traffic("a=1 b=2"));
  std::string err = co_await NextError(q);
  EXPECT_EQ(err, "file watcher error: file watcher event queue overflowed");
  co_await Expect(q, "add tcp/b");
  cancel();
}

asio::awaitable<void> TheQueuesCloseWhenTheWatchEnds(bool with_path) {
  Fixture f(Traffic("a=1"));
  TunnelSourceOptions o = f.Options(co_await asio::this_coro::executor);
  if (!with_path) o.Path.clear();
  TunnelSource source(o);
  auto [ctx, cancel] = WithCancel(Background());
  WatchQueues q = source.Watch(ctx);
  if (with_path) co_await AwaitReady(f.Ready);
  cancel();
  auto [bound, stop] = WithTimeout(Background(), 5 * Second);
  Result<TunnelEvent> e = co_await q.Events.Receive(bound);
  EXPECT_TRUE(!e && e.error().Is(common::pubsub::ErrChanClosed)) << (e ? Describe(*e) : e.error().Message());
  EXPECT_TRUE(q.Errors.Closed());
  stop();
}

TEST(FileTunnelSourceTest, TheQueuesCloseWhenTheWatchEnds) {
  RunCoroutine(TheQueuesCloseWhenTheWatchEnds(true));
  RunCoroutine(TheQueuesCloseWhenTheWatchEnds(false));
}

}  // namespace
}  // namespace brinmor::agent::discovery::file
