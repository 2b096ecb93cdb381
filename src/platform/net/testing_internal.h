#pragma once

// Helpers for the tests of the network packages.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <string>

#include "platform/base/result.h"
#include "platform/base/testing/assert.h"
#include "platform/net/conn.h"
#include "platform/net/dial.h"
#include "platform/net/listen.h"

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

// A connected pair over loopback TCP on the calling coroutine's loop: the dialled end first.
inline asio::awaitable<Result<std::pair<ConnPtr, ConnPtr>>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  BRINMOR_CO_TRY_ASSIGN(ListenerPtr listener, Listen(ex, "tcp", "127.0.0.1:0"));
  auto client = co_await Dial(Background(), "tcp", listener->Address().address);
  BRINMOR_CO_TRY(client);
  auto server = co_await listener->Accept();
  BRINMOR_CO_TRY(server);
  listener->Close();
  co_return std::make_pair(*client, *server);
}

// Writes text.
inline asio::awaitable<Status> WriteText(ConnPtr conn, std::string text) { co_return co_await conn->Write(AsBytes(text)); }

}  // namespace brinmor::platform::net::testing
