#include "platform/net/pipe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;
using testing::ReadAll;
using testing::WriteText;

asio::awaitable<void> Answer(ConnPtr conn, std::string* request) {
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  *request = *got;
  auto st = co_await WriteText(conn, "answer");
  BRINMOR_CO_ASSERT_OK(st);
  conn->Close();
}

asio::awaitable<void> Ask(ConnPtr conn, std::string request, std::string* answer) {
  // More than the pipe holds: the write waits for the reader.
  auto st = co_await WriteText(conn, request);
  BRINMOR_CO_ASSERT_OK(st);
  st = co_await conn->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  *answer = *got;
  // The peer closed: writes are refused, reads keep ending.
  st = co_await conn->CloseWrite();
  auto late = co_await WriteText(conn, "x");
  EXPECT_TRUE(late.Err().Is(ErrClosed)) << late.Err().Message();
  uint8_t buf[4];
  auto n = co_await conn->Read(buf);
  EXPECT_TRUE(n.error().Is(ErrEOF));
}

asio::awaitable<void> HalfCloseExchange(std::string* request, std::string* answer) {
  auto [a, b] = Pipe(co_await asio::this_coro::executor, 1000);
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  co_await (Ask(a, big, answer) && Answer(b, request));
  EXPECT_EQ(a->LocalAddr(), (Addr{"pipe", "pipe"}));
}

TEST(PipeTest, HalfCloseAndBackPressure) {
  std::string request, answer;
  RunCoroutine(HalfCloseExchange(&request, &answer));
  ASSERT_EQ(request.size(), 5000u);
  for (size_t i = 0; i < request.size(); ++i) ASSERT_EQ(request[i], static_cast<char>('a' + i % 26));
  EXPECT_EQ(answer, "answer");
}

BRINMOR_CO_TEST(PipeTest, PeerCloseEndsReadsAndBreaksWrites) {
  auto [a, b] = Pipe(co_await asio::this_coro::executor, 4);
  auto st = co_await WriteText(a, "abc");
  BRINMOR_CO_ASSERT_OK(st);
  b->Close();
  st = co_await WriteText(a, "more");
  EXPECT_TRUE(st.Err().Is(ErrBrokenPipe)) << st.Err().Message();
  uint8_t buf[4];
  auto n = co_await a->Read(buf);
  EXPECT_TRUE(n.error().Is(ErrEOF));
  n = co_await b->Read(buf);
  EXPECT_TRUE(n.error().Is(ErrClosed));
  a->Close();
}

// Reads once and expects the error `want`; sets `reading`, when given, just before the read, so
// that a wait on it resumes once the read is pending.
asio::awaitable<void> ExpectRead(ConnPtr conn, const Sentinel* want, Event* reading = nullptr) {
  uint8_t buf[8];
  if (reading != nullptr) reading->Set();
  auto n = co_await conn->Read(buf);
  BRINMOR_CO_ASSERT(!n.has_value());
  EXPECT_TRUE(n.error().Is(*want)) << n.error().Message();
}

asio::awaitable<void> ExpectWrite(ConnPtr conn, std::string text, const Sentinel* want) {
  auto st = co_await WriteText(conn, text);
  BRINMOR_CO_ASSERT(!st.has_value());
  EXPECT_TRUE(st.error().Is(*want)) << st.error().Message();
}

asio::awaitable<void> SetReadDeadlineLater(ConnPtr conn, const Event* reading) {
  BRINMOR_CO_ASSERT_OK(co_await reading->Wait(Background()));
  conn->SetReadDeadline(Clock::now() + (20 * Millisecond).Chrono());
}

asio::awaitable<void> ReadData(ConnPtr conn, std::string* out) {
  uint8_t buf[8];
  auto n = co_await conn->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  *out = std::string(AsText(Bytes(buf, *n)));
}

// Once the reader has parked in its read (after `reading` is set), closes the pipe from a thread
// of its own.
asio::awaitable<void> CloseFromAnotherThread(ConnPtr conn, const Event* reading) {
  BRINMOR_CO_ASSERT_OK(co_await reading->Wait(Background()));
  std::thread closer([conn] { conn->Close(); });
  closer.join();
}

BRINMOR_CO_TEST(PipeTest, CloseFromAnotherThreadAndTaskStop) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = Pipe(ex);
  Event reading;
  co_await (ExpectRead(a, &ErrClosed, &reading) && CloseFromAnotherThread(a, &reading));
  co_await ExpectRead(b, &ErrEOF);

  // Stopping the task that reads ends the read, and leaves the pipe open.
  auto [c, d] = Pipe(ex);
  TaskGroup group(ex);
  Event task_reading;
  group.Spawn(ExpectRead(c, &brinmor::ErrCanceled, &task_reading));
  BRINMOR_CO_ASSERT_OK(co_await task_reading.Wait(Background()));  // resumes once the read is pending
  EXPECT_TRUE(co_await group.Stop(5 * Second));
  auto st = co_await WriteText(d, "ok");
  BRINMOR_CO_ASSERT_OK(st);
  std::string got;
  co_await ReadData(c, &got);
  EXPECT_EQ(got, "ok");
  b->Close();
}

BRINMOR_CO_TEST(PipeTest, Deadlines) {
  auto [a, b] = Pipe(co_await asio::this_coro::executor, 2);
  // A deadline set while a read waits ends it, and later reads fail at once.
  Event reading;
  co_await (ExpectRead(a, &ErrIOTimeout, &reading) && SetReadDeadlineLater(a, &reading));
  co_await ExpectRead(a, &ErrIOTimeout);
  // Lifted, the pipe works again.
  a->SetReadDeadline(std::nullopt);
  auto st = co_await WriteText(b, "hi");
  BRINMOR_CO_ASSERT_OK(st);
  std::string got;
  co_await ReadData(a, &got);
  EXPECT_EQ(got, "hi");
  // A write that waits for room ends at its deadline.
  b->SetWriteDeadline(Clock::now() + (20 * Millisecond).Chrono());
  co_await ExpectWrite(b, "abcdef", &ErrIOTimeout);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace brinmor::platform::net
