#pragma once

// Socket connections, made by Listen and Dial; included by this package's .cc files only.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/net/loops.h"
#include "platform/net/tcp.h"

namespace brinmor::platform::net::internal {

using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;
using UnixSocket = asio::basic_stream_socket<asio::local::stream_protocol, LoopExecutor>;

std::shared_ptr<TcpConn> NewTcpConn(TcpSocket socket);
ConnPtr NewUnixConn(UnixSocket socket);

IP FromAsio(const asio::ip::address& address);
asio::ip::address ToAsio(const IP& ip);
Addr TcpAddr(const asio::ip::tcp::endpoint& endpoint);
Addr UnixAddr(const asio::local::stream_protocol::endpoint& endpoint);

}  // namespace brinmor::platform::net::internal
