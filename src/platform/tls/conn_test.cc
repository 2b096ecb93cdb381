/*
 * Checks TLS connections end to end by running a real client and a real server against each other,
 * over loopback TCP or a pipe. The verification, certificate and protocol tests build two contexts
 * and hand them to Exchange, which runs ServeSide and ClientSide at the same time and returns what
 * each saw in an Outcome. The tests of deadlines, stale errors, cut streams and moved connections
 * drive the two connections by hand, because the order of their steps is what they check. Both
 * ends have to make progress together, so handshakes are joined with && and not awaited one after
 * the other.
 */
#include "platform/tls/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <boost/asio/this_coro.hpp>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/run.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"
#include "platform/net/pipe.h"
#include "platform/net/testing_internal.h"
#include "platform/tls/dial.h"
#include "platform/tls/listener.h"
#include "platform/tls/self_signed.h"
#include "platform/tls/testing_internal.h"

namespace brinmor::platform::tls {
namespace BRINMOR_UNITY_ID {

using namespace asio::experimental::awaitable_operators;
using brinmor::testing::RunCoroutine;
using net::testing::ReadAll;
using net::testing::WriteText;
using testing::Contexts;
using testing::HandshakeBoth;
using testing::MakeContexts;

// Builds a self-signed pair that is leaf and root in one: the same certificate that a server
// presents can go into a pool through PoolOf and verify itself. Two calls with the same names
// still give different certificates, which the tests use for an unknown peer.
KeyPairPtr MakeCert(std::vector<std::string> names, bool client_auth = false) {
  SelfSignedOptions o;
  // Reads the first name before the next line moves the vector away; swapped, the common name
  // would come from a moved-from vector. An empty list is for client certificates, which carry no
  // DNS name.
  o.Subject.CommonName = names.empty() ? "client" : names.front();
  o.DnsNames = std::move(names);
  o.IpAddresses = {*net::IP::Parse("127.0.0.1")};
  o.Validity = Hour;
  o.ClientAuth = client_auth;
  auto pair = CreateSelfSigned(o);
  EXPECT_TRUE(pair.has_value()) << pair.error().Message();
  return std::make_shared<const KeyPair>(std::move(*pair));
}

CertPool PoolOf(const KeyPairPtr& pair) {
  CertPool pool;
  pool.Add(pair->Leaf());
  return pool;
}

// Reports a configuration error without ending the test, as a function that returns a value cannot
// use the ASSERT macros, and then returns null. Exchange checks for that null. The message is only
// evaluated when the expectation fails, so error() is not called on a good result.
std::shared_ptr<const ServerContext> Server(ServerConfig cfg) {
  auto ctx = ServerContext::New(std::move(cfg));
  EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
  return ctx.has_value() ? *ctx : nullptr;
}

std::shared_ptr<const ClientContext> Client(ClientConfig cfg) {
  auto ctx = ClientContext::New(std::move(cfg));
  EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
  return ctx.has_value() ? *ctx : nullptr;
}

// What both sides of one exchange saw: the handshake, then a request the client half-closes
// and an answer the server sends after reading the client's close_notify.
struct Outcome {
  // An empty error means that side got through all its steps. The two sides run together but write
  // to separate fields.
  Error ServerErr;
  Error ClientErr;
  // Each state is copied right after that side's own handshake succeeds, and stays default (not
  // complete, empty strings) when it fails.
  ConnectionState ServerState;
  ConnectionState ClientState;
  std::string ServerGot;
  std::string ClientGot;
};

// The server's half of the exchange. It reads until the client's end of stream, so the client must
// half-close or this side would wait on. Each way out closes the connection, which also ends a
// read the client may still have pending.
asio::awaitable<void> ServeSide(net::ConnPtr raw, std::shared_ptr<const ServerContext> config, Outcome* out) {
  auto conn = Conn::Server(raw, config);
  // The limit covers the handshake only; cancel is called as soon as it returns, before the reads
  // and writes that follow.
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
  Status st = co_await conn->Handshake(ctx);
  cancel();
  if (!st) {
    out->ServerErr = st.error();
    conn->Close();
    co_return;
  }
  out->ServerState = conn->State();
  auto got = co_await ReadAll(conn);
  if (!got) {
    out->ServerErr = got.error();
    conn->Close();
    co_return;
  }
  out->ServerGot = *got;
  // Still writable after the peer's close_notify.
  st = co_await WriteText(conn, "answer to " + *got);
  if (st) st = co_await conn->CloseWrite();
  if (!st) out->ServerErr = st.error();
  conn->Close();
}

// The client's half. One status runs through all the steps, so the first failure skips the rest
// and is the one reported. In TLS 1.3 the client can finish its handshake before the server has
// judged the client's certificate, so ClientState may be filled in although ClientErr is set by a
// later step.
asio::awaitable<void> ClientSide(net::ConnPtr raw, std::shared_ptr<const ClientContext> config, std::string name,
                                 Outcome* out) {
  auto conn = Conn::Client(raw, config, name);
  Status st = co_await conn->Handshake(Background());
  if (st) {
    out->ClientState = conn->State();
    st = co_await WriteText(conn, "hello");
  }
  // Without this half-close the server's ReadAll would not return and no answer would come.
  if (st) st = co_await conn->CloseWrite();
  if (st) {
    auto got = co_await ReadAll(conn);
    if (got) out->ClientGot = *got;
    st = got.Err();
  }
  if (!st) out->ClientErr = st.error();
  conn->Close();
}

asio::awaitable<void> AcceptAndServe(net::ListenerPtr listener, std::shared_ptr<const ServerContext> config,
                                     Outcome* out) {
  auto raw = co_await listener->Accept();
  BRINMOR_CO_ASSERT_OK(raw);
  co_await ServeSide(*raw, config, out);
}

asio::awaitable<void> DialAndAsk(std::string address, std::shared_ptr<const ClientContext> config, std::string name,
                                 Outcome* out) {
  auto raw = co_await net::Dial(Background(), "tcp", address);
  BRINMOR_CO_ASSERT_OK(raw);
  co_await ClientSide(*raw, config, name, out);
}

asio::awaitable<void> ExchangeOverTcp(std::shared_ptr<const ServerContext> server,
                                      std::shared_ptr<const ClientContext> client, std::string name, Outcome* out) {
  // Port 0 lets the system choose a free port, which is read back from the listener below.
  // Listening comes before dialing, so the client cannot connect too early.
  auto listener = net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  // The && operator starts both coroutines and resumes when both are done. Run in sequence, the
  // accepting side would wait for a client that has not been started.
  co_await (AcceptAndServe(*listener, server, out) && DialAndAsk((*listener)->Address().Address, client, name, out));
  (*listener)->Close();
}

Outcome Exchange(std::shared_ptr<const ServerContext> server, std::shared_ptr<const ClientContext> client,
                 std::string name) {
  // The coroutines write into this local through a pointer, so they must have finished when
  // RunCoroutine returns. With a null context nothing runs and the result is all defaults, which
  // holds no error either.
  Outcome out;
  if (server && client) RunCoroutine(ExchangeOverTcp(server, client, name, &out));
  return out;
}

TEST(TlsTest, VerifiedExchangeWithHalfClose) {
  KeyPairPtr cert = MakeCert({"localhost"});
  for (Version v : {Version::kTLS12, Version::kTLS13}) {
    SCOPED_TRACE(VersionName(v));
    ServerConfig sc;
    sc.Certificates = {cert};
    // Capping the server is enough to choose the version: the client keeps its defaults and
    // settles on the highest version both sides allow.
    sc.MaxVersion = v;
    ClientConfig cc;
    cc.RootCas = PoolOf(cert);
    for (std::string name : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(name);
      Outcome out = Exchange(Server(sc), Client(cc), name);
      EXPECT_FALSE(out.ServerErr) << out.ServerErr.Message();
      EXPECT_FALSE(out.ClientErr) << out.ClientErr.Message();
      EXPECT_EQ(out.ServerGot, "hello");
      EXPECT_EQ(out.ClientGot, "answer to hello");
      EXPECT_TRUE(out.ClientState.HandshakeComplete);
      EXPECT_EQ(out.ClientState.Version, VersionName(v));
      EXPECT_EQ(out.ServerState.Version, VersionName(v));
      EXPECT_TRUE(out.ClientState.Verified);
      EXPECT_EQ(out.ClientState.ServerName, name);
      EXPECT_EQ(out.ServerState.ServerName, name == "localhost" ? "localhost" : "");  // no SNI for IPs
      ASSERT_EQ(out.ClientState.PeerCertificates.size(), 1u);
      EXPECT_EQ(out.ClientState.PeerCertificates[0], cert->Leaf());
      // The server did not ask for a client certificate, so it holds none.
      EXPECT_TRUE(out.ServerState.PeerCertificates.empty());
      EXPECT_FALSE(out.ClientState.CipherSuite.empty());
    }
  }
}

TEST(TlsTest, UnverifiableServersAreRefused) {
  KeyPairPtr cert = MakeCert({"localhost"});
  // Same name, different key: trusting this one must not make the first acceptable, since the name
  // alone proves nothing.
  KeyPairPtr other = MakeCert({"localhost"});
  ServerConfig sc;
  sc.Certificates = {cert};
  struct Case {
    std::string Name;
    std::optional<CertPool> Roots;  // none: the system's
    std::string ServerName;
    std::string Reason;
  };
  const std::vector<Case> cases = {
      {"system roots", std::nullopt, "localhost", "tls: certificate verify failed: self-signed certificate"},
      {"another certificate", PoolOf(other), "localhost", "tls: certificate verify failed: self-signed certificate"},
      {"wrong name", PoolOf(cert), "other.test", "tls: certificate verify failed: hostname mismatch"},
      {"wrong address", PoolOf(cert), "127.0.0.2", "tls: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ClientConfig cc;
    // An empty optional is passed on as it is and selects the system's roots, which do not hold a
    // certificate made a moment ago.
    cc.RootCas = c.Roots;
    Outcome out = Exchange(Server(sc), Client(cc), c.ServerName);
    EXPECT_EQ(out.ClientErr.Message(), c.Reason);
    // The client gives up during its handshake, so the server's handshake fails as well and no
    // request is ever read.
    EXPECT_TRUE(out.ServerErr) << "the server sees the client's alert";
    EXPECT_TRUE(out.ServerGot.empty());
  }

  // Skipping verification accepts the same server, and says it did not verify.
  ClientConfig skip;
  skip.InsecureSkipVerify = true;
  Outcome out = Exchange(Server(sc), Client(skip), "");
  EXPECT_FALSE(out.ClientErr) << out.ClientErr.Message();
  EXPECT_EQ(out.ClientGot, "answer to hello");
  EXPECT_FALSE(out.ClientState.Verified);

  // Without either, the client refuses to start.
  ClientConfig unnamed_cfg;
  unnamed_cfg.RootCas = PoolOf(cert);
  // The context itself is created without an error, because a name can still be given for each
  // connection; the refusal appears once a connection is used with neither.
  Outcome unnamed = Exchange(Server(sc), Client(unnamed_cfg), "");
  EXPECT_EQ(unnamed.ClientErr.Message(), "tls: either a server name or insecure skip verify must be set");
}

// Takes its arguments by value because it suspends in the sleep: the frame then owns the pair and
// the hello for as long as it needs them. The test binds the pair in front, which leaves a
// function of the hello alone.
asio::awaitable<Result<KeyPairPtr>> PickLater(KeyPairPtr pair, ClientHello hello) {
  co_await Sleep(Background(), Millisecond);  // as a certificate fetched during the handshake would
  if (hello.ServerName == "refuse.test") co_return Errorf("no certificate for %s", hello.ServerName);
  co_return pair;
}

TEST(TlsTest, ServerNameSelectsCertificate) {
  KeyPairPtr a = MakeCert({"a.test"});
  KeyPairPtr b = MakeCert({"b.test", "*.wild.test"});
  CertPool both;
  both.Add(a->Leaf());
  both.Add(b->Leaf());
  ClientConfig cc;
  cc.RootCas = both;
  auto client = Client(cc);

  ServerConfig by_list;
  by_list.Certificates = {a, b};
  struct Case {
    std::string Name;
    KeyPairPtr Want;
  };
  // The list is searched by the names in the certificates, without regard to case and with
  // wildcards: B.TEST finds b.test, and x.wild.test finds *.wild.test, both in the second
  // certificate.
  for (const auto& c : std::vector<Case>{{"a.test", a}, {"b.test", b}, {"B.TEST", b}, {"x.wild.test", b}}) {
    SCOPED_TRACE(c.Name);
    Outcome out = Exchange(Server(by_list), client, c.Name);
    EXPECT_FALSE(out.ClientErr) << out.ClientErr.Message();
    // The server reports the name as the client sent it, so B.TEST stays in capitals even though
    // it matched b.test.
    EXPECT_EQ(out.ServerState.ServerName, c.Name);
    ASSERT_EQ(out.ClientState.PeerCertificates.size(), 1u);
    EXPECT_EQ(out.ClientState.PeerCertificates[0], c.Want->Leaf());
  }
  // A name that no certificate holds gets the first one, which the client then refuses.
  Outcome unknown = Exchange(Server(by_list), client, "c.test");
  EXPECT_EQ(unknown.ClientErr.Message(), "tls: certificate verify failed: hostname mismatch");

  // A selection function sees the name and the offered protocols.
  ServerConfig by_func;
  std::vector<ClientHello> seen;
  // Captures by reference, so b and seen must outlive each exchange that uses this configuration.
  // They do, as Exchange runs each one to its end within this test.
  by_func.GetCertificate = [&](const ClientHello& hello) -> Result<KeyPairPtr> {
    seen.push_back(hello);
    if (hello.ServerName == "refuse.test") return Errorf("no certificate for %s", hello.ServerName);
    return hello.ServerName == "b.test" ? b : nullptr;  // null: the configured list
  };
  by_func.Certificates = {a};
  // The server knows only x/1 and the client offers x/2 and x/1, so the handshake has a protocol
  // to agree on, while the function still sees the full offer in the client's order.
  by_func.NextProtos = {"x/1"};
  ClientConfig offer = cc;
  offer.NextProtos = {"x/2", "x/1"};
  Outcome picked = Exchange(Server(by_func), Client(offer), "b.test");
  EXPECT_FALSE(picked.ClientErr) << picked.ClientErr.Message();
  ASSERT_EQ(picked.ClientState.PeerCertificates.size(), 1u);
  EXPECT_EQ(picked.ClientState.PeerCertificates[0], b->Leaf());
  // One handshake makes one call, so the recorded hello is the one checked below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ServerName, "b.test");
  EXPECT_EQ(seen[0].Protocols, (std::vector<std::string>{"x/2", "x/1"}));
  // The function returns null for this name, so the first certificate of the list, a, is sent, and
  // it verifies as a.test.
  Outcome fallback = Exchange(Server(by_func), Client(offer), "a.test");
  EXPECT_FALSE(fallback.ClientErr) << fallback.ClientErr.Message();
  Outcome refused = Exchange(Server(by_func), Client(offer), "refuse.test");
  // The function's own error reaches the caller of the server's handshake word for word. The
  // client only learns that the handshake failed.
  EXPECT_EQ(refused.ServerErr.Message(), "no certificate for refuse.test");
  EXPECT_TRUE(refused.ClientErr);

  // One that has to wait for its certificate.
  ServerConfig by_async;
  by_async.GetCertificateAsync = std::bind_front(PickLater, b);
  Outcome later = Exchange(Server(by_async), client, "b.test");
  EXPECT_FALSE(later.ClientErr) << later.ClientErr.Message();
  EXPECT_EQ(later.ClientGot, "answer to hello");
  Outcome later_refused = Exchange(Server(by_async), client, "refuse.test");
  EXPECT_EQ(later_refused.ServerErr.Message(), "no certificate for refuse.test");
  EXPECT_TRUE(later_refused.ClientErr);
}

TEST(TlsTest, ClientCertificates) {
  KeyPairPtr server_cert = MakeCert({"localhost"});
  KeyPairPtr client_cert = MakeCert({}, /*client_auth=*/true);
  KeyPairPtr stranger = MakeCert({}, /*client_auth=*/true);

  struct Case {
    std::string Name;
    ClientAuth Mode;
    // What the client is configured with, not what reaches the server: with kNone the certificate
    // is set but never asked for.
    KeyPairPtr Sent;  // null: none
    bool Ok;
    // Stays false for a certificate that was accepted without a check, such as the stranger's
    // under kRequest or kRequireAny.
    bool Verified;
  };
  const std::vector<Case> cases = {
      {"none asked", ClientAuth::kNone, client_cert, true, false},
      {"requested, none sent", ClientAuth::kRequest, nullptr, true, false},
      {"requested, unknown sent", ClientAuth::kRequest, stranger, true, false},
      {"required, none sent", ClientAuth::kRequireAny, nullptr, false, false},
      {"required, unknown sent", ClientAuth::kRequireAny, stranger, true, false},
      {"verified if given, none sent", ClientAuth::kVerifyIfGiven, nullptr, true, false},
      {"verified if given, unknown sent", ClientAuth::kVerifyIfGiven, stranger, false, false},
      {"verified if given, known sent", ClientAuth::kVerifyIfGiven, client_cert, true, true},
      {"required and verified, none sent", ClientAuth::kRequireAndVerify, nullptr, false, false},
      {"required and verified, unknown sent", ClientAuth::kRequireAndVerify, stranger, false, false},
      {"required and verified, known sent", ClientAuth::kRequireAndVerify, client_cert, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServerConfig sc;
    sc.Certificates = {server_cert};
    sc.ClientAuth = c.Mode;
    // Holds the client certificate itself as its authority, so client_cert verifies and stranger,
    // made the same way with another key, does not.
    sc.ClientCas = PoolOf(client_cert);
    ClientConfig cc;
    cc.RootCas = PoolOf(server_cert);
    cc.Certificate = c.Sent;
    Outcome out = Exchange(Server(sc), Client(cc), "localhost");
    if (c.Ok) {
      EXPECT_FALSE(out.ServerErr) << out.ServerErr.Message();
      EXPECT_FALSE(out.ClientErr) << out.ClientErr.Message();
      EXPECT_EQ(out.ServerGot, "hello");
      bool asked = c.Mode != ClientAuth::kNone;
      // A certificate arrives only when the server asks and the client has one. For "none asked"
      // the client has one but asked is false, so 0 are expected; for "requested, unknown sent"
      // both hold, so 1.
      ASSERT_EQ(out.ServerState.PeerCertificates.size(), asked && c.Sent ? 1u : 0u);
      if (asked && c.Sent) {
        EXPECT_EQ(out.ServerState.PeerCertificates[0], c.Sent->Leaf());
      }
      EXPECT_EQ(out.ServerState.Verified, c.Verified);
    } else {
      // The server refuses in its handshake; the client learns it at once or on its first read.
      EXPECT_TRUE(out.ServerErr);
      EXPECT_TRUE(out.ClientErr);
      EXPECT_TRUE(out.ServerGot.empty());
      EXPECT_TRUE(out.ClientGot.empty());
    }
  }
}

TEST(TlsTest, ApplicationProtocols) {
  KeyPairPtr cert = MakeCert({"localhost"});
  struct Case {
    std::string Name;
    std::vector<std::string> server, client;
    std::string Want;
    // Only lists that are both filled and have nothing in common fail the handshake. If either
    // side lists nothing, it goes ahead with no protocol.
    bool Ok;
  };
  const std::vector<Case> cases = {
      {"server preference wins", {"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2", true},
      {"common one", {"h2", "http/1.1"}, {"http/1.1"}, "http/1.1", true},
      {"client offers none", {"h2", "http/1.1"}, {}, "", true},
      {"server lists none", {}, {"h2"}, "", true},
      {"acme challenge", {"http/1.1", "acme-tls/1"}, {"acme-tls/1"}, "acme-tls/1", true},
      {"nothing in common", {"http/1.1"}, {"h2"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ServerConfig sc;
    sc.Certificates = {cert};
    sc.NextProtos = c.server;
    ClientConfig cc;
    cc.RootCas = PoolOf(cert);
    cc.NextProtos = c.client;
    Outcome out = Exchange(Server(sc), Client(cc), "localhost");
    EXPECT_EQ(!out.ClientErr, c.Ok) << out.ClientErr.Message();
    EXPECT_EQ(!out.ServerErr, c.Ok) << out.ServerErr.Message();
    // Also holds for the failing row: neither side finished its handshake, so both states are
    // default and the protocol is the empty string the row expects.
    EXPECT_EQ(out.ClientState.NegotiatedProtocol, c.Want);
    EXPECT_EQ(out.ServerState.NegotiatedProtocol, c.Want);
  }
}

asio::awaitable<void> OverPipe(std::shared_ptr<const ServerContext> server, std::shared_ptr<const ClientContext> client,
                               Outcome* out) {
  auto [a, b] = net::Pipe(co_await asio::this_coro::executor, 512);
  co_await (ServeSide(a, server, out) && ClientSide(b, client, "localhost", out));
}

TEST(TlsTest, RunsOverAnyConnection) {
  Contexts ctx = MakeContexts(Version::kTLS13);
  Outcome out;
  RunCoroutine(OverPipe(ctx.Server, ctx.Client, &out));
  EXPECT_FALSE(out.ServerErr) << out.ServerErr.Message();
  EXPECT_FALSE(out.ClientErr) << out.ClientErr.Message();
  EXPECT_EQ(out.ClientGot, "answer to hello");
}

// Reads once into `got`, or the error into `err`. Sets `reading`, when given, just before the
// read, so that a wait on it resumes once the read is pending.
asio::awaitable<void> ReadOnce(ConnPtr conn, std::string* got, Error* err, Event* reading = nullptr) {
  // Large enough for each text the callers send, so that one read returns it whole. Exactly one of
  // got and err is written and the other keeps its old value, which is why callers reset err
  // before they use it again.
  uint8_t buf[64];
  if (reading != nullptr) reading->Set();
  auto n = co_await conn->Read(buf);
  if (n) {
    *got = std::string(net::AsText(net::Bytes(buf, *n)));
  } else {
    *err = n.error();
  }
}

// Closes the connection once its reader has parked in its read.
asio::awaitable<void> CloseLater(ConnPtr conn, const Event* reading) {
  BRINMOR_CO_ASSERT_OK(co_await reading->Wait(Background()));
  conn->Close();
}

// Walks one pair of connections through a timeout, a recovery, a close during a read and the end
// as the peer sees it. Each step depends on the state the one before left behind, so the order
// matters.
asio::awaitable<void> DeadlinesAndClose(std::shared_ptr<const ServerContext> server,
                                        std::shared_ptr<const ClientContext> client) {
  auto [a, b] = net::Pipe(co_await asio::this_coro::executor);
  ConnPtr s = Conn::Server(a, server);
  ConnPtr c = Conn::Client(b, client, "localhost");
  // Each handshake waits for messages from the other, so awaiting them in turn would never finish.
  // The result is a tuple, in the order of the operands.
  auto handshakes = co_await (s->Handshake(Background()) && c->Handshake(Background()));
  BRINMOR_CO_ASSERT_OK(std::get<0>(handshakes));
  BRINMOR_CO_ASSERT_OK(std::get<1>(handshakes));

  // A passed deadline ends the read; the stream stays usable once it is lifted.
  std::string got;
  Error err;
  // Nothing has been written by the server yet, so the read can end only through the deadline.
  c->SetReadDeadline(Clock::now() + (20 * Millisecond).Chrono());
  co_await ReadOnce(c, &got, &err);
  EXPECT_TRUE(err.Is(net::ErrIOTimeout)) << err.Message();
  // Clears the deadline. Left in place, the passed time would end the next read too.
  c->SetReadDeadline(std::nullopt);
  auto st = co_await WriteText(s, "after the deadline");
  BRINMOR_CO_ASSERT_OK(st);
  err = Error();
  co_await ReadOnce(c, &got, &err);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, "after the deadline");

  // Close ends a pending read, and later operations.
  err = Error();
  Event reading;
  co_await (ReadOnce(c, &got, &err, &reading) && CloseLater(c, &reading));
  EXPECT_TRUE(err.Is(net::ErrClosed)) << err.Message();
  st = co_await WriteText(c, "x");
  EXPECT_TRUE(st.Err().Is(net::ErrClosed));
  // The peer reads the end of the stream.
  err = Error();
  // Close sent no close_notify, yet this reads as ErrEOF, because the stream underneath ended
  // between records and not inside one.
  co_await ReadOnce(s, &got, &err);
  EXPECT_TRUE(err.Is(net::ErrEOF)) << err.Message();
  s->Close();
}

TEST(TlsTest, DeadlinesAndCloseReachPendingReads) {
  Contexts ctx = MakeContexts(Version::kTLS13);
  RunCoroutine(DeadlinesAndClose(ctx.Server, ctx.Client));
}

// Other code on a loop's thread (key files, certificate checks) may leave errors on OpenSSL's
// queue of that thread. A read that then waits, or decrypts what is there and looks for more,
// must not take them for its own failure (nor report one later).
struct StaleRun {
  Error ReadErr;
  std::string Got;
  Error End;
};

asio::awaitable<void> ReadAfterStaleError(ConnPtr conn, std::string* got, Error* err) {
  // Puts an entry on the calling thread's error queue. SSL_get_error looks at that queue when it
  // classifies a result, so a leftover entry can make a read that merely needs more data look like
  // a failure.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  co_await ReadOnce(conn, got, err);
}

// Runs one connection pair through either kind of read and then reads once more, so that a stale
// error held back by the first read would show in End.
asio::awaitable<void> WithStaleError(bool bytes_there, Contexts ctx, StaleRun* out) {
  auto [a, b] = net::Pipe(co_await asio::this_coro::executor);
  ConnPtr s = Conn::Server(a, ctx.Server);
  // No name is passed, so the client relies on what its context was configured with.
  ConnPtr c = Conn::Client(b, ctx.Client);
  co_await HandshakeBoth(c, s);
  if (bytes_there) {
    // The first read leaves the rest of the record decrypted inside OpenSSL.
    BRINMOR_CO_ASSERT_OK(co_await WriteText(s, "hello"));
    // Two bytes take "he" from the record, so the next read finds "llo" already decrypted. Joined,
    // they must again make "hello".
    uint8_t two[2];
    auto n = co_await c->Read(two);
    BRINMOR_CO_ASSERT_OK(n);
    out->Got = std::string(net::AsText(net::Bytes(two, *n)));
    std::string rest;
    co_await ReadAfterStaleError(c, &rest, &out->ReadErr);
    out->Got += rest;
  } else {
    // The read is started first and finds nothing to decrypt, so it has to wait until the text is
    // written.
    co_await (ReadAfterStaleError(c, &out->Got, &out->ReadErr) && WriteText(s, "hello"));
  }
  // Sends close_notify, so the last read has a proper end to report and anything other than ErrEOF
  // is wrong.
  BRINMOR_CO_ASSERT_OK(co_await s->CloseWrite());
  std::string more;
  co_await ReadOnce(c, &more, &out->End);
  // Removes what may be left of the raised entry, so that it cannot reach the next run on this
  // thread.
  ERR_clear_error();
  s->Close();
  c->Close();
}

TEST(TlsTest, ErrorsLeftOnTheThreadsQueueFailNoRead) {
  Contexts ctx = MakeContexts(Version::kTLS13);
  for (bool bytes_there : {false, true}) {
    SCOPED_TRACE(bytes_there ? "read of bytes decrypted already" : "read that waits");
    StaleRun run;
    RunCoroutine(WithStaleError(bytes_there, ctx, &run));
    EXPECT_FALSE(run.ReadErr) << run.ReadErr.Message();
    EXPECT_EQ(run.Got, "hello");
    EXPECT_TRUE(run.End.Is(net::ErrEOF)) << run.End.Message();
  }
}

// Passes writes to the connection underneath until it is told where to cut the next one: in
// record `record` of it (its records counted from its bytes), `offset` bytes in (before its end
// when negative); it then ends
// the stream there without a close_notify, as a peer that dies in the middle of a write would.
class Cutting final : public testing::Forwarding {
 public:
  using Forwarding::Forwarding;
  asio::awaitable<Status> Write(net::Bytes data) override {
    // After the cut later writes are dropped but reported as successful, so the TLS layer above
    // does not notice and nothing more reaches the peer.
    if (cut_) co_return Ok();
    // Negative until a test arms it, which lets the handshake through untouched. It must therefore
    // be set after the handshake.
    if (record < 0) co_return co_await Wrapped()->Write(data);
    // Size of the record that starts at `at`: a 5-byte header whose last two bytes hold the body's
    // length, high byte first. Length bytes 0x40 0x11 give 5 + 16401 = 16406. With no full header
    // left the size is 0, so a count past the last record stays at the end of the data.
    auto size_at = [&](size_t at) { return at + 5 <= data.size() ? 5 + (size_t{data[at + 3]} << 8 | data[at + 4]) : 0; };
    size_t at = 0;
    for (int i = 0; i < record; ++i) at += size_at(at);
    // Turns record and offset into a byte position. Offset 3 in a first record of 16406 bytes cuts
    // at 3; offset -1 adds the record's size first and cuts at 16405. The minimum keeps the
    // position inside the data.
    at = std::min(static_cast<size_t>(static_cast<long>(at) + (offset >= 0 ? 0 : static_cast<long>(size_at(at))) + offset),
                  data.size());
    cut_ = true;
    BRINMOR_CO_TRY(co_await Wrapped()->Write(data.first(at)));
    // Half-closes the connection underneath directly, below TLS, which is why the peer sees the
    // stream end with no close_notify before it.
    co_return co_await Wrapped()->CloseWrite();
  }

  int record = -1;
  long offset = 0;

 private:
  bool cut_ = false;
};

struct CutRun {
  std::string Got;
  Error End;
};

// Collects data until a read fails. The end of the stream counts as an error too, so the loop
// stops there and End tells which kind of end it was.
asio::awaitable<void> ReadUntilError(ConnPtr conn, CutRun* out) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      out->End = n.error();
      co_return;
    }
    out->Got.append(net::AsText(net::Bytes(buf.data(), *n)));
  }
}

asio::awaitable<void> CutStream(Contexts ctx, std::string payload, int record, long offset, CutRun* out) {
  auto [a, b] = net::Pipe(co_await asio::this_coro::executor, 1 << 20);
  // Sits below the client's TLS, so it sees encrypted records and not the payload.
  auto cutting = std::make_shared<Cutting>(b);
  ConnPtr s = Conn::Server(a, ctx.Server);
  ConnPtr c = Conn::Client(cutting, ctx.Client);
  co_await HandshakeBoth(c, s);
  // Set only now that the handshake is over, so that records are counted from the start of the
  // payload's write.
  cutting->record = record;
  cutting->offset = offset;
  // Awaited before anyone reads, so the pipe must be able to take the whole write. It succeeds
  // even when cut, as Cutting reports the result of its half-close.
  BRINMOR_CO_ASSERT_OK(co_await c->Write(net::AsBytes(payload)));
  co_await ReadUntilError(s, out);
  s->Close();
  c->Close();
}

TEST(TlsTest, TheEndOfTheStreamInsideARecordIsNoOrderlyEnd) {
  // Two records: 16384 bytes and 3616.
  std::string payload(20000, '\0');
  // The pattern repeats every 23 bytes, which does not divide the record size: 16384 leaves 8, so
  // the second record starts with 'i' and not 'a'. A record lost or delivered twice would
  // therefore change the text.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  struct Case {
    const char* Name;
    int Record;     // where the stream ends: in this record of the write
    long Offset;    // this far into it (before its end when negative)
    // Counts whole records only. A record can be checked only when all of it is there, so one byte
    // short of the first gives 0 bytes and one byte short of the second gives 16384.
    size_t Got;     // the bytes the reader gets before the end
    bool Orderly;   // ErrEOF; otherwise ErrUnexpectedEOF
  };
  const std::vector<Case> cases = {
      {"before the first record", 0, 0, 0, true},
      {"inside the first header", 0, 3, 0, false},
      {"right after the first header", 0, 5, 0, false},
      {"inside the first body", 0, 1000, 0, false},
      {"one byte short of the first record's end", 0, -1, 0, false},
      {"between the records", 1, 0, 16384, true},
      {"inside the second header", 1, 4, 16384, false},
      {"inside the second body", 1, 100, 16384, false},
      {"one byte short of the second record's end", 1, -1, 16384, false},
      {"after the last record", 2, 0, 20000, true},
  };
  for (Version v : {Version::kTLS12, Version::kTLS13}) {
    Contexts ctx = MakeContexts(v);
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%s, %s", VersionName(v), c.Name));
      CutRun run;
      RunCoroutine(CutStream(ctx, payload, c.Record, c.Offset, &run));
      EXPECT_EQ(run.Got, payload.substr(0, c.Got));
      if (c.Orderly) {
        EXPECT_TRUE(run.End.Is(net::ErrEOF)) << run.End.Message();
      } else {
        EXPECT_TRUE(run.End.Is(net::ErrUnexpectedEOF)) << run.End.Message();
      }
    }
  }
}

// A connection moved to another loop still tells an end of the stream that cuts a record short,
// whether it had taken part of that record before the move or the record comes after it.
asio::awaitable<void> CutAcrossAMove(Contexts ctx, std::string payload, bool cut_before_move, net::Loops* loops,
                                     CutRun* out) {
  auto pair = co_await net::testing::TcpPair();
  BRINMOR_CO_ASSERT_OK(pair);
  auto cutting = std::make_shared<Cutting>(pair->first);
  ConnPtr c = Conn::Client(cutting, ctx.Client);
  ConnPtr s = Conn::Server(pair->second, ctx.Server);
  co_await HandshakeBoth(c, s);
  // What is written is in the socket before the read that follows (a loopback send is queued
  // at the receiver before it returns): with the cut before the move, the first read takes the
  // first record and the start of the second.
  if (cut_before_move) {
    // Cuts 100 bytes into the second record, so its header and part of its body arrive but never
    // the rest.
    cutting->record = 1;
    cutting->offset = 100;
    BRINMOR_CO_ASSERT_OK(co_await c->Write(net::AsBytes(payload)));
  } else {
    BRINMOR_CO_ASSERT_OK(co_await c->Write(net::AsBytes("first")));
  }
  std::vector<uint8_t> buf(64 * 1024);
  auto n = co_await s->Read(buf);
  BRINMOR_CO_ASSERT_OK(n);
  out->Got.append(net::AsText(net::Bytes(buf.data(), *n)));
  // From here on the connection is used through the returned pointer. Any part of a record already
  // taken from the socket has to go along, or the cut would look like an end between records.
  auto moved = s->MoveTo(loops->Get(1));
  BRINMOR_CO_ASSERT_OK(moved);
  // MoveTo returns a general connection; the cast checks that the moved one is still a TLS
  // connection.
  auto tls_moved = std::dynamic_pointer_cast<Conn>(*moved);
  BRINMOR_CO_ASSERT(tls_moved != nullptr);
  if (!cut_before_move) {
    // The earlier "first" went through uncut, as the record was still negative then. Records are
    // counted anew in each write, so 1 means the second record of the payload.
    cutting->record = 1;
    cutting->offset = 100;
    BRINMOR_CO_ASSERT_OK(co_await c->Write(net::AsBytes(payload)));
  }
  // Reads on the executor of the moved connection, as its operations require, and then resumes
  // here on the old loop. This coroutine is suspended meanwhile, so only one of the two touches
  // out at a time.
  co_await asio::co_spawn(tls_moved->Executor(), ReadUntilError(tls_moved, out), asio::use_awaitable);
  tls_moved->Close();
  c->Close();
}

TEST(TlsTest, AConnectionMovedToAnotherLoopStillTellsARecordCutShort) {
  Contexts ctx = MakeContexts(Version::kTLS13);
  std::string payload(20000, 'm');
  for (bool cut_before_move : {true, false}) {
    SCOPED_TRACE(cut_before_move ? "part of the record taken before the move" : "the record comes after the move");
    // On loop 0 of the set, not a test context, which could go while loop 1 still holds its
    // executor.
    net::Loops loops(2);
    loops.Start();
    CutRun run;
    // The coroutine uses the loops and the result of this stack frame through pointers, while the
    // test's own thread waits on the future.
    auto done = asio::co_spawn(
        loops.Get(0), CutAcrossAMove(ctx, payload, cut_before_move, &loops, &run), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Rethrows an exception that escaped the coroutine. The result is read only after this, once
    // the loops' threads have finished writing it.
    done.get();
    // The first record's 16384 bytes arrive in both cases; in the second they follow "first", for
    // 16389 in all. Nothing of the cut record is delivered.
    EXPECT_EQ(run.Got, (cut_before_move ? "" : "first") + payload.substr(0, 16384));
    EXPECT_TRUE(run.End.Is(net::ErrUnexpectedEOF)) << run.End.Message();
  }
}

// A peer that accepts and then says nothing.
asio::awaitable<void> SilentPeer(net::ListenerPtr listener, net::ConnPtr* keep) {
  auto conn = co_await listener->Accept();
  BRINMOR_CO_ASSERT_OK(conn);
  *keep = *conn;
}

asio::awaitable<void> HandshakeAgainstSilence(Error* out) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(listener);
  ClientConfig cc;
  cc.InsecureSkipVerify = true;
  auto client = Client(cc);
  // The time covers the whole Dial. Connecting succeeds at once on loopback, so it runs out in the
  // handshake, where the peer never answers.
  auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
  net::ConnPtr keep;
  // Yields only the result of Dial, since SilentPeer returns nothing.
  auto dialed = co_await (Dial(ctx, "tcp", (*listener)->Address().Address, client) && SilentPeer(*listener, &keep));
  cancel();
  BRINMOR_CO_ASSERT(!dialed.has_value());
  *out = dialed.error();
  if (keep) keep->Close();
  (*listener)->Close();
}

TEST(TlsTest, HandshakeEndsWithItsContext) {
  Error err;
  RunCoroutine(HandshakeAgainstSilence(&err));
  EXPECT_TRUE(err.Is(brinmor::ErrDeadlineExceeded)) << err.Message();
}

asio::awaitable<void> DialAndWrite(std::string address, std::shared_ptr<const ClientContext> client) {
  auto conn = co_await Dial(Background(), "tcp", address, client);
  BRINMOR_CO_ASSERT_OK(conn);
  // Dial returns with the handshake already done, unlike an accepted connection, which starts its
  // own with the first read.
  EXPECT_TRUE((*conn)->State().HandshakeComplete);
  auto st = co_await WriteText(*conn, "through");
  BRINMOR_CO_ASSERT_OK(st);
  // Ends the stream for the other side, whose ReadAll returns only then.
  st = co_await (*conn)->CloseWrite();
  BRINMOR_CO_ASSERT_OK(st);
  (*conn)->Close();
}

asio::awaitable<void> AcceptAndRead(net::ListenerPtr listener, std::string* got) {
  auto conn = co_await listener->Accept();
  BRINMOR_CO_ASSERT_OK(conn);
  // The accepted connection runs its handshake on its first read.
  auto text = co_await ReadAll(*conn);
  BRINMOR_CO_ASSERT_OK(text);
  *got = *text;
  (*conn)->Close();
}

asio::awaitable<void> ThroughListener(std::shared_ptr<const ServerContext> server,
                                      std::shared_ptr<const ClientContext> client, std::string* got) {
  auto ex = co_await asio::this_coro::executor;
  auto inner = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(inner);
  // Wraps the plain listener, so that what it accepts are TLS connections using this server
  // context.
  net::ListenerPtr listener = NewListener(*inner, server);
  co_await (DialAndWrite(listener->Address().Address, client) && AcceptAndRead(listener, got));
  listener->Close();
}

TEST(TlsTest, ListenerAndDial) {
  Contexts ctx = MakeContexts(Version::kTLS13);
  std::string got;
  RunCoroutine(ThroughListener(ctx.Server, ctx.Client, &got));
  EXPECT_EQ(got, "through");
}

TEST(TlsTest, ConfigurationErrors) {
  auto none = ServerContext::New(ServerConfig{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "tls: server configuration has no certificate");
  ServerConfig bad_alpn;
  // A valid certificate is set so that the missing-certificate error above cannot hide the one
  // about the protocol name.
  bad_alpn.Certificates = {MakeCert({"localhost"})};
  bad_alpn.NextProtos = {""};
  auto alpn = ServerContext::New(bad_alpn);
  ASSERT_FALSE(alpn.has_value());
  EXPECT_EQ(alpn.error().Message(), "invalid ALPN protocol \"\"");
}

}  // namespace
}  // namespace brinmor::platform::tls
