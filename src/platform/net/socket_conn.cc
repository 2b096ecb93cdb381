#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "platform/net/io_internal.h"
#include "platform/net/socket_internal.h"

namespace brinmor::platform::net::internal {

namespace {

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// A connection over a stream socket. Reads and writes each have their own deadline and their
// own cancellation signal, so a deadline ends only its own direction.
template <class Protocol, class Base>
class SocketConn : public Base, public std::enable_shared_from_this<SocketConn<Protocol, Base>> {
 public:
  using Socket = typename Protocol::socket;

  SocketConn(Socket socket, Addr local, Addr remote)
      : socket_(std::move(socket)),
        executor_(socket_.get_executor()),
        local_(std::move(local)),
        remote_(std::move(remote)),
        read_(executor_),
        write_(executor_) {}

  asio::awaitable<Result<size_t>> Read(MutableBytes buf) override {
    if (closed_) co_return ErrClosed;
    if (read_.Expired()) co_return ErrDeadlineExceeded;
    if (buf.empty()) co_return size_t{0};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    read_.Begin(this->weak_from_this());
    ForwardCancellation forward(cs.slot(), read_.Signal());
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(read_.Slot(), asio::as_tuple(asio::use_awaitable)));
    read_.End();
    if (!ec) co_return n;
    co_return Failure(ec, read_, "read");
  }

  asio::awaitable<Status> Write(Bytes data) override {
    if (closed_ || write_closed_) co_return ErrClosed;
    if (write_.Expired()) co_return ErrDeadlineExceeded;
    if (data.empty()) co_return Ok();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    write_.Begin(this->weak_from_this());
    ForwardCancellation forward(cs.slot(), write_.Signal());
    auto [ec, n] = co_await asio::async_write(
        socket_, asio::buffer(data.data(), data.size()),
        asio::bind_cancellation_slot(write_.Slot(), asio::as_tuple(asio::use_awaitable)));
    write_.End();
    if (!ec) co_return Ok();
    co_return Failure(ec, write_, "write");
  }

  asio::awaitable<Status> CloseWrite() override {
    if (closed_) co_return ErrClosed;
    if (write_closed_) co_return Ok();
    write_closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return Errorf("close-write %s %s->%s: %s", local_.network, local_.address, remote_.address, ErrorText(ec));
    co_return Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(executor_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
      self->read_.Stop();
      self->write_.Stop();
    });
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  void SetReadDeadline(std::optional<TimePoint> t) override { read_.SetDeadline(t, this->weak_from_this()); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { write_.SetDeadline(t, this->weak_from_this()); }

  asio::any_io_executor Executor() const override { return executor_; }

 protected:
  Error Failure(const boost::system::error_code& ec, const Direction& d, const char* op) const {
    if (closed_) return ErrClosed;
    if (ec == asio::error::operation_aborted) {
      if (d.TimedOut()) return ErrDeadlineExceeded;
      return brinmor::ErrCanceled;
    }
    if (ec == asio::error::eof) return ErrEOF;
    return Errorf("%s %s %s->%s: %s", op, local_.network, local_.address, remote_.address, ErrorText(ec));
  }

  Socket socket_;
  const asio::any_io_executor executor_;
  const Addr local_;
  const Addr remote_;
  Direction read_;
  Direction write_;
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;
};

class TcpConnImpl final : public SocketConn<asio::ip::tcp, TcpConn> {
 public:
  using SocketConn::SocketConn;

  Status SetKeepAlive(bool on) override {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::keep_alive(on), ec);
    if (ec) return Errorf("set keep-alive: %s", ErrorText(ec));
    return Ok();
  }

  Status SetKeepAlivePeriod(Duration period) override {
    int seconds = static_cast<int>(std::max<int64_t>(1, (period + Second - Nanosecond) / Second));
    boost::system::error_code ec;
    socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(seconds), ec);
    if (!ec) socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(seconds), ec);
    if (ec) return Errorf("set keep-alive period: %s", ErrorText(ec));
    return Ok();
  }

  Status SetNoDelay(bool on) override {
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(on), ec);
    if (ec) return Errorf("set no-delay: %s", ErrorText(ec));
    return Ok();
  }
};

using UnixConnImpl = SocketConn<asio::local::stream_protocol, Conn>;

}  // namespace

IP FromAsio(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return IP::FromBytes(b);
  }
  auto b = address.to_v6().to_bytes();
  return IP::FromBytes(b);
}

asio::ip::address ToAsio(const IP& ip) {
  if (ip.Is4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), b.begin());
    return asio::ip::address_v4(b);
  }
  return asio::ip::address_v6(ip.As16());
}

Addr TcpAddr(const asio::ip::tcp::endpoint& endpoint) {
  return Addr{"tcp", JoinHostPort(FromAsio(endpoint.address()).String(), std::to_string(endpoint.port()))};
}

Addr UnixAddr(const asio::local::stream_protocol::endpoint& endpoint) { return Addr{"unix", endpoint.path()}; }

std::shared_ptr<TcpConn> NewTcpConn(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  auto remote = socket.remote_endpoint(ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::make_shared<TcpConnImpl>(std::move(socket), TcpAddr(local), TcpAddr(remote));
}

ConnPtr NewUnixConn(asio::local::stream_protocol::socket socket) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  auto remote = socket.remote_endpoint(ec);
  return std::make_shared<UnixConnImpl>(std::move(socket), UnixAddr(local), UnixAddr(remote));
}

}  // namespace brinmor::platform::net::internal
