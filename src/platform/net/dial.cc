#include "platform/net/dial.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/format.h"
#include "platform/net/hostport.h"
#include "platform/net/io_internal.h"
#include "platform/net/socket_internal.h"

namespace brinmor::platform::net {

namespace {

using internal::ErrorText;

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor>;

// What the context's end or the time-out must stop: a lookup or a connect in progress. Touched
// on the dialling coroutine's executor only.
struct DialState : std::enable_shared_from_this<DialState> {
  explicit DialState(asio::any_io_executor ex) : executor(ex), timer(internal::MustLoopOf(ex)) {}
  asio::any_io_executor executor;
  // Made only for a name to look up: an address dial needs none (nor its service's lock).
  std::optional<asio::ip::tcp::resolver> resolver;
  asio::cancellation_signal signal;  // bound to each connect
  Timer timer;                       // the time-out, armed only once the dial must wait
  bool timer_armed = false;
  bool timed_out = false;
  bool stopped = false;
  bool finished = false;

  void Stop() {
    if (finished || stopped) return;
    stopped = true;
    if (resolver) resolver->cancel();
    signal.emit(asio::cancellation_type::terminal);
  }
};

// Ends the dial when its time-out passes.
struct TimeOut {
  std::weak_ptr<DialState> state;
  void operator()(const boost::system::error_code& ec) const {
    auto s = state.lock();
    if (ec || !s || s->finished) return;
    s->timed_out = true;
    s->Stop();
  }
};

// Called on the context's thread: the stop is carried to the dialling executor. A plain pointer,
// so that the callback fits in the function without an allocation of its own: the dial's
// registration ends before its state does, and waits for a callback that is running.
struct StopOnDone {
  DialState* state;
  void operator()() const {
    auto s = state->shared_from_this();
    asio::dispatch(s->executor, [s] { s->Stop(); });
  }
};

// Calls Stop when the dialling coroutine itself is cancelled.
struct StopOnCancel {
  DialState* state;
  void operator()(asio::cancellation_type) const { state->Stop(); }
};

class SlotScope {
 public:
  SlotScope(asio::cancellation_slot slot, DialState* state) : slot_(slot) {
    if (slot_.is_connected()) slot_.assign(StopOnCancel{state});
  }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;
  ~SlotScope() {
    if (slot_.is_connected()) slot_.clear();
  }

 private:
  asio::cancellation_slot slot_;
};

boost::system::error_code SystemError(int err) { return {err, boost::system::system_category()}; }

// Opens a non-blocking socket for endpoint on the socket's loop and starts connecting it:
// in_progress while the connection is being made. The socket is made non-blocking at once and
// Asio is told so, which spares the mode changes (and the poll) of Asio's own connect.
boost::system::error_code StartConnect(internal::TcpSocket& socket, const asio::ip::tcp::endpoint& endpoint) {
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return SystemError(errno);
  boost::system::error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  internal::AdoptNonBlocking(socket);
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
  // Interrupted, a non-blocking connect goes on by itself, as one in progress does.
  if (errno == EINPROGRESS || errno == EINTR) return asio::error::in_progress;
  return SystemError(errno);
}

// Over loopback the handshake mostly completes inside the first connect call, which still says
// in progress: asking again tells at once (0 connected, EALREADY still on its way, or the
// failure), so that such a connect costs no wait on the loop and no timer.
boost::system::error_code ConnectAgain(internal::TcpSocket& socket, const asio::ip::tcp::endpoint& endpoint) {
  for (;;) {
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ||
        errno == EISCONN)
      return {};
    if (errno == EINTR) continue;
    if (errno == EALREADY || errno == EINPROGRESS) return asio::error::in_progress;
    return SystemError(errno);
  }
}

// The outcome of a connect that was in progress, once the socket is writable.
boost::system::error_code ConnectResult(internal::TcpSocket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return SystemError(errno);
  return err == 0 ? boost::system::error_code() : SystemError(err);
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

asio::awaitable<Result<ConnPtr>> Dial(Context ctx, std::string network, std::string address, Duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return brinmor::ErrCanceled;
  if (Error err = ctx.Err()) co_return Errorf("dial %s %s: %w", network, address, err);
  bool is_tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  if (!is_tcp && network != "unix") co_return Errorf("dial %s %s: unknown network %s", network, address, network);

  auto state = std::make_shared<DialState>(executor);
  Context::Registration on_done = ctx.OnDone(StopOnDone{state.get()});
  SlotScope on_cancel(cs.slot(), state.get());
  // The time-out counts from here, but its timer is armed only when the dial must wait (a
  // lookup, a connect still on its way): most loopback and LAN connects never need it.
  const std::optional<TimePoint> deadline =
      timeout > Duration() ? std::optional<TimePoint>(Clock::now() + timeout.Chrono()) : std::nullopt;
  auto must_wait = [&] {
    if (!deadline || state->timer_armed) return;
    state->timer_armed = true;
    if (Clock::now() >= *deadline) {
      state->timed_out = true;
      state->Stop();
      return;
    }
    state->timer.expires_at(*deadline);
    state->timer.async_wait(TimeOut{state});
  };
  auto finish = [&] {
    state->finished = true;
    if (state->timer_armed) state->timer.cancel();
  };

  // The reason a dial ended early wins over the error that the stop caused.
  auto failed = [&](Error cause) -> Error {
    finish();
    if (Error err = ctx.Err()) return Errorf("dial %s %s: %w", network, address, err);
    if (state->timed_out) return Errorf("dial %s %s: %w", network, address, ErrIOTimeout);
    if (state->stopped) return Errorf("dial %s %s: %w", network, address, brinmor::ErrCanceled);
    return Errorf("dial %s %s: %w", network, address, cause);
  };

  if (network == "unix") {
    must_wait();
    if (state->stopped) co_return failed(Error());
    internal::UnixSocket socket(internal::MustLoopOf(executor));
    auto [ec] = co_await socket.async_connect(
        asio::local::stream_protocol::endpoint(address),
        asio::bind_cancellation_slot(state->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec || state->stopped) co_return failed(Errorf("connect: %s", ErrorText(ec)));
    finish();
    co_return internal::NewUnixConn(std::move(socket));
  }

  auto hp = SplitHostPort(address);
  if (!hp) {
    finish();
    co_return Errorf("dial %s: %w", network, hp.error());
  }
  bool want4 = network == "tcp4", want6 = network == "tcp6";
  if (hp->Host.empty()) hp->Host = want6 ? "::1" : "127.0.0.1";

  // An address dial (the common case) has its one endpoint in place, without a list.
  std::optional<asio::ip::tcp::endpoint> literal;
  std::vector<asio::ip::tcp::endpoint> resolved;
  auto ip = IP::Parse(hp->Host);
  uint16_t port = 0;
  if (ip && IsDigits(hp->Port) &&
      std::from_chars(hp->Port.data(), hp->Port.data() + hp->Port.size(), port).ec == std::errc()) {
    literal.emplace(internal::ToAsio(*ip), port);
  } else {
    auto flags = ip ? asio::ip::resolver_base::numeric_host : asio::ip::resolver_base::flags();
    must_wait();
    if (state->stopped) co_return failed(Error());
    state->resolver.emplace(executor);
    auto [ec, results] = co_await state->resolver->async_resolve(hp->Host, hp->Port, flags,
                                                                 asio::as_tuple(asio::use_awaitable));
    if (ec || state->stopped) co_return failed(Errorf("lookup %s: %s", hp->Host, ErrorText(ec)));
    for (const auto& r : results) resolved.push_back(r.endpoint());
  }
  auto unsuitable = [&](const asio::ip::tcp::endpoint& e) {
    return (want4 && !e.address().is_v4()) || (want6 && !e.address().is_v6());
  };
  std::erase_if(resolved, unsuitable);
  std::span<asio::ip::tcp::endpoint> endpoints(resolved);
  if (literal && !unsuitable(*literal)) endpoints = std::span<asio::ip::tcp::endpoint>(&*literal, 1);
  if (endpoints.empty()) co_return failed(Errorf("no suitable address found"));

  Error first;
  for (const auto& endpoint : endpoints) {
    // A stop that came before this connect (the time ran out while the dial was still on its
    // way here, or between two addresses) had nothing to cancel: it is seen here.
    if (state->stopped) co_return failed(Error());
    internal::TcpSocket socket(internal::MustLoopOf(executor));
    boost::system::error_code ec = StartConnect(socket, endpoint);
    if (ec == asio::error::in_progress) ec = ConnectAgain(socket, endpoint);
    if (ec == asio::error::in_progress) {
      must_wait();
      if (state->stopped) co_return failed(Error());
      auto [wait_ec] = co_await socket.async_wait(
          asio::socket_base::wait_write,
          asio::bind_cancellation_slot(state->signal.slot(), asio::as_tuple(asio::use_awaitable)));
      ec = wait_ec ? wait_ec : ConnectResult(socket);
    }
    if (state->stopped) co_return failed(Error());
    if (!ec) {
      finish();
      co_return ConnPtr(internal::NewTcpConn(std::move(socket), {}, {.Local = std::nullopt, .Remote = endpoint}));
    }
    if (!first) first = Errorf("connect: %s", ErrorText(ec));
  }
  co_return failed(first);
}

}  // namespace brinmor::platform::net
