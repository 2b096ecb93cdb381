#pragma once

// Helpers for this package's tests.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "platform/base/result.h"
#include "platform/base/testing/assert.h"
#include "platform/base/task_group.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/net/conn.h"
#include "platform/net/listen.h"
#include "platform/tls/listener.h"

namespace brinmor::platform::http::testing {

namespace asio = boost::asio;

// A flag that coroutines of one single-threaded test can wait for.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Notify() {
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const { return set_; }
  asio::awaitable<void> Wait() {
    while (!set_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Reads until the connection ends; the bytes read, or the first error other than the end.
inline asio::awaitable<Result<std::string>> ReadToEnd(net::ConnPtr conn) {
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

// Reads until `marker` has been read; everything read so far.
inline asio::awaitable<Result<std::string>> ReadUntil(net::ConnPtr conn, std::string marker) {
  std::string out;
  uint8_t buf[1];
  while (out.find(marker) == std::string::npos) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return n.error();
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

inline asio::awaitable<Status> WriteText(net::ConnPtr conn, std::string text) {
  co_return co_await conn->Write(net::AsBytes(text));
}

// A server on 127.0.0.1:0 served by a task of `tasks`.
struct Served {
  std::shared_ptr<Server> server;
  std::string addr;
  std::string url;
  std::shared_ptr<Status> result = std::make_shared<Status>();
  std::shared_ptr<Signal> done;
};

inline asio::awaitable<void> RunServe(std::shared_ptr<Server> server, net::ListenerPtr listener, std::shared_ptr<Status> out,
                               std::shared_ptr<Signal> done) {
  *out = co_await server->Serve(Background(), listener);
  done->Notify();
}

inline Result<Served> StartServer(TaskGroup& tasks, ServerConfig config,
                                  std::shared_ptr<const tls::ServerContext> tls_config = nullptr) {
  BRINMOR_TRY_ASSIGN(auto listener, net::Listen(tasks.Executor(), "tcp", "127.0.0.1:0"));
  Served s;
  s.server = std::make_shared<Server>(std::move(config));
  s.addr = listener->Address().address;
  s.url = (tls_config ? "https://" : "http://") + s.addr;
  s.done = std::make_shared<Signal>(tasks.Executor());
  if (tls_config) listener = tls::NewListener(listener, tls_config);
  tasks.Spawn(RunServe(s.server, listener, s.result, s.done));
  return s;
}

// Shuts the server down and waits for its tasks; every test ends with it.
inline asio::awaitable<void> Stop(Served s, TaskGroup* tasks) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status st = co_await s.server->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(co_await tasks->Wait(5 * Second));
}

inline ClientConfig DirectClient() {
  ClientConfig c;
  c.Proxy = nullptr;
  return c;
}

}  // namespace brinmor::platform::http::testing
