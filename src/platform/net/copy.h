#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// Copies src to dst until src ends, then half-closes dst; the number of bytes copied, or the
// first failure (the bytes copied until then are lost to the count). Run it on the loop of
// both connections, with one Copy per direction. Between two socket connections the bytes move
// inside the kernel (splice through a pipe) without passing through this process; otherwise
// each read waits for input without a buffer (ReadWhenReady into the loop's lent buffer) and the
// bytes read are kept in a buffer of up to 128 KiB only while they are written: an idle copy
// holds no buffer. A socket destination takes what it has room for straight from the lent
// buffer; only the rest is kept.
asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src);

// The two directions of one pair of connections that the caller closes both of once both
// copies have ended (CopyOptions::pair).
struct CopyPair {
  int ended = 0;  // directions that reached the end of their source
};

// What the caller of a copy knows that the copy cannot, each saving a system call per
// connection where it holds.
struct CopyOptions {
  // src is not expected to have input yet (its peer answers what was just sent to it): between
  // two sockets the copy waits for input before its first read, instead of a read that finds
  // nothing.
  bool await_input = false;
  // Shared by both directions of a pair: between two sockets, the direction that ends second
  // leaves dst to the caller's close instead of half-closing it first. The close ends the
  // stream for the peer as the half-close would (dst's own input has already ended, so
  // nothing unread turns the close into a reset).
  std::shared_ptr<CopyPair> pair;
};

asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src, CopyOptions options);

// Buffers that copies on the calling thread hold now.
size_t CopyBuffersInUse();
// Buffers that copies on the calling thread have taken so far (one per write that waited).
size_t CopyBuffersTaken();

}  // namespace brinmor::platform::net
