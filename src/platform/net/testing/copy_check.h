#pragma once

// A check that a copy passes through a connection wrapper that holds input of its own (peeked
// bytes, bytes read along with a header) to the socket underneath once that input is out.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"

namespace brinmor::platform::net::testing {

struct CopyThroughCase {
  const char* Name;  // shown in a failure's trace
  // The wrapper under test, around a loopback socket.
  std::function<ConnPtr(ConnPtr inner)> Wrap;
  // Written on the socket before the payload: what the wrapper consumes (a PROXY header) and
  // what comes with it.
  std::string WirePrefix = {};
  // What the wrapper returns before the payload: bytes it holds, or read along with its header.
  std::string Prefix = {};
  // The most bytes that a copy from the wrapper may move from one buffer into another: those
  // that the wrapper's own reads hand out. The rest goes from the socket straight on.
  size_t HeldAtMost = 0;
  // Awaited on the wrapper before the copy starts (a header read ahead of it); none: the copy's
  // first read does what the wrapper must do first.
  asio::awaitable<Status> (*Prepare)(ConnPtr wrapper) = nullptr;
};

// For each case, with payloads of 0 B to 3 MiB, into a socket and into an in-memory pipe, a
// copy from c.wrap over a loopback socket (under a counting wrapper) delivers c.prefix and then
// the payload, byte for byte; returns and counts them all (the counting wrapper too); moves at
// most c.held_at_most of them from buffer to buffer, the rest in the kernel when both ends are
// sockets; and holds no buffer while it waits for the payload after the prefix. A copy from a
// socket into c.wrap reaches the socket underneath: the kernel moves every byte. Links the
// system call counters (syscall_counts.h) into the test.
void ExpectEachCopiesThrough(const std::vector<CopyThroughCase>& cases);

}  // namespace brinmor::platform::net::testing
