#pragma once

// Counts of the system calls that the calling thread makes through the C library, for tests
// that show what an operation costs. A test binary that uses this takes the library's
// functions below over with its own, which count each call and pass it on.

#include <cstdint>
#include <ostream>

namespace brinmor::platform::net::testing {

struct SyscallCounts {
  // Calls on this thread of the libc function of each name (recv only: not recvmsg or read).
  int64_t Ioctl = 0;
  int64_t Poll = 0;
  int64_t EpollCtl = 0;
  int64_t TimerfdSettime = 0;
  int64_t Shutdown = 0;
  int64_t Splice = 0;
  int64_t Getsockname = 0;
  int64_t Getpeername = 0;
  int64_t Setsockopt = 0;
  int64_t EpollWait = 0;
  int64_t Recv = 0;
  int64_t Getsockopt = 0;
  int64_t Connect = 0;

  SyscallCounts operator-(const SyscallCounts& o) const;
  bool operator==(const SyscallCounts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SyscallCounts& c);

// The calls this thread has made so far; a difference of two gives an operation's.
SyscallCounts ThreadSyscalls();

}  // namespace brinmor::platform::net::testing
