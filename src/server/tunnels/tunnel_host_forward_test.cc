// Forward tunnels served end to end in process: one agent's tunnel client opens a forward tunnel
// and streams on it; the host's matcher finds a target (another agent's reverse tunnel by search,
// or a static address) and the bytes reach that agent's local TLS service.

#include <gtest/gtest.h>

#include "agent/types/config.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/http/url.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "platform/record/json.h"
#include "server/tunnels/forward_target_searcher.h"
#include "server/tunnels/forward_testing.h"
#include "server/tunnels/tunnel_host.h"
#include "server/tunnels/tunnel_host_testing.h"
#include "tunnel/client/client.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the tunnel host and forward fixtures
using brinmor::testing::RunCoroutine;

using Hand = std::function<void(platform::net::ConnPtr)>;

// Reads one upgrade request, answers 101 and hands the connection over, as the tunnel endpoint
// does; serves every agent that arrives.
asio::awaitable<void> UpgradeEndpoint(platform::net::ListenerPtr control, Hand hand) {
  // Agents are taken one at a time: the next Accept waits until this one's answer is written and
  // its connection handed over. So hand runs in arrival order, which a test can rely on to tell
  // the first agent from the second. Closing the control listener makes Accept fail and ends the
  // loop.
  for (;;) {
    auto accepted = co_await control->Accept();
    if (!accepted) co_return;
    platform::net::ConnPtr conn = *accepted;
    bool answered = co_await AnswerUpgrade(conn);
    if (answered) hand(conn);
  }
}

// What the reverse agent's service saw of one stream.
struct Served {
  std::string Remote;  // the source of the stream's PROXY header
  std::string Line;
};

// The reverse agent's local service: TLS, answering each line with "echo: " and the line.
asio::awaitable<void> TLSEcho(tunnel::client::ListenerPtr ln, std::shared_ptr<const platform::tls::ServerContext> config,
                              std::shared_ptr<std::vector<Served>> served, std::shared_ptr<Event> one) {
  // Streams are served one after another. A stream whose handshake fails still gets a Served
  // entry, with an empty Line, so a test sees it in the count.
  for (;;) {
    auto raw = co_await ln->Accept();
    if (!raw) co_return;
    Served s;
    s.Remote = (*raw)->RemoteAddr().Address;
    auto conn = platform::tls::Conn::Server(*raw, config);
    // The ten seconds bound the handshake alone; the reads and writes below have no limit of their
    // own and rely on the test's.
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Status shook = co_await conn->Handshake(ctx);
    cancel();
    uint8_t buf[256];
    // A line may arrive in several reads, so the whole of Line is searched for the newline after
    // each one. A failed read ends the loop and leaves whatever part had come.
    while (shook && s.Line.find('\n') == std::string::npos) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      s.Line.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (shook) {
      Status st = co_await conn->Write(platform::net::AsBytes("echo: " + s.Line));
      // Ending the write side tells the reader that the answer is complete; ForwardLine reads
      // until the end of the stream and not until a newline.
      if (st) st = co_await conn->CloseWrite();
    }
    conn->Close();
    // The entry is stored before the event is set, so whoever wakes on the event finds it there.
    // It is also stored after the answer went out, so having the answer does not yet mean the
    // entry exists.
    served->push_back(std::move(s));
    one->Set();
  }
}

asio::awaitable<Result<std::shared_ptr<tunnel::client::Client>>> NewClient(const platform::net::ListenerPtr& control,
                                                                       std::string service) {
  tunnel::client::ClientConfig config;
  config.EndpointURL = *platform::http::URL::Parse("http://" + control->Address().Address + "/brinmor/" + service);
  config.Proxy = nullptr;
  auto client = co_await tunnel::client::Client::New(Background(), config);
  co_return client;
}

// Each call makes a new object, so two tunnels do not share one info. The direction has to agree
// with the one MakeForwardHost gives its host.
std::shared_ptr<ForwardTunnelInfo> ForwardInfo() {
  auto info = std::make_shared<ForwardTunnelInfo>();
  info->RequestID = "req-fwd";
  info->Type = "tcp";
  info->Principal = "bob";
  info->ConnectionID = "conn-fwd";
  info->ServiceType = tunnel::model::kServiceTypeTLS;
  info->DirectionType = tunnel::model::kDirectionForward;
  info->VisibilityType = tunnel::model::kVisibilityPublic;
  return info;
}

// The forward service's host, searching the given searcher, with its config section.
asio::awaitable<bool> MakeForwardHost(Fixture& f, std::string config_json, std::shared_ptr<ForwardTargetSearcher> searcher,
                                      std::shared_ptr<ConnectionMetrics> metrics) {
  auto ex = co_await asio::this_coro::executor;
  TunnelHostConfig c = f.Config(ex);
  c.DirectionType = tunnel::model::kDirectionForward;
  c.RouteFactory = nullptr;
  c.Metrics = metrics;
  auto parsed = platform::record::ParseJson(config_json);
  // Settings that are not valid JSON fail the test here with the parser's message, and false lets
  // the caller's assertion stop it before a host is used.
  if (!parsed) {
    ADD_FAILURE() << parsed.error().Message();
    co_return false;
  }
  c.Config = std::make_shared<const nlohmann::ordered_json>(std::move(*parsed));
  TunnelHostOptions o = f.Options();
  // Ten milliseconds is well below the 50ms named in the refusal that NoTargetRefusal expects.
  o.ForwardTargetInterval = 10 * Millisecond;
  auto made = NewTunnelHost(f.Ctx, f.Publisher, std::move(searcher), std::move(c), std::move(o));
  if (!made) {
    ADD_FAILURE() << made.error().Message();
    co_return false;
  }
  // The fixture gets the host before Start is tried, so it holds the host even when starting fails
  // and false is returned.
  f.Host = *made;
  Status started = f.Host->Start();
  co_return started.has_value();
}

// One stream over a new forward tunnel: a line out, everything back.
asio::awaitable<std::string> ForwardLine(const platform::net::ListenerPtr& control, std::string service) {
  // A step that fails returns its name and error as the answer, such as "tunnel: ..." from
  // CreateForwardTunnel. The caller's comparison of the answer then prints which step went wrong.
  auto client = co_await NewClient(control, std::move(service));
  if (!client) co_return "client: " + client.error().Message();
  auto config = std::make_shared<agent::types::ForwardConfig>();
  config->TunnelName = "fwd";
  config->TunnelType = "tcp";
  auto tunnel = co_await (*client)->CreateForwardTunnel(Background(), config);
  if (!tunnel) co_return "tunnel: " + tunnel.error().Message();
  auto stream = co_await (*tunnel)->Open(Background());
  if (!stream) co_return "stream: " + stream.error().Message();
  // The write is expected to succeed even when the host finds no target: the refusal comes later
  // and shows as an empty answer, not as an error from Open or Write.
  Status wrote = co_await (*stream)->Write(platform::net::AsBytes("hello forward\n"));
  EXPECT_TRUE(wrote.has_value());
  // This returns once the far side has ended the stream. Closing the tunnel afterwards is what
  // leads the host to announce it disconnected, which both tests wait for.
  std::string answer = co_await ReadAll(*stream);
  (*stream)->Close();
  (void)(*tunnel)->Close();
  co_return answer;
}

BRINMOR_CO_TEST_LIMIT(TunnelHostForwardTest, StreamsReachAnotherAgentsServiceFoundBySearch, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  // One certificate serves both passes: the echo service presents it and the forward host's
  // settings name its CA file. It is made outside the loop as nothing in it depends on the PROXY
  // setting.
  auto cert = TargetCertificate::Make("app.example.test", "forward-host-ca.pem");
  BRINMOR_CO_ASSERT(cert.has_value());
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "the target's listener reads PROXY headers" : "no PROXY header asked for");
    // The reverse service and its agent.
    Fixture reverse;
    TunnelHostConfig rc = reverse.Config(ex);
    rc.RouteFactory = nullptr;
    rc.EnableProxyProtocol = proxy;
    rc.Metrics = nullptr;
    // The last argument, false, leaves starting to the test, so that the route manager can be
    // configured before Start.
    BRINMOR_CO_ASSERT(co_await reverse.Make(std::move(rc), reverse.Options(), false));
    reverse.Host->ConfigureReverseRouteManager();
    BRINMOR_CO_ASSERT_OK(reverse.Host->Start());

    // The forward service, finding targets by tag and service type among the server's hosts.
    Fixture forward;
    auto metrics = std::make_shared<ConnectionMetrics>("forward/tls");
    auto searcher = NewLocalForwardTargetSearcher(platform::log::Logger());
    // The reverse host is known to the searcher before the forward host is made. Its tunnel
    // matches later because the info handed over below carries the tag "fwd", which the settings
    // ask for.
    searcher->AddTunnelHost(reverse.Host);
    std::string settings = Sprintf(
        R"({"tags": ["fwd"], "target-service-type": "tls", "tls": {"root-ca-file": %q}})", cert->CaFile);
    BRINMOR_CO_ASSERT(co_await MakeForwardHost(forward, settings, searcher, metrics));
    // The forward host takes the searcher when it is made, so it can itself be added only now.
    searcher->AddTunnelHost(forward.Host);

    auto control = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(control);
    TunnelHostPtr reverse_host = reverse.Host, forward_host = forward.Host;
    Context reverse_ctx = reverse.Ctx;
    auto forward_agent = std::make_shared<std::string>();
    // Both agents come through one listener and are told apart by order: the count is 0 for the
    // reverse agent, and from 1 on a connection becomes a forward tunnel. The count sits behind a
    // shared pointer so that copies of the function share it. Opening the forward client before
    // the reverse tunnel stands would swap the two.
    Hand hand = [reverse_host, forward_host, reverse_ctx, forward_agent,
                 calls = std::make_shared<int>(0)](platform::net::ConnPtr conn) {
      if ((*calls)++ == 0) {
        auto info = Info("alice");
        info->ConnectionID = "conn-e2e";
        info->Tags = {"fwd", "web"};
        EXPECT_TRUE(reverse_host->CreateReverseTunnel(reverse_ctx, conn, info).has_value());
      } else {
        *forward_agent = conn->RemoteAddr().Address;
        EXPECT_TRUE(forward_host->CreateForwardTunnel(Background(), conn, ForwardInfo()).has_value());
      }
    };
    TaskGroup tasks(ex);
    tasks.Spawn(UpgradeEndpoint(*control, hand));

    auto client = co_await NewClient(*control, "tls");
    BRINMOR_CO_ASSERT_OK(client);
    auto ln = co_await (*client)->CreateReverseTunnel(Background(), TcpReverse("app"));
    BRINMOR_CO_ASSERT_OK(ln);
    auto served = std::make_shared<std::vector<Served>>();
    auto one = std::make_shared<Event>();
    tasks.Spawn(TLSEcho(*ln, cert->Server, served, one));
    // The forward stream must not be opened before the reverse tunnel's endpoint is registered, or
    // there might be no route to it yet.
    BRINMOR_CO_ASSERT(co_await reverse.Publisher->WaitFor(tunnel::model::kEndpointRegistered, 1));

    std::string answer = co_await ForwardLine(*control, "tls");
    EXPECT_EQ(answer, "echo: hello forward\n");
    // The answer reaches the client before TLSEcho stores what it saw, so the event is awaited
    // before the entries are read.
    Status got = co_await one->Wait(Background());
    BRINMOR_CO_ASSERT(got.has_value());
    BRINMOR_CO_ASSERT(served->size() == 1u);
    EXPECT_EQ(served->at(0).Line, "hello forward\n");
    // With a PROXY header asked for, the target learns the forwarding agent's address; otherwise
    // the stream comes from the server's own connection to its traffic listener.
    EXPECT_FALSE(forward_agent->empty());
    if (proxy) EXPECT_EQ(served->at(0).Remote, *forward_agent);
    else EXPECT_NE(served->at(0).Remote, *forward_agent);
    EXPECT_EQ(metrics->Opened.load(), 1);
    EXPECT_EQ(metrics->ConnectionErrors.load(), 0);

    // The forward agent went away: its tunnel is announced gone and cleaned up.
    BRINMOR_CO_ASSERT(co_await forward.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 1));
    BRINMOR_CO_ASSERT(co_await forward.Drained());
    EXPECT_EQ(forward.Host->TunnelCount(), 0);

    (void)(*ln)->Shutdown();
    (*control)->Close();
    co_await forward.Finish();
    co_await reverse.Finish();
    // Both spawned loops can end by now: the tunnel listener's shutdown ends TLSEcho and the
    // closed control listener ends UpgradeEndpoint. A loop that still hung would show here after
    // five seconds.
    bool ended = co_await tasks.Stop(5 * Second);
    EXPECT_TRUE(ended);
  }
}

struct TargetCase {
  std::string name, settings, answer;
  int ConnectionErrors;
};

// The two cases differ in how a target is named. The static address is dialled with no tunnel
// involved; the tag "nobody" matches nothing, as the searcher holds just the forward host, which
// has no tunnel with that tag. That one costs one connection error and gives an empty answer.
std::vector<TargetCase> TargetCases(const std::string& address, const std::string& ca_file) {
  return {
      {"static target address",
       Sprintf(R"({"static-target-address": %q, "tls": {"root-ca-file": %q}})", address, ca_file),
       "echo: hello forward\n", 0},
      {"no target tunnel", Sprintf(R"({"tags": ["nobody"], "tls": {"root-ca-file": %q}})", ca_file), "", 1},
  };
}

// The text is compared exactly, including the two spaces between "for" and "in". The single entry
// also demands that the refusal is logged once and not once per search.
std::vector<std::string> NoTargetRefusal() { return {"no forward targets found for  in 50ms"}; }

BRINMOR_CO_TEST_LIMIT(TunnelHostForwardTest, StaticTargetOrNoTargetAtAll, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto cert = TargetCertificate::Make("target.example.test", "forward-static-ca.pem");
  BRINMOR_CO_ASSERT(cert.has_value());
  // One target server is shared by both cases, so its connections can be counted after the loop.
  TargetServer target(ex, cert->Server, false);
  BRINMOR_CO_ASSERT(target.Start());

  const std::vector<TargetCase> cases = TargetCases(target.Address(), cert->CaFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture forward;
    auto records = std::make_shared<platform::log::testing::CaptureWriter>();
    // The capturing logger goes into the context before the host is made, because MakeForwardHost
    // hands that context to the host.
    forward.Ctx = platform::log::WithLogger(forward.Ctx, platform::log::Logger(records));
    auto metrics = std::make_shared<ConnectionMetrics>("forward/tls");
    auto searcher = NewLocalForwardTargetSearcher(platform::log::Logger());
    BRINMOR_CO_ASSERT(co_await MakeForwardHost(forward, c.settings, searcher, metrics));
    searcher->AddTunnelHost(forward.Host);
    auto control = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
    BRINMOR_CO_ASSERT_OK(control);
    TunnelHostPtr host = forward.Host;
    TaskGroup tasks(ex);
    tasks.Spawn(UpgradeEndpoint(*control, [host](platform::net::ConnPtr conn) {
      EXPECT_TRUE(host->CreateForwardTunnel(Background(), conn, ForwardInfo()).has_value());
    }));
    std::string answer = co_await ForwardLine(*control, "tls");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(metrics->ConnectionErrors.load(), c.ConnectionErrors);
    // The records are read only after the disconnect and the drain, when the host has finished
    // with the tunnel and has nothing more to log about it.
    BRINMOR_CO_ASSERT(co_await forward.Publisher->WaitFor(tunnel::model::kTunnelDisconnected, 1));
    BRINMOR_CO_ASSERT(co_await forward.Drained());
    std::vector<std::string> refused;
    for (auto& r : records->TextRecords())
      if (r["message"] == "error finding forward target") refused.push_back(r["error"]);
    if (c.ConnectionErrors == 0) {
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_EQ(refused, NoTargetRefusal());
    }
    (*control)->Close();
    co_await forward.Finish();
    bool ended = co_await tasks.Stop(5 * Second);
    EXPECT_TRUE(ended);
  }
  auto seen = target.Connections();
  // Two cases ran but one connection is expected: the case without a target must not have reached
  // this server.
  BRINMOR_CO_ASSERT(seen.size() == 1u);
  // The static target's host is the TLS server name; an IP address sends none.
  EXPECT_EQ(seen[0].ServerName, "");
  EXPECT_EQ(seen[0].Line, "hello forward\n");
  EXPECT_FALSE(seen[0].Header.has_value());
  co_await target.Stop();
}

}  // namespace
}  // namespace brinmor::server::tunnels
