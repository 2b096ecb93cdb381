#include "platform/base/testing/assert.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/base/testing/run.h"

namespace brinmor {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;

// Counts how often it is awaited, and fails or succeeds as told.
asio::awaitable<Status> Counted(int* awaited, bool ok) {
  ++*awaited;
  if (!ok) co_return Errorf("refused");
  co_return Ok();
}

// Asserts on one awaited result, then records that it went on past the check.
asio::awaitable<void> CheckOnce(int* awaited, bool ok, bool* went_on) {
  BRINMOR_CO_ASSERT_OK(co_await Counted(awaited, ok));
  *went_on = true;
}

TEST(CoAssertOkTest, AwaitsItsArgumentOnceAndLeavesOnlyOnFailure) {
  struct Row {
    bool Ok;
    bool WentOn;
  };
  for (const Row& row : {Row{true, true}, Row{false, false}}) {
    SCOPED_TRACE(row.Ok ? "success" : "failure");
    int awaited = 0;
    bool went_on = false;
    if (row.Ok) {
      testing::RunCoroutine(CheckOnce(&awaited, row.Ok, &went_on));
    } else {
      EXPECT_NONFATAL_FAILURE(testing::RunCoroutine(CheckOnce(&awaited, row.Ok, &went_on)), "refused");
    }
    EXPECT_EQ(awaited, 1);
    EXPECT_EQ(went_on, row.WentOn);
  }
}

}  // namespace
}  // namespace brinmor
