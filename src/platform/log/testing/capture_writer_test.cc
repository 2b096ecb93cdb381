#include "platform/log/testing/capture_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::platform::log::testing {
namespace BRINMOR_UNITY_ID {

// A wait that is to end with the context: long enough for a record written on the loop to
// arrive, short enough for the test.
Context Short() { return WithTimeout(Background(), 200 * Millisecond).first; }
using ::brinmor::testing::Bounded;

struct Waited {
  brinmor::Status Status = Error("still waiting");
  brinmor::Event Done;
};

asio::awaitable<void> WaitInTask(std::shared_ptr<CaptureWriter> writer, std::vector<std::string> messages,
                                 size_t count, std::shared_ptr<Waited> out) {
  out->Status = co_await writer->WaitFor(Bounded(), std::move(messages), count);
  out->Done.Set();
}

// Lets a task spawned on this loop run up to its first wait.
asio::awaitable<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

BRINMOR_CO_TEST(CaptureWriterTest, WaitForCountsTheHeldRecordsOfTheGivenMessages) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = std::make_shared<CaptureWriter>();
  Logger logger(writer);

  // Records held already count.
  logger.Info().Msg("accessLog");
  EXPECT_TRUE((co_await writer->WaitFor(Bounded(), "accessLog")).has_value());
  Status two = co_await writer->WaitFor(Short(), "accessLog", 2);
  BRINMOR_CO_ASSERT(!two.has_value());
  EXPECT_EQ(two.error().Message(), "context deadline exceeded");

  // A waiter wakes once records of either message add up to its count; others do not count.
  writer->Clear();
  auto waited = std::make_shared<Waited>();
  const std::vector<std::string> ends = {"accessLog", "socks connection failed"};
  asio::co_spawn(ex, WaitInTask(writer, ends, 2, waited), asio::detached);
  co_await Yield();
  logger.Info().Msg("accessLog");
  logger.Info().Msg("sessionClose");
  logger.Info().Msg("accessLog log");
  EXPECT_FALSE((co_await waited->Done.Wait(Short())).has_value());
  logger.Error().Msg("socks connection failed");
  BRINMOR_CO_ASSERT((co_await waited->Done.Wait(Bounded())).has_value());
  EXPECT_TRUE(waited->Status.has_value());

  // Clear forgets what was counted, for the waits that follow and for one in progress.
  writer->Clear();
  auto after_clear = std::make_shared<Waited>();
  asio::co_spawn(ex, WaitInTask(writer, {"accessLog"}, 2, after_clear), asio::detached);
  co_await Yield();
  logger.Info().Msg("accessLog");
  writer->Clear();
  logger.Info().Msg("accessLog");
  EXPECT_FALSE((co_await writer->WaitFor(Short(), "accessLog", 2)).has_value());
  EXPECT_FALSE((co_await after_clear->Done.Wait(Short())).has_value());
  logger.Info().Msg("accessLog");
  BRINMOR_CO_ASSERT((co_await after_clear->Done.Wait(Bounded())).has_value());
  EXPECT_TRUE(after_clear->Status.has_value());

  // A record that is not JSON has no message.
  (void)writer->Write("accessLog");
  EXPECT_EQ(writer->Lines().size(), 3u);  // two records and the text
  EXPECT_FALSE((co_await writer->WaitFor(Short(), "accessLog", 3)).has_value());
}

}  // namespace
}  // namespace brinmor::platform::log::testing
