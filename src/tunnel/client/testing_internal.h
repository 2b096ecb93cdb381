#pragma once

// The tunnel client's test fixture: a loopback tunnel server that answers scripted bytes, a retry
// clock that does not wait, and a tunnel configuration.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/event.h"
#include "platform/base/format.h"
#include "platform/base/testing/run.h"
#include "platform/log/testing/capture_writer.h"
#include "platform/net/listen.h"
#include "platform/tls/conn.h"
#include "tunnel/client/client.h"

namespace brinmor::tunnel::client::fixture {



// Runs a test coroutine of the fixture, then stops the fixture's server on the same loop.
asio::awaitable<void> Scoped(struct Fixture* f, asio::awaitable<void> test);
template <class F>
void RunTest(F* f, asio::awaitable<void> test) {
  brinmor::testing::RunCoroutine(Scoped(f, std::move(test)));
}

// Waits without sleeping; records what it was asked to wait. With cancel set, the wait ends the
// context instead, as a tunnel being stopped during the delay does.
class FakeClock final : public tunnel::model::RetryClock {
 public:
  TimePoint Now() const override { return Clock::now(); }
  asio::awaitable<Status> Sleep(Context ctx, Duration d) override {
    Sleeps.push_back(d);
    if (Cancel) Cancel();
    if (Error e = ctx.Err()) co_return e;
    co_return Ok();
  }
  std::vector<Duration> Sleeps;  // every delay asked for, in order
  CancelFunc Cancel;             // when set, run by every sleep, so that the sleep fails
};

// Reads one request: its head and, when chunked, the body up to the last chunk.
inline asio::awaitable<std::string> ReadRequest(platform::net::ConnPtr conn) {
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      bool chunked = got.substr(0, head_end).find("Transfer-Encoding: chunked") != std::string::npos;
      if (!chunked || got.find("\r\n0\r\n\r\n", head_end) != std::string::npos) co_return got;
    }
    auto n = co_await conn->Read(buf);
    if (!n) co_return got;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A tunnel server that answers each connection in turn with the next scripted answer (written
// in one write) and records the requests. With keep set, the last connection is kept open.
struct FakeServer {
  platform::net::ListenerPtr Ln;       // on 127.0.0.1, made by Fixture::Start
  std::vector<std::string> Answers;    // the raw bytes of each answer, one connection each
  std::vector<std::string> Requests;   // what each connection sent, up to the end of its request
  // Set: the server speaks TLS with it, and its URL is https.
  std::shared_ptr<const platform::tls::ServerContext> Tls;
  bool KeepLast = false;
  platform::net::ConnPtr Kept;
  Event Finished;
  std::string URL(std::string_view path = "/brinmor/https") const {
    return (Tls ? "https://" : "http://") + Ln->Address().Address + std::string(path);
  }
};

inline asio::awaitable<void> ServeAnswers(FakeServer* s) {
  for (size_t i = 0; i < s->Answers.size(); ++i) {
    auto c = co_await s->Ln->Accept();
    if (!c) co_return;
    if (s->Tls) {
      auto t = platform::tls::Conn::Server(*c, s->Tls);
      if (!co_await t->Handshake(Background())) {
        t->Close();
        continue;
      }
      *c = t;
    }
    s->Requests.push_back(co_await ReadRequest(*c));
    (void)co_await (*c)->Write(platform::net::AsBytes(s->Answers[i]));
    if (s->KeepLast && i + 1 == s->Answers.size()) {
      s->Kept = *c;
      co_return;
    }
    (void)co_await (*c)->CloseWrite();
    (*c)->Close();
  }
}

inline asio::awaitable<void> Serve(FakeServer* s) {
  co_await ServeAnswers(s);
  s->Finished.Set();
}

struct Fixture {
  // What the client logs.
  std::shared_ptr<platform::log::testing::CaptureWriter> Records = std::make_shared<platform::log::testing::CaptureWriter>();
  std::shared_ptr<FakeClock> Clock = std::make_shared<FakeClock>();  // the client's retry clock
  FakeServer Server;    // the endpoint the client talks to; its answers are set before Start
  ClientConfig Config;  // Start fills the logger, endpoint URL and clock; the test the rest

  // Starts the server on the answers set in server.answers.
  asio::awaitable<void> Start() {
    auto ln = platform::net::Listen(co_await asio::this_coro::executor, "tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Message();
    Server.Ln = *ln;
    Config.Logger = platform::log::Logger(Records);
    Config.EndpointURL = *platform::http::URL::Parse(Server.URL());
    Config.Proxy = nullptr;
    Config.Clock = Clock;
    asio::co_spawn(co_await asio::this_coro::executor, Serve(&Server), asio::detached);
  }
  // Ends the server and drops what it holds while the loop still runs.
  asio::awaitable<void> Stop() {
    if (!Server.Ln) co_return;
    Server.Ln->Close();
    (void)co_await Server.Finished.Wait(Background());
    if (Server.Kept) Server.Kept->Close();
    Server.Kept.reset();
    Server.Ln.reset();
  }
  asio::awaitable<std::shared_ptr<Client>> NewClient() {
    auto c = co_await Client::New(Background(), Config);
    EXPECT_TRUE(c) << c.error().Message();
    co_return *c;
  }
};

inline asio::awaitable<void> Scoped(Fixture* f, asio::awaitable<void> test) {
  co_await std::move(test);
  co_await f->Stop();
}

inline std::shared_ptr<agent::types::ReverseConfig> WebTunnel() {
  auto c = std::make_shared<agent::types::ReverseConfig>();
  c->TunnelName = "web";
  c->TunnelType = "tcp";
  c->Hostname = "app";
  c->ExtraNames = std::vector<std::string>{"a", "b"};
  return c;
}

inline std::string Answer(int status, std::string_view reason, std::string_view headers, std::string_view body) {
  return Sprintf("HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n%s", status, reason, headers, body.size(), body);
}

}  // namespace brinmor::tunnel::client::fixture
