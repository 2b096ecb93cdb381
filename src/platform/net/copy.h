#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// Copies src to dst until src ends, then half-closes dst; the number of bytes copied, or the
// first failure (the bytes copied until then are lost to the count). Run it on the loop of
// both connections, with one Copy per direction. Between two socket connections the bytes move
// inside the kernel (splice through a pipe) without passing through this process; otherwise
// each read waits for input without a buffer (ReadWhenReady into the loop's lent buffer) and the
// bytes read are kept in a buffer of up to 128 KiB only while they are written: an idle copy
// holds no buffer.
asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src);

// Buffers that copies on the calling thread hold now.
size_t CopyBuffersInUse();

}  // namespace brinmor::platform::net
