#pragma once

// Loopback targets for the tests of SOCKS sessions: a web server for curl, an echo for the rest.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/base/format.h"
#include "platform/net/conn.h"
#include "platform/net/testing_internal.h"

namespace brinmor::platform::socks5::testing {

// A loopback HTTP server that answers every request with its path.
inline asio::awaitable<void> HttpTarget(net::ListenerPtr listener) {
  for (;;) {
    Result<net::ConnPtr> conn = co_await listener->Accept();
    if (!conn) co_return;
    std::string head;
    uint8_t buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      Result<size_t> n = co_await (*conn)->Read(buf);
      if (!n) break;
      head.append(reinterpret_cast<const char*>(buf), *n);
    }
    const size_t start = head.find(' ') + 1;
    const std::string path = head.substr(start, head.find(' ', start) - start);
    const std::string body = "you asked for " + path + "\n";
    const std::string response =
        Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", int(body.size()), body);
    Status wrote = co_await net::testing::WriteText(*conn, response);
    (void)wrote;
    (*conn)->Close();
  }
}

// Answers what each connection sent, after the client's end, then half-closes; one connection
// at a time.
inline asio::awaitable<void> EchoTarget(net::ListenerPtr listener) {
  for (;;) {
    Result<net::ConnPtr> conn = co_await listener->Accept();
    if (!conn) co_return;
    Result<std::string> got = co_await net::testing::ReadAll(*conn);
    const std::string echo = "echo: " + (got ? *got : std::string("?"));
    Status wrote = co_await net::testing::WriteText(*conn, echo);
    (void)wrote;
    Status closed = co_await (*conn)->CloseWrite();
    (void)closed;
    (*conn)->Close();
  }
}

}  // namespace brinmor::platform::socks5::testing
