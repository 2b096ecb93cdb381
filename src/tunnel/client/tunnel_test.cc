// The tunnel after the upgrade: the reverse listener's stack, the forward tunnel's streams, and
// the dial through a CONNECT proxy.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "platform/base/task_group.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/proxyproto/header.h"
#include "platform/tls/self_signed.h"
#include "platform/yamux/frame.h"
#include "platform/yamux/session.h"
#include "tunnel/client/errors.h"
#include "tunnel/client/testing_internal.h"

namespace brinmor::tunnel::client {
namespace BRINMOR_UNITY_ID {

using namespace fixture;  // NOLINT: the test fixture
namespace proxyproto = platform::proxyproto;

std::vector<uint8_t> ProxyHeader(platform::net::IP source) {
  proxyproto::Header h;
  h.Version = 2;
  h.Command = proxyproto::Command::kProxy;
  h.Transport = proxyproto::TransportProtocol::kTCP4;
  h.Source = {source, 4711, ""};
  h.Destination = {platform::net::IP::V4(192, 0, 2, 1), 443, ""};
  return *h.Format();
}

void AppendFrame(std::string& out, platform::yamux::FrameType type, uint16_t flags, uint32_t id, std::string_view payload,
                 uint32_t length) {
  uint8_t h[platform::yamux::kHeaderSize];
  platform::yamux::EncodeHeader(platform::yamux::MakeHeader(type, flags, id, length), h);
  out.append(reinterpret_cast<const char*>(h), sizeof h);
  out += payload;
}

// The 101 head with the granted metadata, then (in the same write) a first stream that the
// server opens: its opening, and one data frame with the PROXY header and "hello".
std::string UpgradeWithFirstStream() {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "X-Tunnel-Connection-Id: conn-7\r\n"
      "X-Tunnel-Endpoint-Domains: app.example.test\r\n"
      "X-Tunnel-Endpoint-Domains: a.example.test,b.example.test\r\n"
      "\r\n";
  auto header = ProxyHeader(platform::net::IP::V4(203, 0, 113, 9));
  std::string data(header.begin(), header.end());
  data += "hello";
  AppendFrame(out, platform::yamux::FrameType::kWindowUpdate, platform::yamux::kFlagSYN, 1, "", 0);
  AppendFrame(out, platform::yamux::FrameType::kData, 0, 1, data, static_cast<uint32_t>(data.size()));
  return out;
}

asio::awaitable<std::string> ReadAllOf(platform::net::ConnPtr c, size_t n) {
  std::string got;
  uint8_t buf[256];
  while (got.size() < n) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf), *r);
  }
  co_return got;
}

asio::awaitable<void> FirstStreamInUpgrade(Fixture* f) {
  co_await f->Start();
  auto client = co_await f->NewClient();
  auto config = WebTunnel();
  auto ln = co_await client->CreateReverseTunnel(Background(), config);
  EXPECT_TRUE(ln) << ln.error().Message();
  if (!ln) co_return;
  auto stream = co_await (*ln)->Accept();
  EXPECT_TRUE(stream) << stream.error().Message();
  if (stream) {
    EXPECT_EQ((*stream)->RemoteAddr().Address, "203.0.113.9:4711");
    EXPECT_EQ(co_await ReadAllOf(*stream, 5), "hello");
  }
  // Two header lines are two domains; a comma inside a line is part of its domain.
  EXPECT_EQ((*ln)->Tunnel()->ID(), "conn-7");
  EXPECT_EQ(config->Endpoints(), (std::vector<std::string>{"app.example.test", "a.example.test,b.example.test"}));
  auto established = f->Records->WithMessage("reverse tunnel established");
  EXPECT_EQ(established.size(), 1u);
  if (!established.empty()) {
    EXPECT_EQ(established[0]["domains"], "app.example.test,a.example.test,b.example.test");
  }
  EXPECT_TRUE((*ln)->Tunnel()->Established());
  EXPECT_TRUE((*ln)->Shutdown());
  EXPECT_TRUE((*ln)->Shutdown());  // twice: no error
  EXPECT_TRUE((*ln)->Tunnel()->Done().Done());
  EXPECT_FALSE((*ln)->Tunnel()->Established());
}

TEST(TunnelTest, FramesSentWithTheUpgradeAnswerReachTheListener) {
  Fixture f;
  f.Server.Answers = {UpgradeWithFirstStream()};
  f.Server.KeepLast = true;
  RunTest(&f, FirstStreamInUpgrade(&f));
}

std::shared_ptr<const platform::tls::ServerContext> SelfSignedServer() {
  platform::tls::SelfSignedOptions o;
  o.IpAddresses = {platform::net::IP::V4(127, 0, 0, 1)};
  o.Validity = brinmor::Hour;
  auto pair = platform::tls::CreateSelfSigned(o);
  platform::tls::ServerConfig sc;
  sc.Certificates = {std::make_shared<const platform::tls::KeyPair>(std::move(*pair))};
  return *platform::tls::ServerContext::New(sc);
}

// The same over TLS: the bytes after the 101 head come out of the same TLS records.
TEST(TunnelTest, UpgradeOverTLS) {
  Fixture f;
  f.Server.Answers = {UpgradeWithFirstStream()};
  f.Server.KeepLast = true;
  f.Server.Tls = SelfSignedServer();
  f.Config.TLSClientConfig.InsecureSkipVerify = true;
  RunTest(&f, FirstStreamInUpgrade(&f));
  EXPECT_EQ(f.Records->WithMessage("tls certificate verification is disabled for this endpoint; the server is not "
                                   "authenticated").size(),
            1u);
}

// The client's health checks and its dials share one TLS context per setting: a tunnel holds
// one trust store, not one per connection made.
asio::awaitable<void> TunnelOverTLS(Fixture* f, size_t* contexts) {
  co_await f->Start();
  const size_t before = platform::tls::ClientContext::Live();
  auto client = co_await f->NewClient();
  auto ln = co_await client->CreateReverseTunnel(Background(), WebTunnel());
  EXPECT_TRUE(ln) << ln.error().Message();
  if (!ln) co_return;
  auto stream = co_await (*ln)->Accept();
  EXPECT_TRUE(stream) << stream.error().Message();
  if (stream) {
    std::string hello = co_await ReadAllOf(*stream, 5);
    EXPECT_EQ(hello, "hello");
  }
  *contexts = platform::tls::ClientContext::Live() - before;
  EXPECT_TRUE((*ln)->Shutdown());
}

TEST(TunnelTest, OneTLSContextPerSetting) {
  auto server = SelfSignedServer();
  const brinmor::testing::TempDir dir("tunnel-ca");
  const std::string ca = dir.Write("ca.pem", server->Config().Certificates.front()->Leaf().PEM());
  struct Case {
    const char* Name;
    bool SkipVerify;
    std::string RootCaFile;
  };
  const Case cases[] = {
      {"verification skipped", true, ""},
      {"the server's certificate as the root", false, ca},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Server.Answers = {UpgradeWithFirstStream()};
    f.Server.KeepLast = true;
    f.Server.Tls = server;
    f.Config.TLSClientConfig.InsecureSkipVerify = c.SkipVerify;
    f.Config.TLSClientConfig.RootCAFile = c.RootCaFile;
    size_t contexts = 0;
    RunTest(&f, TunnelOverTLS(&f, &contexts));
    EXPECT_EQ(contexts, 1u);
  }
}

// The tunnel server's side once the upgrade is answered: a session in the client role over the
// kept connection.
asio::awaitable<std::unique_ptr<platform::yamux::Session>> ServerSession(Fixture* f) {
  (void)co_await f->Server.Finished.Wait(Background());
  auto s = platform::yamux::Client(f->Server.Kept);
  EXPECT_TRUE(s);
  if (!s) co_return nullptr;
  f->Server.Kept.reset();  // the session owns it now
  co_return std::move(*s);
}

// What the server type sees: each accepted stream's first bytes, answered with "ok" and closed.
struct Accepted {
  std::vector<std::string> Data;
  std::vector<std::string> Remote;
  Error End;
  Event Done;
};

asio::awaitable<void> AcceptAll(platform::net::ListenerPtr ln, Accepted* out) {
  for (;;) {
    auto s = co_await ln->Accept();
    if (!s) {
      out->End = s.error();
      break;
    }
    uint8_t buf[64];
    auto n = co_await (*s)->Read(buf);
    out->Data.push_back(n ? std::string(reinterpret_cast<const char*>(buf), *n) : std::string("<read failed>"));
    out->Remote.push_back((*s)->RemoteAddr().Address);
    (void)co_await (*s)->Write(platform::net::AsBytes("ok"));
    (void)co_await (*s)->CloseWrite();
    (*s)->Close();
  }
  out->Done.Set();
}

// Opens one stream, writes its start and reads what comes back until the agent ends it.
asio::awaitable<std::string> Exchange(platform::yamux::Session* session, std::string start) {
  auto c = co_await session->Open(Background());
  EXPECT_TRUE(c);
  if (!c) co_return "";
  (void)co_await (*c)->Write(platform::net::AsBytes(start));
  std::string back = co_await ReadAllOf(*c, 64);
  (*c)->Close();
  co_return back;
}

std::string Upgrade() { return "HTTP/1.1 101 Switching Protocols\r\nX-Tunnel-Connection-Id: conn-8\r\n\r\n"; }

std::string WithHeader(platform::net::IP source, std::string_view data) {
  auto h = ProxyHeader(source);
  return std::string(h.begin(), h.end()) + std::string(data);
}

struct StackCase {
  const char* Name;
  std::shared_ptr<common::acl::NetworkACLConfig> Acl;  // null: absent
  std::vector<std::string> Streams;                   // what each stream begins with
  std::vector<std::string> Answers;                   // what each gets back: "ok" when accepted
  std::vector<std::string> Accepted;                  // the data the server type read, in order
  const char* Logged;                                 // a log message the refusals leave
};

asio::awaitable<void> Stack(Fixture* f, StackCase c) {
  co_await f->Start();
  auto client = co_await f->NewClient();
  auto config = WebTunnel();
  config->TunnelNetworkACL = c.Acl;
  auto ln = co_await client->CreateReverseTunnel(Background(), config);
  EXPECT_TRUE(ln) << ln.error().Message();
  if (!ln) co_return;
  Accepted seen;
  asio::co_spawn(co_await asio::this_coro::executor, AcceptAll(*ln, &seen), asio::detached);
  auto session = co_await ServerSession(f);
  if (!session) co_return;
  std::vector<std::string> answers;
  for (const auto& start : c.Streams) answers.push_back(co_await Exchange(session.get(), start));
  EXPECT_EQ(answers, c.Answers);
  // The tunnel server goes away: the listener reports the same "closed" as after a Close.
  session->Close();
  (void)co_await session->Wait();
  (void)co_await seen.Done.Wait(Background());
  EXPECT_EQ(seen.Data, c.Accepted);
  EXPECT_TRUE(seen.End.Is(platform::net::ErrClosed)) << seen.End.Message();
  EXPECT_FALSE(seen.End.Is(platform::yamux::ErrSessionShutdown)) << seen.End.Message();
  EXPECT_FALSE((*ln)->Tunnel()->Established());
  EXPECT_TRUE((*ln)->Tunnel()->Done().Done());
  if (c.Logged) {
    EXPECT_FALSE(f->Records->WithMessage(c.Logged).empty()) << c.Logged;
  }
  EXPECT_TRUE((*ln)->Shutdown());
}

std::vector<StackCase> StackCases() {
  auto client = platform::net::IP::V4(203, 0, 113, 9);
  auto other = platform::net::IP::V4(198, 51, 100, 7);
  auto only_other = std::make_shared<common::acl::NetworkACLConfig>();
  only_other->AllowedNets = {"198.51.100.0/24"};
  auto empty = std::make_shared<common::acl::NetworkACLConfig>();
  std::vector<StackCase> cases;
  std::string ok = "ok", none;
  cases.push_back({"no ACL admits all", nullptr, {WithHeader(client, "one"), WithHeader(other, "two")}, {ok, ok},
                   {"one", "two"}, nullptr});
  cases.push_back({"ACL closes a denied stream, accepts the next", only_other,
                   {WithHeader(client, "one"), WithHeader(other, "two")}, {none, ok}, {"two"},
                   "network ACL denied connection"});
  cases.push_back({"present but empty ACL denies all", empty, {WithHeader(other, "two")}, {none}, {},
                   "network ACL denied connection"});
  cases.push_back({"a stream without header is closed alone", nullptr,
                   {"GET / HTTP/1.1\r\n\r\n", WithHeader(other, "two")}, {none, ok}, {"two"},
                   "tunnel stream without a valid PROXY header closed"});
  return cases;
}

TEST(TunnelTest, ReverseListenerStack) {
  for (auto& c : StackCases()) {
    SCOPED_TRACE(c.Name);
    Fixture f;
    f.Server.Answers = {Upgrade()};
    f.Server.KeepLast = true;
    RunTest(&f, Stack(&f, c));
  }
}

}  // namespace
}  // namespace brinmor::tunnel::client

namespace brinmor::tunnel::client {
namespace BRINMOR_UNITY_ID {

// The tunnel server's side of a forward tunnel: accepts the agent's streams and echoes them.
asio::awaitable<void> Echo(Fixture* f, Event* done) {
  (void)co_await f->Server.Finished.Wait(Background());
  auto s = platform::yamux::Server(f->Server.Kept);
  f->Server.Kept.reset();
  EXPECT_TRUE(s);
  if (!s) co_return;
  auto c = co_await (*s)->Accept();
  if (c) {
    std::string got = co_await ReadAllOf(*c, 1 << 20);
    (void)co_await (*c)->Write(platform::net::AsBytes(got));
    (void)co_await (*c)->CloseWrite();
  }
  (void)co_await done->Wait(Background());
  (*s)->Close();
  (void)co_await (*s)->Wait();
}

asio::awaitable<void> Forward(Fixture* f) {
  co_await f->Start();
  auto client = co_await f->NewClient();
  auto config = std::make_shared<agent::types::ForwardConfig>();
  config->TunnelName = "fwd";
  config->TunnelType = "tcp";
  auto conn = co_await client->CreateForwardTunnel(Background(), config);
  EXPECT_TRUE(conn) << conn.error().Message();
  if (!conn) co_return;
  Event ended;
  asio::co_spawn(co_await asio::this_coro::executor, Echo(f, &ended), asio::detached);
  auto stream = co_await (*conn)->Open(Background());
  EXPECT_TRUE(stream);
  if (!stream) co_return;
  (void)co_await (*stream)->Write(platform::net::AsBytes("ping"));
  (void)co_await (*stream)->CloseWrite();
  EXPECT_EQ(co_await ReadAllOf(*stream, 64), "ping");
  auto stats = co_await (*conn)->StatsWithPing(Background());
  EXPECT_TRUE(stats.Established);
  EXPECT_GT(stats.Ping, Duration());
  EXPECT_EQ(stats.LastPingTime, tunnel::model::Time());
  EXPECT_GT(stats.BytesRead, 0u);
  EXPECT_GT(stats.BytesWritten, 0u);
  EXPECT_EQ((*conn)->ID(), "conn-9");
  // The tunnel server goes away: the done signal fires and the session is closed with it.
  ended.Set();
  (void)co_await WaitDone((*conn)->Done());
  auto s = (*conn)->Session();
  EXPECT_TRUE(s != nullptr);
  if (s) (void)co_await s->Wait();
  EXPECT_FALSE((*conn)->Established());
  auto after = co_await (*conn)->StatsWithPing(Background());
  EXPECT_FALSE(after.Established);
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());
}

TEST(TunnelTest, ForwardTunnelOpensStreams) {
  Fixture f;
  f.Server.Answers = {"HTTP/1.1 101 Switching Protocols\r\nX-Tunnel-Connection-Id: conn-9\r\n\r\n"};
  f.Server.KeepLast = true;
  RunTest(&f, Forward(&f));
}

// A CONNECT proxy that records the CONNECT request, answers it, and then (when it said 200)
// plays the tunnel server on the same connection.
struct FakeProxy {
  platform::net::ListenerPtr Ln;
  std::string Answer;
  std::string Connect;   // the CONNECT request as received
  std::string Upgrade;   // the upgrade request that came through
  Event Finished;
};

asio::awaitable<void> ProxyOnce(FakeProxy* p) {
  auto c = co_await p->Ln->Accept();
  if (c) {
    p->Connect = co_await ReadRequest(*c);
    (void)co_await (*c)->Write(platform::net::AsBytes(p->Answer));
    if (p->Answer.starts_with("HTTP/1.1 200")) {
      p->Upgrade = co_await ReadRequest(*c);
      (void)co_await (*c)->Write(platform::net::AsBytes(Answer(404, "Not Found", "", "")));
    }
    (void)co_await (*c)->CloseWrite();
    (*c)->Close();
  }
  p->Finished.Set();
}

struct ProxyCase {
  const char* Name;
  std::string Answer;
  std::string Error;  // "%s" stands for the proxy's address
};

asio::awaitable<void> ThroughProxy(ProxyCase c) {
  FakeProxy p;
  p.Answer = c.Answer;
  auto ln = platform::net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  if (!ln) co_return;
  p.Ln = *ln;
  std::string proxy_addr = p.Ln->Address().Address;
  asio::co_spawn(co_await asio::this_coro::executor, ProxyOnce(&p), asio::detached);
  ClientConfig config;
  config.EndpointURL = *platform::http::URL::Parse("http://127.0.0.1:9/brinmor/https");
  // Credentials in the proxy setting are never sent.
  auto proxy_url = *platform::http::URL::Parse("http://user:secret@" + proxy_addr);
  config.Proxy = [proxy_url](const platform::http::URL&) -> Result<std::optional<platform::http::URL>> { return std::optional(proxy_url); };
  config.RetryAttempts = -1;
  auto client = co_await Client::New(Background(), config);
  auto r = co_await (*client)->CreateTunnel(Background(), "{}\n");
  EXPECT_FALSE(r);
  (void)co_await p.Finished.Wait(Background());
  p.Ln->Close();
  EXPECT_EQ(p.Connect, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n");
  if (r) co_return;
  if (c.Error.empty()) {
    // The exchange went through the proxy to the tunnel server, which refused it.
    EXPECT_TRUE(p.Upgrade.starts_with("POST /brinmor/https HTTP/1.1\r\nHost: 127.0.0.1:9\r\n")) << p.Upgrade;
    EXPECT_TRUE(IsConfigurationError(r.error())) << r.error().Message();
  } else {
    std::string want = "tunnel connection attempt: " + c.Error;
    size_t at = want.find("%s");
    want.replace(at, 2, proxy_addr);
    want = want.substr(want.find(": ") + 2);
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message() << "\nwant: " << want;
    EXPECT_FALSE(tunnel::model::IsPermanentError(r.error()));
  }
}

TEST(TunnelTest, ConnectProxy) {
  std::vector<ProxyCase> cases = {
      {"200 then the upgrade", "HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "error dialing server: proxy error from %s while dialing http://127.0.0.1:9/brinmor/https: 407 Proxy "
       "Authentication Required"},
      {"bytes after the 200", "HTTP/1.1 200 OK\r\n\r\nextra",
       "error dialing server: unexpected 5 bytes of buffered data from CONNECT proxy \"%s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    brinmor::testing::RunCoroutine(ThroughProxy(c));
  }
}

}  // namespace
}  // namespace brinmor::tunnel::client
