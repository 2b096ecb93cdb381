#include "tunnel/routing/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/tcp.h"
#include "platform/net/testing/syscall_counts.h"
#include "platform/net/testing/tcp_settings.h"
#include "platform/net/testing_internal.h"
#include "platform/proxyproto/conn.h"
#include "tunnel/routing/dial_proxy.h"

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace pnet = platform::net;
namespace pp = platform::proxyproto;
using platform::net::testing::ReadAll;

struct Seen {
  std::optional<pp::Header> Header;
  std::string Request;
  Event Done;
};

// A backend that reads the PROXY header and the request to its end, then answers (or answers
// first when asked), and half-closes.
asio::awaitable<void> Backend(pnet::ListenerPtr listener, bool answer_first, std::shared_ptr<Seen> seen) {
  auto raw = co_await listener->Accept();
  if (!raw) {
    seen->Done.Set();
    co_return;
  }
  auto conn = co_await pp::ReadConn(*raw, pp::Options{});
  if (conn) {
    seen->Header = (*conn)->ProxyHeader();
    if (answer_first) {
      (void)co_await (*conn)->Write(pnet::AsBytes("answer"));
      (void)co_await (*conn)->CloseWrite();
    }
    auto got = co_await ReadAll(*conn);
    seen->Request = got ? *got : "read failed";
    if (!answer_first) {
      (void)co_await (*conn)->Write(pnet::AsBytes("answer"));
      (void)co_await (*conn)->CloseWrite();
    }
    (*conn)->Close();
  }
  seen->Done.Set();
}

asio::awaitable<void> HalfClose(int version, bool answer_first) {
  auto ex = co_await asio::this_coro::executor;
  auto backend = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(backend);
  auto seen = std::make_shared<Seen>();
  asio::co_spawn(ex, Backend(*backend, answer_first, seen), asio::detached);

  Proxy::Options options;
  options.Logger = [](std::string_view) {};
  Proxy proxy(ex, options);
  auto target = To((*backend)->Address().Address);
  target->ProxyProtocolVersion = version;
  proxy.AddRoute("127.0.0.1:0", target);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  std::string address = proxy.Addresses().at(0).Address;
  platform::net::testing::SyscallCounts before = platform::net::testing::ThreadSyscalls();
  auto client = co_await pnet::Dial(Background(), "tcp", address);
  BRINMOR_CO_ASSERT_OK(client);
  if (answer_first) {
    // The backend has finished sending; this side still may.
    auto answer = co_await ReadAll(*client);
    EXPECT_EQ(answer ? *answer : "", "answer");
  }
  Status wrote = co_await (*client)->Write(pnet::AsBytes("request"));
  EXPECT_TRUE(wrote.has_value());
  wrote = co_await (*client)->CloseWrite();
  EXPECT_TRUE(wrote.has_value());
  if (!answer_first) {
    auto answer = co_await ReadAll(*client);
    EXPECT_EQ(answer ? *answer : "", "answer");
  }
  Status done = co_await seen->Done.Wait(Background());
  EXPECT_TRUE(done.has_value());
  // The client's and the backend's half-closes, and the proxy's for the direction that ended
  // first: the one that ends second is ended by the proxy's close of both.
  platform::net::testing::SyscallCounts spent = platform::net::testing::ThreadSyscalls() - before;
  EXPECT_EQ(spent.Shutdown, 3) << spent;
  EXPECT_EQ(seen->Request, "request");
  BRINMOR_CO_ASSERT(seen->Header.has_value());
  EXPECT_EQ(seen->Header->Version, version);
  EXPECT_EQ(seen->Header->Transport, pp::TransportProtocol::kTCP4);
  auto source = seen->Header->SourceAddr();
  auto destination = seen->Header->DestinationAddr();
  EXPECT_EQ(source ? source->Address : "", (*client)->LocalAddr().Address);
  EXPECT_EQ(destination ? destination->Address : "", address);
  (*client)->Close();
  (void)proxy.Close();
}

TEST(DialProxyTest, HalfClosesEachDirectionAfterAProxyHeader) {
  struct Case {
    const char* Name;
    int Version;
    bool AnswerFirst;
  } cases[] = {
      {"client ends first, version 2", 2, false},
      {"backend ends first, version 2", 2, true},
      {"client ends first, version 1", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(HalfClose(c.Version, c.AnswerFirst));
  }
}

// The extension fields of the header a bridge writes, given those of its options and those this
// connection brings of its own.
asio::awaitable<void> FieldsOf(std::vector<pp::TLV> of_options, std::vector<pp::TLV> own, std::vector<pp::TLV>* got) {
  auto ex = co_await asio::this_coro::executor;
  auto backend = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(backend);
  auto seen = std::make_shared<Seen>();
  asio::co_spawn(ex, Backend(*backend, false, seen), asio::detached);
  auto pair = co_await platform::net::testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [client, incoming] = *pair;
  BRINMOR_CO_ASSERT_OK(co_await client->CloseWrite());
  BridgeOptions options;
  options.Addr = (*backend)->Address().Address;
  options.ProxyProtocolVersion = 2;
  options.TLVs = std::move(of_options);
  co_await Bridge(Background(), &options, incoming, std::move(own));
  BRINMOR_CO_ASSERT_OK(co_await seen->Done.Wait(Background()));
  BRINMOR_CO_ASSERT(seen->Header.has_value());
  *got = seen->Header->Tlvs;
  client->Close();
}

TEST(BridgeTest, TheHeaderCarriesTheConnectionsOwnFieldsInPlaceOfTheOptions) {
  const pp::TLV a{0xE1, {'a'}}, b{0xE2, {'b'}}, c{0xE3, {'c'}};
  struct Case {
    const char* Name;
    std::vector<pp::TLV> of_options, own, want;
  } cases[] = {
      {"the options' fields", {a, b}, {}, {a, b}},
      {"the connection's own instead", {a}, {c, b}, {c, b}},
      {"none at all", {}, {}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    std::vector<pp::TLV> got;
    brinmor::testing::RunCoroutine(FieldsOf(k.of_options, k.own, &got));
    EXPECT_EQ(got, k.want);
  }
}

// An incoming connection with fixed addresses, for the header rules.
class AddressedConn final : public pnet::Conn {
 public:
  AddressedConn(std::string remote, std::string local) : remote_(std::move(remote)), local_(std::move(local)) {}
  asio::awaitable<Result<size_t>> Read(pnet::MutableBytes) override { co_return Error(pnet::ErrEOF); }
  asio::awaitable<Status> Write(pnet::Bytes) override { co_return Ok(); }
  asio::awaitable<Status> CloseWrite() override { co_return Ok(); }
  void Close() override {}
  pnet::Addr LocalAddr() const override { return {"tcp", local_}; }
  pnet::Addr RemoteAddr() const override { return {"tcp", remote_}; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  asio::any_io_executor Executor() const override { return {}; }

 private:
  std::string remote_, local_;
};

TEST(DialProxyTest, HeaderFamilies) {
  struct Case {
    const char* Name;
    std::string remote, local;
    int Version;
    std::vector<pp::TLV> Tlvs;
    bool Ok;
    pp::TransportProtocol Transport;
    std::string Source;
  } cases[] = {
      {"IPv4", "192.0.2.7:4711", "127.0.0.1:443", 2, {}, true, pp::TransportProtocol::kTCP4, "192.0.2.7:4711"},
      {"IPv4 seen through IPv6", "[::ffff:192.0.2.7]:4711", "[::ffff:127.0.0.1]:443", 2, {}, true,
       pp::TransportProtocol::kTCP4, "192.0.2.7:4711"},
      {"IPv6", "[2001:db8::1]:4711", "[::1]:443", 2, {}, true, pp::TransportProtocol::kTCP6, "[2001:db8::1]:4711"},
      {"fields on version 2", "192.0.2.7:4711", "127.0.0.1:443", 2, {{0xE1, {'p'}}}, true,
       pp::TransportProtocol::kTCP4, "192.0.2.7:4711"},
      {"fields on version 1", "192.0.2.7:4711", "127.0.0.1:443", 1, {{0xE1, {'p'}}}, false, {}, ""},
      {"no TCP address", "", "127.0.0.1:443", 2, {}, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    pnet::ConnPtr conn = std::make_shared<AddressedConn>(c.remote, c.local);
    auto h = ProxyHeaderFor(conn, c.Version, c.Tlvs);
    ASSERT_EQ(h.has_value(), c.Ok);
    if (!c.Ok) continue;
    ASSERT_TRUE(h->has_value());
    EXPECT_EQ((*h)->Transport, c.Transport);
    EXPECT_EQ((*h)->SourceAddr()->Address, c.Source);
    EXPECT_EQ((*h)->Tlvs, c.Tlvs);
    EXPECT_TRUE((*h)->Format().has_value());
  }
  pnet::ConnPtr conn = std::make_shared<AddressedConn>("192.0.2.7:1", "127.0.0.1:2");
  auto none = ProxyHeaderFor(conn, 0, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

asio::awaitable<void> DialFailure(std::vector<std::string>* lines, std::string* client_addr, std::string* got) {
  auto ex = co_await asio::this_coro::executor;
  // A port nobody listens on: bound, then closed.
  auto gone = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(gone);
  std::string dead = (*gone)->Address().Address;
  (*gone)->Close();
  Proxy::Options options;
  options.Logger = [](std::string_view) {};
  Proxy proxy(ex, options);
  auto target = To(dead);
  target->Logger = [lines](std::string_view line) { lines->emplace_back(line); };
  proxy.AddRoute("127.0.0.1:0", target);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  std::string address = proxy.Addresses().at(0).Address;
  auto client = co_await pnet::Dial(Background(), "tcp", address);
  BRINMOR_CO_ASSERT_OK(client);
  *client_addr = (*client)->LocalAddr().Address;
  auto read = co_await ReadAll(*client);
  *got = read ? "closed" : read.error().Message();
  (*client)->Close();
  (void)proxy.Close();
  lines->push_back(dead);
}

TEST(DialProxyTest, DialFailureClosesTheClientAndLogsOnce) {
  std::vector<std::string> lines;
  std::string client_addr, got;
  brinmor::testing::RunCoroutine(DialFailure(&lines, &client_addr, &got));
  EXPECT_EQ(got, "closed");
  ASSERT_EQ(lines.size(), 2u);
  std::string dead = lines.back();
  EXPECT_EQ(lines[0].rfind(Sprintf("tcpproxy: for incoming conn %s, error dialing \"%s\": ", client_addr, dead), 0), 0u)
      << lines[0];
}

// A backend that takes whatever is written to it and ends as a row says: its reads end with
// `read_end`, its half-close returns `close_write`.
class EndingBackend final : public pnet::Conn {
 public:
  EndingBackend(Error read_end, Error close_write) : read_end_(std::move(read_end)), close_write_(std::move(close_write)) {}
  asio::awaitable<Result<size_t>> Read(pnet::MutableBytes) override { co_return read_end_; }
  asio::awaitable<Status> Write(pnet::Bytes) override { co_return Ok(); }
  asio::awaitable<Status> CloseWrite() override {
    if (close_write_) co_return close_write_;
    co_return Ok();
  }
  void Close() override {}
  pnet::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  pnet::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  asio::any_io_executor Executor() const override { return {}; }

 private:
  Error read_end_, close_write_;
};

asio::awaitable<Result<pnet::ConnPtr>> DialEnding(Error read_end, Error close_write, Context, std::string,
                                                  std::string) {
  co_return pnet::ConnPtr(std::make_shared<EndingBackend>(std::move(read_end), std::move(close_write)));
}

// Carries one connection to an EndingBackend, in this task: when HandleConn returns, both
// directions have ended and their errors are logged.
asio::awaitable<void> EndWith(Error read_end, Error close_write, std::vector<std::string>* lines,
                              std::string* client_addr) {
  auto pair = co_await platform::net::testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [client, incoming] = *pair;
  *client_addr = client->LocalAddr().Address;
  Status wrote = co_await client->Write(pnet::AsBytes("request"));
  EXPECT_TRUE(wrote.has_value());
  wrote = co_await client->CloseWrite();
  EXPECT_TRUE(wrote.has_value());
  DialProxy target;
  target.Addr = "backend.test:443";
  target.DialContext = std::bind_front(&DialEnding, read_end, close_write);
  target.Logger = [lines](std::string_view line) { lines->emplace_back(line); };
  co_await target.HandleConn(Background(), incoming);
  auto rest = co_await ReadAll(client);
  EXPECT_TRUE(rest.has_value());
  client->Close();
}

// Ending a carried connection is no fault: a side closed under the copy, the proxy's stop and a
// half-close towards a peer that has left log nothing; a reset or another failure still logs its
// line.
TEST(DialProxyTest, AnOrdinaryEndLogsNothingAndAFaultLogsItsLine) {
  const Error reset = Errorf("read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer");
  const Error gone = Errorf("close-write tcp 127.0.0.1:1->127.0.0.1:2: %w", pnet::ErrNotConnected);
  const Error broken = Errorf("close-write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe");
  struct Case {
    const char* Name;
    Error read_end, close_write;
    std::string Logged;  // the error of the one line logged; empty: none
  } cases[] = {
      {"the backend ends its stream", pnet::ErrEOF, Error(), ""},
      {"the backend is closed under the copy", pnet::ErrClosed, Error(), ""},
      {"the proxy stops", ErrCanceled, Error(), ""},
      {"the half-close finds the backend gone", pnet::ErrEOF, gone, ""},
      {"the backend resets", reset, Error(), reset.Message()},
      {"the half-close fails", pnet::ErrEOF, broken, broken.Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> lines;
    std::string client_addr;
    brinmor::testing::RunCoroutine(EndWith(c.read_end, c.close_write, &lines, &client_addr));
    if (c.Logged.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Sprintf("tcpproxy: copy error for conn %s -> backend.test:443 (0 bytes copied): %s", client_addr,
                                c.Logged));
  }
}

// A dial function that waits for its context's end.
asio::awaitable<Result<pnet::ConnPtr>> DialUntilDone(Context ctx, std::string, std::string) {
  Status slept = co_await Sleep(ctx, 10 * Second);
  if (slept) co_return Error(pnet::ErrClosed);
  co_return slept.error();
}

asio::awaitable<void> DialBounded(bool own_dial, Duration timeout, Error* out) {
  platform::net::testing::StuckListener stuck;
  auto pair = co_await platform::net::testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [client, incoming] = *pair;
  DialProxy target;
  target.Addr = stuck.Address();
  target.DialTimeout = timeout;
  if (own_dial) target.DialContext = &DialUntilDone;
  target.OnDialError = [out](const pnet::ConnPtr& conn, Error err) {
    *out = std::move(err);
    conn->Close();
  };
  co_await target.HandleConn(Background(), incoming);
  client->Close();
}

// DialTimeout bounds the dial whichever dials: the platform's dial on the loop's timer, a dial
// function of its own through its context's deadline.
TEST(DialProxyTest, TheDialTimeoutBoundsEitherDial) {
  struct Case {
    const char* Name;
    bool OwnDial;
    const Sentinel* Want;
  } cases[] = {
      {"the platform's dial", false, &pnet::ErrIOTimeout},
      {"a dial function of its own", true, &ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Error err;
    brinmor::testing::RunCoroutine(DialBounded(c.OwnDial, 50 * Millisecond, &err));
    EXPECT_TRUE(err.Is(*c.Want)) << err.Message();
  }
}

// Reads one connection to its end and closes it.
asio::awaitable<void> Drain(pnet::ListenerPtr listener) {
  auto conn = co_await listener->Accept();
  if (!conn) co_return;
  (void)co_await ReadAll(*conn);
  (*conn)->Close();
}

struct BothSides {
  Result<platform::net::testing::TcpSettings> Incoming = Error(pnet::ErrClosed);
  Result<platform::net::testing::TcpSettings> Backend = Error(pnet::ErrClosed);
};

// The settings of both sockets of a carried connection, as the copy starts.
asio::awaitable<void> KeepAliveOf(Duration period, BothSides* out) {
  auto ex = co_await asio::this_coro::executor;
  auto backend = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(backend);
  asio::co_spawn(ex, Drain(*backend), asio::detached);
  Proxy::Options options;
  options.Logger = [](std::string_view) {};
  Proxy proxy(ex, options);
  auto target = To((*backend)->Address().Address);
  target->KeepAlivePeriod = period;
  target->AccessLogger = [out](const pnet::ConnPtr& incoming, const pnet::ConnPtr& backend) {
    out->Incoming = platform::net::testing::ReadTcpSettings(incoming);
    out->Backend = platform::net::testing::ReadTcpSettings(backend);
  };
  proxy.AddRoute("127.0.0.1:0", target);
  BRINMOR_CO_ASSERT_OK(proxy.Start());
  auto client = co_await pnet::Dial(Background(), "tcp", proxy.Addresses().at(0).Address);
  BRINMOR_CO_ASSERT_OK(client);
  (void)co_await (*client)->CloseWrite();
  (void)co_await ReadAll(*client);
  (*client)->Close();
  (void)proxy.Close();
  (*backend)->Close();
}

// The listener gives accepted connections the default keep-alive; a DialProxy's own period
// still reaches both sockets, and "left as it is" leaves the dialled one untouched.
TEST(DialProxyTest, KeepAliveReachesBothSockets) {
  using Settings = platform::net::testing::TcpSettings;
  const Settings off{.NoDelay = true, .KeepAlive = false, .KeepIdle = 0, .KeepInterval = 0};
  struct Case {
    const char* Name;
    Duration Period;
    Settings incoming, backend;
  } cases[] = {
      {"default", Duration(), {true, true, 60, 60}, {true, true, 60, 60}},
      {"a period of its own", 25 * Second, {true, true, 25, 25}, {true, true, 25, 25}},
      {"left as it is", -Second, {true, true, 60, 60}, off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    BothSides got;
    brinmor::testing::RunCoroutine(KeepAliveOf(c.Period, &got));
    ASSERT_TRUE(got.Incoming.has_value()) << got.Incoming.error().Message();
    ASSERT_TRUE(got.Backend.has_value()) << got.Backend.error().Message();
    EXPECT_EQ(*got.Incoming, c.incoming);
    Settings backend = *got.Backend;
    if (!c.backend.KeepAlive) backend.KeepIdle = backend.KeepInterval = 0;  // the system's defaults
    EXPECT_EQ(backend, c.backend);
  }
}

}  // namespace
}  // namespace brinmor::tunnel::routing

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

// A backend that reads the request to its end unless told not to, sends `chunks` pieces with a
// pause before each, and then either ends (when it sent any) or stays open and silent until
// released.
struct QuietBackendSeen {
  Event Release;
  std::string Request;
};

asio::awaitable<void> QuietBackend(pnet::ListenerPtr listener, bool read_request, int chunks, Duration pause,
                                   std::shared_ptr<QuietBackendSeen> seen) {
  auto conn = co_await listener->Accept();
  if (!conn) co_return;
  if (read_request) {
    auto got = co_await ReadAll(*conn);
    seen->Request = got ? *got : "read failed";
  }
  for (int i = 0; i < chunks; ++i) {
    (void)co_await Sleep(Background(), pause);
    (void)co_await (*conn)->Write(pnet::AsBytes("chunk;"));
  }
  if (chunks == 0) (void)co_await seen->Release.Wait(Background());
  (*conn)->Close();
}

asio::awaitable<void> BridgeThenSet(const BridgeOptions* options, pnet::ConnPtr incoming, Event* done) {
  co_await Bridge(Background(), options, std::move(incoming));
  done->Set();
}

struct QuietCase {
  const char* Name;
  Duration Idle, HalfClose;
  bool ClientFinishes;  // the client sends a request and half-closes
  int Chunks;           // what the backend answers, paced
  Duration Pause;
  std::string Want;     // what the client receives before its end
};

asio::awaitable<void> CarryQuiet(QuietCase c, std::string* got) {
  auto ex = co_await asio::this_coro::executor;
  auto backend = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(backend);
  auto seen = std::make_shared<QuietBackendSeen>();
  asio::co_spawn(ex, QuietBackend(*backend, c.ClientFinishes, c.Chunks, c.Pause, seen), asio::detached);
  auto pair = co_await platform::net::testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto [client, incoming] = *pair;
  BridgeOptions options;
  options.Addr = (*backend)->Address().Address;
  options.IdleTimeout = c.Idle;
  options.HalfCloseTimeout = c.HalfClose;
  Event bridged;
  asio::co_spawn(ex, BridgeThenSet(&options, incoming, &bridged), asio::detached);
  if (c.ClientFinishes) {
    BRINMOR_CO_ASSERT_OK(co_await client->Write(pnet::AsBytes("request")));
    BRINMOR_CO_ASSERT_OK(co_await client->CloseWrite());
  }
  // Ends when the bridge closes the client's side, or when the backend has ended.
  auto answer = co_await ReadAll(client);
  *got = answer ? *answer : "read failed: " + answer.error().Message();
  // A client that had not finished does so now, so that a backend that has ended ends the bridge.
  if (!c.ClientFinishes) (void)co_await client->CloseWrite();
  BRINMOR_CO_ASSERT_OK(co_await bridged.Wait(Background()));
  if (c.ClientFinishes) {
    EXPECT_EQ(seen->Request, "request");
  }
  seen->Release.Set();
  client->Close();
  (*backend)->Close();
}

// A carried connection that moves nothing is closed on both sides after its limit: the idle
// one while both sides are open, the half-close one once a side has finished; bytes that keep
// moving keep it open past either. Without the limits the quiet cases never end (the run's
// deadline fails them).
TEST(BridgeTest, QuietConnectionsAreClosedAfterTheirLimit) {
  const Duration off = -Second;
  const QuietCase cases[] = {
      {"a finished client whose backend never answers, idle limit at its default", Duration(), 100 * Millisecond,
       true, 0, Duration(), ""},
      {"a finished client whose backend never answers, no idle limit", off, 100 * Millisecond, true, 0, Duration(),
       ""},
      {"nothing sent either way", 100 * Millisecond, off, false, 0, Duration(), ""},
      {"a slow answer to a finished client goes on past the half-close limit", off, 200 * Millisecond, true, 8,
       50 * Millisecond, "chunk;chunk;chunk;chunk;chunk;chunk;chunk;chunk;"},
      {"a slow exchange goes on past the idle limit", 200 * Millisecond, off, false, 8, 50 * Millisecond,
       "chunk;chunk;chunk;chunk;chunk;chunk;chunk;chunk;"},
  };
  for (const QuietCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string got;
    brinmor::testing::RunCoroutine(CarryQuiet(c, &got));
    EXPECT_EQ(got, c.Want);
  }
}

}  // namespace
}  // namespace brinmor::tunnel::routing
