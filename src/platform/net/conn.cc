/*
 * Supplies the fallbacks for connections that do not override the optional calls of Conn, and the
 * read buffer that each thread shares.
 */
#include "platform/net/conn.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brinmor::platform::net {

asio::awaitable<Result<size_t>> Conn::ReadWhenReady(MutableBytes buf) {
  // The read may wait, so it cannot use a buffer that other connections share.
  std::vector<uint8_t> own(std::min<size_t>(buf.size(), 64 * 1024));
  // Yields at most 64 KiB per call, so a 128 KiB LentBuffer() is never filled here.
  auto n = co_await Read(own);
  if (n) std::memcpy(buf.data(), own.data(), *n);
  co_return n;
}

asio::awaitable<Status> Conn::WriteBuffers(std::span<const Bytes> buffers) {
  for (Bytes b : buffers) {
    if (b.empty()) continue;
    // The first failure ends the call, with the earlier buffers already written.
    BRINMOR_CO_TRY(co_await Write(b));
  }
  co_return Ok();
}

Result<std::shared_ptr<Conn>> Conn::MoveTo(const asio::any_io_executor&) { return ErrNotMovable; }

MutableBytes LentBuffer() {
  static constexpr size_t kSize = 128 * 1024;
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kSize]);
  return {buf.get(), kSize};
}

}  // namespace brinmor::platform::net
