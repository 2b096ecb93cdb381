#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net {

// A connection that keeps what it received in buffers of its own (a stream of a multiplexed
// session) lends those bytes to a copy, which sends them on from there. Lent bytes count as
// read only once they are taken, so a stream announces room to its peer for what left it.
class InputLender {
 public:
  virtual ~InputLender() = default;
  // Waits, without a buffer, until input is held: how much. With none, fails as a read would
  // (ErrEOF at the end of the stream).
  virtual asio::awaitable<Result<size_t>> AwaitInput() = 0;
  // The held input in order, in at most out.size() pieces; how many pieces were filled. They
  // stay valid until the caller takes input or suspends.
  virtual size_t LendInput(std::span<Bytes> out) = 0;
  // The first n bytes lent are used: they are read.
  virtual void TakeInput(size_t n) = 0;
};

// Copies src to dst until src ends, then half-closes dst (through the layers that pass bytes on:
// WrappedConn::PassesBytesOn); the number of bytes copied, or the
// first failure (the bytes copied until then are lost to the count). Run it on the loop of
// both connections, with one Copy per direction. Between two socket connections the bytes move
// inside the kernel (splice through a pipe) without passing through this process. A source
// that lends its input (InputLender) is sent from its own buffers: to a socket with no copy, what
// the socket has no room for staying with the source until it has; elsewhere through a held
// buffer. A socket source is read straight into the buffer that is then written. Otherwise each
// read waits for input without a buffer (ReadWhenReady into the loop's lent buffer); a socket
// destination takes what it has room for from there and only the rest is kept. In every case a
// buffer (of up to 128 KiB) is held only while its bytes are written: an idle copy holds none.
asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src);

// The two directions of one pair of connections that the caller closes both of once both
// copies have ended (CopyOptions::pair).
struct CopyPair {
  int Ended = 0;  // directions that reached the end of their source
  // Bytes both directions have read so far, counted per read: what a watchdog of the pair looks
  // at, lazily, to tell an idle pair from a busy one without a timer per read.
  uint64_t Moved = 0;
};

// What the caller of a copy knows that the copy cannot, each saving a system call per
// connection where it holds.
struct CopyOptions {
  // src is not expected to have input yet (its peer answers what was just sent to it): between
  // two sockets the copy waits for input before its first read, instead of a read that finds
  // nothing.
  bool AwaitInput = false;
  // Shared by both directions of a pair: between two sockets, the direction that ends second
  // leaves dst to the caller's close instead of half-closing it first. The close ends the
  // stream for the peer as the half-close would (dst's own input has already ended, so
  // nothing unread turns the close into a reset).
  std::shared_ptr<CopyPair> Pair;
};

asio::awaitable<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src, CopyOptions options);

// Buffers that copies on the calling thread hold now.
size_t CopyBuffersInUse();
// Buffers that copies on the calling thread have taken so far (one per write that waited).
size_t CopyBuffersTaken();
// Bytes that copies on the calling thread have moved from one buffer into another so far.
uint64_t CopyBytesCopied();

}  // namespace brinmor::platform::net
