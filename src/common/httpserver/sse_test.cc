/*
 * Tests the buffered event writer first against in-memory fakes and then through a real HTTP
 * server and socket. The fakes write into logs the test also holds, and those tests use a delay of
 * an hour, so that only size, Flush or Close can push. In the socket tests the handler publishes
 * its writer, signals, and parks; the test then writes through that pointer and must release the
 * handler before stopping the server. The last test checks the stream's headers and the flush
 * support of a response writer without any connection.
 */
#include "common/httpserver/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/http/testing/server.h"
#include "platform/net/dial.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

namespace http = platform::http;
namespace net = platform::net;
using http::testing::ReadUntil;
using http::testing::Signal;
using http::testing::WriteText;
using ::testing::HasSubstr;

// An EventWriter that keeps what reaches it; writes fail with Fail once it is set.
class RecordingWriter final : public EventWriter {
 public:
  // Shared with the test, because the writer under test takes ownership of the RecordingWriter.
  // The test reads results and switches Fail on or off through its own pointer.
  struct Log {
    std::string Bytes;  // written so far
    int Writes = 0;
    int Flushes = 0;
    Error Fail;  // the error of every later write
  };
  explicit RecordingWriter(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  asio::awaitable<Status> Flush() override {
    ++log_->Flushes;
    co_return Ok();
  }
  asio::awaitable<Status> Write(net::Bytes data) override {
    // Counted before the Fail check, so refused writes count too, while Bytes grows only on
    // success.
    ++log_->Writes;
    if (log_->Fail) co_return log_->Fail;
    log_->Bytes.append(net::AsText(data));
    co_return Ok();
  }

 private:
  std::shared_ptr<Log> log_;
};

// A controller that records the deadlines it is given.
class RecordingController final : public ResponseController {
 public:
  explicit RecordingController(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  Status SetWriteDeadline(Duration timeout) override {
    // Kept as text in call order, so one comparison covers the values and that the set comes
    // before the clear.
    calls_->push_back("set " + timeout.String());
    return Ok();
  }
  Status ClearWriteDeadline() override {
    calls_->push_back("clear");
    return Ok();
  }

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

// The threshold is counted in whole bytes: 65,536 / 10 gives 6,553. With 6,553 bytes free the data
// stays buffered, and with 6,552 free it is pushed.
BRINMOR_CO_TEST(BufferedEventWriterTest, FlushesBeforeReturningOnlyWhenLessThanATenthIsFree) {
  auto ex = co_await asio::this_coro::executor;
  struct Case {
    const char* Name;
    size_t Size;  // written in one call into the default 65,536-byte buffer
    bool Pushed;  // flushed before Write returned
  };
  // The row called "full" still leaves one byte free, so no row covers a write as large as the
  // buffer or larger.
  const Case cases[] = {
      {"6,553 bytes free", 65536 - 6553, false},
      {"6,552 bytes free", 65536 - 6552, true},
      {"full", 65536 - 1, true},
      {"small", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto log = std::make_shared<RecordingWriter::Log>();
    // A delay of an hour: only the threshold can push.
    auto w = NewBufferedEventWriterWithDeadline(ex, std::make_unique<RecordingWriter>(log), nullptr, 0, Hour,
                                                Duration());
    std::string data(c.Size, 'x');
    Result<size_t> wrote = co_await w->Write(net::AsBytes(data));
    BRINMOR_CO_ASSERT_OK(wrote);
    EXPECT_EQ(*wrote, c.Size);
    // Checked before Close, which pushes the rest and would hide whether Write had pushed by
    // itself.
    EXPECT_EQ(log->Bytes.size(), c.Pushed ? c.Size : 0u);
    EXPECT_EQ(log->Flushes, c.Pushed ? 1 : 0);
    Status closed = co_await w->Close();
    EXPECT_TRUE(closed.has_value());
    EXPECT_EQ(log->Bytes, data);  // Close pushes what was left
  }
}

// Three separate writers: one closed, one that failed in an earlier Flush, and one that fails
// inside Write. Each case has its own error prefix or text, which callers can tell apart.
BRINMOR_CO_TEST(BufferedEventWriterTest, ClosedAndFailedWritersRefuseWrites) {
  auto ex = co_await asio::this_coro::executor;
  {
    auto log = std::make_shared<RecordingWriter::Log>();
    auto w = NewBufferedEventWriterWithDeadline(ex, std::make_unique<RecordingWriter>(log), nullptr, 0, Hour,
                                                Duration());
    Result<size_t> wrote = co_await w->Write(net::AsBytes(std::string("kept")));
    BRINMOR_CO_ASSERT_OK(wrote);
    EXPECT_TRUE((co_await w->Close()).has_value());
    EXPECT_EQ(log->Bytes, "kept");
    Result<size_t> late = co_await w->Write(net::AsBytes(std::string("late")));
    BRINMOR_CO_ASSERT(!late.has_value());
    EXPECT_EQ(late.error().Message(), "writer closed");
    // Taken after the first Close, so the comparison below covers the second one alone.
    int writes = log->Writes;
    EXPECT_TRUE((co_await w->Close()).has_value());
    EXPECT_EQ(log->Writes, writes);  // the second Close does nothing
    EXPECT_EQ(log->Bytes, "kept");
  }
  {
    auto log = std::make_shared<RecordingWriter::Log>();
    auto w = NewBufferedEventWriterWithDeadline(ex, std::make_unique<RecordingWriter>(log), nullptr, 0, Hour,
                                                Duration());
    log->Fail = Error("broken pipe");
    // Three bytes are only buffered, so this succeeds although the inner writer already fails; the
    // error shows up at the Flush.
    BRINMOR_CO_ASSERT_OK(co_await w->Write(net::AsBytes(std::string("one"))));
    co_await w->Flush();
    BRINMOR_CO_ASSERT(static_cast<bool>(w->Err()));
    EXPECT_EQ(w->Err().Message(), "broken pipe");
    log->Fail = Error();  // the connection would take bytes again: the failure stays
    // Two rounds show that a refusal leaves the stored error as it was: the prefix "writer failed:
    // " is not added a second time.
    for (int i = 0; i < 2; ++i) {
      Result<size_t> again = co_await w->Write(net::AsBytes(std::string("two")));
      BRINMOR_CO_ASSERT(!again.has_value());
      EXPECT_EQ(again.error().Message(), "writer failed: broken pipe");
      // The refusal wraps the stored error, so callers can still match the cause with Is.
      EXPECT_TRUE(again.error().Is(w->Err()));
    }
    // The buffered "one" is lost with the failed push, and neither "two" gets through.
    EXPECT_EQ(log->Bytes, "");
    EXPECT_TRUE((co_await w->Close()).has_value());
  }
  {
    // A write whose own push fails.
    auto log = std::make_shared<RecordingWriter::Log>();
    // With a buffer of 1,000 bytes the threshold is 100. The 950 bytes written below leave 50
    // free, so Write pushes before it returns and reports the failure itself.
    auto w = NewBufferedEventWriterWithDeadline(ex, std::make_unique<RecordingWriter>(log), nullptr, 1000, Hour,
                                                Duration());
    log->Fail = Error("reset");
    Result<size_t> wrote = co_await w->Write(net::AsBytes(std::string(950, 'x')));
    BRINMOR_CO_ASSERT(!wrote.has_value());
    EXPECT_EQ(wrote.error().Message(), "flush failed: reset");
    EXPECT_TRUE((co_await w->Close()).has_value());
  }
}

BRINMOR_CO_TEST(BufferedEventWriterTest, EachPushHasTheWriteTimeoutAsItsDeadline) {
  auto ex = co_await asio::this_coro::executor;
  struct Case {
    const char* Name;
    Duration Timeout;
    std::vector<std::string> Calls;  // what the controller was asked, for one push
  };
  // Zero selects the default and does not mean "no deadline". A negative timeout does: the
  // controller is then not called at all, not even to clear.
  const Case cases[] = {
      {"zero is 5 s", Duration(), {"set 5s", "clear"}},
      {"given", 250 * Millisecond, {"set 250ms", "clear"}},
      {"negative is none", -Nanosecond, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto log = std::make_shared<RecordingWriter::Log>();
    auto calls = std::make_shared<std::vector<std::string>>();
    auto w = NewBufferedEventWriterWithDeadline(ex, std::make_unique<RecordingWriter>(log),
                                                std::make_unique<RecordingController>(calls), 0, Hour, c.Timeout);
    BRINMOR_CO_ASSERT_OK(co_await w->Write(net::AsBytes(std::string("x"))));
    EXPECT_TRUE(calls->empty());  // buffering touches no deadline
    co_await w->Flush();
    // One push gives one set followed by one clear, so no deadline is left behind for what the
    // connection does next.
    EXPECT_EQ(*calls, c.Calls);
    EXPECT_EQ(log->Bytes, "x");
    EXPECT_TRUE((co_await w->Close()).has_value());
  }
}

// Serves an event stream with the writer; the test drives it through the pointers.
struct StreamHandler {
  // Shared pointers, because the struct is copied into the bound handler and again into its
  // coroutine; all copies must reach the same signals and the same writer slot.
  std::shared_ptr<Signal> Opened;
  // The handler is parked on this for the whole stream. Its writer lives only until the signal
  // comes.
  std::shared_ptr<Signal> Release;
  // Zero leaves the size to the writer, which then uses 65,536 bytes.
  int BufferSize = 0;
  // Zero does not turn the automatic push off: the small-write test leaves it at zero and still
  // expects its event within 3 s.
  Duration MaxDelay = {};
  Duration WriteTimeout = {};
  // Filled while the handler runs.
  std::shared_ptr<BufferedEventWriter*> Writer = std::make_shared<BufferedEventWriter*>(nullptr);
};

// Takes h by value, so the coroutine keeps its own pointers across every suspension. The slot is
// filled before Opened is notified and emptied before the writer is closed, so a pointer taken
// from it must not be used after Release.
asio::awaitable<void> ServeStream(StreamHandler h, http::ResponseWriter& w, http::Request& r) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = NewBufferedEventWriterWithDeadline(ex, NewEventWriter(w), NewResponseController(r), h.BufferSize,
                                                   h.MaxDelay, h.WriteTimeout);
  SetHeaders(w);
  w.WriteHeader(200);
  *h.Writer = writer.get();
  h.Opened->Notify();
  co_await h.Release->Wait();
  *h.Writer = nullptr;
  (void)co_await writer->Close();
}

// h's stream on a server of its own, and the client's connection that asked for it.
struct Stream {
  StreamHandler Handler;
  http::testing::Served Served;
  net::ConnPtr Conn;
};

// Serves h and asks for the stream; done once the handler holds its writer.
asio::awaitable<Result<Stream>> OpenStream(TaskGroup& tasks, StreamHandler h) {
  // The handler gets a copy of h. The h moved into the Stream at the end still shares its signals
  // and writer slot.
  BRINMOR_CO_TRY_ASSIGN(auto served,
                        http::testing::StartServer(tasks, http::MakeHandler(std::bind_front(&ServeStream, h))));
  BRINMOR_CO_TRY_ASSIGN(auto conn, co_await net::Dial(Background(), "tcp", served.Addr));
  BRINMOR_CO_TRY(co_await WriteText(conn, "GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without this wait the caller could find the writer slot still null.
  co_await h.Opened->Wait();
  co_return Stream{std::move(h), std::move(served), std::move(conn)};
}

// Lets the handler return, then ends the connection and the server.
asio::awaitable<void> CloseStream(Stream& s, TaskGroup& tasks) {
  // Comes first because the handler waits on nothing else: it would still be parked when the
  // server is stopped. Afterwards the writer is gone.
  s.Handler.Release->Notify();
  s.Conn->Close();
  co_await http::testing::Stop(s.Served, &tasks);
}

BRINMOR_CO_TEST(BufferedEventWriterTest, ASmallWriteReachesTheClientWithoutAFlush) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  StreamHandler h{std::make_shared<Signal>(ex), std::make_shared<Signal>(ex)};
  auto stream = co_await OpenStream(tasks, h);
  BRINMOR_CO_ASSERT_OK(stream);
  const net::ConnPtr& conn = stream->Conn;
  std::string event = "data: " + std::string(94, 'a') + "\n\n";  // 100 bytes
  // Far below the size that makes Write push, so the event is still buffered when this returns and
  // only the delay can send it.
  Result<size_t> wrote = co_await (*h.Writer)->Write(net::AsBytes(event));
  BRINMOR_CO_ASSERT_OK(wrote);
  // Nothing else is written or flushed: the automatic flush brings head and event.
  conn->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
  // The head precedes the event on the wire, so reading up to the event also collects the header
  // fields checked below.
  Result<std::string> got = co_await ReadUntil(conn, event);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_THAT(*got, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(*got, HasSubstr("Cache-Control: no-cache\r\n"));
  co_await CloseStream(*stream, tasks);
}

BRINMOR_CO_TEST_LIMIT(BufferedEventWriterTest, AStalledClientFailsTheFlushAtTheDeadline, 30 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // The zero size and delay keep the defaults; only the write timeout is shortened, so that the
  // stalled push fails soon.
  StreamHandler h{std::make_shared<Signal>(ex), std::make_shared<Signal>(ex), 0, Duration(), 200 * Millisecond};
  auto stream = co_await OpenStream(tasks, h);
  BRINMOR_CO_ASSERT_OK(stream);
  // The client reads nothing: once the socket buffers are full a push waits, until the deadline.
  BufferedEventWriter* w = *h.Writer;
  // 60,000 bytes leave 5,536 of the 65,536 free, less than the 6,553 threshold, so each Write
  // pushes and can itself meet the deadline.
  std::string chunk(60000, 'x');
  Error failed;
  // The bound of 2,000 writes, 120,000,000 bytes in all, ends the loop if no push ever fails; the
  // assertion after it then reports that.
  for (int i = 0; i < 2000 && !failed; ++i) {
    Result<size_t> wrote = co_await w->Write(net::AsBytes(chunk));
    if (!wrote) failed = wrote.error();
  }
  BRINMOR_CO_ASSERT(static_cast<bool>(failed));
  // Only the prefix is compared, since the rest is the text of the connection's own error.
  EXPECT_THAT(failed.Message(), ::testing::StartsWith("flush failed: "));
  BRINMOR_CO_ASSERT(static_cast<bool>(w->Err()));
  Result<size_t> after = co_await w->Write(net::AsBytes(std::string("x")));
  BRINMOR_CO_ASSERT(!after.has_value());
  EXPECT_THAT(after.error().Message(), ::testing::StartsWith("writer failed: "));
  co_await CloseStream(*stream, tasks);
}

// A writer that cannot push before the handler returns.
class NoFlushWriter final : public http::ResponseWriter, public FlushUnsupported {
 public:
  http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  asio::awaitable<Status> Write(net::Bytes data) override { return inner_.Write(data); }
  // Returns Ok although nothing is pushed, so the result of Flush cannot tell a caller that
  // streaming is impossible. SupportsFlush has to be asked instead.
  asio::awaitable<Status> Flush() override { co_return Ok(); }
  asio::awaitable<Result<net::ConnPtr>> Hijack() override { return inner_.Hijack(); }

 private:
  http::ResponseRecorder inner_;
};

// Nothing may be written here, so that the caller can still choose the status after setting the
// headers.
TEST(SSEHeadersTest, SetHeadersReplacesEarlierValuesAndWritesNothing) {
  http::ResponseRecorder w;
  w.Header().Set("Content-Type", "text/html");
  w.Header().Add("Cache-Control", "max-age=60");
  SetHeaders(w);
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_EQ(w.Body(), "");
  // Compares the whole list of values: a second value next to "text/html" would fail, which Get
  // alone might not show.
  EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(w.Header().Values("Cache-Control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(w.Header().Get("Connection"), "keep-alive");
  EXPECT_TRUE(SupportsFlush(w));
  NoFlushWriter n;
  EXPECT_FALSE(SupportsFlush(n));
}

}  // namespace
}  // namespace brinmor::common::httpserver
