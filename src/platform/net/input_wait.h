#pragma once

// A wait for a socket's input that is a read operation of Asio's reactor, for this package's
// .cc files only (it reaches into Asio's socket implementation).

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <memory>
#include <sys/socket.h>

#include "platform/net/loops.h"

namespace brinmor::platform::net::internal {

// Asio's async_wait re-arms the descriptor in epoll at every start (an epoll_ctl), and the
// re-arm reports the write readiness of a socket that once waited to write (every dialled
// socket, from its connect) again: an extra turn of the loop per wait. An input wait below is
// a read operation of the reactor instead, which is queued with no epoll_ctl and woken by the
// descriptor's input edges. As for Asio's own reads, an edge that came before the wait started
// is not seen again, so the wait first looks for input with a peek of one byte: the look finds
// what came before (bytes, or an end that came with the last bytes read), the edge what comes
// after. When the edge comes the wait completes without a look of its own. A caller whose own
// read has just found nothing (no bytes, no end) skips the look: it has just looked.

// Set on the loop's thread while it starts an input wait: the look at the start is the only
// time the reactor asks a wait about its input on the starting thread.
enum class InputWaitStart { kNone, kLook, kNoLook };
inline thread_local InputWaitStart input_wait_start = InputWaitStart::kNone;

template <class Handler, class IoExecutor>
class InputWaitOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(InputWaitOp);

  InputWaitOp(int fd, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &InputWaitOp::DoPerform, &InputWaitOp::DoComplete),
        fd_(fd),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

 private:
  static status DoPerform(reactor_op* base) {
    if (input_wait_start == InputWaitStart::kNone) return done;  // an edge came
    if (input_wait_start == InputWaitStart::kNoLook) return not_done;
    auto* o = static_cast<InputWaitOp*>(base);
    char byte;
    for (;;) {
      ssize_t n = ::recv(o->fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) return done;  // input, or the end: the read says which
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      return done;  // a failure: the read reports it
    }
  }

  // As Asio's own wait operation completes.
  static void DoComplete(void* owner, asio::detail::operation* base, const boost::system::error_code&, size_t) {
    auto* o = static_cast<InputWaitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  int fd_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels a waiting input wait, as Asio's own per-operation cancellation does.
class InputWaitCancellation {
 public:
  InputWaitCancellation(asio::detail::reactor* r, asio::detail::reactor::per_descriptor_data* d, int fd)
      : reactor_(r), data_(d), fd_(fd) {}
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      reactor_->cancel_ops_by_key(fd_, *data_, asio::detail::reactor::read_op, this);
  }

 private:
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data* data_;
  int fd_;
};

// The implementation Asio keeps for a socket (reached through the protected member that every
// socket type derives).
template <class Socket>
struct SocketImpl : Socket {
  static auto& Of(Socket& socket) { return socket.*(&SocketImpl::impl_); }
};

template <class Socket>
struct InputWaitInitiation {
  Socket* Watched;  // the socket whose input is awaited
  asio::detail::reactor* Reactor;  // the loop's reactor
  bool Look;  // whether the reactor looks at the socket before it waits
  template <class Handler>
  void operator()(Handler&& handler) const {
    auto& io = SocketImpl<Socket>::Of(*Watched);
    auto& impl = io.get_implementation();
    using Op = InputWaitOp<std::decay_t<Handler>, typename Socket::executor_type>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, handler, io.get_executor());
    if (slot.is_connected())
      p.p->cancellation_key_ = &slot.template emplace<InputWaitCancellation>(Reactor, &impl.reactor_data_, impl.socket_);
    input_wait_start = Look ? InputWaitStart::kLook : InputWaitStart::kNoLook;
    Reactor->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    input_wait_start = InputWaitStart::kNone;
    p.v = p.p = nullptr;
  }
};

// Completes with no error once input (or the end, or a failure) is there to read. `look`
// false: the caller's read has just found the socket empty, with no end (for a listening
// socket: its accept found no connection queued). `reactor` is the socket's loop's.
template <class Socket, class Token>
auto AsyncWaitInput(Socket& socket, asio::detail::reactor& reactor, bool look, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      InputWaitInitiation<Socket>{&socket, &reactor, look}, token);
}

// The reactor of the loop that `ex` runs on, looked up once per socket rather than per wait
// (the lookup takes the loop's service registry lock).
inline asio::detail::reactor& ReactorOf(const LoopExecutor& ex) {
  return asio::use_service<asio::detail::reactor>(asio::query(ex, asio::execution::context));
}

}  // namespace brinmor::platform::net::internal
