#pragma once

// The fake HTTP/1.1 peers of tests read a request before they answer it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "platform/net/conn.h"

namespace brinmor::platform::net::testing {

// Reads one HTTP/1.1 request from conn: the head, then as many body bytes as its Content-Length
// says. True once all of it is read; false when the peer closed or a read failed first.
inline asio::awaitable<bool> ReadRequest(ConnPtr conn) {
  std::string got;
  uint8_t buf[4096];
  size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    auto n = co_await conn->Read(buf);
    if (!n.has_value() || *n == 0) co_return false;
    got.append(reinterpret_cast<const char*>(buf), *n);
    size_t head_end = got.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      want = head_end + 4 + length;
    }
  }
  co_return true;
}

}  // namespace brinmor::platform::net::testing
