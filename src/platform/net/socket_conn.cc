/*
 * Carries a stream connection over a TCP or Unix-domain Asio socket, with its factories and
 * address conversions. SocketConn holds the shared logic: a read or write checks for closed,
 * expired and cancelled, may try the socket at once, and waits on the loop for the rest. Two
 * Directions keep the deadline and cancellation signal of reads and of writes apart, and Failure
 * turns an outcome into the caller's error. Close sets closed_ at once and closes the socket on
 * the loop. MoveTo hands the descriptor to a new connection on another loop and leaves this one
 * closed.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "platform/net/input_wait.h"
#include "platform/net/io_internal.h"
#include "platform/net/socket_internal.h"

namespace brinmor::platform::net::internal {

namespace {

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}


Addr AddrOf(const asio::ip::tcp::endpoint& endpoint) { return TcpAddr(endpoint); }
Addr AddrOf(const asio::local::stream_protocol::endpoint& endpoint) { return UnixAddr(endpoint); }

// A connection over a stream socket. Reads and writes each have their own deadline and their
// own cancellation signal, so a deadline ends only its own direction. The socket is in
// non-blocking mode, so that ReadWhenReady can read without waiting once input is ready.
template <class Protocol, class Base>
class SocketConn : public Base, public SocketHandle, public std::enable_shared_from_this<SocketConn<Protocol, Base>> {
 public:
  using Socket = asio::basic_stream_socket<Protocol, LoopExecutor>;

  using Endpoint = typename Protocol::endpoint;

  // The initialisers run in the members' declaration order, so executor_ is taken from socket_
  // after the parameter has been moved into it, and both directions are then built on executor_.
  // Moving socket_ below any of them in the class would make them read a member that is not built
  // yet.
  SocketConn(Socket socket, Endpoint local, Endpoint remote, bool moved)
      : socket_(std::move(socket)),
        executor_(socket_.get_executor()),
        local_(std::move(local)),
        remote_(std::move(remote)),
        read_(executor_),
        write_(executor_),
        moved_(moved) {
    // A socket this package made non-blocking says so already: no ioctl for it.
    if (!socket_.non_blocking()) {
      boost::system::error_code ec;
      socket_.non_blocking(true, ec);
    }
  }

  // An empty buffer on an open, unexpired connection gives 0 without a system call, so 0 does not
  // mean the end of the stream: that comes back as ErrEOF.
  asio::awaitable<Result<size_t>> Read(MutableBytes buf) override {
    if (closed_) co_return ErrClosed;
    if (read_.Expired()) co_return ErrIOTimeout;
    if (buf.empty()) co_return size_t{0};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    if (read_.Deadline()) {
      // A read under a deadline (a handshake's first bytes) mostly finds its input there: read
      // before arming the deadline's timer (arming one costs the loop a timerfd_settime).
      if (auto now = ReadNow(buf)) co_return std::move(*now);
    }
    read_.Begin(this->weak_from_this());
    // Cancelling the calling coroutine is passed on to the direction's own signal, and the
    // operation listens on that direction's slot. One slot thus serves both the task's stop and
    // the deadline, and a pending write is left alone.
    ForwardCancellation forward(cs.slot(), read_.Signal());
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(read_.Slot(), asio::as_tuple(asio::use_awaitable)));
    // Failure runs after End and asks the direction whether it timed out, so End must keep that
    // answer for it.
    read_.End();
    if (!ec) co_return n;
    co_return Failure(ec, read_, "read");
  }

  asio::awaitable<Result<size_t>> ReadWhenReady(MutableBytes buf) override {
    if (closed_) co_return ErrClosed;
    if (read_.Expired()) co_return ErrIOTimeout;
    if (buf.empty()) co_return size_t{0};
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    // A wake-up does not promise data: if ReadNow finds nothing again, the loop arms another wait
    // instead of returning 0 bytes.
    for (;;) {
      // Read before waiting: where nothing is there the read costs what the wait's look for
      // earlier input would (and stands for it); where input is there, as it mostly is in bulk
      // transfers, it saves the look.
      if (auto now = ReadNow(buf)) co_return std::move(*now);
      read_.Begin(this->weak_from_this());
      boost::system::error_code ec;
      {
        // The block ends the forwarding before End is called, and before another turn of the loop
        // attaches a new one to the same slot.
        ForwardCancellation forward(cs.slot(), read_.Signal());
        // The false tells the wait that no look for earlier input is needed, since ReadNow has
        // just found the socket empty. AwaitReady passes true because it has not tried the socket.
        std::tie(ec) = co_await AsyncWaitInput(
            socket_, Reactor(), false, asio::bind_cancellation_slot(read_.Slot(), asio::as_tuple(asio::use_awaitable)));
      }
      read_.End();
      if (ec) co_return Failure(ec, read_, "read");
      // Close may have come during a wait that still ended without an error; this stops the next
      // turn from reading a closed socket.
      if (closed_) co_return ErrClosed;
    }
  }

  asio::awaitable<Status> Write(Bytes data) override {
    if (data.empty()) co_return Precheck();
    co_return co_await Send(asio::const_buffer(data.data(), data.size()));
  }

  // Empty buffers are left out before the choice of storage: 20 buffers of which 5 are empty count
  // as 15 and fit the array in the coroutine frame, while 17 filled ones need the vector. Send
  // receives just a span, so either store has to live until the co_await is over.
  asio::awaitable<Status> WriteBuffers(std::span<const Bytes> buffers) override {
    constexpr size_t kInline = 16;
    size_t count = 0;
    for (Bytes b : buffers) count += b.empty() ? 0 : 1;
    if (count == 0) co_return Precheck();
    if (count <= kInline) {
      std::array<asio::const_buffer, kInline> seq;
      size_t i = 0;
      for (Bytes b : buffers)
        if (!b.empty()) seq[i++] = asio::const_buffer(b.data(), b.size());
      co_return co_await Send(std::span<const asio::const_buffer>(seq.data(), count));
    }
    std::vector<asio::const_buffer> seq;
    seq.reserve(count);
    for (Bytes b : buffers)
      if (!b.empty()) seq.emplace_back(b.data(), b.size());
    co_return co_await Send(std::span<const asio::const_buffer>(seq));
  }

  asio::awaitable<Status> CloseWrite() override {
    if (closed_) co_return ErrClosed;
    if (write_closed_) co_return Ok();
    // Set before the shutdown, so that later writes get ErrClosed whatever the system answers, and
    // a second call returns Ok without another shutdown.
    write_closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec == asio::error::not_connected)
      co_return Errorf("close-write %s %s->%s: %w", Network(), LocalAddr().Address, RemoteAddr().Address,
                       ErrNotConnected);
    if (ec)
      co_return Errorf("close-write %s %s->%s: %s", Network(), LocalAddr().Address, RemoteAddr().Address,
                       ErrorText(ec));
    co_return Ok();
  }

  void Close() override {
    // The exchange lets one caller through, so repeated or concurrent calls are harmless. It also
    // comes before the socket is closed: the waits that the close aborts then find closed_ set and
    // report ErrClosed, not a cancellation.
    if (closed_.exchange(true)) return;
    // The socket may be touched only on its loop. Called there, dispatch can run this at once;
    // called from another thread, Close may return while the descriptor is still open. The
    // captured self keeps the connection alive until then.
    asio::dispatch(executor_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
      self->read_.Stop();
      self->write_.Stop();
    });
  }

  // The text forms are made when asked for: most connections are never asked.
  Addr LocalAddr() const override { return AddrOf(local_); }
  Addr RemoteAddr() const override { return AddrOf(remote_); }

  void SetReadDeadline(std::optional<TimePoint> t) override { read_.SetDeadline(t, this->weak_from_this()); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { write_.SetDeadline(t, this->weak_from_this()); }

  asio::any_io_executor Executor() const override { return executor_; }

  // A connection can move once: the new one is made with moved_ set and refuses the next call. Up
  // to the release, an error leaves this connection as it was; after it, this object is spent even
  // if the move fails.
  Result<ConnPtr> MoveTo(const asio::any_io_executor& target) override {
    if (closed_) return ErrClosed;
    if (moved_) return ErrMovedOnce;
    auto loop = LoopOf(target);
    if (!loop) return Errorf("net: move: the target is not an event loop");
    boost::system::error_code ec;
    // Assigning the descriptor needs its protocol (IPv4 or IPv6 for TCP), which must be asked for
    // while this socket still holds the descriptor.
    auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return Errorf("net: move: %s", ErrorText(ec));
    auto fd = socket_.release(ec);
    if (ec) return Errorf("net: move: %s", ErrorText(ec));
    // The flag is set directly because Close would do more than that. From here a later Close on
    // this object returns at its first line and cannot disturb the descriptor's new owner.
    closed_ = true;
    read_.Stop();
    write_.Stop();
    Socket moved(*loop);
    moved.assign(protocol, fd, ec);
    // After the release no socket object owns the descriptor, so a failed assign has to close it
    // by hand or it would leak.
    if (ec) {
      ::close(fd);
      return Errorf("net: move: %s", ErrorText(ec));
    }
    // Marks the new socket as non-blocking, which the descriptor already is, so that the
    // constructor skips its ioctl. A Unix socket goes through the constructor's own call instead.
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) AdoptNonBlocking(moved);
    auto conn = Make(std::move(moved), local_, remote_, true);
    // The new object starts with fresh state, so the half-close, the known TCP settings and the
    // deadlines are carried over. The deadlines come after Make because setting one needs a weak
    // pointer to a connection already held by a shared_ptr.
    conn->write_closed_ = write_closed_;
    conn->tcp_ = tcp_;
    conn->SetReadDeadline(read_.Deadline());
    conn->SetWriteDeadline(write_.Deadline());
    return ConnPtr(conn);
  }

  static std::shared_ptr<SocketConn> Make(Socket socket, Endpoint local, Endpoint remote, bool moved);

  int Descriptor() override { return socket_.native_handle(); }
  bool Spent() const override { return closed_; }
  bool WriteClosed() const override { return write_closed_; }

  // Reports readiness without taking any bytes. The caller reads or writes the descriptor itself,
  // must be ready to find nothing there and wait again, and can turn its errno into this
  // connection's errors with SystemFailure.
  asio::awaitable<Status> AwaitReady(bool for_write) override {
    Direction& d = for_write ? write_ : read_;
    if (closed_) co_return ErrClosed;
    if (d.Expired()) co_return ErrIOTimeout;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    d.Begin(this->weak_from_this());
    boost::system::error_code ec;
    {
      ForwardCancellation forward(cs.slot(), d.Signal());
      if (for_write) {
        std::tie(ec) = co_await socket_.async_wait(
            asio::socket_base::wait_write, asio::bind_cancellation_slot(d.Slot(), asio::as_tuple(asio::use_awaitable)));
      } else {
        std::tie(ec) = co_await AsyncWaitInput(
            socket_, Reactor(), true, asio::bind_cancellation_slot(d.Slot(), asio::as_tuple(asio::use_awaitable)));
      }
    }
    d.End();
    if (closed_) co_return ErrClosed;
    if (ec) co_return Failure(ec, d, for_write ? "write" : "read");
    co_return Ok();
  }

  Error SystemFailure(int err, bool for_write) const override {
    return Failure(boost::system::error_code(err, boost::system::system_category()), for_write ? write_ : read_,
                   for_write ? "write" : "read");
  }

 protected:
  // Reads what is there without waiting (the socket is non-blocking); none when nothing is.
  std::optional<Result<size_t>> ReadNow(MutableBytes buf) {
    // The optional tells "nothing there yet" (nullopt) apart from a finished read, which may hold
    // a count or an error, the end of the stream included. Callers turn away empty buffers first,
    // as those would give 0 with no error.
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) return Result<size_t>(n);
    if (WouldBlock(ec)) return std::nullopt;
    return Result<size_t>(Failure(ec, read_, "read"));
  }

  // Gives a write of no bytes the same answers as a real one: ErrClosed after Close or CloseWrite,
  // then ErrIOTimeout once the write deadline has passed.
  Status Precheck() const {
    if (closed_ || write_closed_) return ErrClosed;
    if (write_.Expired()) return ErrIOTimeout;
    return Ok();
  }

  // Most writes fit in the socket's buffer: the first try goes straight to the socket, so that
  // a write that the socket takes whole costs no turn of the loop (a posted completion, and
  // the empty poll of the reactor that it brings). Only the rest waits for the reactor.
  template <class Buffers>
  asio::awaitable<Status> Send(Buffers buffers) {
    BRINMOR_CO_TRY(Precheck());
    auto cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return brinmor::ErrCanceled;
    boost::system::error_code ec;
    size_t sent = socket_.write_some(buffers, ec);
    if (ec && !WouldBlock(ec)) co_return Failure(ec, write_, "write");
    if (ec) sent = 0;
    const size_t total = asio::buffer_size(buffers);
    if (sent == total) co_return Ok();
    // Skips what the first try sent. With buffers of 10, 5 and 8 bytes and 12 sent, the first is
    // dropped and leaves 2, the second adds its last 3 bytes, and the third goes in whole.
    std::vector<asio::const_buffer> rest;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      rest.push_back(b + sent);
      sent = 0;
    }
    write_.Begin(this->weak_from_this());
    ForwardCancellation forward(cs.slot(), write_.Signal());
    size_t n = 0;
    // async_write goes on until the rest is sent or an error comes. The byte count stays here: a
    // failed write does not tell the caller how much went out.
    std::tie(ec, n) = co_await asio::async_write(
        socket_, rest, asio::bind_cancellation_slot(write_.Slot(), asio::as_tuple(asio::use_awaitable)));
    write_.End();
    if (!ec) co_return Ok();
    co_return Failure(ec, write_, "write");
  }

  asio::detail::reactor& Reactor() {
    if (reactor_ == nullptr) reactor_ = &ReactorOf(executor_);
    return *reactor_;
  }

  // The order matters. Close, a deadline and a task's stop can each end a wait with
  // operation_aborted, so closed_ is asked first, then the direction's timeout, and what remains
  // counts as a cancellation.
  Error Failure(const boost::system::error_code& ec, const Direction& d, const char* op) const {
    if (closed_) return ErrClosed;
    if (ec == asio::error::operation_aborted) {
      if (d.TimedOut()) return ErrIOTimeout;
      return brinmor::ErrCanceled;
    }
    if (ec == asio::error::eof) return ErrEOF;
    return Errorf("%s %s %s->%s: %s", op, Network(), LocalAddr().Address, RemoteAddr().Address, ErrorText(ec));
  }

  Socket socket_;
  const net::LoopExecutor executor_;
  asio::detail::reactor* reactor_ = nullptr;  // the loop's, found at the first wait
  static const char* Network() { return std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "unix"; }

  const Endpoint local_;
  const Endpoint remote_;
  Direction read_;
  Direction write_;
  // Atomic because Close may be called from a thread other than the loop's while an operation here
  // reads it.
  std::atomic<bool> closed_{false};
  bool write_closed_ = false;
  const bool moved_;
  // What this TCP socket's settings are known to be (unused for other sockets).
  TcpStart tcp_;
};

class TcpConnImpl final : public SocketConn<asio::ip::tcp, TcpConn> {
 public:
  using SocketConn::SocketConn;

  // Takes over what is known of the socket before it asks for no-delay, so a start that already
  // records no-delay costs no system call.
  void Start(TcpStart start) {
    tcp_ = start;
    (void)SetNoDelay(true);
  }

  // Each setting is set only when it differs from what the socket is known to have.
  Status SetKeepAlive(bool on) override {
    if (tcp_.KeepAlive == on) return Ok();
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::keep_alive(on), ec);
    if (ec) return Errorf("set keep-alive: %s", ErrorText(ec));
    tcp_.KeepAlive = on;
    return Ok();
  }

  Status SetKeepAlivePeriod(Duration period) override {
    int seconds = KeepAliveSeconds(period);
    if (tcp_.KeepAliveSeconds == seconds) return Ok();
    // Two options are set below, and if the second fails the socket matches neither the old period
    // nor the new. Zero records that as unknown: KeepAliveSeconds gives at least 1, so the next
    // call cannot match it and sets both again.
    tcp_.KeepAliveSeconds = 0;
    boost::system::error_code ec;
    socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(seconds), ec);
    if (!ec) socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(seconds), ec);
    if (ec) return Errorf("set keep-alive period: %s", ErrorText(ec));
    tcp_.KeepAliveSeconds = seconds;
    return Ok();
  }

  Status SetNoDelay(bool on) override {
    if (tcp_.NoDelay == on) return Ok();
    boost::system::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(on), ec);
    if (ec) return Errorf("set no-delay: %s", ErrorText(ec));
    tcp_.NoDelay = on;
    return Ok();
  }
};

using UnixConnImpl = SocketConn<asio::local::stream_protocol, Conn>;

// The final type of each protocol's connection.
template <class Protocol>
struct Impl;
template <>
struct Impl<asio::ip::tcp> {
  using Type = TcpConnImpl;
};
template <>
struct Impl<asio::local::stream_protocol> {
  using Type = UnixConnImpl;
};

// The mode bits Asio keeps for a socket (not part of its interface: reached through the
// protected implementation member that every socket type derives).
struct TcpSocketState : TcpSocket {
  // Naming impl_ through the derived type satisfies the protected access rule, yet the member
  // pointer belongs to the base class and so applies to a plain TcpSocket. No TcpSocketState
  // object is ever needed.
  static asio::detail::socket_ops::state_type& Of(TcpSocket& socket) {
    return (socket.*(&TcpSocketState::impl_)).get_implementation().state_;
  }
};

}  // namespace

// Changes Asio's record and not the descriptor, which must already be non-blocking. Clearing
// possible_dup lets Asio skip the epoll removal on close, so the descriptor must have no duplicate
// open elsewhere.
void AdoptNonBlocking(TcpSocket& socket) {
  namespace ops = asio::detail::socket_ops;
  auto& state = TcpSocketState::Of(socket);
  state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                       ~ops::possible_dup);
}

// Defined down here because it builds the final type for the protocol, and Impl is known only once
// TcpConnImpl is complete.
template <class Protocol, class Base>
std::shared_ptr<SocketConn<Protocol, Base>> SocketConn<Protocol, Base>::Make(Socket socket, Endpoint local,
                                                                           Endpoint remote, bool moved) {
  return std::make_shared<typename Impl<Protocol>::Type>(std::move(socket), std::move(local), std::move(remote), moved);
}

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
    // Bytes() is called twice, so both calls must view the same storage; returning a copy would
    // pair iterators from two different arrays.
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), b.begin());
    return asio::ip::address_v4(b);
  }
  return asio::ip::address_v6(ip.As16());
}

namespace {

// Digits come out last first and are written back in reverse: 203 is stored as 3, 0, 2 and
// appended as "203". The do loop makes 0 come out as "0", and ten places hold the largest 32-bit
// value. Returns the position after the last digit, with no terminator.
char* AppendDecimal(char* p, unsigned v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

}  // namespace

Addr TcpAddr(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) {
    // The common case, written straight into place ("255.255.255.255:65535" fits).
    auto b = address.to_v4().to_bytes();
    // The longest text takes 15 characters for the address, one for the colon and 5 for the port,
    // 21 in all.
    char text[24];
    char* p = text;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i > 0) *p++ = '.';
      p = AppendDecimal(p, b[i]);
    }
    *p++ = ':';
    p = AppendDecimal(p, endpoint.port());
    return Addr{"tcp", std::string(text, p)};
  }
  return Addr{"tcp", JoinHostPort(FromAsio(address).String(), std::to_string(endpoint.port()))};
}

Addr UnixAddr(const asio::local::stream_protocol::endpoint& endpoint) { return Addr{"unix", endpoint.path()}; }

// Rounds up to whole seconds, with 1 as the least: 1.5 s becomes 2, exactly 15 s stays 15, and
// zero or a negative period becomes 1.
int KeepAliveSeconds(Duration period) {
  return static_cast<int>(std::max<int64_t>(1, (period + Second - Nanosecond) / Second));
}

std::shared_ptr<TcpConn> NewTcpConn(TcpSocket socket, TcpStart start, TcpEnds ends) {
  boost::system::error_code ec;
  auto local = ends.Local ? *ends.Local : socket.local_endpoint(ec);
  auto remote = ends.Remote ? *ends.Remote : socket.remote_endpoint(ec);
  auto conn = std::make_shared<TcpConnImpl>(std::move(socket), local, remote, false);
  conn->Start(start);
  return conn;
}

ConnPtr NewUnixConn(UnixSocket socket) {
  boost::system::error_code ec;
  // As for TCP, the ends are read before the move. An unnamed socket, as a client's usually is,
  // has an empty path and so an empty address text.
  auto local = socket.local_endpoint(ec);
  auto remote = socket.remote_endpoint(ec);
  return std::make_shared<UnixConnImpl>(std::move(socket), local, remote, false);
}

}  // namespace brinmor::platform::net::internal
