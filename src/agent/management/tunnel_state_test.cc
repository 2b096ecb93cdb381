/*
 * Tests the content type check and the public state mapping as tables, then drives the three
 * routes through a router. One test uses a manager that was not started, so its POST requests end
 * at the checks or at the manager's refusal. Two run a started manager against an endpoint that
 * refuses connections, which keeps a tunnel running while it retries. The last puts in a
 * controller whose errors no table knows. Refusals are compared by their exact bodies, since the
 * messages are what clients see.
 */
#include "agent/management/tunnel_state.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/management/api_testing.h"
#include "agent/tunnels/manager_testing.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/task_group.h"
#include "platform/http/serve_mux.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
using json = nlohmann::ordered_json;
using testing::Answer;
using testing::Call;
using testing::Keys;
using testing::Seq;
using tunnel::model::State;

constexpr const char* kJSON = "application/json";

TEST(RequireJSONContentTypeTest, OnlyTheJSONMediaTypePasses) {
  struct Case {
    const char* Value;  // null: no header
    bool Passes;
  };
  // The passing rows vary case, blanks and parameters. The refused ones cover a different or
  // longer subtype, a missing part, a parameter without value or name, and a quoted value that is
  // not closed.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/json;charset=\"utf-8\"", true},
      {" application/json ", true},
      {nullptr, false},
      {"", false},
      {"text/json", false},
      {"application/json-patch+json", false},
      {"application/jsonx", false},
      {"application/", false},
      {"application json", false},
      {"application/json; charset", false},
      {"application/json; =x", false},
      {"application/json; a=\"open", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value ? c.Value : "(none)");
    phttp::Request r;
    if (c.Value) r.Header.Set("Content-Type", c.Value);
    EXPECT_EQ(RequireJSONContentType(r), c.Passes);
  }
}

TEST(PublicTunnelStateTest, FromTheLifecycleAndTheMachineState) {
  struct Case {
    bool Running;
    std::optional<State> Machine;
    const char* Public;
  };
  // Registered comes out the same with Running true and false. With Running false the other states
  // listed are "stopped", and with Running true a closed machine or none at all is "connecting".
  const Case cases[] = {
      {true, State::kConnected, "running"},     {true, State::kClosing, "stopping"},
      {true, State::kFailed, "failed"},         {true, State::kRegistered, "registered"},
      {true, State::kConnecting, "connecting"}, {true, State::kClosed, "connecting"},
      {true, std::nullopt, "connecting"},       {false, State::kRegistered, "registered"},
      {false, State::kConnected, "stopped"},    {false, State::kFailed, "stopped"},
      {false, State::kClosing, "stopped"},      {false, std::nullopt, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("running=%t state=%s", c.Running, c.Machine ? std::string(StateName(*c.Machine)) : "none"));
    EXPECT_EQ(PublicTunnelState(c.Running, c.Machine), c.Public);
  }
}

// The three routes on a router, as the management server registers them.
phttp::HandlerPtr Routes(const TunnelStateResource& resource) {
  // The handlers hold the options themselves, so the caller may pass a temporary resource that is
  // gone before the router is used.
  auto mux = std::make_shared<phttp::ServeMux>();
  EXPECT_TRUE(mux->Handle("GET /api/tunnel/{tunnelID}/state", resource.GetTunnelState()).has_value());
  EXPECT_TRUE(mux->Handle("POST /api/tunnel/{tunnelID}/state", resource.PostTunnelState()).has_value());
  EXPECT_TRUE(mux->Handle("POST /api/tunnels", resource.CreateTunnel()).has_value());
  return mux;
}

struct Case {
  std::string Name;
  std::string Method;
  std::string Target;
  std::string Body;
  std::string ContentType;
  int Code;
  std::string ExactBody;  // compared when not empty
};

// The error answers end with a newline, so it is part of the comparison. dump escapes quotes, so a
// message naming "running" can be passed as plain text.
std::string ErrorBody(const std::string& message) { return json{{"error", message}}.dump() + "\n"; }

// The manager behind these cases holds one tunnel, id, and was not started. A start that passes
// the checks therefore reaches the controller and gives 503, while a create that passes gives 500,
// since the create route uses no error table. The oversized state body has 10 bytes before the
// filler and 2 after, so it is 12 over the cap of 1048576; the oversized create is one byte over.
std::vector<Case> BeforeStartCases(const std::string& id) {
  const std::string state = "/api/tunnel/" + id + "/state";
  const std::string running = R"({"state":"running"})";
  const std::string forward = R"({"type":"forward","name":"f","listen_address":"127.0.0.1:0"})";
  return {
      {"state of an unknown tunnel", "GET", "/api/tunnel/nope/state", "", "", 404, ErrorBody("not found")},
      {"no content type", "POST", state, running, "", 415, ErrorBody("Content-Type must be application/json")},
      {"another content type", "POST", state, running, "text/json", 415,
       ErrorBody("Content-Type must be application/json")},
      {"charset accepted; the manager has not started", "POST", state, running, "application/json; charset=utf-8",
       503, ErrorBody("tunnel manager has not been started")},
      {"states are exact", "POST", state, R"({"state":"Running"})", kJSON, 422,
       ErrorBody("state must be \"running\" or \"stopped\"")},
      {"no JSON", "POST", state, "{", kJSON, 400, ErrorBody("invalid request body")},
      {"not an object", "POST", state, "[]", kJSON, 400, ErrorBody("invalid request body")},
      {"state of another type", "POST", state, R"({"state":5})", kJSON, 400, ErrorBody("invalid request body")},
      {"too large", "POST", state, R"({"state":")" + std::string(kMaxControlBodyBytes, 'x') + "\"}", kJSON, 413,
       ErrorBody("request body too large")},
      {"create: no content type", "POST", "/api/tunnels", forward, "", 415,
       ErrorBody("Content-Type must be application/json")},
      {"create: not JSON", "POST", "/api/tunnels", "nope", kJSON, 400, ErrorBody("invalid request body")},
      {"create: another direction", "POST", "/api/tunnels", R"({"type":"sideways"})", kJSON, 400,
       ErrorBody("Type must be \"forward\" or \"reverse\"")},
      {"create: tags of another type", "POST", "/api/tunnels", R"({"type":"forward","tags":5})", kJSON, 400,
       ErrorBody("invalid forward tunnel config")},
      {"create: reverse with a bad config", "POST", "/api/tunnels", R"({"type":"reverse","server_type":"probe","config":7})",
       kJSON, 400, ErrorBody("invalid reverse tunnel config")},
      {"create: reverse without a server type", "POST", "/api/tunnels", R"({"type":"reverse","name":"r"})", kJSON, 400,
       ErrorBody("server_type is required for a reverse tunnel")},
      {"create before the manager started", "POST", "/api/tunnels", forward, kJSON, 500,
       ErrorBody("failed to create tunnel")},
      {"create: too large", "POST", "/api/tunnels", std::string(kMaxControlBodyBytes + 1, ' '), kJSON, 413,
       ErrorBody("request body too large")},
      {"the router's 405", "PUT", state, running, kJSON, 405, ""},
  };
}

BRINMOR_CO_TEST(TunnelStateResourceTest, BeforeTheManagerStarts) {
  auto ex = co_await asio::this_coro::executor;
  // StartAll is not called on this manager, which the 503 and the create's 500 depend on.
  auto m = testing::NewManager(ex, testing::ProbeRegistry(std::make_shared<testing::ProbeBuilds>()));
  auto t = std::make_shared<types::ReverseConfig>();
  t->TunnelName = "web";
  t->TunnelType = "probe";
  m->Add({t});
  TunnelStateResourceOptions o;
  o.Controller = m;
  o.Search = m->GetSearchService();
  phttp::HandlerPtr routes = Routes(*NewTunnelStateResource(std::move(o)));

  for (const Case& c : BeforeStartCases(t->ID())) {
    SCOPED_TRACE(c.Name);
    Answer a = co_await Call(routes, c.Method, c.Target, c.Body, c.ContentType);
    EXPECT_EQ(a.Code, c.Code) << a.Body;
    if (!c.ExactBody.empty()) {
      EXPECT_EQ(a.Body, c.ExactBody);
      EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
    }
  }
  Answer got = co_await Call(routes, "GET", "/api/tunnel/" + t->ID() + "/state");
  EXPECT_EQ(got.Code, 200);
  json j = got.JSON();
  // Nothing was attempted, so there is no reason and no retry time, and the two optional members
  // are absent.
  EXPECT_EQ(Keys(j), Seq("state,metadata"));
  EXPECT_EQ(j["state"], "registered");
  EXPECT_EQ(j["metadata"]["id"], t->ID());
  EXPECT_EQ(m->TunnelIDs().size(), 1u) << "a refused create added a tunnel";
}

// Tunnels whose endpoint refuses every attempt with a retryable answer and whose retry waits
// last until they are stopped: a started tunnel keeps running.
struct Started {
  std::shared_ptr<tunnels::testing::RefusingEndpoint> Endpoint;
  // Reports the waits asked of it, so a test can tell when a tunnel has been refused and is
  // waiting to retry.
  std::shared_ptr<tunnels::testing::HeldClock> Clock = std::make_shared<tunnels::testing::HeldClock>();
  std::shared_ptr<testing::ProbeBuilds> Builds = std::make_shared<testing::ProbeBuilds>();
  tunnels::ManagerServicePtr Manager;
  phttp::HandlerPtr Routes;
};

// Adds no tunnel itself: the tests add or create their own against the endpoint's URL. The context
// is the caller's, who must cancel it, stop the manager and close the endpoint at the end.
Started Start(asio::any_io_executor ex, Context ctx) {
  Started s;
  auto endpoint = tunnels::testing::RefusingEndpoint::Start(ex, tunnels::testing::Refusal(503, R"({"error":"busy"})"));
  EXPECT_TRUE(endpoint.has_value());
  s.Endpoint = *endpoint;
  std::vector<tunnels::ManagerServiceOpt> more;
  // Two clocks are replaced: the held one for the manager's waits between attempts, which the test
  // watches, and another for the client's own retries, so the test does not sit through real
  // delays.
  more.push_back(tunnels::WithRetryClock(s.Clock));
  more.push_back(tunnels::WithClientRetryClock(std::make_shared<tunnels::testing::InstantClock>()));
  s.Manager = testing::NewManager(ex, testing::ProbeRegistry(s.Builds), std::move(more));
  // Without this call a start would be answered 503, as the cases for a manager not yet started
  // show.
  s.Manager->StartAll(ctx);
  TunnelStateResourceOptions o;
  o.Controller = s.Manager;
  o.Search = s.Manager->GetSearchService();
  s.Routes = Routes(*NewTunnelStateResource(std::move(o)));
  return s;
}

// The arguments are values so that the frame owns them until the call ends. The state goes into
// the JSON unescaped, so it must hold no quotes or backslashes.
asio::awaitable<Answer> PostState(phttp::HandlerPtr routes, std::string id, std::string state) {
  co_return co_await Call(routes, "POST", "/api/tunnel/" + id + "/state", R"({"state":")" + state + "\"}", kJSON);
}

BRINMOR_CO_TEST(TunnelStateResourceTest, StartAndStopATunnel) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = WithCancel(Background());
  Started s = Start(ex, ctx);
  auto t = std::make_shared<types::ReverseConfig>();
  t->TunnelName = "web";
  t->TunnelType = "probe";
  // The endpoint refuses the attempts, so the tunnel stays in its retry loop and its public state
  // is "connecting", though its lifecycle runs.
  t->TunnelEndpoint = s.Endpoint->URL();
  s.Manager->Add({t});
  const std::string id = t->ID();

  Answer started = co_await PostState(s.Routes, id, "running");
  EXPECT_EQ(started.Code, 200) << started.Body;
  EXPECT_EQ(started.JSON()["metadata"]["id"], id);
  EXPECT_TRUE(s.Manager->IsTunnelRunning(id));
  Answer again = co_await PostState(s.Routes, id, "running");
  EXPECT_EQ(again.Code, 409);
  EXPECT_EQ(again.Body, ErrorBody("tunnel is already running"));

  // Once the first attempt was refused, the state carries the retry.
  std::optional<Duration> waiting = co_await tunnels::testing::Next(s.Clock->Waits(), 10 * Second);
  BRINMOR_CO_ASSERT(waiting.has_value());
  Answer retrying = co_await Call(s.Routes, "GET", "/api/tunnel/" + id + "/state");
  json r = retrying.JSON();
  EXPECT_EQ(r["state"], "connecting");
  EXPECT_TRUE(r.contains("next_retry_at")) << retrying.Body;
  // A refusal without a reason of the server's leaves the reason out.
  EXPECT_EQ(Keys(r), Seq("state,metadata,next_retry_at"));

  Answer stopped = co_await PostState(s.Routes, id, "stopped");
  EXPECT_EQ(stopped.Code, 200) << stopped.Body;
  // A stop may answer before the tunnel has wound down, so the test waits for the manager's
  // tunnels to end; otherwise the second stop could meet a tunnel that still runs and not get the
  // 409.
  auto [wait_ctx, wait_cancel] = WithTimeout(Background(), 10 * Second);
  Status ended = co_await s.Manager->Wait(wait_ctx);
  wait_cancel();
  BRINMOR_CO_ASSERT_OK(ended);
  Answer stopped_again = co_await PostState(s.Routes, id, "stopped");
  EXPECT_EQ(stopped_again.Code, 409);
  EXPECT_EQ(stopped_again.Body, ErrorBody("tunnel is already stopped"));
  Answer state = co_await Call(s.Routes, "GET", "/api/tunnel/" + id + "/state");
  EXPECT_EQ(state.JSON()["state"], "stopped");

  // The controller refuses an unknown identifier before any search, so the text is "tunnel not
  // found" from the tables, where a GET answers "not found".
  for (const std::string& wanted : Seq("running,stopped")) {
    Answer unknown = co_await PostState(s.Routes, "nope", wanted);
    EXPECT_EQ(unknown.Code, 404);
    EXPECT_EQ(unknown.Body, ErrorBody("tunnel not found"));
  }
  cancel();
  (void)co_await s.Manager->StopAll(Background());
  s.Endpoint->Close();
}

// Serves the listener as the manager serves a reverse tunnel's: with the server its type builds.
asio::awaitable<void> ServeMade(std::shared_ptr<types::TunnelServer> server, platform::net::ListenerPtr ln, Context ctx) {
  // Closing the listener when the context ends lets a Serve that waits for connections return. The
  // callback holds its own reference to the listener.
  auto stop = ctx.OnDone([ln] { ln->Close(); });
  Status served = co_await server->Serve(ctx, ln);
  (void)served;
}

// What a connection to the address reads until it closes.
asio::awaitable<std::string> ReadAnswer(std::string address) {
  auto conn = co_await platform::net::Dial(Background(), "tcp", address, 5 * Second);
  // The failure is returned as text, so the comparison in the test prints it in place of the
  // answer.
  if (!conn.has_value()) co_return "dial failed: " + conn.error().Message();
  std::string out;
  uint8_t buf[256];
  // One answer may arrive in several pieces, so reads are joined until an error or zero bytes; the
  // 256 bytes limit one read, not the answer.
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    if (!n.has_value() || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*conn)->Close();
  co_return out;
}

struct RefusedCase {
  std::string Body;
  std::string Message;
};

// The first body fails on the type's name, the second on the settings of a type that exists. With
// one finding each, the message has the ": " separator and no "; ".
std::vector<RefusedCase> RefusedCreates() {
  return {
      {R"({"type":"reverse","server_type":"nosuch","name":"x"})",
       "invalid reverse tunnel config: type: unknown tunnel type \"nosuch\""},
      {R"({"type":"reverse","server_type":"probe","name":"x","config":{"bogus":1}})",
       "invalid reverse tunnel config: config.bogus: unknown key"},
  };
}

BRINMOR_CO_TEST(TunnelStateResourceTest, ACreatedReverseTunnelIsServedByItsServerType) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = WithCancel(Background());
  Started s = Start(ex, ctx);
  const std::string body = Sprintf(
      R"({"type":"reverse","server_type":"probe","name":"made","endpoint":%q,"config":{"path":"/made"},"hostname":"made.example.test"})",
      s.Endpoint->URL());

  Answer created = co_await Call(s.Routes, "POST", "/api/tunnels", body, kJSON);
  BRINMOR_CO_ASSERT(created.Code == 201);
  const std::string id = created.JSON().value("tunnel_id", "");
  BRINMOR_CO_ASSERT(!id.empty());
  Answer state = co_await Call(s.Routes, "GET", "/api/tunnel/" + id + "/state");
  EXPECT_EQ(state.Code, 200);
  EXPECT_TRUE(s.Manager->IsTunnelRunning(id));

  auto made = std::dynamic_pointer_cast<types::ReverseConfig>(s.Manager->Tunnel(id));
  BRINMOR_CO_ASSERT(made != nullptr);
  // "probe" and not "reverse": the server type from the body replaced the direction.
  EXPECT_EQ(made->TunnelType, "probe");
  EXPECT_EQ(made->Hostname, "made.example.test");
  // The server the tunnel is served with comes from its server type, with its settings.
  Result<types::TunnelServerBuild> server = co_await s.Manager->GetServer(ctx, *made);
  BRINMOR_CO_ASSERT_OK(server);
  // Counted since Start, so this is one build in all; the path shows that the settings in the body
  // reached the server type.
  EXPECT_EQ(s.Builds->Count.load(), 1);
  EXPECT_EQ(s.Builds->LastPath, "/made");

  // Its listener is served by that server.
  auto ln = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(ln);
  TaskGroup serving(ex);
  serving.Spawn(ServeMade(server->Server, *ln, serving.Ctx()));
  std::string answer = co_await ReadAnswer((*ln)->Address().Address);
  EXPECT_EQ(answer, "probe /made");
  (void)co_await serving.Stop(5 * Second);

  // With the server types given, a reverse tunnel of an unknown type or with settings its type
  // refuses is not created.
  TunnelStateResourceOptions checked;
  checked.Controller = s.Manager;
  checked.Search = s.Manager->GetSearchService();
  checked.ServerTypes = testing::ProbeRegistry(std::make_shared<testing::ProbeBuilds>());
  phttp::HandlerPtr checking = Routes(*NewTunnelStateResource(std::move(checked)));
  const size_t before = s.Manager->TunnelIDs().size();
  for (const RefusedCase& c : RefusedCreates()) {
    SCOPED_TRACE(c.Body);
    Answer refused = co_await Call(checking, "POST", "/api/tunnels", c.Body, kJSON);
    EXPECT_EQ(refused.Code, 400);
    EXPECT_EQ(refused.Body, ErrorBody(c.Message));
  }
  EXPECT_EQ(s.Manager->TunnelIDs().size(), before);
  // The body that passed without checks also passes with them, so the refusals above come from the
  // bodies and not from having a registry.
  Answer accepted = co_await Call(checking, "POST", "/api/tunnels", body, kJSON);
  EXPECT_EQ(accepted.Code, 201) << accepted.Body;

  // The same body again is another tunnel.
  Answer twice = co_await Call(s.Routes, "POST", "/api/tunnels", body, kJSON);
  // Neither the name nor the content makes a create a duplicate, so repeating the request adds a
  // second tunnel.
  EXPECT_EQ(twice.Code, 201);
  EXPECT_NE(twice.JSON().value("tunnel_id", ""), id);

  const std::string forward = Sprintf(R"({"type":"forward","name":"f","endpoint":%q,"listen_address":"127.0.0.1:0"})",
                                      s.Endpoint->URL());
  Answer fwd = co_await Call(s.Routes, "POST", "/api/tunnels", forward, kJSON);
  EXPECT_EQ(fwd.Code, 201);
  auto f = std::dynamic_pointer_cast<types::ForwardConfig>(s.Manager->Tunnel(fwd.JSON().value("tunnel_id", "")));
  BRINMOR_CO_ASSERT(f != nullptr);
  EXPECT_EQ(f->ListenAddress, "127.0.0.1:0");
  cancel();
  (void)co_await s.Manager->StopAll(Background());
  s.Endpoint->Close();
}

// A controller whose start and stop fail with a cause the tables do not know.
class FailingController final : public tunnels::Controller {
 public:
  asio::awaitable<Result<std::string>> CreateAndStartTunnel(tunnels::TunnelConfigPtr) override {
    co_return Error("disk on fire");
  }
  bool IsTunnelRunning(const std::string&) const override { return false; }
  Status RemoveTunnel(const std::string&) override { return Ok(); }
  Status StartTunnel(const std::string& id) override { return Errorf("tunnel %q has unknown config type", id); }
  Status StopTunnel(const std::string&) override { return Error("internal detail /var/secret"); }
  std::optional<State> TunnelCurrentState(const std::string&) const override { return std::nullopt; }
  std::vector<std::string> TunnelIDs() const override { return {}; }
  tunnels::WallTime TunnelNextRetryAt(const std::string&) const override { return {}; }
  std::string TunnelReason(const std::string&) const override { return {}; }
};

BRINMOR_CO_TEST(TunnelStateResourceTest, AnUnmappedControllerErrorIsAnInternalError) {
  auto ex = co_await asio::this_coro::executor;
  auto m = testing::NewManager(ex, nullptr);
  TunnelStateResourceOptions o;
  o.Controller = std::make_shared<FailingController>();
  o.Search = m->GetSearchService();
  phttp::HandlerPtr routes = Routes(*NewTunnelStateResource(std::move(o)));
  for (const std::string& wanted : Seq("running,stopped")) {
    SCOPED_TRACE(wanted);
    // No tunnel "t1" was added, yet the answer is 500 and not 404, because the controller's error
    // ends the request before the search.
    Answer a = co_await PostState(routes, "t1", wanted);
    EXPECT_EQ(a.Code, 500);
    EXPECT_EQ(a.Body, ErrorBody("internal server error"));
  }
  // A forward body with no other members passes the parsing, so the 500 comes from the controller.
  Answer created = co_await Call(routes, "POST", "/api/tunnels", R"({"type":"forward"})", kJSON);
  EXPECT_EQ(created.Code, 500);
  EXPECT_EQ(created.Body, ErrorBody("failed to create tunnel"));
}

}  // namespace
}  // namespace brinmor::agent::management
