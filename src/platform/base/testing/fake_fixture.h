#pragma once

// A fixture with one loopback fake that serves on the test's loop for the whole test: started
// before the body, stopped after it, also when the body left early. For BRINMOR_CO_TEST_F:
//
//   using AccountClientTest = brinmor::testing::FakeFixture<test::fakes::AccountService>;
//   BRINMOR_CO_TEST_F(AccountClientTest, Answers) { test::fakes::AccountService& service = Fake(); ... }

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::testing {

// FakeT has `asio::awaitable<void> Stop()`, and `static Result<std::unique_ptr<FakeT>>
// Start(TaskGroup&)` unless the fixture overrides StartFake.
template <class FakeT>
class FakeFixture : public CoFixture {
 protected:
  // Starts the fake on `tasks`; a fixture overrides it to start the fake otherwise or to fill it.
  virtual Result<std::unique_ptr<FakeT>> StartFake(TaskGroup& tasks) {
    if constexpr (requires { FakeT::Start(tasks); }) {
      return FakeT::Start(tasks);
    } else {
      return Errorf("the fixture of a fake without Start(TaskGroup&) must override StartFake");
    }
  }

  ~FakeFixture() override {
    // A run that ran out of time has torn its loop down without CoTearDown: the fake and its
    // tasks still point into that loop, so they are left as they are rather than destroyed.
    if (tasks_) {
      (void)fake_.release();
      (void)tasks_.release();
    }
  }

  asio::awaitable<void> CoSetUp() override {
    tasks_ = std::make_unique<TaskGroup>(co_await asio::this_coro::executor);
    auto started = StartFake(*tasks_);
    BRINMOR_CO_ASSERT_OK(started);
    fake_ = std::move(*started);
  }

  asio::awaitable<void> CoTearDown() override {
    if (fake_) co_await fake_->Stop();
    EXPECT_TRUE(co_await tasks_->Stop(5 * Second)) << "the fake's tasks did not end";
    fake_.reset();
    tasks_.reset();
  }

  FakeT& Fake() const { return *fake_; }
  // The group the fake serves on, for the test's own tasks as well.
  TaskGroup& Tasks() const { return *tasks_; }

 private:
  std::unique_ptr<TaskGroup> tasks_;
  std::unique_ptr<FakeT> fake_;
};

}  // namespace brinmor::testing
