/*
 * Exercises the route manager end to end: a real listener on loopback, a yamux session over an
 * in-memory pipe, and test coroutines playing the public client and the agent. NewService wires a
 * listener to a recording publisher, recording metrics and a captured log, and NewAgentLink makes
 * the session pair. A typical test builds a manager through the factory, registers its routes,
 * sends a ClientHello and compares what the agent received with the counters, events and log
 * records. Tests that drive both ends run them concurrently, because each end waits for the other.
 */
#include "internal/cmd/server/service/route_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/cmd/server/service/event_publisher.h"
#include "internal/cmd/server/service/metrics.h"
#include "internal/cmd/server/service/tunnel_info.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/dial.h"
#include "platform/net/loops.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"
#include "platform/proxyproto/conn.h"
#include "platform/proxyproto/header.h"
#include "platform/record/json.h"
#include "platform/yamux/session.h"
#include "sdk/proxyprotocol/schema.h"
#include "sdk/tunnel/metadata.h"
#include "tcpproxy/testing_internal.h"

namespace brinmor::internal::cmd::server::service {
namespace {

namespace pnet = platform::net;
namespace pp = platform::proxyproto;
namespace yamux = platform::yamux;
using namespace asio::experimental::awaitable_operators;
using platform::log::testing::CaptureWriter;
using pnet::testing::ReadAll;
using sdk::tunnel::EndpointLocation;
using tcpproxy::testing::ClientHelloRecord;
using tcpproxy::testing::Text;

// Port 0 lets the system pick a free port, so tests do not collide; Address() tells which one it
// was.
constexpr std::string_view kListen = "127.0.0.1:0";

// Only the first record of a TLS handshake is needed, since routing goes by the server name in it.
// The tests never complete a handshake, and the agent's answers are plain bytes.
std::string Hello(std::string name) { return Text(ClientHelloRecord({.server_name = std::move(name)})); }

// ---- recording neighbours ----

struct Posted {
  std::string type;
  EndpointLocation location;
};

// Keeps every post in the order the posts ended; answers each with the scripted error of its
// position (none: success). One post may be held at a gate until the test opens it.
class RecordingPublisher final : public EventPublisher {
 public:
  std::vector<Error> script;
  std::optional<size_t> hold_at;  // the position of the post held at the gate
  Event held;                     // set when the held post has arrived
  Event gate;

  asio::awaitable<Status> PostSimpleEvent(Context, sdk::event::Type type, nlohmann::ordered_json payload) override {
    // The position is taken on arrival, before the gate, so a held post keeps its place in the
    // script even if later posts overtake it in posts_.
    size_t position = calls_++;
    if (hold_at && *hold_at == position) {
      // Announced before waiting, so that a test can sleep until the post is really under way and
      // then choose when to open the gate.
      held.Set();
      Status opened = co_await gate.Wait(Background());
      (void)opened;
    }
    Posted p{type, {}};
    Status decoded = platform::record::FromJson(payload, p.location);
    // An expectation and not an assertion: a payload that cannot be decoded fails the test, but
    // the post is still recorded and answered, so the route manager runs on.
    EXPECT_TRUE(decoded.has_value()) << payload.dump();
    {
      // The lock's scope ends before the coroutine returns, and nothing is awaited while the mutex
      // is held.
      std::lock_guard lock(mu_);
      posts_.push_back(std::move(p));
    }
    // Positions past the end of the script succeed, and so does an empty Error within it:
    // {Error(), Error(), unknown, unknown} fails the third and fourth posts only.
    if (position < script.size() && script[position]) co_return script[position];
    co_return Ok();
  }

  std::vector<Posted> Posts() const {
    // Returns a copy made under the lock. Summary goes through this method without locking itself,
    // since the mutex is not recursive.
    std::lock_guard lock(mu_);
    return posts_;
  }
  // "type hostname" of each post.
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const Posted& p : Posts()) out.push_back(p.type + " " + p.location.Hostname);
    return out;
  }

 private:
  std::atomic<size_t> calls_{0};
  mutable std::mutex mu_;
  std::vector<Posted> posts_;
};

// Counts what the route manager records, by direction and service type.
class RecordingMetrics final : public MetricsRecorder {
 public:
  // The active count goes up and down while opened only rises, so opened at 1 with active at 0
  // shows a connection that was counted and has finished.
  std::atomic<int> active{0}, opened{0}, durations{0}, connection_errors{0};
  std::mutex mu;
  std::set<std::string> labels;
  Event first_ended;  // a connection's handling has ended
  // Where handling ran: a loop whose thread is checked when a connection is counted.
  std::optional<pnet::LoopExecutor> expected_loop;
  std::atomic<bool> on_expected_loop{false};

  void IncrActiveConnections(std::string_view d, std::string_view s) override {
    // The check is made inside the call because it asks about the thread that is running at that
    // moment. Tests that set no expected loop skip it.
    if (expected_loop) on_expected_loop = pnet::Loops::RunningIn(*expected_loop);
    Label(d, s);
    ++active;
    ++opened;
  }
  void DecrActiveConnections(std::string_view d, std::string_view s) override {
    Label(d, s);
    --active;
  }
  void RecordProxyConnectionDuration(Duration, std::string_view d, std::string_view s) override {
    Label(d, s);
    ++durations;
    // Set after the count is raised, so a test that has waited for the event finds the duration
    // already recorded.
    first_ended.Set();
  }
  void RecordTunnelConnectionError(std::string_view d, std::string_view s) override {
    Label(d, s);
    ++connection_errors;
  }
  void DecrActiveTunnels(std::string_view, std::string_view) override {}
  void IncrActiveTunnels(std::string_view, std::string_view) override {}
  void RecordTunnelBytes(uint64_t, uint64_t, std::string_view, std::string_view) override {}
  void RecordTunnelCreation(Duration, const Error&, std::string_view, std::string_view) override {}
  void RecordTunnelDeletion(Duration, const Error&, std::string_view, std::string_view) override {}
  void RecordTunnelLifetime(Duration, std::string_view, std::string_view) override {}
  void RegisterLiveTunnelReader(LiveTunnelReader) override {}

 private:
  // The set folds repeated pairs together, so a set holding just "reverse/tls" proves that every
  // recorded call carried that same direction and service type.
  void Label(std::string_view d, std::string_view s) {
    std::lock_guard lock(mu);
    labels.insert(std::string(d) + "/" + std::string(s));
  }
};

// ---- one agent connection: the server's session and the agent's ----

struct AgentLink {
  std::shared_ptr<yamux::Session> server;
  std::shared_ptr<yamux::Session> agent;
};

// Yamux lets either side open streams. Here the server side opens one for each routed connection
// and the agent's client side accepts it, the reverse of the usual roles.
AgentLink NewAgentLink(asio::any_io_executor ex) {
  auto [server_end, agent_end] = pnet::Pipe(ex);
  auto server = yamux::Server(server_end);
  auto agent = yamux::Client(agent_end);
  return AgentLink{std::shared_ptr<yamux::Session>(std::move(*server)),
                      std::shared_ptr<yamux::Session>(std::move(*agent))};
}

// What the agent read from one stream: the PROXY header and the bytes after it.
struct Received {
  pp::Header header;
  std::string rest;
  bool ok = false;
};

// Accepts one stream, reads it to its end, answers `reply` and closes it.
asio::awaitable<Received> AgentServe(std::shared_ptr<yamux::Session> agent, std::string reply) {
  Received r;
  auto stream = co_await agent->Accept();
  // Each early return leaves ok false, which a caller can take as "no usable stream";
  // AgentServeAll ends its loop on it.
  if (!stream) co_return r;
  // Reads until the server side ends the stream, which happens once the public client has closed
  // its writing side. A client that kept its side open would leave this waiting.
  auto all = co_await ReadAll(*stream);
  if (!all) co_return r;
  auto parsed = pp::Parse(pnet::AsBytes(*all));
  if (!parsed) co_return r;
  r.header = parsed->header;
  // The parser reports how many bytes the header took, so the remainder is exactly what the client
  // sent.
  r.rest = all->substr(parsed->size);
  r.ok = true;
  Status wrote = co_await (*stream)->Write(pnet::AsBytes(reply));
  (void)wrote;
  (*stream)->Close();
  co_return r;
}

// Sends data (then closes its writing side), reads the answer to its end; a connection closed
// before it said anything (a reset among them) answers "".
asio::awaitable<std::string> Exchange(std::string address, std::string data) {
  auto conn = co_await pnet::Dial(Background(), "tcp", address);
  // A failed dial gets a text of its own; otherwise tests that expect "" for a refused connection
  // would pass without ever connecting.
  if (!conn) co_return "dial failed";
  Status wrote = co_await (*conn)->Write(pnet::AsBytes(data));
  (void)wrote;
  // Closing only the writing side lets AgentServe's read come to its end while the answer can
  // still travel back.
  Status closed = co_await (*conn)->CloseWrite();
  (void)closed;
  auto got = co_await ReadAll(*conn);
  (*conn)->Close();
  co_return got ? *got : std::string();
}

// A service's traffic listener with its route managers.
struct Service {
  std::shared_ptr<CaptureWriter> logs = std::make_shared<CaptureWriter>();
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::unique_ptr<TunnelTransport> transport;
  TunnelControlInfo control;
  RouteManagerFactory factory;

  // Asks the running proxy and not the options, because with kListen the configured port is 0. The
  // at() call throws if the proxy has no address.
  std::string Address() const { return transport->TCPProxy()->Addresses().at(0).address; }
  // Records of the given message, as text fields.
  std::vector<std::map<std::string, std::string>> Logged(std::string_view message) const {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : logs->TextRecords()) {
      // Indexing the map adds an empty entry when a record lacks the field, so such a record
      // simply does not match; this is why the loop variable is not const.
      if (r["message"] == message) out.push_back(r);
    }
    return out;
  }
};

struct ServiceOptions {
  std::string service_type = "tls";
  std::string listen = std::string(kListen);
  bool proxy_protocol = false;
  bool start = true;
};

// Not a coroutine: g++ 12 frees a braced temporary argument of a coroutine twice.
std::unique_ptr<Service> NewService(asio::any_io_executor ex, ServiceOptions o) {
  auto s = std::make_unique<Service>();
  platform::log::Logger logger(s->logs);
  s->transport = NewTunnelTransport(ex, logger, o.listen, 443, o.proxy_protocol);
  // The values follow TunnelControlInfo's order of declaration. The listen address is the
  // configured text, so under kListen it keeps port 0 even after the system has picked a real
  // port.
  s->control = TunnelControlInfo{o.service_type, "public", o.listen, s->transport->TCPProxy(), logger, s->publisher,
                                 s->metrics};
  s->factory = NewTCPProxyRouteManagerFactory(s->control);
  if (o.start) {
    Status started = s->transport->Start();
    // The streamed message is evaluated only if the expectation fails, so error() is not touched
    // on success.
    EXPECT_TRUE(started.has_value()) << started.error().Message();
  }
  return s;
}

// The pointer is to a mutable object so that a test can add an ACL or principal-only domains. It
// must do so before calling the factory, which takes the information as constant.
std::shared_ptr<ReverseTunnelInfo> Info(std::vector<std::string> domains) {
  auto info = std::make_shared<ReverseTunnelInfo>();
  info->Principal = "alice";
  info->ConnectionID = "conn-1";
  info->Tags = {"team:a", "env:test"};
  info->EndpointDomains = std::move(domains);
  info->TrafficPort = 8443;
  info->PublicIPAddresses = {"127.0.0.9"};
  return info;
}

// ---- the data path ----

asio::awaitable<void> CarriesHelloIntoStream() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto manager = svc->factory(Info({"a.example.test", "b.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());

  // The extra bytes after the record show that the stream carries everything the client sent, not
  // only the part needed to find the route.
  std::string sent = Hello("b.example.test") + "and more";
  // The two sides must run together: Exchange waits for an answer that AgentServe sends only after
  // reading the stream to its end. Awaiting them one after the other would never finish.
  auto both = co_await (Exchange(svc->Address(), sent) && AgentServe(link.agent, "answer"));
  auto& [answer, got] = both;
  // The client's end of sending reached the agent as the stream's end, and the agent still
  // answered: the copy closes one direction at a time.
  EXPECT_EQ(answer, "answer");
  BRINMOR_CO_ASSERT(got.ok);
  EXPECT_EQ(got.rest, sent);
  EXPECT_EQ(got.header.version, 2);
  EXPECT_EQ(got.header.command, pp::Command::kProxy);
  EXPECT_EQ(got.header.transport, pp::TransportProtocol::kTCP4);
  EXPECT_TRUE(got.header.tlvs.empty());
  EXPECT_EQ(got.header.DestinationAddr()->address, svc->Address());
  EXPECT_EQ(got.header.source.ip.String(), "127.0.0.1");
  // The system picks the client's port, so the test can only require that one was given.
  EXPECT_NE(got.header.source.port, 0);

  // The client may have its answer before the server has finished its bookkeeping, so the test
  // waits for the handling to end before it reads the counters.
  Status ended = co_await svc->metrics->first_ended.Wait(Background());
  BRINMOR_CO_ASSERT_OK(ended);
  EXPECT_EQ(svc->metrics->opened.load(), 1);
  EXPECT_EQ(svc->metrics->active.load(), 0);
  EXPECT_EQ(svc->metrics->durations.load(), 1);
  EXPECT_EQ(svc->metrics->connection_errors.load(), 0);
  EXPECT_EQ(svc->metrics->labels, std::set<std::string>{"reverse/tls"});
  auto opened = svc->Logged("openRequest");
  BRINMOR_CO_ASSERT(opened.size() == 1);
  EXPECT_EQ(opened[0]["principal"], "alice");
  EXPECT_EQ(opened[0]["connection_id"], "conn-1");
  EXPECT_EQ(opened[0]["network"], "tcp");
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(opened[0]["request_id"].size(), 36u);
  // The stream's statistics are logged when it closes, under the same request.
  auto stats = svc->Logged("connectionStats");
  BRINMOR_CO_ASSERT(stats.size() == 1);
  EXPECT_EQ(stats[0]["request_id"], opened[0]["request_id"]);
  co_await (*manager)->DeregisterRoutes(Background());
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, CarriesClientHelloIntoStreamAfterProxyHeader) {
  brinmor::testing::RunCoroutine(CarriesHelloIntoStream());
}

// The tunnel's session runs on a loop of its own: a routed connection is handled there, with its
// stream.
asio::awaitable<void> HandledOnSessionLoop(pnet::Loops* loops) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  // Set before the first connection, since the metrics check the thread only when a connection is
  // counted.
  svc->metrics->expected_loop = loops->Get(0);
  // The session lives on the separate loop while the listener stays on the test's executor, so the
  // accepted connection has to change loops to be handled beside its stream.
  AgentLink link = NewAgentLink(loops->Get(0));
  auto manager = svc->factory(Info({"a.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  std::string sent = Hello("a.example.test") + "x";
  // The agent's half is spawned on the loop that owns its session, and the public client stays on
  // the test's own executor. The combined wait spans both.
  auto both = co_await (Exchange(svc->Address(), sent) &&
                        asio::co_spawn(loops->Get(0), AgentServe(link.agent, "there"), asio::use_awaitable));
  auto& [answer, got] = both;
  EXPECT_EQ(answer, "there");
  EXPECT_EQ(got.rest, sent);
  Status ended = co_await svc->metrics->first_ended.Wait(Background());
  BRINMOR_CO_ASSERT_OK(ended);
  // The flag is atomic because the loop's thread writes it and the test's thread reads it.
  EXPECT_TRUE(svc->metrics->on_expected_loop.load());
  co_await (*manager)->DeregisterRoutes(Background());
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
  link.agent->Close();
}

TEST(RouteManagerTest, RoutedConnectionRunsOnTheSessionsLoop) {
  pnet::Loops loops(1);
  // The loop has to run before the coroutine spawns work on it. It is stopped and joined only
  // after the coroutine has returned, so its thread is gone before the Loops object is destroyed.
  loops.Start();
  brinmor::testing::RunCoroutine(HandledOnSessionLoop(&loops));
  loops.Stop();
  loops.Join();
}

// The agent ends its side of the stream while the client keeps sending: the public connection
// is closed whole, so what the client writes afterwards never reaches the agent.
asio::awaitable<std::string> AgentEndsEarly(std::shared_ptr<yamux::Session> agent, size_t want) {
  auto stream = co_await agent->Accept();
  if (!stream) co_return "accept failed";
  std::string got;
  uint8_t buf[4096];
  // With want at 0, as AgentEndClosesWhole passes it, the loop body does not run and the agent
  // ends its side before reading a single byte.
  while (got.size() < want) {
    auto n = co_await (*stream)->Read(buf);
    if (!n) co_return "read failed";
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  Status closed = co_await (*stream)->CloseWrite();
  (void)closed;
  // Only the agent's sending has ended, so it can go on reading. This collects whatever the server
  // still forwards until the stream ends.
  auto after = co_await ReadAll(*stream);
  (*stream)->Close();
  co_return after ? got + *after : "read failed";
}

asio::awaitable<std::string> ClientKeepsSending(std::string address, std::string first) {
  auto conn = co_await pnet::Dial(Background(), "tcp", address);
  if (!conn) co_return "dial failed";
  Status wrote = co_await (*conn)->Write(pnet::AsBytes(first));
  (void)wrote;
  auto got = co_await ReadAll(*conn);  // ends when the agent's side has ended
  // The result is ignored because a write to a connection the peer has closed may still appear to
  // succeed. What counts is that "late" is missing from the bytes the agent collected.
  Status late = co_await (*conn)->Write(pnet::AsBytes(std::string("late")));
  (void)late;
  (*conn)->Close();
  co_return got ? *got : "read failed";
}

asio::awaitable<void> AgentEndClosesWhole() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto manager = svc->factory(Info({"a.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  std::string hello = Hello("a.example.test");
  auto both = co_await (ClientKeepsSending(svc->Address(), hello) && AgentEndsEarly(link.agent, 0));
  auto& [client_got, agent_got] = both;
  // The agent closed without sending, so the client sees a clean end with no data; a failed read
  // would have given "read failed".
  EXPECT_EQ(client_got, "");
  // The header comes first; after it, only the hello: "late" was written after the close.
  auto parsed = pp::Parse(pnet::AsBytes(agent_got));
  BRINMOR_CO_ASSERT_OK(parsed);
  EXPECT_EQ(agent_got.substr(parsed->size), hello);
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, AgentEndClosesPublicConnectionWhole) { brinmor::testing::RunCoroutine(AgentEndClosesWhole()); }

// A connection that no route takes is closed before any stream opens: the next stream the agent
// sees is the next routed connection's.
struct UnroutedCase {
  const char* name;
  std::string send;
};

asio::awaitable<void> RunUnrouted(UnroutedCase c) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto manager = svc->factory(Info({"a.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  // Runs without an agent beside it, because no stream should open. A stream opened by mistake
  // would be the first one the next AgentServe accepts, and its contents would differ from the
  // good hello.
  std::string refused = co_await Exchange(svc->Address(), c.send);
  EXPECT_EQ(refused, "");
  std::string good = Hello("a.example.test");
  auto both = co_await (Exchange(svc->Address(), good) && AgentServe(link.agent, "ok"));
  auto& [answer, got] = both;
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(got.rest, good);
  // One and not two: the refused connection never reached a route manager, so it was not counted
  // at all.
  EXPECT_EQ(svc->metrics->opened.load(), 1);
  // The proxy's own lines go to the host's logger at warn level.
  // The proxy's own lines go to the host's logger at warn level; the closing target is the
  // default one.
  bool warned = false;
  for (auto& r : svc->logs->TextRecords()) {
    if (r["level"] == "warn" && r["message"].find("using default target tcpProxyCloser") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, UnroutedConnectionsAreClosedBeforeAnyStream) {
  // Names are matched exactly, so another letter case is as unknown as another name. A hello
  // without a server name, and bytes that are not TLS at all, end the same way.
  UnroutedCase cases[] = {
      {"name in other letter case", Hello("A.Example.Test")},
      {"unknown name", Hello("b.example.test")},
      {"no server name", Text(ClientHelloRecord({}))},
      {"not TLS", "GET / HTTP/1.1\r\nHost: a.example.test\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a service of its own, so the counters and logs start empty.
    brinmor::testing::RunCoroutine(RunUnrouted(c));
  }
}

// ---- the network ACL ----

struct ACLCase {
  const char* name;
  net::authz::NetworkACLConfig acl;
  bool allowed;
};

asio::awaitable<void> RunACL(ACLCase c) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto guarded_info = Info({"guarded.example.test"});
  // Set before the factory is called, since the factory is what checks the ACL and reports a
  // faulty one.
  guarded_info->NetworkACL = c.acl;
  auto guarded = svc->factory(guarded_info, link.server);
  BRINMOR_CO_ASSERT_OK(guarded);
  co_await (*guarded)->RegisterRoutes(Background());
  // A second tunnel on the same agent connection, without an ACL: its stream shows that the
  // refused connection opened none before it.
  auto open = svc->factory(Info({"open.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(open);
  co_await (*open)->RegisterRoutes(Background());

  std::string hello = Hello("guarded.example.test");
  // An allowed connection needs the agent running beside it to answer. A denied one is closed by
  // the server, so the exchange ends without an agent.
  if (c.allowed) {
    auto both = co_await (Exchange(svc->Address(), hello) && AgentServe(link.agent, "in"));
    auto& [answer, got] = both;
    EXPECT_EQ(answer, "in");
    EXPECT_EQ(got.rest, hello);
    EXPECT_TRUE(svc->Logged("network ACL denied connection").empty());
  } else {
    std::string refused = co_await Exchange(svc->Address(), hello);
    EXPECT_EQ(refused, "");
    auto denied = svc->Logged("network ACL denied connection");
    BRINMOR_CO_ASSERT(denied.size() == 1);
    EXPECT_EQ(denied[0]["level"], "warn");
    EXPECT_EQ(denied[0]["sni_endpoint"], "guarded.example.test");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // the port after the colon differs from run to run.
    EXPECT_EQ(denied[0]["remote_addr"].rfind("127.0.0.1:", 0), 0u) << denied[0]["remote_addr"];
    EXPECT_FALSE(denied[0]["error"].empty());
    // Counted as a connection with a duration, but no stream was attempted.
    EXPECT_EQ(svc->metrics->opened.load(), 1);
    EXPECT_EQ(svc->metrics->active.load(), 0);
    EXPECT_EQ(svc->metrics->durations.load(), 1);
    EXPECT_EQ(svc->metrics->connection_errors.load(), 0);
    std::string other = Hello("open.example.test");
    // Had the denied connection opened a stream, the agent would accept that one first and
    // got.rest would not equal this hello.
    auto both = co_await (Exchange(svc->Address(), other) && AgentServe(link.agent, "open"));
    auto& [answer, got] = both;
    EXPECT_EQ(answer, "open");
    EXPECT_EQ(got.rest, other);
  }
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, NetworkACLDecidesBeforeAnyStream) {
  ACLCase cases[] = {
      {"denied network", {.AllowedNets = {}, .DeniedNets = {"127.0.0.0/8"}, .AllowByDefault = true}, false},
      {"allowed address", {.AllowedNets = {"127.0.0.1"}, .DeniedNets = {}, .AllowByDefault = false}, true},
      {"only other networks allowed", {.AllowedNets = {"10.0.0.0/8"}, .DeniedNets = {}, .AllowByDefault = false},
       false},
      {"allow by default alone", {.AllowedNets = {}, .DeniedNets = {}, .AllowByDefault = true}, true},
      {"deny wins over allow", {.AllowedNets = {"127.0.0.1"}, .DeniedNets = {"127.0.0.1/32"}, .AllowByDefault = true},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brinmor::testing::RunCoroutine(RunACL(c));
  }
}

asio::awaitable<void> InvalidACL() {
  auto ex = co_await asio::this_coro::executor;
  // The listener stays off, because the test ends at the factory and never connects.
  auto svc = NewService(ex, {.start = false});
  AgentLink link = NewAgentLink(ex);
  auto info = Info({"a.example.test"});
  info->NetworkACL.DeniedNets = {"not-a-network"};
  auto manager = svc->factory(info, link.server);
  // The entry is rejected when the manager is made, so a tunnel with an unreadable ACL gets no
  // routes rather than unguarded ones.
  BRINMOR_CO_ASSERT(!manager.has_value());
  EXPECT_EQ(manager.error().Message().rfind("invalid network ACL: ", 0), 0u) << manager.error().Message();
  link.server->Close();
}

TEST(RouteManagerTest, InvalidNetworkACLFailsTheManager) { brinmor::testing::RunCoroutine(InvalidACL()); }

// ---- several tunnels on one service ----

// Serves streams until the session ends, counting them.
asio::awaitable<void> AgentServeAll(std::shared_ptr<yamux::Session> agent, std::string name,
                                    std::shared_ptr<std::atomic<int>> served, std::shared_ptr<Event> ended) {
  for (;;) {
    Received r = co_await AgentServe(agent, name);
    // Once the session is closed, Accept fails and AgentServe returns with ok false. A stream that
    // cannot be read or parsed ends the loop as well.
    if (!r.ok) break;
    ++*served;
  }
  ended->Set();
}

asio::awaitable<void> SharedNames() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink one = NewAgentLink(ex);
  AgentLink two = NewAgentLink(ex);
  auto m1 = svc->factory(Info({"shared.example.test", "one.example.test"}), one.server);
  auto m2 = svc->factory(Info({"shared.example.test", "two.example.test"}), two.server);
  BRINMOR_CO_ASSERT_OK(m1);
  BRINMOR_CO_ASSERT_OK(m2);
  co_await (*m1)->RegisterRoutes(Background());
  co_await (*m2)->RegisterRoutes(Background());
  auto served1 = std::make_shared<std::atomic<int>>(0), served2 = std::make_shared<std::atomic<int>>(0);
  auto ended1 = std::make_shared<Event>(), ended2 = std::make_shared<Event>();
  // Both agents serve in the background, because the test cannot know beforehand which of them a
  // connection will reach.
  asio::co_spawn(ex, AgentServeAll(one.agent, "one", served1, ended1), asio::detached);
  asio::co_spawn(ex, AgentServeAll(two.agent, "two", served2, ended2), asio::detached);

  std::map<std::string, int> by_answer;
  // The exchanges run one after another, and the answer names the agent that served each of them.
  for (int i = 0; i < 24; ++i) {
    std::string answer = co_await Exchange(svc->Address(), Hello("shared.example.test"));
    ++by_answer[answer];
  }
  // Spread at random: both get some (all 24 to one side has odds of 2^-23).
  EXPECT_EQ(by_answer.size(), 2u);
  EXPECT_GT(by_answer["one"], 0);
  EXPECT_GT(by_answer["two"], 0);

  // Removes the first tunnel's routes only. The shared name must now lead to the second tunnel
  // each time, the first tunnel's own name to none, and the second's own name must work as before.
  co_await (*m1)->DeregisterRoutes(Background());
  for (int i = 0; i < 6; ++i) {
    std::string answer = co_await Exchange(svc->Address(), Hello("shared.example.test"));
    EXPECT_EQ(answer, "two");
  }
  std::string gone = co_await Exchange(svc->Address(), Hello("one.example.test"));
  EXPECT_EQ(gone, "");
  std::string kept = co_await Exchange(svc->Address(), Hello("two.example.test"));
  EXPECT_EQ(kept, "two");
  // The first agent served no more connections than those counted before its deregistration.
  EXPECT_EQ(served1->load(), by_answer["one"]);

  co_await (*m2)->DeregisterRoutes(Background());
  std::string none = co_await Exchange(svc->Address(), Hello("shared.example.test"));
  EXPECT_EQ(none, "");
  (void)svc->transport->TCPProxy()->Close();
  // Closing the sessions is what ends the two serving loops. The test then waits for both, so that
  // no detached coroutine is still running when it returns.
  one.server->Close();
  two.server->Close();
  Status e1 = co_await ended1->Wait(Background());
  Status e2 = co_await ended2->Wait(Background());
  (void)e1;
  (void)e2;
}

TEST(RouteManagerTest, TunnelsSharingANameAndDeregistrationOfOne) { brinmor::testing::RunCoroutine(SharedNames()); }

// ---- the relay of the hop's PROXY fields ----

struct RelayCase {
  const char* name;
  std::string service_type;
  std::vector<pp::TLV> incoming;
  std::vector<pp::TLV> want;
};

pp::TLV Field(uint8_t type, std::string value) { return pp::TLV{type, std::vector<uint8_t>(value.begin(), value.end())}; }

asio::awaitable<std::string> SendWithProxyHeader(std::string address, std::vector<pp::TLV> tlvs, std::string data) {
  auto conn = co_await pnet::Dial(Background(), "tcp", address);
  if (!conn) co_return "dial failed";
  pp::Header h;
  h.transport = pp::TransportProtocol::kTCP4;
  h.source = {pnet::IP::Parse("127.0.0.7").value(), 4242, ""};
  h.destination = {pnet::IP::Parse("127.0.0.8").value(), 443, ""};
  h.tlvs = std::move(tlvs);
  Status header = co_await pp::WriteHeader(*conn, h);
  if (!header) co_return "header failed";
  Status wrote = co_await (*conn)->Write(pnet::AsBytes(data));
  (void)wrote;
  Status closed = co_await (*conn)->CloseWrite();
  (void)closed;
  auto got = co_await ReadAll(*conn);
  (*conn)->Close();
  co_return got ? *got : "read failed";
}

asio::awaitable<void> RunRelay(RelayCase c) {
  auto ex = co_await asio::this_coro::executor;
  // With the PROXY protocol on, the listener takes the client's address and fields from the header
  // that precedes the hello.
  auto svc = NewService(ex, {.service_type = c.service_type, .proxy_protocol = true});
  AgentLink link = NewAgentLink(ex);
  auto manager = svc->factory(Info({"a.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  std::string hello = Hello("a.example.test");
  auto both = co_await (SendWithProxyHeader(svc->Address(), c.incoming, hello) && AgentServe(link.agent, "ok"));
  auto& [answer, got] = both;
  EXPECT_EQ(answer, "ok");
  BRINMOR_CO_ASSERT(got.ok);
  EXPECT_EQ(got.rest, hello);
  // The public client is the one the incoming header names.
  EXPECT_EQ(got.header.SourceAddr()->address, "127.0.0.7:4242");
  // The vectors are compared element by element, so the order of the fields counts as well as
  // their presence.
  EXPECT_EQ(got.header.tlvs, c.want);
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, RelaysTunnelFieldsOnlyOnSocks5Services) {
  namespace ppsdk = sdk::proxyprotocol;
  const pp::TLV service = Field(ppsdk::kTypeForwardService, "db"), principal = Field(ppsdk::kTypePrincipal, "bob"),
                other = Field(0xE5, "secret");
  // In the first case the fields arrive as other, principal, service and leave as service,
  // principal: the order going out is fixed and does not follow the incoming one. Services of
  // another type forward none of them, not even the two known fields.
  RelayCase cases[] = {
      {"socks5 passes both fields, drops others", "socks5", {other, principal, service}, {service, principal}},
      {"socks5 with one field", "socks5", {principal}, {principal}},
      {"socks5 with only other fields", "socks5", {other}, {}},
      {"socks5 without fields", "socks5", {}, {}},
      {"tls never relays", "tls", {service, principal, other}, {}},
      {"https never relays", "https", {principal}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brinmor::testing::RunCoroutine(RunRelay(c));
  }
}

// ---- endpoint events ----

asio::awaitable<void> EventsInOrder() {
  auto ex = co_await asio::this_coro::executor;
  // Nothing connects here, so the listener is not started. The fixed port in the address gives the
  // events a known service port, which port 0 could not.
  auto svc = NewService(ex, {.listen = ":8443", .start = false});
  AgentLink link = NewAgentLink(ex);
  // The first name is repeated on purpose. With the principal-only name added below, three
  // different names remain, giving three registrations and three deregistrations.
  auto info = Info({"a.example.test", "b.example.test", "a.example.test"});
  info->PrincipalOnlyDomains = {"p.example.test"};
  auto manager = svc->factory(info, link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  co_await (*manager)->DeregisterRoutes(Background());

  // A name listed twice is registered once.
  EXPECT_EQ(svc->publisher->Summary(), (std::vector<std::string>{
                                           "EndpointRegistered a.example.test",
                                           "EndpointRegistered b.example.test",
                                           "EndpointRegistered p.example.test",
                                           "EndpointDeregistered a.example.test",
                                           "EndpointDeregistered b.example.test",
                                           "EndpointDeregistered p.example.test",
                                       }));
  auto posts = svc->publisher->Posts();
  // An assertion, because the checks below index up to posts[5] and must not run on a shorter
  // list.
  BRINMOR_CO_ASSERT(posts.size() == 6);
  EndpointLocation routed{.Principal = "alice",
                          .ConnectionID = "conn-1",
                          .Hostname = "a.example.test",
                          .ExternalPort = 8443,
                          .ServiceType = "tls",
                          .VisibilityType = "public",
                          .Tags = std::vector<std::string>{"team:a", "env:test"},
                          .ServiceIPAddress = "",
                          .ServicePort = 8443,
                          .RemoteInternetAddresses = std::vector<std::string>{"127.0.0.9"}};
  EXPECT_EQ(posts[0].location, routed);
  EXPECT_EQ(posts[3].location, routed);
  EndpointLocation principal_only = routed;
  principal_only.Hostname = "p.example.test";
  principal_only.ServiceType = "principal-only";
  principal_only.VisibilityType = "public";
  // A principal-only name is posted without any tags, which differs from posting an empty list,
  // although the tunnel itself has two.
  principal_only.Tags.reset();
  EXPECT_EQ(posts[2].location, principal_only);
  EXPECT_EQ(posts[5].location, principal_only);

  auto added = svc->Logged("addedSNIRoute");
  // Two records and not three: only routed names are logged as routes, so the principal-only name
  // has an event but no record here.
  BRINMOR_CO_ASSERT(added.size() == 2);
  EXPECT_EQ(added[0]["sni_endpoint"], "a.example.test");
  EXPECT_EQ(added[0]["traffic_listen_address"], ":8443");
  EXPECT_EQ(added[0]["tags"], R"(["team:a","env:test"])");
  EXPECT_EQ(added[0]["route_id"].size(), 36u);
  auto removed = svc->Logged("removedSNIRoute");
  BRINMOR_CO_ASSERT(removed.size() == 2);
  // The same ID on both records shows that the route taken away is the one that was added, and
  // that removal follows the order of adding.
  EXPECT_EQ(removed[0]["route_id"], added[0]["route_id"]);
  EXPECT_EQ(removed[1]["route_id"], added[1]["route_id"]);
  link.server->Close();
}

TEST(RouteManagerTest, EndpointEventsInOrder) { brinmor::testing::RunCoroutine(EventsInOrder()); }

asio::awaitable<void> OnlyPrincipalOnly() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto info = Info({});
  info->PrincipalOnlyDomains = {"p.example.test", "q.example.test"};
  auto manager = svc->factory(info, link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  // No route: the name is closed like any other.
  std::string refused = co_await Exchange(svc->Address(), Hello("p.example.test"));
  EXPECT_EQ(refused, "");
  co_await (*manager)->DeregisterRoutes(Background());
  EXPECT_EQ(svc->publisher->Summary(), (std::vector<std::string>{
                                           "EndpointRegistered p.example.test",
                                           "EndpointRegistered q.example.test",
                                           "EndpointDeregistered p.example.test",
                                           "EndpointDeregistered q.example.test",
                                       }));
  EXPECT_TRUE(svc->Logged("addedSNIRoute").empty());
  EXPECT_EQ(svc->metrics->opened.load(), 0);
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, PrincipalOnlyDomainsGetEventsButNoRoute) { brinmor::testing::RunCoroutine(OnlyPrincipalOnly()); }

TEST(RouteManagerTest, ServicePortOfListenAddress) {
  // The port counts only when the host is empty or an IP address and the port is a number of at
  // most 65535. So "localhost:8443", ":http" and "8443", which has no colon, give 0, and so does
  // ":65536", one above the limit.
  struct Case {
    const char* address;
    int64_t want;
  } cases[] = {
      {":8443", 8443},         {"0.0.0.0:8443", 8443}, {"127.0.0.1:443", 443}, {"[::]:443", 443},
      {"localhost:8443", 0},   {"8443", 0},            {":http", 0},           {":65536", 0},
      {"[::1]:70000", 0},      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ServicePort(c.address), c.want);
  }
}

// Failed posts are logged by kind and change nothing of the routes.
struct PostFailureCase {
  const char* name;
  std::vector<Error> script;  // by post: a.example.test, p.example.test, then the deregistrations
  std::vector<std::pair<std::string, std::string>> want_logs;  // level, message
};

asio::awaitable<void> RunPostFailure(PostFailureCase c) {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  // Set before any route is registered, since positions count from the service's first post.
  svc->publisher->script = c.script;
  AgentLink link = NewAgentLink(ex);
  auto info = Info({"a.example.test"});
  info->PrincipalOnlyDomains = {"p.example.test"};
  auto manager = svc->factory(info, link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  std::string hello = Hello("a.example.test");
  auto both = co_await (Exchange(svc->Address(), hello) && AgentServe(link.agent, "routed"));
  auto& [answer, got] = both;
  // The route works although its event may have failed, so events and routing do not depend on
  // each other.
  EXPECT_EQ(answer, "routed");
  co_await (*manager)->DeregisterRoutes(Background());
  std::string after = co_await Exchange(svc->Address(), hello);
  EXPECT_EQ(after, "");
  // Two names with two posts each: a failed registration post neither stops the remaining posts
  // nor cancels the deregistration event.
  EXPECT_EQ(svc->publisher->Posts().size(), 4u);

  std::vector<std::pair<std::string, std::string>> logged;
  for (auto& r : svc->logs->TextRecords()) {
    // The reference stays valid although looking up other fields may add entries, since inserting
    // into a std::map does not move its elements.
    const std::string& m = r["message"];
    // Keeps only the records about posting, so that the unrelated lines of the proxy and the
    // routes do not disturb the comparison, which covers order as well as text.
    if (m.find("post") != std::string::npos || m == "endpoint already deregistered") {
      logged.emplace_back(r["level"], m);
      if (r["level"] == "warn") {
        EXPECT_EQ(r["error"], "broker down");
      }
    }
  }
  EXPECT_EQ(logged, c.want_logs);
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, PostFailuresAreLoggedByKind) {
  const Error down = Errorf("broker down");
  // The known errors are wrapped and not passed bare, so the cases also show that the kind is
  // recognised through added text.
  const Error skipped = Errorf("sink off: %w", ErrSkippedPostEvent);
  const Error unknown = Errorf("gone: %w", ErrEventTargetNotFound);
  using Logs = std::vector<std::pair<std::string, std::string>>;
  PostFailureCase cases[] = {
      {"skipped posts are silent", {skipped, skipped, skipped, skipped}, {}},
      {"unknown targets on deregistration",
       {Error(), Error(), unknown, unknown},
       Logs{{"debug", "endpoint already deregistered"}, {"debug", "endpoint already deregistered"}}},
      {"other failures",
       {down, down, down, down},
       Logs{{"warn", "failed to post EndpointRegistered event"},
            {"warn", "failed to post EndpointRegistered event for principal-only domain"},
            {"warn", "failed to post EndpointDeregistered event"},
            {"warn", "failed to post EndpointDeregistered event for principal-only domain"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brinmor::testing::RunCoroutine(RunPostFailure(c));
  }
}

// ---- registration and deregistration of one tunnel ----

asio::awaitable<void> SpawnedRegister(RouteManager* manager, std::shared_ptr<Event> done) {
  co_await manager->RegisterRoutes(Background());
  done->Set();
}

asio::awaitable<void> SpawnedDeregister(RouteManager* manager, std::shared_ptr<Event> done) {
  co_await manager->DeregisterRoutes(Background());
  done->Set();
}

asio::awaitable<void> DeregistrationDuringRegistration() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  svc->publisher->hold_at = 0;  // the post for a.example.test, once its route is in
  AgentLink link = NewAgentLink(ex);
  auto manager = svc->factory(Info({"a.example.test", "b.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  auto registered = std::make_shared<Event>(), deregistered = std::make_shared<Event>();
  asio::co_spawn(ex, SpawnedRegister(manager->get(), registered), asio::detached);
  // From here on, registration is known to be suspended inside its first post: the first route is
  // in and the second has not been tried.
  Status held = co_await svc->publisher->held.Wait(Background());
  BRINMOR_CO_ASSERT_OK(held);
  asio::co_spawn(ex, SpawnedDeregister(manager->get(), deregistered), asio::detached);
  // Each turn through the executor lets other ready work run. Without these turns the check below
  // would pass merely because deregistration had not begun.
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
  EXPECT_FALSE(deregistered->IsSet()) << "deregistration did not wait for the registration under way";
  // Lets the held post finish. Registration then finds that deregistration has begun and skips the
  // second name, after which deregistration removes the first.
  svc->publisher->gate.Set();
  Status r = co_await registered->Wait(Background());
  Status d = co_await deregistered->Wait(Background());
  BRINMOR_CO_ASSERT_OK(r);
  BRINMOR_CO_ASSERT_OK(d);

  // The route added before deregistration began is gone; the one after it was never added.
  EXPECT_EQ(svc->publisher->Summary(), (std::vector<std::string>{
                                           "EndpointRegistered a.example.test",
                                           "EndpointDeregistered a.example.test",
                                       }));
  for (const char* name : {"a.example.test", "b.example.test"}) {
    std::string answer = co_await Exchange(svc->Address(), Hello(name));
    EXPECT_EQ(answer, "") << name;
  }
  EXPECT_EQ(svc->metrics->opened.load(), 0);
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, DeregistrationWaitsForASlowRegistration) {
  brinmor::testing::RunCoroutine(DeregistrationDuringRegistration());
}

asio::awaitable<void> RegistrationAfterDeregistration() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto info = Info({"a.example.test"});
  info->PrincipalOnlyDomains = {"p.example.test"};
  auto manager = svc->factory(info, link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  // Called in reverse order on purpose: a tunnel may end before its registration has run at all,
  // and a late registration must not leave routes behind that nothing would remove.
  co_await (*manager)->DeregisterRoutes(Background());
  co_await (*manager)->RegisterRoutes(Background());
  std::string answer = co_await Exchange(svc->Address(), Hello("a.example.test"));
  EXPECT_EQ(answer, "");
  // The principal-only name gets its deregistration event though it was never registered, whereas
  // the routed name gets none because no route was added for it.
  EXPECT_EQ(svc->publisher->Summary(), (std::vector<std::string>{"EndpointDeregistered p.example.test"}));
  EXPECT_TRUE(svc->Logged("addedSNIRoute").empty());
  (void)svc->transport->TCPProxy()->Close();
  link.server->Close();
}

TEST(RouteManagerTest, RegistrationAfterDeregistrationAddsNothing) {
  brinmor::testing::RunCoroutine(RegistrationAfterDeregistration());
}

// ---- failures on the way to the agent ----

asio::awaitable<void> StreamOpenFails() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  AgentLink link = NewAgentLink(ex);
  auto manager = svc->factory(Info({"a.example.test"}), link.server);
  BRINMOR_CO_ASSERT_OK(manager);
  co_await (*manager)->RegisterRoutes(Background());
  link.agent->Close();
  // Waits until the server's session has seen the agent's close. Without this the connection below
  // could arrive while the session still seems open, and the failure would depend on timing.
  Error ended = co_await link.server->Wait();
  (void)ended;
  std::string answer = co_await Exchange(svc->Address(), Hello("a.example.test"));
  EXPECT_EQ(answer, "");
  // The failed opening is counted as an error on top of the ordinary count: the connection was
  // opened once and is no longer active.
  EXPECT_EQ(svc->metrics->connection_errors.load(), 1);
  EXPECT_EQ(svc->metrics->opened.load(), 1);
  EXPECT_EQ(svc->metrics->active.load(), 0);
  auto logged = svc->Logged("closeRequestError");
  BRINMOR_CO_ASSERT(logged.size() == 1);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_FALSE(logged[0]["error"].empty());
  EXPECT_EQ(logged[0]["principal"], "alice");
  (void)svc->transport->TCPProxy()->Close();
}

TEST(RouteManagerTest, StreamOpenFailureClosesAndCounts) { brinmor::testing::RunCoroutine(StreamOpenFails()); }

asio::awaitable<void> SecondStart() {
  auto ex = co_await asio::this_coro::executor;
  auto svc = NewService(ex, {});
  // NewService has already started the transport, so this second call must be refused with an
  // error of its own and leave the listener running.
  Status again = svc->transport->Start();
  BRINMOR_CO_ASSERT(!again.has_value());
  EXPECT_TRUE(again.error().Is(tcpproxy::ErrAlreadyStarted));
  // An address that is in use cannot be listened on.
  auto busy = NewService(ex, {.listen = svc->Address(), .start = false});
  Status refused = busy->transport->Start();
  EXPECT_FALSE(refused.has_value());
  (void)svc->transport->TCPProxy()->Close();
}

TEST(RouteManagerTest, TransportStartFailures) { brinmor::testing::RunCoroutine(SecondStart()); }

}  // namespace
}  // namespace brinmor::internal::cmd::server::service
