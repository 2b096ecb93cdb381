#include "platform/http/reverse_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/testing/server.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"

namespace brinmor::platform::http {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCommandOffLoop;
using brinmor::testing::RunCoroutine;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DirectClient;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::Served;
using testing::Signal;
using testing::StartServer;
using testing::Stop;
using testing::WriteText;

const std::string kRepo = BRINMOR_SOURCE_DIR;

// The bytes of a generated body: position-dependent, so a lost, doubled or moved piece shows.
uint8_t BodyByte(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 4093); }

uint64_t Fnv(uint64_t h, net::Bytes b) {
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ull;

uint64_t GeneratedHash(uint64_t size) {
  std::vector<uint8_t> all(size);
  for (uint64_t i = 0; i < size; ++i) all[i] = BodyByte(i);
  return Fnv(kFnvStart, all);
}

// What the backend shares with the test.
struct Backend {
  explicit Backend(const asio::any_io_executor& ex) : Release(ex), GotFirst(ex), End(ex) {}
  std::atomic<int> Connections{0};
  std::atomic<uint64_t> Generated{0};  // bytes of generated answers written so far
  Signal Release;    // the test lets a held answer go on
  Signal GotFirst;  // the backend has read the first piece of a streamed upload
  Signal End;        // the test is over: a stalled answer may end
};

asio::awaitable<void> Hold(Backend* b) { co_await b->Release.Wait(); }
asio::awaitable<void> Stall(Backend* b) { co_await b->End.Wait(); }

asio::awaitable<void> WriteGenerated(Backend* b, ResponseWriter& w, uint64_t size) {
  std::vector<uint8_t> piece(64 * 1024);
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    for (size_t i = 0; i < n; ++i) piece[i] = BodyByte(at + i);
    Status st = co_await w.Write(net::Bytes(piece.data(), n));
    if (!st) co_return;
    at += n;
    b->Generated += n;
  }
}

asio::awaitable<void> ServeBackend(Backend* b, ResponseWriter& w, Request& r) {
  const std::string& path = r.URL.Path;
  if (path == "/headers") {
    // Hop-by-hop fields of the answer, which must not reach the client.
    w.Header().Set("Connection", "X-Hop-Answer");
    w.Header().Set("X-Hop-Answer", "1");
    w.Header().Set("Keep-Alive", "timeout=5");
    w.Header().Set("X-Backend", "yes");
    std::vector<std::string> lines;
    for (const auto& [name, value] : r.Header) lines.push_back(name + ": " + value);
    std::sort(lines.begin(), lines.end());
    std::string out = "Host: " + r.Host + "\nURI: " + r.RequestURI + "\n";
    for (const auto& l : lines) out += l + "\n";
    (void)co_await w.WriteString(out);
  } else if (path == "/sum") {
    // Reads the body piece by piece and answers with its size and hash, then a generated body.
    uint64_t size = 0, hash = kFnvStart;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      Result<size_t> n = co_await r.Body->Read(buf);
      if (!n) break;
      size += *n;
      hash = Fnv(hash, net::Bytes(buf.data(), *n));
    }
    uint64_t answer = std::stoull(r.QueryValue("n").empty() ? "0" : r.QueryValue("n"));
    w.Header().Set("X-Body", Sprintf("%d %x", size, hash));
    if (r.QueryValue("length") == "1") w.Header().Set("Content-Length", std::to_string(answer));
    co_await WriteGenerated(b, w, answer);
  } else if (path == "/stream") {
    (void)co_await w.WriteString("first;");
    (void)co_await w.Flush();
    co_await Hold(b);
    (void)co_await w.WriteString("second");
  } else if (path == "/upload") {
    std::string got;
    std::vector<uint8_t> buf(1024);
    for (;;) {
      Result<size_t> n = co_await r.Body->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (got.find("first;") != std::string::npos) b->GotFirst.Notify();
    }
    (void)co_await w.WriteString("got " + got);
  } else if (path == "/cut-length" || path == "/cut-chunked") {
    // Promises more than it sends, then hangs up.
    Result<net::ConnPtr> conn = co_await w.Hijack();
    if (!conn) co_return;
    std::string head = path == "/cut-length"
                           ? "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial"
                           : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n";
    (void)co_await (*conn)->Write(net::AsBytes(head));
    (*conn)->Close();
  } else if (path == "/upgrade" || path == "/upgrade-other") {
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", path == "/upgrade" ? "test-echo" : "something-else");
    w.WriteHeader(101);
    Result<net::ConnPtr> conn = co_await w.Hijack();
    if (!conn) co_return;
    // Echoes until the client ends its side, then says goodbye on its own side.
    Result<std::string> got = co_await ReadToEnd(*conn);
    std::string echo = "echo:" + (got ? *got : got.error().Message()) + ";bye";
    (void)co_await (*conn)->Write(net::AsBytes(echo));
    (*conn)->Close();
  } else if (path == "/stall") {
    (void)co_await w.WriteString("some;");
    (void)co_await w.Flush();
    co_await Stall(b);
  } else {
    (void)co_await w.WriteString("path " + path);
  }
}

void CountConnections(Backend* b, const net::Conn&, ConnState s) {
  if (s == ConnState::kNew) ++b->Connections;
}

void AimAt(std::string target, Request& out, const Request&) {
  out.URL.Scheme = "http";
  out.URL.Host = target;
  out.Host = target;
}

void Collect(std::shared_ptr<std::vector<std::string>> lines, std::string_view line) { lines->emplace_back(line); }

// A backend and a proxy in front of it, both on 127.0.0.1.
struct Fixture {
  std::unique_ptr<struct Backend> Backend;
  Served Target;
  Served Proxy;
  std::shared_ptr<ReverseProxyHandler> Handler;  // the proxy's
  std::shared_ptr<std::vector<std::string>> Errors = std::make_shared<std::vector<std::string>>();
};

struct FixtureOptions {
  Duration ProxyWriteTimeout = {};
  Duration IdleTimeout = {};
  std::string TargetOverride = {};  // aims the proxy elsewhere than at the backend
};

Result<Fixture> Start(TaskGroup& tasks, FixtureOptions o) {
  Fixture f;
  f.Backend = std::make_unique<Backend>(tasks.Executor());
  ServerConfig target_cfg;
  target_cfg.Handler = MakeHandler(std::bind_front(&ServeBackend, f.Backend.get()));
  target_cfg.OnConnState = std::bind_front(&CountConnections, f.Backend.get());
  BRINMOR_TRY_ASSIGN(f.Target, StartServer(tasks, target_cfg));
  ReverseProxyOptions ro;
  ro.Rewrite = std::bind_front(&AimAt, o.TargetOverride.empty() ? f.Target.Addr : o.TargetOverride);
  ro.ErrorLog = std::bind_front(&Collect, f.Errors);
  ro.IdleTimeout = o.IdleTimeout;
  ServerConfig proxy_cfg;
  f.Handler = NewReverseProxy(std::move(ro));
  proxy_cfg.Handler = f.Handler;
  proxy_cfg.WriteTimeout = o.ProxyWriteTimeout;
  BRINMOR_TRY_ASSIGN(f.Proxy, StartServer(tasks, proxy_cfg));
  return f;
}

asio::awaitable<void> StopAll(Fixture* f, TaskGroup* tasks) {
  f->Backend->Release.Notify();
  f->Backend->End.Notify();
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status a = co_await f->Proxy.Server->Shutdown(ctx);
  Status b = co_await f->Target.Server->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_TRUE(co_await tasks->Wait(5 * Second));
}

asio::awaitable<std::string> Curl(std::string args) {
  co_return co_await RunCommandOffLoop("curl -sS --max-time 20 " + args + " 2>&1", 30 * Second);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BRINMOR_CO_TEST(ReverseProxyTest, HopByHopAndForwardingFieldsAreRemovedBothWays) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {});
  BRINMOR_CO_ASSERT_OK(f);
  std::string out = co_await Curl(
      "-i -H 'Connection: keep-alive, X-Hop-Request' -H 'X-Hop-Request: 1' -H 'Keep-Alive: 300' "
      "-H 'Proxy-Authorization: Basic eDp5' -H 'Te: trailers, deflate' -H 'X-Keep: yes' "
      "-H 'Forwarded: for=192.0.2.1' -H 'X-Forwarded-For: 192.0.2.1' -H 'X-Forwarded-Host: spoofed.example' "
      "-H 'X-Forwarded-Proto: gopher' '" + f->Proxy.Url + "/headers?a=1'");
  struct Row {
    const char* Name;
    std::string Text;
    bool Present;
  };
  const Row rows[] = {
      {"an end-to-end request field is passed on", "X-Keep: yes", true},
      {"the target's host is the Host", "Host: " + f->Target.Addr, true},
      {"path and query are passed on", "URI: /headers?a=1", true},
      {"a field named by Connection is dropped", "X-Hop-Request", false},
      {"Keep-Alive is dropped", "Keep-Alive: 300", false},
      {"Proxy-Authorization is dropped", "Proxy-Authorization", false},
      {"Te keeps only trailers", "Te: trailers\n", true},
      {"the inbound Forwarded is dropped", "Forwarded: for=192.0.2.1", false},
      {"the inbound X-Forwarded-For is dropped", "X-Forwarded-For", false},
      {"the inbound X-Forwarded-Host is dropped", "spoofed.example", false},
      {"the inbound X-Forwarded-Proto is dropped", "gopher", false},
      {"an end-to-end answer field comes back", "X-Backend: yes", true},
      {"an answer field named by Connection is dropped", "X-Hop-Answer", false},
      {"the answer's Keep-Alive is dropped", "timeout=5", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    if (row.Present)
      EXPECT_THAT(out, HasSubstr(row.Text));
    else
      EXPECT_THAT(out, Not(HasSubstr(row.Text)));
  }
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  co_await StopAll(&*f, &tasks);
}

BRINMOR_CO_TEST_LIMIT(ReverseProxyTest, LargeBodiesPassBothWaysWithLengthOrChunked, 60 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {});
  BRINMOR_CO_ASSERT_OK(f);
  constexpr uint64_t kUp = 6 * 1024 * 1024 + 13, kDown = 9 * 1024 * 1024 + 7;
  const brinmor::testing::TempDir dir("revproxy");
  const std::string upload = dir.File("upload");
  {
    std::ofstream file(upload, std::ios::binary);
    for (uint64_t i = 0; i < kUp; ++i) file.put(static_cast<char>(BodyByte(i)));
  }
  const std::string up_hash = Sprintf("X-Body: %d %x", kUp, GeneratedHash(kUp));
  const uint64_t down_hash = GeneratedHash(kDown);
  struct Case {
    const char* Name;
    std::string Args;
  };
  const Case cases[] = {
      {"declared lengths both ways", "--data-binary @" + upload + " '" + f->Proxy.Url + Sprintf("/sum?n=%d&length=1'", kDown)},
      {"chunked both ways",
       "-H 'Transfer-Encoding: chunked' --data-binary @" + upload + " '" + f->Proxy.Url + Sprintf("/sum?n=%d'", kDown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string download = dir.File("download");
    const std::string headers = dir.File("headers");
    std::string out = co_await Curl("-D " + headers + " -o " + download + " " + c.Args);
    EXPECT_EQ(out, "");
    EXPECT_THAT(ReadFile(headers), HasSubstr(up_hash));
    std::string got = ReadFile(download);
    EXPECT_EQ(got.size(), kDown);
    EXPECT_EQ(Fnv(kFnvStart, net::AsBytes(got)), down_hash);
    std::filesystem::remove(download);
    std::filesystem::remove(headers);
  }
  co_await StopAll(&*f, &tasks);
}

// A request body that gives its first piece, then waits for the backend to have read it.
class PacedBody final : public Body {
 public:
  explicit PacedBody(Backend* b) : b_(b) {}
  asio::awaitable<Result<size_t>> Read(net::MutableBytes buf) override {
    std::string piece;
    if (step_ == 0) {
      piece = "first;";
    } else if (step_ == 1) {
      co_await b_->GotFirst.Wait();
      piece = "second";
    } else {
      co_return Error(net::ErrEOF);
    }
    ++step_;
    std::copy(piece.begin(), piece.end(), buf.begin());
    co_return piece.size();
  }
  void Close() override {}

 private:
  Backend* b_;
  int step_ = 0;
};

// Bodies are passed on piece by piece: each side sees the first piece of a body before the
// other side sends the rest, which it does only once the first piece has arrived.
BRINMOR_CO_TEST(ReverseProxyTest, BodiesAreStreamedNotGathered) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {});
  BRINMOR_CO_ASSERT_OK(f);
  Client client(DirectClient());
  auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);

  Result<Response> down = co_await client.Get(ctx, f->Proxy.Url + "/stream");
  BRINMOR_CO_ASSERT_OK(down);
  uint8_t buf[64];
  Result<size_t> first = co_await down->Body->Read(buf);
  BRINMOR_CO_ASSERT_OK(first);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *first), "first;");
  f->Backend->Release.Notify();
  Result<std::string> rest = co_await down->ReadBody(1024);
  BRINMOR_CO_ASSERT_OK(rest);
  EXPECT_EQ(*rest, "second");

  auto up = Request::New(ctx, "POST", f->Proxy.Url + "/upload");
  BRINMOR_CO_ASSERT_OK(up);
  up->Body = std::make_shared<PacedBody>(f->Backend.get());
  up->ContentLength = -1;
  Result<Response> answer = co_await client.Do(ctx, std::move(*up));
  BRINMOR_CO_ASSERT_OK(answer);
  Result<std::string> got = co_await answer->ReadBody(1024);
  BRINMOR_CO_ASSERT_OK(got);
  EXPECT_EQ(*got, "got first;second");
  cancel();
  co_await StopAll(&*f, &tasks);
}

BRINMOR_CO_TEST(ReverseProxyTest, ConnectionsToTheTargetAreKeptAndReused) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {});
  BRINMOR_CO_ASSERT_OK(f);
  // Four clients, one after another, each on a connection of its own to the proxy.
  for (int i = 0; i < 4; ++i) {
    std::string out = co_await Curl("'" + f->Proxy.Url + Sprintf("/n%d'", i));
    EXPECT_EQ(out, Sprintf("path /n%d", i));
  }
  EXPECT_EQ(f->Backend->Connections.load(), 1);
  co_await StopAll(&*f, &tasks);
}

// Closing the idle connections makes the next request dial the target again.
BRINMOR_CO_TEST(ReverseProxyTest, ClosedIdleConnectionsAreDialledAgain) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {});
  BRINMOR_CO_ASSERT_OK(f);
  for (int i = 0; i < 3; ++i) {
    std::string out = co_await Curl("'" + f->Proxy.Url + Sprintf("/c%d'", i));
    EXPECT_EQ(out, Sprintf("path /c%d", i));
    f->Handler->CloseIdleConnections();
  }
  EXPECT_EQ(f->Backend->Connections.load(), 3);
  co_await StopAll(&*f, &tasks);
}

// One client's requests, one after another; each answer is read whole.
asio::awaitable<void> FetchInTurn(Client client, std::string url, int n, std::shared_ptr<std::vector<std::string>> got) {
  for (int i = 0; i < n; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Result<Response> resp = co_await client.Get(ctx, url);
    if (!resp) {
      got->push_back(resp.error().Message());
      continue;
    }
    Result<std::string> body = co_await resp->ReadBody(1024);
    got->push_back(body ? *body : body.error().Message());
  }
}

// Clients that keep the proxy busy with several exchanges at once are served over no more
// connections to the target than there are exchanges at once: each connection goes back to
// the pool after its answer and serves a later request, instead of being closed.
BRINMOR_CO_TEST_LIMIT(ReverseProxyTest, ConnectionsToTheTargetAreKeptUnderConcurrentExchanges, 40 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {});
  BRINMOR_CO_ASSERT_OK(f);
  constexpr int kClients = 8, kEach = 12;
  ClientConfig cc = DirectClient();
  cc.MaxIdleConnsPerHost = kClients;
  Client client(cc);
  auto got = std::make_shared<std::vector<std::string>>();
  TaskGroup clients(ex);
  for (int i = 0; i < kClients; ++i) clients.Spawn(FetchInTurn(client, f->Proxy.Url + "/same", kEach, got));
  EXPECT_TRUE(co_await clients.Wait(20 * Second));
  EXPECT_EQ(got->size(), static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(std::count(got->begin(), got->end(), "path /same"), kClients * kEach);
  EXPECT_LE(f->Backend->Connections.load(), kClients);
  EXPECT_GE(f->Backend->Connections.load(), 1);
  co_await StopAll(&*f, &tasks);
}

BRINMOR_CO_TEST(ReverseProxyTest, AnUnreachableTargetIsABadGateway) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // A port that was just free: nothing listens there.
  auto probe = net::Listen(ex, "tcp", "127.0.0.1:0");
  BRINMOR_CO_ASSERT_OK(probe);
  std::string dead = (*probe)->Address().Address;
  (*probe)->Close();
  auto f = Start(tasks, {.TargetOverride = dead});
  BRINMOR_CO_ASSERT_OK(f);
  std::string out = co_await Curl("-o /dev/null -w '%{http_code}' '" + f->Proxy.Url + "/x'");
  EXPECT_EQ(out, "502");
  BRINMOR_CO_ASSERT(f->Errors->size() == 1);
  // The reporting file and line come first.
  EXPECT_THAT(f->Errors->front(), ::testing::StartsWith("reverse_proxy.cc:"));
  EXPECT_THAT(f->Errors->front(), HasSubstr(": http: proxy error: "));
  EXPECT_THAT(f->Errors->front(), HasSubstr("connection refused"));
  co_await StopAll(&*f, &tasks);
}

constexpr const char* kCutPaths[] = {"/cut-length", "/cut-chunked"};

BRINMOR_CO_TEST(ReverseProxyTest, ATargetBodyCutShortIsCutShortForTheClient) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {});
  BRINMOR_CO_ASSERT_OK(f);
  Client client(DirectClient());
  for (const char* path : kCutPaths) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = WithTimeout(Background(), 10 * Second);
    Result<Response> resp = co_await client.Get(ctx, f->Proxy.Url + path);
    BRINMOR_CO_ASSERT_OK(resp);
    EXPECT_EQ(resp->StatusCode, 200);
    Result<std::string> body = co_await resp->ReadBody(1 << 20);
    // What the client got must not pass for the whole body.
    EXPECT_FALSE(body.has_value());
    if (!body) {
      EXPECT_TRUE(body.error().Is(net::ErrUnexpectedEOF)) << body.error().Message();
    }
    cancel();
  }
  co_await StopAll(&*f, &tasks);
}

BRINMOR_CO_TEST(ReverseProxyTest, UpgradesArePassedThroughWithHalfClose) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {.IdleTimeout = 30 * Second});
  BRINMOR_CO_ASSERT_OK(f);
  struct Case {
    const char* Name;
    const char* Path;
    const char* Want;  // what the client reads to the end of the connection
  };
  const Case cases[] = {
      {"the upgraded connection is copied both ways and half-closed", "/upgrade", "echo:ping;bye"},
      {"a target switching to another protocol is a bad gateway", "/upgrade-other", "HTTP/1.1 502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto conn = co_await net::Dial(Background(), "tcp", f->Proxy.Addr);
    BRINMOR_CO_ASSERT_OK(conn);
    std::string request = Sprintf("GET %s HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: test-echo\r\n\r\n", c.Path);
    Status wrote = co_await WriteText(*conn, request);
    BRINMOR_CO_ASSERT_OK(wrote);
    Result<std::string> head = co_await ReadUntil(*conn, "\r\n\r\n");
    BRINMOR_CO_ASSERT_OK(head);
    if (std::string_view(c.Path) == "/upgrade") {
      EXPECT_THAT(*head, ::testing::StartsWith("HTTP/1.1 101 "));
      EXPECT_THAT(*head, HasSubstr("Upgrade: test-echo"));
      Status ping = co_await WriteText(*conn, "ping");
      BRINMOR_CO_ASSERT_OK(ping);
      // Our side ends; the target must see the end and still be able to answer.
      Status half = co_await (*conn)->CloseWrite();
      BRINMOR_CO_ASSERT_OK(half);
      Result<std::string> rest = co_await ReadToEnd(*conn);
      BRINMOR_CO_ASSERT_OK(rest);
      EXPECT_EQ(*rest, c.Want);
    } else {
      EXPECT_THAT(*head, ::testing::StartsWith(c.Want));
      EXPECT_THAT(f->Errors->back(), HasSubstr("backend tried to switch protocol \"something-else\" when \"test-echo\" was requested"));
    }
    (*conn)->Close();
  }
  co_await StopAll(&*f, &tasks);
}

asio::awaitable<void> WaitFor(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d.Chrono());
  co_await timer.async_wait(asio::use_awaitable);
}

// The proxy's server limits the whole answer to 300 ms; a proxied answer outlives that limit,
// with or without an idle limit of its own.
asio::awaitable<void> OutliveTest(Duration idle) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {.ProxyWriteTimeout = 300 * Millisecond, .IdleTimeout = idle});
  BRINMOR_CO_ASSERT_OK(f);
  Client client(DirectClient());
  auto [ctx, cancel] = WithTimeout(Background(), 15 * Second);
  Result<Response> resp = co_await client.Get(ctx, f->Proxy.Url + "/stream");
  BRINMOR_CO_ASSERT_OK(resp);
  uint8_t buf[64];
  Result<size_t> first = co_await resp->Body->Read(buf);
  BRINMOR_CO_ASSERT_OK(first);
  co_await WaitFor(600 * Millisecond);  // past the server's write limit, within the idle limit
  f->Backend->Release.Notify();
  Result<std::string> rest = co_await resp->ReadBody(1024);
  BRINMOR_CO_ASSERT_OK(rest);
  EXPECT_EQ(*rest, "second");
  cancel();
  co_await StopAll(&*f, &tasks);
}

// A client that stops moving its side of a proxied exchange is let go after the idle limit,
// though the exchange has no whole limit: the proxy ends the connection, and the backend's
// answer (64 MiB, far more than the socket buffers hold) never reaches the client whole.
BRINMOR_CO_TEST_LIMIT(ReverseProxyTest, AClientThatStopsMovingIsLetGoAfterTheIdleLimit, 120 * Second) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  const Duration idle = 300 * Millisecond;
  auto f = Start(tasks, {.IdleTimeout = idle});
  BRINMOR_CO_ASSERT_OK(f);
  constexpr uint64_t kHuge = 64 << 20;
  struct Case {
    const char* Name;
    std::string Request;  // sent, then nothing more until the pause is over
  };
  const Case cases[] = {
      {"a client that stops reading the answer",
       Sprintf("GET /sum?n=%d&length=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", kHuge)},
      {"a client that stops sending its body",
       Sprintf("POST /sum?n=%d&length=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n0123456789",
               kHuge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto conn = co_await net::Dial(Background(), "tcp", f->Proxy.Addr);
    BRINMOR_CO_ASSERT_OK(conn);
    Status wrote = co_await WriteText(*conn, c.Request);
    BRINMOR_CO_ASSERT_OK(wrote);
    // The pause counts from the moment the backend stops moving (every buffer on the way is full,
    // or the proxy has let go): a slow machine fills the buffers late, not never.
    for (uint64_t last = ~uint64_t{0}; last != f->Backend->Generated.load();) {
      last = f->Backend->Generated.load();
      co_await WaitFor(2 * idle);
    }
    co_await WaitFor(5 * idle);
    // A proxy that kept waiting would still be sending (or waiting for the body) when this ends.
    (*conn)->SetReadDeadline(Clock::now() + (30 * Second).Chrono());
    Result<std::string> got = co_await ReadToEnd(*conn);
    if (got) {
      EXPECT_LT(got->size(), kHuge);
    } else {
      EXPECT_FALSE(got.error().Is(net::ErrIOTimeout)) << got.error().Message();
    }
    (*conn)->Close();
  }
  co_await StopAll(&*f, &tasks);
}

TEST(ReverseProxyTest, ProxiedAnswersOutliveTheServersWholeAnswerLimit) {
  for (Duration idle : {Duration(), 5 * Second}) {
    SCOPED_TRACE(Sprintf("idle limit %v", idle));
    RunCoroutine(OutliveTest(idle));
  }
}

// A target that goes quiet is cut off after the idle limit: the client sees a cut body, not the
// end of its own patience.
BRINMOR_CO_TEST(ReverseProxyTest, AQuietTargetIsCutOffAfterTheIdleLimit) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  auto f = Start(tasks, {.IdleTimeout = 500 * Millisecond});
  BRINMOR_CO_ASSERT_OK(f);
  Client client(DirectClient());
  auto [ctx, cancel] = WithTimeout(Background(), 15 * Second);
  Result<Response> resp = co_await client.Get(ctx, f->Proxy.Url + "/stall");
  BRINMOR_CO_ASSERT_OK(resp);
  Result<std::string> body = co_await resp->ReadBody(1024);
  BRINMOR_CO_ASSERT(!body.has_value());
  EXPECT_TRUE(body.error().Is(net::ErrUnexpectedEOF)) << body.error().Message();
  EXPECT_FALSE(ctx.Err());
  cancel();
  co_await StopAll(&*f, &tasks);
}

asio::awaitable<void> WebSocketTest() {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex);
  // The target is the peer's own WebSocket server, whose port the client names in a field.
  ReverseProxyOptions ro;
  ro.Rewrite = [](Request& out, const Request& in) {
    std::string target = "127.0.0.1:" + in.Header.Get("X-Test-Port");
    out.URL.Scheme = "http";
    out.URL.Host = target;
    out.Host = target;
  };
  ro.IdleTimeout = 30 * Second;
  ServerConfig cfg;
  cfg.Handler = NewReverseProxy(std::move(ro));
  cfg.WriteTimeout = 60 * Second;
  auto proxy = StartServer(tasks, cfg);
  BRINMOR_CO_ASSERT_OK(proxy);
  std::string out = co_await RunCommandOffLoop(
      "timeout 20 node " + kRepo + "/src/platform/http/testdata/ws_peer.js " + proxy->Addr + " 2>&1", 30 * Second);
  // The peer's summary: every message came back whole, in order, in both framings.
  EXPECT_EQ(out, "text:hello through the proxy\nbinary:1048576:ok\nclosed:1000:done\n");
  co_await Stop(*proxy, &tasks);
}

TEST(ReverseProxyTest, AWebSocketWorksThroughTheProxy) {
  if (!std::filesystem::exists(kRepo + "/test/peers/node_modules/ws/package.json"))
    BRINMOR_PEER_MISSING() << "ws is not installed (scripts/bootstrap installs test/peers)";
  RunCoroutine(WebSocketTest(), 40 * Second);
}

}  // namespace
}  // namespace brinmor::platform::http
