/*
 * Runs real copies over a chain of four connections and checks what arrives, what was counted and
 * how the bytes moved. Coroutines feed one end, copy in the middle and read the other end at the
 * same time, and leave their findings in an Outcome that the test body then examines. Byte, buffer
 * and system call figures are differences between a snapshot taken just before the copy and a
 * later one. The system call counts belong to a thread, so the copy has to run on the thread that
 * takes the snapshots.
 */
#include "platform/net/testing/copy_check.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/copy.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/testing/socket_pair.h"
#include "platform/net/testing/syscall_counts.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::platform::net::testing {

namespace {

using namespace asio::experimental::awaitable_operators;

// A counting wrapper above the one under test, as the metrics wrappers are: the bytes read
// through it and those that a copy moved past it.
class CountingConn final : public WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  // The sum of two routes: bytes returned by this wrapper's reads, and bytes reported to
  // Forwarded. A copy that changes route midway must report each byte on exactly one of them, or
  // the total check fails.
  uint64_t Total() const { return total_; }

  bool PassesBytesOn() const override { return true; }
  // Adds only the read side; the second figure is ignored, since the total is compared with what
  // came from the source.
  void Forwarded(size_t read, size_t) override { total_ += read; }
  asio::awaitable<Result<size_t>> Read(MutableBytes buf) override { return Counted(&total_, Wrapped()->Read(buf)); }
  asio::awaitable<Result<size_t>> ReadWhenReady(MutableBytes buf) override {
    return Counted(&total_, Wrapped()->ReadWhenReady(buf));
  }

 private:
  // Static, with a pointer to the total, so the connection must outlive the read. A failed read
  // adds nothing.
  static asio::awaitable<Result<size_t>> Counted(uint64_t* total, asio::awaitable<Result<size_t>> read) {
    Result<size_t> n = co_await std::move(read);
    if (n) *total += *n;
    co_return n;
  }

  uint64_t total_ = 0;
};

asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> Ends(bool socket) {
  if (socket) co_return co_await TcpPair();
  auto ex = co_await asio::this_coro::executor;
  co_return Pipe(ex, 64 * 1024);
}

// Lets every coroutine that can run do so, until they wait for input.
asio::awaitable<void> Settle() {
  auto ex = co_await asio::this_coro::executor;
  // Each post queues this coroutine behind the handlers that are already ready, so they run first.
  // One round advances the others by about one step; sixteen let a chain of steps play out.
  for (int i = 0; i < 16; ++i) co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<Result<std::string>> ReadExactly(ConnPtr conn, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < n) {
    // Never asks for more than is still missing, so payload bytes behind the prefix stay in the
    // connection for the next reader. With n = 0 the loop does not run and nothing is read.
    size_t want = std::min(buf.size(), n - got.size());
    Result<size_t> r = co_await conn->Read(MutableBytes(buf.data(), want));
    if (!r) co_return r.error();
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

asio::awaitable<Result<std::string>> ReadToEnd(ConnPtr conn) {
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    Result<size_t> r = co_await conn->Read(MutableBytes(buf.data(), buf.size()));
    if (!r) {
      // The end of input is the success case here; other errors go to the caller and drop what was
      // read.
      if (r.error().Is(ErrEOF)) co_return got;
      co_return r.error();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// Takes the data by value, so the bytes live in the coroutine's frame for as long as the write is
// suspended. Closing the write side afterwards is what gives the copy its end of input.
asio::awaitable<void> Feed(ConnPtr conn, std::string data) {
  Status wrote = co_await conn->Write(AsBytes(data));
  BRINMOR_CO_ASSERT_OK(wrote);
  Status closed = co_await conn->CloseWrite();
  BRINMOR_CO_ASSERT_OK(closed);
}

struct Outcome {
  // Empty until the copy returns, which tells a copy that never finished from one that failed.
  std::optional<Result<uint64_t>> Count;
  std::string Received;
  uint64_t Counted = 0;
  uint64_t Copied = 0;
  int64_t Splices = 0;  // of the kernel's copy between two sockets
  // Starts at a value that the check for 0 rejects, so a run that stops before the measurement
  // cannot pass it.
  size_t IdleBuffers = 99;
};

// Keeps its own dst for the close after a failure: without that close, Drain would wait for an end
// that never comes.
asio::awaitable<void> RunCopy(ConnPtr dst, ConnPtr src, Outcome* out) {
  Result<uint64_t> n = co_await Copy(dst, std::move(src));
  out->Count = n;
  // A failed copy leaves the reader to the end of its input.
  if (!n) dst->Close();
}

asio::awaitable<void> Drain(ConnPtr conn, std::string* out) {
  Result<std::string> got = co_await ReadToEnd(conn);
  BRINMOR_CO_ASSERT_OK(got);
  *out = std::move(*got);
}

// The payload once the prefix is through: the copy waits for it, then copies it to the end.
asio::awaitable<void> Drive(CopyThroughCase c, std::string payload, ConnPtr feeder, ConnPtr reader, size_t base,
                            Outcome* out) {
  // The payload is held back until the prefix has arrived, so at the measurement below the copy
  // has nothing to read and must be waiting.
  Result<std::string> head = co_await ReadExactly(reader, c.Prefix.size());
  BRINMOR_CO_ASSERT_OK(head);
  EXPECT_TRUE(*head == c.Prefix) << "the wrapper's own input did not come first";
  co_await Settle();
  out->IdleBuffers = CopyBuffersInUse() - base;
  std::string rest;
  // Feeding and draining run together: a payload of several MiB can fill the buffers along the
  // way, and a writer with no reader would then wait forever.
  co_await (Feed(feeder, std::move(payload)) && Drain(reader, &rest));
  out->Received = *head + rest;
}

// feeder -> source ... copy ... sink -> reader: the source a loopback socket, the sink a socket
// or a pipe.
struct Line {
  // MakeLine fills these by position, so their order matters: the dialled end of the first pair
  // feeds, its accepted end is the source.
  ConnPtr feeder, source, sink, reader;
  void Close() const {
    for (const ConnPtr& c : {feeder, source, sink, reader}) c->Close();
  }
};

asio::awaitable<Result<Line>> MakeLine(bool sink_is_socket) {
  BRINMOR_CO_TRY_ASSIGN(auto in, co_await TcpPair());
  BRINMOR_CO_TRY_ASSIGN(auto out, co_await Ends(sink_is_socket));
  co_return Line{in.first, in.second, out.first, out.second};
}

// The wrapper over the line's source, under a counting wrapper, with the wire prefix sent.
asio::awaitable<Result<std::shared_ptr<CountingConn>>> WrapSource(CopyThroughCase c, Line line) {
  auto counting = std::make_shared<CountingConn>(c.Wrap(line.source));
  // Written before the copy or Prepare starts, so the wrapper's first read finds its header
  // already on the way.
  if (!c.WirePrefix.empty()) BRINMOR_CO_TRY(co_await line.feeder->Write(AsBytes(c.WirePrefix)));
  co_return counting;
}

asio::awaitable<void> CopyFromWrapper(CopyThroughCase c, std::string payload, bool into_socket, Outcome* out) {
  auto line = co_await MakeLine(into_socket);
  BRINMOR_CO_ASSERT_OK(line);
  auto counting = co_await WrapSource(c, *line);
  BRINMOR_CO_ASSERT_OK(counting);
  // Runs before the snapshots, so bytes moved while reading a header ahead are not charged to the
  // copy.
  if (c.Prepare != nullptr) {
    Status prepared = co_await c.Prepare((*counting)->Wrapped());
    BRINMOR_CO_ASSERT_OK(prepared);
  }
  const size_t base = CopyBuffersInUse();
  const uint64_t copied = CopyBytesCopied();
  const SyscallCounts calls = ThreadSyscalls();
  // Returns once both the copy and the driver are done; the differences below therefore cover the
  // whole transfer.
  co_await (RunCopy(line->sink, *counting, out) && Drive(c, std::move(payload), line->feeder, line->reader, base, out));
  out->Copied = CopyBytesCopied() - copied;
  out->Splices = (ThreadSyscalls() - calls).Splice;
  out->Counted = (*counting)->Total();
  line->Close();
}

// The wrapper is the destination here and both ends are sockets. The payload flows at once, with
// no pause to measure idle buffers and no counting wrapper.
asio::awaitable<void> CopyIntoWrapper(CopyThroughCase c, std::string payload, Outcome* out) {
  auto line = co_await MakeLine(true);
  BRINMOR_CO_ASSERT_OK(line);
  ConnPtr wrapped = c.Wrap(line->sink);
  const uint64_t copied = CopyBytesCopied();
  const SyscallCounts calls = ThreadSyscalls();
  co_await (RunCopy(wrapped, line->source, out) && Feed(line->feeder, payload) && Drain(line->reader, &out->Received));
  out->Copied = CopyBytesCopied() - copied;
  out->Splices = (ThreadSyscalls() - calls).Splice;
  line->Close();
}

// A read deadline set on the wrappers ends a copy that waits for input underneath them.
asio::awaitable<void> DeadlineUnderneath(CopyThroughCase c, Outcome* out) {
  auto line = co_await MakeLine(true);
  BRINMOR_CO_ASSERT_OK(line);
  auto counting = co_await WrapSource(c, *line);
  BRINMOR_CO_ASSERT_OK(counting);
  (*counting)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200));
  // Nothing is fed after the wire prefix and the feeder stays open, so only the deadline can end
  // the copy. RunCopy then closes the sink, which lets Drain finish.
  co_await (RunCopy(line->sink, *counting, out) && Drain(line->reader, &out->Received));
  line->Close();
}

std::string Payload(size_t size) {
  std::string data(size, '\0');
  // Each byte depends on its position, so moved blocks show up. For size 102403, size >> 3 is
  // 12800, whose low byte is 0, and the data starts 0, 18, 37, 56.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 / 7) ^ (size >> 3));
  return data;
}

}  // namespace

void ExpectEachCopiesThrough(const std::vector<CopyThroughCase>& cases) {
  // No payload at all, a single byte, 102403 bytes (more than one 64 KiB buffer and not a round
  // number), and 3 MiB.
  const std::vector<size_t> sizes = {0, 1, 100 * 1024 + 3, 3 << 20};
  for (const CopyThroughCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (size_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << size << " bytes after the wrapper's own");
      const std::string payload = Payload(size);
      for (bool into_socket : {true, false}) {
        SCOPED_TRACE(into_socket ? "from the wrapper into a socket" : "from the wrapper into a pipe");
        Outcome out;
        brinmor::testing::RunCoroutine(CopyFromWrapper(c, payload, into_socket, &out));
        // The ASSERT checks return from this whole function, so a failure here also skips the
        // remaining sizes and cases. They guard the dereferences below.
        ASSERT_TRUE(out.Count.has_value());
        ASSERT_TRUE(out.Count->has_value()) << out.Count->error().Message();
        EXPECT_EQ(**out.Count, c.Prefix.size() + size);
        EXPECT_EQ(out.Counted, c.Prefix.size() + size) << "the counting wrapper above missed bytes";
        ASSERT_EQ(out.Received.size(), c.Prefix.size() + size);
        EXPECT_TRUE(out.Received == c.Prefix + payload) << "the bytes came out changed or out of order";
        EXPECT_LE(out.Copied, c.HeldAtMost) << "the copy did not reach the socket under the wrapper";
        if (into_socket) {
          // A read that waits behind the wrapper's own input may find the end there.
          if (size > 0) {
            EXPECT_GE(out.Splices, 1) << "the payload did not move in the kernel between the sockets";
          }
        } else {
          // A pipe has no socket for the kernel to move bytes to, but the prefix still has to be
          // copied from memory. With HeldAtMost equal to the prefix size, this and the upper bound
          // pin the count exactly.
          EXPECT_GE(out.Copied, c.Prefix.size());
        }
        EXPECT_EQ(out.IdleBuffers, 0u) << "a copy waiting for input held a buffer";
      }
      SCOPED_TRACE("from a socket into the wrapper");
      Outcome out;
      brinmor::testing::RunCoroutine(CopyIntoWrapper(c, payload, &out));
      ASSERT_TRUE(out.Count.has_value());
      ASSERT_TRUE(out.Count->has_value()) << out.Count->error().Message();
      EXPECT_EQ(**out.Count, size);
      EXPECT_TRUE(out.Received == payload) << "the bytes came out changed";
      EXPECT_EQ(out.Copied, 0u) << "the copy did not reach the socket under the wrapper";
      // Unlike the other direction this holds for size 0 too: the wrapper has no input of its own
      // in the way, so even the end of input must be found by a splice.
      EXPECT_GE(out.Splices, 1) << "the copy did not reach the socket under the wrapper";
    }
    SCOPED_TRACE("a read deadline on the wrappers");
    Outcome out;
    brinmor::testing::RunCoroutine(DeadlineUnderneath(c, &out));
    ASSERT_TRUE(out.Count.has_value());
    ASSERT_FALSE(out.Count->has_value()) << "the copy outlived the deadline";
    EXPECT_TRUE(out.Count->error().Is(ErrIOTimeout)) << out.Count->error().Message();
    // The deadline ends the wait but must not cost the bytes already held: the prefix still
    // arrives.
    EXPECT_TRUE(out.Received == c.Prefix);
  }
}

}  // namespace brinmor::platform::net::testing
