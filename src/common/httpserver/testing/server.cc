/*
 * Runs a server in a background task for a test and talks to it as a client. Start opens a
 * loopback listener and hands it to ServeOn, which notes the address and spawns the serving task;
 * Stop shuts the server down and then waits for the tasks. Fetch uses the platform client and
 * RawExchange a bare socket, while ServeRethrows calls a handler directly, with no server at all.
 */
#include "common/httpserver/testing/server.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "platform/http/client.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"

namespace brinmor::common::httpserver::testing {

std::vector<std::string> Keys(const nlohmann::ordered_json& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it)
    if (it.key() != "level" && it.key() != "time" && it.key() != "message") out.push_back(it.key());
  return out;
}

namespace {

// Shares `out` with the Running, so the result can be stored whichever of the two lives longer.
// Until Serve returns it holds just a default Status.
asio::awaitable<void> ServeTask(std::shared_ptr<Server> server, platform::net::ListenerPtr listener,
                                std::shared_ptr<Status> out) {
  *out = co_await server->Serve(Background(), std::move(listener));
}

platform::http::Client DirectClient() {
  platform::http::ClientConfig c;
  c.Proxy = nullptr;
  c.Timeout = 10 * Second;
  // A kept-alive connection would stay open to the server after the answer was read.
  c.DisableKeepAlives = true;
  return platform::http::Client(c);
}

}  // namespace

Running ServeOn(TaskGroup& tasks, std::shared_ptr<Server> server, platform::net::ListenerPtr listener) {
  Running r;
  r.Server = server;
  // Read before the listener is moved into the task. For a listener opened on port 0 this is the
  // port the system picked.
  r.Addr = listener->Address().Address;
  r.Url = "http://" + r.Addr;
  tasks.Spawn(ServeTask(std::move(server), std::move(listener), r.Served));
  return r;
}

asio::awaitable<Result<Running>> Start(TaskGroup& tasks, std::shared_ptr<Server> server) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = platform::net::Listen(ex, "tcp", "127.0.0.1:0");
  if (!listener) co_return listener.error();
  co_return ServeOn(tasks, std::move(server), std::move(*listener));
}

asio::awaitable<void> Stop(TaskGroup& tasks, Running& r) {
  auto [ctx, cancel] = WithTimeout(Background(), 5 * Second);
  Status st = co_await r.Server->Shutdown(ctx);
  cancel();
  // An expectation and not an assertion, so a failed shutdown still goes on to stop the tasks.
  // Each of the two steps has its own 5 s.
  EXPECT_TRUE(st.has_value()) << st.Err().Message();
  EXPECT_TRUE(co_await tasks.Stop(5 * Second));
}

asio::awaitable<Result<Got>> Fetch(std::string method, std::string url,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::optional<std::string> body) {
  auto req = platform::http::Request::New(Background(), method, url, std::move(body));
  if (!req) co_return req.error();
  // Add keeps repeated names, so a test can send the same field twice.
  for (auto& [k, v] : headers) req->Header.Add(k, v);
  platform::http::Client client = DirectClient();
  auto resp = co_await client.Do(Background(), std::move(*req));
  if (!resp) co_return resp.error();
  auto text = co_await resp->ReadBody(1 << 22);
  if (!text) co_return text.error();
  co_return Got{resp->StatusCode, resp->Header, std::move(*text)};
}

asio::awaitable<Result<std::string>> RawExchange(std::string addr, std::string bytes) {
  auto conn = co_await platform::net::Dial(Background(), "tcp", addr, 5 * Second);
  if (!conn) co_return conn.error();
  (*conn)->SetDeadline(Clock::now() + std::chrono::seconds(15));
  Status st = co_await (*conn)->Write(platform::net::AsBytes(bytes));
  if (!st) co_return st.error();
  std::string out;
  uint8_t buf[4096];
  // The deadline is set once, before the write, so all reads together share its 15 s.
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) {
      (*conn)->Close();
      if (n.error().Is(platform::net::ErrEOF) || n.error().Is(platform::net::ErrClosed)) co_return out;
      // Any other error, a reset or the deadline for instance, is dropped once bytes have arrived.
      // A successful result therefore does not prove that the server closed the connection.
      if (!out.empty()) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

asio::awaitable<bool> ServeRethrows(platform::http::HandlerPtr h, platform::http::ResponseRecorder& rec,
                                    std::string path) {
  auto req = platform::http::NewServerRequest(Background(), "GET", path);
  if (!req) {
    ADD_FAILURE() << req.error().Message();
    co_return false;
  }
  // Catches std::runtime_error and types derived from it; any other exception goes on to the
  // caller.
  try {
    co_await h->ServeHTTP(rec, *req);
  } catch (const std::runtime_error&) {
    co_return true;
  }
  co_return false;
}

}  // namespace brinmor::common::httpserver::testing
