#pragma once

// Helpers the multiplexer's tests share.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::yamux::testing_internal {

using Buf = std::vector<uint8_t>;

// Bytes that differ from stream to stream (by seed) and shift along the stream, so that a lost,
// doubled or misplaced chunk shows. The interoperability peer computes the same.
inline Buf Pattern(size_t n, uint8_t seed) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 977);
  return b;
}

// Reads until the end of the stream; fails on any other error.
inline asio::awaitable<Result<Buf>> ReadAll(net::ConnPtr c) {
  Buf out;
  uint8_t tmp[7000];  // an odd size, so that reads and frames do not line up
  for (;;) {
    auto n = co_await c->Read(tmp);
    if (!n) {
      if (n.error().Is(net::ErrEOF)) co_return out;
      co_return n.error();
    }
    out.insert(out.end(), tmp, tmp + *n);
  }
}

}  // namespace brinmor::platform::yamux::testing_internal
