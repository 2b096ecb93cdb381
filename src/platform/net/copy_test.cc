#include "platform/net/copy.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/socket_internal.h"
#include "platform/net/splice_pipes.h"
#include "platform/net/testing/syscall_counts.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::net {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;
using testing::ReadAll;
using testing::TcpPair;

struct Copied {
  Result<uint64_t> Count = uint64_t{0};
  std::string Received;
};

asio::awaitable<void> Feed(ConnPtr conn, std::string data) {
  Status st = co_await conn->Write(AsBytes(data));
  BRINMOR_CO_ASSERT_OK(st);
  st = co_await conn->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
}

asio::awaitable<void> CopyInto(ConnPtr dst, ConnPtr src, Copied* out) { out->Count = co_await Copy(dst, src); }

asio::awaitable<void> Drain(ConnPtr conn, Copied* out) {
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  out->Received = *got;
}

// Two connected ends: loopback sockets, or an in-memory pipe of the given capacity.
asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> Ends(bool socket, size_t capacity) {
  if (socket) co_return co_await TcpPair();
  auto ex = co_await asio::this_coro::executor;
  co_return Pipe(ex, capacity);
}

// feeder -> [source ... copy ... sink] -> reader, over sockets or pipes on either side.
asio::awaitable<void> CopyCase(bool source_is_socket, bool sink_is_socket, std::string data, Copied* out) {
  auto in = co_await Ends(source_is_socket, 64 * 1024);
  BRINMOR_CO_ASSERT_OK(in);
  auto [feeder, source] = *in;
  auto out_ends = co_await Ends(sink_is_socket, 64 * 1024);
  BRINMOR_CO_ASSERT_OK(out_ends);
  auto [sink, reader] = *out_ends;
  co_await (Feed(feeder, data) && CopyInto(sink, source, out) && Drain(reader, out));
  for (auto& c : {feeder, source, sink, reader}) c->Close();
}

TEST(CopyTest, CopiesToTheEndAndHalfCloses) {
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 / 7);
  // How many bytes the copy itself moves from buffer to buffer: none from a socket (the kernel
  // moves them, or they are read straight into the buffer that is written), each one between
  // two pipes, some into a socket (those it had no room for at once).
  enum class Moved { kNone, kSome, kAll };
  struct Case {
    std::string Name;
    bool SourceSocket, SinkSocket;  // which ends are sockets (else pipes)
    Moved Copies;  // what the copy moves between buffers
  };
  for (const Case& c : {Case{"socket to socket, in the kernel", true, true, Moved::kNone},
                        Case{"pipe to socket", false, true, Moved::kSome},
                        Case{"socket to pipe, read into the written buffer", true, false, Moved::kNone},
                        Case{"pipe to pipe, through a held buffer", false, false, Moved::kAll}}) {
    SCOPED_TRACE(c.Name);
    Copied out;
    const uint64_t before = CopyBytesCopied();
    RunCoroutine(CopyCase(c.SourceSocket, c.SinkSocket, data, &out));
    const uint64_t copied = CopyBytesCopied() - before;
    ASSERT_TRUE(out.Count.has_value()) << out.Count.error().Message();
    EXPECT_EQ(*out.Count, data.size());
    ASSERT_EQ(out.Received.size(), data.size());
    EXPECT_TRUE(out.Received == data) << "the copy changed the bytes";
    switch (c.Copies) {
      case Moved::kNone:
        EXPECT_EQ(copied, 0u);
        break;
      case Moved::kAll:
        EXPECT_EQ(copied, data.size());
        break;
      case Moved::kSome:
        EXPECT_LE(copied, data.size());
        break;
    }
  }
}

// A copy through a buffer holds one only while a write of what it read waits: none while it
// waits for input, however long its connections stay open.
struct Held {
  size_t IdleAfterBytes = 99, while_writing = 99, idle_after_drain = 99;
  struct Copied Copied;
};

asio::awaitable<void> Settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 16; ++i) co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<Result<std::string>> ReadSome(ConnPtr c, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(n);
  while (got.size() < n) {
    auto r = co_await c->Read(MutableBytes(buf.data(), n - got.size()));
    if (!r) co_return r.error();
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

asio::awaitable<void> CopyBuffersHeld(bool source_is_socket, Held* out) {
  auto ex = co_await asio::this_coro::executor;
  auto in = co_await Ends(source_is_socket, 64 * 1024);
  BRINMOR_CO_ASSERT_OK(in);
  auto [feeder, source] = *in;
  auto [sink, reader] = Pipe(ex, 16 * 1024);
  const size_t base = CopyBuffersInUse();
  asio::co_spawn(ex, CopyInto(sink, source, &out->Copied), asio::detached);
  BRINMOR_CO_ASSERT_OK(co_await feeder->Write(AsBytes("ping")));
  auto ping = co_await ReadSome(reader, 4);
  BRINMOR_CO_ASSERT_OK(ping);
  EXPECT_EQ(*ping, "ping");
  co_await Settle();
  out->IdleAfterBytes = CopyBuffersInUse() - base;
  // More than the sink takes while its reader reads nothing: the copy's write waits for room.
  std::string big(48 * 1024, 'x');
  BRINMOR_CO_ASSERT_OK(co_await feeder->Write(AsBytes(big)));
  co_await Settle();
  out->while_writing = CopyBuffersInUse() - base;
  auto rest = co_await ReadSome(reader, big.size());
  BRINMOR_CO_ASSERT_OK(rest);
  EXPECT_TRUE(*rest == big);
  co_await Settle();
  out->idle_after_drain = CopyBuffersInUse() - base;
  BRINMOR_CO_ASSERT_OK(co_await feeder->CloseWrite());
  auto end = co_await ReadAll(reader);
  BRINMOR_CO_ASSERT_OK(end);
  for (auto& c : {feeder, source, sink, reader}) c->Close();
}

TEST(CopyTest, AnIdleCopyHoldsNoBuffer) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "from a socket" : "from a pipe");
    Held out;
    RunCoroutine(CopyBuffersHeld(socket, &out));
    EXPECT_EQ(out.IdleAfterBytes, 0u);
    EXPECT_EQ(out.while_writing, 1u);
    EXPECT_EQ(out.idle_after_drain, 0u);
    ASSERT_TRUE(out.Copied.Count.has_value()) << out.Copied.Count.error().Message();
    EXPECT_EQ(*out.Copied.Count, 4u + 48 * 1024);
  }
}

// A socket destination takes what it has room for straight from the loop's lent buffer: the
// copy takes a buffer of its own only for the bytes that must wait for room.
struct Taken {
  size_t ForSmall = 99, for_large = 0;
  std::string LargeReceived;
  struct Copied Copied;
};

asio::awaitable<void> CopyIntoASocket(Taken* out, std::string large) {
  auto ex = co_await asio::this_coro::executor;
  auto [feeder, source] = Pipe(ex, 64 * 1024);
  auto pair = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [sink, reader] = *pair;
  int small = 16 * 1024;
  int fd = dynamic_cast<internal::SocketHandle&>(*sink).Descriptor();
  BRINMOR_CO_ASSERT(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0);
  asio::co_spawn(ex, CopyInto(sink, source, &out->Copied), asio::detached);
  size_t base = CopyBuffersTaken();
  for (int i = 0; i < 8; ++i) {
    BRINMOR_CO_ASSERT_OK(co_await feeder->Write(AsBytes("ping")));
    auto ping = co_await ReadSome(reader, 4);
    BRINMOR_CO_ASSERT_OK(ping);
    EXPECT_EQ(*ping, "ping");
  }
  out->ForSmall = CopyBuffersTaken() - base;
  // Far more than the socket holds while its reader reads nothing yet.
  base = CopyBuffersTaken();
  Copied drained;
  co_await (Feed(feeder, large) && Drain(reader, &drained));
  out->LargeReceived = drained.Received;
  out->for_large = CopyBuffersTaken() - base;
  for (auto& c : {feeder, source, sink, reader}) c->Close();
}

TEST(CopyTest, ASocketDestinationTakesTheBytesWithoutAHeldBuffer) {
  std::string large(4 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 / 7);
  Taken out;
  RunCoroutine(CopyIntoASocket(&out, large));
  EXPECT_EQ(out.ForSmall, 0u) << "writes that the socket took at once went through a held buffer";
  EXPECT_GE(out.for_large, 1u) << "a write that waited for room kept its bytes in the lent buffer";
  ASSERT_EQ(out.LargeReceived.size(), large.size());
  EXPECT_TRUE(out.LargeReceived == large) << "the copy changed the bytes";
  ASSERT_TRUE(out.Copied.Count.has_value()) << out.Copied.Count.error().Message();
  EXPECT_EQ(*out.Copied.Count, 8 * 4 + large.size());
}

// A sink that was closed fails the copy instead of counting bytes that went nowhere.
asio::awaitable<void> CopyToClosed(Error* out) {
  auto a = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(a);
  auto b = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(b);
  b->first->Close();
  Status st = co_await a->first->Write(AsBytes("x"));
  BRINMOR_CO_ASSERT_OK(st);
  auto copied = co_await Copy(b->first, a->second);
  BRINMOR_CO_ASSERT(!copied.has_value());
  *out = copied.error();
  a->first->Close();
  a->second->Close();
  b->second->Close();
}

TEST(CopyTest, ClosedSinkFailsTheCopy) {
  Error err;
  RunCoroutine(CopyToClosed(&err));
  EXPECT_TRUE(err.Is(ErrClosed)) << err.Message();
}

// The splice pipes of the calling coroutine's loop.
asio::awaitable<std::shared_ptr<internal::SplicePipes::Pool>> LoopPipes() {
  auto ex = co_await asio::this_coro::executor;
  co_return internal::SplicePipes::Of(asio::query(ex, asio::execution::context));
}

struct Reuse {
  Copied first, second;
  size_t MadeAfterFirst = 0, made_after_second = 0;
};

asio::awaitable<void> TwoCopiesInTurn(Reuse* out) {
  auto pipes = co_await LoopPipes();
  co_await CopyCase(true, true, "first connection", &out->first);
  out->MadeAfterFirst = pipes->Made();
  co_await CopyCase(true, true, "second connection", &out->second);
  out->made_after_second = pipes->Made();
}

TEST(CopyTest, ALoopLendsItsEmptyPipesAgain) {
  Reuse out;
  RunCoroutine(TwoCopiesInTurn(&out));
  EXPECT_EQ(out.first.Received, "first connection");
  EXPECT_EQ(out.second.Received, "second connection");
  EXPECT_EQ(out.MadeAfterFirst, 1u);
  EXPECT_EQ(out.made_after_second, 1u) << "the second copy made a pipe of its own";
}

// A copy whose sink was reset ends with bytes still in its pipe; the next copy on the loop must
// not get that pipe, or its peer would read the other connection's bytes before its own.
asio::awaitable<void> CopyAfterAStuckOne(Error* first_err, Copied* second, size_t* made) {
  auto a = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(a);
  auto b = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(b);
  auto [feeder, source] = *a;
  auto [sink, reader] = *b;
  int reader_fd = dynamic_cast<internal::SocketHandle&>(*reader).Descriptor();
  linger reset{.l_onoff = 1, .l_linger = 0};
  BRINMOR_CO_ASSERT(::setsockopt(reader_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0);
  reader->Close();
  pollfd reset_seen{.fd = dynamic_cast<internal::SocketHandle&>(*sink).Descriptor(), .events = POLLIN, .revents = 0};
  BRINMOR_CO_ASSERT(::poll(&reset_seen, 1, 10000) == 1 && (reset_seen.revents & (POLLERR | POLLHUP)) != 0);
  Status st = co_await feeder->Write(AsBytes("another connection's secret"));
  BRINMOR_CO_ASSERT_OK(st);
  auto copied = co_await Copy(sink, source);
  BRINMOR_CO_ASSERT(!copied.has_value());
  *first_err = copied.error();
  for (auto& c : {feeder, source, sink}) c->Close();

  co_await CopyCase(true, true, "mine", second);
  auto pipes = co_await LoopPipes();
  *made = pipes->Made();
}

TEST(CopyTest, APipeThatMayHoldBytesIsNeverLentAgain) {
  Error first_err;
  Copied second;
  size_t made = 0;
  RunCoroutine(CopyAfterAStuckOne(&first_err, &second, &made));
  EXPECT_TRUE(first_err) << "the copy into a reset connection succeeded";
  ASSERT_TRUE(second.Count.has_value()) << second.Count.error().Message();
  EXPECT_EQ(second.Received, "mine");
  EXPECT_EQ(made, 2u);
}

TEST(CopyTest, ALoopKeepsABoundedNumberOfPipes) {
  asio::io_context ioc;
  auto pipes = internal::SplicePipes::Of(ioc);
  constexpr size_t kMore = internal::SplicePipes::kKeep + 4;
  for (int round = 0; round < 2; ++round) {
    std::vector<internal::SplicePipe> lent;
    for (size_t i = 0; i < kMore; ++i) {
      auto p = pipes->Take();
      ASSERT_TRUE(p.has_value());
      lent.push_back(*p);
    }
    for (auto p : lent) pipes->Give(p, true);
  }
  // The first round made them all and kept kKeep; the second made only the 4 beyond those.
  EXPECT_EQ(pipes->Made(), kMore + 4);
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

asio::awaitable<void> FeedLater(ConnPtr conn, std::string data) {
  co_await Settle();
  co_await Feed(conn, data);
}

// A copy between sockets that waits for its input (holding its pipe) before it gets any.
asio::awaitable<void> WaitingCopy(std::pair<ConnPtr, ConnPtr> in, std::pair<ConnPtr, ConnPtr> out_ends,
                                  std::string data, Copied* out) {
  co_await (FeedLater(in.first, data) && CopyInto(out_ends.first, in.second, out) && Drain(out_ends.second, out));
  for (auto& c : {in.first, in.second, out_ends.first, out_ends.second}) c->Close();
}

// Two copies to their end that held their pipes at once (two pipes kept; a write that the
// socket takes does not suspend, so copies fed at once could each end before the other began),
// then one that waits for bytes when the loop stops.
asio::awaitable<void> CopiesThenAWaitingOne(bool* waiting) {
  Copied one, two;
  std::vector<std::pair<ConnPtr, ConnPtr>> pairs;
  for (int i = 0; i < 4; ++i) {
    auto p = co_await TcpPair();
    BRINMOR_CO_ASSERT_OK(p);
    pairs.push_back(*p);
  }
  co_await (WaitingCopy(pairs[0], pairs[1], "one", &one) && WaitingCopy(pairs[2], pairs[3], "two", &two));
  EXPECT_EQ(one.Received, "one");
  EXPECT_EQ(two.Received, "two");
  auto a = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(a);
  auto b = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(b);
  *waiting = true;
  (void)co_await Copy(b->first, a->second);
}

TEST(CopyTest, ALoopTornDownClosesItsPipes) {
  size_t before = OpenDescriptors();
  {
    asio::io_context ioc;
    bool waiting = false;
    asio::co_spawn(ioc, CopiesThenAWaitingOne(&waiting), [](std::exception_ptr) {});
    for (int i = 0; i < 100000 && !waiting; ++i) ioc.run_one_for(std::chrono::seconds(10));
    ASSERT_TRUE(waiting);
    ioc.poll();
    EXPECT_EQ(internal::SplicePipes::Of(ioc)->Made(), 2u);
    EXPECT_GT(OpenDescriptors(), before);
  }
  EXPECT_EQ(OpenDescriptors(), before) << "descriptors left open after the loop went";
}


namespace relayed {

// A <-> [a | b] <-> B: a relay copies a to b and b to a (B answers what A sends) and closes a
// and b once both copies have ended; A sends "hello" and its end, B reads to the end, answers
// "world" and ends.
struct Exchange {
  std::string at_a, at_b;
  Result<uint64_t> Forward = uint64_t{0}, answer = uint64_t{0};
  int64_t AnswerSplicesBeforeInput = -1;  // by the answer's copy while its input was not there
  testing::SyscallCounts Whole;              // everything this thread called during the exchange
};

asio::awaitable<void> CopyThenSet(ConnPtr dst, ConnPtr src, CopyOptions options, Result<uint64_t>* out, Event* done) {
  *out = co_await Copy(dst, src, std::move(options));
  done->Set();
}

asio::awaitable<void> Relay(ConnPtr a, ConnPtr b, bool with_options, Exchange* out) {
  auto ex = co_await asio::this_coro::executor;
  CopyOptions forward, answer;
  if (with_options) {
    auto pair = std::make_shared<CopyPair>();
    forward.Pair = pair;
    answer.Pair = pair;
    answer.AwaitInput = true;
  }
  testing::SyscallCounts before = testing::ThreadSyscalls();
  Event answered;
  asio::co_spawn(ex, CopyThenSet(a, b, std::move(answer), &out->answer, &answered), asio::detached);
  // Two turns of the loop: the answer's copy has started and waits; nothing else has run a splice.
  for (int i = 0; i < 2; ++i) co_await asio::post(ex, asio::use_awaitable);
  out->AnswerSplicesBeforeInput = (testing::ThreadSyscalls() - before).Splice;
  out->Forward = co_await Copy(b, a, std::move(forward));
  Status st = co_await answered.Wait(Background());
  BRINMOR_CO_ASSERT_OK(st);
  a->Close();
  b->Close();
}

asio::awaitable<void> PeerA(ConnPtr conn, Exchange* out) {
  Status st = co_await testing::WriteText(conn, "hello");
  BRINMOR_CO_ASSERT_OK(st);
  st = co_await conn->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  out->at_a = *got;
}

asio::awaitable<void> PeerB(ConnPtr conn, Exchange* out) {
  auto got = co_await ReadAll(conn);
  BRINMOR_CO_ASSERT_OK(got);
  out->at_b = *got;
  Status st = co_await testing::WriteText(conn, "world");
  BRINMOR_CO_ASSERT_OK(st);
  st = co_await conn->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
}

asio::awaitable<void> Run(bool with_options, Exchange* out) {
  auto left = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(left);
  auto right = co_await TcpPair();
  BRINMOR_CO_ASSERT_OK(right);
  auto [peer_a, relay_a] = *left;
  auto [relay_b, peer_b] = *right;
  testing::SyscallCounts before = testing::ThreadSyscalls();
  co_await (Relay(relay_a, relay_b, with_options, out) && PeerA(peer_a, out) && PeerB(peer_b, out));
  out->Whole = testing::ThreadSyscalls() - before;
  peer_a->Close();
  peer_b->Close();
}

}  // namespace relayed

// What the copy options save a relay, and that both peers still see every byte and the end of
// the stream (a close that reset the connection instead would fail the reads).
TEST(CopyTest, OptionsSaveARelayAReadAndAHalfClose) {
  relayed::Exchange plain, tuned;
  RunCoroutine(relayed::Run(false, &plain));
  RunCoroutine(relayed::Run(true, &tuned));
  for (const relayed::Exchange* x : {&plain, &tuned}) {
    SCOPED_TRACE(x == &plain ? "without options" : "with options");
    EXPECT_EQ(x->at_b, "hello");
    EXPECT_EQ(x->at_a, "world");
    ASSERT_TRUE(x->Forward.has_value()) << x->Forward.error().Message();
    ASSERT_TRUE(x->answer.has_value()) << x->answer.error().Message();
    EXPECT_EQ(*x->Forward, 5u);
    EXPECT_EQ(*x->answer, 5u);
  }
  // Without: a splice that finds nothing; with: a wait first.
  EXPECT_EQ(plain.AnswerSplicesBeforeInput, 1);
  EXPECT_EQ(tuned.AnswerSplicesBeforeInput, 0);
  // The peers' own half-closes are two of these; the relay's second direction skips its own.
  EXPECT_EQ(plain.Whole.Shutdown, 4) << plain.Whole;
  EXPECT_EQ(tuned.Whole.Shutdown, 3) << tuned.Whole;
}

}  // namespace
}  // namespace brinmor::platform::net
