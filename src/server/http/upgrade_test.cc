/*
 * Checks the 101 answer from its formatted bytes up to whole requests over TCP, along with the
 * connectors that supply its headers. In the whole requests a handler builds the tunnel context,
 * then the connector, and only then takes the connection over, so a refusal arrives as an ordinary
 * HTTP answer. FakeHost records what reaches a tunnel host; the last test runs a real TunnelHost
 * with a yamux agent instead. That test deals out its callers from a queue, so its requests must
 * be sent in the queue's order.
 */
#include "server/http/upgrade.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/principal.h"
#include "common/httpserver/request_id.h"
#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/http/recorder.h"
#include "platform/http/testing/server.h"
#include "platform/net/dial.h"
#include "platform/net/pipe.h"
#include "platform/yamux/session.h"
#include "server/http/authorisation.h"
#include "server/http/host_creator.h"
#include "server/http/test_requests.h"
#include "server/http/tunnel_context.h"
#include "server/http/tunnel_request_error.h"
#include "tunnel/model/type.h"

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

namespace http = platform::http;
namespace pnet = platform::net;
using tunnel::model::DirectionKind;
using tunnel::model::ServiceKind;
using tunnel::model::VisibilityKind;
using fixtures::Grant;
using fixtures::kAlice;
using fixtures::Reverse;

// Compares the complete string, so an extra header or a missing empty line fails too. The two
// spellings of the endpoint-domains header fold into one canonical name, and b.example stays ahead
// of a.example because the sort looks at names alone and is stable.
TEST(UpgradeAnswerTest, Bytes) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Want;
  };
  std::vector<Case> cases = {
      {"no headers", {}, "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
      {"sorted by byte, canonical names, repeated values in order",
       {{"X-Tunnel-Principal", "alice"},
        {"x-tunnel-endpoint-domains", "b.example"},
        {"X-Tunnel-Base-Domain", "a.example"},
        {"X-Tunnel-Endpoint-Domains", "a.example"},
        {"X-Tunnel-Connection-Id", "c"}},
       "HTTP/1.1 101 Switching Protocols\r\n"
       "X-Tunnel-Base-Domain: a.example\r\n"
       "X-Tunnel-Connection-Id: c\r\n"
       "X-Tunnel-Endpoint-Domains: b.example\r\n"
       "X-Tunnel-Endpoint-Domains: a.example\r\n"
       "X-Tunnel-Principal: alice\r\n"
       "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    http::Header h;
    for (const auto& [n, v] : c.Fields) h.AddRaw(n, v);
    Result<std::string> got = FormatUpgradeResponse(h);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
  }
}

// One bad field must refuse the whole answer. Dropping just that field would hand the agent a 101
// with incomplete metadata.
TEST(UpgradeAnswerTest, ValuesThatWouldSplitTheAnswerAreRefused) {
  struct Case {
    const char* Name;
    std::string Field, Value;
    std::string Error;  // empty: formatted
  };
  // The NUL case gives its length, 3, because a string built from the bare literal would stop at
  // the NUL and become "a", which is a valid value.
  const Case cases[] = {
      {"a sub that adds a line", "X-Tunnel-Principal", "evil\r\nSet-Cookie: injected=1",
       "invalid value of header X-Tunnel-Principal in upgrade response"},
      {"a sub that ends the head", "X-Tunnel-Principal", "\r\n\r\nHTTP/1.1 200 OK",
       "invalid value of header X-Tunnel-Principal in upgrade response"},
      {"a bare line feed in a domain", "X-Tunnel-Custom-Domains", "a.test (x\ny)",
       "invalid value of header X-Tunnel-Custom-Domains in upgrade response"},
      {"a NUL", "X-Tunnel-Principal", std::string("a\0b", 3),
       "invalid value of header X-Tunnel-Principal in upgrade response"},
      {"a name with a blank", "X Tunnel", "a", "invalid header name \"X Tunnel\" in upgrade response"},
      {"blanks and tabs are fine", "X-Tunnel-Principal", "a b\tc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    http::Header h;
    // A good header goes in next to the one under test, so a refusal can only come from the second
    // field.
    h.AddRaw("X-Tunnel-Base-Domain", "a.example");
    h.AddRaw(c.Field, c.Value);
    Result<std::string> got = FormatUpgradeResponse(h);
    if (c.Error.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
}

// A tunnel host that keeps what it is given and writes a marker where the multiplexer would
// begin.
struct FakeHost final : TunnelCreator {
  std::optional<server::tunnels::ReverseTunnelInfo> Reverse;
  std::optional<server::tunnels::ForwardTunnelInfo> Forward;
  // Kept beyond the call so that a test can look at the context after the request has ended.
  Context TunnelCtx;
  // Counts the calls of ForwardTargets, which shows whether a request was turned down before or
  // after the search.
  int Searches = 0;
  // What each search returns. A test assigns a group or an Error here before it builds a
  // connector.
  Result<server::tunnels::ForwardTunnelTargetGroup> Targets = server::tunnels::ForwardTunnelTargetGroup{};
  bool RefuseForward = false;

  // Hijack has already sent the 101 when this runs, so the marker must follow the answer's empty
  // line directly. Closing the connection afterwards gives the client an end of stream, which its
  // ReadToEnd waits for.
  asio::awaitable<Result<TunnelPtr>> CreateReverseTunnel(Context ctx, pnet::ConnPtr conn,
                                                         server::tunnels::ReverseTunnelInfo info,
                                                         server::tunnels::AdmissionPtr) override {
    Reverse = std::move(info);
    TunnelCtx = ctx;
    const std::string marker = "MUX";
    auto written = co_await conn->Write(pnet::Bytes(reinterpret_cast<const uint8_t*>(marker.data()), marker.size()));
    if (!written) co_return written.error();
    conn->Close();
    co_return TunnelPtr();
  }
  // The return type has no room for an error, so a null pointer is how this call reports failure.
  // The connector turns it into "failed to create forward tunnel".
  asio::awaitable<TunnelPtr> CreateForwardTunnel(Context ctx, pnet::ConnPtr, server::tunnels::ForwardTunnelInfo info,
                                                 server::tunnels::AdmissionPtr) override {
    Forward = std::move(info);
    TunnelCtx = ctx;
    co_return TunnelPtr();
  }
  asio::awaitable<Result<server::tunnels::ForwardTunnelTargetGroup>> ForwardTargets(Context) override {
    Searches++;
    co_return Targets;
  }
};

// Names every caller alice without looking at the context, so no credentials are needed in the
// requests.
class AllowExtractor final : public auth::PrincipalExtractor {
 public:
  Result<auth::PrincipalContextPtr> ExtractPrincipal(Context) const override {
    return std::make_shared<const auth::PrincipalContext>(
        auth::PrincipalContext{.ID = "alice", .Source = "jwt", .Attributes = nullptr, .Roles = std::nullopt});
  }
};

// Sets the custom-domain privilege and leaves the others at their defaults, which covers the shop
// domain asked for in UpgradeAnswerOnTheWire.
class GrantingAuthoriser final : public server::authz::TunnelAuthoriser {
 public:
  std::string_view Name() const override { return "granting"; }
  asio::awaitable<Result<std::optional<server::authz::TunnelAuthorisation>>> Privileges(Context, std::string principal,
                                                                                  std::vector<std::string>) const override {
    server::authz::PrivilegeConfig p;
    p.HasCustomDomain = true;
    co_return server::authz::TunnelAuthorisation{std::make_shared<const server::authz::PrivilegeConfig>(p), principal};
  }
};

// The tunnel endpoint's road for a reverse service, as far as this package takes it.
asio::awaitable<void> ServeReverseOn(std::shared_ptr<TunnelCreator> host, RouteHoldersFunc holders,
                                     http::ResponseWriter& w, http::Request& r) {
  auto tc = co_await NewTunnelContext(DirectionKind("reverse"), ServiceKind("tls"), VisibilityKind("public"), r);
  if (!tc) {
    w.WriteHeader(400);
    co_return;
  }
  // Built before the hand-over because a refusal found here still needs the ordinary writer.
  // TunnelRequestErrorStatus picks the code: 403 for a forbidden name, 500 for an error without a
  // status.
  auto connector = ReverseTunnelConnector(r.Context(), std::make_shared<const TunnelContext>(std::move(*tc)), host,
                                          "tunnel.example", 443, holders);
  if (!connector) {
    co_await http::WriteError(w, connector.error().Message(), TunnelRequestErrorStatus(connector.error()));
    co_return;
  }
  // Hijack answers its own failures where the writer still allows it, so writing a second answer
  // here would be wrong.
  auto conn = co_await Hijack(w, connector->Headers);
  if (!conn) co_return;
  auto created = co_await connector->Connect(*conn, nullptr);
  // The agent has read a 101 by now and no HTTP status can follow it. Closing the connection is
  // the one signal left.
  if (!created) (*conn)->Close();
}

// FakeHost keeps no record of names in use, so there is no holder lookup to pass on.
asio::awaitable<void> ServeReverse(std::shared_ptr<FakeHost> host, http::ResponseWriter& w, http::Request& r) {
  co_await ServeReverseOn(host, nullptr, w, r);
}

// The order follows the request: "@" stands for the base domain itself, "app" becomes a label
// below it, and the custom domain comes last, in lower case.
std::vector<std::string> ExpectedDomains(const std::string& base) { return {base, "app." + base, "shop.example.org"}; }

// Follows one request through the request-id middleware, the authorisation handler, the connector
// and Hijack, then compares every byte the client receives.
BRINMOR_CO_TEST(TunnelContextTest, UpgradeAnswerOnTheWire) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto host = std::make_shared<FakeHost>();
  TunnelAuthorisationHandler auth{.Authoriser = std::make_shared<GrantingAuthoriser>(),
                                  .Extractor = std::make_shared<AllowExtractor>(),
                                  .Metrics = nullptr};
  http::ServerConfig cfg;
  // The request-id middleware sets a header on every ordinary answer; the 101 must not carry it.
  cfg.Handler = common::httpserver::RequestIDMiddleware(auth.Wrap(http::MakeHandler(std::bind_front(&ServeReverse, host))));
  auto s = platform::http::testing::StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);

  auto conn = co_await pnet::Dial(Background(), "tcp", s->Addr, 5 * Second);
  BRINMOR_CO_ASSERT_OK(conn);
  // The body says "tcp" while the handler serves "tls", and the answer has to carry the handler's
  // type. The custom domain is in mixed case to show that it comes back as shop.example.org.
  const std::string body = "{\"type\":\"tcp\",\"endpoints\":[\"@\",\"app\"],\"custom_domains\":[\"Shop.Example.org\"]}";
  const std::string request = Sprintf(
      "POST /brinmor/svc/ HTTP/1.1\r\nHost: control.example\r\nX-Quarn-Request-Id: agent-1\r\n"
      "Connection: Upgrade\r\nContent-Length: %d\r\n\r\n%s",
      body.size(), body);
  auto sent = co_await platform::http::testing::WriteText(*conn, request);
  BRINMOR_CO_ASSERT_OK(sent);
  auto answer = co_await platform::http::testing::ReadToEnd(*conn);
  BRINMOR_CO_ASSERT_OK(answer);
  // Checked before the expected text is built, since the connection id is not known in advance and
  // has to be read from what the host was given.
  BRINMOR_CO_ASSERT(host->Reverse.has_value());

  const std::string base = std::string(kAlice) + ".tunnel.example";
  // The origin address is the client's local address, which is the peer address the server sees.
  // "MUX" right after the empty line proves that nothing slips in between the head and the
  // multiplexer's first byte.
  const std::string want = Sprintf(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "X-Tunnel-Base-Domain: %s\r\n"
      "X-Tunnel-Connection-Id: %s\r\n"
      "X-Tunnel-Custom-Domains: shop.example.org\r\n"
      "X-Tunnel-Direction-Type: reverse\r\n"
      "X-Tunnel-Endpoint-Domains: %s\r\n"
      "X-Tunnel-Endpoint-Domains: app.%s\r\n"
      "X-Tunnel-Endpoint-Domains: shop.example.org\r\n"
      "X-Tunnel-Origin-Addr: %s\r\n"
      "X-Tunnel-Principal: alice\r\n"
      "X-Tunnel-Service-Type: tls\r\n"
      "X-Tunnel-Traffic-Port: 443\r\n"
      "X-Tunnel-Visibility-Type: public\r\n"
      "\r\n"
      "MUX",
      base, host->Reverse->ConnectionID, base, base, (*conn)->LocalAddr().String());
  EXPECT_EQ(*answer, want);
  EXPECT_EQ(host->Reverse->RequestID, "agent-1");
  EXPECT_EQ(host->Reverse->Principal, "alice");
  EXPECT_EQ(host->Reverse->EndpointDomains, ExpectedDomains(base));
  // The tunnel outlives the request: its context is not cancelled with it, and keeps the grant.
  EXPECT_FALSE(host->TunnelCtx.Done());
  auto grant = TunnelAuthorisationFromContext(host->TunnelCtx);
  BRINMOR_CO_ASSERT(grant != nullptr);
  EXPECT_EQ(grant->Principal, "alice");
  co_await platform::http::testing::Stop(*s, &tasks);
}

// Takes one connector through a successful search and a failed tunnel creation, then repeats the
// build with a failing search and with a grant that lacks forward tunnels. The cases share one
// host, so the search count adds up across them.
BRINMOR_CO_TEST(TunnelContextTest, ForwardConnector) {
  auto host = std::make_shared<FakeHost>();
  server::tunnels::ForwardTunnelTargetGroup targets(1);
  targets[0].RemoteAddress = "198.51.100.4:22";
  host->Targets = targets;
  // The last argument of Grant allows forward tunnels; the refused case below differs from this
  // one in that argument. The fixture builds a reverse context, so the direction is switched
  // afterwards.
  auto tc = std::make_shared<TunnelContext>(Reverse("{\"type\":\"ssh\"}", Grant("alice", false, true)));
  tc->DirectionType = DirectionKind("forward");
  auto connector = co_await ForwardTunnelConnector(Background(), tc, host);
  BRINMOR_CO_ASSERT_OK(connector);
  EXPECT_EQ(connector->Headers.Get("X-Tunnel-Forward-Target-Internet-Addr"), "198.51.100.4");
  EXPECT_EQ(host->Searches, 1);
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = pnet::Pipe(ex);
  auto created = co_await connector->Connect(a, nullptr);
  // FakeHost returned null, yet it has recorded the info, so both the error text and the recorded
  // fields can be checked from one call.
  BRINMOR_CO_ASSERT(!created.has_value());
  EXPECT_EQ(created.error().Message(), "failed to create forward tunnel");
  BRINMOR_CO_ASSERT(host->Forward.has_value());
  EXPECT_EQ(host->Forward->DirectionType, "forward");
  EXPECT_EQ(host->Forward->Type, "ssh");

  host->Targets = Error("no forward targets found for ssh in [x]");
  auto missing = co_await ForwardTunnelConnector(Background(), tc, host);
  BRINMOR_CO_ASSERT(!missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed to find forward targets: no forward targets found for ssh in [x]");
  // A failed search is no refusal of the request. Its status would be 500, and the agent must not
  // take it for a 4xx and stop retrying.
  EXPECT_FALSE(IsTunnelRequestError(missing.error()));

  auto refused_tc = std::make_shared<TunnelContext>(Reverse("{\"type\":\"ssh\"}", Grant("alice", false, false)));
  auto refused = co_await ForwardTunnelConnector(Background(), refused_tc, host);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "failed to create forward tunnel info: HTTP 403: principal alice is not authorized to create forward "
            "tunnels: forward tunnels not enabled");
  // The 403 sits below the "failed to create forward tunnel info" wrapping and must still be found
  // through it.
  EXPECT_EQ(TunnelRequestErrorStatus(refused.error()), 403);
  EXPECT_EQ(host->Searches, 2);  // a refused request does not search
}

// The recorder has no connection to give up. Hijack then returns the error and writes nothing,
// which leaves the answer to its caller.
BRINMOR_CO_TEST(UpgradeAnswerTest, WriterWithoutConnection) {
  http::ResponseRecorder rec;
  http::Header h;
  h.Set("X-Tunnel-Principal", "alice");
  auto conn = co_await Hijack(rec, h);
  BRINMOR_CO_ASSERT(!conn.has_value());
  // With a start position of 0, rfind matches at the beginning or not at all. The rest of the
  // message is a demangled type name, so only the prefix is compared.
  EXPECT_EQ(conn.error().Message().rfind("hijacking not supported by response writer ", 0), 0u)
      << conn.error().Message();
  EXPECT_FALSE(rec.WroteHeader());
  EXPECT_EQ(rec.Body(), "");
}

// A writer whose connection is gone by the time it is taken over.
class LostConnectionWriter final : public http::ResponseWriter {
 public:
  // Takes everything written as an ordinary answer, so the test can read the status and body sent
  // after the failed hand-over.
  http::ResponseRecorder rec;
  http::Header& Header() override { return rec.Header(); }
  void WriteHeader(int status) override { rec.WriteHeader(status); }
  asio::awaitable<Status> Write(pnet::Bytes data) override { return rec.Write(data); }
  asio::awaitable<Status> Flush() override { return rec.Flush(); }
  // This error is not ErrNotSupported, so it leads Hijack into the branch that answers 500 with
  // the error's text.
  asio::awaitable<Result<pnet::ConnPtr>> Hijack() override { co_return Error("connection reset by peer"); }
};

// A writer that counts its hand-overs.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::ResponseRecorder rec;
  int HandOvers = 0;
  http::Header& Header() override { return rec.Header(); }
  void WriteHeader(int status) override { rec.WriteHeader(status); }
  asio::awaitable<Status> Write(pnet::Bytes data) override { return rec.Write(data); }
  asio::awaitable<Status> Flush() override { return rec.Flush(); }
  // Counts before it fails, so even a single unwanted call shows up in HandOvers.
  asio::awaitable<Result<pnet::ConnPtr>> Hijack() override {
    ++HandOvers;
    co_return Error("connection reset by peer");
  }
};

BRINMOR_CO_TEST(UpgradeAnswerTest, RefusedMetadataIsAnswered500BeforeTheHandOver) {
  CountingWriter w;
  http::Header h;
  h.AddRaw("X-Tunnel-Principal", "evil\r\nSet-Cookie: injected=1");
  auto conn = co_await Hijack(w, h);
  BRINMOR_CO_ASSERT(!conn.has_value());
  // The caller's error names the offending header, while the client gets only the general text
  // checked below.
  EXPECT_EQ(conn.error().Message(),
            "failed to write upgrade response: invalid value of header X-Tunnel-Principal in upgrade response");
  // Zero hand-overs proves the order: the headers are formatted first, while the writer can still
  // send a 500.
  EXPECT_EQ(w.HandOvers, 0);
  EXPECT_EQ(w.rec.Code(), 500);
  EXPECT_EQ(w.rec.Body(), "invalid tunnel metadata\n");
  EXPECT_EQ(w.rec.Body().find("injected"), std::string::npos);
}

BRINMOR_CO_TEST(UpgradeAnswerTest, FailedHandOverIsAnswered500) {
  LostConnectionWriter w;
  // Empty headers format without error, so the failure can only come from the hand-over itself.
  auto conn = co_await Hijack(w, http::Header());
  BRINMOR_CO_ASSERT(!conn.has_value());
  EXPECT_EQ(conn.error().Message(), "connection reset by peer");
  EXPECT_EQ(w.rec.Code(), 500);
  EXPECT_EQ(w.rec.Body(), "connection reset by peer\n");
  EXPECT_EQ(w.rec.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace brinmor::server::http

namespace brinmor::server::http {
namespace BRINMOR_UNITY_ID {

// Wakes a waiter once a tunnel has connected.
class ConnectedSignal final : public server::events::EventPublisher {
 public:
  std::shared_ptr<Event> connected = std::make_shared<Event>();
  // Other event types are accepted and ignored, so the waiter does not wake early on an unrelated
  // event.
  asio::awaitable<Status> PostSimpleEvent(Context, tunnel::model::Type type, nlohmann::ordered_json) override {
    if (type == tunnel::model::kTunnelConnected) connected->Set();
    co_return Ok();
  }
};

// Hands out the principals in turn.
class QueuedExtractor final : public auth::PrincipalExtractor {
 public:
  explicit QueuedExtractor(std::vector<std::string> names) : names_(std::move(names)) {}
  Result<auth::PrincipalContextPtr> ExtractPrincipal(Context) const override {
    std::lock_guard lock(mu_);
    // More requests than names makes at() throw, where plain indexing would read past the end of
    // the vector.
    std::string name = names_.at(next_++);
    return std::make_shared<const auth::PrincipalContext>(
        auth::PrincipalContext{.ID = name, .Source = "jwt", .Attributes = nullptr, .Roles = std::nullopt});
  }

 private:
  // Guards next_, which changes inside a const method; names_ stays as constructed. Both the mutex
  // and the counter are mutable for that reason.
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  mutable size_t next_ = 0;
};

// Sets the subdomain privilege, which the requests for "shared" need, and leaves the others at
// their defaults.
class SubdomainAuthoriser final : public server::authz::TunnelAuthoriser {
 public:
  std::string_view Name() const override { return "subdomain"; }
  asio::awaitable<Result<std::optional<server::authz::TunnelAuthorisation>>> Privileges(Context, std::string principal,
                                                                                  std::vector<std::string>) const override {
    server::authz::PrivilegeConfig p;
    p.HasCustomSubdomain = true;
    co_return server::authz::TunnelAuthorisation{std::make_shared<const server::authz::PrivilegeConfig>(p), principal};
  }
};

// Reads one byte at a time up to the end of the answer's head, so that nothing after it is lost.
asio::awaitable<Result<std::string>> ReadHead(pnet::ConnPtr conn) {
  std::string head;
  // The length is tested first because size() - 4 is unsigned: with 3 bytes read it would wrap to
  // a huge position and compare would throw.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    uint8_t c = 0;
    auto n = co_await conn->Read(pnet::MutableBytes(&c, 1));
    if (!n) co_return n.error();
    // A read that yields no byte appends nothing, and the loop simply reads again.
    if (*n == 1) head += static_cast<char>(c);
  }
  co_return head;
}

// Returns the connection with the answer still unread, so the caller decides how to read it. With
// close set, the server is asked to end the connection after its answer, which lets ReadToEnd
// finish; without it the connection stays open for the multiplexer.
asio::awaitable<Result<pnet::ConnPtr>> SendUpgrade(std::string addr, std::string subdomain, bool close) {
  auto conn = co_await pnet::Dial(Background(), "tcp", addr, 5 * Second);
  if (!conn) co_return conn.error();
  // With "@" as the sole endpoint, the subdomain "shared" yields one domain,
  // shared.tunnel.example.
  const std::string body = Sprintf("{\"type\":\"tcp\",\"subdomain\":\"%s\",\"endpoints\":[\"@\"]}", subdomain);
  const std::string request =
      Sprintf("POST /brinmor/svc/ HTTP/1.1\r\nHost: control.example\r\nConnection: %s\r\nContent-Length: %d\r\n\r\n%s",
              close ? "close" : "Upgrade", body.size(), body);
  auto sent = co_await platform::http::testing::WriteText(*conn, request);
  if (!sent) co_return sent.error();
  co_return conn;
}

// One name for each SendUpgrade call in the test below, in the same order. Adding or moving a
// request there means changing this list.
std::vector<std::string> Callers() { return {"alice", "bob", "alice"}; }

// Runs a real tunnel host to show that a name held by a live tunnel is closed to another principal
// but open to its own holder.
BRINMOR_CO_TEST(TunnelContextTest, ThroughTheTunnelHost) {
  auto ex = co_await asio::this_coro::executor;
  auto [host_ctx, cancel_host] = WithCancel(Background());
  auto publisher = std::make_shared<ConnectedSignal>();
  server::tunnels::TunnelHostConfig config;
  config.ServiceType = ServiceKind("tls");
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  config.ListenAddress = "127.0.0.1:0";
  config.ExternalPort = 443;
  config.VisibilityType = VisibilityKind("public");
  config.DirectionType = DirectionKind("reverse");
  config.Executor = ex;
  auto made = server::tunnels::NewTunnelHost(host_ctx, publisher, nullptr, config);
  BRINMOR_CO_ASSERT_OK(made);
  std::shared_ptr<server::tunnels::TunnelHost> host = *made;
  auto started = host->Start();
  BRINMOR_CO_ASSERT_OK(started);

  TaskGroup tasks(ex);
  TunnelAuthorisationHandler auth{.Authoriser = std::make_shared<SubdomainAuthoriser>(),
                                  .Extractor = std::make_shared<QueuedExtractor>(Callers()),
                                  .Metrics = nullptr};
  http::ServerConfig cfg;
  // The creator and the holder lookup use the same host, so the check on bob's request sees the
  // route that alice's tunnel registered.
  cfg.Handler = auth.Wrap(
      http::MakeHandler(std::bind_front(&ServeReverseOn, NewTunnelHostCreator(host), HostRouteHolders(host))));
  auto s = platform::http::testing::StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(s);

  // alice's tunnel: the 101 head, then the multiplexer on the same connection.
  auto first = co_await SendUpgrade(s->Addr, "shared", false);
  BRINMOR_CO_ASSERT_OK(first);
  auto head = co_await ReadHead(*first);
  BRINMOR_CO_ASSERT_OK(head);
  EXPECT_EQ(head->rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << *head;
  EXPECT_NE(head->find("X-Tunnel-Endpoint-Domains: shared.tunnel.example\r\n"), std::string::npos) << *head;
  // The agent takes yamux's server role on the very connection that carried the 101. ReadHead
  // stopped exactly at the empty line, so the session misses none of its bytes.
  auto agent = platform::yamux::Server(*first);
  BRINMOR_CO_ASSERT_OK(agent);
  {
    // The 101 is sent before Connect runs, so reading it does not prove that the host has the
    // tunnel. The event does, and the time limit turns a lost event into a failure instead of a
    // hang.
    auto [wait_ctx, done] = WithTimeout(Background(), 10 * Second);
    auto connected = co_await publisher->connected->Wait(wait_ctx);
    done();
    BRINMOR_CO_ASSERT_OK(connected);
  }
  EXPECT_EQ(host->TunnelCount(), 1);
  EXPECT_EQ(host->TunnelCountForPrincipal("alice"), 1);

  // bob asks for the name alice's live tunnel holds.
  auto second = co_await SendUpgrade(s->Addr, "shared", true);
  BRINMOR_CO_ASSERT_OK(second);
  // The connector refuses before the hand-over, so this is a normal HTTP answer that can be read
  // to its end.
  auto refused = co_await platform::http::testing::ReadToEnd(*second);
  BRINMOR_CO_ASSERT_OK(refused);
  EXPECT_EQ(refused->rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << *refused;
  // The leading empty line ties the match to the start of the body. The body repeats the status
  // because Message() puts "HTTP 403: " before the reason.
  EXPECT_NE(refused->find("\r\n\r\nHTTP 403: endpoint domain \"shared.tunnel.example\" is in use by another principal\n"),
            std::string::npos)
      << *refused;

  // alice again (an agent reconnecting while its old tunnel lingers) may share the name.
  auto third = co_await SendUpgrade(s->Addr, "shared", false);
  BRINMOR_CO_ASSERT_OK(third);
  auto again = co_await ReadHead(*third);
  BRINMOR_CO_ASSERT_OK(again);
  // The 101 is enough here: the name check comes before it, so no yamux session is started on this
  // connection.
  EXPECT_EQ(again->rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << *again;
  (*third)->Close();

  (*agent)->Close();
  // The host is stopped and its context cancelled before the wait, which would otherwise have
  // nothing to end it but the timeout. The HTTP server goes last, after the host has finished.
  host->Stop();
  cancel_host();
  auto [wait_ctx, done] = WithTimeout(Background(), 10 * Second);
  auto waited = co_await host->Wait(wait_ctx);
  done();
  EXPECT_TRUE(waited.has_value());
  co_await platform::http::testing::Stop(*s, &tasks);
}

}  // namespace
}  // namespace brinmor::server::http
