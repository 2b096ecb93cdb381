#pragma once

// Helpers for the tests of the network packages.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/base/result.h"
#include "platform/base/testing/assert.h"
#include "platform/net/conn.h"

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

}  // namespace brinmor::platform::net::testing
