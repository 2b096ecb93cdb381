/*
 * Runs the connection made by WithBuffered through the shared wrapper checks, with six bytes held
 * in front of the inner connection's own data.
 */
#include "platform/http/buffered_conn.h"

#include <gtest/gtest.h>

#include "platform/net/testing/wrapper_check.h"

namespace brinmor::platform::http::internal {
namespace BRINMOR_UNITY_ID {

TEST(BufferedConnTest, PassesOnGatheredWritesReadyReadsAndMoves) {
  net::testing::ExpectEachPassesOn({
      {.Name = "bytes taken over",
       .Wrap = [](net::ConnPtr c) { return WithBuffered(c, "early "); },
       .Held = "early "},
  });
}

}  // namespace
}  // namespace brinmor::platform::http::internal
