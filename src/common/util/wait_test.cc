/*
 * Runs the polling coroutines to their end with RunCoroutine and counts calls to see how often the
 * fetch or condition ran. The callbacks are plain functions, so each run passes through the
 * wrapping overloads as well as the loop beneath them. Tests that poll repeatedly wait a
 * millisecond between tries. The context tests wait an hour, so they finish quickly only if the
 * end of the context breaks the sleep.
 */
#include "common/util/wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/testing/run.h"

namespace brinmor::common::util {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;
using IntPtr = std::shared_ptr<int>;

TEST(WaitForReturnTest, GivesUpAfterTheTries) {
  struct Case {
    unsigned Tries;
    int WantCalls;
    std::string Want;
  };
  // Zero tries behave like one, in the number of calls and in the message.
  const Case cases[] = {
      {0, 1, "failed to get result: condition not met after 1 tries"},
      {1, 1, "failed to get result: condition not met after 1 tries"},
      {3, 3, "failed to get result: condition not met after 3 tries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tries);
    int calls = 0;
    std::function<Result<IntPtr>()> fetch = [&calls]() -> Result<IntPtr> {
      ++calls;
      // A null pointer without an error still counts as "not yet", so the loop uses up its tries.
      return IntPtr();
    };
    Result<IntPtr> got = RunCoroutine(WaitForReturn<IntPtr>(Background(), Millisecond, c.Tries, fetch));
    EXPECT_EQ(calls, c.WantCalls);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

TEST(WaitForReturnTest, FetchErrorsOnlyCountAsNotYet) {
  int calls = 0;
  std::function<Result<IntPtr>()> fetch = [&calls]() -> Result<IntPtr> {
    ++calls;
    // Calls 1 and 2 fail and call 3 delivers, so two of the five tries stay unused.
    if (calls < 3) return Error("certificate not there yet");
    return std::make_shared<int>(42);
  };
  Result<IntPtr> got = RunCoroutine(WaitForReturn<IntPtr>(Background(), Millisecond, 5, fetch));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(**got, 42);
  EXPECT_EQ(calls, 3);

  calls = 0;
  std::function<Result<IntPtr>()> failing = [&calls]() -> Result<IntPtr> {
    ++calls;
    return Error("boom");
  };
  Result<IntPtr> failed = RunCoroutine(WaitForReturn<IntPtr>(Background(), Millisecond, 2, failing));
  ASSERT_FALSE(failed.has_value());
  // The text "boom" does not reach the caller: a fetch error becomes a plain false before the loop
  // sees it.
  EXPECT_EQ(failed.error().Message(), "failed to get result: condition not met after 2 tries");
  EXPECT_EQ(calls, 2);
}

TEST(WaitForReturnTest, OptionalResults) {
  int calls = 0;
  std::function<Result<std::optional<std::string>>()> fetch = [&calls]() -> Result<std::optional<std::string>> {
    // An empty optional is a successful fetch that tests false, so a second try follows.
    if (++calls == 1) return std::optional<std::string>();
    return std::optional<std::string>("ready");
  };
  auto got = RunCoroutine(WaitForReturn<std::optional<std::string>>(Background(), Millisecond, 2, fetch));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**got, "ready");
}

TEST(WaitForReturnTest, ContextEndingDuringTheWait) {
  int calls = 0;
  std::function<Result<IntPtr>()> fetch = [&calls]() -> Result<IntPtr> {
    ++calls;
    return IntPtr();
  };
  auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
  Result<IntPtr> got = RunCoroutine(WaitForReturn<IntPtr>(ctx, Hour, 3, fetch));
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to get result: waiting canceled: context deadline exceeded");
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
  // The deadline of 50 ms falls in the first sleep, so no second fetch happens.
  EXPECT_EQ(calls, 1);

  // The loop evaluates once before it looks at the context, so fetch runs even though the context
  // has already ended; the error comes from the first sleep.
  auto [canceled, cancel_now] = WithCancel(Background());
  cancel_now();
  Result<IntPtr> early = RunCoroutine(WaitForReturn<IntPtr>(canceled, Hour, 3, fetch));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "failed to get result: waiting canceled: context canceled");
  EXPECT_TRUE(Is(early.error(), ErrCanceled));
}

TEST(WaitUntilTest, ConditionErrors) {
  struct Case {
    const char* Name;
    int FailOn;  // the evaluation that fails, 0 for none
    int DoneOn;  // the evaluation that answers done, 0 for none
    std::string Want;
    int WantCalls;
  };
  // All rows allow 4 tries. A failure in the first evaluation carries no try number because it
  // happens before the loop, and an answer of true on the fourth still counts as success.
  const Case cases[] = {
      {"fails at once", 1, 0, "condition failed with error: boom", 1},
      {"fails on the second try", 2, 0, "condition failed with error on try 2: boom", 2},
      {"fails on the third try", 3, 0, "condition failed with error on try 3: boom", 3},
      {"done at once", 0, 1, "", 1},
      {"done on the last try", 0, 4, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int calls = 0;
    std::function<Result<bool>()> condition = [&calls, &c]() -> Result<bool> {
      ++calls;
      if (calls == c.FailOn) return Error("boom");
      return calls == c.DoneOn;
    };
    Status got = RunCoroutine(internal::WaitUntil(Background(), Millisecond, 4, condition));
    EXPECT_EQ(calls, c.WantCalls);
    // Successful rows expect an empty message, which is what Err() gives when the status is fine.
    EXPECT_EQ(got.Err().Message(), c.Want);
  }
}

}  // namespace
}  // namespace brinmor::common::util
