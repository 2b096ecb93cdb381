#pragma once

// Socket connections, made by Listen and Dial; included by this package's .cc files only.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <optional>

#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/net/loops.h"
#include "platform/net/tcp.h"

namespace brinmor::platform::net::internal {

// What the in-kernel copy needs of a socket connection.
class SocketHandle {
 public:
  virtual ~SocketHandle() = default;
  virtual int Descriptor() = 0;
  virtual bool Spent() const = 0;
  virtual bool WriteClosed() const = 0;
  // Waits until the socket is readable (or writable), within that direction's deadline.
  virtual asio::awaitable<Status> AwaitReady(bool for_write) = 0;
  // The error of a failed system call, in the words of the connection's own failures.
  virtual Error SystemFailure(int err, bool for_write) const = 0;
};

using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;
using UnixSocket = asio::basic_stream_socket<asio::local::stream_protocol, LoopExecutor>;

// The settings a TCP socket starts with, so that asking for them again costs no system call. An
// accepted socket starts with its listener's (Linux copies them at accept).
struct TcpStart {
  bool NoDelay = false;  // TCP_NODELAY
  bool KeepAlive = false;  // SO_KEEPALIVE
  // The keep-alive period in whole seconds, as TcpConn::SetKeepAlivePeriod sets it; 0: unknown.
  int KeepAliveSeconds = 0;
};

// TcpConn::SetKeepAlivePeriod's period in whole seconds (rounded up, at least 1).
int KeepAliveSeconds(Duration period);

// The addresses of a TCP socket where they are known without asking the system: the one it
// connected to, the peer that accept reported, a listener's own specific address.
struct TcpEnds {
  std::optional<asio::ip::tcp::endpoint> Local;  // none until known without a system call
  std::optional<asio::ip::tcp::endpoint> Remote;  // none until known without a system call
};

// Tells Asio that `socket` is non-blocking already (made with SOCK_NONBLOCK, accepted with it, or
// moved from a connection that made it so) and is the only descriptor of its socket. Asio then changes its
// mode neither before its first wait nor for ReadWhenReady's reads (an ioctl each), and leaves
// its removal from the loop's epoll set to its close (it would remove it first, since an
// assigned descriptor might have been duplicated).
void AdoptNonBlocking(TcpSocket& socket);

// A dialled or accepted TCP socket; delay (Nagle) is turned off unless start says it is.
std::shared_ptr<TcpConn> NewTcpConn(TcpSocket socket, TcpStart start = {}, TcpEnds ends = {});
ConnPtr NewUnixConn(UnixSocket socket);

IP FromAsio(const asio::ip::address& address);
asio::ip::address ToAsio(const IP& ip);
Addr TcpAddr(const asio::ip::tcp::endpoint& endpoint);
Addr UnixAddr(const asio::local::stream_protocol::endpoint& endpoint);

}  // namespace brinmor::platform::net::internal
