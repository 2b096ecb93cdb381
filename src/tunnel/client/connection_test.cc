// The agent's multiplexer settings against a peer that opens streams as fast as it can and
// never reads them.

#include "tunnel/client/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/net/pipe.h"
#include "platform/yamux/session.h"
#include "platform/yamux/testing/flood.h"

namespace brinmor::tunnel::client {
namespace {

namespace pnet = platform::net;
namespace yamux = platform::yamux;

// The streams an agent's session holds at most: each may hold its window of unread bytes.
constexpr uint32_t kStreamCap = 1024;

// Takes every stream and holds it unread, as a server type whose target never answers does.
asio::awaitable<void> AcceptAndHold(yamux::Session* session, std::shared_ptr<std::vector<pnet::ConnPtr>> held) {
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) co_return;
    held->push_back(std::move(*s));
  }
}

// The reverse tunnel's session (the server opens its streams): beyond the cap, the new streams
// are reset and the session goes on.
BRINMOR_CO_TEST(SessionOptionsTest, AFloodOfStreamsIsCappedAndTheRestReset) {
  auto ex = co_await asio::this_coro::executor;
  auto [agent_end, server_end] = pnet::Pipe(ex, 4 << 20);
  auto agent = yamux::Server(agent_end, SessionOptions());
  BRINMOR_CO_ASSERT_OK(agent);
  auto held = std::make_shared<std::vector<pnet::ConnPtr>>();
  asio::co_spawn(ex, AcceptAndHold(agent->get(), held), asio::detached);
  const uint32_t streams = kStreamCap + 40;
  auto flood = co_await yamux::testing::Flood(server_end, {.FirstId = 1, .Streams = streams, .BytesEach = 4096});
  BRINMOR_CO_ASSERT_OK(flood);
  EXPECT_FALSE(flood->Ended);
  EXPECT_LE((*agent)->NumStreams(), kStreamCap);
  EXPECT_EQ((*agent)->NumStreams() + flood->Reset, streams) << "a stream neither held nor reset";
  EXPECT_FALSE((*agent)->IsClosed());
  (*agent)->Close();
}

}  // namespace
}  // namespace brinmor::tunnel::client
