/*
 * Checks the connection against in-memory frame queues in place of a real call. PcFrameQueue is
 * one direction of a stream, PcFakeStream joins two of them into what a Conn needs, and PcRig
 * builds one Conn with the test acting as its peer through Feed and NextSent. PcFakeClient does
 * the same for Dial and keeps the call's context so that its cancellation can be seen. The queue's
 * room decides whether a send finishes at once or hangs until the peer reads, which is how the
 * tests produce a busy write loop. Waits for events go through Bounded contexts.
 */
#include "plugin/protocol/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::plugin::protocol {
namespace BRINMOR_UNITY_ID {

namespace net = platform::net;
using brinmor::testing::Bounded;

// A sentinel of its own, so Is can find it again below the text and wrapping that the connection
// adds.
inline constexpr Sentinel kPcStreamBroke{"stream broke"};

// One direction of an in-memory frame stream, on one executor. A sender waits until the receiver
// has taken its frame whenever more than `room` frames are waiting (room 0: every send waits for
// its receiver, as a stream whose peer stops reading does). After End the receiver gets
// net::ErrEOF once the queue is empty, and later sends fail.
class PcFrameQueue {
 public:
  PcFrameQueue(asio::any_io_executor ex, size_t room) : room_(room), recv_wake_(ex), send_wake_(ex) {}

  // Static with a shared pointer by value, so the queue lives as long as a suspended sender. The
  // item may also be an error, which the receiver then gets as its Recv result.
  static asio::awaitable<Status> Put(std::shared_ptr<PcFrameQueue> q, Result<ConnFrame> item) {
    if (q->ended_) co_return Error("fake stream: send after its end");
    if (Error e = q->send_error_) co_return e;
    uint64_t ticket = ++q->put_;
    q->items_.push_back(std::move(item));
    q->recv_wake_.cancel();
    // With room 0 the first send has ticket 1 and waits while taken_ is 0; one Take makes 1 < 1
    // false and lets it go. With room 64, tickets 1 to 64 pass at once and the 65th waits for a
    // Take.
    while (q->taken_ + q->room_ < ticket) {
      // The frame stays queued although its send reports a failure; a receiver can still take it.
      if (q->ended_) co_return Error("fake stream: ended");
      q->send_wake_.expires_at(TimePoint::max());
      auto [ec] = co_await q->send_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec && q->cancelled_) co_return Error("fake stream: cancelled");
    }
    co_return Ok();
  }

  static asio::awaitable<Result<ConnFrame>> Take(std::shared_ptr<PcFrameQueue> q) {
    // Queued items come before the end, so frames sent before End are still delivered.
    while (q->items_.empty()) {
      if (q->ended_) co_return net::ErrEOF;
      q->recv_wake_.expires_at(TimePoint::max());
      co_await q->recv_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Result<ConnFrame> item = std::move(q->items_.front());
    q->items_.pop_front();
    ++q->taken_;
    // Wakes the waiting sender, which compares its own ticket with the new count and may go back
    // to sleep.
    q->send_wake_.cancel();
    co_return item;
  }

  void End() {
    ended_ = true;
    recv_wake_.cancel();
    send_wake_.cancel();
  }
  // Later sends fail with err.
  void FailSends(Error err) { send_error_ = std::move(err); }
  // Counts the frames put in and not yet taken, so 0 after a refused operation shows that nothing
  // reached the stream.
  size_t Waiting() const { return items_.size(); }
  bool Ended() const { return ended_; }

 private:
  size_t room_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
  Error send_error_;
  std::deque<Result<ConnFrame>> items_;
  asio::steady_timer recv_wake_;
  asio::steady_timer send_wake_;
};

// `in` is what the Conn receives and `out` what it sends. Two streams that use the same two queues
// the other way round make both ends of one connection.
class PcFakeStream final : public FrameStream {
 public:
  PcFakeStream(std::shared_ptr<PcFrameQueue> in, std::shared_ptr<PcFrameQueue> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  asio::awaitable<Result<ConnFrame>> Recv() override { return PcFrameQueue::Take(in_); }
  asio::awaitable<Status> Send(ConnFrame frame) override { return PcFrameQueue::Put(out_, std::move(frame)); }

 private:
  std::shared_ptr<PcFrameQueue> in_;
  std::shared_ptr<PcFrameQueue> out_;
};

ConnFrame PcData(std::string bytes) {
  ConnFrame f;
  f.set_data(std::move(bytes));
  return f;
}
// The value can be false because the Conn goes by the kind of the frame and not by what it holds.
ConnFrame PcCloseWrite(bool value) {
  ConnFrame f;
  f.set_close_write(value);
  return f;
}
ConnFrame PcClose(std::string text) {
  ConnFrame f;
  f.set_close(std::move(text));
  return f;
}

// The remote pair is what error texts name, hence "write plugin agent-management: ..." in the
// tests below.
ConnOpen PcHeader() {
  ConnOpen open;
  open.set_instance_id("i-1");
  open.set_target(quarn::brinmor::plugin::v1::CONN_TARGET_EXTENSION);
  open.set_local_network("plugin");
  open.set_local_addr("i-1/extension");
  open.set_remote_network("plugin");
  open.set_remote_addr("agent-management");
  return open;
}

// One Conn whose peer is the test: it reads what the Conn sent from `sent` and feeds frames in
// through `peer`. Hooks note their runs in `order`; they hold what they touch, since the Conn's
// loops may run them after the rig is gone.
struct PcRig {
  // With the default room of 64 the Conn's sends finish without the test reading them; room 0
  // makes each one wait for NextSent.
  explicit PcRig(asio::any_io_executor ex, size_t sent_room = 64)
      : peer(std::make_shared<PcFrameQueue>(ex, 64)),
        sent(std::make_shared<PcFrameQueue>(ex, sent_room)),
        order(std::make_shared<std::vector<std::string>>()) {
    Hooks hooks;
    hooks.CloseSend = [sent = sent, order = order] {
      order->push_back("close-send");
      // Stands in for the half-close of a real call and is what lets PcDrain come to its end.
      sent->End();
    };
    hooks.Terminate = [order = order] { order->push_back("terminate"); };
    conn = New(ex, std::make_shared<PcFakeStream>(peer, sent), PcHeader(), std::move(hooks));
  }
  // Ends the queue so that the Conn's receive loop gets ErrEOF and finishes. Members are destroyed
  // after this body, conn first, which closes the connection.
  ~PcRig() { peer->End(); }

  asio::awaitable<Status> Feed(ConnFrame frame) { return PcFrameQueue::Put(peer, std::move(frame)); }
  asio::awaitable<Result<ConnFrame>> NextSent() { return PcFrameQueue::Take(sent); }
  const std::vector<std::string>& Order() const { return *order; }

  std::shared_ptr<PcFrameQueue> peer;
  std::shared_ptr<PcFrameQueue> sent;
  std::shared_ptr<std::vector<std::string>> order;
  ConnPtr conn;
};

// The buffer lives in this coroutine's frame and so lasts through the whole read. It is cut to the
// bytes received, so a read of 0 bytes gives an empty string and not an error.
asio::awaitable<Result<std::string>> PcReadSome(ConnPtr conn, size_t max) {
  std::string buf(max, '\0');
  Result<size_t> n = co_await conn->Read(net::MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  if (!n) co_return n.error();
  buf.resize(*n);
  co_return buf;
}

// Gives texts such as "data:32768 data:1 close-write", so one comparison checks the kinds, sizes
// and order of the frames.
std::string PcKinds(const std::vector<ConnFrame>& frames) {
  std::string out;
  for (const ConnFrame& f : frames) {
    if (!out.empty()) out += " ";
    switch (f.kind_case()) {
      case ConnFrame::kData: out += "data:" + std::to_string(f.data().size()); break;
      case ConnFrame::kCloseWrite: out += f.close_write() ? "close-write" : "close-write(false)"; break;
      case ConnFrame::kClose: out += "close"; break;
      case ConnFrame::kOpen: out += "open"; break;
      default: out += "none"; break;
    }
  }
  return out;
}

// Every frame the Conn sends until its stream's send side ends.
asio::awaitable<std::vector<ConnFrame>> PcDrain(std::shared_ptr<PcFrameQueue> sent) {
  std::vector<ConnFrame> frames;
  // Returns only once the queue has ended, which in PcRig is the work of the CloseSend hook;
  // without a sent close frame this would wait on.
  for (;;) {
    Result<ConnFrame> f = co_await PcFrameQueue::Take(sent);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  co_return frames;
}

// The sizes lie on the limit, one byte past it, and beyond two full frames: 70000 - 2 * 32768 =
// 4464. The last case shows that an empty write leaves no frame before the close-write.
BRINMOR_CO_TEST(PluginConnTest, WritesAreCutIntoFramesOfAtMost32KiB) {
  struct Case {
    size_t size;
    std::string frames;
  };
  const Case cases[] = {
      {32768, "data:32768 close-write"},
      {32769, "data:32768 data:1 close-write"},
      {70000, "data:32768 data:32768 data:4464 close-write"},
      {0, "close-write"},  // nothing for an empty write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    PcRig rig(co_await asio::this_coro::executor);
    std::string payload(c.size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 32768: the second frame starts at
    // step 138 of the pattern and not at 0. Frames that were swapped or repeated would therefore
    // not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
    BRINMOR_CO_ASSERT_OK(co_await rig.conn->Write(net::AsBytes(payload)));
    BRINMOR_CO_ASSERT_OK(co_await rig.conn->CloseWrite());
    std::vector<ConnFrame> frames;
    for (;;) {
      Result<ConnFrame> f = co_await rig.NextSent();
      BRINMOR_CO_ASSERT_OK(f);
      frames.push_back(*f);
      // The queue is not ended here, so asking for another frame after the close-write would wait
      // without end.
      if (f->has_close_write()) break;
    }
    EXPECT_EQ(PcKinds(frames), c.frames);
    std::string joined;
    for (const ConnFrame& f : frames) joined += f.data();
    EXPECT_TRUE(joined == payload) << "the bytes arrive whole and in order";
  }
}

BRINMOR_CO_TEST(PluginConnTest, ReadsIntoSmallBuffersKeepTheRestBeforeAnythingElse) {
  PcRig rig(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("abcdefg")));
  // The receive loop cannot act on this frame before the first read has taken the chunk in front
  // of it.
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcCloseWrite(true)));
  auto got = co_await PcReadSome(rig.conn, 3);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "abc");
  // Neither a passed deadline nor the ended read side hides what is pending.
  rig.conn->SetReadDeadline(Clock::now() - Second.Chrono());
  // ReadOn serves pending bytes before it looks at the deadline: "abc" and "def" leave "g" for the
  // third read.
  got = co_await PcReadSome(rig.conn, 3);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "def");
  got = co_await PcReadSome(rig.conn, 3);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "g");
  // Nothing pending: the deadline now wins over the end.
  got = co_await PcReadSome(rig.conn, 3);
  EXPECT_TRUE(got.Err().Is(net::ErrIOTimeout)) << got.Err().Message();
  // With the deadline cleared the same read gets as far as the recorded end.
  rig.conn->SetReadDeadline(std::nullopt);
  got = co_await PcReadSome(rig.conn, 3);
  EXPECT_TRUE(got.Err().Is(net::ErrEOF)) << got.Err().Message();
}

BRINMOR_CO_TEST(PluginConnTest, PeerHalfCloseEndsReadsButNotWrites) {
  PcRig rig(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("last words")));
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcCloseWrite(false)));  // acted on by its presence
  auto got = co_await PcReadSome(rig.conn, 64);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "last words");
  got = co_await PcReadSome(rig.conn, 64);
  EXPECT_TRUE(got.Err().Is(net::ErrEOF)) << got.Err().Message();
  // A half-close ends only the read side; were PeerClosed set, the write below would be refused.
  EXPECT_FALSE(rig.conn->PeerClosed().IsSet());
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Write(net::AsBytes("reply")));
  auto sent = co_await rig.NextSent();
  BRINMOR_CO_ASSERT_OK(sent);
  EXPECT_EQ(sent->data(), "reply");
}

BRINMOR_CO_TEST(PluginConnTest, PeerCloseEndsReadsDropsLaterDataAndRefusesWrites) {
  PcRig rig(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("before")));
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcClose("")));  // an empty text is still a close
  // Arrives after the close frame, when the receive loop already drops data, so no read may return
  // it.
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("after")));
  auto got = co_await PcReadSome(rig.conn, 64);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "before");
  // The read above only freed the loop to go on; the close frame has been handled once this event
  // is set.
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->PeerClosed().Wait(Bounded()));
  // Read twice because the end has to stay: recv_err is copied out, not moved.
  for (int i = 0; i < 2; ++i) {
    got = co_await PcReadSome(rig.conn, 64);
    EXPECT_TRUE(got.Err().Is(net::ErrEOF)) << got.Err().Message();
  }
  Status wrote = co_await rig.conn->Write(net::AsBytes("x"));
  EXPECT_EQ(wrote.Err().Message(), "write plugin agent-management: io: read/write on closed pipe");
  EXPECT_TRUE(wrote.Err().Is(ErrClosedPipe));
  const OpError* op = wrote.Err().As<OpError>();
  BRINMOR_CO_ASSERT(op != nullptr);
  EXPECT_EQ(op->Op(), "write");
  EXPECT_EQ(op->Peer(), (net::Addr{"plugin", "agent-management"}));
  // No half-close came before it, so this call tries to hand over a frame and meets the peer's
  // close, unlike a repeated CloseWrite, which succeeds.
  wrote = co_await rig.conn->CloseWrite();
  EXPECT_TRUE(wrote.Err().Is(ErrClosedPipe)) << wrote.Err().Message();
  EXPECT_EQ(rig.sent->Waiting(), 0u) << "nothing went out after the peer's close";
}

BRINMOR_CO_TEST(PluginConnTest, EmptyDataFrameGivesAWaitingReadZeroBytes) {
  PcRig rig(co_await asio::this_coro::executor);
  TaskGroup tasks(co_await asio::this_coro::executor);
  // The read waits first, then the empty frame arrives.
  Event read_done;
  // Starts with a text that no read here returns, so the empty result below can only come from the
  // read itself.
  Result<std::string> got = std::string("unset");
  // A static function with parameters keeps its arguments in the coroutine frame; the captures of
  // a temporary lambda would be gone after the first suspension.
  struct Reader {
    static asio::awaitable<void> Run(ConnPtr conn, Result<std::string>* out, Event* done) {
      *out = co_await PcReadSome(conn, 16);
      done->Set();
    }
  };
  tasks.Spawn(Reader::Run(rig.conn, &got, &read_done));
  // The chunk is empty but present, which is what ReadOn tests for, so the waiting read ends with
  // 0 bytes.
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("")));
  BRINMOR_CO_ASSERT_OK(co_await read_done.Wait(Bounded()));
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "");
  // Shows that the read of 0 bytes was no end of the stream.
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("z")));
  got = co_await PcReadSome(rig.conn, 16);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "z");
}

BRINMOR_CO_TEST(PluginConnTest, CloseWriteTwiceSendsOneFrame) {
  PcRig rig(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->CloseWrite());
  // Succeeds on write_shut alone and hands nothing to the write loop.
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->CloseWrite());
  Status wrote = co_await rig.conn->Write(net::AsBytes("late"));
  EXPECT_EQ(wrote.Err().Message(), "write plugin agent-management: io: read/write on closed pipe");
  rig.conn->Close();
  // Half-closed and then closed, a write is still refused as after the half-close.
  wrote = co_await rig.conn->Write(net::AsBytes("later"));
  EXPECT_TRUE(wrote.Err().Is(ErrClosedPipe)) << wrote.Err().Message();
  // Still succeeds after Close, because the half-close is looked at before the closed flag.
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->CloseWrite());
  auto frames = co_await PcDrain(rig.sent);
  EXPECT_EQ(PcKinds(frames), "close-write close");
}

BRINMOR_CO_TEST(PluginConnTest, CloseTwiceSendsOneCloseFrameAndRunsEachHookOnce) {
  PcRig rig(co_await asio::this_coro::executor);
  rig.conn->Close();
  rig.conn->Close();
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Done().Wait(Bounded()));
  // A Close after the work has finished must not start it again; the single frame and the hook
  // order below cover all three calls.
  rig.conn->Close();
  auto frames = co_await PcDrain(rig.sent);
  EXPECT_EQ(PcKinds(frames), "close");
  // Guards the index in the next line.
  BRINMOR_CO_ASSERT(frames.size() == 1u);
  EXPECT_EQ(frames[0].close(), "");
  // The write loop runs CloseSend before it reports itself done, and CloseWork waits for that
  // report before Terminate, so the order is fixed.
  EXPECT_EQ(rig.Order(), (std::vector<std::string>{"close-send", "terminate"}));
}

BRINMOR_CO_TEST(PluginConnTest, AfterCloseEveryOperationReportsTheClosedConnection) {
  PcRig rig(co_await asio::this_coro::executor);
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("unread")));
  auto got = co_await PcReadSome(rig.conn, 2);
  BRINMOR_CO_ASSERT_OK(got);  // "un", the rest stays pending
  rig.conn->Close();
  // "read" is still pending from the first chunk, yet Close wins, since the closed flag is looked
  // at before the pending bytes.
  got = co_await PcReadSome(rig.conn, 16);
  EXPECT_TRUE(got.Err().Is(net::ErrClosed)) << "also with data pending: " << got.Err().Message();
  // There is no wait for Done here: Close sets the flag before it returns, so the very next
  // operation sees it.
  Status wrote = co_await rig.conn->Write(net::AsBytes("x"));
  EXPECT_TRUE(wrote.Err().Is(net::ErrClosed)) << wrote.Err().Message();
  wrote = co_await rig.conn->CloseWrite();
  EXPECT_TRUE(wrote.Err().Is(net::ErrClosed)) << wrote.Err().Message();
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Done().Wait(Bounded()));
}

BRINMOR_CO_TEST(PluginConnTest, CloseWakesAWaitingReadAndWrite) {
  // Room 0 and a peer that never reads: the write loop hangs in its send, and a second write waits.
  PcRig rig(co_await asio::this_coro::executor, 0);
  TaskGroup tasks(co_await asio::this_coro::executor);
  struct Ops {
    static asio::awaitable<void> Read(ConnPtr conn, Error* out, Event* done) {
      *out = (co_await PcReadSome(conn, 4)).Err();
      done->Set();
    }
    static asio::awaitable<void> Write(ConnPtr conn, Error* out, Event* done) {
      *out = (co_await conn->Write(net::AsBytes("second"))).Err();
      done->Set();
    }
  };
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Write(net::AsBytes("first")));  // taken, stuck in the send
  Error read_err, write_err;
  Event read_done, write_done;
  tasks.Spawn(Ops::Read(rig.conn, &read_err, &read_done));
  tasks.Spawn(Ops::Write(rig.conn, &write_err, &write_done));
  // Both must end with ErrClosed, whether they are already waiting or only start after this.
  rig.conn->Close();
  BRINMOR_CO_ASSERT_OK(co_await read_done.Wait(Bounded()));
  BRINMOR_CO_ASSERT_OK(co_await write_done.Wait(Bounded()));
  EXPECT_TRUE(read_err.Is(net::ErrClosed)) << read_err.Message();
  EXPECT_TRUE(write_err.Is(net::ErrClosed)) << write_err.Message();
  // The stuck send holds the close frame back: Close gives up on it after its second.
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Done().Wait(Bounded()));
  // No "close-send": the write loop was still in its first send when the wait ran out, so it never
  // came to the close frame.
  EXPECT_EQ(rig.Order(), (std::vector<std::string>{"terminate"}));
}

BRINMOR_CO_TEST(PluginConnTest, ReadDeadlines) {
  PcRig rig(co_await asio::this_coro::executor);
  auto ex = co_await asio::this_coro::executor;
  // Fails on entry, before the read would go to sleep.
  rig.conn->SetReadDeadline(Clock::now() - Second.Chrono());
  auto got = co_await PcReadSome(rig.conn, 4);
  EXPECT_TRUE(got.Err().Is(net::ErrIOTimeout)) << "a passed deadline: " << got.Err().Message();
  // Cleared, a read waits again, here until data comes.
  rig.conn->SetReadDeadline(std::nullopt);
  TaskGroup tasks(ex);
  Event read_done;
  Result<std::string> waited = std::string();
  struct Reader {
    static asio::awaitable<void> Run(ConnPtr conn, Result<std::string>* out, Event* done) {
      *out = co_await PcReadSome(conn, 4);
      done->Set();
    }
  };
  // Must go on waiting until the frame arrives, which shows that the passed deadline left nothing
  // behind.
  tasks.Spawn(Reader::Run(rig.conn, &waited, &read_done));
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("ok")));
  BRINMOR_CO_ASSERT_OK(co_await read_done.Wait(Bounded()));
  BRINMOR_CO_ASSERT_OK(waited);
  EXPECT_EQ(*waited, "ok");
  // A deadline in the future ends a read that finds nothing once it passes.
  rig.conn->SetReadDeadline(Clock::now() + (20 * Millisecond).Chrono());
  // Nobody wakes this read; the timer's own expiry ends the wait, and the loop then finds the
  // deadline passed.
  got = co_await PcReadSome(rig.conn, 4);
  EXPECT_TRUE(got.Err().Is(net::ErrIOTimeout)) << "a future deadline: " << got.Err().Message();
  // Moving a deadline that fires a waiting read into the past.
  rig.conn->SetReadDeadline(Clock::now() + (3600 * Second).Chrono());
  Event moved_done;
  tasks.Spawn(Reader::Run(rig.conn, &waited, &moved_done));
  // The setter has to wake the read, which would otherwise sleep out the hour of its old deadline.
  rig.conn->SetReadDeadline(Clock::now() - Second.Chrono());
  BRINMOR_CO_ASSERT_OK(co_await moved_done.Wait(Bounded()));
  EXPECT_TRUE(waited.Err().Is(net::ErrIOTimeout)) << waited.Err().Message();
}

BRINMOR_CO_TEST(PluginConnTest, WriteDeadlines) {
  // Room 0 and a peer that reads only when told: the write loop waits in its send.
  PcRig rig(co_await asio::this_coro::executor, 0);
  rig.conn->SetWriteDeadline(Clock::now() - Second.Chrono());
  Status wrote = co_await rig.conn->Write(net::AsBytes("x"));
  EXPECT_TRUE(wrote.Err().Is(net::ErrIOTimeout)) << "a passed deadline: " << wrote.Err().Message();
  // This failed CloseWrite must not count as a half-close, or the writes further down would be
  // refused.
  wrote = co_await rig.conn->CloseWrite();
  EXPECT_TRUE(wrote.Err().Is(net::ErrIOTimeout)) << wrote.Err().Message();
  rig.conn->SetWriteDeadline(std::nullopt);
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Write(net::AsBytes("a")));  // taken; its send waits for the peer
  // The loop is busy: a write with a future deadline cannot hand its frame over in time.
  rig.conn->SetWriteDeadline(Clock::now() + (20 * Millisecond).Chrono());
  // "b" sits in the handoff slot while the loop is stuck sending "a"; at the deadline the writer
  // takes it back out.
  wrote = co_await rig.conn->Write(net::AsBytes("b"));
  EXPECT_TRUE(wrote.Err().Is(net::ErrIOTimeout)) << "a future deadline: " << wrote.Err().Message();
  rig.conn->SetWriteDeadline(std::nullopt);
  // The timed-out frame was not sent: the peer sees "a", then "c".
  TaskGroup tasks(co_await asio::this_coro::executor);
  struct Writer {
    static asio::awaitable<void> Run(ConnPtr conn, Status* out, Event* done) {
      *out = co_await conn->Write(net::AsBytes("c"));
      done->Set();
    }
  };
  Status third;
  Event third_done;
  tasks.Spawn(Writer::Run(rig.conn, &third, &third_done));
  // Taking "a" ends the stuck send, and only then can the write loop pick up "c".
  auto f = co_await rig.NextSent();
  BRINMOR_CO_ASSERT_OK(f);
  EXPECT_EQ(f->data(), "a");
  f = co_await rig.NextSent();
  BRINMOR_CO_ASSERT_OK(f);
  EXPECT_EQ(f->data(), "c");
  BRINMOR_CO_ASSERT_OK(co_await third_done.Wait(Bounded()));
  BRINMOR_CO_ASSERT_OK(third);
}

BRINMOR_CO_TEST(PluginConnTest, StreamFailureEndsReadsWithAReadOpError) {
  struct Case {
    const char* name;
    Error failure;
    std::string text;
    bool is_eof;
  };
  // Only the plain failure gets wrapped. Both forms of end of file keep their own text, as Is
  // finds ErrEOF in each.
  const Case cases[] = {
      {"failure", Error(kPcStreamBroke), "read plugin agent-management: stream broke", false},
      {"clean end", Error(net::ErrEOF), "EOF", true},
      {"wrapped end", Errorf("call over: %w", Error(net::ErrEOF)), "call over: EOF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcRig rig(co_await asio::this_coro::executor);
    // Queues an error in place of a frame, so the Conn's next Recv fails with it.
    BRINMOR_CO_ASSERT_OK(co_await PcFrameQueue::Put(rig.peer, c.failure));
    auto got = co_await PcReadSome(rig.conn, 4);
    EXPECT_EQ(got.Err().Message(), c.text);
    EXPECT_EQ(got.Err().Is(net::ErrEOF), c.is_eof);
    EXPECT_EQ(got.Err().As<OpError>() != nullptr, !c.is_eof);
    if (!c.is_eof) {
      EXPECT_TRUE(got.Err().Is(kPcStreamBroke));
    }
    // Set as the last step of the receive loop, so PeerClosed can be checked without a further
    // wait.
    BRINMOR_CO_ASSERT_OK(co_await rig.conn->Ended().Wait(Bounded()));
    EXPECT_TRUE(rig.conn->PeerClosed().IsSet());
    Status wrote = co_await rig.conn->Write(net::AsBytes("x"));
    // Writes name the closed pipe and not the stream's failure, because the broken receive side
    // counts as a close by the peer.
    EXPECT_TRUE(wrote.Err().Is(ErrClosedPipe)) << wrote.Err().Message();
  }
}

BRINMOR_CO_TEST(PluginConnTest, FailedSendIsReportedByTheNextWriteAndCloseSendsNothing) {
  PcRig rig(co_await asio::this_coro::executor);
  rig.sent->FailSends(Error(kPcStreamBroke));
  // The first write only hands its frame over; the send fails afterwards.
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Write(net::AsBytes("lost")));
  // The write loop has stopped or stops now; either way this frame is taken back and the kept
  // error is reported.
  Status wrote = co_await rig.conn->Write(net::AsBytes("next"));
  EXPECT_EQ(wrote.Err().Message(), "write plugin agent-management: stream broke");
  EXPECT_TRUE(wrote.Err().Is(kPcStreamBroke));
  rig.conn->Close();
  // The write loop is already done, so Close has nothing to wait for and goes straight to
  // Terminate.
  BRINMOR_CO_ASSERT_OK(co_await rig.conn->Done().Wait(Bounded()));
  EXPECT_EQ(rig.Order(), (std::vector<std::string>{"terminate"})) << "no close frame, so no half-close";
  EXPECT_EQ(rig.sent->Waiting(), 0u);
}

BRINMOR_CO_TEST(PluginConnTest, AddressesComeFromTheHeader) {
  auto ex = co_await asio::this_coro::executor;
  PcRig rig(ex);
  EXPECT_EQ(rig.conn->LocalAddr(), (net::Addr{"plugin", "i-1/extension"}));
  EXPECT_EQ(rig.conn->RemoteAddr(), (net::Addr{"plugin", "agent-management"}));
  BRINMOR_CO_ASSERT(rig.conn->Open().has_value());
  EXPECT_EQ(rig.conn->Open()->instance_id(), "i-1");
  auto q = std::make_shared<PcFrameQueue>(ex, 4);
  // One queue serves both directions, which is enough here because no frame is sent while the
  // addresses are checked.
  auto bare = New(ex, std::make_shared<PcFakeStream>(q, q), std::nullopt);
  EXPECT_EQ(bare->LocalAddr(), net::Addr{});
  EXPECT_EQ(bare->RemoteAddr(), net::Addr{});
  EXPECT_FALSE(bare->Open().has_value());
  // Lets the receive loop of the second connection end.
  q->End();
}

// Two Conns over one in-memory stream pair: each direction half-closes on its own.
BRINMOR_CO_TEST(PluginConnTest, TwoEndsHalfCloseEachDirectionOnItsOwn) {
  auto ex = co_await asio::this_coro::executor;
  // Room 0 on both sides makes each send wait until the other end has received the frame, so the
  // data moves only as fast as b reads.
  auto a_to_b = std::make_shared<PcFrameQueue>(ex, 0);
  auto b_to_a = std::make_shared<PcFrameQueue>(ex, 0);
  Hooks a_hooks;
  a_hooks.CloseSend = [a_to_b] { a_to_b->End(); };
  auto a = New(ex, std::make_shared<PcFakeStream>(b_to_a, a_to_b), PcHeader(), a_hooks);
  Hooks b_hooks;
  b_hooks.CloseSend = [b_to_a] { b_to_a->End(); };
  auto b = New(ex, std::make_shared<PcFakeStream>(a_to_b, b_to_a), std::nullopt, b_hooks);

  // Goes out as three frames of 32768 bytes and one of 1696. Reads of 10000 take each full frame
  // in four steps, the last of 2768 bytes.
  std::string big(100000, 'q');
  TaskGroup tasks(ex);
  struct Sender {
    // Takes the text by value, so the bytes last as long as the write that views them.
    static asio::awaitable<void> Run(ConnPtr conn, std::string text, Status* out, Event* done) {
      *out = co_await conn->Write(net::AsBytes(text));
      if (*out) *out = co_await conn->CloseWrite();
      done->Set();
    }
  };
  Status a_sent;
  Event a_done;
  tasks.Spawn(Sender::Run(a, big, &a_sent, &a_done));
  std::string at_b;
  for (;;) {
    auto got = co_await PcReadSome(b, 10000);
    if (!got) {
      // This end comes from a's close-write frame; the stream itself is still open in both
      // directions.
      EXPECT_TRUE(got.Err().Is(net::ErrEOF)) << got.Err().Message();
      break;
    }
    at_b += *got;
  }
  BRINMOR_CO_ASSERT_OK(co_await a_done.Wait(Bounded()));
  BRINMOR_CO_ASSERT_OK(a_sent);
  EXPECT_EQ(at_b.size(), big.size());
  // b still writes after a's half-close.
  BRINMOR_CO_ASSERT_OK(co_await b->Write(net::AsBytes("answer")));
  auto got = co_await PcReadSome(a, 64);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "answer");
  a->Close();
  BRINMOR_CO_ASSERT_OK(co_await b->PeerClosed().Wait(Bounded()));
  b->Close();
  // Each receive loop ends through the other side's CloseSend hook: b's Close ends b_to_a, and
  // with it a's loop.
  BRINMOR_CO_ASSERT_OK(co_await a->Ended().Wait(Bounded()));
  BRINMOR_CO_ASSERT_OK(co_await b->Ended().Wait(Bounded()));
}

// The agent's client, as far as Dial uses it: one fake stream, and the context it was opened with.
class PcFakeClient final : public TunnelPluginClient {
 public:
  // The same queues as PcFakeStream, plus the two calls of a client stream: CloseSend ends the
  // request side and Cancel the response side.
  class Stream final : public ClientFrameStream {
   public:
    Stream(std::shared_ptr<PcFrameQueue> in, std::shared_ptr<PcFrameQueue> out) : in_(std::move(in)), out_(std::move(out)) {}
    asio::awaitable<Result<ConnFrame>> Recv() override { return PcFrameQueue::Take(in_); }
    asio::awaitable<Status> Send(ConnFrame frame) override { return PcFrameQueue::Put(out_, std::move(frame)); }
    void CloseSend() override { out_->End(); }
    void Cancel() override { in_->End(); }

   private:
    std::shared_ptr<PcFrameQueue> in_;
    std::shared_ptr<PcFrameQueue> out_;
  };

  PcFakeClient(asio::any_io_executor ex) : to_agent(std::make_shared<PcFrameQueue>(ex, 64)), to_plugin(std::make_shared<PcFrameQueue>(ex, 64)) {}

  // Dial uses ServeConn alone, so this call and the three after it just fail.
  asio::awaitable<Result<DescribeResponse>> Describe(Context, DescribeRequest) override { co_return Error("unused"); }
  asio::awaitable<Result<CreateInstanceResponse>> CreateInstance(Context, CreateInstanceRequest) override {
    co_return Error("unused");
  }
  asio::awaitable<Result<CloseInstanceResponse>> CloseInstance(Context, CloseInstanceRequest) override {
    co_return Error("unused");
  }
  asio::awaitable<Result<ExtensionStatusResponse>> ExtensionStatus(Context, ExtensionStatusRequest) override {
    co_return Error("unused");
  }
  asio::awaitable<Result<std::shared_ptr<ClientFrameStream>>> ServeConn(Context ctx) override {
    // Kept before the failure check, so the tests can see the context cancelled also when opening
    // fails.
    call_ctx = ctx;
    if (open_error) co_return open_error;
    co_return std::shared_ptr<ClientFrameStream>(std::make_shared<Stream>(to_agent, to_plugin));
  }

  Error open_error;
  Context call_ctx;
  std::shared_ptr<PcFrameQueue> to_agent;
  std::shared_ptr<PcFrameQueue> to_plugin;
};

BRINMOR_CO_TEST(PluginDialTest, SendsTheHeaderFirstAndCancelsTheCallOnceTheStreamEnded) {
  PcFakeClient client(co_await asio::this_coro::executor);
  auto dialled = co_await Dial(Background(), client, PcHeader());
  BRINMOR_CO_ASSERT_OK(dialled);
  ConnPtr conn = *dialled;
  // Dial has already returned, so the header waits in the queue ahead of anything the Conn itself
  // sends.
  auto first = co_await PcFrameQueue::Take(client.to_plugin);
  BRINMOR_CO_ASSERT_OK(first);
  BRINMOR_CO_ASSERT(first->has_open());
  EXPECT_EQ(first->open().instance_id(), "i-1");
  EXPECT_EQ(conn->Open()->remote_addr(), "agent-management");
  conn->Close();
  // The close frame, then the half-close of the request side.
  auto frames = co_await PcDrain(client.to_plugin);
  EXPECT_EQ(PcKinds(frames), "close");
  BRINMOR_CO_ASSERT_OK(co_await conn->Done().Wait(Bounded()));
  // Terminate has run by now but only started a wait for the stream's end, so Done says nothing
  // about the call.
  EXPECT_FALSE(client.call_ctx.Done()) << "the call stays open until the plug-in ends it";
  // The plug-in ends the stream: the receive loop ends, and Terminate's wait cancels the call.
  client.to_agent->End();
  BRINMOR_CO_ASSERT_OK(co_await conn->Ended().Wait(Bounded()));
  // The cancel is made by a task that wakes up after Ended is set, so it has to be awaited and not
  // just looked at.
  Error ended = co_await WaitDone(client.call_ctx);
  EXPECT_TRUE(ended.Is(ErrCanceled)) << ended.Message();
}

BRINMOR_CO_TEST(PluginDialTest, FailuresNameTheStep) {
  auto ex = co_await asio::this_coro::executor;
  {
    PcFakeClient client(ex);
    client.open_error = Error("no link");
    auto dialled = co_await Dial(Background(), client, PcHeader());
    EXPECT_EQ(dialled.Err().Message(), "open plugin conn stream: no link");
    // No connection was returned that could cancel the call later, so Dial must have done it
    // before reporting the failure.
    EXPECT_TRUE(client.call_ctx.Done()) << "the call's context is let go";
  }
  {
    PcFakeClient client(ex);
    // Opening succeeds here and the first send, that of the header, fails.
    client.to_plugin->FailSends(Error(kPcStreamBroke));
    auto dialled = co_await Dial(Background(), client, PcHeader());
    EXPECT_EQ(dialled.Err().Message(), "send plugin conn header: stream broke");
    EXPECT_TRUE(dialled.Err().Is(kPcStreamBroke));
    EXPECT_TRUE(client.call_ctx.Done());
  }
}

BRINMOR_CO_TEST(PluginConnTest, ACancelledReadEndsAloneAndLeavesTheConnOpen) {
  PcRig rig(co_await asio::this_coro::executor);
  TaskGroup tasks(co_await asio::this_coro::executor);
  Error read_err;
  Event read_done;
  struct Reader {
    static asio::awaitable<void> Run(ConnPtr conn, Error* out, Event* done) {
      *out = (co_await PcReadSome(conn, 4)).Err();
      done->Set();
    }
  };
  tasks.Spawn(Reader::Run(rig.conn, &read_err, &read_done));
  // Cancels the test's own group. The Conn's loops run in a group of their own and go on.
  tasks.Cancel();
  BRINMOR_CO_ASSERT_OK(co_await read_done.Wait(Bounded()));
  EXPECT_TRUE(read_err.Is(ErrCanceled)) << read_err.Message();
  BRINMOR_CO_ASSERT_OK(co_await rig.Feed(PcData("still here")));
  // Works only if the cancelled read gave up its place as the one reader; otherwise the check at
  // the start of ReadOn would fail.
  auto got = co_await PcReadSome(rig.conn, 64);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "still here");
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::plugin::protocol
