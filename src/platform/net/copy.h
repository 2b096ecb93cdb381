#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// Copies src to dst until src ends, then half-closes dst; the number of bytes copied, or the
// first failure (the bytes copied until then are lost to the count). Run it on the loop of
// both connections, with one Copy per direction. Between two socket connections the bytes move
// inside the kernel (splice through a pipe) without passing through this process; otherwise
// through a buffer of 128 KiB that the copy holds while it runs.
asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src);

}  // namespace brinmor::platform::net
