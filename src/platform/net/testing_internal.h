#pragma once

// Helpers for the tests of the network packages.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/base/testing/assert.h"
#include "platform/net/conn.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"
#include "platform/net/testing/socket_pair.h"

namespace brinmor::platform::net::testing {

// Reads until the end of the stream; the text read, or the first error other than ErrEOF.
inline asio::awaitable<Result<std::string>> ReadAll(ConnPtr conn) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = co_await conn->Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Writes text.
inline asio::awaitable<Status> WriteText(ConnPtr conn, std::string text) { co_return co_await conn->Write(AsBytes(text)); }

// A loopback listener that never accepts and whose queue is full, so that a further connect
// waits: the kernel drops its handshake.
class StuckListener {
 public:
  StuckListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = Sprintf("127.0.0.1:%d", ntohs(addr.sin_port));
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~StuckListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;
  const std::string& Address() const { return address_; }

 private:
  int fd_;
  std::vector<int> fillers_;
  std::string address_;
};

}  // namespace brinmor::platform::net::testing
