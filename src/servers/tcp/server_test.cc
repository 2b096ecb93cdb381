/*
 * Tests the pass-through server end to end over loopback, and its settings and retry rules on
 * their own. In the network tests Target plays the local service and notes what it saw in a
 * TargetSeen, Exchange plays the client, and the server runs between them on a listener started by
 * the shared serve helpers. These sides run as separate tasks, so the test bodies wait for an
 * event or a log record before they read what another side has left. Log checks read a
 * CaptureWriter that was given to the server's logger.
 */
#include "servers/tcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/types/registry.h"
#include "common/conn/metrics_listener.h"
#include "platform/base/event.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "platform/net/testing/socket_pair.h"
#include "platform/net/testing_internal.h"
#include "platform/proxyproto/conn.h"
#include "platform/proxyproto/listener.h"
#include "platform/yamux/session.h"
#include "servers/testing/serve.h"

namespace brinmor::servers::tcp {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
namespace pp = platform::proxyproto;
using platform::log::Logger;
using platform::log::testing::CaptureWriter;
using platform::net::testing::ReadAll;
using platform::net::testing::WriteText;

// The local target: reads an optional PROXY header and the request to its end, then answers
// and half-closes.
struct TargetSeen {
  // Stays empty when Target is told to expect no header, and when reading one fails.
  std::optional<pp::Header> Header;
  // The request's bytes, or a text starting with "no header: " or "read failed: ", so that a
  // failed step shows up in the test's comparison.
  std::string Request;
  // Set even when the accept failed, so a waiting test goes on at once and does not run into its
  // time limit.
  Event Accepted;
  // Set last on each way out of Target: once it is seen, Header and Request no longer change.
  Event Done;
};

// Serves a single connection and ends. It is spawned detached and has no result to return, so it
// reports through seen, which is shared so that it outlives whichever of the task and the test
// ends first.
asio::awaitable<void> Target(pnet::ListenerPtr listener, bool header, std::shared_ptr<TargetSeen> seen) {
  auto raw = co_await listener->Accept();
  seen->Accepted.Set();
  if (!raw) {
    seen->Done.Set();
    co_return;
  }
  pnet::ConnPtr conn = *raw;
  if (header) {
    auto reader = co_await pp::ReadConn(conn, pp::Options{});
    if (!reader) {
      seen->Request = "no header: " + reader.error().Message();
      seen->Done.Set();
      co_return;
    }
    seen->Header = (*reader)->ProxyHeader();
    // Reading goes on through the reader, which has taken the header off the front of the stream.
    conn = *reader;
  }
  // Returns only at the end of the client's data, so an answer also proves that the client's
  // half-close was passed on.
  auto got = co_await ReadAll(conn);
  seen->Request = got ? *got : "read failed: " + got.error().Message();
  (void)co_await WriteText(conn, "answer to " + seen->Request);
  (void)co_await conn->CloseWrite();
  conn->Close();
  seen->Done.Set();
}

// A client's exchange: the request, its end, then the answer to its end.
asio::awaitable<Result<std::string>> Exchange(pnet::ConnPtr conn, std::string request) {
  // The half-close has to come before the read: Target answers only after the end of the request,
  // so without it both sides would wait for each other.
  BRINMOR_CO_TRY(co_await WriteText(conn, request));
  BRINMOR_CO_TRY(co_await conn->CloseWrite());
  auto answer = co_await ReadAll(conn);
  conn->Close();
  co_return answer;
}

using ::brinmor::testing::Bounded;

BRINMOR_CO_TEST(TcpServerTest, PassesThroughWithHalfCloseAndLogsTheAccess) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port; the real address is read from the listener
  // afterwards. The socket listens from here on, so the server can connect even before Target has
  // reached its accept.
  auto target = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  auto seen = std::make_shared<TargetSeen>();
  asio::co_spawn(ex, Target(*target, false, seen), asio::detached);

  auto writer = std::make_shared<CaptureWriter>();
  auto server = NewServer((*target)->Address().Address, 0, Logger(writer));
  TaskGroup tasks(ex);
  // As the tunnel's listener stack does when it does not terminate TLS: counted connections.
  servers::testing::ServeOptions counted;
  // The access record needs this counting layer: without it LogAccess finds no counter and writes
  // nothing. The wrapper gets a Logger of its own, separate from the one that feeds writer.
  counted.Wrap = [](pnet::ListenerPtr l) -> pnet::ListenerPtr {
    return common::conn::metrics::NewListenerWithLogger(std::move(l), Logger());
  };
  auto front = servers::testing::ServeLoopback(tasks, server, counted);
  BRINMOR_CO_ASSERT_OK(front);

  auto client = co_await pnet::Dial(Background(), "tcp", front->Addr);
  BRINMOR_CO_ASSERT_OK(client);
  auto answer = co_await Exchange(*client, "request");
  BRINMOR_CO_ASSERT_OK(answer);
  // The target read the request to its end while its answer could still travel back.
  EXPECT_EQ(*answer, "answer to request");
  BRINMOR_CO_ASSERT((co_await seen->Done.Wait(Bounded(15 * Second))).has_value());
  EXPECT_EQ(seen->Request, "request");

  // The record is written after the server has closed the connection, which can be later than the
  // client's last read, so the test waits for it.
  BRINMOR_CO_ASSERT((co_await writer->WaitFor(Bounded(15 * Second), "accessLog")).has_value());
  auto access = writer->WithMessage("accessLog");
  BRINMOR_CO_ASSERT(access.size() == 1);
  EXPECT_EQ(access[0]["level"], "info");
  // Counted from the client's side of the server: "request" is 7 bytes read, and "answer to
  // request" is 10 + 7 = 17 bytes written.
  EXPECT_EQ(access[0]["bytes_read"], 7);
  EXPECT_EQ(access[0]["bytes_written"], 17);
  // The server's remote address is the client's own local one, here with no PROXY layer in
  // between.
  EXPECT_EQ(access[0]["remote_addr"], (*client)->LocalAddr().Address);
  EXPECT_TRUE(writer->WithMessage("sessionClose").empty());
  EXPECT_EQ(writer->WithMessage("configuring proxy to target").at(0)["target_address"], (*target)->Address().Address);

  // Closing the listener ends Serve.
  front->Listener->Close();
  BRINMOR_CO_ASSERT(co_await front->Serving->Wait(15 * Second));
  // Serve hands back the accept error itself, since ErrClosed is not one that ShouldRetryAccept
  // repeats.
  EXPECT_TRUE(front->Serving->Result.error().Is(pnet::ErrClosed)) << front->Serving->Result.error().Message();
}

BRINMOR_CO_TEST(TcpServerTest, AConnectionOutlivesItsListener) {
  auto ex = co_await asio::this_coro::executor;
  auto target = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  auto seen = std::make_shared<TargetSeen>();
  asio::co_spawn(ex, Target(*target, false, seen), asio::detached);
  // Held to the end of the test: the connection's task lives in the server's own group, so
  // dropping the server early would end the copying that is tested here.
  auto server = NewServer((*target)->Address().Address, 0, Logger());
  TaskGroup tasks(ex);
  auto front = servers::testing::ServeLoopback(tasks, server);
  BRINMOR_CO_ASSERT_OK(front);

  auto client = co_await pnet::Dial(Background(), "tcp", front->Addr);
  BRINMOR_CO_ASSERT_OK(client);
  // Sent without a half-close, so Target goes on reading and the connection is still in use when
  // the listener closes.
  BRINMOR_CO_ASSERT((co_await WriteText(*client, "part one, ")).has_value());
  // Target's accept shows that the server has taken the client and reached the target. Without
  // this wait the listener could close before the client was accepted, and the test would prove
  // nothing.
  BRINMOR_CO_ASSERT((co_await seen->Accepted.Wait(Bounded(15 * Second))).has_value());
  front->Listener->Close();
  BRINMOR_CO_ASSERT(co_await front->Serving->Wait(15 * Second));
  // Serve has returned by now. The second part goes over the same connection, and Target's answer
  // has to contain both parts joined.
  auto answer = co_await Exchange(*client, "part two");
  BRINMOR_CO_ASSERT_OK(answer);
  EXPECT_EQ(*answer, "answer to part one, part two");
}

BRINMOR_CO_TEST(TcpServerTest, AnUnreachableTargetClosesTheClient) {
  auto ex = co_await asio::this_coro::executor;
  auto gone = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(gone);
  // Taken while the listener is still open; closing it then leaves a well-formed address on which
  // the dial fails.
  std::string address = (*gone)->Address().Address;
  (*gone)->Close();  // nothing listens there any more
  auto writer = std::make_shared<CaptureWriter>();
  auto server = NewServer(address, 2, Logger(writer).With().Str("tunnel_name", "db").Logger());
  TaskGroup tasks(ex);
  auto front = servers::testing::ServeLoopback(tasks, server);
  BRINMOR_CO_ASSERT_OK(front);
  auto client = co_await pnet::Dial(Background(), "tcp", front->Addr);
  BRINMOR_CO_ASSERT_OK(client);
  // The client may see a plain end or a read error, depending on how the connection is torn down;
  // both count, as long as no data arrives.
  auto answer = co_await ReadAll(*client);
  EXPECT_TRUE(!answer || answer->empty());
  front->Listener->Close();
  (void)co_await front->Serving->Wait(15 * Second);
  // The failed dial is a record of the tunnel's logger, with the tunnel's fields.
  std::vector<nlohmann::ordered_json> dial_failures;
  // Matched on a part of the message, because the text around the quoted address is not fixed
  // here.
  for (const auto& r : writer->Records())
    if (r.value("message", "").find("error dialing \"" + address + "\"") != std::string::npos) dial_failures.push_back(r);
  // This check prints the captured lines on failure; the one after it stops the test before the
  // first entry is used.
  EXPECT_EQ(dial_failures.size(), 1u) << ::testing::PrintToString(writer->Lines());
  BRINMOR_CO_ASSERT(dial_failures.size() == 1u);
  EXPECT_EQ(dial_failures[0]["level"], "warn");
  EXPECT_EQ(dial_failures[0]["tunnel_name"], "db");
}

// The public side of a tunnel: a stream of the server's session that begins with the header
// the tunnel server writes.
asio::awaitable<Result<std::string>> PublicClient(platform::yamux::Session& session, std::string request) {
  // The stream is opened from the tunnel server's end of the session, so it reaches the agent's
  // end as an accepted connection.
  BRINMOR_CO_TRY_ASSIGN(pnet::ConnPtr stream, co_await session.Open(Bounded(15 * Second)));
  pp::Header header;
  header.Version = 2;
  header.Transport = pp::TransportProtocol::kTCP4;
  // Both addresses come from ranges reserved for documentation. The sockets really run on
  // loopback, so wherever these show up later, they can only have come from this header.
  header.Source = {.Ip = *pnet::IP::Parse("203.0.113.7"), .Port = 4711, .Path = {}};
  header.Destination = {.Ip = *pnet::IP::Parse("198.51.100.1"), .Port = 443, .Path = {}};
  header.Add(0xE0, std::string_view("svc"));
  // The header has to be the first thing on the stream, ahead of the request, or the reader would
  // not find it.
  BRINMOR_CO_TRY(co_await pp::WriteHeader(stream, header));
  co_return co_await Exchange(stream, request);
}

// The version is the one the server writes towards its target; the public side sends version 2 in
// each run. A run with 1 therefore shows that the server writes a header of its own and does not
// copy the bytes it received.
asio::awaitable<void> ServesATunnelsStreamsWithTheirPublicAddresses(int version) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await platform::net::testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  // The two ends of one TCP pair become the two sides of a session: the agent's side accepts the
  // streams that the tunnel server's side opens.
  auto agent = platform::yamux::Client(pair->first);
  auto tunnel_server = platform::yamux::Server(pair->second);
  BRINMOR_CO_ASSERT_OK(agent);
  BRINMOR_CO_ASSERT_OK(tunnel_server);
  // The agent's reverse listener: streams whose PROXY header is read on their first read, with
  // a generous limit (a header read in the accept loop would hold the others up past the
  // test's deadline), counted above that.
  pnet::ListenerPtr session(std::move(*agent));
  // No TLS layer is in this chain, so the server can reach both the counting layer and the PROXY
  // reader.
  pnet::ListenerPtr reverse = common::conn::metrics::NewListenerWithLogger(
      pp::NewListener(session, pp::Options{.Policy = pp::Policy::kRequire, .HeaderTimeout = 60 * Second}), Logger());

  auto target = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  auto seen = std::make_shared<TargetSeen>();
  // With version 0 Target reads the raw stream, so a header written by mistake would turn up in
  // Request and fail the comparison.
  asio::co_spawn(ex, Target(*target, version != 0, seen), asio::detached);
  auto writer = std::make_shared<CaptureWriter>();
  auto server = NewServer((*target)->Address().Address, version, Logger(writer));
  TaskGroup tasks(ex);
  servers::testing::Served served = servers::testing::ServeOn(tasks, server, reverse);

  // A stream that opens and says nothing, accepted before the one that does.
  auto idle = co_await (*tunnel_server)->Open(Bounded(15 * Second));
  BRINMOR_CO_ASSERT_OK(idle);
  BRINMOR_CO_ASSERT((co_await WriteText(*idle, "")).has_value());

  // The request starts with bytes that are not text, to show that they pass through unchanged. An
  // answer arriving while the idle stream is still waiting for its header shows that one does not
  // block the other.
  auto answer = co_await PublicClient(**tunnel_server, "\x16\x03\x01 hello");
  BRINMOR_CO_ASSERT_OK(answer);
  EXPECT_EQ(*answer, "answer to \x16\x03\x01 hello");
  BRINMOR_CO_ASSERT((co_await seen->Done.Wait(Bounded(15 * Second))).has_value());
  EXPECT_EQ(seen->Request, "\x16\x03\x01 hello");
  if (version == 0) {
    EXPECT_FALSE(seen->Header.has_value());
  } else {
    BRINMOR_CO_ASSERT(seen->Header.has_value());
    EXPECT_EQ(seen->Header->Version, version);
    // The target is told the public client's address from the incoming header, not that of the
    // connection it is read from.
    EXPECT_EQ(seen->Header->SourceAddr()->Address, "203.0.113.7:4711");
    EXPECT_EQ(seen->Header->DestinationAddr()->Address, "198.51.100.1:443");
    EXPECT_TRUE(seen->Header->Tlvs.empty());  // extension fields are not passed on
  }
  BRINMOR_CO_ASSERT((co_await writer->WaitFor(Bounded(15 * Second), "proxyProtocolHeader")).has_value());
  auto logged = writer->WithMessage("proxyProtocolHeader");
  // Only one record: the idle stream never sent a header, so its task has nothing to log.
  BRINMOR_CO_ASSERT(logged.size() == 1);
  EXPECT_EQ(logged[0]["level"], "trace");
  EXPECT_EQ(logged[0]["source"], "203.0.113.7:4711");
  EXPECT_EQ(logged[0]["destination"], "198.51.100.1:443");
  EXPECT_EQ(logged[0]["e0"], "svc");

  // The end of the context ends Serve; it closes the listener, and so the session.
  served.Stop();
  BRINMOR_CO_ASSERT(co_await served.Serving->Wait(15 * Second));
  // Wait has returned true, so this is Serve's own status and no longer the initial "still
  // serving" error. Which error it is depends on how the closed session fails the accept, so only
  // the failure is checked.
  EXPECT_FALSE(served.Serving->Result.has_value());
  (*idle)->Close();
  (*tunnel_server)->Close();
}

TEST(TcpServerTest, ServesATunnelsStreamsWithTheirPublicAddresses) {
  for (int version : {0, 1, 2}) {
    // The same lines run three times, so a failure message names the version it belongs to.
    SCOPED_TRACE(Sprintf("PROXY version %d", version));
    brinmor::testing::RunCoroutine(ServesATunnelsStreamsWithTheirPublicAddresses(version));
  }
}

TEST(TcpServerTest, TheTunnelConstructorChecksTheVersionAndMarksTheTunnelAsTLS) {
  agent::types::Registry registry;
  ASSERT_TRUE(registry.Register(NewServerType("tcp")));
  struct Case {
    std::string Name;
    agent::types::ServerTypeSettings Block;
    std::string Error;  // empty: built
  };
  // The two blocks with a bad version have no target address and still expect the version message,
  // so on this path the version is refused without a complaint about the target. A version given
  // as the text "2" is accepted as a number.
  const Case cases[] = {
      {"no header", {{"target-address", "127.0.0.1:8080"}}, ""},
      {"version 1", {{"target-address", "127.0.0.1:8080"}, {"proxy-protocol-version", 1}}, ""},
      {"version 2 as text", {{"target-address", "127.0.0.1:8080"}, {"proxy-protocol-version", "2"}}, ""},
      {"version 3", {{"proxy-protocol-version", 3}}, "invalid proxy-protocol-version. Valid values are 0, 1 or 2"},
      {"version -1", {{"proxy-protocol-version", -1}}, "invalid proxy-protocol-version. Valid values are 0, 1 or 2"},
      {"unknown key", {{"target", "127.0.0.1:8080"}}, "failed to decode tcp server config: target: unknown key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    agent::types::ReverseConfig config;
    config.TunnelType = "tcp";
    config.TunnelConfig = c.Block;
    // The tunnel's record, whose granted metadata the server's copy shares.
    agent::types::ReverseConfig granted = agent::types::NewReverseConfigWithMetadata(config, {});
    auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
    // The logger travels in the context, which is how the settings record checked below gets into
    // writer.
    auto built = brinmor::testing::RunCoroutine(
        registry.GetServer(platform::log::WithLogger(Background(), Logger(writer)), granted));
    if (!c.Error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().Message(), c.Error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    // The registry returns the server inside a wrapper. Inner() reaches the one within, and the
    // cast gives null if it is of another type.
    auto* server = dynamic_cast<Server*>(built->Server->Inner().get());
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->TargetAddress(), "127.0.0.1:8080");
    // Read from the caller's own record: the protocol set during the build is visible here because
    // the metadata is shared.
    EXPECT_EQ(granted.TrafficProtocol(), "tls");
    auto logged = writer->WithMessage("tunnelServerConfig");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["level"], "trace");
    // The log spells the key with an underscore, unlike target-address in the configuration block.
    EXPECT_EQ(logged[0]["config"]["target_address"], "127.0.0.1:8080");
  }
}

TEST(TcpServerTest, OnlyAnAcceptTimeOutIsRetriedWithAGrowingDelay) {
  struct Case {
    std::string Name;
    Error Err;
    Duration Before;
    bool Retry;
    Duration After;
  };
  // The time-out rows double the wait: 5 ms becomes 10 ms, and 600 ms would become 1200 ms but is
  // cut to 1 s. The last two rows are refused and must leave the delay as it was. A wrapped
  // time-out counts like a bare one.
  const Case cases[] = {
      {"first time-out", Error(pnet::ErrIOTimeout), Duration(), true, 5 * Millisecond},
      {"wrapped time-out", Errorf("accept: %w", pnet::ErrIOTimeout), 5 * Millisecond, true, 10 * Millisecond},
      {"at most a second", Error(pnet::ErrIOTimeout), 600 * Millisecond, true, 1 * Second},
      {"closed", Error(pnet::ErrClosed), 5 * Millisecond, false, 5 * Millisecond},
      {"other", Error("too many open files"), Duration(), false, Duration()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Duration delay = c.Before;
    EXPECT_EQ(internal::ShouldRetryAccept(c.Err, delay), c.Retry);
    EXPECT_EQ(delay, c.After);
  }
}

// Answers Accept from a script of errors, the last one for good.
class ScriptedListener final : public pnet::Listener {
 public:
  explicit ScriptedListener(std::vector<Error> errors) : errors_(std::move(errors)) {}
  asio::awaitable<Result<pnet::ConnPtr>> Accept() override {
    // The index stops at the last entry: with three errors the calls take 0, 1, 2, 2 and so on.
    // The list must hold at least one error, since size() - 1 wraps round when it is empty.
    Error e = errors_[std::min(next_++, errors_.size() - 1)];
    co_return e;
  }
  // Does nothing, so only an error in the script can end an accept loop on this listener.
  void Close() override {}
  pnet::Addr Address() const override { return {"tcp", "127.0.0.1:1"}; }

 private:
  std::vector<Error> errors_;
  size_t next_ = 0;
};

BRINMOR_CO_TEST(TcpServerTest, ServeRetriesTimeOutsAndReturnsTheFirstOtherError) {
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  auto server = NewServer("127.0.0.1:1", 0, Logger(writer));
  auto listener = std::make_shared<ScriptedListener>(
      std::vector<Error>{pnet::ErrIOTimeout, pnet::ErrIOTimeout, pnet::ErrClosed});
  // Awaited directly and not in a task of its own, because the script ends the loop by itself. No
  // accept succeeds, so the target address is never dialled.
  Status served = co_await server->Serve(Background(), listener);
  BRINMOR_CO_ASSERT(!served.has_value());
  EXPECT_TRUE(served.error().Is(pnet::ErrClosed));
  auto retries = writer->WithMessage("temporary accept error");
  BRINMOR_CO_ASSERT(retries.size() == 2);
  EXPECT_EQ(retries[0]["level"], "error");
  // Durations are logged as numbers of milliseconds. The second time-out follows with no
  // successful accept in between, so its wait has doubled to 10.
  EXPECT_EQ(retries[0]["retryDelay"], 5.0);
  EXPECT_EQ(retries[1]["retryDelay"], 10.0);
}

}  // namespace
}  // namespace brinmor::servers::tcp
