#include "platform/yamux/session.h"
#include "platform/yamux/testing_internal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "platform/base/defer.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/wait_group.h"
#include "platform/net/copy.h"
#include "platform/net/loops.h"
#include "platform/net/pipe.h"
#include "platform/net/testing/socket_pair.h"
#include "platform/yamux/frame.h"

namespace brinmor::platform::yamux {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using testing_internal::Buf;
using testing_internal::Pattern;
using testing_internal::ReadAll;

// Options for tests: keep-alive off unless a test wants it, so that nothing ticks behind.
Options Quiet() {
  Options o;
  o.EnableKeepAlive = false;
  return o;
}

// A client and a server session over a pipe.
std::pair<std::unique_ptr<Session>, std::unique_ptr<Session>> Sessions(asio::any_io_executor ex,
                                                                        size_t capacity = 64 * 1024) {
  auto [a, b] = net::Pipe(ex, capacity);
  auto client = Client(a, Quiet());
  auto server = Server(b, Quiet());
  BRINMOR_CHECK(client.has_value() && server.has_value(), "sessions over a pipe");
  return {std::move(*client), std::move(*server)};
}

asio::awaitable<Status> ReadFull(net::Conn& c, net::MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Ok();
}

// A stream the client opened and wrote `first` on, and the server's end of it, accepted and
// read up to the end of `first`.
struct Opened {
  net::ConnPtr Client, Server;
};

asio::awaitable<Result<Opened>> OpenAndSend(Session& client, Session& server, std::string first) {
  BRINMOR_CO_TRY_ASSIGN(net::ConnPtr x, co_await client.Open(Background()));
  BRINMOR_CO_TRY(co_await x->Write(net::AsBytes(first)));
  BRINMOR_CO_TRY_ASSIGN(net::ConnPtr y, co_await server.Accept());
  std::string got(first.size(), '\0');
  BRINMOR_CO_TRY(co_await ReadFull(*y, net::MutableBytes(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, first);
  co_return Opened{x, y};
}

// ---- A raw peer: the far end of a pipe, speaking frames by hand ----

struct Frame {
  FrameHeader H;
  Buf Payload;
};

asio::awaitable<Result<Frame>> ReadFrame(net::ConnPtr c) {
  uint8_t hdr[kHeaderSize];
  BRINMOR_CO_TRY(co_await ReadFull(*c, hdr));
  Frame f{DecodeHeader(hdr), {}};
  if (f.H.Type == static_cast<uint8_t>(FrameType::kData)) {
    f.Payload.resize(f.H.Length);
    BRINMOR_CO_TRY(co_await ReadFull(*c, f.Payload));
  }
  co_return f;
}

asio::awaitable<Status> WriteFrame(net::ConnPtr c, FrameHeader h, Buf payload = {}) {
  Buf b(kHeaderSize);
  EncodeHeader(h, b.data());
  b.insert(b.end(), payload.begin(), payload.end());
  co_return co_await c->Write(b);
}

FrameHeader Syn(uint32_t id) { return MakeHeader(FrameType::kWindowUpdate, kFlagSYN, id, 0); }
FrameHeader Ack(uint32_t id) { return MakeHeader(FrameType::kWindowUpdate, kFlagACK, id, 0); }
FrameHeader Data(uint32_t id, uint32_t n, uint16_t flags = 0) { return MakeHeader(FrameType::kData, flags, id, n); }

// Reads frames until one matches; the ones before are dropped. Fails at the end of the stream.
asio::awaitable<Result<Frame>> ReadUntil(net::ConnPtr c, FrameType type, uint16_t flags) {
  for (;;) {
    BRINMOR_CO_TRY_ASSIGN(Frame f, co_await ReadFrame(c));
    if (f.H.Type == static_cast<uint8_t>(type) && (f.H.Flags & flags) == flags) co_return f;
  }
}

// Reads data frames onto *got until it holds `want` bytes; any other frame is an error.
asio::awaitable<Status> ReadDataUntil(net::ConnPtr c, Buf* got, size_t want) {
  while (got->size() < want) {
    BRINMOR_CO_TRY_ASSIGN(Frame f, co_await ReadFrame(c));
    if (f.H.Type != uint8_t(FrameType::kData)) co_return Errorf("a frame of type %d, not data", int(f.H.Type));
    got->insert(got->end(), f.Payload.begin(), f.Payload.end());
  }
  co_return Ok();
}

// ---- Two sessions over a pipe ----

asio::awaitable<void> EchoOne(net::ConnPtr s) {
  auto data = co_await ReadAll(s);
  if (!data) {
    ADD_FAILURE() << data.error().Message();
    co_return;
  }
  EXPECT_TRUE((co_await s->Write(*data)).has_value());
  EXPECT_TRUE((co_await s->CloseWrite()).has_value());
  s->Close();
}

asio::awaitable<void> EchoServer(Session* server, int streams) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto s = co_await server->Accept();
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      co_return;
    }
    asio::co_spawn(ex, EchoOne(*s), asio::detached);
  }
}

asio::awaitable<void> WriteAndEnd(net::ConnPtr c, const Buf* b) {
  EXPECT_TRUE((co_await c->Write(*b)).has_value());
  EXPECT_TRUE((co_await c->CloseWrite()).has_value());
}

asio::awaitable<void> WriteAndMark(net::ConnPtr c, const Buf* b, bool* done) {
  EXPECT_TRUE((co_await c->Write(*b)).has_value());
  *done = true;
}

// Answers one ping, with its own value or (wrong) with another.
asio::awaitable<void> AnswerPing(net::ConnPtr c, bool wrong) {
  auto f = co_await ReadFrame(c);
  BRINMOR_CO_ASSERT_OK(f);
  EXPECT_EQ(f->H.Flags, kFlagSYN);
  uint32_t v = f->H.Length + (wrong ? 1 : 0);
  EXPECT_TRUE((co_await WriteFrame(c, MakeHeader(FrameType::kPing, kFlagACK, 0, v))).has_value());
}

// Marks its piece of `done` as ended on every way out.
asio::awaitable<void> SendAndCheck(Session* client, size_t size, uint8_t seed, WaitGroup* done) {
  Defer ended([done] { done->Done(); });
  auto s = co_await client->Open(Background());
  BRINMOR_CO_ASSERT_OK(s);
  Buf want = Pattern(size, seed);
  // The request goes out while the answer comes back: neither side may wait for the other.
  auto write_task = WriteAndEnd(*s, &want);
  auto got = co_await (std::move(write_task) && ReadAll(*s));
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want) << "stream " << int(seed) << " differs";
  (*s)->Close();
}

BRINMOR_CO_TEST(SessionTest, ManyStreamsEachWayCarryTheirBytes) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = Sessions(ex, 16 * 1024);
  const size_t sizes[] = {0, 1, 12, 70000, 256 * 1024, 256 * 1024 + 1, 1 << 20};
  constexpr int kStreams = sizeof(sizes) / sizeof(sizes[0]);
  // Client-opened streams, echoed by the server; then the other way round.
  for (int round = 0; round < 2; ++round) {
    Session* opener = round == 0 ? client.get() : server.get();
    Session* acceptor = round == 0 ? server.get() : client.get();
    asio::co_spawn(ex, EchoServer(acceptor, kStreams), asio::detached);
    WaitGroup done;
    done.Add(kStreams);
    for (int i = 0; i < kStreams; ++i) asio::co_spawn(ex, SendAndCheck(opener, sizes[i], uint8_t(i), &done), asio::detached);
    BRINMOR_CO_ASSERT_OK(co_await done.Wait(Background()));
  }
  // Streams that both ended are gone from the tables.
  EXPECT_EQ(client->NumStreams(), 0u);
  EXPECT_EQ(server->NumStreams(), 0u);
  EXPECT_FALSE(client->Err());
}

// Hundreds of streams opened and written at once: batches of more frames than a new session has
// room for, while its room grows between batches (the headers of a batch must stay in place).
BRINMOR_CO_TEST(SessionTest, BatchesOfMoreFramesThanANewSessionHoldsCarryEveryStream) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = Sessions(ex, 16 * 1024);
  constexpr int kStreams = 300;
  asio::co_spawn(ex, EchoServer(server.get(), kStreams + 1), asio::detached);
  WaitGroup done;
  done.Add(kStreams + 1);
  // The first stream's megabyte keeps the writer in a write (the pipe holds 16 KiB) while the
  // others open and write: their frames wait for the next batches together.
  asio::co_spawn(ex, SendAndCheck(client.get(), 1 << 20, 255, &done), asio::detached);
  for (int i = 0; i < kStreams; ++i)
    asio::co_spawn(ex, SendAndCheck(client.get(), 1 + i % 23, uint8_t(i), &done), asio::detached);
  BRINMOR_CO_ASSERT_OK(co_await done.Wait(Background()));
  EXPECT_FALSE(client->Err());
  EXPECT_FALSE(server->Err());
}

BRINMOR_CO_TEST(SessionTest, HalfCloseEachWay) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = Sessions(ex);
  for (int closer = 0; closer < 2; ++closer) {
    SCOPED_TRACE(closer == 0 ? "opener closes first" : "acceptor closes first");
    auto opened = co_await OpenAndSend(*client, *server, "hello");
    BRINMOR_CO_ASSERT_OK(opened);
    auto [x, y] = std::move(*opened);
    net::ConnPtr first = closer == 0 ? x : y;
    net::ConnPtr second = closer == 0 ? y : x;
    BRINMOR_CO_ASSERT_OK(co_await first->CloseWrite());
    // The far side reads the end, and may still write; the closed side still reads.
    auto end = co_await ReadAll(second);
    BRINMOR_CO_ASSERT_OK(end);
    EXPECT_EQ(end->size(), 0u);
    EXPECT_FALSE((co_await first->Write(net::AsBytes("x"))).has_value());
    BRINMOR_CO_ASSERT_OK(co_await second->Write(net::AsBytes("late reply")));
    BRINMOR_CO_ASSERT_OK(co_await second->CloseWrite());
    auto reply = co_await ReadAll(first);
    BRINMOR_CO_ASSERT_OK(reply);
    EXPECT_EQ(std::string(net::AsText(*reply)), "late reply");
    x.reset();
    y.reset();
  }
}

BRINMOR_CO_TEST(SessionTest, CloseWithUnreadDataResetsElseEnds) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = Sessions(ex);
  auto unread = co_await OpenAndSend(*client, *server, "read");
  BRINMOR_CO_ASSERT_OK(unread);
  auto [x, y] = *unread;
  // Wait until more bytes have arrived, then close without reading them all.
  BRINMOR_CO_ASSERT_OK(co_await x->Write(net::AsBytes("unread")));
  uint8_t one[1];
  BRINMOR_CO_ASSERT_OK(co_await ReadFull(*y, one));
  y->Close();
  EXPECT_TRUE((co_await y->Read(one)).error().Is(net::ErrClosed));
  auto r = co_await x->Read(one);
  BRINMOR_CO_ASSERT(!r.has_value());
  EXPECT_TRUE(r.error().Is(ErrConnectionReset)) << r.error().Message();
  EXPECT_TRUE((co_await x->Write(net::AsBytes("more"))).error().Is(ErrConnectionReset));
  // A plain close after reading everything is an orderly end.
  auto read = co_await OpenAndSend(*client, *server, "ok");
  BRINMOR_CO_ASSERT_OK(read);
  read->Server->Close();
  auto rest = co_await ReadAll(read->Client);
  BRINMOR_CO_ASSERT_OK(rest);
  EXPECT_TRUE(rest->empty());
}

// ---- Against a raw peer ----

struct Fault {
  const char* Name;
  std::vector<std::pair<FrameHeader, Buf>> Frames;
  const Sentinel* Want;
  bool GoAway;  // a protocol error go-away is sent back
};

asio::awaitable<void> MalformedFrame(const Fault& c) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 1 << 20);
  auto server = Server(ours, Quiet());
  BRINMOR_CO_ASSERT_OK(server);
  for (auto& [h, payload] : c.Frames) BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, h, payload));
  Error err = co_await (*server)->Wait();
  EXPECT_TRUE(err.Is(*c.Want)) << err.Message();
  EXPECT_TRUE(err.Is(ErrSessionShutdown)) << err.Message();
  EXPECT_TRUE((*server)->IsClosed());
  // What the peer sees: a protocol-error go-away (when it is our complaint), then the end.
  bool saw_go_away = false;
  for (;;) {
    auto f = co_await ReadFrame(raw);
    if (!f) break;
    if (f->H.Type == static_cast<uint8_t>(FrameType::kGoAway)) {
      EXPECT_EQ(f->H.Length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
      saw_go_away = true;
    }
  }
  EXPECT_EQ(saw_go_away, c.GoAway);
  auto next = co_await (*server)->Accept();
  BRINMOR_CO_ASSERT(!next.has_value());
  EXPECT_TRUE(next.error().Is(net::ErrClosed));
}

// The peer hangs up after writing `sent` (nothing, a whole frame, half a header).
asio::awaitable<void> PeerHangsUp(std::vector<uint8_t> sent, bool logged) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex);
  std::vector<std::string> lines;
  Options o = Quiet();
  o.LogOutput = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto server = Server(ours, o);
  BRINMOR_CO_ASSERT_OK(server);
  if (!sent.empty()) BRINMOR_CO_ASSERT_OK(co_await raw->Write(net::Bytes(sent.data(), sent.size())));
  raw->Close();
  Error err = co_await (*server)->Wait();
  EXPECT_TRUE(err.Is(net::ErrUnexpectedEOF)) << err.Message();
  EXPECT_EQ(err.Message(), "session shutdown: unexpected EOF");
  // Not the end of a stream: a reader that stops at ErrEOF must not take a cut stream as whole.
  EXPECT_FALSE(err.Is(net::ErrEOF));
  // A hang-up between frames is an orderly end of the session; one inside a frame is a fault.
  if (logged) {
    BRINMOR_CO_ASSERT(lines.size() == 1);
    EXPECT_EQ(lines[0], "[ERR] yamux: session ended: unexpected EOF");
  } else {
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

TEST(SessionTest, PeerHangingUpEndsTheSession) {
  // An answer to a ping nobody sent: a whole frame that asks for no reply.
  std::vector<uint8_t> whole(kHeaderSize);
  EncodeHeader(MakeHeader(FrameType::kPing, kFlagACK, 0, 7), whole.data());
  const std::vector<uint8_t> half(whole.begin(), whole.begin() + 6);
  testing::RunCoroutine(PeerHangsUp({}, false));
  testing::RunCoroutine(PeerHangsUp(whole, false));
  testing::RunCoroutine(PeerHangsUp(half, true));
}

TEST(SessionTest, MalformedFramesEndTheSession) {
  FrameHeader bad_version = Syn(1);
  bad_version.Version = 1;
  FrameHeader unknown = MakeHeader(FrameType::kData, 0, 0, 0);
  unknown.Type = 7;
  const Fault cases[] = {
      {"bad version", {{bad_version, {}}}, &ErrInvalidVersion, true},
      {"unknown type", {{unknown, {}}}, &ErrInvalidMsgType, true},
      {"window overflow",
       {{Syn(1), {}}, {MakeHeader(FrameType::kWindowUpdate, 0, 1, 0xFFFFFFFFu - kInitialWindow + 1), {}}},
       &ErrWindowOverflow,
       true},
      {"data beyond the window", {{Syn(1), {}}, {Data(1, kInitialWindow + 1), Buf(kInitialWindow + 1)}},
       &ErrRecvWindowExceeded, true},
      {"data beyond the window over two frames",
       {{Syn(1), {}}, {Data(1, kInitialWindow - 10), Buf(kInitialWindow - 10)}, {Data(1, 11), Buf(11)}},
       &ErrRecvWindowExceeded,
       true},
      {"duplicate SYN", {{Syn(1), {}}, {Syn(1), {}}}, &ErrDuplicateStream, true},
      {"stream id of our parity", {{Syn(2), {}}}, &ErrInvalidStreamID, true},
      {"stream id zero", {{Syn(0), {}}}, &ErrInvalidStreamID, true},
      {"SYN on a data frame of our parity", {{Data(4, 1, kFlagSYN), Buf(1)}}, &ErrInvalidStreamID, true},
      {"peer's protocol error go-away",
       {{MakeHeader(FrameType::kGoAway, 0, 0, uint32_t(GoAwayCode::kProtocolError)), {}}},
       &ErrRemoteProtocolError,
       false},
      {"peer's internal error go-away",
       {{MakeHeader(FrameType::kGoAway, 0, 0, uint32_t(GoAwayCode::kInternalError)), {}}},
       &ErrRemoteInternalError,
       false},
      {"unknown go-away code", {{MakeHeader(FrameType::kGoAway, 0, 0, 9), {}}}, &ErrUnexpectedGoAway, false},
  };
  for (const Fault& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::RunCoroutine(MalformedFrame(c));
  }
}

// The client sends no more than the window allows, and resumes on each window update.
BRINMOR_CO_TEST(SessionTest, SenderStallsAtTheWindowAndResumes) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 1 << 20);
  auto client = Client(ours, Quiet());
  BRINMOR_CO_ASSERT_OK(client);
  auto s = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT_OK(s);
  Buf big = Pattern(600 * 1024, 3);
  bool written = false;
  asio::co_spawn(ex, WriteAndMark(*s, &big, &written), asio::detached);
  auto syn = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(syn);
  EXPECT_EQ(syn->H.Flags & kFlagSYN, kFlagSYN);
  EXPECT_EQ(syn->H.StreamId, 1u);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Ack(1)));
  Buf got;
  // First the initial window's worth.
  BRINMOR_CO_ASSERT_OK(co_await ReadDataUntil(raw, &got, kInitialWindow));
  EXPECT_EQ(got.size(), kInitialWindow);
  // Then nothing until the window grows: a ping's answer comes before any more data.
  const uint32_t steps[] = {100 * 1024, 1, 600 * 1024};
  for (uint32_t step : steps) {
    BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, MakeHeader(FrameType::kPing, kFlagSYN, 0, 77)));
    auto f = co_await ReadFrame(raw);
    BRINMOR_CO_ASSERT_OK(f);
    EXPECT_EQ(f->H.Type, uint8_t(FrameType::kPing)) << "data beyond the window";
    EXPECT_FALSE(written);
    if (got.size() == big.size()) break;
    BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, MakeHeader(FrameType::kWindowUpdate, 0, 1, step)));
    size_t want = std::min(got.size() + step, big.size());
    BRINMOR_CO_ASSERT_OK(co_await ReadDataUntil(raw, &got, want));
    EXPECT_EQ(got.size(), want);
  }
  EXPECT_TRUE(got == big);
  // The write completes once all of it is out.
  auto ping = co_await WriteFrame(raw, MakeHeader(FrameType::kPing, kFlagSYN, 0, 78));
  BRINMOR_CO_ASSERT_OK(ping);
  BRINMOR_CO_ASSERT_OK(co_await ReadUntil(raw, FrameType::kPing, kFlagACK));
  EXPECT_TRUE(written);
}

// Data frames as the raw peer reads them: each stream's bytes, and the frames in order.
struct FramesRead {
  std::vector<std::pair<uint32_t, size_t>> Frames;  // stream, payload size
  Buf Got[2];
};

asio::awaitable<Status> ReadData(net::ConnPtr raw, size_t bytes, FramesRead* out) {
  size_t n = 0;
  while (n < bytes) {
    BRINMOR_CO_TRY_ASSIGN(Frame f, co_await ReadFrame(raw));
    if (f.H.Type != uint8_t(FrameType::kData) || f.Payload.empty()) continue;
    if (f.H.StreamId != 1 && f.H.StreamId != 3) co_return Errorf("data on stream %d", f.H.StreamId);
    out->Frames.emplace_back(f.H.StreamId, f.Payload.size());
    Buf& to = out->Got[f.H.StreamId / 2];
    to.insert(to.end(), f.Payload.begin(), f.Payload.end());
    n += f.Payload.size();
  }
  co_return Ok();
}

// Streams that are busy together take turns in frames of at most 64 KiB, so that one stream's
// large write does not hold the others back for a whole window.
BRINMOR_CO_TEST(SessionTest, BusyStreamsTakeTurnsInFramesOfAtMost64KiB) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 1 << 20);
  auto client = Client(ours, Quiet());
  BRINMOR_CO_ASSERT_OK(client);
  const Buf big[2] = {Pattern(700 * 1024, 1), Pattern(700 * 1024, 2)};
  bool written[2] = {false, false};
  auto s1 = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT_OK(s1);
  auto s3 = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT_OK(s3);
  asio::co_spawn(ex, WriteAndMark(*s1, &big[0], &written[0]), asio::detached);
  asio::co_spawn(ex, WriteAndMark(*s3, &big[1], &written[1]), asio::detached);
  FramesRead out;
  Status first = co_await ReadData(raw, 2 * kInitialWindow, &out);
  BRINMOR_CO_ASSERT_OK(first);
  Buf updates(2 * kHeaderSize);
  EncodeHeader(MakeHeader(FrameType::kWindowUpdate, 0, 1, 1 << 20), updates.data());
  EncodeHeader(MakeHeader(FrameType::kWindowUpdate, 0, 3, 1 << 20), updates.data() + kHeaderSize);
  Status granted = co_await raw->Write(updates);
  BRINMOR_CO_ASSERT_OK(granted);
  Status rest = co_await ReadData(raw, 2 * (700 * 1024 - kInitialWindow), &out);
  BRINMOR_CO_ASSERT_OK(rest);
  size_t alternations = 0;
  for (size_t i = 0; i < out.Frames.size(); ++i) {
    EXPECT_LE(out.Frames[i].second, 64u * 1024) << "frame " << i;
    if (i > 0 && out.Frames[i].first != out.Frames[i - 1].first) ++alternations;
  }
  EXPECT_GE(alternations, 4u) << "the streams did not take turns";
  EXPECT_TRUE(out.Got[0] == big[0]);
  EXPECT_TRUE(out.Got[1] == big[1]);
  EXPECT_TRUE(written[0] && written[1]);
  for (auto& s : {*s1, *s3}) s->Close();
}

// The receiver announces room once half the window has been read, and not before.
asio::awaitable<void> ReceiverAnnouncesRoom(uint32_t max_window) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 2 << 20);
  Options o = Quiet();
  o.MaxStreamWindowSize = max_window;
  auto server = Server(ours, o);
  BRINMOR_CO_ASSERT_OK(server);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Syn(1)));
  auto s = co_await (*server)->Accept();
  BRINMOR_CO_ASSERT_OK(s);
  auto ack = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(ack);
  EXPECT_EQ(ack->H.Flags, kFlagACK);
  EXPECT_EQ(ack->H.Length, max_window - kInitialWindow) << "the acknowledgement grows the window";
  // Fill the whole window; nothing is announced while it is unread.
  Buf fill = Pattern(max_window, 9);
  for (size_t at = 0; at < fill.size(); at += 100000) {
    size_t n = std::min<size_t>(100000, fill.size() - at);
    BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Data(1, uint32_t(n)), Buf(fill.begin() + at, fill.begin() + at + n)));
  }
  Buf got(max_window / 2 - 1);
  BRINMOR_CO_ASSERT_OK(co_await ReadFull(**s, got));
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, MakeHeader(FrameType::kPing, kFlagSYN, 0, 5)));
  auto f = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(f);
  EXPECT_EQ(f->H.Type, uint8_t(FrameType::kPing)) << "window update before half the window was read";
  uint8_t one[1];
  BRINMOR_CO_ASSERT_OK(co_await ReadFull(**s, one));
  auto wu = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(wu);
  EXPECT_EQ(wu->H.Type, uint8_t(FrameType::kWindowUpdate));
  EXPECT_EQ(wu->H.Length, max_window / 2);
  // The announced room can be used at once, and the data is intact.
  Buf more = Pattern(max_window / 2, 11);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Data(1, uint32_t(more.size())), more));
  Buf rest(max_window - max_window / 2 + more.size());
  BRINMOR_CO_ASSERT_OK(co_await ReadFull(**s, rest));
  Buf all = got;
  all.push_back(one[0]);
  all.insert(all.end(), rest.begin(), rest.end());
  Buf want = fill;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_TRUE(all == want);
  EXPECT_FALSE((*server)->IsClosed());
}

TEST(SessionTest, ReceiverAnnouncesRoomAtHalfTheWindow) {
  for (uint32_t w : {kInitialWindow, 1u << 20}) {
    SCOPED_TRACE(w);
    testing::RunCoroutine(ReceiverAnnouncesRoom(w));
  }
}

// ---- Streams copied out (a relay's way out of a tunnel) ----

using Ends = std::pair<net::ConnPtr, net::ConnPtr>;

// A socket pair, or an in-memory pipe, that a stream is copied into.
asio::awaitable<Result<Ends>> CopyTarget(bool socket) {
  if (socket) co_return co_await net::testing::UnixPair(0);
  auto ex = co_await asio::this_coro::executor;
  co_return net::Pipe(ex, 16 * 1024);
}

struct CopiedOut {
  std::vector<Buf> Received;
  int Done = 0;
  int Want = 0;
  Event All;
};

asio::awaitable<void> CopyOut(net::ConnPtr stream, bool socket, CopiedOut* out) {
  auto ends = co_await CopyTarget(socket);
  BRINMOR_CO_ASSERT_OK(ends);
  auto [sink, reader] = *ends;
  auto [copied, data] = co_await (net::Copy(sink, stream) && ReadAll(reader));
  BRINMOR_CO_ASSERT_OK(copied);
  BRINMOR_CO_ASSERT_OK(data);
  EXPECT_EQ(*copied, data->size());
  out->Received.push_back(std::move(*data));
  for (auto& c : {stream, sink, reader}) c->Close();
  if (++out->Done == out->Want) out->All.Set();
}

asio::awaitable<void> AcceptAndCopyOut(Session* server, bool socket, CopiedOut* out) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < out->Want; ++i) {
    auto s = co_await server->Accept();
    BRINMOR_CO_ASSERT_OK(s);
    asio::co_spawn(ex, CopyOut(*s, socket, out), asio::detached);
  }
}

// Writes its bytes and half-closes; the stream ends when the far side has copied it out.
asio::awaitable<void> SendAndWaitForTheEnd(Session* client, Buf data) {
  auto s = co_await client->Open(Background());
  BRINMOR_CO_ASSERT_OK(s);
  BRINMOR_CO_ASSERT_OK(co_await (*s)->Write(data));
  BRINMOR_CO_ASSERT_OK(co_await (*s)->CloseWrite());
  auto rest = co_await ReadAll(*s);
  BRINMOR_CO_ASSERT_OK(rest);
  (*s)->Close();
}

struct CopyOutCase {
  const char* Name;
  bool Socket;
  bool Copies;  // each byte is copied once on its way (else never: sent from the stream's buffers)
};

asio::awaitable<void> StreamsCopiedOut(CopyOutCase c, std::vector<size_t> sizes) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = Sessions(ex, 64 * 1024);
  CopiedOut out;
  out.Want = static_cast<int>(sizes.size());
  const uint64_t copied_before = net::CopyBytesCopied();
  const size_t buffers_before = net::CopyBuffersTaken();
  asio::co_spawn(ex, AcceptAndCopyOut(server.get(), c.Socket, &out), asio::detached);
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    asio::co_spawn(ex, SendAndWaitForTheEnd(client.get(), Pattern(sizes[i], uint8_t(i))), asio::detached);
    total += sizes[i];
  }
  BRINMOR_CO_ASSERT_OK(co_await out.All.Wait(Background()));
  // Sizes differ from stream to stream: each stream's bytes are found by their size.
  BRINMOR_CO_ASSERT(out.Received.size() == sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Buf* found = nullptr;
    for (const Buf& b : out.Received)
      if (b.size() == sizes[i]) found = &b;
    BRINMOR_CO_ASSERT(found != nullptr);
    EXPECT_TRUE(*found == Pattern(sizes[i], uint8_t(i))) << "stream of " << sizes[i] << " bytes differs";
  }
  const uint64_t copied = net::CopyBytesCopied() - copied_before;
  if (c.Copies) {
    EXPECT_EQ(copied, total);
    EXPECT_GE(net::CopyBuffersTaken() - buffers_before, 1u);
  } else {
    EXPECT_EQ(copied, 0u) << "bytes went through a buffer of the copy";
    EXPECT_EQ(net::CopyBuffersTaken() - buffers_before, 0u);
  }
  EXPECT_FALSE(client->Err());
  EXPECT_FALSE(server->Err());
}

TEST(SessionTest, StreamsCopiedOutCarryTheirBytesWithOneCopyAtMost) {
  const std::vector<size_t> sizes = {0, 1, 12, 16 * 1024, 70000, 256 * 1024 + 1, 1 << 20, (3 << 20) - 7};
  for (const CopyOutCase& c : {CopyOutCase{"into sockets, from the stream's buffers", true, false},
                               CopyOutCase{"into pipes, through a held buffer", false, true}}) {
    SCOPED_TRACE(c.Name);
    testing::RunCoroutine(StreamsCopiedOut(c, sizes));
  }
}

struct CopyResult {
  Result<uint64_t> Copied = uint64_t{0};
  Event Done;
};

asio::awaitable<void> CopyAndMark(net::ConnPtr dst, net::ConnPtr src, CopyResult* out) {
  out->Copied = co_await net::Copy(dst, src);
  out->Done.Set();
}

// Reads frames until the peer's answer to ping `value`; fails on any window update before it.
asio::awaitable<Status> NoWindowUpdateBeforePing(net::ConnPtr raw, uint32_t value) {
  BRINMOR_CO_TRY(co_await WriteFrame(raw, MakeHeader(FrameType::kPing, kFlagSYN, 0, value)));
  for (;;) {
    BRINMOR_CO_TRY_ASSIGN(Frame f, co_await ReadFrame(raw));
    if (f.H.Type == uint8_t(FrameType::kWindowUpdate)) co_return Errorf("a window update of %d", f.H.Length);
    if (f.H.Type == uint8_t(FrameType::kPing) && f.H.Length == value) co_return Ok();
  }
}

// A stream copied into a socket that is not read: the bytes the socket has no room for stay in
// the stream, unread, so no room is announced for them; once the socket's reader reads, the
// room announced is what the copy took, and the peer may use all of it at once.
BRINMOR_CO_TEST(SessionTest, CopyOutOfAStreamAnnouncesRoomForWhatItsSocketTook) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 2 << 20);
  auto server = Server(ours, Quiet());
  BRINMOR_CO_ASSERT_OK(server);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Syn(1)));
  auto s = co_await (*server)->Accept();
  BRINMOR_CO_ASSERT_OK(s);
  BRINMOR_CO_ASSERT_OK(co_await ReadFrame(raw));
  // A unix socket with a 4 KiB send buffer holds far less than half the window.
  auto pair = co_await net::testing::UnixPair(4096);
  BRINMOR_CO_ASSERT_OK(pair);
  auto [sink, reader] = *pair;
  const size_t buffers_before = net::CopyBuffersTaken();
  CopyResult result;
  asio::co_spawn(ex, CopyAndMark(sink, *s, &result), asio::detached);
  Buf fill = Pattern(kInitialWindow, 5);
  for (size_t at = 0; at < fill.size(); at += 100000) {
    size_t n = std::min<size_t>(100000, fill.size() - at);
    BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Data(1, uint32_t(n)), Buf(fill.begin() + at, fill.begin() + at + n)));
  }
  // Two pings: the second is answered after everything the first one's batch held.
  BRINMOR_CO_ASSERT_OK(co_await NoWindowUpdateBeforePing(raw, 1));
  BRINMOR_CO_ASSERT_OK(co_await NoWindowUpdateBeforePing(raw, 2));
  EXPECT_EQ(net::CopyBuffersTaken() - buffers_before, 0u) << "the copy kept bytes of its own while its socket was full";
  // A quarter of the window read, far more than the socket holds: the copy took it from the
  // stream in several turns, each of which left more than half the window unread.
  Buf got(fill.size());
  BRINMOR_CO_ASSERT_OK(co_await ReadFull(*reader, net::MutableBytes(got).first(kInitialWindow / 4)));
  BRINMOR_CO_ASSERT_OK(co_await NoWindowUpdateBeforePing(raw, 3));
  BRINMOR_CO_ASSERT_OK(co_await ReadFull(*reader, net::MutableBytes(got).subspan(kInitialWindow / 4)));
  auto wu = co_await ReadUntil(raw, FrameType::kWindowUpdate, 0);
  BRINMOR_CO_ASSERT_OK(wu);
  EXPECT_EQ(wu->H.StreamId, 1u);
  EXPECT_GE(wu->H.Length, kInitialWindow / 2);
  EXPECT_LE(wu->H.Length, kInitialWindow);
  // All the room announced, at once, then the end.
  Buf more = Pattern(wu->H.Length, 6);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Data(1, uint32_t(more.size()), kFlagFIN), more));
  auto rest = co_await ReadAll(reader);
  BRINMOR_CO_ASSERT_OK(rest);
  got.insert(got.end(), rest->begin(), rest->end());
  Buf want = fill;
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_TRUE(got == want);
  BRINMOR_CO_ASSERT_OK(co_await result.Done.Wait(Background()));
  BRINMOR_CO_ASSERT_OK(result.Copied);
  EXPECT_EQ(*result.Copied, want.size());
  EXPECT_FALSE((*server)->IsClosed()) << (*server)->Err().Message();
  sink->Close();
  reader->Close();
}

// Limits on the peer's new streams: the backlog, the stream limit, a local go-away.
struct Refusal {
  const char* Name;
  size_t Backlog;
  size_t MaxStreams;
  bool GoAway;
  uint32_t Refused;  // the first stream id that is reset
};

asio::awaitable<void> RefusesStreams(Refusal c) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 1 << 20);
  Options o = Quiet();
  o.AcceptBacklog = c.Backlog;
  o.MaxStreams = c.MaxStreams;
  auto server = Server(ours, o);
  BRINMOR_CO_ASSERT_OK(server);
  if (c.GoAway) {
    (*server)->GoAway();
    auto g = co_await ReadFrame(raw);
    BRINMOR_CO_ASSERT_OK(g);
    EXPECT_EQ(g->H.Type, uint8_t(FrameType::kGoAway));
    EXPECT_EQ(g->H.Length, uint32_t(GoAwayCode::kNormal));
  }
  for (uint32_t id = 1; id <= 7; id += 2) BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Syn(id)));
  auto rst = co_await ReadUntil(raw, FrameType::kWindowUpdate, kFlagRST);
  BRINMOR_CO_ASSERT_OK(rst);
  EXPECT_EQ(rst->H.StreamId, c.Refused);
  // The session goes on.
  EXPECT_FALSE((*server)->IsClosed());
  if (!c.GoAway) {
    auto s = co_await (*server)->Accept();
    BRINMOR_CO_ASSERT_OK(s);
  }
}

TEST(SessionTest, RefusesStreamsBeyondItsLimits) {
  const Refusal cases[] = {
      {"accept backlog of two", 2, 0, false, 5},
      {"stream limit of three", 256, 3, false, 7},
      {"after a go-away", 256, 0, true, 1},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::RunCoroutine(RefusesStreams(c));
  }
}

// Opens the streams from..to (odd ids) and reads until the last one is reset.
asio::awaitable<Status> OpenUntilReset(net::ConnPtr raw, uint32_t from, uint32_t to) {
  for (uint32_t id = from; id <= to; id += 2) BRINMOR_CO_TRY(co_await WriteFrame(raw, Syn(id)));
  for (;;) {
    BRINMOR_CO_TRY_ASSIGN(Frame f, co_await ReadUntil(raw, FrameType::kWindowUpdate, kFlagRST));
    if (f.H.StreamId == to) co_return Ok();
  }
}

// A peer can open streams as fast as it sends frames: the refusals' log lines come once an
// interval, the next one with the count of those held back.
BRINMOR_CO_TEST(SessionTest, RefusalsAreLoggedOnceAnInterval) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 1 << 20);
  auto now = std::make_shared<TimePoint>();
  auto lines = std::make_shared<std::vector<std::string>>();
  Options o = Quiet();
  o.MaxStreams = 1;
  o.LogOutput = [lines](std::string_view line) { lines->emplace_back(line); };
  o.LogClock = [now] { return *now; };
  auto server = Server(ours, o);
  BRINMOR_CO_ASSERT_OK(server);
  // Stream 1 takes the one place; 3, 5 and 7 are refused.
  BRINMOR_CO_ASSERT_OK(co_await OpenUntilReset(raw, 1, 7));
  EXPECT_EQ(*lines, std::vector<std::string>{"[WARN] yamux: refusing stream 3 (backlog 1)"});
  *now += std::chrono::seconds(9);
  BRINMOR_CO_ASSERT_OK(co_await OpenUntilReset(raw, 9, 9));
  EXPECT_EQ(lines->size(), 1u) << "a second line within the interval";
  *now += std::chrono::seconds(1);
  BRINMOR_CO_ASSERT_OK(co_await OpenUntilReset(raw, 11, 13));
  EXPECT_EQ(*lines, (std::vector<std::string>{"[WARN] yamux: refusing stream 3 (backlog 1)",
                                              "[WARN] yamux: refusing stream 11 (backlog 1) (3 similar lines suppressed)"}));
  EXPECT_FALSE((*server)->IsClosed());
}

// The peer may send within the initial window before its stream is accepted: that is kept for
// the accept, and no more room is given until then, however large the window may grow.
struct EarlyData {
  const char* Name;
  std::vector<uint32_t> Frames;  // data frames sent before the accept
  bool Fault;                    // the session ends: the window was exceeded
};

asio::awaitable<void> SendsBeforeTheAccept(EarlyData c) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 2 << 20);
  Options o = Quiet();
  o.MaxStreamWindowSize = 1 << 20;
  auto server = Server(ours, o);
  BRINMOR_CO_ASSERT_OK(server);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Syn(1)));
  Buf sent;
  for (uint32_t n : c.Frames) {
    Buf b = Pattern(n, static_cast<uint8_t>(sent.size()));
    BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Data(1, n), b));
    sent.insert(sent.end(), b.begin(), b.end());
  }
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, MakeHeader(FrameType::kPing, kFlagSYN, 0, 77)));
  auto first = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(first);
  if (c.Fault) {
    EXPECT_EQ(first->H.Type, uint8_t(FrameType::kGoAway));
    EXPECT_EQ(first->H.Length, uint32_t(GoAwayCode::kProtocolError));
    Error end = co_await (*server)->Wait();
    EXPECT_TRUE(end.Is(ErrRecvWindowExceeded)) << end.Message();
    co_return;
  }
  EXPECT_EQ(first->H.Type, uint8_t(FrameType::kPing)) << "room given to a stream not accepted";
  EXPECT_EQ(first->H.Length, 77u);
  auto s = co_await (*server)->Accept();
  BRINMOR_CO_ASSERT_OK(s);
  auto ack = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(ack);
  EXPECT_EQ(ack->H.Flags, kFlagACK);
  EXPECT_EQ(ack->H.Length, (1u << 20) - kInitialWindow) << "the accept gives the rest of the window";
  Buf got(sent.size());
  BRINMOR_CO_ASSERT_OK(co_await ReadFull(**s, got));
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE((*server)->IsClosed());
}

TEST(SessionTest, DataBeforeTheAcceptIsKeptWithinTheInitialWindow) {
  const EarlyData cases[] = {
      {"the whole initial window", {kInitialWindow / 2, kInitialWindow / 2}, false},
      {"a byte beyond it", {kInitialWindow, 1}, true},
  };
  for (const EarlyData& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::RunCoroutine(SendsBeforeTheAccept(c));
  }
}

BRINMOR_CO_TEST(SessionTest, GoAwayStopsNewStreamsAndCloseIsOrderly) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = Sessions(ex);
  server->GoAway();
  // Frames arrive in order: once the ping's answer is back, so is the go-away.
  BRINMOR_CO_ASSERT_OK(co_await client->Ping(Background()));
  auto s = co_await client->Open(Background());
  BRINMOR_CO_ASSERT(!s.has_value());
  EXPECT_TRUE(s.error().Is(ErrRemoteGoAway));
  // The other direction still works.
  auto t = co_await server->Open(Background());
  BRINMOR_CO_ASSERT_OK(t);
  auto u = co_await client->Accept();
  BRINMOR_CO_ASSERT_OK(u);
  // Closing sends a go-away: the peer's session ends as an orderly close.
  server->Close();
  Error err = co_await client->Wait();
  EXPECT_TRUE(err.Is(ErrSessionShutdown));
  EXPECT_TRUE(err.Is(ErrRemoteGoAway)) << err.Message();
  EXPECT_TRUE(server->Err().Is(ErrSessionShutdown));
  EXPECT_EQ(server->Err().Message(), "session shutdown");
  // Its streams fail with the session's error.
  uint8_t one[1];
  auto r = co_await (*u)->Read(one);
  BRINMOR_CO_ASSERT(!r.has_value());
  EXPECT_TRUE(r.error().Is(ErrSessionShutdown)) << r.error().Message();
}

BRINMOR_CO_TEST(SessionTest, PingMeasuresTheRoundTripAndTimesOut) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex);
  Options o = Quiet();
  o.ConnectionWriteTimeout = 100 * Millisecond;
  auto client = Client(ours, o);
  BRINMOR_CO_ASSERT_OK(client);
  // Answered: the round trip.
  auto rtt = co_await (AnswerPing(raw, false) && (*client)->Ping(Background()));
  BRINMOR_CO_ASSERT_OK(rtt);
  EXPECT_GT(*rtt, Duration());
  // An answer with another value does not count; none within the time-out fails the ping.
  auto late = co_await (AnswerPing(raw, true) && (*client)->Ping(Background()));
  BRINMOR_CO_ASSERT(!late.has_value());
  EXPECT_TRUE(late.error().Is(ErrPingTimeout));
  // A failed ping alone leaves the session up; a context that ends stops the wait.
  EXPECT_FALSE((*client)->IsClosed());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto cancelled = co_await (*client)->Ping(ctx);
  BRINMOR_CO_ASSERT(!cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
}

asio::awaitable<void> KeepAlive(bool answer) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex);
  Options o;
  o.KeepAliveInterval = 20 * Millisecond;
  // Answered pings get time enough on a busy machine; an unanswered one ends the session soon.
  o.ConnectionWriteTimeout = answer ? 10 * Second : 50 * Millisecond;
  auto client = Client(ours, o);
  BRINMOR_CO_ASSERT_OK(client);
  if (!answer) {
    Error err = co_await (*client)->Wait();
    EXPECT_TRUE(err.Is(ErrKeepAliveTimeout)) << err.Message();
    co_return;
  }
  for (int i = 0; i < 5; ++i) {
    auto f = co_await ReadFrame(raw);
    BRINMOR_CO_ASSERT_OK(f);
    EXPECT_EQ(f->H.Type, uint8_t(FrameType::kPing));
    BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, MakeHeader(FrameType::kPing, kFlagACK, 0, f->H.Length)));
  }
  EXPECT_FALSE((*client)->IsClosed());
}

TEST(SessionTest, KeepAlivePingsAndEndsASilentSession) {
  testing::RunCoroutine(KeepAlive(true));
  testing::RunCoroutine(KeepAlive(false));
}

BRINMOR_CO_TEST(SessionTest, OpenWaitsForAcknowledgementsAndTimesOut) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 1 << 20);
  Options o = Quiet();
  o.AcceptBacklog = 1;
  o.StreamOpenTimeout = 300 * Millisecond;
  auto client = Client(ours, o);
  BRINMOR_CO_ASSERT_OK(client);
  auto first = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT_OK(first);
  // One unacknowledged stream fills the backlog: the next open waits, here until its context ends.
  auto [ctx, cancel] = WithTimeout(Background(), 20 * Millisecond);
  auto second = co_await (*client)->Open(ctx);
  BRINMOR_CO_ASSERT(!second.has_value());
  EXPECT_TRUE(second.error().Is(ErrDeadlineExceeded)) << second.error().Message();
  // The acknowledgement lets it through.
  auto syn = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(syn);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Ack(syn->H.StreamId)));
  auto third = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT_OK(third);
  // Never acknowledged: the session ends.
  Error err = co_await (*client)->Wait();
  EXPECT_TRUE(err.Is(ErrStreamOpenTimeout)) << err.Message();
  uint8_t one[1];
  EXPECT_TRUE((co_await (*third)->Read(one)).error().Is(ErrSessionShutdown));
}

BRINMOR_CO_TEST(SessionTest, ClosedStreamIsResetWhenThePeerNeverCloses) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, raw] = net::Pipe(ex, 1 << 20);
  Options o = Quiet();
  o.StreamCloseTimeout = 50 * Millisecond;
  auto client = Client(ours, o);
  BRINMOR_CO_ASSERT_OK(client);
  auto s = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT_OK(s);
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Ack(1)));
  (*s)->Close();
  auto fin = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(fin);  // the SYN
  fin = co_await ReadUntil(raw, FrameType::kWindowUpdate, kFlagFIN);
  BRINMOR_CO_ASSERT_OK(fin);
  EXPECT_EQ((*client)->NumStreams(), 1u);
  // The peer never closes its half: the stream is reset and forgotten.
  auto rst = co_await ReadFrame(raw);
  BRINMOR_CO_ASSERT_OK(rst);
  EXPECT_EQ(rst->H.Flags, kFlagRST);
  EXPECT_EQ(rst->H.StreamId, 1u);
  EXPECT_EQ((*client)->NumStreams(), 0u);
  // Data the peer sends to a closed stream is not kept.
  BRINMOR_CO_ASSERT_OK(co_await WriteFrame(raw, Data(1, 3), Buf(3, 'x')));
  auto rtt = co_await (AnswerPing(raw, false) && (*client)->Ping(Background()));
  BRINMOR_CO_ASSERT_OK(rtt);
  EXPECT_FALSE((*client)->IsClosed());
}

BRINMOR_CO_TEST(SessionTest, StreamDeadlines) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, server] = Sessions(ex);
  auto opened = co_await OpenAndSend(*client, *server, "a");
  BRINMOR_CO_ASSERT_OK(opened);
  auto [x, y] = *opened;
  uint8_t buf[4];
  y->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
  auto r = co_await y->Read(buf);
  BRINMOR_CO_ASSERT(!r.has_value());
  EXPECT_TRUE(r.error().Is(net::ErrIOTimeout));
  // Lifting the deadline makes the stream usable again.
  y->SetReadDeadline(std::nullopt);
  BRINMOR_CO_ASSERT_OK(co_await x->Write(net::AsBytes("b")));
  auto r2 = co_await y->Read(buf);
  BRINMOR_CO_ASSERT_OK(r2);
  EXPECT_EQ(*r2, 1u);
  // A write that cannot finish (the peer reads nothing, the window fills) ends at its deadline.
  Buf big(2 * kInitialWindow);
  x->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(50));
  auto w = co_await x->Write(big);
  BRINMOR_CO_ASSERT(!w.has_value());
  EXPECT_TRUE(w.error().Is(net::ErrIOTimeout));
  EXPECT_FALSE(client->IsClosed());
}

BRINMOR_CO_TEST(SessionTest, StreamLimitOnOpen) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = net::Pipe(ex);
  Options o = Quiet();
  o.MaxStreams = 1;
  auto client = Client(a, o);
  auto server = Server(b, Quiet());
  BRINMOR_CO_ASSERT_OK(client);
  auto first = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT_OK(first);
  auto second = co_await (*client)->Open(Background());
  BRINMOR_CO_ASSERT(!second.has_value());
  EXPECT_TRUE(second.error().Is(ErrStreamsExhausted));
}

TEST(SessionTest, RefusesOptionsOutOfRange) {
  struct Case {
    const char* Name;
    void (*change)(Options&);
  };
  const Case cases[] = {
      {"backlog zero", [](Options& o) { o.AcceptBacklog = 0; }},
      {"window below the initial", [](Options& o) { o.MaxStreamWindowSize = kInitialWindow - 1; }},
      {"no write time-out", [](Options& o) { o.ConnectionWriteTimeout = Duration(); }},
      {"keep-alive without interval", [](Options& o) { o.KeepAliveInterval = Duration(); }},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [a, b] = net::Pipe(io.get_executor());
    Options o;
    c.change(o);
    EXPECT_FALSE(Client(a, o).has_value());
  }
}

}  // namespace
}  // namespace brinmor::platform::yamux

namespace brinmor::platform::yamux {
namespace BRINMOR_UNITY_ID {

// A session runs on its loop's thread; the control calls come from another thread's loop.
asio::awaitable<void> FromAnotherThread(net::Loops* loops) {
  auto [a, b] = net::Pipe(loops->Get(0));
  auto client = Client(a, Quiet());
  auto server = Server(b, Quiet());
  BRINMOR_CO_ASSERT_OK(client);
  BRINMOR_CO_ASSERT_OK(server);
  auto rtt = co_await (*client)->Ping(Background());
  BRINMOR_CO_ASSERT_OK(rtt);
  std::vector<net::ConnPtr> opened, accepted;
  for (int i = 0; i < 20; ++i) {
    auto s = co_await (*client)->Open(Background());
    BRINMOR_CO_ASSERT_OK(s);
    opened.push_back(*s);
    auto t = co_await (*server)->Accept();
    BRINMOR_CO_ASSERT_OK(t);
    accepted.push_back(*t);
  }
  EXPECT_EQ((*client)->NumStreams(), 20u);
  // Closing from here reaches the loop: both ends of each stream are closed and forgotten.
  for (auto& s : opened) s->Close();
  for (auto& t : accepted) t->Close();
  opened.clear();
  accepted.clear();
  auto again = co_await (*client)->Ping(Background());  // after the closes, in order
  BRINMOR_CO_ASSERT_OK(again);
  (*client)->Close();
  Error err = co_await (*server)->Wait();
  EXPECT_TRUE(err.Is(ErrRemoteGoAway)) << err.Message();
  EXPECT_TRUE((*client)->IsClosed());
  EXPECT_TRUE((co_await (*client)->Wait()).Is(ErrSessionShutdown));
  // The loop's side of a call from here may still hold this loop's executor as the call
  // returns: the loop ends before this one does.
  loops->Stop();
  loops->Join();
}

TEST(SessionTest, ControlFromAnotherThread) {
  net::Loops loops(1);
  loops.Start();
  testing::RunCoroutine(FromAnotherThread(&loops));
}

}  // namespace
}  // namespace brinmor::platform::yamux

namespace brinmor::platform::yamux {
namespace BRINMOR_UNITY_ID {

// Reads to the end with reads larger than a frame, so that one read takes bytes of several
// frames and of several of the session's reads.
asio::awaitable<Result<Buf>> ReadAllLarge(net::ConnPtr c) {
  Buf out;
  Buf tmp(200 * 1024 + 3);
  for (;;) {
    auto n = co_await c->Read(tmp);
    if (!n) {
      if (n.error().Is(net::ErrEOF)) co_return out;
      co_return n.error();
    }
    out.insert(out.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Marks its piece of `done` as ended on every way out.
asio::awaitable<void> ReceiveLarge(Session* server, std::vector<Buf>* got, WaitGroup* done) {
  Defer ended([done] { done->Done(); });
  auto s = co_await server->Accept();
  BRINMOR_CO_ASSERT_OK(s);
  auto data = co_await ReadAllLarge(*s);
  BRINMOR_CO_ASSERT_OK(data);
  // Each stream's pattern begins with its seed, which is its index.
  size_t index = data->empty() ? 0 : (*data)[0];
  if (index < got->size()) (*got)[index] = *data;
  (*s)->Close();
}

BRINMOR_CO_TEST(SessionTest, LargeReadsCarryTheirBytes) {
  auto ex = co_await asio::this_coro::executor;
  // A small pipe: every payload goes on past one of the session's reads.
  auto [client, server] = Sessions(ex, 4096);
  std::vector<Buf> got(3);
  WaitGroup done;
  done.Add(3);
  for (int i = 0; i < 3; ++i) asio::co_spawn(ex, ReceiveLarge(server.get(), &got, &done), asio::detached);
  std::vector<Buf> want = {Pattern(1 << 20, 0), Pattern(700000, 1), Pattern(300001, 2)};
  std::vector<net::ConnPtr> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = co_await client->Open(Background());
    BRINMOR_CO_ASSERT_OK(s);
    streams.push_back(*s);
  }
  co_await (WriteAndEnd(streams[0], &want[0]) && WriteAndEnd(streams[1], &want[1]) && WriteAndEnd(streams[2], &want[2]));
  BRINMOR_CO_ASSERT_OK(co_await done.Wait(Background()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].size(), want[i].size()) << i;
    EXPECT_TRUE(got[i] == want[i]) << "stream " << i << " differs";
  }
  EXPECT_FALSE(client->Err());
}


}  // namespace
}  // namespace brinmor::platform::yamux
