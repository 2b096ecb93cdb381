// No system header that declares these functions is included here: the definitions below
// take their place for the whole test binary (the program's own definitions come before the C
// library's), and each finds the library's through dlsym.
#include "platform/net/testing/syscall_counts.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>

namespace brinmor::platform::net::testing {

namespace {

thread_local SyscallCounts counts;

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

SyscallCounts SyscallCounts::operator-(const SyscallCounts& o) const {
  return {ioctl - o.ioctl,
          poll - o.poll,
          epoll_ctl - o.epoll_ctl,
          timerfd_settime - o.timerfd_settime,
          shutdown - o.shutdown,
          splice - o.splice,
          getsockname - o.getsockname,
          getpeername - o.getpeername,
          setsockopt - o.setsockopt,
          epoll_wait - o.epoll_wait,
          recv - o.recv,
          getsockopt - o.getsockopt,
          connect - o.connect};
}

std::ostream& operator<<(std::ostream& os, const SyscallCounts& c) {
  return os << "{ioctl " << c.ioctl << ", poll " << c.poll << ", epoll_ctl " << c.epoll_ctl << ", timerfd_settime "
            << c.timerfd_settime << ", shutdown " << c.shutdown << ", splice " << c.splice << ", getsockname "
            << c.getsockname << ", getpeername " << c.getpeername << ", setsockopt " << c.setsockopt << ", epoll_wait "
            << c.epoll_wait << ", recv " << c.recv << ", getsockopt " << c.getsockopt << ", connect " << c.connect
            << "}";
}

SyscallCounts ThreadSyscalls() { return counts; }

}  // namespace brinmor::platform::net::testing

namespace counted = brinmor::platform::net::testing;

struct epoll_event;
struct pollfd;
struct itimerspec;
struct sockaddr;

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  ++counted::counts.ioctl;
  static auto next = counted::Next<int (*)(int, unsigned long, ...)>("ioctl");
  return next(fd, request, arg);
}

int poll(pollfd* fds, unsigned long n, int timeout) {
  ++counted::counts.poll;
  static auto next = counted::Next<int (*)(pollfd*, unsigned long, int)>("poll");
  return next(fds, n, timeout);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  ++counted::counts.epoll_ctl;
  static auto next = counted::Next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  return next(epfd, op, fd, event);
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
  ++counted::counts.timerfd_settime;
  static auto next = counted::Next<int (*)(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
  return next(fd, flags, value, old);
}

int shutdown(int fd, int how) {
  ++counted::counts.shutdown;
  static auto next = counted::Next<int (*)(int, int)>("shutdown");
  return next(fd, how);
}

long splice(int in, long* in_off, int out, long* out_off, size_t len, unsigned int flags) {
  ++counted::counts.splice;
  static auto next = counted::Next<long (*)(int, long*, int, long*, size_t, unsigned int)>("splice");
  return next(in, in_off, out, out_off, len, flags);
}

int getsockname(int fd, sockaddr* addr, unsigned int* len) {
  ++counted::counts.getsockname;
  static auto next = counted::Next<int (*)(int, sockaddr*, unsigned int*)>("getsockname");
  return next(fd, addr, len);
}

int getpeername(int fd, sockaddr* addr, unsigned int* len) {
  ++counted::counts.getpeername;
  static auto next = counted::Next<int (*)(int, sockaddr*, unsigned int*)>("getpeername");
  return next(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void* value, unsigned int len) {
  ++counted::counts.setsockopt;
  static auto next = counted::Next<int (*)(int, int, int, const void*, unsigned int)>("setsockopt");
  return next(fd, level, name, value, len);
}

int epoll_wait(int epfd, epoll_event* events, int max, int timeout) {
  ++counted::counts.epoll_wait;
  static auto next = counted::Next<int (*)(int, epoll_event*, int, int)>("epoll_wait");
  return next(epfd, events, max, timeout);
}

long recv(int fd, void* buf, size_t len, int flags) {
  ++counted::counts.recv;
  static auto next = counted::Next<long (*)(int, void*, size_t, int)>("recv");
  return next(fd, buf, len, flags);
}

int getsockopt(int fd, int level, int name, void* value, unsigned int* len) {
  ++counted::counts.getsockopt;
  static auto next = counted::Next<int (*)(int, int, int, void*, unsigned int*)>("getsockopt");
  return next(fd, level, name, value, len);
}

int connect(int fd, const sockaddr* addr, unsigned int len) {
  ++counted::counts.connect;
  static auto next = counted::Next<int (*)(int, const sockaddr*, unsigned int)>("connect");
  return next(fd, addr, len);
}

}  // extern "C"
