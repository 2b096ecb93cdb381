// The tunnel manager against the real tunnel server, in this process: a tcp tunnel to a loopback
// TLS service, public TLS through the server's name route, the PROXY header the tunnel asks for,
// and a present but empty network ACL that refuses every public client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/tunnels/adapter.h"
#include "agent/tunnels/manager.h"
#include "agent/tunnels/manager_testing.h"
#include "auth/oidc/testing/tokens.h"
#include "common/cli/version.h"
#include "common/config/decode.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/log/testing/scoped_log_state.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/testing/free_port.h"
#include "platform/prometheus/registry.h"
#include "platform/record/yaml.h"
#include "platform/tls/config.h"
#include "platform/tls/conn.h"
#include "platform/tls/self_signed.h"
#include "platform/tls/testing/echo.h"
#include "server/application.h"
#include "server/config.h"
#include "servers/tcp/server.h"

namespace brinmor::agent::tunnels {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;
namespace ptls = platform::tls;
using brinmor::testing::RunCoroutine;
using tunnel::model::State;

// The server's validator and the test's token signer both take this key, so every token signed
// here is checked against the same value.
constexpr const char* kSecret = "agent-tunnel-test-shared-secret-0123456789";

int FreePort() { return platform::net::testing::FreeLoopbackPort(); }

// Hands out one fixed token for every request, whatever the context, so several lifecycles can
// share a single instance.
class StaticTokens final : public auth::TokenSource {
 public:
  explicit StaticTokens(std::string token) : token_(std::move(token)) {}
  asio::awaitable<Result<auth::Token>> Token(Context) override {
    auth::Token t;
    t.AccessToken = auth::Secret(token_);
    t.TokenType = "Bearer";
    co_return t;
  }

 private:
  std::string token_;
};

// The arguments fill the placeholders in the order of the text: control, management, secret,
// traffic. The issuer and the audience must stay equal to the claims Token() signs, or the agent's
// requests no longer match the validator.
server::Config ServerConfig(int control, int mgmt, int traffic) {
  std::string yaml = Sprintf(
      "control:\n  listen-address: 127.0.0.1:%d\n"
      "management:\n  listen-address: 127.0.0.1:%d\n"
      "brinmor:\n"
      "  defaults:\n"
      "    default-domain: tunnels.example.test\n"
      "    authorisation:\n      default-allow-all: true\n"
      "    jwt-validators:\n"
      "      - issuer: https://issuer.example.test\n"
      "        hmac_secret: %s\n"
      "        allow_insecure_hmac: true\n"
      "        audiences: [brinmor]\n"
      "  services:\n"
      "    - service-type: tls\n"
      "      listen-address: 127.0.0.1:%d\n",
      control, mgmt, std::string(kSecret), traffic);
  auto parsed = platform::record::ParseYaml(yaml);
  EXPECT_TRUE(parsed.has_value());
  server::Config cfg;
  Status decoded = common::config::Decode(*parsed, &cfg);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return cfg;
}

std::string Token() {
  return auth::oidc::testing::SignHS256(
      kSecret, {{"iss", "https://issuer.example.test"}, {"aud", "brinmor"}, {"sub", "alice"}});
}

// What the local service saw of one connection.
struct Seen {
  // Guards Sources: connection tasks append to it while the test body reads it.
  std::mutex Mu;
  std::vector<std::string> Sources;  // "ip:port" of each PROXY header

  // Takes Mu itself, so a caller that already holds Mu must not call it; std::mutex is not
  // recursive.
  size_t Count() {
    std::lock_guard lock(Mu);
    return Sources.size();
  }
};

// Reads exactly buf.size() bytes.
asio::awaitable<Status> ReadFull(pnet::ConnPtr conn, std::span<uint8_t> buf) {
  // A read may bring fewer bytes than asked for, so each round continues at offset got. For an
  // 8-byte buffer filled by reads of 3 and 5, the second starts at offset 3. An empty buffer
  // returns Ok without reading.
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await conn->Read(buf.subspan(got));
    if (!n.has_value()) co_return n.error();
    got += *n;
  }
  co_return Ok();
}

// A PROXY version 2 header over TCP/IPv4; its source as "ip:port".
asio::awaitable<Result<std::string>> ReadProxyV2(pnet::ConnPtr conn) {
  // The fixed part is 16 bytes: 12 of signature, one for version and command, one for family and
  // protocol, two for the length of what follows. Reading exactly this much leaves the rest of the
  // stream in place.
  std::array<uint8_t, 16> head{};
  BRINMOR_CO_TRY(co_await ReadFull(conn, head));
  static constexpr uint8_t kSig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  if (!std::equal(std::begin(kSig), std::end(kSig), head.begin())) co_return Error("no PROXY v2 signature");
  // 0x21 is version 2 with the PROXY command and 0x11 is TCP over IPv4. Any other pair would have
  // a different address block, or none, so the offsets used below would not hold.
  if (head[12] != 0x21 || head[13] != 0x11) co_return Errorf("not PROXY TCP4: %d %d", int(head[12]), int(head[13]));
  // The length is big-endian: the bytes 0x00 0x0C give 12, the size of an IPv4 address block
  // without extensions.
  size_t len = (size_t(head[14]) << 8) | head[15];
  std::vector<uint8_t> rest(len);
  // The whole announced length is consumed, even past the 12 address bytes, because TLS begins on
  // the byte after it. Extensions left unread would reach the handshake as garbage.
  BRINMOR_CO_TRY(co_await ReadFull(conn, rest));
  // Two 4-byte addresses and two 2-byte ports need 12 bytes; the check comes before anything in
  // rest is indexed, and it also catches a length of zero.
  if (len < 12) co_return Error("short PROXY addresses");
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, rest.data(), ip, sizeof ip);
  // The source address fills bytes 0 to 3, the destination address 4 to 7, and the source port 8
  // and 9, high byte first: 0x1F 0x90 gives 8080.
  int port = (int(rest[8]) << 8) | rest[9];
  co_return Sprintf("%s:%d", std::string(ip), port);
}

// The local service: a PROXY v2 header, then TLS; answers one line with "echo: " and the line.
asio::awaitable<void> ServeOne(pnet::ConnPtr raw, std::shared_ptr<const ptls::ServerContext> tls,
                               std::shared_ptr<Seen> seen) {
  auto source = co_await ReadProxyV2(raw);
  if (!source.has_value()) {
    // This runs in a spawned task with no caller to return an error to, so a bad header is
    // recorded as a test failure and the connection is closed here.
    ADD_FAILURE() << source.error().Message();
    raw->Close();
    co_return;
  }
  {
    // The lock's scope ends before the co_await below, so the mutex is not held while the
    // coroutine is suspended. The source is stored before TLS starts, so a connection counts as
    // seen even if its handshake then fails.
    std::lock_guard lock(seen->Mu);
    seen->Sources.push_back(*source);
  }
  co_await ptls::testing::EchoLine(raw, tls);
}

// Accepts until Accept fails, which is how closing the listener in Teardown ends this task. Each
// connection gets its own task in conns, so a slow client does not hold up the next one.
asio::awaitable<void> LocalService(pnet::ListenerPtr ln, std::shared_ptr<const ptls::ServerContext> tls,
                                   std::shared_ptr<Seen> seen, std::shared_ptr<TaskGroup> conns) {
  for (;;) {
    auto raw = co_await ln->Accept();
    if (!raw) co_return;
    conns->Spawn(ServeOne(*raw, tls, seen));
  }
}

// One public TLS exchange through the traffic listener: the answer, or empty when the
// connection was refused or closed.
asio::awaitable<std::string> PublicLine(int traffic, std::string server_name) {
  // The five seconds bound the dial and the handshake, which take ctx; the write and the reads
  // after them are called without it.
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  auto raw = co_await pnet::Dial(ctx, "tcp", Sprintf("127.0.0.1:%d", traffic));
  if (!raw.has_value()) co_return "";
  ptls::ClientConfig cc;
  cc.ServerName = server_name;
  // The local service presents a self-signed certificate for "local", while the name asked for is
  // the tunnel's endpoint, so verification could not succeed. The name still matters: the server
  // routes by it.
  cc.InsecureSkipVerify = true;
  auto client_ctx = ptls::ClientContext::New(cc);
  if (!client_ctx.has_value()) co_return "";
  auto conn = ptls::Conn::Client(*raw, *client_ctx, server_name);
  Status shook = co_await conn->Handshake(ctx);
  if (!shook.has_value()) co_return "";
  // The newline completes the one line the local service answers. The temporary string lives until
  // the whole co_await expression has finished, so the bytes stay valid during the write.
  Status wrote = co_await conn->Write(pnet::AsBytes(std::string("hello tunnel\n")));
  std::string out;
  uint8_t buf[256];
  // Collects the answer in pieces until the other side closes or a read fails. After a failed
  // write the loop does not run and the result is empty, the same as for a refused connection.
  while (wrote.has_value()) {
    auto n = co_await conn->Read(buf);
    if (!n.has_value() || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  conn->Close();
  cancel();
  co_return out;
}

// Asks until an answer comes (the route is registered just after the tunnel connects).
asio::awaitable<std::string> PublicLineEventually(int traffic, std::string server_name) {
  // At most 50 tries with 100 ms after each failed one, so about 5 s of pauses plus the time of
  // the tries themselves. If none succeeds, the caller gets an empty string and its own
  // expectation fails.
  for (int i = 0; i < 50; ++i) {
    std::string got = co_await PublicLine(traffic, server_name);
    if (!got.empty()) co_return got;
    Status slept = co_await Sleep(Background(), 100 * Millisecond);
    (void)slept;
  }
  co_return "";
}

// What the helpers share for one test. The test body owns it and passes its address to coroutines,
// so it has to outlive every one of them.
struct Fixture {
  // Chosen once per fixture, so a restarted server listens on the same ports and the endpoint URL
  // already given to a tunnel stays valid.
  int Control = FreePort(), mgmt = FreePort(), traffic = FreePort();
  std::shared_ptr<TaskGroup> Tasks;
  // Kept apart from Tasks so that the server can be stopped and started again while the local
  // service goes on accepting.
  std::shared_ptr<TaskGroup> ServerTasks;
  CancelFunc StopServer;
  // The member has the same name as its type and hides it inside the class, so the type is reached
  // as "struct Seen".
  std::shared_ptr<struct Seen> Seen = std::make_shared<struct Seen>();
  std::shared_ptr<TaskGroup> Conns;
  pnet::ListenerPtr Local;
};

// Takes the application by value: the coroutine's copy of the pointer keeps it alive for as long
// as Run is suspended. Run is expected to end without an error once ctx is cancelled.
asio::awaitable<void> RunServer(std::shared_ptr<server::Application> app, Context ctx) {
  Status ran = co_await app->Run(ctx);
  EXPECT_TRUE(ran.has_value()) << ran.error().Message();
}

// Builds and starts the server on the fixture's ports; false when it failed.
asio::awaitable<bool> StartServer(Fixture* f) {
  auto ex = co_await asio::this_coro::executor;
  // Each start gets a new group, since StopServer drops the old one after waiting for it.
  f->ServerTasks = std::make_shared<TaskGroup>(ex);
  server::Config cfg = ServerConfig(f->Control, f->mgmt, f->traffic);
  common::cli::BuildInfo info;
  // The server logs nothing here: its lines would bury the test's.
  Context quiet = platform::log::WithLogger(Background(), platform::log::Logger());
  // Starts as an error so that it can be declared outside the block below and outlive the log
  // state restored at the block's end.
  Result<std::shared_ptr<server::Application>> app = Error("not built");
  {
    // The server sets the process's time format for its own log; the agent's records, in this
    // test and the ones after it, keep theirs.
    platform::log::testing::ScopedLogState log_state;
    app = co_await server::Build(quiet, std::move(cfg), std::move(info));
  }
  if (!app.has_value()) {
    ADD_FAILURE() << app.error().Message();
    co_return false;
  }
  // Derived from quiet, so the running server keeps the silent logger too. The cancel function
  // goes into the fixture because StopServer needs it to end Run.
  auto [server_ctx, stop] = WithCancel(quiet);
  f->StopServer = stop;
  f->ServerTasks->Spawn(RunServer(*app, server_ctx));
  // The control listener accepts once the server runs.
  for (int i = 0; i < 100; ++i) {
    // Up to 100 probes with 50 ms between them, about 5 s of pauses, and each dial may itself take
    // up to a second. Without this wait a test could start its tunnel before the server accepts.
    auto probe = co_await pnet::Dial(Background(), "tcp", Sprintf("127.0.0.1:%d", f->Control), Second);
    if (probe.has_value()) {
      (*probe)->Close();
      co_return true;
    }
    Status slept = co_await Sleep(Background(), 50 * Millisecond);
    (void)slept;
  }
  ADD_FAILURE() << "the server's control listener never accepted";
  co_return false;
}

// Stops the server and waits for its run to end.
asio::awaitable<void> StopServer(Fixture* f) {
  // Both checks let this run on a fixture whose server was never built. Waiting for Run to end
  // before returning keeps the old server from overlapping with a new one on the same ports.
  if (f->StopServer) f->StopServer();
  if (f->ServerTasks) {
    bool ended = co_await f->ServerTasks->Wait(20 * Second);
    EXPECT_TRUE(ended);
  }
  f->ServerTasks.reset();
}

// Builds and starts the server and the local service; false when something failed.
asio::awaitable<bool> Setup(Fixture* f) {
  auto ex = co_await asio::this_coro::executor;
  f->Tasks = std::make_shared<TaskGroup>(ex);
  f->Conns = std::make_shared<TaskGroup>(ex);
  bool started = co_await StartServer(f);
  if (!started) co_return false;

  ptls::SelfSignedOptions o;
  o.Subject.CommonName = "local";
  o.DnsNames.push_back("local");
  o.Validity = Hour;
  auto pair = ptls::CreateSelfSigned(o);
  if (!pair.has_value()) co_return false;
  ptls::ServerConfig sc;
  sc.Certificates = {std::make_shared<ptls::KeyPair>(*pair)};
  auto tls = ptls::ServerContext::New(sc);
  if (!tls.has_value()) co_return false;
  // Port 0 lets the system pick a free port; TcpTunnel reads the actual address back from the
  // listener.
  auto ln = pnet::Listen(ex, "tcp", "127.0.0.1:0");
  if (!ln.has_value()) co_return false;
  f->Local = *ln;
  f->Tasks->Spawn(LocalService(f->Local, *tls, f->Seen, f->Conns));
  co_return true;
}

// Call it after Setup has succeeded, because it dereferences the local listener. The identifier is
// not set here; the manager assigns it when the tunnel is registered.
std::shared_ptr<agent::types::ReverseConfig> TcpTunnel(const Fixture& f, std::string name) {
  auto c = std::make_shared<agent::types::ReverseConfig>();
  c->TunnelName = std::move(name);
  c->TunnelType = "tcp";
  c->TunnelEndpoint = Sprintf("http://127.0.0.1:%d/brinmor/tls", f.Control);
  c->Config()["target-address"] = f.Local->Address().Address;
  // ReadProxyV2 accepts this version alone; with another value or none, ServeOne would report a
  // failure for each connection.
  c->Config()["proxy-protocol-version"] = 2;
  return c;
}

// A fresh registry on every call, so a test can add types of its own without changing what other
// tests see.
std::shared_ptr<agent::types::Registry> TcpOnly() {
  auto types = std::make_shared<agent::types::Registry>();
  EXPECT_TRUE(types->Register(servers::tcp::NewServerType("tcp")).has_value());
  return types;
}

// One token is signed up front and shared by all lifecycles; the factory's captured pointer keeps
// its source alive. WithProxy(nullptr) passes an empty proxy function, since an unset option would
// take the proxy from the environment of the machine running the test.
ManagerServicePtr NewManager(asio::any_io_executor ex, std::shared_ptr<agent::types::Registry> types,
                             std::vector<ManagerServiceOpt> more) {
  auto tokens = std::make_shared<StaticTokens>(Token());
  std::vector<ManagerServiceOpt> opts = {
      WithServerTypes(types), WithProxy(nullptr),
      WithTokenSourceFactory([tokens](Context) -> auth::TokenSourcePtr { return tokens; })};
  for (auto& o : more) opts.push_back(std::move(o));
  return NewTunnelManagerService(ex, std::move(opts));
}

ManagerServicePtr NewManager(asio::any_io_executor ex) { return NewManager(ex, TcpOnly(), {}); }

// Compares the first label by position, so the metric must keep its result label first. The answer
// is 0 both for a missing family and for a result that was never counted.
double Connects(const platform::prometheus::Registry& reg, const std::string& result) {
  for (const auto& f : reg.Gather().Families)
    if (f.Name == "agent_tunnel_connect_total")
      for (const auto& m : f.Metrics)
        if (m.Labels.at(0).Value == result) return m.Value;
  return 0;
}

// The order matters: the tunnels stop while their server is still up, then the listener and the
// server go, and the remaining tasks last. A null adapter means the test has already stopped its
// manager.
asio::awaitable<void> Teardown(Fixture* f, std::shared_ptr<ServiceAdapter> adapter) {
  if (adapter) {
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Status stopped = co_await adapter->Stop(ctx);
    cancel();
    EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
  }
  // Makes the pending Accept fail so that LocalService returns.
  if (f->Local) f->Local->Close();
  co_await StopServer(f);
  if (f->Tasks) {
    bool ended = co_await f->Tasks->Stop(20 * Second);
    EXPECT_TRUE(ended);
  }
  // Comes after Tasks because LocalService spawns into this group; once it has ended, no new
  // connection task can appear.
  if (f->Conns) {
    bool ended = co_await f->Conns->Stop(5 * Second);
    EXPECT_TRUE(ended);
  }
}

BRINMOR_CO_TEST_LIMIT(ManagerServerTest, PublicTLSReachesTheLocalServiceWithItsProxyHeader, 60 * Second) {
  Fixture f;
  bool ready = co_await Setup(&f);
  BRINMOR_CO_ASSERT(ready);
  auto ex = co_await asio::this_coro::executor;
  auto metrics = std::make_shared<platform::prometheus::Registry>();
  auto adapter = std::make_shared<ServiceAdapter>(NewManager(ex, TcpOnly(), {WithMetricsRegisterer(metrics)}));
  auto tunnel = TcpTunnel(f, "app");
  adapter->Configs = {tunnel};
  // Subscribes before the start, so the earliest events are not missed.
  testing::EventRecorder events(*adapter->Manager, ex);
  Status started = co_await adapter->Start(Background());
  BRINMOR_CO_ASSERT_OK(started);
  // Read after Start, because the identifier is assigned when the manager registers the
  // configuration.
  const std::string id = tunnel->ID();
  // The text form has 32 hex digits and 4 hyphens, 36 characters. The version digit opens the
  // third group: 8 digits, a hyphen, 4 digits and a hyphen come before it, which puts it at index
  // 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // a version 4 UUID

  bool connected = co_await events.WaitFor(id, State::kConnected, 1);
  BRINMOR_CO_ASSERT(connected);
  Status healthy = co_await adapter->Health(Background());
  EXPECT_TRUE(healthy.has_value());
  EXPECT_EQ(Connects(*metrics, "connected"), 1.0);
  EXPECT_TRUE((*adapter)->IsTunnelRunning(id));
  // Filled in by the connection to the server, so they are read after the connected event.
  std::vector<std::string> endpoints = tunnel->Endpoints();
  BRINMOR_CO_ASSERT(!endpoints.empty());
  EXPECT_EQ(tunnel->Metadata().Aliases, testing::Seq("app"));

  // The endpoint is sent as the TLS server name, by which the traffic listener finds this tunnel.
  std::string answer = co_await PublicLineEventually(f.traffic, endpoints.front());
  EXPECT_EQ(answer, "echo: hello tunnel\n");
  {
    std::lock_guard lock(f.Seen->Mu);
    BRINMOR_CO_ASSERT(!f.Seen->Sources.empty());
    // The public client's address, not the tunnel's or the agent's.
    EXPECT_TRUE(f.Seen->Sources.front().starts_with("127.0.0.1:")) << f.Seen->Sources.front();
    EXPECT_NE(f.Seen->Sources.front(), Sprintf("127.0.0.1:%d", f.traffic));
  }
  // Bytes went through the tunnel's session and the statistics count them.
  auto stats = (*adapter)->TunnelStats(id);
  BRINMOR_CO_ASSERT(stats != nullptr);
  EXPECT_GT(stats->Stats().BytesRead, 0u);

  co_await Teardown(&f, adapter);
  // The adapter still holds the manager after the teardown. A stopped tunnel stays registered, so
  // its state is closed and not absent.
  EXPECT_FALSE((*adapter)->IsTunnelRunning(id));
  EXPECT_EQ((*adapter)->TunnelCurrentState(id), State::kClosed);
}

BRINMOR_CO_TEST_LIMIT(ManagerServerTest, AnEmptyNetworkACLRefusesEveryClient, 60 * Second) {
  Fixture f;
  bool ready = co_await Setup(&f);
  BRINMOR_CO_ASSERT(ready);
  auto ex = co_await asio::this_coro::executor;
  auto adapter = std::make_shared<ServiceAdapter>(NewManager(ex));
  auto open = TcpTunnel(f, "open");
  auto closed = TcpTunnel(f, "closed");
  // Present and empty: denies everything (absent would admit everyone).
  closed->TunnelNetworkACL = std::make_shared<common::acl::NetworkACLConfig>();
  adapter->Configs = {open, closed};
  testing::EventRecorder events(*adapter->Manager, ex);
  Status started = co_await adapter->Start(Background());
  BRINMOR_CO_ASSERT_OK(started);
  // Both connect, in either order.
  bool open_up = co_await events.WaitFor(open->ID(), State::kConnected, 1);
  bool closed_up = co_await events.WaitFor(closed->ID(), State::kConnected, 1);
  BRINMOR_CO_ASSERT(open_up && closed_up);
  BRINMOR_CO_ASSERT(!open->Endpoints().empty() && !closed->Endpoints().empty());
  // The open tunnel answers, so the routes are in place; the closed one refuses 127.0.0.1.
  std::string through = co_await PublicLineEventually(f.traffic, open->Endpoints().front());
  EXPECT_EQ(through, "echo: hello tunnel\n");
  // Compared with a count taken now, not with 1, since more than one of the repeated tries above
  // may have reached the local service.
  const size_t served_before = f.Seen->Count();
  // A single try, since an empty answer is the expected one and the repeating helper would go
  // through all 50 tries.
  std::string refused = co_await PublicLine(f.traffic, closed->Endpoints().front());
  EXPECT_EQ(refused, "");
  // An empty answer could also come from a failed exchange further on; the unchanged count shows
  // that the connection never got to the local service.
  EXPECT_EQ(f.Seen->Count(), served_before);
  co_await Teardown(&f, adapter);
}

// The server goes away and comes back: the tunnel connects again by itself, and serves.
BRINMOR_CO_TEST_LIMIT(ManagerServerTest, TheTunnelComesBackWithTheServer, 60 * Second) {
  Fixture f;
  bool ready = co_await Setup(&f);
  BRINMOR_CO_ASSERT(ready);
  auto ex = co_await asio::this_coro::executor;
  // The client's quick attempts need not wait their two seconds here.
  auto adapter = std::make_shared<ServiceAdapter>(
      NewManager(ex, TcpOnly(), {WithClientRetryClock(std::make_shared<testing::InstantClock>())}));
  auto tunnel = TcpTunnel(f, "app");
  adapter->Configs = {tunnel};
  testing::EventRecorder events(*adapter->Manager, ex);
  Status started = co_await adapter->Start(Background());
  BRINMOR_CO_ASSERT_OK(started);
  const std::string id = tunnel->ID();
  bool connected = co_await events.WaitFor(id, State::kConnected, 1);
  BRINMOR_CO_ASSERT(connected);

  co_await StopServer(&f);
  bool closed = co_await events.WaitFor(id, State::kClosed, 1);
  BRINMOR_CO_ASSERT(closed);
  // Running means that the lifecycle task is alive, not that the tunnel is connected, so it holds
  // in the closed and failed states as well.
  EXPECT_TRUE((*adapter)->IsTunnelRunning(id));
  // While the server is away the attempts fail; the lifecycle keeps trying.
  bool failed = co_await events.WaitFor(id, State::kFailed, 1);
  BRINMOR_CO_ASSERT(failed);
  EXPECT_TRUE((*adapter)->IsTunnelRunning(id));
  bool restarted = co_await StartServer(&f);
  BRINMOR_CO_ASSERT(restarted);
  // One successful connection announces connected twice, first on connecting and again once the
  // local server exists. The first connection accounts for two, so the third is the first one
  // after the restart.
  bool again = co_await events.WaitFor(id, State::kConnected, 3);
  BRINMOR_CO_ASSERT(again);
  std::string answer = co_await PublicLineEventually(f.traffic, tunnel->Endpoints().front());
  EXPECT_EQ(answer, "echo: hello tunnel\n");
  co_await Teardown(&f, adapter);
}

// Fails at once without touching the listener, so the attempt ends after the tunnel has connected.
class FailingServer final : public agent::types::Server {
 public:
  asio::awaitable<Status> Serve(Context, pnet::ListenerPtr) override { co_return Error("disk on fire"); }
};

// An extension without a handler; the test checks only whether the manager still holds one.
class NoHandler final : public common::httpserver::Resource {
 public:
  platform::http::HandlerPtr Handler() override { return nullptr; }
};

// A local server that cannot be built ends the lifecycle; one that fails serving is retried, and
// the extension it offered is gone with its attempt.
BRINMOR_CO_TEST_LIMIT(ManagerServerTest, LocalServerFailures, 60 * Second) {
  Fixture f;
  bool ready = co_await Setup(&f);
  BRINMOR_CO_ASSERT(ready);
  auto ex = co_await asio::this_coro::executor;
  auto types = TcpOnly();
  Status registered = types->RegisterServerIfAbsent(
      "failing", [](Context, const agent::types::ReverseConfig&) -> Result<agent::types::ServerPtr> {
        return agent::types::ServerPtr(std::make_shared<agent::types::ExtensionServer>(
            std::make_shared<FailingServer>(), std::make_shared<NoHandler>()));
      });
  BRINMOR_CO_ASSERT_OK(registered);
  auto logs = std::make_shared<platform::log::testing::CaptureWriter>();
  // Holds the waits of the retry policy, so the failing tunnel stays between two attempts while
  // the test looks at it.
  auto clock = std::make_shared<testing::HeldClock>();
  auto m = NewManager(ex, types, {WithServiceLogger(platform::log::Logger(logs)), WithRetryClock(clock)});
  testing::EventRecorder events(*m, ex);
  auto unknown = TcpTunnel(f, "unknown");
  unknown->TunnelType = "nosuch";
  m->Add({unknown});
  // Also sets the context that later starts derive from, which CreateAndStartTunnel relies on
  // further down.
  m->StartAll(Background());
  // Returns because this lifecycle ends for good; if the missing type were retried, the held clock
  // would keep it waiting until the test's limit.
  Status ended = co_await m->Wait(Background());
  EXPECT_TRUE(ended.has_value());
  std::vector<std::string> got = co_await events.Of(unknown->ID(), 6);
  // Connected comes before failed because the local server is built after the tunnel has
  // connected. The list ends in a plain closed, with no retry announced.
  EXPECT_EQ(got, testing::Seq("registered,connecting,connected,failed,closing,closed"));
  EXPECT_FALSE(m->IsTunnelRunning(unknown->ID()));
  // The message is checked inside the loop, which would pass silently with no matching record; the
  // flag makes sure there was one.
  bool logged = false;
  for (auto& r : logs->TextRecords())
    if (r["message"] == "tunnel lifecycle ended with error") {
      logged = true;
      EXPECT_EQ(r["error"], "failed to create tunnel server: no tunnel type registered for \"nosuch\"");
    }
  EXPECT_TRUE(logged);

  auto failing = TcpTunnel(f, "failing");
  failing->TunnelType = "failing";
  Result<std::string> id = co_await m->CreateAndStartTunnel(failing);
  BRINMOR_CO_ASSERT_OK(id);
  // A wait on the held clock means that the first attempt is over and the lifecycle has decided to
  // retry, so its outcome can be checked without racing a second attempt.
  std::optional<Duration> wait = co_await testing::Next(clock->Waits(), 20 * Second);
  BRINMOR_CO_ASSERT(wait.has_value());
  // Connected, then again once the local server exists (its extension recorded), then failed.
  std::vector<std::string> run = co_await events.Of(*id, 8);
  EXPECT_EQ(run, testing::Seq("registered,connecting,connected,connected,failed,closing,closed,closed retry"));
  EXPECT_TRUE(m->IsTunnelRunning(*id));
  EXPECT_EQ(m->TunnelExtension(*id), nullptr);
  bool serve_failed = false;
  for (auto& r : logs->TextRecords())
    if (r["message"] == "serve failed") serve_failed = r["error"] == "disk on fire";
  EXPECT_TRUE(serve_failed);
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  // The lifecycle is still inside its held retry wait, so this succeeds only if cancelling ends
  // that wait.
  Status stopped = co_await m->StopAll(ctx);
  cancel();
  EXPECT_TRUE(stopped.has_value());
  // No adapter here: the test used the manager directly and has just stopped it.
  co_await Teardown(&f, nullptr);
}

}  // namespace
}  // namespace brinmor::agent::tunnels
