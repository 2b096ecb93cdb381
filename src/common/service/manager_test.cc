/*
 * Runs the manager under both roles' options, mostly as tables with one row per role, against fake
 * services that write their starts and stops to a shared journal. A test usually builds a Manager,
 * registers the seven services through Seven, sets errors on some of them, runs one operation to
 * its end with RunCoroutine, and compares the journal, messages and names with the row. The
 * expected values differ for two reasons: the server walks in registration order while the agent
 * has a fixed order that leaves out "extra", and the two word their messages differently.
 */
#include "common/service/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "common/service/testing/journal_service.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::common::service {
namespace BRINMOR_UNITY_ID {

using ::testing::IsEmpty;
using brinmor::testing::RunCoroutine;
using platform::log::testing::CaptureWriter;

// A sentinel, so tests can check with Is that the cause survives wrapping and joining, not only
// that the text matches.
inline constexpr Sentinel ErrServiceBroke{"boom"};

// The two configurations the roles run with: the server's (registration order, a failed start
// rolled back, services named as they are) and the agent's (a fixed order of kinds, a kind
// registered again replaced, "<kind> service" in the messages).
Options ServerOptions() { return Options{.RollBackFailedStart = true}; }
// RollBackFailedStart keeps its default of false, so after a failed start the agent relies on
// StopStarted. "extra" is missing from the order on purpose: the tests use it as the name that
// must be left alone.
Options AgentOptions() {
  return Options{.StartOrder = {"operations", "management", "acme-dns", "exec", "plugin", "tunnel"},
                 .ReplaceSameName = true,
                 .Messages = Wording::kNameService};
}

// For the behaviours both roles share: each role by name.
std::vector<std::pair<std::string, Options>> Roles() {
  return {{"server", ServerOptions()}, {"agent", AgentOptions()}};
}

using testing::Journal;

// A service with no abilities beyond the contract; healthy unless health_error says otherwise.
class PlainService : public testing::JournalService {
 public:
  using JournalService::JournalService;

  // Counts every call, healthy or not, so a test can prove that a service was never asked.
  asio::awaitable<Status> Health(Context) override {
    ++health_checks;
    if (health_error) co_return health_error;
    co_return Ok();
  }

  // Empty means healthy; a test sets it after registration to make the service fail its next
  // check.
  Error health_error;
  int health_checks = 0;
};

// A service that may also fail while it runs and answers liveness.
class FullService : public PlainService, public Failer, public Liveness {
 public:
  using PlainService::PlainService;
  // Hands out the same signal each time, so a test can report on it after the manager has begun to
  // watch.
  std::shared_ptr<FailureSignal> Failed() override { return failure; }
  asio::awaitable<Status> Live(Context) override {
    if (live_error) co_return live_error;
    co_return Ok();
  }

  Error live_error;
  std::shared_ptr<FailureSignal> failure = std::make_shared<FailureSignal>();
};

// Seven services registered in an order unlike the agent's start order, one ("extra") outside
// it; "plugin" has no abilities beyond the contract.
struct Seven {
  // The services are given a pointer to this member, so a Seven must stay in place while its
  // manager runs them. The type is written with its namespace because the member has the same
  // name.
  service::testing::Journal Journal;
  // Shares ownership with the manager, which lets a test change a service it has already
  // registered.
  std::map<std::string, std::shared_ptr<PlainService>> ByName;

  // The registration order here is the server's start order, so changing it changes the expected
  // values of most tables below.
  explicit Seven(Manager& manager) {
    for (std::string name : {"tunnel", "exec", "operations", "plugin", "acme-dns", "management", "extra"}) {
      std::shared_ptr<PlainService> svc;
      // Being neither a Failer nor a Liveness, this one makes the manager's casts come back null
      // and takes the path that skips a service.
      if (name == "plugin") svc = std::make_shared<PlainService>(name, &Journal);
      else svc = std::make_shared<FullService>(name, &Journal);
      ByName[name] = svc;
      manager.Register(svc);
    }
  }
  // Uses at, so a misspelt name throws instead of adding a null service to the map.
  PlainService& operator[](const std::string& name) { return *ByName.at(name); }
  // Throws std::bad_cast for "plugin", which is only a PlainService.
  FullService& Full(const std::string& name) { return dynamic_cast<FullService&>(*ByName.at(name)); }
};

// The rows of every table below: the role, its options, and what that role must see.
template <class W>
struct Row {
  const char* Role;          // the role the manager is made for
  service::Options Options;  // its options
  W Want;                    // what that role must see
};

// The agent's order still lists six names here, none of them registered, so this also shows that a
// listed name without a service is passed over silently.
TEST(Manager, EmptyManagerDoesNothingAndFailsNothing) {
  for (const auto& [role, options] : Roles()) {
    SCOPED_TRACE(role);
    Manager manager(platform::log::Logger(), options);
    EXPECT_TRUE(RunCoroutine(manager.StartAll(Background())));
    EXPECT_TRUE(RunCoroutine(manager.StopStarted(Background())));
    EXPECT_TRUE(RunCoroutine(manager.StopAll(Background())));
    EXPECT_TRUE(RunCoroutine(manager.Unhealthy(Background())).empty());
    EXPECT_TRUE(RunCoroutine(manager.Health(Background())));
    EXPECT_TRUE(RunCoroutine(manager.LiveCheck(Background())));
    // With nothing to watch, the manager still returns a usable signal, one that holds no failure.
    EXPECT_FALSE(manager.Failures(Background())->Failure());
    EXPECT_THAT(manager.Names(), IsEmpty());
    EXPECT_THAT(manager.Attempted(), IsEmpty());
    Result<ServicePtr> missing = manager.Get("tunnel");
    ASSERT_FALSE(missing);
    // Both roles expect the same text because Get does not look at Options::Messages.
    EXPECT_EQ(missing.error().Message(), "service of type tunnel not found");
  }
}

struct OrderWant {
  // The starts followed by the stops, each entry written as "start:name" or "stop:name".
  std::vector<std::string> Journal;
  std::vector<std::string> Attempted;
};

// For the server the journal is the registration order and then its mirror image. For the agent it
// is the fixed order and its mirror, six services instead of seven, since "extra" is neither
// started nor stopped.
TEST(Manager, StartsInOrderAndStopsInReverse) {
  const Row<OrderWant> rows[] = {
      {"server: registration order, every service", ServerOptions(),
       {{"start:tunnel", "start:exec", "start:operations", "start:plugin", "start:acme-dns", "start:management",
         "start:extra", "stop:extra", "stop:management", "stop:acme-dns", "stop:plugin", "stop:operations",
         "stop:exec", "stop:tunnel"},
        {"tunnel", "exec", "operations", "plugin", "acme-dns", "management", "extra"}}},
      {"agent: the fixed order whatever the registration order; a name outside it is left alone", AgentOptions(),
       {{"start:operations", "start:management", "start:acme-dns", "start:exec", "start:plugin", "start:tunnel",
         "stop:tunnel", "stop:plugin", "stop:exec", "stop:acme-dns", "stop:management", "stop:operations"},
        {"operations", "management", "acme-dns", "exec", "plugin", "tunnel"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Role);
    Manager manager(platform::log::Logger(), row.Options);
    Seven seven(manager);
    ASSERT_TRUE(RunCoroutine(manager.StartAll(Background())));
    ASSERT_TRUE(RunCoroutine(manager.StopAll(Background())));
    EXPECT_EQ(seven.Journal, row.Want.Journal);
    // Read after StopAll, which does not clear the attempts; only StartAll does.
    EXPECT_EQ(manager.Attempted(), row.Want.Attempted);
    // Names ignores the start order, so both roles list all seven, "extra" included.
    EXPECT_EQ(manager.Names(), (std::vector<std::string>{"tunnel", "exec", "operations", "plugin", "acme-dns",
                                                         "management", "extra"}));
  }
}

struct FailedStartWant {
  std::string Message;
  std::vector<std::string> AfterStart;  // the journal once StartAll returned
  std::vector<std::string> Attempted;
  std::vector<std::string> StoppedLater;  // what StopStarted then stops
};

// "acme-dns" is fifth in the server's order, so four services have started before it and are
// rolled back. In the agent's order it is third, and those three names stay attempted until
// StopStarted.
TEST(Manager, AFailedStartEndsTheWalkAndLeavesWhatTheOptionsSay) {
  const Row<FailedStartWant> rows[] = {
      {"server: what started before it is stopped, last first", ServerOptions(),
       {"failed to start acme-dns: address in use",
        {"start:tunnel", "start:exec", "start:operations", "start:plugin", "start:acme-dns", "stop:plugin",
         "stop:operations", "stop:exec", "stop:tunnel"},
        {},
        {}}},
      {"agent: everything stays for StopStarted, the failed one included", AgentOptions(),
       {"failed to start acme-dns service: address in use",
        {"start:operations", "start:management", "start:acme-dns"},
        {"operations", "management", "acme-dns"},
        {"stop:acme-dns", "stop:management", "stop:operations"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Role);
    auto writer = std::make_shared<CaptureWriter>();
    Manager manager(platform::log::Logger(writer), row.Options);
    Seven seven(manager);
    seven["acme-dns"].StartError = Error("address in use");
    // In the server's rollback "plugin" is the first to be stopped, so its error shows that the
    // rollback goes on past a failed stop. The agent never reaches "plugin", and the error has no
    // effect there.
    seven["plugin"].StopError = Error("still loading");
    Status started = RunCoroutine(manager.StartAll(Background()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), row.Want.Message);
    // The role's prefix wraps the service's error, and the original must still be found inside.
    EXPECT_TRUE(started.error().Is(seven["acme-dns"].StartError));
    EXPECT_EQ(seven.Journal, row.Want.AfterStart);
    EXPECT_EQ(manager.Attempted(), row.Want.Attempted);

    std::vector<std::string> logged;
    for (auto& r : writer->TextRecords()) {
      // The log also holds a line for each registration and start; only the two failure messages
      // matter here.
      if (r["message"] == "failed to start service" || r["message"] == "error stopping service during rollback")
        logged.push_back(r["message"] + " " + r["service"] + ": " + r["error"]);
    }
    std::vector<std::string> want_logged = {"failed to start service acme-dns: address in use"};
    if (row.Options.RollBackFailedStart)
      want_logged.push_back("error stopping service during rollback plugin: still loading");
    EXPECT_EQ(logged, want_logged);

    // Emptied so that the next comparison sees the stops made by StopStarted alone.
    seven.Journal.clear();
    // Succeeds for both roles: the server has no attempts left after its rollback, and the agent's
    // three attempted services stop without error.
    ASSERT_TRUE(RunCoroutine(manager.StopStarted(Background())));
    EXPECT_EQ(seven.Journal, row.Want.StoppedLater);
  }
}

struct StopFailureWant {
  std::string Message;
  // How many services were asked to stop, taken from the length of the journal.
  size_t Stops;
};

// Nothing is started first, because StopAll asks every service in the walk whether or not it was
// attempted. "tunnel" is registered first, so the server stops it last and its error comes second.
// The agent starts it last, so there it stops first and its error leads.
TEST(Manager, StopFailuresAreJoinedInStopOrderAndTheWalkGoesOn) {
  const Row<StopFailureWant> rows[] = {
      {"server", ServerOptions(), {"exec: child alive\ntunnel: tunnels stuck", 7}},
      {"agent", AgentOptions(),
       {"failed to stop tunnel service: tunnels stuck\nfailed to stop exec service: child alive", 6}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Role);
    Manager manager(platform::log::Logger(), row.Options);
    Seven seven(manager);
    seven["tunnel"].StopError = Error("tunnels stuck");
    seven["exec"].StopError = Error("child alive");
    Status stopped = RunCoroutine(manager.StopAll(Background()));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), row.Want.Message);
    EXPECT_TRUE(stopped.error().Is(seven["exec"].StopError));
    EXPECT_TRUE(stopped.error().Is(seven["tunnel"].StopError));
    EXPECT_EQ(seven.Journal.size(), row.Want.Stops);
  }
}

struct BudgetCase {
  const char* Name;
  // Whether "exec" is given its 22 s budget; no other service ever has one here.
  bool Budgets;
  // Absent means the caller's context has no deadline.
  std::optional<Duration> CallerTimeout;
  // The bound exec's Stop must see: absent for none, else its remaining time lies in
  // (bound - 1 s, bound].
  std::optional<Duration> ExecBound;
  // The same for tunnel, which has no budget of its own.
  std::optional<Duration> TunnelBound;
};

// The remaining time is measured inside Stop, a little after the deadline was set, so it falls
// just short of the bound. For a bound of 22 s, anything above 21 s and up to 22 s passes.
void ExpectBound(const char* who, std::optional<Duration> seen, std::optional<Duration> bound) {
  SCOPED_TRACE(who);
  if (!bound) {
    EXPECT_FALSE(seen.has_value());
    return;
  }
  // An ASSERT, because the lines after it read the optional and must not run when it is empty.
  ASSERT_TRUE(seen.has_value());
  EXPECT_LE(*seen, *bound);
  EXPECT_GT(*seen, *bound - Second);
}

// Takes its arguments by value, so the coroutine frame owns them for as long as it runs.
asio::awaitable<void> StopWithBudgets(Options options, BudgetCase c) {
  if (c.Budgets) options.StopBudgets = {{"exec", 22 * Second}};
  Manager manager(platform::log::Logger(), options);
  Seven seven(manager);
  Context ctx = Background();
  // Does nothing by default, so the call after StopAll needs no check for whether a time-out was
  // set.
  CancelFunc release = [] {};
  if (c.CallerTimeout) std::tie(ctx, release) = WithTimeout(Background(), *c.CallerTimeout);
  Status stopped = co_await manager.StopAll(ctx);
  release();
  // The plain ASSERT macros use a return statement, which a coroutine may not contain, hence the
  // coroutine form.
  BRINMOR_CO_ASSERT_OK(stopped);
  ExpectBound("exec", seven["exec"].StopRemaining, c.ExecBound);
  ExpectBound("tunnel", seven["tunnel"].StopRemaining, c.TunnelBound);
}

// The effective bound is the smaller of budget and caller deadline. With 22 s and 2 s "exec" sees
// 2 s; with 22 s and 60 s it sees 22 s, while "tunnel", having no budget, keeps the full 60 s.
TEST(Manager, StopBudgetsBoundEachStopWithinTheCallersDeadline) {
  const BudgetCase cases[] = {
      {"no budgets: the caller's context unchanged", false, std::nullopt, std::nullopt, std::nullopt},
      {"no budgets keep the caller's deadline", false, 3 * Second, 3 * Second, 3 * Second},
      {"exec gets at most its 22 s", true, std::nullopt, 22 * Second, std::nullopt},
      {"an earlier caller deadline wins", true, 2 * Second, 2 * Second, 2 * Second},
      {"a later caller deadline does not stretch the budget", true, 60 * Second, 22 * Second, 60 * Second},
  };
  for (const auto& [role, options] : Roles()) {
    SCOPED_TRACE(role);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      RunCoroutine(StopWithBudgets(options, c));
    }
  }
}

TEST(Manager, AServiceThatOverrunsItsBudgetGetsADeadlineErrorAndTheOthersStop) {
  const Row<StopFailureWant> rows[] = {
      {"server", ServerOptions(), {"tunnel: context deadline exceeded", 7}},
      {"agent", AgentOptions(), {"failed to stop tunnel service: context deadline exceeded", 6}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Role);
    Options options = row.Options;
    // The caller sets no deadline in this test, so the budget is the only thing that can end the
    // hanging Stop.
    options.StopBudgets = {{"tunnel", 20 * Millisecond}};
    Manager manager(platform::log::Logger(), options);
    Seven seven(manager);
    seven["tunnel"].HangInStop = true;
    Status stopped = RunCoroutine(manager.StopAll(Background()));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), row.Want.Message);
    // The overrunning service is counted as well. For the agent it is the first to stop, so a full
    // count proves that the other five were still asked after it.
    EXPECT_EQ(seven.Journal.size(), row.Want.Stops);
  }
}

struct HealthWant {
  // In alphabetical order, because the names are read from a map; the messages in Health follow
  // the walk instead.
  std::vector<std::string> Unhealthy;
  std::string Health;
  std::string Live;
  int ExtraChecks;
};

// Three services fail readiness and two others fail liveness, so a mix-up of the two checks would
// show in the messages. For the server, "tunnel" leads the health text since it was registered
// first, yet comes last among the sorted names.
TEST(Manager, HealthAndLivenessNameTheFailingServicesInOrder) {
  const Row<HealthWant> rows[] = {
      {"server", ServerOptions(),
       {{"extra", "operations", "tunnel"},
        "tunnel: 2 tunnels failed\noperations: not serving\nextra: outside the order",
        "exec: boom\nmanagement: boom",
        1}},
      {"agent: a name outside the order is never asked", AgentOptions(),
       {{"operations", "tunnel"},
        "operations service: not serving\ntunnel service: 2 tunnels failed",
        "management service: boom\nexec service: boom",
        0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Role);
    Manager manager(platform::log::Logger(), row.Options);
    Seven seven(manager);
    EXPECT_TRUE(RunCoroutine(manager.Unhealthy(Background())).empty());
    EXPECT_TRUE(RunCoroutine(manager.Health(Background())));
    EXPECT_TRUE(RunCoroutine(manager.LiveCheck(Background())));

    seven["tunnel"].health_error = Error("2 tunnels failed");
    seven["operations"].health_error = Error("not serving");
    seven["extra"].health_error = Error("outside the order");
    seven.Full("exec").live_error = Error(ErrServiceBroke);
    seven.Full("management").live_error = Error(ErrServiceBroke);
    // The passing checks above have already counted, so the counter starts again before the one
    // call being measured.
    seven["extra"].health_checks = 0;
    std::map<std::string, Error> unhealthy = RunCoroutine(manager.Unhealthy(Background()));
    std::vector<std::string> names;
    for (const auto& [name, err] : unhealthy) names.push_back(name);
    EXPECT_EQ(names, row.Want.Unhealthy);
    EXPECT_EQ(unhealthy.at("tunnel").Message(), "2 tunnels failed");
    // Must stay ahead of the Health call below, which would ask "extra" once more for the server.
    EXPECT_EQ(seven["extra"].health_checks, row.Want.ExtraChecks);
    Status health = RunCoroutine(manager.Health(Background()));
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().Message(), row.Want.Health);
    EXPECT_TRUE(health.error().Is(seven["operations"].health_error));
    Status live = RunCoroutine(manager.LiveCheck(Background()));
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().Message(), row.Want.Live);
    // The sentinel has to survive both the role's prefix and the joining with a second error.
    EXPECT_TRUE(live.error().Is(ErrServiceBroke));
  }
}

// All seven services are healthy, so the one entry can come only from the draining flag. It is
// named "server" for the agent too, because the name is a constant and not an option.
TEST(Manager, DrainingFailsReadinessButNotLiveness) {
  for (const auto& [role, options] : Roles()) {
    SCOPED_TRACE(role);
    Manager manager(platform::log::Logger(), options);
    Seven seven(manager);
    EXPECT_TRUE(RunCoroutine(manager.Unhealthy(Background())).empty());
    manager.SetDraining();
    std::map<std::string, Error> unready = RunCoroutine(manager.Unhealthy(Background()));
    ASSERT_EQ(unready.size(), 1u);
    ASSERT_TRUE(unready.count("server"));
    EXPECT_TRUE(unready.at("server").Is(ErrShuttingDown));
    Status health = RunCoroutine(manager.Health(Background()));
    ASSERT_FALSE(health);
    EXPECT_TRUE(health.error().Is(ErrShuttingDown));
    EXPECT_TRUE(RunCoroutine(manager.LiveCheck(Background())));
  }
}

struct FailureWant {
  std::string First;
  std::string WithoutCause;
};

// "extra" reports first and wins for the server. The agent does not watch it, so the report from
// "management" is the first to arrive there.
TEST(Manager, FailuresYieldTheFirstOfTheWatchedServicesAndDropTheRest) {
  const Row<FailureWant> rows[] = {
      {"server: every service is watched", ServerOptions(),
       {"extra: outside the order", "tunnel: service failed without a cause"}},
      {"agent: a name outside the order is never watched", AgentOptions(),
       {"management service failed: listener closed: boom",
        "tunnel service failed: service failed without a cause"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Role);
    Manager manager(platform::log::Logger(), row.Options);
    Seven seven(manager);
    auto [ctx, cancel] = WithCancel(Background());
    std::shared_ptr<FailureSignal> failures = manager.Failures(ctx);
    EXPECT_FALSE(failures->Failure());
    seven.Full("extra").failure->Report(Error("outside the order"));
    // Wrapped once by the service and again by the manager, which gives the agent "management
    // service failed: listener closed: boom".
    seven.Full("management").failure->Report(Errorf("listener closed: %w", Error(ErrServiceBroke)));
    seven.Full("operations").failure->Report(Error("second"));
    // The failure is already in, so this checks that Wait also ends when it is called after the
    // report.
    ASSERT_TRUE(RunCoroutine(failures->Wait(Background())));
    std::optional<Error> first = failures->Failure();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Message(), row.Want.First);
    seven.Full("exec").failure->Report(Error("third"));
    EXPECT_EQ(failures->Failure()->Message(), row.Want.First) << "a later failure replaced the first";
    cancel();

    // A failure without a cause still counts.
    Manager other(platform::log::Logger(), row.Options);
    Seven fresh_seven(other);
    std::shared_ptr<FailureSignal> fresh = other.Failures(Background());
    // An empty error: the optional must be filled all the same, and the error inside must no
    // longer be empty, since the manager puts its sentinel in.
    fresh_seven.Full("tunnel").failure->Report(Error{});
    std::optional<Error> bare = fresh->Failure();
    ASSERT_TRUE(bare);
    EXPECT_TRUE(*bare);
    EXPECT_EQ(bare->Message(), row.Want.WithoutCause);
  }
}

// The callback stays registered after the cancel, so the report does reach it; it then sees the
// ended context and forwards nothing.
TEST(Manager, FailuresWatchEndsWithItsContext) {
  for (const auto& [role, options] : Roles()) {
    SCOPED_TRACE(role);
    Manager manager(platform::log::Logger(), options);
    Seven seven(manager);
    auto [ctx, cancel] = WithCancel(Background());
    std::shared_ptr<FailureSignal> failures = manager.Failures(ctx);
    cancel();
    seven.Full("tunnel").failure->Report(Error(ErrServiceBroke));
    EXPECT_FALSE(failures->Failure());
  }
}

// The first wait should end at its first check, after about 100 ms, so the 5 s are only a ceiling.
// In the second, "exec" stays unready, and the error that comes back is that of the context, not
// that of the service.
TEST(Manager, WaitReadyEndsOnceEverythingIsReadyOrFailsAtItsTimeOut) {
  for (const auto& [role, options] : Roles()) {
    SCOPED_TRACE(role);
    Manager manager(platform::log::Logger(), options);
    Seven seven(manager);
    EXPECT_TRUE(RunCoroutine(manager.WaitReady(Background(), 5 * Second)));
    seven["exec"].health_error = Error(ErrServiceBroke);
    Status late = RunCoroutine(manager.WaitReady(Background(), 300 * Millisecond));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  }
}

struct RegisterWant {
  // Whether GetAs finds the second service under the shared name.
  bool Replaced;
  std::vector<std::string> Names;
  std::vector<std::string> Journal;
};

TEST(Manager, RegisteringANameAgainAndGetAs) {
  const Row<RegisterWant> rows[] = {
      {"server: both are kept, the first is found", ServerOptions(),
       {false, {"tunnel", "tunnel"}, {"start:tunnel", "start:tunnel"}}},
      {"agent: the second replaces the first", AgentOptions(), {true, {"tunnel"}, {"start:tunnel"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Role);
    Manager manager(platform::log::Logger(), row.Options);
    Journal journal;
    // The plain service goes in first, so asking for a FullService finds the name but fails the
    // cast, and the caller's own text comes back.
    auto plain = std::make_shared<PlainService>("tunnel", &journal);
    manager.Register(plain);
    Result<std::shared_ptr<FullService>> wrong =
        manager.GetAs<FullService>("tunnel", "service is not a tunnel service adapter");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), "service is not a tunnel service adapter");
    Result<std::shared_ptr<PlainService>> right = manager.GetAs<PlainService>("tunnel", "unused");
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(*right, plain);
    // With no service under the name, the error of Get is passed on and the caller's wrong-type
    // text is not used.
    Result<std::shared_ptr<PlainService>> missing = manager.GetAs<PlainService>("exec", "unused");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "service of type exec not found");

    auto full = std::make_shared<FullService>("tunnel", &journal);
    manager.Register(full);
    // The server still finds the plain service first, so the cast fails; the agent now holds only
    // the full one.
    EXPECT_EQ(manager.GetAs<FullService>("tunnel", "unused").has_value(), row.Want.Replaced);
    EXPECT_EQ(manager.Names(), row.Want.Names);
    ASSERT_TRUE(RunCoroutine(manager.StartAll(Background())));
    EXPECT_EQ(journal, row.Want.Journal);
    // The failure watch follows what is held.
    std::shared_ptr<FailureSignal> failures = manager.Failures(Background());
    // Seen for both roles: although the server's Get returns the plain service, the watch covers
    // every service in the walk, including the second one.
    full->failure->Report(Error(ErrServiceBroke));
    EXPECT_TRUE(failures->Failure().has_value());
  }
}

}  // namespace
}  // namespace brinmor::common::service
