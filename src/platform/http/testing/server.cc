#include "platform/http/testing/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/strings.h"
#include "platform/base/testing/peer.h"
#include "platform/net/listen.h"
#include "platform/tls/listener.h"

namespace brinmor::platform::http::testing {

struct Signal::Timer {
  explicit Timer(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

Signal::Signal(const asio::any_io_executor& ex) : timer_(std::make_unique<Timer>(ex)) {}
Signal::~Signal() = default;

void Signal::Notify() {
  set_ = true;
  timer_->timer.cancel();
}

bool Signal::IsSet() const { return set_; }

asio::awaitable<void> Signal::Wait() {
  while (!set_) {
    boost::system::error_code ec;
    co_await timer_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Result<std::string>> ReadToEnd(net::ConnPtr conn) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      if (n.error().Is(net::ErrEOF)) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

asio::awaitable<Result<std::string>> ReadUntil(net::ConnPtr conn, std::string marker) {
  std::string out;
  uint8_t buf[1];
  while (out.find(marker) == std::string::npos) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return n.error();
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

asio::awaitable<Status> WriteText(net::ConnPtr conn, std::string text) {
  co_return co_await conn->Write(net::AsBytes(text));
}

namespace {

asio::awaitable<void> RunServe(std::shared_ptr<Server> server, net::ListenerPtr listener, std::shared_ptr<Status> out,
                               std::shared_ptr<Signal> done) {
  *out = co_await server->Serve(Background(), listener);
  done->Notify();
}

}  // namespace

Result<Served> StartServer(TaskGroup& tasks, ServerConfig config, std::shared_ptr<const tls::ServerContext> tls_config) {
  BRINMOR_TRY_ASSIGN(auto listener, net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  Served s;
  s.Server = std::make_shared<Server>(std::move(config));
  s.Addr = listener->Address().Address;
  s.Url = (tls_config ? "https://" : "http://") + s.Addr;
  s.Done = std::make_shared<Signal>(tasks.Executor());
  if (tls_config) listener = tls::NewListener(listener, tls_config);
  tasks.Spawn(RunServe(s.Server, listener, s.Result, s.Done));
  return s;
}

Result<Served> StartServer(TaskGroup& tasks, HandlerPtr handler, std::shared_ptr<const tls::ServerContext> tls_config) {
  ServerConfig config;
  config.Handler = std::move(handler);
  return StartServer(tasks, std::move(config), std::move(tls_config));
}

asio::awaitable<void> Stop(Served s, TaskGroup* tasks) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status st = co_await s.Server->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(co_await tasks->Wait(5 * Second));
}

std::string CurlAnswer::Header(std::string_view name) const {
  size_t at = 0;
  while ((at = Head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    size_t end = Head.find("\r\n", at);
    std::string_view line = std::string_view(Head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), name)) {
      return std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

asio::awaitable<CurlAnswer> Curl(std::string options, std::string url) {
  std::string command = "timeout 10 curl -s -i --path-as-is " + options + " '" + url + "'";
  std::string out = co_await brinmor::testing::RunCommandOffLoop(command, 15 * Second);
  CurlAnswer a;
  size_t split = out.find("\r\n\r\n");
  a.Head = out.substr(0, split);
  a.Body = split == std::string::npos ? std::string() : out.substr(split + 4);
  if (a.Head.starts_with("HTTP/") && a.Head.size() > 12) a.Status = std::atoi(a.Head.c_str() + 9);
  co_return a;
}

ClientConfig DirectClient() {
  ClientConfig c;
  c.Proxy = nullptr;
  return c;
}

}  // namespace brinmor::platform::http::testing
