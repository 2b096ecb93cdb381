// The matcher of a forward tunnel's streams: what reaches the target (a PROXY header in clear,
// then TLS with the target's name), and which failures refuse the stream and are counted.

#include "server/tunnels/forward_matcher.h"

#include <gtest/gtest.h>

#include "common/conn/done_conn.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/pipe.h"
#include "server/tunnels/forward_testing.h"
#include "tunnel/model/schema.h"

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

using namespace testing;  // NOLINT: the forward fixture
using brinmor::testing::RunCoroutine;
namespace log = platform::log;

asio::awaitable<Result<ForwardTunnelTarget>> Found(ForwardTunnelTarget target, Context) { co_return target; }

// Binds the target in front, so the matcher's call supplies the context alone and gets the same
// target for each stream.
ForwardTargetFunc Fixed(ForwardTunnelTarget target) { return std::bind_front(&Found, std::move(target)); }

// Stands for a search that fails at once with a chosen error.
asio::awaitable<Result<ForwardTunnelTarget>> Refuse(Error err, Context) { co_return err; }

// Marks the search begun, then waits for the stream's context to end and reports its error.
asio::awaitable<Result<ForwardTunnelTarget>> WaitForEnd(std::shared_ptr<Event> searching, Context ctx) {
  // Set before waiting, so a test can be sure the matcher is inside its search before ending the
  // stream or the host.
  searching->Set();
  co_await WaitDone(ctx);
  co_return ctx.Err();
}

// Builds matchers wired to a captured log, counting metrics, a hop record and a server context the
// test can cancel. Each instance starts from zero, so tests can compare exact counts.
struct Matcher {
  std::shared_ptr<platform::log::testing::CaptureWriter> Records = std::make_shared<platform::log::testing::CaptureWriter>();
  std::shared_ptr<ConnectionMetrics> Metrics = std::make_shared<ConnectionMetrics>("forward/tls");
  std::shared_ptr<OwnHops> Hops = std::make_shared<OwnHops>();  // where the matcher records its dials
  Context ServerCtx;
  CancelFunc StopServer;

  Matcher() { std::tie(ServerCtx, StopServer) = WithCancel(Background()); }
  // Cancels the server context when the test leaves the scope, so that nothing derived from it
  // stays waiting.
  ~Matcher() { StopServer(); }

  std::shared_ptr<ForwardMatcher> Make(ForwardTargetFunc target, common::tlsconfig::ClientConfig tls) {
    ForwardMatcher::Parts p;
    p.ServerCtx = ServerCtx;
    p.TargetFunc = std::move(target);
    p.Logger = log::Logger(Records);
    p.TlsClientConfig = std::move(tls);
    p.Metrics = Metrics;
    p.ServiceType = tunnel::model::kServiceTypeTLS;
    p.DirectionType = tunnel::model::kDirectionForward;
    // Expected in two places: as the principal TLV of the PROXY header and as the owner of the
    // dialled hop in Hops.
    p.Principal = "alice";
    p.Hops = Hops;
    return NewForwardMatcher(std::move(p));
  }

  // The error field of the records with this message.
  std::vector<std::string> Errors(std::string_view message) const {
    std::vector<std::string> out;
    // A matching record without an error field adds an empty string, so the size of the result
    // still tells how often the message was logged.
    for (auto& r : Records->TextRecords())
      if (r["message"] == message) out.push_back(r["error"]);
    return out;
  }
  bool Logged(std::string_view prefix) const {
    // Compares the start of the message alone, because the bridge's lines go on with details that
    // change from run to run.
    for (auto& r : Records->TextRecords())
      if (r["message"].rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// One stream through the matcher: the agent writes a line and reads until the end.
asio::awaitable<std::string> Through(std::shared_ptr<ForwardMatcher> matcher, bool done_aware) {
  auto ex = co_await asio::this_coro::executor;
  auto [agent, server] = platform::net::Pipe(ex);
  // With done_aware false the bare pipe end goes in, which HandleConn must refuse.
  platform::net::ConnPtr stream = done_aware ? platform::net::ConnPtr(common::conn::NewDoneConn(server)) : server;
  TaskGroup tasks(ex);
  tasks.Spawn(matcher->HandleConn(Background(), stream));
  // The result is dropped on purpose: a matcher that refuses the stream may close its end before
  // or during this write.
  Status wrote = co_await agent->Write(platform::net::AsBytes("hello\n"));
  (void)wrote;
  // Returns once the server's end is closed. An empty answer therefore means that the stream was
  // closed with nothing sent back.
  std::string answer = co_await ReadAll(agent);
  agent->Close();
  // HandleConn should be finished or finishing by now; the bound turns a matcher that hangs into a
  // failed expectation.
  bool ended = co_await tasks.Stop(10 * Second);
  EXPECT_TRUE(ended);
  co_return answer;
}

// The host name matches the one the test certificates are made for, so the name check passes and a
// handshake can fail on trust alone.
ForwardTunnelTarget At(std::string address, bool proxy) {
  ForwardTunnelTarget t;
  t.Hostname = "app.example.test";
  t.ServiceAddress = std::move(address);
  t.RequiresProxyProtocol = proxy;
  return t;
}

// Trusts the certificate's own CA and sets nothing else, which is enough for BuildTLSConfig to
// yield a context.
common::tlsconfig::ClientConfig Trusting(const TargetCertificate& cert) {
  common::tlsconfig::ClientConfig c;
  c.RootCAFile = cert.CaFile;
  return c;
}

std::map<std::string, std::string> ForwardService(std::string value) { return {{"forward_service", value}}; }

// The first value comes from the target's TLVValues, the second is added by BuildProxyHeader from
// the matcher's principal.
std::map<uint8_t, std::string> WantTLVs() {
  return {{tunnel::model::kTypeForwardService, "https"}, {tunnel::model::kTypePrincipal, "alice"}};
}

std::vector<std::string> Canceled() { return {"context canceled"}; }

// Follows one line from the agent to the target and back, with and without a PROXY header. The TLS
// name and the hop's principal must be the same in both runs, since neither depends on the header.
BRINMOR_CO_TEST(ForwardMatcherTest, ReachesTheTargetOverTLSWithItsName) {
  auto ex = co_await asio::this_coro::executor;
  auto cert = TargetCertificate::Make("app.example.test", "matcher-ca.pem");
  BRINMOR_CO_ASSERT(cert.has_value());
  for (bool proxy : {true, false}) {
    SCOPED_TRACE(proxy ? "the target asks for a PROXY header" : "the target asks for none");
    TargetServer target(ex, cert->Server, proxy);
    BRINMOR_CO_ASSERT(target.Start());
    Matcher m;
    // The target must look in the same record the matcher writes to, or it would find no principal
    // for the connection.
    target.Hops = m.Hops;
    ForwardTunnelTarget t = At(target.Address(), proxy);
    t.TLVValues = ForwardService("https");
    std::string answer = co_await Through(m.Make(Fixed(t), Trusting(*cert)), true);
    EXPECT_EQ(answer, "echo: hello\n");
    // Waits until the target has noted the connection; reading index 0 earlier could find the list
    // empty.
    BRINMOR_CO_ASSERT(co_await target.WaitFor(1));
    Seen seen = target.Connections().at(0);
    EXPECT_FALSE(seen.Err) << seen.Err.Message();
    EXPECT_EQ(seen.ServerName, "app.example.test");
    EXPECT_EQ(seen.Line, "hello\n");
    // The listener learns whose hop this is from the server's own record, not from a header.
    EXPECT_EQ(seen.HopPrincipal, "alice");
    if (proxy) {
      BRINMOR_CO_ASSERT(seen.Header.has_value());
      EXPECT_EQ(seen.Header->Version, 2);
      std::map<uint8_t, std::string> tlvs;
      for (const auto& tlv : seen.Header->Tlvs) tlvs[tlv.Type] = std::string(tlv.Text());
      // Comparing whole maps also catches a TLV that should not be there.
      EXPECT_EQ(tlvs, WantTLVs());
    }
    // One stream raises the gauge once and lowers it once: 1 opened, 0 active, 1 duration, and no
    // error since nothing was refused.
    EXPECT_EQ(m.Metrics->Opened.load(), 1);
    EXPECT_EQ(m.Metrics->Active.load(), 0);
    EXPECT_EQ(m.Metrics->Durations.load(), 1);
    EXPECT_EQ(m.Metrics->ConnectionErrors.load(), 0);
    co_await target.Stop();
  }
}

// A trust store is tens of KiB and costly to build: the streams of one matcher share one
// context, and each connection still carries its target's name.
BRINMOR_CO_TEST(ForwardMatcherTest, StreamsShareOneTLSContext) {
  auto ex = co_await asio::this_coro::executor;
  auto cert = TargetCertificate::Make("app.example.test", "matcher-ca.pem");
  BRINMOR_CO_ASSERT(cert.has_value());
  TargetServer target(ex, cert->Server, false);
  BRINMOR_CO_ASSERT(target.Start());
  Matcher m;
  auto matcher = m.Make(Fixed(At(target.Address(), false)), Trusting(*cert));
  // Taken after the matcher and the target are set up, so the difference covers just the streams.
  // Other contexts built before this point do not disturb it.
  const size_t built = platform::tls::ClientContext::Built();
  // The streams run one after another, so no connection is left to hold the context between them.
  // It is the matcher's kept pointer that lets the second and third find it.
  for (int i = 0; i < 3; ++i) {
    std::string answer = co_await Through(matcher, true);
    EXPECT_EQ(answer, "echo: hello\n");
  }
  // Three streams, one build: the first makes the context, and the other two have equal settings
  // and share it.
  EXPECT_EQ(platform::tls::ClientContext::Built() - built, 1u);
  BRINMOR_CO_ASSERT(co_await target.WaitFor(3));
  for (const Seen& seen : target.Connections()) EXPECT_EQ(seen.ServerName, "app.example.test");
  co_await target.Stop();
}

// One way for HandleConn to refuse a stream before dialling, with the log message and error text
// it must leave behind.
struct RefusalCase {
  std::string Name;
  bool DoneAware;
  Error SearchError;           // none: the target is found
  common::tlsconfig::ClientConfig Tls;
  // An error of "*" accepts whatever text is logged as long as it is not empty, for causes whose
  // wording comes from the file or TLS layer.
  std::string message, error;   // what is logged
};

std::vector<RefusalCase> RefusalCases(const std::string& ca_file) {
  common::tlsconfig::ClientConfig trusting;
  trusting.RootCAFile = ca_file;
  common::tlsconfig::ClientConfig unreadable;
  unreadable.RootCAFile = ca_file + ".missing";
  common::tlsconfig::ClientConfig half;
  // Names a certificate file but no key, a pair that cannot be loaded.
  half.Certificate = ca_file;
  return {
      {"not a done-aware stream", false, Error(), trusting, "error converting conn to DoneConn", ""},
      {"no target found", true, Error("no forward targets found for app.example.test in 10s"), trusting,
       "error finding forward target", "no forward targets found for app.example.test in 10s"},
      {"empty TLS settings", true, Error(), {}, "error creating TLS client config", "got nil TLS client config"},
      {"unreadable root file", true, Error(), unreadable, "error creating TLS client config", "*"},
      {"certificate without key", true, Error(), half, "error creating TLS client config", "*"},
  };
}

BRINMOR_CO_TEST(ForwardMatcherTest, RefusesTheStreamAndCountsIt) {
  auto ex = co_await asio::this_coro::executor;
  auto cert = TargetCertificate::Make("app.example.test", "matcher-refusals-ca.pem");
  BRINMOR_CO_ASSERT(cert.has_value());
  // The target is up and reachable, so finding no connections at the end shows that the matcher
  // did not dial, not that dialling failed.
  TargetServer target(ex, cert->Server, false);
  BRINMOR_CO_ASSERT(target.Start());
  for (const auto& c : RefusalCases(cert->CaFile)) {
    SCOPED_TRACE(c.Name);
    // A new fixture for each case keeps the counts at exactly one.
    Matcher m;
    ForwardTunnelTarget t = At(target.Address(), false);
    // An empty SearchError converts to false and selects the fixed target, which lets the stream
    // get as far as the TLS settings.
    ForwardTargetFunc find = c.SearchError ? ForwardTargetFunc(std::bind_front(&Refuse, c.SearchError)) : Fixed(t);
    std::string answer = co_await Through(m.Make(find, c.Tls), c.DoneAware);
    EXPECT_EQ(answer, "");
    auto errors = m.Errors(c.message);
    // Exactly one record: a refusal must not be logged twice, and index 0 is read next.
    BRINMOR_CO_ASSERT(errors.size() == 1u);
    if (c.error != "*") EXPECT_EQ(errors[0], c.error);
    else EXPECT_FALSE(errors[0].empty());
    // A refused stream still counts as opened and finished, and adds one connection error through
    // Fail.
    EXPECT_EQ(m.Metrics->ConnectionErrors.load(), 1);
    EXPECT_EQ(m.Metrics->Opened.load(), 1);
    EXPECT_EQ(m.Metrics->Active.load(), 0);
    EXPECT_EQ(m.Metrics->Durations.load(), 1);
  }
  // None of them reached the target.
  EXPECT_TRUE(target.Connections().empty());
  co_await target.Stop();
}

// Once the bridge has taken over, a failure closes the stream and is logged by the bridge, but
// does not count as a refusal.
BRINMOR_CO_TEST(ForwardMatcherTest, DialFailuresCloseTheStreamUncounted) {
  auto ex = co_await asio::this_coro::executor;
  auto cert = TargetCertificate::Make("app.example.test", "matcher-dial-ca.pem");
  auto other = TargetCertificate::Make("app.example.test", "matcher-other-ca.pem");
  BRINMOR_CO_ASSERT(cert.has_value() && other.has_value());

  // Nothing listens at the target address.
  auto closed = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(closed);
  std::string nowhere = (*closed)->Address().Address;
  (*closed)->Close();
  {
    Matcher m;
    ForwardTunnelTarget t = At(nowhere, false);
    std::string answer = co_await Through(m.Make(Fixed(t), Trusting(*cert)), true);
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(m.Logged("tcpproxy: for incoming conn"));
    // Zero here, against one in the refusal cases, because the error never passes through Fail.
    EXPECT_EQ(m.Metrics->ConnectionErrors.load(), 0);
    EXPECT_EQ(m.Metrics->Active.load(), 0);
  }
  // The target's certificate is not trusted: the handshake fails and both ends are closed.
  {
    // The server's certificate bears the right host name but comes from another CA than the one
    // the matcher trusts, so trust is what fails.
    TargetServer target(ex, other->Server, true);
    BRINMOR_CO_ASSERT(target.Start());
    Matcher m;
    ForwardTunnelTarget t = At(target.Address(), true);
    std::string answer = co_await Through(m.Make(Fixed(t), Trusting(*cert)), true);
    EXPECT_EQ(answer, "");
    BRINMOR_CO_ASSERT(co_await target.WaitFor(1));
    Seen seen = target.Connections().at(0);
    // The header was read although the handshake failed, which shows that it is sent in clear
    // ahead of TLS.
    EXPECT_TRUE(seen.Header.has_value());
    EXPECT_TRUE(seen.Err);
    EXPECT_TRUE(m.Logged("tcpproxy: for incoming conn"));
    EXPECT_EQ(m.Metrics->ConnectionErrors.load(), 0);
    co_await target.Stop();
  }
}

// Sets the event after HandleConn returns, so the test can tell a matcher that ended by itself
// from one that was stopped with its task group.
asio::awaitable<void> HandleAndSignal(std::shared_ptr<ForwardMatcher> matcher, platform::net::ConnPtr stream,
                                      std::shared_ptr<Event> handled) {
  co_await matcher->HandleConn(Background(), std::move(stream));
  handled->Set();
}

// Checks both sources of cancellation. StopServer cancels the parent of the stream's context,
// while closing the DoneConn fires the watch that cancels the stream's context directly.
BRINMOR_CO_TEST(ForwardMatcherTest, SearchEndsWithTheStreamOrTheHost) {
  auto ex = co_await asio::this_coro::executor;
  for (bool host_stops : {true, false}) {
    SCOPED_TRACE(host_stops ? "the host stops" : "the stream is closed on the server's side");
    Matcher m;
    auto searching = std::make_shared<Event>();
    // The TLS settings can stay empty because the search ends in an error before they are looked
    // at.
    auto matcher = m.Make(std::bind_front(&WaitForEnd, searching), {});
    auto [agent, server] = platform::net::Pipe(ex);
    common::conn::DoneConnPtr stream = common::conn::NewDoneConn(server);
    TaskGroup tasks(ex);
    auto handled = std::make_shared<Event>();
    tasks.Spawn(HandleAndSignal(matcher, stream, handled));
    // Without this wait the stream or the host could end before the search had begun, and the test
    // would not exercise a running search.
    Status began = co_await searching->Wait(Background());
    BRINMOR_CO_ASSERT(began.has_value());
    if (host_stops) m.StopServer();
    else stream->Close();
    // The matcher ends on its own, not when its task is stopped.
    auto [bound, unbind] = WithTimeout(Background(), 10 * Second);
    // The limit of 10 s only bounds a failing run: if it passes first, Wait reports an error and
    // the expectation below fails.
    Status ended_alone = co_await handled->Wait(bound);
    unbind();
    EXPECT_TRUE(ended_alone.has_value());
    std::string answer = co_await ReadAll(agent);
    EXPECT_EQ(answer, "");
    bool ended = co_await tasks.Stop(10 * Second);
    EXPECT_TRUE(ended);
    // Both variants report the same error, since the search sees just its own context being
    // cancelled and not which side caused it.
    EXPECT_EQ(m.Errors("error finding forward target"), Canceled());
    // An interrupted search is handled as any other failed one, so it counts as one connection
    // error.
    EXPECT_EQ(m.Metrics->ConnectionErrors.load(), 1);
    agent->Close();
  }
}

}  // namespace
}  // namespace brinmor::server::tunnels
