#pragma once

// Socket connections, made by Listen and Dial; included by this package's .cc files only.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "platform/net/conn.h"
#include "platform/net/ip.h"
#include "platform/net/tcp.h"

namespace brinmor::platform::net::internal {

std::shared_ptr<TcpConn> NewTcpConn(asio::ip::tcp::socket socket);
ConnPtr NewUnixConn(asio::local::stream_protocol::socket socket);

IP FromAsio(const asio::ip::address& address);
asio::ip::address ToAsio(const IP& ip);
Addr TcpAddr(const asio::ip::tcp::endpoint& endpoint);
Addr UnixAddr(const asio::local::stream_protocol::endpoint& endpoint);

}  // namespace brinmor::platform::net::internal
