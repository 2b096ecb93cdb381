/*
 * Runs SOCKS5 sessions against the server and checks both what the client reads and what the
 * session logs. The table tests pass a scenario to RunRowsOver, which starts an echo target and
 * one server behind a reverse tunnel, then sends the rows through it one at a time with Through.
 * Rows of a scenario share the server's quota records and the captured log, so their order
 * matters, and a row starts only after the previous one has logged its end. The remaining tests
 * build the server through the type registry, drive it with curl over loopback, or call the
 * internal dial and access-log functions directly.
 */
#include "servers/socks5/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/types/registry.h"
#include "common/conn/metrics_listener.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/hostport.h"
#include "platform/net/listen.h"
#include "platform/net/pipe.h"
#include "platform/net/testing/socket_pair.h"
#include "platform/net/testing_internal.h"
#include "platform/proxyproto/conn.h"
#include "platform/proxyproto/listener.h"
#include "platform/socks5/testing_internal.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"
#include "platform/tls/listener.h"
#include "platform/tls/self_signed.h"
#include "platform/yamux/session.h"
#include "servers/testing/serve.h"
#include "tunnel/model/schema.h"

namespace brinmor::servers::socks5 {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
namespace pp = platform::proxyproto;
using platform::log::Logger;
using platform::net::testing::ReadAll;
using platform::net::testing::WriteText;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

using ::brinmor::testing::Bounded;

// Joins the parts in argument order, so a whole client message can be spelled field by field; an
// empty part adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Port in network byte order, high byte first: 8080 becomes 0x1F, 0x90.
Bytes Port(int port) { return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)}; }
// The greeting offering no authentication, then the request.
const Bytes kGreeting = {5, 1, 0};
// The request bytes are version 5, command 1 (connect), a reserved zero and address type 1 (IPv4),
// then address and port. Greeting and request form one message, so the client does not wait for
// the method answer in between.
Bytes Connect4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port) {
  return Cat({kGreeting, {5, 1, 0, 1, a, b, c, d}, Port(port)});
}
// Address type 3 carries the name after a single length byte, so a name must stay within 255
// bytes. The command defaults to connect; 2 turns the same request into a bind.
Bytes ConnectName(std::string name, int port, uint8_t command = 1) {
  return Cat({kGreeting, {5, command, 0, 3, static_cast<uint8_t>(name.size())}, Bytes(name.begin(), name.end()),
              Port(port)});
}

// The reply code after the method answer, or -1 when there was none.
int ReplyCode(const std::string& answer) {
  // Bytes 0 and 1 are the method answer (5, 0) and bytes 2 and 3 start the reply, so the code sits
  // at index 3. An answer of 05 FF is too short and yields -1. The uint8_t cast keeps codes above
  // 127 from turning negative and being mistaken for a missing reply.
  return answer.size() >= 4 && answer[0] == 5 && answer[1] == 0 ? uint8_t(answer[3]) : -1;
}

// 2026-03-01T10:00:00Z, where the quota's clock stands.
const internal::WallTime kNow = std::chrono::system_clock::from_time_t(1772359200);

// Names of the tests' own.
asio::awaitable<Result<pnet::IP>> FakeResolve(Context, std::string name) {
  // A public-looking name with a private address: a refusal of it shows that the policy judges the
  // resolved address and not the name.
  if (name == "private.test") co_return pnet::IP::V4(10, 1, 2, 3);
  // Resolves to loopback, where the echo target listens, so connecting by name reaches the same
  // target as connecting to 127.0.0.1.
  if (name == "target.test") co_return pnet::IP::V4(127, 0, 0, 1);
  // Any other name fails to resolve, which the client sees as reply 4, with no refusal logged
  // because no rule was broken.
  co_return Errorf("lookup %s: no such host", name);
}

// TLS that the tunnel's listener terminates (the server reaches an exit only over TLS), for the
// name exit.test.
struct TunnelTLS {
  // For the agent's end: StartTunnel puts it on the listener.
  std::shared_ptr<const platform::tls::ServerContext> Server;
  // For the client in Through; it trusts nothing but the certificate that the server context
  // presents.
  std::shared_ptr<const platform::tls::ClientContext> Client;
};

// One self-signed certificate plays both parts: the server presents it and the client has it as
// its sole root. The name must agree in DnsNames and in the client's ServerName, or the handshake
// fails. An error at any step is returned to the caller.
Result<std::shared_ptr<const TunnelTLS>> MakeTunnelTLS() {
  platform::tls::SelfSignedOptions opts;
  opts.Subject.CommonName = "exit.test";
  opts.DnsNames = {"exit.test"};
  opts.Validity = Hour;
  BRINMOR_TRY_ASSIGN(auto pair, platform::tls::CreateSelfSigned(opts));
  auto shared = std::make_shared<const platform::tls::KeyPair>(std::move(pair));
  platform::tls::ServerConfig sc;
  sc.Certificates = {shared};
  // Made non-const so that the two contexts can be filled in as they are built; it becomes const
  // on return.
  auto out = std::make_shared<TunnelTLS>();
  BRINMOR_TRY_ASSIGN(out->Server, platform::tls::ServerContext::New(std::move(sc)));
  platform::tls::ClientConfig cc;
  platform::tls::CertPool roots;
  // The certificate is its own issuer, so adding the leaf to the roots is enough for the client to
  // verify it.
  roots.Add(shared->Leaf());
  cc.RootCas = roots;
  cc.ServerName = "exit.test";
  BRINMOR_TRY_ASSIGN(out->Client, platform::tls::ClientContext::New(std::move(cc)));
  return std::shared_ptr<const TunnelTLS>(std::move(out));
}

// A reverse tunnel in one process: the server's end opens streams that begin with a PROXY
// header; the agent's end reads it under the counting listener, as the tunnel listener does,
// and terminates TLS above it when `tls` is set.
struct Tunnel {
  // The end that opens streams; Through opens a new one for each row.
  std::shared_ptr<platform::yamux::Session> PublicSide;
  servers::testing::Served Served;
};

// Builds the agent's listener from the bottom up: yamux streams, the PROXY header, byte counting,
// then optional TLS. The agent is the yamux client and yet accepts the streams, while the yamux
// server opens them, which is what makes the tunnel a reverse one. The tasks group runs the
// serving and must outlive the returned tunnel's use.
asio::awaitable<Result<Tunnel>> StartTunnel(TaskGroup* tasks, std::shared_ptr<Server> server,
                                            std::shared_ptr<const TunnelTLS> tls) {
  BRINMOR_CO_TRY_ASSIGN(auto pair, co_await platform::net::testing::TcpPair());
  BRINMOR_CO_TRY_ASSIGN(auto agent, platform::yamux::Client(pair.first));
  BRINMOR_CO_TRY_ASSIGN(auto public_side, platform::yamux::Server(pair.second));
  pnet::ListenerPtr session(std::move(agent));
  // With kRequire a stream has to start with a PROXY header, which Through writes even when there
  // is no principal to name.
  pnet::ListenerPtr reverse = common::conn::metrics::NewListenerWithLogger(
      pp::NewListener(session, pp::Options{.Policy = pp::Policy::kRequire, .HeaderTimeout = 60 * Second}), Logger());
  // TLS goes on last because the client writes the PROXY header in the clear and starts TLS after
  // it; with the layers swapped, the header would reach the TLS handshake as garbage.
  if (tls) reverse = platform::tls::NewListener(reverse, tls->Server);
  co_return Tunnel{std::shared_ptr<platform::yamux::Session>(std::move(public_side)),
                   servers::testing::ServeOn(*tasks, server, reverse)};
}

// One client session through the tunnel: a stream with a PROXY header naming the principal
// (none when empty), TLS when `tls` is set, the SOCKS bytes, the payload, the client's end, then
// everything it read.
asio::awaitable<Result<std::string>> Through(std::shared_ptr<platform::yamux::Session> session, std::string principal,
                                             Bytes socks, std::string payload, std::shared_ptr<const TunnelTLS> tls) {
  BRINMOR_CO_TRY_ASSIGN(pnet::ConnPtr stream, co_await session->Open(Bounded()));
  pp::Header header;
  header.Version = 2;
  header.Transport = pp::TransportProtocol::kTCP4;
  // These addresses exist only in the header and differ from those of the underlying TCP pair,
  // which is on loopback.
  header.Source = {.Ip = *pnet::IP::Parse("203.0.113.7"), .Port = 4711, .Path = {}};
  header.Destination = {.Ip = *pnet::IP::Parse("198.51.100.1"), .Port = 1080, .Path = {}};
  header.Add(tunnel::model::kTypeForwardService, std::string_view("exit"));
  // With no principal the field is left out altogether, not sent empty.
  if (!principal.empty()) header.Add(tunnel::model::kTypePrincipal, std::string_view(principal));
  BRINMOR_CO_TRY(co_await pp::WriteHeader(stream, header));
  // From here on the stream is the TLS connection, so the SOCKS bytes, the payload and the answer
  // are encrypted while the header already sent was not.
  if (tls) stream = platform::tls::Conn::Client(stream, tls->Client);
  Bytes sent = Cat({socks, Bytes(payload.begin(), payload.end())});
  // Handshake and payload go out in one write, before any answer is read. For a served session the
  // server therefore has to pass on to the destination the bytes that arrive right behind the
  // request.
  BRINMOR_CO_TRY(co_await stream->Write(pnet::Bytes(sent.data(), sent.size())));
  // A refused session is closed by the exit without reading further: over TLS the client's
  // end is a close_notify record, which would be unread bytes, and the stream reset.
  if (!tls || !payload.empty()) BRINMOR_CO_TRY(co_await stream->CloseWrite());
  // Reads until the exit ends the stream, so the result holds the method answer, the reply and any
  // echoed data in one string.
  Result<std::string> answer = co_await ReadAll(stream);
  stream->Close();
  co_return answer;
}

// The records that end a session: one of them each.
const std::vector<std::string> kSessionEnds = {"socks connection failed", "accessLog"};

// Rows are initialised by position, so the field order is part of every table below; a new field
// belongs at the end, with a default.
struct Row {
  std::string Name;
  std::string Principal;
  Bytes Socks;
  int Reply;            // the reply code the client reads; -1 none
  std::string Refusal;  // the error of the "socks request refused" line; empty: no such line
  // Compared with the refusal line or the access log line. Rows that produce neither, such as a
  // failed lookup or dial, leave it empty and it is not checked.
  std::string DstAddr;
  std::string Command = "connect";
  // True just for the row that starts a suspension. A later row refused during that suspension
  // keeps false, since the suspension is logged once.
  bool Suspends = false;
};

// The settings and the rows of one server, made once the echo target listens on its port.
struct Scenario {
  // The type is written with its namespace because the member has the same name and would
  // otherwise change what Config means inside the struct.
  std::shared_ptr<socks5::Config> Config;
  std::vector<Row> Rows;
};
using MakeScenario = std::function<Scenario(int target_port)>;

// Runs the rows in order through one server; each row's log lines are checked before the next.
asio::awaitable<void> RunRowsOver(MakeScenario make, std::shared_ptr<const TunnelTLS> tls) {
  // The rows need the target's port, which is known only after listening on port 0, so the
  // scenario is made by a callback at that point.
  auto ex = co_await asio::this_coro::executor;
  auto target = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  asio::co_spawn(ex, platform::socks5::testing::EchoTarget(*target), asio::detached);
  const Scenario scenario = make(std::stoi(pnet::SplitHostPort((*target)->Address().Address)->Port));
  const std::shared_ptr<Config>& config = scenario.Config;
  const std::vector<Row>& rows = scenario.Rows;
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  Options options;
  options.Resolve = FakeResolve;
  // The clock stands still, so a 24-hour suspension starting at 2026-03-01T10:00:00Z ends at
  // exactly 2026-03-02T10:00:00Z in the expected messages.
  options.Now = [] { return kNow; };
  // One server, served once, handles all the rows: connections counted in one row still weigh on
  // the rows after it.
  auto server = NewServer(config, Logger(writer), options);
  TaskGroup tasks(ex);
  Result<Tunnel> tunnel = co_await StartTunnel(&tasks, server, tls);
  BRINMOR_CO_ASSERT_OK(tunnel);

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.Name);
    // Drops the previous row's lines, so the counts below concern this row alone.
    writer->Clear();
    // A refused client sends nothing after its request: the stream is closed with the reply,
    // and a stream closed with unread bytes is reset.
    const std::string payload = row.Reply == 0 ? "ping" : "";
    Result<std::string> answer = co_await Through(tunnel->PublicSide, row.Principal, row.Socks, payload, tls);
    BRINMOR_CO_ASSERT_OK(answer);
    EXPECT_EQ(ReplyCode(*answer), row.Reply);
    // No acceptable method: the two bytes 0x05 0xFF and nothing else.
    if (row.Reply < 0) {
      EXPECT_EQ(*answer, std::string("\x05\xff", 2));
    }
    // The client can have its whole answer before the exit has logged the end of the session.
    // Without this wait the checks for absent lines could pass too early, and a late line could
    // land in the next row.
    BRINMOR_CO_ASSERT((co_await writer->WaitFor(Bounded(), kSessionEnds)).has_value());
    std::vector<Json> refused = writer->WithMessage("socks request refused");
    if (row.Refusal.empty()) {
      // The streamed part is evaluated only when the check fails, so at(0) is not reached on an
      // empty vector.
      EXPECT_TRUE(refused.empty()) << refused.at(0).dump();
    } else {
      BRINMOR_CO_ASSERT(refused.size() == 1);
      EXPECT_EQ(refused[0]["level"], "warn");
      EXPECT_EQ(refused[0]["error"], row.Refusal);
      EXPECT_EQ(refused[0]["socks_command"], row.Command);
      EXPECT_EQ(refused[0]["dst_addr"], row.DstAddr);
      EXPECT_EQ(refused[0]["component"], "socks5");
      EXPECT_FALSE(refused[0]["src_addr"].get<std::string>().empty());
      if (!row.Principal.empty()) {
        EXPECT_EQ(refused[0]["principal"], row.Principal);
      }
    }
    std::vector<Json> suspended = writer->WithMessage("principal suspended for exceeding connection quota");
    EXPECT_EQ(suspended.size(), row.Suspends ? 1u : 0u);
    if (row.Suspends && !suspended.empty()) {
      EXPECT_EQ(suspended[0]["connections_per_day"], config->Quota.ConnectionsPerDay);
    }
    if (row.Reply == 0) {
      // The first 12 bytes are the 2-byte method answer and a 10-byte reply: 4 leading bytes, an
      // IPv4 address of 4 and a port of 2. What follows is the target's data.
      EXPECT_EQ(answer->substr(12), "echo: ping");
      std::vector<Json> access = writer->WithMessage("accessLog");
      BRINMOR_CO_ASSERT(access.size() == 1);
      EXPECT_EQ(access[0]["level"], "info");
      EXPECT_EQ(access[0]["socks_command"], "connect");
      EXPECT_EQ(access[0]["dst_addr"], row.DstAddr);
      // Only relayed data counts, not the SOCKS exchange: "ping" is 4 bytes out and "echo: ping"
      // is 10 bytes back.
      EXPECT_EQ(access[0]["bytes_to_dst"], 4);
      EXPECT_EQ(access[0]["bytes_from_dst"], 10);
      if (!row.Principal.empty()) {
        EXPECT_EQ(access[0]["principal"], row.Principal);
      }
      EXPECT_TRUE(writer->WithMessage("socks connection failed").empty());
    } else {
      // A session that was refused or could not be dialled never had a destination connection, so
      // it ends with the error line and no access log.
      EXPECT_TRUE(writer->WithMessage("accessLog").empty());
      std::vector<Json> failed = writer->WithMessage("socks connection failed");
      BRINMOR_CO_ASSERT(failed.size() == 1);
      EXPECT_EQ(failed[0]["level"], "error");
    }
  }
  tunnel->Served.Stop();
  // Serve ends only with an error, even when stopped on purpose, so the result checked next must
  // hold no value.
  BRINMOR_CO_ASSERT(co_await tunnel->Served.Serving->Wait(10 * Second));
  EXPECT_FALSE(tunnel->Served.Serving->Result.has_value());
  tunnel->PublicSide->Close();
  (*target)->Close();
}

// A null TLS pointer makes both ends of the tunnel use plain streams.
asio::awaitable<void> RunRows(MakeScenario make) {
  std::shared_ptr<const TunnelTLS> plain;
  co_await RunRowsOver(std::move(make), plain);
}

// Binds a port chosen by the system and releases it again, which gives a number where a dial is
// refused as long as nothing else binds it.
int ClosedPort() {
  asio::io_context io;
  auto l = pnet::Listen(io.get_executor(), "tcp", "127.0.0.1:0");
  int port = std::stoi(pnet::SplitHostPort((*l)->Address().Address)->Port);
  (*l)->Close();
  return port;
}

TEST(Socks5ServerTypeTest, BlockedDestinationsAreRefusedWithReplyTwo) {
  brinmor::testing::RunCoroutine(RunRows([](int) {
    auto config = std::make_shared<Config>();
    config->AllowedPorts = {80, 443};
    config->BlockPrivateDestinations = true;
    std::vector<Row> rows = {
        {"loopback", "acme", Connect4(127, 0, 0, 1, 80), 2,
         "destination not allowed: 127.0.0.1 is not a public address", "127.0.0.1:80"},
        {"metadata address", "acme", Connect4(169, 254, 169, 254, 80), 2,
         "destination not allowed: 169.254.169.254 is not a public address", "169.254.169.254:80"},
        {"port outside allowed-ports", "acme", Connect4(1, 2, 3, 4, 8080), 2,
         "destination not allowed: port 8080 is not in allowed-ports", "1.2.3.4:8080"},
        {"IPv6 unique local", "", Cat({kGreeting, {5, 1, 0, 4, 0xfd, 0}, Bytes(13, 0), {1}, Port(443)}), 2,
         "destination not allowed: fd00::1 is not a public address", "[fd00::1]:443"},
        {"name of a private address", "acme", ConnectName("private.test", 443), 2,
         "destination not allowed: 10.1.2.3 is not a public address", "private.test (10.1.2.3):443"},
        {"name that does not resolve", "acme", ConnectName("nx.test", 443), 4, "", ""},
        {"bind", "acme", ConnectName("private.test", 443, 2), 2,
         "destination not allowed: only connect is supported", "private.test (10.1.2.3):443", "bind"},
        {"udp associate", "acme", Cat({kGreeting, {5, 3, 0, 1, 1, 2, 3, 4}, Port(443)}), 2,
         "destination not allowed: only connect is supported", "1.2.3.4:443", "associate"},
    };
    return Scenario{config, rows};
  }), 30 * Second);
}

// With a limit of 2, the refused port leaves acme at 0, the failed dial makes 1 and "second" makes
// 2. "third" exceeds the limit and starts the suspension; "fourth" meets it and gets the shorter
// message. The globex row in between shows that each principal has its own count. Moving a row
// changes the results.
TEST(Socks5ServerTypeTest, TheQuotaCountsAdmittedConnectionsOfAPrincipal) {
  // The expected messages print the end of the suspension in UTC, whatever zone the machine is set
  // to.
  platform::log::testing::ScopedTimeZone utc("UTC0");
  const int closed = ClosedPort();
  brinmor::testing::RunCoroutine(RunRows([closed](int target) {
    auto config = std::make_shared<Config>();
    // The closed port is allowed as well, so that row passes the rules and fails in the dial, with
    // reply 5.
    config->AllowedPorts = {target, closed};
    config->Quota.ConnectionsPerDay = 2;
    const std::string at = "127.0.0.1:" + std::to_string(target);
    const std::string named = "target.test (127.0.0.1):" + std::to_string(target);
    std::vector<Row> rows = {
        {"no principal", "", Connect4(127, 0, 0, 1, target), 2, "connection has no principal", at},
        {"a refused port is not counted", "acme", Connect4(127, 0, 0, 1, target + 1), 2,
         Sprintf("destination not allowed: port %d is not in allowed-ports", target + 1),
         "127.0.0.1:" + std::to_string(target + 1)},
        {"a failed dial is counted", "acme", Connect4(127, 0, 0, 1, closed), 5, "", ""},
        {"second", "acme", ConnectName("target.test", target), 0, "", named},
        {"another principal", "globex", Connect4(127, 0, 0, 1, target), 0, "", at},
        {"third", "acme", Connect4(127, 0, 0, 1, target), 2,
         "connection quota exceeded: 2 connections in 24h, suspended until 2026-03-02T10:00:00Z", at, "connect",
         true},
        {"fourth", "acme", Connect4(127, 0, 0, 1, target), 2,
         "connection quota exceeded: suspended until 2026-03-02T10:00:00Z", at},
    };
    return Scenario{config, rows};
  }), 30 * Second);
}

// The principal is read from the PROXY layer below the TLS that the tunnel's listener
// terminates: it is counted and logged as on a plain stream.
TEST(Socks5ServerTypeTest, ThePrincipalIsFoundBelowTheTunnelsTLS) {
  platform::log::testing::ScopedTimeZone utc("UTC0");
  Result<std::shared_ptr<const TunnelTLS>> tls = MakeTunnelTLS();
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  brinmor::testing::RunCoroutine(RunRowsOver([](int target) {
    auto config = std::make_shared<Config>();
    // One connection is enough to use up the quota: "first" is admitted and "second" suspends
    // acme. No port list is set, so every port is open.
    config->Quota.ConnectionsPerDay = 1;
    const std::string at = "127.0.0.1:" + std::to_string(target);
    std::vector<Row> rows = {
        {"no principal", "", Connect4(127, 0, 0, 1, target), 2, "connection has no principal", at},
        {"first", "acme", ConnectName("target.test", target), 0, "",
         "target.test (127.0.0.1):" + std::to_string(target)},
        {"second", "acme", Connect4(127, 0, 0, 1, target), 2,
         "connection quota exceeded: 1 connections in 24h, suspended until 2026-03-02T10:00:00Z", at, "connect",
         true},
    };
    return Scenario{config, rows};
  }, *tls), 30 * Second);
}

// The default settings have no port list, no private-address rule and no quota, so loopback is
// served even to a stream without a principal. The last row offers method 2 alone and sends no
// request, as the session ends at the method answer.
TEST(Socks5ServerTypeTest, WithoutSettingsEveryDestinationIsServed) {
  brinmor::testing::RunCoroutine(RunRows([](int target) {
    const std::string at = "127.0.0.1:" + std::to_string(target);
    std::vector<Row> rows = {
        {"no principal", "", Connect4(127, 0, 0, 1, target), 0, "", at},
        {"a principal", "acme", ConnectName("target.test", target), 0, "",
         "target.test (127.0.0.1):" + std::to_string(target)},
        {"only user name and password offered", "acme", {5, 1, 2}, -1, "", ""},
    };
    return Scenario{std::make_shared<Config>(), rows};
  }), 30 * Second);
}

TEST(Socks5ServerTypeTest, TheTunnelConstructorMarksTheTunnelAsTLSAndLogsItsSettings) {
  agent::types::Registry registry;
  ASSERT_TRUE(registry.Register(NewServerType("socks5")));
  agent::types::ReverseConfig config;
  // Has to equal the name given to NewServerType, as the registry finds the type by it.
  config.TunnelType = "socks5";
  config.TunnelConfig = agent::types::ServerTypeSettings{{"allowed-ports", {443}}, {"quota", {{"connections-per-day", 5}}}};
  agent::types::ReverseConfig granted = agent::types::NewReverseConfigWithMetadata(config, {});
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  auto built = brinmor::testing::RunCoroutine(
        registry.GetServer(platform::log::WithLogger(Background(), Logger(writer)), granted));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  // The registry hands back a wrapper; the concrete server inside it is needed to read the decoded
  // settings.
  auto* server = dynamic_cast<Server*>(built->Server->Inner().get());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Settings().AllowedPorts, std::vector<int>{443});
  EXPECT_EQ(server->Settings().Quota.ConnectionsPerDay, 5);
  // Checked after GetServer, because building the server is what marks the tunnel.
  EXPECT_EQ(granted.TrafficProtocol(), "tls");
  auto logged = writer->WithMessage("tunnelServerConfig");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "trace");
  EXPECT_EQ(logged[0]["config"]["allowed_ports"], Json::array({443}));

  // A port must be a number, so "https" fails the decoding and no server is built. The check looks
  // for the prefix only, leaving the decoder's own wording open.
  config.TunnelConfig = agent::types::ServerTypeSettings{{"allowed-ports", {"https"}}};
  auto refused = brinmor::testing::RunCoroutine(registry.GetServer(platform::log::WithLogger(Background(), Logger()),
                                    agent::types::NewReverseConfigWithMetadata(config, {})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("failed to decode socks5 server config"), std::string::npos)
      << refused.error().Message();
}

// curl through the type on a plain loopback listener (no PROXY layer, so no principal).
asio::awaitable<void> CurlThroughTheType(std::map<std::string, std::string>* out) {
  auto ex = co_await asio::this_coro::executor;
  auto target = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  asio::co_spawn(ex, platform::socks5::testing::HttpTarget(*target), asio::detached);
  const std::string port = pnet::SplitHostPort((*target)->Address().Address)->Port;
  auto config = std::make_shared<Config>();
  // Only the target's port is allowed, so port + 1 is refused by the policy whether or not
  // something listens there.
  config->AllowedPorts = {std::stoi(port)};
  // Without options the system resolver is used, which the localhost runs depend on.
  auto server = NewServer(config, Logger());
  TaskGroup tasks(ex);
  auto front = servers::testing::ServeLoopback(tasks, server);
  BRINMOR_CO_ASSERT_OK(front);
  const std::string proxy = front->Addr;
  // With --socks5-hostname curl sends the name and the exit resolves it; with --socks5 curl sends
  // an address. The two forms exercise both address types of the request.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"by name", Sprintf("--socks5-hostname %s http://localhost:%s/exit", proxy, port)},
      {"by address", Sprintf("--socks5 %s http://127.0.0.1:%s/exit", proxy, port)},
      {"outside allowed-ports", Sprintf("--socks5-hostname %s http://localhost:%d/exit", proxy, std::stoi(port) + 1)},
  };
  for (const auto& [name, args] : runs) {
    // Errors are merged into the output and curl's exit status is appended as text, so one string
    // holds all there is to check. The limits nest, 8 seconds in curl, 10 in timeout and 15
    // outside, so the innermost reports first. The command runs off the loop because server and
    // target need that loop to answer it.
    std::string command = "timeout 10 curl -sS --max-time 8 " + args + " 2>&1; echo \" exit=$?\"";
    (*out)[name] = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
  }
  // Closing the listener makes accepting fail, which ends Serve; the wait then lets it finish
  // before the target goes away.
  front->Listener->Close();
  (void)co_await front->Serving->Wait(10 * Second);
  (*target)->Close();
}

TEST(Socks5ServerTypeTest, CurlReachesALoopbackWebServerThroughTheExit) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) BRINMOR_PEER_MISSING() << "no curl command";
  std::map<std::string, std::string> out;
  brinmor::testing::RunCoroutine(CurlThroughTheType(&out), 60 * Second);
  EXPECT_EQ(out["by name"], "you asked for /exit\n exit=0\n");
  EXPECT_EQ(out["by address"], "you asked for /exit\n exit=0\n");
  // curl names the reply code it got: 2, connection not allowed by ruleset.
  EXPECT_NE(out["outside allowed-ports"].find("(2)"), std::string::npos) << out["outside allowed-ports"];
  // 97 is curl's exit code for a failed proxy handshake, which tells a refusal by the exit from an
  // error of the web server.
  EXPECT_NE(out["outside allowed-ports"].find("exit=97"), std::string::npos) << out["outside allowed-ports"];
}

// Wraps one end of a pipe as the destination connection, while the other end plays the
// destination. Writes through the wrapper count as bytes_to_dst and reads from it as
// bytes_from_dst: "12345" gives 5 and "ab" gives 2.
BRINMOR_CO_TEST(Socks5ServerTypeTest, TheAccessLogIsWrittenOnceWithTheCounts) {
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = pnet::Pipe(ex);
  auto writer = std::make_shared<platform::log::testing::CaptureWriter>();
  platform::socks5::Request request;
  request.Command = platform::socks5::kCommandConnect;
  request.Client = {"tcp", "203.0.113.7:4711"};
  request.Name = "target.test";
  request.Address = pnet::IP::V4(127, 0, 0, 1);
  request.Port = 8080;
  auto conn = internal::NewAccessLogConn(near, Logger(writer), request);
  // Both writes are awaited before anything reads, so this relies on the pipe buffering them.
  BRINMOR_CO_ASSERT((co_await WriteText(conn, "12345")).has_value());
  BRINMOR_CO_ASSERT((co_await WriteText(far, "ab")).has_value());
  uint8_t buf[16];
  Result<size_t> n = co_await conn->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  conn->Close();
  // The second close must add no line; the size check below would find 2 otherwise.
  conn->Close();
  auto logged = writer->WithMessage("accessLog");
  BRINMOR_CO_ASSERT(logged.size() == 1);
  EXPECT_EQ(logged[0]["level"], "info");
  EXPECT_EQ(logged[0]["socks_command"], "connect");
  EXPECT_EQ(logged[0]["src_addr"], "203.0.113.7:4711");
  // A request by name shows the name with the resolved address in parentheses; one by address
  // shows the address and port alone.
  EXPECT_EQ(logged[0]["dst_addr"], "target.test (127.0.0.1):8080");
  EXPECT_EQ(logged[0]["bytes_to_dst"], 5);
  EXPECT_EQ(logged[0]["bytes_from_dst"], 2);
}

BRINMOR_CO_TEST(Socks5ServerTypeTest, TheDialChecksTheAddressItConnectsTo) {
  auto ex = co_await asio::this_coro::executor;
  auto target = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(target);
  const std::string address = (*target)->Address().Address;
  const int port = std::stoi(pnet::SplitHostPort(address)->Port);
  platform::socks5::Request request;
  request.Command = platform::socks5::kCommandConnect;
  request.Address = pnet::IP::V4(127, 0, 0, 1);
  request.Port = static_cast<uint16_t>(port);

  // An empty port list with the private-address rule on, so the loopback address is the one thing
  // to object to.
  internal::DestinationPolicy blocked{{}, true};
  Result<pnet::ConnPtr> refused = co_await internal::DialDestination(Background(), blocked, Logger(), "tcp", address, request);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "failed to dial tcp " + address + ": destination not allowed: 127.0.0.1 is not a public address");
  // The dial prefix added to the message must not hide the kind of error underneath.
  EXPECT_TRUE(refused.error().Is(ErrDestinationNotAllowed));
  // A refusal at the dial reaches the client as host unreachable, unlike one by the stream's
  // rules, which is reply 2.
  EXPECT_EQ(platform::socks5::DialErrorReply(refused.error()), platform::socks5::kReplyHostUnreachable);

  // Here the private-address rule is off and only the neighbouring port is allowed, so the port
  // alone causes the refusal.
  internal::DestinationPolicy other_port{{port + 1}, false};
  Result<pnet::ConnPtr> port_refused =
      co_await internal::DialDestination(Background(), other_port, Logger(), "tcp", address, request);
  EXPECT_FALSE(port_refused.has_value());

  internal::DestinationPolicy open{};
  Result<pnet::ConnPtr> dialled = co_await internal::DialDestination(Background(), open, Logger(), "tcp", address, request);
  BRINMOR_CO_ASSERT_OK(dialled);
  // The caller gets the logging wrapper, not the bare connection, so closing it writes the access
  // log.
  EXPECT_NE(std::dynamic_pointer_cast<internal::AccessLogConn>(*dialled), nullptr);
  // Only the allowed dial reached the target: the first connection it accepts is that one.
  Result<pnet::ConnPtr> accepted = co_await (*target)->Accept();
  BRINMOR_CO_ASSERT_OK(accepted);
  // The two ends of one TCP connection see the same address. Had a refused dial connected, it
  // would be first in the accept queue with a different source port.
  EXPECT_EQ((*accepted)->RemoteAddr().Address, (*dialled)->LocalAddr().Address);
  (*accepted)->Close();
  (*dialled)->Close();
  (*target)->Close();
}

}  // namespace
}  // namespace brinmor::servers::socks5
