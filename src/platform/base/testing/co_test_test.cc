#include "platform/base/testing/co_test.h"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/fake_fixture.h"
#include "platform/base/testing/run.h"

namespace brinmor {
namespace BRINMOR_UNITY_ID {

// How often the body of each plain test below has run, and the limit it saw.
struct Seen {
  int Runs = 0;
  Duration Limit;
};
Seen default_limit_body;
Seen given_limit_body;

// A plain test has no fixture to check after its run, so the process does: once every test
// has run, each of the two tests below that was selected must have run its body once, under
// its limit.
class PlainBodiesRan : public ::testing::Environment {
 public:
  void TearDown() override {
    Check("RunsItsBodyUnderTheDefaultLimit", default_limit_body, testing::kRunLimit);
    Check("RunsItsBodyUnderTheLimitItIsGiven", given_limit_body, 7 * Second);
  }

 private:
  static void Check(std::string_view name, const Seen& seen, Duration limit) {
    if (!Selected("CoTestTest", name)) return;
    EXPECT_EQ(seen.Runs, 1) << "CoTestTest." << name << " did not run its body once";
    EXPECT_EQ(seen.Limit.String(), limit.String()) << "CoTestTest." << name;
  }

  static bool Selected(std::string_view suite, std::string_view name) {
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const ::testing::TestSuite* s = unit->GetTestSuite(i);
      if (s->name() != suite) continue;
      for (int j = 0; j < s->total_test_count(); ++j) {
        const ::testing::TestInfo* t = s->GetTestInfo(j);
        if (t->name() == name) return t->should_run();
      }
    }
    return false;
  }
};

[[maybe_unused]] ::testing::Environment* const plain_bodies_ran =
    ::testing::AddGlobalTestEnvironment(new PlainBodiesRan);

BRINMOR_CO_TEST(CoTestTest, RunsItsBodyUnderTheDefaultLimit) {
  ++default_limit_body.Runs;
  default_limit_body.Limit = testing::CurrentRunLimit();
  co_return;
}

BRINMOR_CO_TEST_LIMIT(CoTestTest, RunsItsBodyUnderTheLimitItIsGiven, 7 * Second) {
  ++given_limit_body.Runs;
  given_limit_body.Limit = testing::CurrentRunLimit();
  co_return;
}

// The body of a fixture test is a member of the test: it sees the fixture, which checks after
// the run that the body has run under its limit.
class CoTestFixtureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(runs_, 1) << "the body did not run once";
    EXPECT_EQ(limit_.String(), want_limit_.String());
    EXPECT_TRUE(testing::CurrentRunLimit().IsZero()) << "the limit outlived its run";
  }

  int runs_ = 0;
  Duration limit_;
  Duration want_limit_ = testing::kRunLimit;
};

BRINMOR_CO_TEST_F(CoTestFixtureTest, RunsItsBodyOnTheFixtureUnderTheDefaultLimit) {
  ++runs_;
  limit_ = testing::CurrentRunLimit();
  co_return;
}

BRINMOR_CO_TEST_F_LIMIT(CoTestFixtureTest, RunsItsBodyOnTheFixtureUnderTheLimitItIsGiven, 7 * Second) {
  want_limit_ = 7 * Second;
  ++runs_;
  limit_ = testing::CurrentRunLimit();
  co_return;
}

// CoFixture: its set-up runs on the test's loop before the body, its tear-down after the body,
// also when the body leaves before its end.
class CoFixtureTest : public testing::CoFixture {
 protected:
  asio::awaitable<void> CoSetUp() override {
    ex_ = co_await asio::this_coro::executor;
    steps_.push_back("set-up");
  }
  asio::awaitable<void> CoTearDown() override {
    EXPECT_TRUE(ex_ == co_await asio::this_coro::executor) << "torn down on another loop";
    steps_.push_back("tear-down");
  }
  void TearDown() override { EXPECT_EQ(steps_, want_); }

  std::vector<std::string> steps_;
  std::vector<std::string> want_ = {"set-up", "body", "tear-down"};
  asio::any_io_executor ex_;
};

BRINMOR_CO_TEST_F(CoFixtureTest, SetsUpBeforeTheBodyAndTearsDownAfterIt) {
  EXPECT_TRUE(ex_ == co_await asio::this_coro::executor) << "set up on another loop";
  steps_.push_back("body");
}

BRINMOR_CO_TEST_F(CoFixtureTest, TearsDownAfterABodyThatLeftEarly) {
  steps_.push_back("body");
  if (!steps_.empty()) co_return;
  steps_.push_back("past the return");
}

// FakeFixture: the fake is started on the test's loop before the body and stopped after it.
struct CountingFake {
  static inline int Started = 0, Stopped = 0, Alive = 0;
  CountingFake() { ++Alive; }
  ~CountingFake() { --Alive; }
  static Result<std::unique_ptr<CountingFake>> Start(TaskGroup& tasks) {
    ++Started;
    auto fake = std::make_unique<CountingFake>();
    fake->Tasks = &tasks;
    return fake;
  }
  asio::awaitable<void> Stop() {
    ++Stopped;
    co_return;
  }
  TaskGroup* Tasks = nullptr;
  int Answers = 0;
};

class FakeFixtureTest : public testing::FakeFixture<CountingFake> {
 protected:
  FakeFixtureTest() { CountingFake::Started = CountingFake::Stopped = 0; }
  ~FakeFixtureTest() override { EXPECT_EQ(CountingFake::Alive, 0) << "the fake outlived its fixture"; }
  void TearDown() override {
    EXPECT_EQ(CountingFake::Started, 1);
    EXPECT_EQ(CountingFake::Stopped, 1);
  }
};

BRINMOR_CO_TEST_F(FakeFixtureTest, StartsTheFakeOnTheTestsTasksAndStopsItAfter) {
  EXPECT_EQ(CountingFake::Started, 1);
  EXPECT_EQ(CountingFake::Stopped, 0);
  EXPECT_EQ(Fake().Tasks, &Tasks());
  EXPECT_TRUE(Tasks().Executor() == co_await asio::this_coro::executor);
  co_return;
}

// A fixture may start its fake otherwise.
class FilledFakeFixtureTest : public FakeFixtureTest {
 protected:
  Result<std::unique_ptr<CountingFake>> StartFake(TaskGroup& tasks) override {
    BRINMOR_TRY_ASSIGN(auto fake, CountingFake::Start(tasks));
    fake->Answers = 3;
    return fake;
  }
};

BRINMOR_CO_TEST_F(FilledFakeFixtureTest, StartsTheFakeAsTheFixtureSays) {
  EXPECT_EQ(Fake().Answers, 3);
  co_return;
}

}  // namespace
}  // namespace brinmor
