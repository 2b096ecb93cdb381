#include "platform/net/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>

#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "platform/net/input_wait.h"
#include "platform/net/io_internal.h"
#include "platform/net/loops.h"
#include "platform/net/socket_internal.h"

namespace brinmor::platform::net {

namespace {

using internal::ErrorText;

bool OutOfResources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

template <class Protocol>
class SocketListener final : public Listener, public std::enable_shared_from_this<SocketListener<Protocol>> {
 public:
  using Acceptor = asio::basic_socket_acceptor<Protocol, LoopExecutor>;
  using Socket = asio::basic_stream_socket<Protocol, LoopExecutor>;
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor>;

  static constexpr bool kTcp = std::is_same_v<Protocol, asio::ip::tcp>;
  // For TCP the listening socket is held as a plain socket of Asio's once it listens: accept4
  // takes the connections, and its wait for the next one is an input wait of the reactor, which
  // (unlike an acceptor's wait) does not re-arm epoll each time the queue has run empty.
  using Listening = std::conditional_t<kTcp, Socket, Acceptor>;

  SocketListener(Listening acceptor, Addr address, std::string unlink_path, Loops* loops,
                 internal::TcpStart start = {})
      : local_(SpecificLocal(acceptor)),
        acceptor_(std::move(acceptor)),
        address_(std::move(address)),
        unlink_path_(std::move(unlink_path)),
        loops_(loops),
        start_(start),
        backoff_timer_(acceptor_.get_executor()) {}

  ~SocketListener() override { Unlink(); }

  asio::awaitable<Result<ConnPtr>> Accept() override {
    auto cs = co_await asio::this_coro::cancellation_state;
    for (;;) {
      if (closed_) co_return ErrClosed;
      if (cs.cancelled() != asio::cancellation_type::none) co_return brinmor::ErrCanceled;
      std::optional<Socket> accepted;
      typename Protocol::endpoint remote;
      boost::system::error_code ec;
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        ec = AcceptNonBlocking(accepted, remote);
        if (ec == asio::error::would_block) {
          // The accept has just found the queue empty: the next connection's edge wakes the wait.
          if (reactor_ == nullptr) reactor_ = &internal::ReactorOf(acceptor_.get_executor());
          auto [wait_ec] =
              co_await internal::AsyncWaitInput(acceptor_, *reactor_, false, asio::as_tuple(asio::use_awaitable));
          if (closed_) co_return ErrClosed;
          if (wait_ec == asio::error::operation_aborted) co_return brinmor::ErrCanceled;
          if (!wait_ec) continue;
          ec = wait_ec;
        }
      } else {
        accepted.emplace(NextLoop());
        std::tie(ec) = co_await acceptor_.async_accept(*accepted, remote, asio::as_tuple(asio::use_awaitable));
      }
      if (closed_) co_return ErrClosed;
      if (ec == asio::error::operation_aborted) co_return brinmor::ErrCanceled;
      // A peer that gave up while queued: nothing to hand out, nothing wrong with us.
      if (ec == asio::error::connection_aborted) continue;
      if (OutOfResources(ec)) {
        backoff_ = backoff_.IsZero() ? 5 * Millisecond : std::min(backoff_ * 2, Duration(Second));
        backoff_timer_.expires_after(backoff_.Chrono());
        auto [wait_ec] = co_await backoff_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) co_return ErrClosed;
        if (wait_ec) co_return brinmor::ErrCanceled;
        continue;
      }
      if (ec) co_return Errorf("accept %s %s: %s", address_.Network, address_.Address, ErrorText(ec));
      backoff_ = Duration();
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        co_return ConnPtr(internal::NewTcpConn(std::move(*accepted), start_, {.Local = local_, .Remote = remote}));
      } else {
        co_return internal::NewUnixConn(std::move(*accepted));
      }
    }
  }

  // The loop of the next accepted connection.
  LoopExecutor NextLoop() { return loops_ != nullptr ? loops_->Next() : acceptor_.get_executor(); }

  // Takes a queued connection, if there is one (would_block if not), as a socket on the next
  // loop that is non-blocking from the start (accept4): Asio's own accept leaves the mode to an
  // ioctl of each accepted socket.
  boost::system::error_code AcceptNonBlocking(std::optional<Socket>& peer, typename Protocol::endpoint& remote) {
    for (;;) {
      socklen_t len = static_cast<socklen_t>(remote.capacity());
      int fd = ::accept4(acceptor_.native_handle(), remote.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
        return {err, boost::system::system_category()};
      }
      boost::system::error_code ec;
      remote.resize(len);
      peer.emplace(NextLoop());
      peer->assign(remote.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return ec;
      }
      internal::AdoptNonBlocking(*peer);
      return {};
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::dispatch(acceptor_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      self->backoff_timer_.cancel();
      self->Unlink();
    });
  }

  Addr Address() const override { return address_; }

 private:
  void Unlink() {
    if (unlink_path_.empty()) return;
    ::unlink(unlink_path_.c_str());
    unlink_path_.clear();
  }

  // The local address of every accepted socket, when the listener's own is a specific one.
  static std::optional<typename Protocol::endpoint> SpecificLocal(const Listening& acceptor) {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      boost::system::error_code ec;
      auto local = acceptor.local_endpoint(ec);
      if (!ec && !local.address().is_unspecified()) return local;
    }
    return std::nullopt;
  }

  const std::optional<typename Protocol::endpoint> local_;
  Listening acceptor_;
  asio::detail::reactor* reactor_ = nullptr;  // the loop's, found at the first wait
  const Addr address_;
  std::string unlink_path_;
  Loops* const loops_;
  const internal::TcpStart start_;  // what accepted TCP sockets inherit
  Timer backoff_timer_;
  Duration backoff_;
  std::atomic<bool> closed_{false};
};

Error ListenError(std::string_view network, std::string_view address, std::string_view step,
                  const boost::system::error_code& ec) {
  return Errorf("listen %s %s: %s: %s", network, address, step, ErrorText(ec));
}

using TcpAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, LoopExecutor>;

struct OpenedAcceptor {
  internal::TcpSocket Acceptor;  // listening
  internal::TcpStart Start;
};

// An acceptor listening on endpoint, with the settings its accepted sockets inherit;
// SO_REUSEPORT when reuse_port, so that several acceptors share the address.
Result<OpenedAcceptor> OpenAcceptor(LoopExecutor executor, std::string_view network, std::string_view address,
                                    const asio::ip::tcp::endpoint& endpoint, bool want6, bool reuse_port,
                                    const TcpListenOptions& tcp) {
  TcpAcceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ListenError(network, address, "socket", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (reuse_port) {
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (ec) return ListenError(network, address, "setsockopt SO_REUSEPORT", ec);
  }
  internal::TcpStart start;
  // Where this fails, each accepted socket turns delay off itself.
  acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
  start.NoDelay = !ec;
  if (tcp.KeepAlive) {
    int seconds = internal::KeepAliveSeconds(*tcp.KeepAlive);
    acceptor.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(seconds), ec);
    if (!ec) acceptor.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(seconds), ec);
    if (ec) return ListenError(network, address, "setsockopt keep-alive", ec);
    start.KeepAlive = true;
    start.KeepAliveSeconds = seconds;
  }
  // Listening on "::" takes IPv4 peers too, unless only IPv6 was asked for.
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(want6), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return ListenError(network, address, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(network, address, "listen", ec);
  // Accept takes connections with accept4 until none is queued, then waits: never blocking.
  acceptor.non_blocking(true, ec);
  if (ec) return ListenError(network, address, "ioctl", ec);
  // Held as a plain socket from here on (see SocketListener::Listening).
  int fd = acceptor.release(ec);
  if (ec) return ListenError(network, address, "release", ec);
  internal::TcpSocket held(executor);
  held.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ListenError(network, address, "epoll_ctl", ec);
  }
  internal::AdoptNonBlocking(held);
  return OpenedAcceptor{std::move(held), start};
}

// Listens on the first candidate address that works: on `executor` alone, or, with per_loop,
// on every loop of `loops` at once, each with an acceptor of its own on the address the first
// one bound.
Result<std::vector<ListenerPtr>> ListenTcp(LoopExecutor executor, std::string_view network, std::string_view address,
                                           Loops* loops, bool per_loop, const TcpListenOptions& tcp) {
  auto split = SplitHostPort(address);
  if (!split) return Errorf("listen %s: %w", network, split.error());
  HostPort hp = std::move(*split);
  bool want4 = network == "tcp4", want6 = network == "tcp6";
  auto fits = [&](const asio::ip::address& a) { return !(want4 && !a.is_v4()) && !(want6 && !a.is_v6()); };

  std::vector<asio::ip::tcp::endpoint> candidates;
  uint16_t port = 0;
  auto [end, perr] = std::from_chars(hp.Port.data(), hp.Port.data() + hp.Port.size(), port);
  bool numeric_port = !hp.Port.empty() && perr == std::errc() && end == hp.Port.data() + hp.Port.size();
  auto ip = IP::Parse(hp.Host);
  if (hp.Host.empty() && numeric_port) {
    if (!want4) candidates.emplace_back(asio::ip::address_v6::any(), port);
    if (!want6) candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else if (ip && numeric_port) {
    candidates.emplace_back(internal::ToAsio(*ip), port);
  } else {
    // A host name or a service name: resolved here, once, before any connection exists.
    asio::ip::tcp::resolver resolver(executor);
    boost::system::error_code ec;
    auto flags = asio::ip::resolver_base::passive | asio::ip::resolver_base::address_configured;
    auto results = resolver.resolve(hp.Host.empty() ? std::string_view() : std::string_view(hp.Host), hp.Port,
                                    flags, ec);
    if (ec) return Errorf("listen %s %s: lookup %s: %s", network, address, hp.Host, ErrorText(ec));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::erase_if(candidates, [&](const asio::ip::tcp::endpoint& e) { return !fits(e.address()); });
  if (candidates.empty()) return Errorf("listen %s %s: no suitable address", network, address);

  using Impl = SocketListener<asio::ip::tcp>;
  Error first;
  for (const auto& endpoint : candidates) {
    const bool reuse_port = per_loop && !tcp.OneQueue;
    if (reuse_port && endpoint.port() != 0) {
      // Acceptors with SO_REUSEPORT would share an address that another listener of the same
      // user holds (a second server started on the same port): make that fail as Listen does.
      TcpAcceptor probe(executor);
      boost::system::error_code ec;
      probe.open(endpoint.protocol(), ec);
      if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified())
        probe.set_option(asio::ip::v6_only(want6), ec);
      if (!ec) probe.bind(endpoint, ec);
      if (ec) {
        if (!first) first = ListenError(network, address, "bind", ec);
        continue;
      }
    }
    auto acceptor =
        OpenAcceptor(per_loop ? loops->Get(0) : executor, network, address, endpoint, want6, reuse_port, tcp);
    if (!acceptor) {
      if (!first) first = acceptor.error();
      continue;
    }
    boost::system::error_code ec;
    auto local = acceptor->Acceptor.local_endpoint(ec);
    if (ec) {
      if (!first) first = ListenError(network, address, "getsockname", ec);
      continue;
    }
    const Addr addr = internal::TcpAddr(local);
    std::vector<ListenerPtr> out;
    const int listening = acceptor->Acceptor.native_handle();
    out.push_back(std::make_shared<Impl>(std::move(acceptor->Acceptor), addr, "", per_loop ? nullptr : loops,
                                         acceptor->Start));
    for (size_t i = 1; per_loop && tcp.OneQueue && i < loops->Size(); ++i) {
      // The same listening socket, through a descriptor of its own on loop i's epoll.
      int fd = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
      internal::TcpSocket held(loops->Get(i));
      if (fd < 0) ec = boost::system::error_code(errno, boost::system::system_category());
      else held.assign(local.protocol(), fd, ec);
      if (ec) {
        if (fd >= 0) ::close(fd);
        for (auto& l : out) l->Close();
        return ListenError(network, address, "dup", ec);
      }
      internal::AdoptNonBlocking(held);
      out.push_back(std::make_shared<Impl>(std::move(held), addr, "", nullptr, acceptor->Start));
    }
    for (size_t i = 1; reuse_port && i < loops->Size(); ++i) {
      auto more = OpenAcceptor(loops->Get(i), network, address, local, want6, true, tcp);
      if (!more) {
        for (auto& l : out) l->Close();
        return more.error();
      }
      out.push_back(std::make_shared<Impl>(std::move(more->Acceptor), addr, "", nullptr, more->Start));
    }
    return out;
  }
  return first;
}

Result<ListenerPtr> ListenUnix(LoopExecutor executor, std::string_view path, Loops* loops) {
  using Protocol = asio::local::stream_protocol;
  asio::basic_socket_acceptor<Protocol, LoopExecutor> acceptor(executor);
  boost::system::error_code ec;
  Protocol::endpoint endpoint;
  try {
    endpoint = Protocol::endpoint(path);
  } catch (const std::exception&) {
    return Errorf("listen unix %s: invalid socket path", path);
  }
  acceptor.open(Protocol(), ec);
  if (ec) return ListenError("unix", path, "socket", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return ListenError("unix", path, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(std::string(path).c_str());
    return ListenError("unix", path, "listen", ec);
  }
  return ListenerPtr(std::make_shared<SocketListener<Protocol>>(std::move(acceptor), Addr{"unix", std::string(path)},
                                                                std::string(path), loops));
}

}  // namespace

Result<ListenerPtr> Listen(asio::any_io_executor executor, std::string_view network, std::string_view address,
                           ListenOptions options) {
  LoopExecutor loop = internal::MustLoopOf(executor);
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    BRINMOR_TRY_ASSIGN(auto listeners, ListenTcp(loop, network, address, options.Loops, false, options.Tcp));
    return listeners.front();
  }
  if (network == "unix") return ListenUnix(loop, address, options.Loops);
  return Errorf("listen %s %s: unknown network %s", network, address, network);
}

}  // namespace brinmor::platform::net

namespace brinmor::platform::net {

Result<std::vector<ListenerPtr>> ListenPerLoop(Loops& loops, std::string_view network, std::string_view address,
                                               TcpListenOptions tcp) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Errorf("listen %s %s: one listener per loop needs a TCP network", network, address);
  if (loops.Size() == 0) return Errorf("listen %s %s: no loops", network, address);
  return ListenTcp(loops.Get(0), network, address, &loops, true, tcp);
}

}  // namespace brinmor::platform::net
