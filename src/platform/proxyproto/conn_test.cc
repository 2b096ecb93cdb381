/*
 * Drives the connection wrapper and its listener mainly over in-memory pipes, and once over
 * loopback TCP. Typically a test writes the client's bytes to one end, wraps the other with
 * NewConn, reads, and compares the data, the closing error and the reported addresses. Where
 * timing matters, the writer and the reader run side by side, joined with the && of the awaitable
 * operators. The last two tests hand the wrapper to shared checks for moves and copies. Short
 * header timeouts are used where the timeout itself is tested; elsewhere they are long enough to
 * stay out of the way.
 */
#include "platform/proxyproto/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <string>

#include "platform/base/task_group.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/testing/copy_check.h"
#include "platform/net/testing/wrapper_check.h"
#include "platform/proxyproto/listener.h"

namespace brinmor::platform::proxyproto {
namespace BRINMOR_UNITY_ID {

using namespace boost::asio::experimental::awaitable_operators;
using Buf = std::vector<uint8_t>;
using brinmor::testing::RunCoroutine;

// ASSERT_* returns, which a coroutine cannot; this ends the coroutine instead.
#define CO_ASSERT(cond)     \
  do {                      \
    bool ok_ = (cond);      \
    EXPECT_TRUE(ok_) << #cond; \
    if (!ok_) co_return;    \
  } while (0)

// What both ends of a pipe report. Seeing it on the server's side means that no header address is
// in use.
const net::Addr kPipeAddr{"pipe", "pipe"};

// Formatted as version 2 unless a test sets Version to 1. The TLV of type 0xE1 has no place in a
// version 1 line, so a test that wants such a line clears Tlvs first.
Header ClientHeader() {
  Header h;
  h.Transport = TransportProtocol::kTCP4;
  h.Source = {*net::IP::Parse("203.0.113.9"), 4711, {}};
  h.Destination = {*net::IP::Parse("198.51.100.1"), 443, {}};
  h.Add(0xE1, "alice");
  return h;
}

// Gives the header as a string, so that tests can append a payload, cut it with substr or change
// single bytes.
std::string Bytes(const Header& h) {
  auto b = h.Format();
  EXPECT_TRUE(b.has_value());
  return std::string(net::AsText(*b));
}

struct ReadOutcome {
  std::string Data;
  Error Err;  // what ended the reading
};

// Leaves the loop only on a failed read, so Err is always set on return; an ordinary end shows as
// ErrEOF. The 100 byte buffer is smaller than the wrapper's 512 byte chunk, so bytes left behind a
// header can take several reads.
asio::awaitable<ReadOutcome> ReadUntilEnd(net::ConnPtr conn) {
  ReadOutcome out;
  uint8_t buf[100];
  for (;;) {
    Result<size_t> n = co_await conn->Read(buf);
    if (!n) {
      out.Err = n.error();
      co_return out;
    }
    out.Data.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Awaited before the server reads, so the pipe has to hold all of the data. Only the writing
// direction ends, which lets the client read afterwards and see whether the server closed. Empty
// data is not written at all: the server then sees nothing but the end.
asio::awaitable<void> WriteAndEnd(net::ConnPtr conn, std::string data) {
  if (!data.empty()) {
    EXPECT_TRUE((co_await conn->Write(net::AsBytes(data))).has_value());
  }
  EXPECT_TRUE((co_await conn->CloseWrite()).has_value());
}

struct PolicyCase {
  std::string Name;
  proxyproto::Policy Policy;
  std::string Input;
  std::string WantData;
  const Sentinel* WantErr;  // ErrEOF for a connection read to its end
  net::Addr WantRemote;
  bool WantHeader;
};

// The input and its end are in the pipe before the server's first read, so the outcome depends on
// the bytes and the policy, not on the 5 second limit.
asio::awaitable<void> RunPolicyCase(PolicyCase c) {
  auto [client, server_end] = net::Pipe(co_await asio::this_coro::executor);
  co_await WriteAndEnd(client, c.Input);
  ConnPtr server = NewConn(server_end, Options{c.Policy, 5 * Second});
  ReadOutcome got = co_await ReadUntilEnd(server);
  EXPECT_EQ(got.Data, c.WantData);
  EXPECT_TRUE(Is(got.Err, *c.WantErr)) << got.Err.Message();
  // Checked after the reading, since the header's addresses apply only once it has been read.
  EXPECT_EQ(server->RemoteAddr(), c.WantRemote);
  EXPECT_EQ(server->ProxyHeader().has_value(), c.WantHeader);
  // Compares the row's pointer, not the error received: a row that names anything but ErrEOF
  // expects a refusal.
  if (c.WantErr != &net::ErrEOF) {
    // A refused connection is closed: the client reads the end at once.
    uint8_t b[1];
    Result<size_t> n = co_await client->Read(b);
    EXPECT_TRUE(!n && Is(n.error(), net::ErrEOF));
    // And later reads give the same refusal.
    Result<size_t> again = co_await server->Read(b);
    EXPECT_TRUE(!again && Is(again.error(), *c.WantErr));
  }
}

TEST(ConnTest, Policies) {
  const std::string v2 = Bytes(ClientHeader()) + "hello";
  Header v1h = ClientHeader();
  v1h.Version = 1;
  v1h.Tlvs.clear();
  const std::string v1 = Bytes(v1h) + "hello";
  // A LOCAL header brings no addresses, so the row expects a header to be present and the pipe's
  // address to stay.
  Header local_h;
  local_h.Command = Command::kLocal;
  const std::string local = Bytes(local_h) + "hello";
  std::string malformed = Bytes(ClientHeader());
  // The signature in bytes 0 to 11 stays whole, so the input still counts as a header and fails as
  // malformed instead of missing.
  malformed[12] = 0x31;  // version 3
  malformed += "hello";
  const net::Addr client{"tcp", "203.0.113.9:4711"};

  // The cuts are chosen around the signature. Twenty bytes of v2 hold all of it but not the whole
  // header, which is malformed; 13 bytes are already enough for kRefuse. "PROX" is one letter
  // short of the version 1 signature, so kOptional passes it on as data.
  const PolicyCase cases[] = {
      {"require v2", Policy::kRequire, v2, "hello", &net::ErrEOF, client, true},
      {"require v1", Policy::kRequire, v1, "hello", &net::ErrEOF, client, true},
      {"require LOCAL keeps the connection's address", Policy::kRequire, local, "hello", &net::ErrEOF, kPipeAddr, true},
      {"require without header", Policy::kRequire, "hello", "", &ErrNoProxyHeader, kPipeAddr, false},
      {"require on an empty connection", Policy::kRequire, "", "", &ErrNoProxyHeader, kPipeAddr, false},
      {"require malformed", Policy::kRequire, malformed, "", &ErrMalformedHeader, kPipeAddr, false},
      {"require cut inside the header", Policy::kRequire, v2.substr(0, 20), "", &ErrMalformedHeader, kPipeAddr, false},
      {"optional v2", Policy::kOptional, v2, "hello", &net::ErrEOF, client, true},
      {"optional without header", Policy::kOptional, "hello", "hello", &net::ErrEOF, kPipeAddr, false},
      {"optional with a signature's start only", Policy::kOptional, "PROX", "PROX", &net::ErrEOF, kPipeAddr, false},
      {"optional on an empty connection", Policy::kOptional, "", "", &net::ErrEOF, kPipeAddr, false},
      {"optional malformed", Policy::kOptional, malformed, "", &ErrMalformedHeader, kPipeAddr, false},
      {"ignore strips the header", Policy::kIgnore, v2, "hello", &net::ErrEOF, kPipeAddr, false},
      {"ignore without header", Policy::kIgnore, "hello", "hello", &net::ErrEOF, kPipeAddr, false},
      {"refuse v2", Policy::kRefuse, v2, "", &ErrHeaderRefused, kPipeAddr, false},
      {"refuse v1", Policy::kRefuse, v1, "", &ErrHeaderRefused, kPipeAddr, false},
      {"refuse a header's start", Policy::kRefuse, v2.substr(0, 13), "", &ErrHeaderRefused, kPipeAddr, false},
      {"refuse without header", Policy::kRefuse, "hello", "hello", &net::ErrEOF, kPipeAddr, false},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunCoroutine(RunPolicyCase(c));
  }
}

asio::awaitable<void> WriteByteByByte(net::ConnPtr conn, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  for (char ch : data) {
    EXPECT_TRUE((co_await conn->Write(net::AsBytes(std::string_view(&ch, 1)))).has_value());
    // Gives the reader a turn after each byte, so that the header can arrive in many small reads
    // and the parser has to ask for more.
    co_await asio::post(ex, asio::use_awaitable);
  }
  EXPECT_TRUE((co_await conn->CloseWrite()).has_value());
}

asio::awaitable<void> ByteByByte(std::string input, std::string want) {
  auto [client, server_end] = net::Pipe(co_await asio::this_coro::executor);
  ConnPtr server = NewConn(server_end, Options{});
  // Both sides must run together; awaiting the writer first would put the whole input into the
  // pipe before the first read. The writer returns nothing, so the joined result is the reader's
  // outcome.
  ReadOutcome got = co_await (WriteByteByByte(client, input) && ReadUntilEnd(server));
  EXPECT_EQ(got.Data, want);
  EXPECT_TRUE(Is(got.Err, net::ErrEOF)) << got.Err.Message();
  EXPECT_EQ(server->RemoteAddr().String(), "203.0.113.9:4711");
  EXPECT_EQ(server->LocalAddr().String(), "198.51.100.1:443");
  // Ends the test here when there is no header, because the next line dereferences it.
  CO_ASSERT(server->ProxyHeader().has_value());
  EXPECT_EQ(*server->ProxyHeader(), ClientHeader());
}

asio::awaitable<void> HeaderAndMoreInOneWrite(std::string input, std::string want) {
  auto [client, server_end] = net::Pipe(co_await asio::this_coro::executor);
  co_await WriteAndEnd(client, input);
  ReadOutcome got = co_await ReadUntilEnd(NewConn(server_end, Options{}));
  EXPECT_EQ(got.Data, want);
}

TEST(ConnTest, HeaderInSmallPieces) {
  RunCoroutine(ByteByByte(Bytes(ClientHeader()) + "after", "after"));
  // The header and much more in one write: the rest is handed out in order.
  std::string big(5000, 'z');
  // The wrapper asks for 512 bytes at a time while it looks for the header, so the first part of
  // the 5000 comes from its buffer and the rest straight from the pipe. A slip at the change
  // between the two would show as missing or repeated bytes.
  RunCoroutine(HeaderAndMoreInOneWrite(Bytes(ClientHeader()) + big, big));
}

// The client goes quiet without ending its side, so the 30 ms header limit is what ends the wait.
// With an empty want_err the bytes sent so far must come through as data. Otherwise the message
// must match, the timeout must still be found in the wrapped error, and the client must see the
// connection closed.
asio::awaitable<void> SilentClientTimesOut(Policy policy, std::string sent, std::string want_err, std::string want_data) {
  auto [client, server_end] = net::Pipe(co_await asio::this_coro::executor);
  if (!sent.empty()) {
    EXPECT_TRUE((co_await client->Write(net::AsBytes(sent))).has_value());
  }
  ConnPtr server = NewConn(server_end, Options{policy, 30 * Millisecond});
  uint8_t buf[64];
  Result<size_t> n = co_await server->Read(buf);
  if (want_err.empty()) {
    CO_ASSERT(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), want_data);
    co_return;
  }
  CO_ASSERT(!(n.has_value()));
  EXPECT_EQ(n.error().Message(), want_err);
  EXPECT_TRUE(Is(n.error(), net::ErrIOTimeout));
  Result<size_t> peer = co_await client->Read(buf);
  EXPECT_TRUE(!peer && Is(peer.error(), net::ErrEOF));
}

// What was sent decides the outcome. Nothing at all is a missing header under kRequire, while
// "PROXY TCP4 1.2" has the full signature and is malformed under either policy.
TEST(ConnTest, HeaderTimeout) {
  RunCoroutine(SilentClientTimesOut(Policy::kRequire, "", "proxyproto: no PROXY protocol header: i/o timeout", ""));
  RunCoroutine(SilentClientTimesOut(Policy::kRequire, "PROXY TCP4 1.2",
                                    "proxyproto: malformed PROXY protocol header: incomplete header: i/o timeout", ""));
  RunCoroutine(SilentClientTimesOut(Policy::kOptional, "PROXY TCP4 1.2",
                                    "proxyproto: malformed PROXY protocol header: incomplete header: i/o timeout", ""));
  // Not a header as far as it came: passed on as it is.
  RunCoroutine(SilentClientTimesOut(Policy::kOptional, "PRO", "", "PRO"));
}

// The caller's 20 ms run out long before the header's 10 seconds, so the read fails with a plain
// timeout and the wrapper goes back to pending instead of closing.
asio::awaitable<void> CallerDeadlineBeforeHeader() {
  auto [client, server_end] = net::Pipe(co_await asio::this_coro::executor);
  ConnPtr server = NewConn(server_end, Options{Policy::kRequire, 10 * Second});
  server->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
  uint8_t buf[64];
  Result<size_t> n = co_await server->Read(buf);
  CO_ASSERT(!(n.has_value()));
  EXPECT_TRUE(Is(n.error(), net::ErrIOTimeout));
  // ErrNoProxyHeader here would mean that the caller's deadline was taken for the header's own.
  EXPECT_FALSE(Is(n.error(), ErrNoProxyHeader)) << n.error().Message();

  // The connection is still open and its header can still come.
  EXPECT_TRUE((co_await client->Write(net::AsBytes(Bytes(ClientHeader()) + "x"))).has_value());
  // The old deadline has passed and would still apply to the next read.
  server->SetReadDeadline(std::nullopt);
  n = co_await server->Read(buf);
  CO_ASSERT(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "x");
  EXPECT_EQ(server->RemoteAddr().String(), "203.0.113.9:4711");
}

// The delay lets a read on the other end start waiting before the data comes.
asio::awaitable<void> WriteLater(net::ConnPtr conn, Duration delay, std::string data) {
  EXPECT_TRUE((co_await Sleep(Background(), delay)).has_value());
  EXPECT_TRUE((co_await conn->Write(net::AsBytes(data))).has_value());
}

// One read, returned as a value so that it can stand on one side of &&. Err is empty when data
// came.
asio::awaitable<ReadOutcome> ReadOnce(net::ConnPtr conn) {
  uint8_t buf[64];
  Result<size_t> n = co_await conn->Read(buf);
  if (!n) co_return ReadOutcome{"", n.error()};
  co_return ReadOutcome{std::string(reinterpret_cast<char*>(buf), *n), Error()};
}

// The data comes after 100 ms, five times the header's limit of 20 ms. The read succeeds only if
// ReadHeader has put back the caller's deadline, which is none here.
asio::awaitable<void> HeaderLimitEndsWithTheHeader() {
  auto [client, server_end] = net::Pipe(co_await asio::this_coro::executor);
  ConnPtr server = NewConn(server_end, Options{Policy::kRequire, 20 * Millisecond});
  EXPECT_TRUE((co_await client->Write(net::AsBytes(Bytes(ClientHeader())))).has_value());
  EXPECT_TRUE((co_await server->ReadHeader()).has_value());
  // A read that waits well past the header's limit still gets the data.
  ReadOutcome got = co_await (WriteLater(client, 100 * Millisecond, "late") && ReadOnce(server));
  EXPECT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Data, "late");
}

TEST(ConnTest, Deadlines) {
  RunCoroutine(CallerDeadlineBeforeHeader());
  RunCoroutine(HeaderLimitEndsWithTheHeader());
}

// Each block has its own pipe: the addresses before and after the header, ReadConn with a header,
// ReadConn without one, and a header that cannot be formatted.
BRINMOR_CO_TEST(ConnTest, AddressesReadConnAndWriteHeader) {
  auto ex = co_await asio::this_coro::executor;
  {
    auto [client, server_end] = net::Pipe(ex);
    ConnPtr server = NewConn(server_end, Options{});
    EXPECT_EQ(server->RemoteAddr(), kPipeAddr);  // not read yet
    EXPECT_FALSE(server->HeaderRead());
    EXPECT_EQ(server->Wrapped(), server_end);
    EXPECT_TRUE((co_await WriteHeader(client, ClientHeader())).has_value());
    EXPECT_TRUE((co_await server->ReadHeader()).has_value());
    EXPECT_TRUE(server->HeaderRead());
    EXPECT_EQ(server->RemoteAddr(), (net::Addr{"tcp", "203.0.113.9:4711"}));
    EXPECT_EQ(server->LocalAddr(), (net::Addr{"tcp", "198.51.100.1:443"}));
    // A second ReadHeader is answered from what was read.
    EXPECT_TRUE((co_await server->ReadHeader()).has_value());
  }
  {
    auto [client, server_end] = net::Pipe(ex);
    // "rest" arrives together with the header, so ReadConn has to succeed with bytes left over in
    // its buffer.
    EXPECT_TRUE((co_await client->Write(net::AsBytes(Bytes(ClientHeader()) + "rest"))).has_value());
    auto conn = co_await ReadConn(server_end, Options{});
    CO_ASSERT(conn.has_value());
    CO_ASSERT((*conn)->ProxyHeader().has_value());
    // The TLV added by ClientHeader must survive formatting and parsing.
    EXPECT_EQ((*conn)->ProxyHeader()->Find(0xE1)->Text(), "alice");
  }
  {
    auto [client, server_end] = net::Pipe(ex);
    co_await WriteAndEnd(client, "GET / HTTP/1.1\r\n\r\n");
    auto conn = co_await ReadConn(server_end, Options{});
    CO_ASSERT(!(conn.has_value()));
    // The bytes themselves rule out a header, so the message has no cause attached; after a
    // timeout it would end in "i/o timeout".
    EXPECT_EQ(conn.error().Message(), "proxyproto: no PROXY protocol header");
  }
  {
    auto [client, server_end] = net::Pipe(ex);
    Header v1 = ClientHeader();
    v1.Version = 1;
    Status st = co_await WriteHeader(client, v1);  // a version 1 line has no room for TLVs
    EXPECT_FALSE(st.has_value());
  }
}

// Hands out prepared connections, then fails as a closed listener does.
class QueueListener final : public net::Listener {
 public:
  explicit QueueListener(std::deque<net::ConnPtr> conns) : conns_(std::move(conns)) {}
  asio::awaitable<Result<net::ConnPtr>> Accept() override {
    if (conns_.empty()) co_return net::ErrClosed;
    net::ConnPtr c = conns_.front();
    conns_.pop_front();
    co_return c;
  }
  // With the queue emptied, the next Accept reports ErrClosed.
  void Close() override { conns_.clear(); }
  net::Addr Address() const override { return {"pipe", "queue"}; }

 private:
  std::deque<net::ConnPtr> conns_;
};

// The first block reads headers inside Accept, where a bad start costs only that connection and
// the next one is tried. The second leaves the header to the first read, so the caller gets the
// connection and meets the refusal there.
BRINMOR_CO_TEST(ListenerTest, RefusedConnectionsAreClosed) {
  auto ex = co_await asio::this_coro::executor;
  auto [c1, s1] = net::Pipe(ex);
  auto [c2, s2] = net::Pipe(ex);
  auto [c3, s3] = net::Pipe(ex);
  co_await WriteAndEnd(c1, "GET / HTTP/1.1\r\n\r\n");
  std::string malformed = Bytes(ClientHeader());
  // Byte 13 holds the address family and the transport; 0x99 is a value the protocol does not
  // define for either. The signature before it is untouched, so this is a malformed header and not
  // a missing one.
  malformed[13] = 0x99;
  co_await WriteAndEnd(c2, malformed);
  co_await WriteAndEnd(c3, Bytes(ClientHeader()) + "third");

  {
    // The order of the queue matters: one call to Accept has to get past s1 and s2 before it
    // returns s3.
    Listener ln(std::make_shared<QueueListener>(std::deque<net::ConnPtr>{s1, s2, s3}), Options{},
                HeaderReading::kInAccept);
    EXPECT_EQ(ln.Address().String(), "queue");
    auto conn = co_await ln.Accept();
    CO_ASSERT(conn.has_value());
    EXPECT_EQ((*conn)->RemoteAddr().String(), "203.0.113.9:4711");
    ReadOutcome got = co_await ReadUntilEnd(*conn);
    EXPECT_EQ(got.Data, "third");
    // The refused two were closed.
    uint8_t b[1];
    for (const net::ConnPtr& c : {c1, c2}) {
      Result<size_t> n = co_await c->Read(b);
      EXPECT_TRUE(!n && Is(n.error(), net::ErrEOF));
    }
    // The queue is empty now. The inner listener's own error must come through and not be skipped
    // like a refused connection.
    auto end = co_await ln.Accept();
    CO_ASSERT(!(end.has_value()));
    EXPECT_TRUE(Is(end.error(), net::ErrClosed));
  }
  {
    auto [c4, s4] = net::Pipe(ex);
    co_await WriteAndEnd(c4, "no header");
    // Without a third argument the header is not read in Accept, unlike in the block above.
    auto ln = NewListener(std::make_shared<QueueListener>(std::deque<net::ConnPtr>{s4}), Options{});
    auto conn = co_await ln->Accept();
    CO_ASSERT(conn.has_value());  // handed out before its header is read
    auto* pp = net::FindLayer<Conn>(*conn);
    CO_ASSERT((pp) != (nullptr));
    EXPECT_EQ(static_cast<net::Conn*>(pp), conn->get());  // the accepted connection itself
    EXPECT_FALSE(pp->HeaderRead());
    ReadOutcome got = co_await ReadUntilEnd(*conn);
    // The missing header shows up only now, as the error of the first read.
    EXPECT_TRUE(Is(got.Err, ErrNoProxyHeader));
  }
}

BRINMOR_CO_TEST(ListenerTest, OverTCP) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port; the listener's address then gives the one to dial.
  auto tcp = net::Listen(ex, "tcp", "127.0.0.1:0");
  CO_ASSERT(tcp.has_value());
  auto ln = NewListener(*tcp, Options{Policy::kRequire, 5 * Second}, HeaderReading::kInAccept);
  // Completes although nobody has called Accept yet, because the system holds finished connections
  // in the listen queue. That lets one coroutine play both sides.
  auto client = co_await net::Dial(Background(), "tcp", ln->Address().String(), 5 * Second);
  CO_ASSERT(client.has_value());
  EXPECT_TRUE((co_await WriteHeader(*client, ClientHeader())).has_value());
  // Sent before the server reads, so "ping" may come in together with the header; it must be
  // handed out either way.
  EXPECT_TRUE((co_await (*client)->Write(net::AsBytes("ping"))).has_value());
  auto conn = co_await ln->Accept();
  CO_ASSERT(conn.has_value());
  // The source named in the header, not the loopback address that the client dialed from.
  EXPECT_EQ((*conn)->RemoteAddr(), (net::Addr{"tcp", "203.0.113.9:4711"}));
  uint8_t buf[16];
  Result<size_t> n = co_await (*conn)->Read(buf);
  CO_ASSERT(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  (*conn)->Close();
  (*client)->Close();
  ln->Close();
}

TEST(ConnTest, PassesOnGatheredWritesReadyReadsAndMoves) {
  const std::string header = "PROXY TCP4 203.0.113.9 192.0.2.2 4711 80\r\n";
  // The cases differ in what has been read by the time of the move: with "early " behind the
  // header, those bytes must go along. The kIgnore case names no Remote, since that policy does
  // not use the header's addresses.
  net::testing::ExpectEachPassesOn({
      {.Name = "header read after the move",
       .Wrap = [](net::ConnPtr c) -> net::ConnPtr { return NewConn(c, Options{}); },
       .Consumed = {header},
       .Remote = "203.0.113.9:4711"},
      {.Name = "header and early bytes read before the move",
       .Wrap = [](net::ConnPtr c) -> net::ConnPtr { return NewConn(c, Options{}); },
       .Consumed = {header + "early "},
       .Held = "early ",
       .Remote = "203.0.113.9:4711"},
      {.Name = "ignored header",
       .Wrap = [](net::ConnPtr c) -> net::ConnPtr { return NewConn(c, Options{.Policy = Policy::kIgnore}); },
       .Consumed = {header + "early "},
       .Held = "early "},
  });
}

// The checks pass a plain net::ConnPtr, so the cast brings back the wrapper. It gives null for any
// other type, so this fits only connections made by NewConn.
asio::awaitable<Status> ReadTheHeader(net::ConnPtr conn) {
  co_return co_await std::dynamic_pointer_cast<Conn>(conn)->ReadHeader();
}

// A copy from the connection (the agent's side of a tunnel stream, a public connection with a
// header) sends what came with the header first, then reads the connection underneath directly.
TEST(ConnTest, ACopySendsTheBytesAfterTheHeaderThenReachesTheConnectionUnderneath) {
  const std::string header = "PROXY TCP4 203.0.113.9 192.0.2.2 4711 80\r\n";
  const std::string early = "early bytes that came with the header";
  // Prepare in the first case reads the header ahead of the copy; without it the copy's own first
  // read does so. In the last case nothing is stripped, so WirePrefix and Prefix are the same: 14
  // characters, CR and LF make the 16 of HeldAtMost.
  net::testing::ExpectEachCopiesThrough({
      {.Name = "header and early bytes read ahead of the copy",
       .Wrap = [](net::ConnPtr c) -> net::ConnPtr { return NewConn(c, Options{}); },
       .WirePrefix = header + early,
       .Prefix = early,
       .HeldAtMost = early.size(),
       .Prepare = &ReadTheHeader},
      {.Name = "header and early bytes read by the copy",
       .Wrap = [](net::ConnPtr c) -> net::ConnPtr { return NewConn(c, Options{}); },
       .WirePrefix = header + early,
       .Prefix = early,
       .HeldAtMost = early.size()},
      // The copy's first read waits for input behind the header: that read goes through the
      // wrapper, the rest straight from the socket.
      {.Name = "header alone read by the copy",
       .Wrap = [](net::ConnPtr c) -> net::ConnPtr { return NewConn(c, Options{}); },
       .WirePrefix = header,
       .HeldAtMost = net::LentBuffer().size()},
      {.Name = "no header where one is optional",
       .Wrap = [](net::ConnPtr c) -> net::ConnPtr {
         return NewConn(c, Options{.Policy = Policy::kOptional, .HeaderTimeout = 10 * Second});
       },
       .WirePrefix = "GET / HTTP/1.1\r\n",
       .Prefix = "GET / HTTP/1.1\r\n",
       .HeldAtMost = 16},
  });
}

}  // namespace
}  // namespace brinmor::platform::proxyproto
