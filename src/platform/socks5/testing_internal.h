#pragma once

// Helpers for the tests of SOCKS clients: a loopback web server for curl to reach.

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

}  // namespace brinmor::platform::socks5::testing
