#pragma once

// Counts of the heap allocations that the calling thread makes, for tests that show what an
// operation costs in allocations. A test binary that uses this takes the global operator new
// over (and posix_memalign, which Asio's coroutine frames are allocated with), counting each
// allocation and passing it on to the C library.

#include <cstdint>

namespace brinmor::platform::net::testing {

// The allocations this thread has made so far; a difference of two gives an operation's.
int64_t ThreadAllocations();

}  // namespace brinmor::platform::net::testing
