/*
 * Checks the registry's ordering, error wrapping, stop budgets, health reports and failure
 * forwarding against fake services. Six registers one fake for each known kind plus an "extra"
 * kind that no walk visits, and the fakes write their calls to one shared Journal. Tests set an
 * error or a flag on a fake through by_kind, run a registry operation, and compare the journal or
 * the returned error. The BRINMOR_CO_ASSERT macros stand where a plain ASSERT cannot, because that
 * one uses return, which a coroutine does not allow.
 */
#include "agent/service_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using brinmor::testing::RunCoroutine;

// What the fakes did, in the order they did it: "start:<kind>", "stop:<kind>".
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller can compare it while services may still be
  // adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Succeeds at everything until a test sets one of its public fields. The registry holds the same
// object as the test, so a field set after registration still takes effect.
class FakeService : public agent::tunnels::Service {
 public:
  FakeService(std::string kind, std::shared_ptr<Journal> journal) : kind_(std::move(kind)), journal_(std::move(journal)) {}

  asio::awaitable<Status> Start(Context) override {
    // Written before the error is looked at, so a start that fails still shows up in the journal.
    journal_->Add("start:" + kind_);
    // A default-constructed Error counts as false and means no failure.
    if (start_error) co_return start_error;
    co_return Ok();
  }
  asio::awaitable<Status> Stop(Context ctx) override {
    journal_->Add("stop:" + kind_);
    // Records what the service was really given: the time left until the context's deadline, or
    // nothing if it has none.
    stop_remaining = ctx.Remaining();
    if (stuck_until_done) {
      // Waits until the context ends and passes on its error. A test that sets this flag must give
      // the service a deadline or a cancel, or the stop never returns.
      Error err = co_await WaitDone(ctx);
      co_return err;
    }
    if (stop_error) co_return stop_error;
    co_return Ok();
  }

  Error start_error;
  Error stop_error;
  bool stuck_until_done = false;
  std::optional<Duration> stop_remaining;

 private:
  std::string kind_;
  std::shared_ptr<Journal> journal_;
};

// The health interface is a second base beside the service one, so the registry can reach it only
// by a dynamic_cast from the service pointer.
class HealthyService : public FakeService, public agent::tunnels::HealthChecker {
 public:
  using FakeService::FakeService;
  asio::awaitable<Status> Health(Context) override {
    if (health_error) co_return health_error;
    co_return Ok();
  }
  Error health_error;
};

class FailingService : public HealthyService, public agent::tunnels::Failer {
 public:
  using HealthyService::HealthyService;
  // Hands out the queue that tests send into, so a TrySend on the field is what a forwarder
  // receives.
  common::pubsub::Chan<Error> Failed() override { return failed; }
  common::pubsub::Chan<Error> failed = common::pubsub::Chan<Error>::Make(1);
};

// One service of each of the six kinds (plugin reports no health, as the plug-in manager does).
struct Six {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Holds the same pointers as the registry, which lets a test change a fake or read from it after
  // the run.
  std::map<std::string, std::shared_ptr<FakeService>> by_kind;

  std::shared_ptr<FailingService> Failing(const std::string& kind) {
    // Gives null for "plugin", which is a plain FakeService, and throws for a kind that was not
    // registered.
    return std::dynamic_pointer_cast<FailingService>(by_kind.at(kind));
  }

  // Registered in an order unlike the start order, plus a kind that no walk knows.
  void RegisterAll(ServiceRegistry& registry) {
    for (std::string kind : {"tunnel", "exec", "operations", "plugin", "acme-dns", "management", "extra"}) {
      std::shared_ptr<FakeService> svc;
      // Without the health and failure interfaces, this kind makes the registry's walks pass over
      // a service that lacks them.
      if (kind == "plugin") svc = std::make_shared<FakeService>(kind, journal);
      else svc = std::make_shared<FailingService>(kind, journal);
      by_kind[kind] = svc;
      registry.Register(kind, svc);
    }
  }
};

BRINMOR_CO_TEST(ServiceRegistry, EmptyRegistryDoesNothingAndFailsNothing) {
  ServiceRegistry registry;
  Status started = co_await registry.StartAll(Background());
  EXPECT_TRUE(started.has_value());
  Status stopped = co_await registry.StopAll(Background());
  EXPECT_TRUE(stopped.has_value());
  Status stopped_started = co_await registry.StopStarted(Background());
  EXPECT_TRUE(stopped_started.has_value());
  Status health = co_await registry.Health(Background());
  EXPECT_TRUE(health.has_value());
  std::map<ServiceType, Error> unhealthy = co_await registry.Unhealthy(Background());
  EXPECT_THAT(unhealthy, IsEmpty());
  common::pubsub::Chan<Error> failures = co_await registry.Failures(Background());
  BRINMOR_CO_ASSERT(static_cast<bool>(failures));
  // The queue exists and is open but holds nothing: no services means no failures, not a closed
  // queue.
  EXPECT_FALSE(failures.TryReceive().has_value());
  EXPECT_FALSE(failures.Closed());
  Result<ServicePtr> missing = registry.Get("tunnel");
  BRINMOR_CO_ASSERT(!missing);
  EXPECT_EQ(missing.error().Message(), "service of type tunnel not found");
}

BRINMOR_CO_TEST(ServiceRegistry, StartsAndStopsInFixedOrderWhateverTheRegistrationOrder) {
  ServiceRegistry registry;
  Six six;
  six.RegisterAll(registry);
  Status started = co_await registry.StartAll(Background());
  BRINMOR_CO_ASSERT_OK(started);
  Status stopped = co_await registry.StopAll(Background());
  BRINMOR_CO_ASSERT_OK(stopped);
  // The "extra" service was registered as well, yet neither its start nor its stop appears.
  EXPECT_THAT(six.journal->Lines(),
              ElementsAre("start:operations", "start:management", "start:acme-dns", "start:exec", "start:plugin",
                          "start:tunnel", "stop:tunnel", "stop:plugin", "stop:exec", "stop:acme-dns",
                          "stop:management", "stop:operations"));
  EXPECT_THAT(registry.Attempted(),
              ElementsAre("operations", "management", "acme-dns", "exec", "plugin", "tunnel"));
}

BRINMOR_CO_TEST(ServiceRegistry, FailedStartEndsTheWalkAndStopStartedStopsTheAttemptedOnesIncludingTheFailedOne) {
  ServiceRegistry registry;
  Six six;
  six.RegisterAll(registry);
  // Third in start order, so two services are running when the start fails and three have not been
  // reached.
  six.by_kind["acme-dns"]->start_error = Error("address in use");
  Status started = co_await registry.StartAll(Background());
  BRINMOR_CO_ASSERT(!started);
  EXPECT_EQ(started.error().Message(), "failed to start acme-dns service: address in use");
  // Wrapping adds the prefix but keeps the cause, so callers can still test for the original
  // error.
  EXPECT_TRUE(started.error().Is(six.by_kind["acme-dns"]->start_error));
  Status stopped = co_await registry.StopStarted(Background());
  BRINMOR_CO_ASSERT_OK(stopped);
  // The kinds after acme-dns have no line at all: they were not started, and StopStarted leaves
  // them alone.
  EXPECT_THAT(six.journal->Lines(), ElementsAre("start:operations", "start:management", "start:acme-dns",
                                                "stop:acme-dns", "stop:management", "stop:operations"));
}

BRINMOR_CO_TEST(ServiceRegistry, StopFailuresAreJoinedInStopOrderAndTheWalkGoesOn) {
  ServiceRegistry registry;
  Six six;
  six.RegisterAll(registry);
  six.by_kind["tunnel"]->stop_error = Error("tunnels stuck");
  six.by_kind["exec"]->stop_error = Error("child alive");
  // Nothing was started here. StopAll asks every walked service to stop regardless of attempts,
  // unlike StopStarted.
  Status stopped = co_await registry.StopAll(Background());
  BRINMOR_CO_ASSERT(!stopped);
  // The tunnel error comes first because tunnel is stopped first; each failure takes its own line.
  EXPECT_EQ(stopped.error().Message(),
            "failed to stop tunnel service: tunnels stuck\nfailed to stop exec service: child alive");
  EXPECT_TRUE(stopped.error().Is(six.by_kind["exec"]->stop_error));
  EXPECT_THAT(six.journal->Lines(), ElementsAre("stop:tunnel", "stop:plugin", "stop:exec", "stop:acme-dns",
                                                "stop:management", "stop:operations"));
}

struct BudgetCase {
  const char* name;
  bool budgets;
  // The deadline the caller puts on the whole StopAll; absent means a context without one.
  std::optional<Duration> caller_timeout;
  // The bound exec's Stop must see: absent for none, else its remaining time lies in
  // (bound - 1 s, bound].
  std::optional<Duration> exec_bound;
};

// The case is taken by value, so the coroutine owns its copy for as long as it runs.
asio::awaitable<void> StopBudgetsBoundEachStop(BudgetCase c) {
  // The registry can be neither copied nor moved; this compiles because either branch builds the
  // object in place.
  ServiceRegistry registry = c.budgets ? ServiceRegistry(DefaultStopBudgets()) : ServiceRegistry();
  Six six;
  six.RegisterAll(registry);
  Context ctx = Background();
  // Does nothing by default, so it can be called below whether or not a timeout was set.
  CancelFunc release = [] {};
  if (c.caller_timeout) std::tie(ctx, release) = WithTimeout(Background(), *c.caller_timeout);
  Status stopped = co_await registry.StopAll(ctx);
  release();
  BRINMOR_CO_ASSERT_OK(stopped);
  // Exec stands for all the kinds here, as its 22 s differs from the other budgets and is the
  // longest.
  std::optional<Duration> seen = six.by_kind["exec"]->stop_remaining;
  if (!c.exec_bound) {
    EXPECT_FALSE(seen.has_value());
    co_return;
  }
  BRINMOR_CO_ASSERT(seen.has_value());
  EXPECT_LE(*seen, *c.exec_bound);
  // A little time passes between setting the deadline and reading it, so the value is slightly
  // under the bound: for 22 s, above 21 s and at most 22 s.
  EXPECT_GT(*seen, *c.exec_bound - Second);
  // A kind outside the table keeps the caller's context.
  EXPECT_EQ(six.by_kind["extra"]->stop_remaining, std::nullopt);
}

TEST(ServiceRegistry, StopBudgetsBoundEachStopWithinTheCallersDeadline) {
  const BudgetCase cases[] = {
      {"no budgets: the caller's context unchanged", false, std::nullopt, std::nullopt},
      {"no budgets keep the caller's deadline", false, 3 * Second, 3 * Second},
      {"exec gets at most 22 s", true, std::nullopt, 22 * Second},
      {"an earlier caller deadline wins", true, 2 * Second, 2 * Second},
      {"a later caller deadline does not stretch the budget", true, 60 * Second, 22 * Second},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since all the cases share the same assertions.
    SCOPED_TRACE(c.name);
    RunCoroutine(StopBudgetsBoundEachStop(c));
  }
}

BRINMOR_CO_TEST(ServiceRegistry, AServiceThatOverrunsItsBudgetGetsADeadlineErrorAndTheOthersStop) {
  // Only tunnel has a budget. The other kinds get the caller's context, which has no deadline, and
  // return at once.
  ServiceRegistry registry(StopBudgets{{"tunnel", 20 * Millisecond}});
  Six six;
  six.RegisterAll(registry);
  // Tunnel is stopped first, so the other five can run only if the registry moves on after the 20
  // ms are over.
  six.by_kind["tunnel"]->stuck_until_done = true;
  Status stopped = co_await registry.StopAll(Background());
  BRINMOR_CO_ASSERT(!stopped);
  EXPECT_EQ(stopped.error().Message(), "failed to stop tunnel service: context deadline exceeded");
  EXPECT_EQ(six.journal->Lines().size(), 6u);  // the others were still asked to stop
}

BRINMOR_CO_TEST(ServiceRegistry, HealthJoinsTheFailingKindsInStartOrder) {
  ServiceRegistry registry;
  Six six;
  six.RegisterAll(registry);
  std::map<ServiceType, Error> none = co_await registry.Unhealthy(Background());
  EXPECT_THAT(none, IsEmpty());
  Status healthy = co_await registry.Health(Background());
  EXPECT_TRUE(healthy.has_value());

  six.Failing("tunnel")->health_error = Error("2 tunnels failed");
  six.Failing("operations")->health_error = Error("not serving");
  six.Failing("extra")->health_error = Error("never asked");
  std::map<ServiceType, Error> unhealthy = co_await registry.Unhealthy(Background());
  // Three services were given an error but two are reported, because "extra" is not asked.
  BRINMOR_CO_ASSERT(unhealthy.size() == 2u);
  EXPECT_EQ(unhealthy.at("tunnel").Message(), "2 tunnels failed");
  EXPECT_EQ(unhealthy.at("operations").Message(), "not serving");
  Status health = co_await registry.Health(Background());
  BRINMOR_CO_ASSERT(!health);
  // Operations leads although tunnel's error was set first: the order comes from the start order,
  // not from the test.
  EXPECT_EQ(health.error().Message(), "operations service: not serving\ntunnel service: 2 tunnels failed");
}

BRINMOR_CO_TEST(ServiceRegistry, OnlyTheFirstRunTimeFailureReachesTheQueue) {
  ServiceRegistry registry;
  Six six;
  six.RegisterAll(registry);
  auto ex = co_await asio::this_coro::executor;
  auto [run, end_run] = WithCancel(Background());
  common::pubsub::Chan<Error> failures = co_await registry.Failures(run);
  // Two services fail before the run loop looks, management first; the extra kind is never
  // watched.
  Error cause("listener closed");
  BRINMOR_CO_ASSERT(six.Failing("management")->failed.TrySend(cause));
  BRINMOR_CO_ASSERT(six.Failing("extra")->failed.TrySend(Error("never watched")));
  // Each post gives the other coroutines on this executor a turn, so the forwarder can take the
  // failure without the test having to sleep.
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  // By now the shared slot is taken by management's failure, which is what makes this one the
  // second.
  BRINMOR_CO_ASSERT(six.Failing("operations")->failed.TrySend(Error("second")));
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  // An empty queue shows that the forwarder did receive the failure, so its absence further down
  // means it was dropped and not merely late.
  EXPECT_FALSE(six.Failing("operations")->failed.TryReceive().has_value()) << "the forwarder took the failure";
  std::optional<Error> first = failures.TryReceive();
  BRINMOR_CO_ASSERT(first.has_value());
  EXPECT_EQ(first->Message(), "management service failed: listener closed");
  EXPECT_TRUE(first->Is(cause));
  EXPECT_FALSE(failures.TryReceive().has_value()) << "the second failure was kept";
  // The failure still sits in its own queue, which proves that no forwarder was listening there.
  EXPECT_TRUE(six.Failing("extra")->failed.TryReceive().has_value()) << "an unknown kind was watched";
  // Forwarders for the services that never failed are still waiting; cancelling the run lets them
  // finish.
  end_run();
}

BRINMOR_CO_TEST(ServiceRegistry, ForwardersEndWithTheContextGivenToFailures) {
  ServiceRegistry registry;
  Six six;
  six.RegisterAll(registry);
  auto ex = co_await asio::this_coro::executor;
  auto [run, end_run] = WithCancel(Background());
  common::pubsub::Chan<Error> failures = co_await registry.Failures(run);
  end_run();
  // The forwarders need these turns to notice the cancel and leave before the next failure is
  // sent.
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  BRINMOR_CO_ASSERT(six.Failing("tunnel")->failed.TrySend(Error("after the run")));
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_FALSE(failures.TryReceive().has_value());
  // The service's queue still holds the failure. A forwarder that was still alive would have
  // emptied it.
  EXPECT_TRUE(six.Failing("tunnel")->failed.TryReceive().has_value()) << "a forwarder outlived its context";
}

TEST(ServiceRegistry, GetAsRefusesAnotherConcreteKind) {
  ServiceRegistry registry;
  auto journal = std::make_shared<Journal>();
  registry.Register("tunnel", std::make_shared<FakeService>("tunnel", journal));
  Result<std::shared_ptr<FailingService>> wrong =
      registry.GetAs<FailingService>("tunnel", "service is not a tunnel service adapter");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "service is not a tunnel service adapter");
  // The lookup matches, so the error text passed in is never used.
  Result<std::shared_ptr<FakeService>> right = registry.GetAs<FakeService>("tunnel", "unused");
  EXPECT_TRUE(right.has_value());
  registry.Register("tunnel", std::make_shared<FailingService>("tunnel", journal));
  EXPECT_TRUE(registry.GetAs<FailingService>("tunnel", "unused").has_value()) << "Register replaces";

  auto tunnels = registry.GetTunnelService();
  // A FailingService is a service but no ServiceAdapter, so the lookup finds it and the cast then
  // refuses it.
  ASSERT_FALSE(tunnels);
  EXPECT_EQ(tunnels.error().Message(), "service is not a tunnel service adapter");
  ServiceRegistry empty;
  auto missing = empty.GetTunnelService();
  ASSERT_FALSE(missing);
  // With nothing registered, the not-found error from Get comes back before any type check.
  EXPECT_EQ(missing.error().Message(), "service of type tunnel not found");
  // The adapter is only stored and compared by pointer here, so it needs nothing behind it.
  auto adapter = std::make_shared<agent::tunnels::ServiceAdapter>(nullptr);
  registry.Register("tunnel", adapter);
  auto found = registry.GetTunnelService();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, adapter);
}

}  // namespace
}  // namespace brinmor::agent
