#include "platform/http/buffered_conn.h"

#include <gtest/gtest.h>

#include "platform/net/testing/wrapper_check.h"

namespace brinmor::platform::http::internal {
namespace {

TEST(BufferedConnTest, PassesOnGatheredWritesReadyReadsAndMoves) {
  net::testing::ExpectEachPassesOn({
      {.name = "bytes taken over",
       .wrap = [](net::ConnPtr c) { return WithBuffered(c, "early "); },
       .held = "early "},
  });
}

}  // namespace
}  // namespace brinmor::platform::http::internal
