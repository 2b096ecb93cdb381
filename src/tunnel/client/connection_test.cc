// The agent's multiplexer settings against a peer that opens streams as fast as it can and
// never reads them.

#include "tunnel/client/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/net/pipe.h"
#include "platform/yamux/session.h"
#include "platform/yamux/testing/flood.h"

namespace brinmor::tunnel::client {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
namespace yamux = platform::yamux;

// The streams an agent's session holds at most: each may hold its window of unread bytes.
constexpr uint32_t kStreamCap = 1024;

// The reverse tunnel's session (the server opens its streams): beyond the cap, the new streams
// are reset and the session goes on. The flood comes in rounds smaller than the accept backlog,
// so that the cap alone decides.
BRINMOR_CO_TEST(SessionOptionsTest, AFloodOfStreamsIsCappedAndTheRestReset) {
  auto ex = co_await asio::this_coro::executor;
  auto [agent_end, server_end] = pnet::Pipe(ex, 4 << 20);
  auto agent = yamux::Server(agent_end, SessionOptions());
  BRINMOR_CO_ASSERT_OK(agent);
  auto holder = yamux::testing::StreamHolder::Start(agent->get());
  const uint32_t streams = kStreamCap + 40;
  auto flood = co_await yamux::testing::FloodInRounds(
      server_end, {.FirstId = 1, .Streams = streams, .BytesEach = 4096}, 200, holder.get(), kStreamCap);
  BRINMOR_CO_ASSERT_OK(flood);
  EXPECT_FALSE(flood->Ended);
  EXPECT_EQ((*agent)->NumStreams(), kStreamCap);
  EXPECT_EQ(holder->Held(), kStreamCap);
  EXPECT_EQ(flood->Reset, streams - kStreamCap);
  EXPECT_EQ(flood->FirstResetId, 2 * kStreamCap + 1) << "the first stream beyond the cap";
  EXPECT_FALSE((*agent)->IsClosed());
  (*agent)->Close();
}

}  // namespace
}  // namespace brinmor::tunnel::client
