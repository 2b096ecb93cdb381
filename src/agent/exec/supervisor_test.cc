/*
 * Exercises the exec state machine as a table of events, the process statistics, the supervisor
 * through a ManagerService running real shell children, and the search over configured execs. The
 * supervisor tests replace what surrounds the process: CountingType queues a value when an exec is
 * built, HeldClock hands out waits that the test ends, and FakeTunnels supplies tunnel states and
 * events. A test sets the tunnels up, calls StartAll, then waits for a start, a held wait or a log
 * record before it asserts, because the supervisor works in its own task. StopAll ends the
 * supervisors, and the final status of a process is read from the manager after that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "agent/exec/lifecycle.h"
#include "agent/exec/manager.h"
#include "agent/exec/process_stats.h"
#include "agent/exec/search.h"
#include "agent/exec/supervisor.h"
#include "agent/types/config.h"
#include "common/pubsub/chan.h"
#include "platform/base/event.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/process/stats.h"
#include "platform/record/json.h"

namespace brinmor::agent::exec {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
using agent::tunnels::StateEvent;
using common::pubsub::Chan;
using platform::log::testing::CaptureWriter;
using tunnel::model::State;

// ---- the state machine ----

using K = ExecEventKind;

// One event fed to the lifecycle. Leaving Failed out, as in {K::kStartResult}, means a start that
// succeeded; {K::kStartResult, true} becomes an event carrying an error.
struct Step {
  ExecEventKind Kind;
  bool Failed = false;  // kStartResult with an error
};

// Each case builds a lifecycle, replays Before, then checks the action and the state that one more
// event gives. For example, with dependencies met, kCmdStart and a good kStartResult reach
// kRunning; kProcessExited must then ask for DrainPendingStops and ArmRetryTimer and leave
// kRetryPending.
TEST(ExecLifecycleTest, Transitions) {
  struct Case {
    std::string Name;
    // HasDeps and DepsMet are the constructor's two arguments. An exec without dependencies is
    // written false, false, and for it even a later kDepsMet must start nothing.
    bool HasDeps;
    bool DepsMet;
    std::vector<Step> Before;  // brings the lifecycle to the state under test
    Step Event;
    ExecAction Want;
    ExecState WantState;
  };
  // Starts from a default ExecAction and sets just the flags a case names. The comparison covers
  // the whole action, so a flag that is set unexpectedly fails the case too; a plain {} expects no
  // action.
  auto act = [](auto fill) {
    ExecAction a;
    fill(a);
    return a;
  };
  // The wanted states show that an action and its outcome are separate steps. StartProcess leaves
  // kStopped until a kStartResult without an error arrives, and StopProcess leaves kRunning until
  // kProcessExited. A shutdown keeps the state it found, kRunning or kRetryPending, and reports
  // its end through the Exit flag instead.
  const Case cases[] = {
      {"initial with deps met starts", true, true, {}, {K::kInitial}, act([](ExecAction& a) { a.StartProcess = true; }),
       ExecState::kStopped},
      {"initial without deps waits for a command", false, false, {}, {K::kInitial}, {}, ExecState::kStopped},
      {"initial with deps not met waits", true, false, {}, {K::kInitial}, {}, ExecState::kStopped},
      {"exit with deps met arms a restart", true, true, {{K::kCmdStart}, {K::kStartResult}}, {K::kProcessExited},
       act([](ExecAction& a) { a.DrainPendingStops = a.ArmRetryTimer = true; }), ExecState::kRetryPending},
      {"exit without deps stays stopped", false, false, {{K::kCmdStart}, {K::kStartResult}}, {K::kProcessExited},
       act([](ExecAction& a) { a.DrainPendingStops = true; }), ExecState::kStopped},
      {"exit with deps not met stays stopped", true, true, {{K::kCmdStart}, {K::kStartResult}, {K::kDepsNotMet}},
       {K::kProcessExited}, act([](ExecAction& a) { a.DrainPendingStops = true; }), ExecState::kStopped},
      {"failed start with deps met arms a restart", true, true, {{K::kInitial}}, {K::kStartResult, true},
       act([](ExecAction& a) { a.ArmRetryTimer = true; }), ExecState::kRetryPending},
      {"failed start without deps is not retried", false, false, {{K::kCmdStart}}, {K::kStartResult, true}, {},
       ExecState::kStopped},
      {"retry fired starts", true, true, {{K::kStartResult, true}}, {K::kRetryFired},
       act([](ExecAction& a) { a.StartProcess = true; }), ExecState::kStopped},
      {"stop while a restart is pending cancels it", true, true, {{K::kStartResult, true}}, {K::kCmdStop},
       act([](ExecAction& a) { a.NothingToStop = a.CancelRetryTimer = true; }), ExecState::kStopped},
      {"stop while running stops", false, false, {{K::kCmdStart}, {K::kStartResult}}, {K::kCmdStop},
       act([](ExecAction& a) { a.StopProcess = true; }), ExecState::kRunning},
      {"deps met after a stop start nothing", true, false, {{K::kCmdStop}}, {K::kDepsMet}, {}, ExecState::kStopped},
      {"start after a stop starts", true, true, {{K::kCmdStop}}, {K::kCmdStart},
       act([](ExecAction& a) { a.StartProcess = true; }), ExecState::kStopped},
      {"start while running starts nothing", false, false, {{K::kCmdStart}, {K::kStartResult}}, {K::kCmdStart},
       act([](ExecAction& a) { a.AlreadyRunning = true; }), ExecState::kRunning},
      {"a start lifts a stop request: the exit then restarts", true, true,
       {{K::kCmdStart}, {K::kStartResult}, {K::kCmdStop}, {K::kCmdStart}}, {K::kProcessExited},
       act([](ExecAction& a) { a.DrainPendingStops = a.ArmRetryTimer = true; }), ExecState::kRetryPending},
      {"deps lost while running stops", true, true, {{K::kInitial}, {K::kStartResult}}, {K::kDepsNotMet},
       act([](ExecAction& a) { a.StopProcess = true; }), ExecState::kRunning},
      {"deps lost while a restart is pending cancels it", true, true, {{K::kStartResult, true}}, {K::kDepsNotMet},
       act([](ExecAction& a) { a.CancelRetryTimer = true; }), ExecState::kStopped},
      {"deps met start", true, false, {}, {K::kDepsMet}, act([](ExecAction& a) { a.StartProcess = true; }),
       ExecState::kStopped},
      {"deps met without tracking start nothing", false, false, {}, {K::kDepsMet}, {}, ExecState::kStopped},
      {"shutdown while running", false, false, {{K::kCmdStart}, {K::kStartResult}}, {K::kShutdown},
       act([](ExecAction& a) { a.GracefulShutdown = a.DrainPendingStops = a.Exit = true; }), ExecState::kRunning},
      {"shutdown with a restart pending", true, true, {{K::kStartResult, true}}, {K::kShutdown},
       act([](ExecAction& a) { a.CancelRetryTimer = a.DrainPendingStops = a.Exit = true; }),
       ExecState::kRetryPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExecLifecycle lifecycle(c.HasDeps, c.DepsMet);
    // The actions of the preparing steps are dropped: nothing carries them out here, so a case
    // must itself supply the events they would lead to, such as the kStartResult after a
    // kCmdStart.
    for (const Step& s : c.Before) lifecycle.Transition({s.Kind, s.Failed ? Error("failed") : Error()});
    ExecAction got = lifecycle.Transition({c.Event.Kind, c.Event.Failed ? Error("failed") : Error()});
    EXPECT_EQ(got, c.Want);
    EXPECT_EQ(lifecycle.State(), c.WantState);
  }
}

// ---- process statistics ----

TEST(GetProcessStatsTest, IdsOutsideTheRangeAndARunningProcess) {
  // Pid is 64 bits wide so that the table can hold 2147483648, one more than the largest int32. In
  // a 32-bit field the value would change before it reached the range check.
  struct Case {
    int64_t Pid;
    std::string Error;
  };
  const Case cases[] = {
      {0, "invalid PID: 0"},
      {-1, "invalid PID: -1"},
      {2147483648LL, "PID 2147483648 exceeds int32 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pid);
    Result<Stats> got = GetProcessStats(c.Pid);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Error);
  }
  // The test's own process is certain to exist, and it is executing while its state is read, which
  // is why the status can be compared with a fixed "running".
  Result<Stats> self = GetProcessStats(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  EXPECT_EQ(self->Pid, ::getpid());
  EXPECT_EQ(self->Status, "running");
  EXPECT_GT(self->MemoryUsage, 1.0);
  // The pattern has to match the whole text. Hours and minutes may be absent but seconds may not:
  // "5s" and "1h30m5s" both match, "1h30m" does not.
  EXPECT_THAT(self->Uptime, ::testing::MatchesRegex("([0-9]+h)?([0-9]+m)?[0-9]+s"));
  // The largest int32 passes the range check, so this call reaches the lookup itself. Linux does
  // not hand out process IDs that high, so the lookup has to fail.
  Result<Stats> gone = GetProcessStats(2147483647);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(), ::testing::StartsWith("failed to get process info: "));
}

TEST(StatTest, TheJsonFormLeavesOutMissingStatistics) {
  // Stats is left unset here, and the text must then have no "stats" key at all, not a null one.
  agent::exec::Stat exited;
  exited.Status = "exited: exit status 1";
  EXPECT_EQ(platform::record::ToJsonText(exited), R"({"status":"exited: exit status 1"})");
  agent::exec::Stat running;
  running.Status = "running";
  // The values are given by position: status, memory, CPU, uptime, PID. The two usage numbers
  // differ (1.5 and 0.25), so swapping those fields would show in the text.
  running.Stats = Stats{"sleeping", 1.5, 0.25, "1h30m5s", 42};
  EXPECT_EQ(platform::record::ToJsonText(running),
            R"({"status":"running","stats":{"status":"sleeping","memory_usage":1.5,"cpu_usage":0.25,)"
            R"("uptime":"1h30m5s","pid":42}})");
}

// ---- the supervisor ----

// An exec type that counts its starts.
class CountingType final : public ExecType {
 public:
  // The name must equal the Type that Script() puts into its configs, since the registry finds the
  // exec type by it. A config with another type, such as "nope", fails to start.
  CountingType() : ExecType("script") {}
  void CheckConfig(const ExecConfig&, const common::config::Collector&) const override {}
  std::any ConfigPrototype() const override { return {}; }
  // The value is queued before the exec is returned, so receiving it shows that a start is under
  // way, not that the child is up. Tests that need the script to have got somewhere also wait for
  // its output.
  Result<ExecPtr> NewExec(Context, const ExecConfig&) const override {
    (void)starts_.TrySend(1);
    return std::make_shared<NoFile>();
  }
  // One value per start.
  const Chan<int>& Starts() const { return starts_; }

 private:
  struct NoFile final : Exec {
    std::string ConfigFile() const override { return ""; }
  };
  // The queue has room for 64 starts, so they can be recorded while the test is busy elsewhere and
  // be taken, or found absent, later.
  Chan<int> starts_ = Chan<int>::Make(64);
};

// Waits that last until the test releases them; each is offered on Sleeps() as it begins.
class HeldClock final : public tunnel::model::RetryClock {
 public:
  // The events are held by shared pointer, so the copy given to the test and the one in the
  // sleeping coroutine refer to the same two events. Setting Release on the copy wakes the
  // sleeper.
  struct HeldSleep {
    Duration Length;
    std::shared_ptr<Event> Release;  // the test ends the wait
    std::shared_ptr<Event> Ended;    // set when the wait's context ended first
  };
  // The time itself is real; only the waits are under the test's control.
  TimePoint Now() const override { return Clock::now(); }
  // The wait is published before it begins, and its length is recorded but not slept. It returns
  // without an error once the test sets Release, or with the context's error when a timer is
  // cancelled first.
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    HeldSleep s{d, std::make_shared<Event>(), std::make_shared<Event>()};
    (void)sleeps_.TrySend(s);
    Status released = co_await s.Release->Wait(ctx);
    // Set just on the cancelled path, so a test can wait for proof that a timer was dropped
    // instead of guessing how long that takes.
    if (!released) s.Ended->Set();
    co_return released;
  }
  const Chan<HeldSleep>& Sleeps() const { return sleeps_; }

 private:
  Chan<HeldSleep> sleeps_ = Chan<HeldSleep>::Make(64);
};

// The tunnel manager's view, driven by the test.
class FakeTunnels final : public TunnelStateSource {
 public:
  // The fake keeps a handle to the channel it returns, and Set sends into it. The context is
  // ignored, so a subscription stays in the list for the life of the fake.
  Chan<common::pubsub::Event> Events(Context) override {
    auto sub = Chan<common::pubsub::Event>::Make(16);
    subs_.push_back(sub);
    return sub;
  }
  // Matches on the configuration alone and returns tunnels in whatever state they are. A caller
  // that needs the state asks TunnelCurrentState with the returned ID.
  asio::awaitable<std::vector<agent::tunnels::SearchResponse>> SearchTunnels(tunnel::model::SearchOpts opts) override {
    std::vector<agent::tunnels::SearchResponse> out;
    for (const auto& [id, t] : tunnels_) {
      if (!opts.Match(t.Config->Base())) continue;
      agent::tunnels::SearchResponse r;
      r.Config = t.Config;
      r.Metadata.ID = id;
      out.push_back(r);
    }
    co_return out;
  }
  std::optional<State> TunnelCurrentState(const std::string& id) const override {
    auto it = tunnels_.find(id);
    // An unknown tunnel gives no value, which is different from a known one that is still in
    // kRegistered.
    if (it == tunnels_.end()) return std::nullopt;
    return it->second.Now;
  }

  // The tunnel is in `now`; with announce, an event with `announced` goes to every subscriber.
  void Set(const std::string& id, const std::string& name, State now, std::optional<State> announced) {
    // The first call for an ID creates the tunnel and fixes its name; later calls change the state
    // and keep the configuration, even if they pass another name. The type is "echo" throughout,
    // the one DependsOnWeb asks for.
    auto& t = tunnels_[id];
    if (!t.Config) {
      auto config = std::make_shared<agent::types::ReverseConfig>();
      config->TunnelName = name;
      config->TunnelType = "echo";
      t.Config = config;
    }
    // The state is stored before an event goes out, so a subscriber that reacts by asking for the
    // current state finds the new one. The announced state may differ from it, which is how a test
    // delivers a stale event.
    t.Now = now;
    if (!announced) return;
    StateEvent event;
    event.ID = id;
    event.TunnelState = *announced;
    event.Config = t.Config;
    // Reaches the subscribers there are at this moment. A Set made before StartAll is therefore
    // seen through a search and a state query, not through an event.
    for (auto& sub : subs_) (void)sub.TrySend(common::pubsub::Event(event));
  }

 private:
  struct Tunnel {
    agent::tunnels::TunnelConfigPtr Config;
    State Now = State::kRegistered;
  };
  std::map<std::string, Tunnel> tunnels_;
  std::vector<Chan<common::pubsub::Event>> subs_;
};

// GoogleTest builds a new fixture for each test, so queued starts, held waits, log records and
// tunnels do not carry over from one test to the next. Managers made within one test share them.
class SupervisorTest : public ::testing::Test {
 protected:
  // A manager of these execs, not started yet.
  std::shared_ptr<ManagerService> Manager(asio::any_io_executor ex, const std::vector<ExecConfig>& configs,
                                          Duration graceful = 5 * Second) {
    auto registry = std::make_shared<Registry>();
    (void)registry->Register(type_);
    ManagerServiceOptions options;
    options.ExecTypes = registry;
    options.GracefulShutdownTimeout = graceful;
    // Both the restart delay and the dependency timeout wait on this clock. The graceful stop time
    // does pass for real, so the tests that let it run out pass a short one.
    options.Clock = clock_;
    auto manager = std::make_shared<ManagerService>(ex, platform::log::Logger(writer_), options);
    manager->Add(configs);
    return manager;
  }
  static ExecConfig Script(std::string name, std::string script) {
    ExecConfig c;
    c.Name = std::move(name);
    c.Type = "script";
    c.Command = "/bin/sh";
    c.Args = {"-c", std::move(script)};
    // The scripts call sleep, a program that the shell looks up through PATH; /bin/sh itself is
    // given by its full path.
    c.Environment = {{"PATH", "/usr/bin:/bin"}};
    return c;
  }
  // Takes the config by value so it can wrap Script() in place. Name and type must both agree with
  // what FakeTunnels::Set creates for "web".
  static ExecConfig DependsOnWeb(ExecConfig c) {
    Dependency dep;
    dep.Name = "web";
    dep.Type = "echo";
    c.DependsOn.push_back(dep);
    return c;
  }
  // The next start, or a failure within the limit.
  asio::awaitable<bool> NextStart() {
    // The limit is real time and only bounds a failure: a start that does not come gives false
    // after 10 seconds instead of hanging the test.
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Result<int> got = co_await type_->Starts().Receive(ctx);
    cancel();
    co_return got.has_value();
  }
  // Receives the next wait begun on the held clock. That it arrives shows that the supervisor has
  // armed a timer; the wait then lasts until the test sets Release or the timer is cancelled.
  asio::awaitable<std::optional<HeldClock::HeldSleep>> NextSleep() {
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    auto got = co_await clock_->Sleeps().Receive(ctx);
    cancel();
    if (!got) co_return std::nullopt;
    co_return *got;
  }
  asio::awaitable<Status> Logged(std::string message) {
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Status seen = co_await writer_->WaitFor(ctx, std::move(message));
    cancel();
    co_return seen;
  }

  // Returns the records captured so far whose message is exactly this text. It does not wait, so
  // call it after something that guarantees the record has been written.
  std::vector<std::map<std::string, std::string>> Records(const std::string& message) const {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : writer_->TextRecords()) {
      if (r["message"] == message) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<CaptureWriter> writer_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<CountingType> type_ = std::make_shared<CountingType>();
  std::shared_ptr<HeldClock> clock_ = std::make_shared<HeldClock>();
  std::shared_ptr<FakeTunnels> tunnels_ = std::make_shared<FakeTunnels>();
};

// A child that ignores SIGINT, and a grandchild in its group, are killed together once the
// graceful time is over.
BRINMOR_CO_TEST_F(SupervisorTest, AChildThatTrapsSIGINTIsKilledWithItsGroup) {
  auto ex = co_await asio::this_coro::executor;
  brinmor::testing::TempDir dir("exec-test");
  const std::string pid_file = dir.File("grandchild");
  // The order within the script matters. An ignored signal stays ignored in the children a shell
  // starts, so the sleep survives an interrupt too. Its PID is written before "ready" is printed,
  // so the file can be read once that line is logged. The final wait keeps the shell alive as the
  // parent.
  auto manager = Manager(
      ex, {Script("stubborn", "trap '' INT; sleep 300 & echo $! > " + pid_file + "; echo ready; wait")},
      200 * Millisecond);
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  BRINMOR_CO_ASSERT_OK(co_await Logged("ready"));
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  BRINMOR_CO_ASSERT(grandchild > 0);
  EXPECT_EQ(manager->Stat("stubborn").Status, "running");

  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  Status stopped = co_await manager->StopAll(ctx);
  cancel();
  BRINMOR_CO_ASSERT_OK(stopped);
  auto warned = Records("timeout waiting for process to exit, sending kill signal");
  BRINMOR_CO_ASSERT(warned.size() == 1);
  EXPECT_EQ(warned[0]["timeout"], "200");  // the logger writes durations in milliseconds
  EXPECT_EQ(warned[0]["exec_name"], "stubborn");
  // The signal in the status tells the two ways to stop apart: an interrupt that worked would read
  // "signal: interrupt", as it does for the scripts that do not trap it.
  EXPECT_EQ(manager->Stat("stubborn").Status, "exited: signal: killed");
  // Gone, or a zombie waiting for whoever adopted it: either way it runs no more. The kill is
  // delivered when the grandchild is next scheduled, which on a busy machine is a moment later.
  auto dead = [&] {
    auto left = platform::process::ReadProcessInfo(grandchild);
    return !left.has_value() || left->State == "zombie";
  };
  // Polls for at most 500 × 10 ms = 5 seconds and leaves as soon as the grandchild is dead.
  for (int i = 0; i < 500 && !dead(); ++i) ::usleep(10'000);
  EXPECT_TRUE(dead()) << "the grandchild survived the kill of its group";
}

// With its dependencies met, an exec that exits is started again after the restart delay; once
// they are lost, the pending restart is dropped.
BRINMOR_CO_TEST_F(SupervisorTest, RestartsAfterExitOnlyWhileDependenciesAreMet) {
  auto ex = co_await asio::this_coro::executor;
  // Set before StartAll and without an event, so the supervisor has to find the dependency already
  // met while it is being set up.
  tunnels_->Set("t1", "web", State::kConnected, std::nullopt);
  auto manager = Manager(ex, {DependsOnWeb(Script("quick", "exit 0"))});
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  BRINMOR_CO_ASSERT(co_await NextStart());  // met at set-up: started at once
  // The held wait is the restart timer, armed after the script exited. No second start can come
  // until it is released, so the test decides when the delay is over.
  auto restart = co_await NextSleep();
  BRINMOR_CO_ASSERT(restart.has_value());
  EXPECT_EQ(restart->Length, kRestartDelay);
  restart->Release->Set();
  BRINMOR_CO_ASSERT(co_await NextStart());

  auto again = co_await NextSleep();
  BRINMOR_CO_ASSERT(again.has_value());
  EXPECT_EQ(again->Length, kRestartDelay);
  tunnels_->Set("t1", "web", State::kClosed, State::kClosed);
  // Waiting for Ended comes before the check on starts. Without it the queue could be empty merely
  // because the supervisor had not yet handled the lost dependency.
  BRINMOR_CO_ASSERT_OK(co_await again->Ended->Wait(Background()));  // the restart was dropped
  EXPECT_FALSE(type_->Starts().TryReceive().has_value());
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));
}

// Without dependencies an exit is final: no restart is even scheduled.
BRINMOR_CO_TEST_F(SupervisorTest, NoRestartWithoutDependencies) {
  auto ex = co_await asio::this_coro::executor;
  auto manager = Manager(ex, {Script("once", "exit 1")});
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  BRINMOR_CO_ASSERT(co_await NextStart());
  BRINMOR_CO_ASSERT_OK(co_await Logged("error waiting for cmd"));
  // The stop is answered only once the supervisor has handled the exit.
  BRINMOR_CO_ASSERT_OK(co_await manager->Stop(Background(), "once"));
  // The clock's queue holds a value for each wait ever begun on it, so finding it empty shows that
  // no restart timer was armed, not just that none has fired.
  EXPECT_FALSE(clock_->Sleeps().TryReceive().has_value());
  EXPECT_EQ(manager->Stat("once").Status, "exited: exit status 1");
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));
  EXPECT_FALSE(type_->Starts().TryReceive().has_value());
}

// A dependency whose tunnel appears only later: the exec starts when the tunnel connects.
BRINMOR_CO_TEST_F(SupervisorTest, ADependencyTunnelBecomingConnectedStartsItsProcess) {
  auto ex = co_await asio::this_coro::executor;
  // With exec the shell is replaced by sleep, so the interrupt goes to the sleep itself and ends
  // it. That gives the "signal: interrupt" status checked at the end.
  auto manager = Manager(ex, {DependsOnWeb(Script("waiter", "exec sleep 300"))});
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  EXPECT_EQ(Records("dependency tunnel not yet registered, waiting").size(), 1u);
  EXPECT_EQ(manager->Stat("waiter").Status, "not_started");

  // This tunnel has the right type but the wrong name. The exec must stay stopped through this
  // event and through the registration of "web"; only the kConnected of "web" may start it.
  tunnels_->Set("t1", "other", State::kConnected, State::kConnected);  // not a dependency
  tunnels_->Set("t1b", "web", State::kRegistered, State::kRegistered);
  BRINMOR_CO_ASSERT_OK(co_await Logged("dependency tunnel registered, now tracking"));
  EXPECT_FALSE(type_->Starts().TryReceive().has_value());
  tunnels_->Set("t1b", "web", State::kConnected, State::kConnected);
  BRINMOR_CO_ASSERT(co_await NextStart());
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));
  EXPECT_EQ(manager->Stat("waiter").Status, "exited: signal: interrupt");
}

// The tunnel connected before the waiter registered it (its "connected" event went by while the
// tracker did not know it): the waiter seeds it with its state now and the exec starts.
BRINMOR_CO_TEST_F(SupervisorTest, ADependencyThatConnectedBeforeItWasRegisteredIsNotMissed) {
  auto ex = co_await asio::this_coro::executor;
  auto manager = Manager(ex, {DependsOnWeb(Script("waiter", "exec sleep 300"))});
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  // Only a stale event reaches the waiter; the tunnel is connected by now.
  tunnels_->Set("t1", "web", State::kConnected, State::kConnecting);
  // No event ever says kConnected in this test, so the start can come only from the waiter asking
  // for the tunnel's current state.
  BRINMOR_CO_ASSERT(co_await NextStart());
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));
}

// A dependency wait that runs out fails Health until the dependencies are met.
BRINMOR_CO_TEST_F(SupervisorTest, ADependencyTimeoutFailsHealthUntilTheTunnelConnects) {
  auto ex = co_await asio::this_coro::executor;
  ExecConfig c = DependsOnWeb(Script("late", "exec sleep 300"));
  // The 7 seconds are not waited out. The number differs from a default only so that the held wait
  // can be recognised by its length.
  c.DependencyTimeout = 7 * Second;
  auto manager = Manager(ex, {c});
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  // No process has run yet, so this wait cannot be a restart delay: it is the dependency timeout.
  // Health still passes while it is pending and fails once it has been released and handled.
  auto timeout = co_await NextSleep();
  BRINMOR_CO_ASSERT(timeout.has_value());
  EXPECT_EQ(timeout->Length, 7 * Second);
  BRINMOR_CO_ASSERT_OK(manager->Health(Background()));
  timeout->Release->Set();
  BRINMOR_CO_ASSERT_OK(co_await Logged("dependency wait timed out, exec dependencies never became available"));
  Status health = manager->Health(Background());
  BRINMOR_CO_ASSERT(!health.has_value());
  EXPECT_EQ(health.error().Message(), "exec script/late gave up waiting for its dependencies");
  EXPECT_EQ(manager->Stat("late").Status, "dependency_timeout");

  tunnels_->Set("t1", "web", State::kConnected, State::kConnected);
  BRINMOR_CO_ASSERT(co_await NextStart());
  // Running out of time is not final: the connection that comes later still starts the exec, and
  // the failure is gone from Health.
  BRINMOR_CO_ASSERT_OK(manager->Health(Background()));
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));
}

// A stop is answered once the process has exited; a start afterwards starts a new process, and
// a start while it runs starts nothing.
BRINMOR_CO_TEST_F(SupervisorTest, StopWaitsForTheExitAndStartStartsAgain) {
  auto ex = co_await asio::this_coro::executor;
  // It takes a while to exit once interrupted, so that a stop answered early would show.
  auto manager =
      Manager(ex, {Script("server", "trap 'sleep 0.2; exit 3' INT; echo ready; while :; do sleep 0.1; done")});
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  BRINMOR_CO_ASSERT(co_await NextStart());
  // The script prints "ready" after setting its trap. An interrupt sent earlier would kill the
  // shell, and the status would name a signal instead of exit status 3. The loop sleeps just 0.1
  // seconds at a time because the shell runs a trap after the current command ends.
  BRINMOR_CO_ASSERT_OK(co_await Logged("ready"));
  agent::exec::Stat running = manager->Stat("server");
  EXPECT_EQ(running.Status, "running");
  BRINMOR_CO_ASSERT(running.Stats.has_value());
  EXPECT_EQ(running.Stats->Pid, manager->Get("server")->Process->Pid());
  BRINMOR_CO_ASSERT_OK(co_await manager->Start(Background(), "server"));  // already running
  EXPECT_FALSE(type_->Starts().TryReceive().has_value());

  BRINMOR_CO_ASSERT_OK(co_await manager->Stop(Background(), "server"));
  // Read directly after Stop returns. The trap takes 0.2 seconds before it exits with 3, so a Stop
  // that answered on sending the signal would still find the process running here.
  EXPECT_EQ(manager->Stat("server").Status, "exited: exit status 3");
  BRINMOR_CO_ASSERT_OK(co_await manager->Stop(Background(), "server"));  // nothing to stop
  BRINMOR_CO_ASSERT_OK(co_await manager->Start(Background(), "server"));
  BRINMOR_CO_ASSERT(co_await NextStart());
  EXPECT_EQ(manager->Stat("server").Status, "running");
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));
  // Ended supervisors answer at once and do nothing.
  BRINMOR_CO_ASSERT_OK(co_await manager->Start(Background(), "server"));
  EXPECT_FALSE(type_->Starts().TryReceive().has_value());
}

// StopAll reports the exec whose graceful stop outlasts its context; the stop still ends.
BRINMOR_CO_TEST_F(SupervisorTest, StopAllReportsAnExecStillStoppingWhenItsContextEnds) {
  auto ex = co_await asio::this_coro::executor;
  auto manager = Manager(ex,
                         {Script("stubborn", "trap '' INT; echo ready; while :; do sleep 1; done"),
                          Script("polite", "echo ready; exec sleep 300")},
                         2 * Second);
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  auto [ready_ctx, ready_done] = WithTimeout(Background(), 10 * Second);
  // Waits for two records, one from each script, so the stubborn one has its trap in place before
  // the stop begins.
  BRINMOR_CO_ASSERT_OK(co_await writer_->WaitFor(ready_ctx, "ready", 2));
  ready_done();
  // Long enough for the polite one, not for the stubborn one's graceful time.
  auto [ctx, cancel] = WithTimeout(Background(), 500 * Millisecond);
  Status stopped = co_await manager->StopAll(ctx);
  cancel();
  BRINMOR_CO_ASSERT(!stopped.has_value());
  // The 500 ms of this context end well before the 2 seconds of graceful time, so StopAll returns
  // the context's error while the stubborn process is still being stopped.
  EXPECT_EQ(stopped.error().Message(), "context deadline exceeded");
  EXPECT_EQ(manager->Stat("polite").Status, "exited: signal: interrupt");
  // A second StopAll, with no deadline, waits for the stop already under way. The interrupt is
  // ignored, so the kill after the graceful time is what ends the process.
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));
  EXPECT_EQ(manager->Stat("stubborn").Status, "exited: signal: killed");
}

// Start failures are the start's result, and are logged for the first start of StartAll.
BRINMOR_CO_TEST_F(SupervisorTest, StartFailures) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<ExecConfig> configs;
  // The two configs fail at different points: "unknown" has a type that is not registered and
  // fails before there is a command to run, while "missing" has a good type and fails when its
  // program is launched.
  ExecConfig unknown = Script("unknown", "exit 0");
  unknown.Type = "nope";
  configs.push_back(unknown);
  ExecConfig missing = Script("missing", "exit 0");
  missing.Command = "/nonexistent/prog";
  configs.push_back(missing);
  auto manager = Manager(ex, configs);
  BRINMOR_CO_ASSERT_OK(co_await manager->StartAll(Background(), tunnels_));
  std::vector<std::string> messages;
  messages.push_back("error starting exec");
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  // Two execs with two records each make four. Waiting for all of them also means the first
  // attempts are over before the explicit starts below.
  BRINMOR_CO_ASSERT_OK(co_await writer_->WaitFor(ctx, messages, 4));  // the supervisor's and StartAll's
  cancel();
  Status again = co_await manager->Start(Background(), "unknown");
  BRINMOR_CO_ASSERT(!again.has_value());
  EXPECT_EQ(again.error().Message(), "error finding exec func for nope: no exec registered for type \"nope\"");
  Status spawn = co_await manager->Start(Background(), "missing");
  BRINMOR_CO_ASSERT(!spawn.has_value());
  EXPECT_EQ(spawn.error().Message(),
            "error starting cmd for script/missing: fork/exec /nonexistent/prog: no such file or directory");
  Status none = co_await manager->Start(Background(), "ghost");
  BRINMOR_CO_ASSERT(!none.has_value());
  // The error is checked by identity as well as by text, so callers can test for ErrExecNotFound
  // although the message also carries the name.
  EXPECT_TRUE(none.error().Is(ErrExecNotFound));
  EXPECT_EQ(none.error().Message(), "exec not found: ghost");
  EXPECT_EQ(manager->Stat("ghost").Status, "not_running");
  EXPECT_FALSE(clock_->Sleeps().TryReceive().has_value());  // no retry without dependencies
  BRINMOR_CO_ASSERT_OK(co_await manager->StopAll(Background()));

  // This manager has no exec types configured, which must give its own error and not the one for
  // an unregistered type. It also shows that Start works on a manager whose StartAll was not
  // called.
  ManagerService bare(ex, platform::log::Logger(), ManagerServiceOptions{});
  bare.Add(configs);
  Status no_types = co_await bare.Start(Background(), "missing");
  BRINMOR_CO_ASSERT(!no_types.has_value());
  EXPECT_EQ(no_types.error().Message(), "error finding exec func for script: no exec types configured; use WithExecTypes");
  BRINMOR_CO_ASSERT_OK(co_await bare.StopAll(Background()));
}

// ---- the exec search ----

SearchOpts Opts(const std::function<void(SearchOpts&)>& fill) {
  // Lets a table row set the few criteria it needs within one expression; the rest keep their
  // defaults and do not restrict the search.
  SearchOpts o;
  fill(o);
  return o;
}

TEST(ExecSearchTest, CriteriaAndExactlyOne) {
  // The context is never run: the manager needs an executor to be built, but adding and searching
  // execs complete within the call.
  asio::io_context ioc(1);
  ManagerService manager(ioc.get_executor(), platform::log::Logger(), ManagerServiceOptions{});
  auto exec = [](std::string name, std::string type, std::vector<std::string> tags) {
    ExecConfig c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    c.Tags = std::move(tags);
    return c;
  };
  manager.Add({exec("mail", "maddy", {"a", "b"}), exec("relay", "maddy", {"a"}), exec("Mail", "other", {"b"})});
  SearchService search(manager);
  struct Case {
    std::string Name;
    SearchOpts Opts;
    std::vector<std::string> Found;
  };
  // Lists combine differently by field. Tags {"a", "b"} keep just "mail", since "relay" lacks b
  // and "Mail" lacks a, whereas a list of names or types needs one match. Different fields must
  // all match, and names are compared with regard to case.
  const Case cases[] = {
      {"empty options keep every exec", SearchOpts(), {"Mail", "mail", "relay"}},
      {"two tags: both needed", Opts([](SearchOpts& o) { o.Tags = {"a", "b"}; }), {"mail"}},
      {"two names: either", Opts([](SearchOpts& o) { o.Names = {"mail", "relay"}; }), {"mail", "relay"}},
      {"name and type: both", Opts([](SearchOpts& o) { o.Type = "maddy", o.Name = "mail"; }), {"mail"}},
      {"name and another type", Opts([](SearchOpts& o) { o.Type = "other", o.Name = "mail"; }), {}},
      {"names are exact", Opts([](SearchOpts& o) { o.Name = "MAIL"; }), {}},
      {"types: either", Opts([](SearchOpts& o) { o.Types = {"other", "none"}; }), {"Mail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> found;
    for (const SearchResponse& r : search.Search(c.Opts)) found.push_back(r.Exec->Config->Name);
    // Sorted so that the test does not depend on the order of the results. Comparison is by byte,
    // so capitals come first and the expected lists have "Mail" before "mail".
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.Found);
  }
  auto none = search.SearchOne(Opts([](SearchOpts& o) { o.Name = "ghost"; }));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "failed to find exactly one matching exec: no element");
  // Both "mail" and "relay" have this type, so SearchOne must refuse to choose. The errors for no
  // match and for several share a prefix and differ in the cause.
  auto two = search.SearchOne(Opts([](SearchOpts& o) { o.Type = "maddy"; }));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(), "failed to find exactly one matching exec: too many elements");
  // Tag b alone fits "mail" and "Mail"; the type then leaves just "Mail", so exactly one result
  // remains.
  auto one = search.SearchOne(Opts([](SearchOpts& o) { o.Tags = {"b"}, o.Type = "other"; }));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Exec->Config->Name, "Mail");
}

}  // namespace
}  // namespace brinmor::agent::exec
