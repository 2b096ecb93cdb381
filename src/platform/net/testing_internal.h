#pragma once

// Helpers for the tests of the network packages.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/base/result.h"
#include "platform/net/conn.h"

// ASSERT for coroutines: a failed check ends the test coroutine.
#define BRINMOR_CO_ASSERT(cond)                    \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

#define BRINMOR_CO_ASSERT_OK(result)                                          \
  do {                                                                        \
    if (!(result).has_value()) {                                              \
      ADD_FAILURE() << #result " failed: " << (result).error().Message();     \
      co_return;                                                              \
    }                                                                         \
  } while (0)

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
