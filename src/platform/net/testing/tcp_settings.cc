/*
 * Finds the socket beneath a connection, through the wrappers over it, and asks the kernel for its
 * no-delay and keep-alive options. The printer gives a failed comparison readable text.
 */
#include "platform/net/testing/tcp_settings.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"
#include "platform/net/socket_internal.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::platform::net::testing {

std::ostream& operator<<(std::ostream& os, const TcpSettings& s) {
  return os << "{no_delay " << s.NoDelay << ", keep_alive " << s.KeepAlive << ", idle " << s.KeepIdle
            << " s, interval " << s.KeepInterval << " s}";
}

Result<TcpSettings> ReadTcpSettings(const ConnPtr& conn) {
  TcpConn* tcp = FindLayer<TcpConn>(conn);
  // A dynamic_cast of null gives null, so the one check below covers both a chain without a
  // TcpConn and a TcpConn that is no SocketHandle.
  auto* socket = dynamic_cast<internal::SocketHandle*>(tcp);
  if (socket == nullptr) return Errorf("not a TCP socket connection");
  int fd = socket->Descriptor();
  auto read = [fd](int level, int name, int* out) {
    socklen_t len = sizeof *out;
    return ::getsockopt(fd, level, name, out, &len) == 0;
  };
  int no_delay = 0, keep_alive = 0;
  TcpSettings s;
  // Evaluation stops at the first call that fails, so errno still belongs to it when the message
  // is built.
  if (!read(IPPROTO_TCP, TCP_NODELAY, &no_delay) || !read(SOL_SOCKET, SO_KEEPALIVE, &keep_alive) ||
      !read(IPPROTO_TCP, TCP_KEEPIDLE, &s.KeepIdle) || !read(IPPROTO_TCP, TCP_KEEPINTVL, &s.KeepInterval))
    return Errorf("getsockopt: %s", std::strerror(errno));
  s.NoDelay = no_delay != 0;
  s.KeepAlive = keep_alive != 0;
  return s;
}

}  // namespace brinmor::platform::net::testing
