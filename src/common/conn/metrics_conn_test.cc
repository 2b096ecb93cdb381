/*
 * Checks that byte counts and times stay right through the ways bytes can pass a counted
 * connection: plain reads and writes, gathered writes, ready reads, moves to another executor and
 * copies made in the kernel. Logging is checked by capturing the output as JSON and comparing the
 * records that a close leaves behind. Stubs stand in where a real connection can't easily be made
 * to misbehave, such as a failing close or failing keep-alive settings. Pipes and real sockets
 * cover the rest, including a listener that wraps what it accepts.
 */
#include "common/conn/metrics_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/conn/metrics_listener.h"
#include "common/conn/testing_internal.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/copy.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/tcp.h"
#include "platform/net/testing/socket_pair.h"
#include "platform/net/testing/wrapper_check.h"

namespace brinmor::common::conn::metrics {
namespace BRINMOR_UNITY_ID {

namespace log = platform::log;
using brinmor::testing::RunCoroutine;
using nlohmann::ordered_json;
using namespace asio::experimental::awaitable_operators;

// Parsing throws on a line that is not valid JSON, so malformed log output fails the test by
// itself. The ordered type keeps the fields as they were written, which Keys() relies on.
std::vector<ordered_json> Records(const platform::log::testing::CaptureWriter& w) {
  std::vector<ordered_json> out;
  for (const std::string& line : w.Lines()) out.push_back(ordered_json::parse(line));
  return out;
}

std::vector<std::string> Keys(const ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

BRINMOR_CO_TEST(MetricsConnTest, LoggerChainCountsAndLogsItsStatisticsOnce) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = platform::net::Pipe(ex);
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  DoneConnPtr conn = NewConnWithLogger(a, log::Logger(writer));

  // Four wrappers: closer, done-aware, metrics, done-aware, then the pipe end.
  auto* l1 = platform::net::TopLayer<DoneConn>(conn->Wrapped());
  // Each layer is looked up from the one above it, and each pointer must be checked before it is
  // used for the next step.
  BRINMOR_CO_ASSERT(l1 != nullptr);
  auto* l2 = platform::net::TopLayer<Conn>(l1->Wrapped());
  BRINMOR_CO_ASSERT(l2 != nullptr);
  auto* l3 = platform::net::TopLayer<DoneConn>(l2->Wrapped());
  BRINMOR_CO_ASSERT(l3 != nullptr);
  EXPECT_EQ(l3->Wrapped(), a);
  // Searching from the top must find the same metrics layer, since that is how the logging hook
  // gets at its statistics.
  EXPECT_EQ(platform::net::FindLayer<Conn>(conn), l2);

  BRINMOR_CO_ASSERT_OK(co_await conn->Write(platform::net::AsBytes("hello")));
  uint8_t buf[16];
  auto n = co_await b->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(*n, 5u);
  BRINMOR_CO_ASSERT_OK(co_await b->Write(platform::net::AsBytes("abc")));
  n = co_await conn->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  EXPECT_EQ(*n, 3u);
  // Directions are seen from conn: the 5 bytes of "hello" went out through it and the 3 of "abc"
  // came in.
  EXPECT_EQ(l2->BytesRead(), 3u);
  EXPECT_EQ(l2->BytesWritten(), 5u);
  // Traffic alone logs nothing; records appear only at the close.
  EXPECT_TRUE(writer->Lines().empty());

  // The hook closes the connection, so the close itself meets a closed connection.
  Status st = conn->CloseConn();
  BRINMOR_CO_ASSERT(!st.has_value());
  EXPECT_TRUE(st.error().Is(platform::net::ErrClosed));
  EXPECT_TRUE(IsBenignConnCloseError(st.error()));
  EXPECT_TRUE(conn->Closed());
  EXPECT_TRUE(conn->Done().Done());
  // The metrics layer passes on the context of the done-aware layer under it, so this shows that
  // the close went all the way down.
  EXPECT_TRUE(l2->Done().Done());
  n = co_await b->Read(buf);
  EXPECT_TRUE(!n.has_value() && n.error().Is(platform::net::ErrEOF));

  auto records = Records(*writer);
  // Two records and no error record: the hook's own close succeeded, and the ErrClosed that the
  // caller sees comes later, from the wrapper's close.
  BRINMOR_CO_ASSERT(records.size() == 2);
  const ordered_json& stats = records[0];
  // Comparing the list of keys fixes their order as well as their presence, with no extra field
  // allowed.
  EXPECT_EQ(Keys(stats), (std::vector<std::string>{"level", "localAddr", "remoteAddr", "bytesRead", "bytesWritten",
                                                   "startTime", "endTime", "duration", "message"}));
  EXPECT_EQ(stats["level"], "info");
  EXPECT_EQ(stats["message"], "connectionStats");
  EXPECT_EQ(stats["localAddr"], "pipe");
  EXPECT_EQ(stats["remoteAddr"], "pipe");
  EXPECT_EQ(stats["bytesRead"], 3);
  EXPECT_EQ(stats["bytesWritten"], 5);
  // The times in the record must match what the layer still reports after the close, so closing
  // has not moved them.
  EXPECT_EQ(stats["startTime"], log::FormatTime(l2->StartTime()));
  EXPECT_EQ(stats["endTime"], log::FormatTime(l2->EndTime()));
  EXPECT_TRUE(stats["duration"].is_number());
  EXPECT_EQ(records[1], (ordered_json{{"level", "trace"}, {"message", "connectionClosed"}}));

  // A second close runs no hook and logs nothing.
  Status again = conn->CloseConn();
  BRINMOR_CO_ASSERT(!again.has_value());
  EXPECT_TRUE(again.error().Is(platform::net::ErrClosed));
  EXPECT_EQ(writer->Lines().size(), 2u);
}

// A connection whose close fails.
class FailingCloseConn final : public platform::net::Conn, public StatusCloser {
 public:
  explicit FailingCloseConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes) override { co_return platform::net::ErrEOF; }
  asio::awaitable<Status> Write(platform::net::Bytes) override { co_return Ok(); }
  asio::awaitable<Status> CloseWrite() override { co_return Ok(); }
  // The error comes out through StatusCloser, the interface that the done-aware wrapper asks for
  // first. Close() below has no way to report it.
  Status CloseConn() override { return Error("close: input/output error"); }
  void Close() override {}
  platform::net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1000"}; }
  platform::net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2000"}; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

TEST(MetricsConnTest, CloseErrorIsLoggedAndTheHookCarriesOn) {
  asio::io_context ioc;
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  DoneConnPtr conn = NewConnWithLogger(std::make_shared<FailingCloseConn>(ioc.get_executor()), log::Logger(writer));
  (void)conn->CloseConn();
  auto records = Records(*writer);
  // One record more than for a successful close. The error climbs from the stub through the
  // done-aware and metrics layers to the hook, which logs it because it is not benign and then
  // goes on to the statistics.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (ordered_json{{"level", "error"}, {"error", "close: input/output error"}, {"message", "connectionCloseError"}}));
  EXPECT_EQ(records[1]["message"], "connectionStats");
  EXPECT_EQ(records[1]["localAddr"], "127.0.0.1:1000");
  EXPECT_EQ(records[1]["remoteAddr"], "127.0.0.1:2000");
  EXPECT_EQ(records[1]["bytesRead"], 0);
  EXPECT_EQ(records[2]["message"], "connectionClosed");
}

BRINMOR_CO_TEST(MetricsConnTest, TimesAndReset) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = platform::net::Pipe(ex);
  // One hour after the zero time point: different from "not set", yet far enough in the past that
  // any current time is later.
  const WallTime start = WallTime{} + std::chrono::hours(1);
  ConnPtr conn = NewConnWithStartTime(a, start);
  EXPECT_EQ(conn->StartTime(), start);
  EXPECT_EQ(conn->EndTime(), WallTime{});
  // Zero even though a start time is set, because no read or write has given an end time yet.
  EXPECT_EQ(conn->Duration(), Duration());

  // A read that fails with no bytes still moves the end time.
  b->Close();
  uint8_t buf[4];
  auto n = co_await conn->Read(buf);
  BRINMOR_CO_ASSERT(!n.has_value());
  EXPECT_TRUE(n.error().Is(platform::net::ErrEOF));
  EXPECT_EQ(conn->BytesRead(), 0u);
  // The given start is kept and only the end moves, so the duration runs from `start` and not from
  // the first read.
  EXPECT_GT(conn->EndTime(), start);
  EXPECT_EQ(conn->Duration(), Duration(conn->EndTime() - start));

  auto [c, d] = platform::net::Pipe(ex);
  ConnPtr counted = NewConn(c);
  BRINMOR_CO_ASSERT_OK(co_await counted->Write(platform::net::AsBytes("12345")));
  // buf holds four bytes, so this read takes at most four of the five. The 5 expected below comes
  // from the write and does not depend on what the peer has read.
  auto got = co_await d->Read(buf);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(counted->BytesWritten(), 5u);

  counted->ResetMetrics();
  EXPECT_EQ(counted->BytesRead(), 0u);
  EXPECT_EQ(counted->BytesWritten(), 0u);
  // The reset clears the start time too, so the time given at construction does not come back.
  EXPECT_EQ(counted->StartTime(), WallTime{});
  EXPECT_EQ(counted->EndTime(), WallTime{});
  EXPECT_EQ(counted->Duration(), Duration());

  // The first write after the reset sets both times to the same instant.
  BRINMOR_CO_ASSERT_OK(co_await counted->Write(platform::net::AsBytes("ab")));
  EXPECT_EQ(counted->BytesWritten(), 2u);
  EXPECT_NE(counted->StartTime(), WallTime{});
  // Exact equality is fair to ask for: one clock reading is used for both times.
  EXPECT_EQ(counted->StartTime(), counted->EndTime());
  EXPECT_EQ(counted->Duration(), Duration());
}

BRINMOR_CO_TEST(MetricsConnTest, KeepAliveOnTCPAndIgnoredElsewhere) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = platform::net::Pipe(ex);
  ConnPtr piped = NewConn(a);
  // A pipe has no TCP connection under it, so both settings succeed without doing anything.
  EXPECT_TRUE(piped->SetKeepAlive(true).has_value());
  EXPECT_TRUE(piped->SetKeepAlivePeriod(Minute).has_value());

  // Port 0 lets the system pick a free port; the dial below asks the listener which one it got.
  auto listener = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  auto dialed = co_await platform::net::Dial(Background(), "tcp", (*listener)->Address().Address);
  BRINMOR_CO_ASSERT_OK(dialed);
  ConnPtr tcp = NewConn(*dialed);
  // Turns off what NewConn() turned on, this time on a real socket.
  EXPECT_TRUE(tcp->SetKeepAlive(false).has_value());
  EXPECT_TRUE(tcp->SetKeepAlivePeriod(30 * Second).has_value());
  tcp->Close();
  (*listener)->Close();
}

// A TCP connection that records its keep-alive settings and fails them when asked to.
class RecordingTcpConn final : public platform::net::TcpConn {
 public:
  // An empty `fail` makes the settings succeed; any other error is returned by both of them.
  RecordingTcpConn(asio::any_io_executor ex, Error fail) : ex_(std::move(ex)), fail_(std::move(fail)) {}
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes) override { co_return platform::net::ErrEOF; }
  asio::awaitable<Status> Write(platform::net::Bytes) override { co_return Ok(); }
  asio::awaitable<Status> CloseWrite() override { co_return Ok(); }
  void Close() override {}
  platform::net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  platform::net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  asio::any_io_executor Executor() const override { return ex_; }
  Status SetKeepAlive(bool on) override {
    // Recorded before the result is returned, so failed calls are visible to the test as well.
    keepAlive.push_back(on);
    return fail_;  // none: success
  }
  Status SetKeepAlivePeriod(Duration period) override {
    periods.push_back(period);
    return fail_;  // none: success
  }
  Status SetNoDelay(bool) override { return Ok(); }

  std::vector<bool> keepAlive;
  std::vector<Duration> periods;

 private:
  asio::any_io_executor ex_;
  Error fail_;
};

TEST(MetricsConnTest, NewConnTurnsKeepAliveOnWithAnHourPeriod) {
  asio::io_context ioc;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "settings fail" : "settings succeed");
    const Error fail = failing ? Error("setsockopt: bad file descriptor") : Error();
    auto tcp = std::make_shared<RecordingTcpConn>(ioc.get_executor(), fail);
    // Failures of the settings do not keep the connection from being made.
    ConnPtr conn = NewConn(tcp);
    ASSERT_NE(conn, nullptr);
    // Compared as a whole list, so a second call or a call with false would fail too. The list
    // must be the same when the settings fail: the first failure does not stop the second call.
    EXPECT_EQ(tcp->keepAlive, std::vector<bool>{true});
    EXPECT_EQ(tcp->periods, std::vector<Duration>{Hour});
    // Asked directly, they act on the TCP connection and return its result.
    Status off = conn->SetKeepAlive(false);
    // Construction drops the error, but a direct call hands it back.
    EXPECT_EQ(off.has_value(), !failing);
    EXPECT_EQ(tcp->keepAlive, (std::vector<bool>{true, false}));
  }
}

BRINMOR_CO_TEST(MetricsListenerTest, CountsAndWrapsAcceptedConnections) {
  auto ex = co_await asio::this_coro::executor;
  auto inner = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(inner);
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  ListenerPtr listener = NewListenerWithLogger(*inner, log::Logger(writer));
  EXPECT_EQ(listener->Address(), (*inner)->Address());

  std::vector<platform::net::ConnPtr> clients;
  // Both clients connect before anything is accepted; the connections wait in the listen backlog
  // until the loop below takes them.
  for (int i = 0; i < 2; ++i) {
    auto client = co_await platform::net::Dial(Background(), "tcp", listener->Address().Address);
    BRINMOR_CO_ASSERT_OK(client);
    clients.push_back(*client);
  }
  std::vector<platform::net::ConnPtr> accepted;
  for (int i = 0; i < 2; ++i) {
    auto conn = co_await listener->Accept();
    BRINMOR_CO_ASSERT_OK(conn);
    accepted.push_back(*conn);
  }
  EXPECT_EQ(listener->AcceptedCount(), 2);

  // The top layer of an accepted connection is the done-aware closer, and the metrics layer lies
  // further down. The test needs both: one to close, one to read the counts.
  auto* done = platform::net::TopLayer<DoneConn>(accepted[0]);
  BRINMOR_CO_ASSERT(done != nullptr);
  Conn* m = platform::net::FindLayer<Conn>(accepted[0]);
  BRINMOR_CO_ASSERT(m != nullptr);
  BRINMOR_CO_ASSERT_OK(co_await clients[0]->Write(platform::net::AsBytes("ping")));
  uint8_t buf[8];
  auto n = co_await done->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  // Compared with *n and not with 4, since a stream read may return fewer bytes than were sent.
  EXPECT_EQ(m->BytesRead(), *n);
  (void)done->CloseConn();
  auto records = Records(*writer);
  // Only the first accepted connection has been closed, so only its two records are there.
  BRINMOR_CO_ASSERT(records.size() == 2);
  EXPECT_EQ(records[0]["message"], "connectionStats");
  // The addresses mirror each other: the client's local address is the remote address on the
  // accepting side.
  EXPECT_EQ(records[0]["remoteAddr"], clients[0]->LocalAddr().Address);
  EXPECT_EQ(records[0]["localAddr"], listener->Address().Address);

  // A failed accept leaves the count as it was.
  listener->Close();
  auto failed = co_await listener->Accept();
  BRINMOR_CO_ASSERT(!failed.has_value());
  EXPECT_TRUE(failed.error().Is(platform::net::ErrClosed));
  EXPECT_EQ(listener->AcceptedCount(), 2);
  listener->ResetMetrics();
  // The reset also works on a listener that is closed.
  EXPECT_EQ(listener->AcceptedCount(), 0);

  // The first accepted connection is closed a second time here, which Close() allows.
  for (auto& c : accepted) c->Close();
  for (auto& c : clients) c->Close();
}

TEST(MetricsConnTest, PassesOnGatheredWritesReadyReadsAndMoves) {
  // The logged chain is checked as a whole, so each of its four layers has to pass these calls on.
  // One layer that fell back to plain reads or writes would break it.
  platform::net::testing::ExpectEachPassesOn({
      {.Name = "metrics", .Wrap = [](platform::net::ConnPtr c) -> platform::net::ConnPtr { return NewConn(c); }},
      {.Name = "logged chain",
       .Wrap = [](platform::net::ConnPtr c) -> platform::net::ConnPtr { return NewConnWithLogger(c, log::Logger()); }},
  });
}

// Gathered writes and ready reads count their bytes, and the moved connection goes on from the
// counts and times of the one it was moved from.
BRINMOR_CO_TEST(MetricsConnTest, CountsGatheredWritesAndReadyReadsAcrossAMove) {
  auto ex = co_await asio::this_coro::executor;
  asio::io_context other(1);
  auto calls = std::make_shared<platform::net::testing::ConnCalls>();
  // Two chunks for two ready reads: 3 bytes before the move and 5 after it, 8 in all.
  calls->Input.push_back("abc");
  calls->Input.push_back("defgh");
  // An hour back, so a start time taken afresh during the move could not pass for this one.
  const WallTime start = std::chrono::system_clock::now() - std::chrono::hours(1);
  ConnPtr conn = NewConnWithStartTime(std::make_shared<platform::net::testing::RecordingConn>(ex, calls, false), start);
  uint8_t buf[16];
  auto n = co_await conn->ReadWhenReady(buf);
  BRINMOR_CO_ASSERT_OK(n);
  const std::string first = "12", second = "3456";
  platform::net::Bytes parts[2];
  // The parts are only views, so both strings have to live until the write has finished.
  parts[0] = platform::net::AsBytes(first);
  parts[1] = platform::net::AsBytes(second);
  Status st = co_await conn->WriteBuffers(parts);
  BRINMOR_CO_ASSERT_OK(st);
  EXPECT_EQ(conn->BytesRead(), 3u);
  // 2 + 4 bytes from one gathered write.
  EXPECT_EQ(conn->BytesWritten(), 6u);
  // Taken before the move, to show that moving does not itself count as a read or write.
  const WallTime end = conn->EndTime();

  auto moved = conn->MoveTo(other.get_executor());
  BRINMOR_CO_ASSERT_OK(moved);
  auto m = std::dynamic_pointer_cast<Conn>(*moved);
  BRINMOR_CO_ASSERT(m != nullptr);
  EXPECT_EQ(m->BytesRead(), 3u);
  EXPECT_EQ(m->BytesWritten(), 6u);
  // The moved connection is built with an unset start time, so this fails if the old one is not
  // copied over.
  EXPECT_EQ(m->StartTime(), start);
  EXPECT_EQ(m->EndTime(), end);
  n = co_await m->ReadWhenReady(buf);
  BRINMOR_CO_ASSERT_OK(n);
  // 3 + 5: the count goes on from the value carried over instead of starting again at zero.
  EXPECT_EQ(m->BytesRead(), 8u);
  // Both reads reached the bottom as ready reads, one on each side of the move. The call record is
  // shared by the two connections, so it sees both.
  EXPECT_EQ(calls->ReadyReads, 2);
}

// A copy between two counted socket connections reaches the sockets through the wrappers (the
// bytes move in the kernel) and counts what it moved on both, as reads and writes would.
asio::awaitable<Result<std::string>> ReadToEnd(platform::net::ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      // The end of the stream is the successful outcome here; any other error is returned in place
      // of the text.
      if (n.error().Is(platform::net::ErrEOF)) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The text is taken by value, so the bytes stay in the coroutine's frame while the write is
// suspended. The half-close afterwards is what lets the copy at the other end see the end of the
// stream; a failed write returns before it.
asio::awaitable<Status> FeedAndEnd(platform::net::ConnPtr c, std::string data) {
  BRINMOR_CO_TRY(co_await c->Write(platform::net::AsBytes(data)));
  co_return co_await c->CloseWrite();
}

struct CountedCopy {
  // bytes_moved_here starts at 99 because the expected value is 0: if the coroutine stops early,
  // the check fails instead of passing by default.
  uint64_t Copied = 0, bytes_moved_here = 99, read = 0, written = 0;
  std::string Received;
};

// The data goes from in->first to in->second, is copied to sink->first, and is read back from
// sink->second. Only the two middle ends are counted. Results go out through a pointer, as the
// assertions need a coroutine that returns nothing.
asio::awaitable<void> CopyBetweenCounted(CountedCopy* out, std::string data) {
  auto in = co_await platform::net::testing::UnixPair(0);
  BRINMOR_CO_ASSERT_OK(in);
  auto sink = co_await platform::net::testing::UnixPair(0);
  BRINMOR_CO_ASSERT_OK(sink);
  auto src = NewConn(in->second);
  auto dst = NewConn(sink->first);
  // Adds a closer without a hook over dst, so the copy has to look through several layers to reach
  // the socket and still count on the metrics layer between them.
  platform::net::ConnPtr closing_dst = common::conn::NewConnWithCloser(dst, nullptr);
  // Taken as a starting value, because copies made earlier in the same process may have raised the
  // counter.
  const uint64_t before = platform::net::CopyBytesCopied();
  // All three run together. One after the other, the feed could wait forever once the socket
  // buffers were full, with nobody reading.
  auto [fed, copied, received] =
      co_await (FeedAndEnd(in->first, data) && platform::net::Copy(closing_dst, src) && ReadToEnd(sink->second));
  BRINMOR_CO_ASSERT_OK(fed);
  BRINMOR_CO_ASSERT_OK(copied);
  BRINMOR_CO_ASSERT_OK(received);
  out->Copied = *copied;
  out->Received = *received;
  out->bytes_moved_here = platform::net::CopyBytesCopied() - before;
  out->read = src->BytesRead();
  // Read from dst itself, although the copy was given the wrapper over it.
  out->written = dst->BytesWritten();
  for (auto& c : {in->first, in->second, sink->first, sink->second}) c->Close();
}

TEST(MetricsConnTest, ACopyPastCountedConnectionsCountsTheBytesItMoved) {
  std::string data(3 << 20, '\0');
  // Gives 0, 18, 37, 56 and so on, cut to a byte, and repeats only after 7 * 256 = 1792 bytes.
  // Neighbouring blocks of 4096 bytes therefore differ, and swapping them would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 / 7);
  CountedCopy out;
  RunCoroutine(CopyBetweenCounted(&out, data));
  EXPECT_EQ(out.Copied, data.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB each.
  EXPECT_TRUE(out.Received == data);
  EXPECT_EQ(out.bytes_moved_here, 0u) << "the bytes went through the process, not the kernel";
  // The bytes never passed through Read() or Write() of the wrappers, so these counts show that
  // the copy reported them to both sides.
  EXPECT_EQ(out.read, data.size());
  EXPECT_EQ(out.written, data.size());
}

}  // namespace
}  // namespace brinmor::common::conn::metrics
