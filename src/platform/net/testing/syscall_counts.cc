// No system header that declares these functions is included here: the definitions below
// take their place for the whole test binary (the program's own definitions come before the C
// library's), and each finds the library's through dlsym.
#include "platform/net/testing/syscall_counts.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>

namespace brinmor::platform::net::testing {

namespace {

// One set per thread, starting at zero, so the increments need no locking and a test sees only
// calls made on its own thread.
thread_local SyscallCounts counts;

template <class Fn>
Fn Next(const char* name) {
  // RTLD_NEXT starts the search after the object that holds this code, so it finds the library's
  // function and not the counting one. Fn must match that function's real signature, as the cast
  // checks nothing.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The values are matched to the fields by position, so a new counter must be added here at the
// same place as in the struct. The left side is the later snapshot.
SyscallCounts SyscallCounts::operator-(const SyscallCounts& o) const {
  return {Ioctl - o.Ioctl,
          Poll - o.Poll,
          EpollCtl - o.EpollCtl,
          TimerfdSettime - o.TimerfdSettime,
          Shutdown - o.Shutdown,
          Splice - o.Splice,
          Getsockname - o.Getsockname,
          Getpeername - o.Getpeername,
          Setsockopt - o.Setsockopt,
          EpollWait - o.EpollWait,
          Recv - o.Recv,
          Getsockopt - o.Getsockopt,
          Connect - o.Connect};
}

std::ostream& operator<<(std::ostream& os, const SyscallCounts& c) {
  return os << "{ioctl " << c.Ioctl << ", poll " << c.Poll << ", epoll_ctl " << c.EpollCtl << ", timerfd_settime "
            << c.TimerfdSettime << ", shutdown " << c.Shutdown << ", splice " << c.Splice << ", getsockname "
            << c.Getsockname << ", getpeername " << c.Getpeername << ", setsockopt " << c.Setsockopt << ", epoll_wait "
            << c.EpollWait << ", recv " << c.Recv << ", getsockopt " << c.Getsockopt << ", connect " << c.Connect
            << "}";
}

// Returns a copy, so a snapshot taken earlier does not move with later calls.
SyscallCounts ThreadSyscalls() { return counts; }

}  // namespace brinmor::platform::net::testing

namespace counted = brinmor::platform::net::testing;

// Declared but not defined: the functions below only pass pointers to these along, so the system
// headers are not needed.
struct epoll_event;
struct pollfd;
struct itimerspec;
struct sockaddr;

extern "C" {

// C linkage gives these definitions the library's symbol names, which is how calls from elsewhere
// in the binary reach them.
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  // Variadic arguments cannot be forwarded as they stand, so the one that may follow the request
  // is taken out as a pointer and handed on.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // Counted before the call, here and in the functions below, so a call that fails counts as well.
  ++counted::counts.Ioctl;
  static auto next = counted::Next<int (*)(int, unsigned long, ...)>("ioctl");
  return next(fd, request, arg);
}

// Parameter types are spelled out as plain integers in place of the system's typedefs, here
// unsigned long for nfds_t; they must keep the same width as the library's.
int poll(pollfd* fds, unsigned long n, int timeout) {
  ++counted::counts.Poll;
  static auto next = counted::Next<int (*)(pollfd*, unsigned long, int)>("poll");
  return next(fds, n, timeout);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  ++counted::counts.EpollCtl;
  static auto next = counted::Next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  return next(epfd, op, fd, event);
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  ++counted::counts.TimerfdSettime;
  static auto next = counted::Next<int (*)(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
  return next(fd, flags, value, old);
}

int shutdown(int fd, int how) {
  ++counted::counts.Shutdown;
  static auto next = counted::Next<int (*)(int, int)>("shutdown");
  // The library's call comes last, so the errno it sets reaches the caller unchanged. The other
  // functions keep to this too.
  return next(fd, how);
}

// Counts calls, not bytes: one call may move many bytes, or none at the end of input. Tests can
// therefore ask for at least one, but cannot derive an amount.
long splice(int in, long* in_off, int out, long* out_off, size_t len, unsigned int flags) {
  ++counted::counts.Splice;
  static auto next = counted::Next<long (*)(int, long*, int, long*, size_t, unsigned int)>("splice");
  return next(in, in_off, out, out_off, len, flags);
}

int getsockname(int fd, sockaddr* addr, unsigned int* len) {
  ++counted::counts.Getsockname;
  static auto next = counted::Next<int (*)(int, sockaddr*, unsigned int*)>("getsockname");
  return next(fd, addr, len);
}

int getpeername(int fd, sockaddr* addr, unsigned int* len) {
  ++counted::counts.Getpeername;
  static auto next = counted::Next<int (*)(int, sockaddr*, unsigned int*)>("getpeername");
  return next(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void* value, unsigned int len) {
  ++counted::counts.Setsockopt;
  static auto next = counted::Next<int (*)(int, int, int, const void*, unsigned int)>("setsockopt");
  return next(fd, level, name, value, len);
}

// A wait that times out or returns no events counts like any other.
int epoll_wait(int epfd, epoll_event* events, int max, int timeout) {
  ++counted::counts.EpollWait;
  static auto next = counted::Next<int (*)(int, epoll_event*, int, int)>("epoll_wait");
  return next(epfd, events, max, timeout);
}

// Only recv itself is counted; input taken with read or recvmsg does not show here.
long recv(int fd, void* buf, size_t len, int flags) {
  ++counted::counts.Recv;
  static auto next = counted::Next<long (*)(int, void*, size_t, int)>("recv");
  return next(fd, buf, len, flags);
}

int getsockopt(int fd, int level, int name, void* value, unsigned int* len) {
  ++counted::counts.Getsockopt;
  static auto next = counted::Next<int (*)(int, int, int, void*, unsigned int*)>("getsockopt");
  return next(fd, level, name, value, len);
}

// A non-blocking connect that reports EINPROGRESS has been counted already; waiting for it to
// complete adds nothing here.
int connect(int fd, const sockaddr* addr, unsigned int len) {
  ++counted::counts.Connect;
  static auto next = counted::Next<int (*)(int, const sockaddr*, unsigned int)>("connect");
  return next(fd, addr, len);
}

}  // extern "C"
