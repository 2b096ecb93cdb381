#pragma once

// Counts of the system calls that the calling thread makes through the C library, for tests
// that show what an operation costs. A test binary that uses this takes the library's
// functions below over with its own, which count each call and pass it on.

#include <cstdint>
#include <ostream>

namespace brinmor::platform::net::testing {

struct SyscallCounts {
  int64_t ioctl = 0;
  int64_t poll = 0;
  int64_t epoll_ctl = 0;
  int64_t timerfd_settime = 0;
  int64_t shutdown = 0;
  int64_t splice = 0;
  int64_t getsockname = 0;
  int64_t getpeername = 0;
  int64_t setsockopt = 0;
  int64_t epoll_wait = 0;
  int64_t recv = 0;
  int64_t getsockopt = 0;
  int64_t connect = 0;

  SyscallCounts operator-(const SyscallCounts& o) const;
  bool operator==(const SyscallCounts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SyscallCounts& c);

// The calls this thread has made so far; a difference of two gives an operation's.
SyscallCounts ThreadSyscalls();

}  // namespace brinmor::platform::net::testing
