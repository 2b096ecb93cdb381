#pragma once

// Coroutine tests without a hand-written shell:
//
//   BRINMOR_CO_TEST(Suite, Name) { ...co_await ...; }
//   BRINMOR_CO_TEST_LIMIT(Suite, Name, 60 * Second) { ... }
//   BRINMOR_CO_TEST_F(Fixture, Name) { ...members of the fixture...; }
//   BRINMOR_CO_TEST_F_LIMIT(Fixture, Name, 60 * Second) { ... }
//
// Each registers the gtest test Suite.Name (or Fixture.Name) and runs the braces that follow as
// an `asio::awaitable<void>` through RunCoroutine: on a fresh io_context, failing instead of
// hanging once the limit (kRunLimit unless given) has passed. The body of a plain test is a
// named free coroutine; the body of a fixture test is a member coroutine of the test's class,
// so it sees the fixture's members, and the fixture outlives the run. A fixture derived from
// CoFixture also sets up and tears down on the test's loop.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "platform/base/duration.h"
#include "platform/base/testing/run.h"

namespace brinmor::testing {

// A fixture whose set-up and tear-down are coroutines on the test's own loop, where the fakes
// it starts must serve. The body runs only when CoSetUp recorded no failure; CoTearDown runs
// after it, also when the body left early.
class CoFixture : public ::testing::Test {
 public:
  asio::awaitable<void> CoRunBody(asio::awaitable<void> body) {
    co_await CoSetUp();
    if (!HasFailure()) co_await std::move(body);
    co_await CoTearDown();
  }

 protected:
  virtual asio::awaitable<void> CoSetUp() { co_return; }
  virtual asio::awaitable<void> CoTearDown() { co_return; }
};

namespace internal {

template <class Fixture>
asio::awaitable<void> RunFixtureBody(Fixture& fixture, asio::awaitable<void> body) {
  if constexpr (std::is_base_of_v<CoFixture, Fixture>) {
    co_await fixture.CoRunBody(std::move(body));
  } else {
    co_await std::move(body);
  }
}

}  // namespace internal
}  // namespace brinmor::testing

#define BRINMOR_CO_TEST_BODY_NAME_(suite, name) BrinmorCoTest_##suite##_##name##_Body
#define BRINMOR_CO_TEST_BASE_NAME_(suite, name) BrinmorCoTest_##suite##_##name##_Base

#define BRINMOR_CO_TEST_LIMIT(suite, name, limit)                                                \
  static ::boost::asio::awaitable<void> BRINMOR_CO_TEST_BODY_NAME_(suite, name)();               \
  TEST(suite, name) {                                                                            \
    ::brinmor::testing::RunCoroutine(BRINMOR_CO_TEST_BODY_NAME_(suite, name)(), (limit));        \
  }                                                                                              \
  static ::boost::asio::awaitable<void> BRINMOR_CO_TEST_BODY_NAME_(suite, name)()

#define BRINMOR_CO_TEST(suite, name) \
  BRINMOR_CO_TEST_LIMIT(suite, name, ::brinmor::testing::kRunLimit)

#define BRINMOR_CO_TEST_F_LIMIT(fixture, name, limit)                                            \
  class BRINMOR_CO_TEST_BASE_NAME_(fixture, name) : public fixture {                             \
   protected:                                                                                    \
    ::boost::asio::awaitable<void> CoTestBody();                                                 \
  };                                                                                             \
  GTEST_TEST_(fixture, name, BRINMOR_CO_TEST_BASE_NAME_(fixture, name),                          \
              ::testing::internal::GetTypeId<fixture>()) {                                       \
    ::brinmor::testing::RunCoroutine(                                                            \
        ::brinmor::testing::internal::RunFixtureBody(*this, CoTestBody()), (limit));             \
  }                                                                                              \
  ::boost::asio::awaitable<void> BRINMOR_CO_TEST_BASE_NAME_(fixture, name)::CoTestBody()

#define BRINMOR_CO_TEST_F(fixture, name) \
  BRINMOR_CO_TEST_F_LIMIT(fixture, name, ::brinmor::testing::kRunLimit)
