#pragma once

// Helpers for tests of HTTP servers and clients: a server on 127.0.0.1:0, raw reads and writes,
// and a flag that coroutines wait for. Compiled once, in this package.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/net/conn.h"

namespace brinmor::platform::tls {
class ServerContext;
}  // namespace brinmor::platform::tls

namespace brinmor::platform::http::testing {

namespace asio = boost::asio;

// A flag that coroutines of one single-threaded test can wait for.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Notify();
  bool IsSet() const;
  asio::awaitable<void> Wait();

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
  bool set_ = false;
};

// Reads until the connection ends; the bytes read, or the first error other than the end.
asio::awaitable<Result<std::string>> ReadToEnd(net::ConnPtr conn);
// Reads until `marker` has been read; everything read so far.
asio::awaitable<Result<std::string>> ReadUntil(net::ConnPtr conn, std::string marker);
asio::awaitable<Status> WriteText(net::ConnPtr conn, std::string text);

// A server on 127.0.0.1:0 served by a task of `tasks`.
struct Served {
  std::shared_ptr<http::Server> Server;  // shut down by Stop
  std::string Addr;  // "127.0.0.1:<port>" as the listener was given it
  std::string Url;  // "http://" or, with TLS, "https://" and Addr; no path
  // what Serve returned; meaningful once Done is set
  std::shared_ptr<Status> Result = std::make_shared<Status>();
  std::shared_ptr<Signal> Done;  // set when Serve has returned
};

Result<Served> StartServer(TaskGroup& tasks, ServerConfig config,
                           std::shared_ptr<const tls::ServerContext> tls_config = nullptr);
// The same with the server's other settings at their defaults.
Result<Served> StartServer(TaskGroup& tasks, HandlerPtr handler,
                           std::shared_ptr<const tls::ServerContext> tls_config = nullptr);

// Shuts the server down and waits for its tasks; every test ends with it.
asio::awaitable<void> Stop(Served s, TaskGroup* tasks);

// A client that goes to servers directly, never through a proxy.
ClientConfig DirectClient();

// What `curl -s -i` printed: the status and head of the first answer, and the body after it.
struct CurlAnswer {
  int Status = 0;  // read from the status line; 0 when curl printed no HTTP head
  std::string Head;  // status line and header fields, without the blank line
  std::string Body;  // everything after the head's blank line, as curl printed it
  // The value of the head's first field of that name (any case), blanks trimmed; empty if none.
  std::string Header(std::string_view name) const;
};

// Whether /usr/bin/curl is there.
bool HaveCurl();
// Runs `curl -s -i --path-as-is <options> '<url>'` within 10 s, off the caller's loop; the
// options are the test's own shell text.
asio::awaitable<CurlAnswer> Curl(std::string options, std::string url);

}  // namespace brinmor::platform::http::testing
