/*
 * Runs the service manager against scripted services and checks the order of its calls and the
 * errors it gives back. Tests add fakes through the fixture, set their failure flags and run the
 * manager's coroutines to completion one at a time. Starts and stops leave entries in one shared
 * journal, so a single comparison proves both which calls were made and in what order. Fatal
 * failures take another path: a test reports into a fake's own signal and reads what reaches the
 * signal the manager handed out.
 */
#include "server/tunnels/service_manager.h"

#include <gtest/gtest.h>

#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"

namespace brinmor::server::tunnels {
namespace {

using brinmor::testing::RunCoroutine;

// The cause returned by the fakes' failing calls: tests find it with Is, which must see through
// the manager's wrapping, or by its text in a message.
inline constexpr Sentinel ErrServiceBroke{"boom"};

// Records every call into a shared journal, and fails the calls it is told to.
class FakeService : public Service, public Failer, public Liveness {
 public:
  FakeService(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}

  asio::awaitable<Status> Health(Context) override {
    if (unhealthy) co_return std::unexpected(Error(ErrServiceBroke));
    co_return Status{};
  }
  std::string Name() const override { return name_; }
  asio::awaitable<Status> Start(Context) override {
    journal_->push_back("start " + name_);
    // The journal entry comes first, so a failed start is still recorded; the rollback test relies
    // on seeing "start c".
    if (fail_start) co_return std::unexpected(Error(ErrServiceBroke));
    co_return Status{};
  }
  asio::awaitable<Status> Stop(Context) override {
    journal_->push_back("stop " + name_);
    if (fail_stop) co_return std::unexpected(Error(ErrServiceBroke));
    co_return Status{};
  }
  std::shared_ptr<FailureSignal> Failed() override { return failure; }
  asio::awaitable<Status> Live(Context) override {
    if (dead) co_return std::unexpected(Error(ErrServiceBroke));
    co_return Status{};
  }

  bool fail_start = false, fail_stop = false, unhealthy = false, dead = false;
  std::shared_ptr<FailureSignal> failure = std::make_shared<FailureSignal>();

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeService> Add(std::string name) {
    auto s = std::make_shared<FakeService>(std::move(name), &journal);
    EXPECT_TRUE(manager.Register(s));
    return s;
  }

  // Declared before the manager, so it is destroyed after it: the registered services keep a raw
  // pointer to this vector.
  std::vector<std::string> journal;
  Manager manager{platform::log::Logger()};
};

TEST_F(ManagerTest, StartFailureRollsBackInReverse) {
  for (const char* n : {"a", "b", "c", "d", "e"}) Add(n)->fail_start = std::string(n) == "c";
  Status started = RunCoroutine(manager.StartAll(Background()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "failed to start c: boom");
  EXPECT_TRUE(started.error().Is(ErrServiceBroke));
  // c is not stopped because its start never succeeded, and d and e are not even started; only a
  // and b are undone, newest first.
  EXPECT_EQ(journal, (std::vector<std::string>{"start a", "start b", "start c", "stop b", "stop a"}));
}

TEST_F(ManagerTest, StopAllStopsEveryServiceAndJoinsErrorsInStopOrder) {
  Add("first")->fail_stop = true;
  Add("second");
  Add("third")->fail_stop = true;
  Status stopped = RunCoroutine(manager.StopAll(Background()));
  // third fails first, yet second and first are still asked to stop: one failure must not cut the
  // walk short.
  EXPECT_EQ(journal, (std::vector<std::string>{"stop third", "stop second", "stop first"}));
  ASSERT_FALSE(stopped);
  std::string text = stopped.error().Message();
  EXPECT_NE(text.find("third: boom"), std::string::npos) << text;
  EXPECT_NE(text.find("first: boom"), std::string::npos) << text;
  EXPECT_LT(text.find("third: boom"), text.find("first: boom")) << text;
  EXPECT_EQ(text.find("second"), std::string::npos) << text;
}

TEST_F(ManagerTest, DrainingFailsReadinessButNotLiveness) {
  Add("a");
  Add("b");
  EXPECT_TRUE(RunCoroutine(manager.HealthCheck(Background())).empty());
  manager.SetDraining();
  auto unready = RunCoroutine(manager.HealthCheck(Background()));
  ASSERT_EQ(unready.size(), 1u);
  ASSERT_TRUE(unready.count("server"));
  EXPECT_TRUE(unready["server"].Is(ErrShuttingDown));
  EXPECT_TRUE(RunCoroutine(manager.LiveCheck(Background())));
}

TEST_F(ManagerTest, HealthAndLivenessNameTheFailingServices) {
  Add("a")->unhealthy = true;
  Add("b")->dead = true;
  Add("c")->dead = true;
  auto unready = RunCoroutine(manager.HealthCheck(Background()));
  // b and c are dead but not unhealthy, so they must not appear here; a is the mirror case for the
  // liveness check below.
  ASSERT_EQ(unready.size(), 1u);
  EXPECT_TRUE(unready["a"].Is(ErrServiceBroke));
  Status live = RunCoroutine(manager.LiveCheck(Background()));
  ASSERT_FALSE(live);
  std::string text = live.error().Message();
  EXPECT_LT(text.find("b: boom"), text.find("c: boom")) << text;
}

TEST_F(ManagerTest, FailuresYieldsTheFirstAndDropsTheRest) {
  auto a = Add("a");
  auto b = Add("b");
  auto c = Add("c");
  auto [ctx, cancel] = WithCancel(Background());
  auto failures = manager.Failures(ctx);
  EXPECT_FALSE(failures->Failure());
  // b reports before a although a was registered first, so the order of reports decides. The
  // manager puts the service's name in front, which makes "disk: boom" into "b: disk: boom".
  b->failure->Report(Errorf("disk: %w", Error(ErrServiceBroke)));
  a->failure->Report(Error(ErrServiceBroke));
  ASSERT_TRUE(RunCoroutine(failures->Wait(Background())));
  auto got = failures->Failure();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message(), "b: disk: boom");
  EXPECT_TRUE(got->Is(ErrServiceBroke));
  c->failure->Report(Error(ErrServiceBroke));
  EXPECT_EQ(failures->Failure()->Message(), "b: disk: boom");
  cancel();
}

TEST_F(ManagerTest, FailuresWatchEndsWithItsContext) {
  auto a = Add("a");
  auto [ctx, cancel] = WithCancel(Background());
  auto failures = manager.Failures(ctx);
  cancel();
  a->failure->Report(Error(ErrServiceBroke));
  EXPECT_FALSE(failures->Failure());
}

TEST_F(ManagerTest, FailureWithoutCauseStillCounts) {
  auto a = Add("a");
  auto failures = manager.Failures(Background());
  a->failure->Report(Error{});
  auto got = failures->Failure();
  ASSERT_TRUE(got);
  // An empty Error would convert to false here; the manager has to put a real one with text in its
  // place.
  EXPECT_TRUE(*got);
  EXPECT_EQ(got->Message(), "a: service failed without a cause");
}

TEST_F(ManagerTest, EmptyManager) {
  EXPECT_TRUE(RunCoroutine(manager.StartAll(Background())));
  EXPECT_TRUE(RunCoroutine(manager.StopAll(Background())));
  EXPECT_TRUE(RunCoroutine(manager.HealthCheck(Background())).empty());
  EXPECT_FALSE(manager.Failures(Background())->Failure());
  EXPECT_TRUE(manager.Names().empty());
}

TEST_F(ManagerTest, WaitReady) {
  auto a = Add("a");
  Status ready = RunCoroutine(manager.WaitReady(Background(), 1 * Second));
  EXPECT_TRUE(ready);
  a->unhealthy = true;
  // 300 ms leaves room for a few of the 100 ms polls, and none can succeed, so the result is the
  // error of the expired time-out.
  Status late = RunCoroutine(manager.WaitReady(Background(), 300 * Millisecond));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
  EXPECT_EQ(manager.Names(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace brinmor::server::tunnels
