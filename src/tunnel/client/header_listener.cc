/*
 * Reads the PROXY header of each stream before a caller of Accept sees it. Pump takes a slot,
 * accepts a stream from inner and spawns ReadHeader, which sends the finished connection through
 * the ready channel to Accept. They share one State, which outlives the listener while a task
 * still holds it.
 */
#include "tunnel/client/header_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "platform/base/fifo.h"
#include "platform/base/task_group.h"

namespace brinmor::tunnel::client {

namespace {

namespace proxyproto = platform::proxyproto;
// Streams waiting for Accept queue in a Fifo: an idle tunnel's listener holds no room for them.
template <class... Signatures>
struct LeanTraits : asio::experimental::channel_traits<Signatures...> {
  // The channel rebinds these traits to its own signatures; the inherited rebind would name plain
  // channel_traits and lose the Fifo.
  template <class... Other>
  struct rebind {
    using other = LeanTraits<Other...>;
  };
  template <class Element>
  struct container {
    using type = Fifo<Element>;
  };
};
using Ready = asio::experimental::basic_concurrent_channel<asio::any_io_executor, LeanTraits<>,
                                                             void(boost::system::error_code, platform::net::ConnPtr)>;
using Slots = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct State {
  // options must stay declared before ready and slots: members initialise in declaration order,
  // and both read options.Backlog.
  State(platform::net::ListenerPtr in, asio::any_io_executor ex, HeaderListenerOptions o)
      : inner(std::move(in)), options(std::move(o)), ready(ex, options.Backlog), slots(ex, options.Backlog), tasks(ex) {}

  void Finish(Error err) {
    {
      std::lock_guard lock(mu);
      // The first error stays: ErrClosed from a later Close does not replace inner's error. It is
      // stored before the channels close, so an Accept woken by that finds it.
      if (!end) end = err ? err : Error(platform::net::ErrClosed);
    }
    ready.close();
    slots.close();
  }
  Error End() const {
    std::lock_guard lock(mu);
    return end ? end : Error(platform::net::ErrClosed);
  }

  platform::net::ListenerPtr inner;
  HeaderListenerOptions options;
  Ready ready;
  Slots slots;  // one message per stream in flight: bounds them by the backlog
  mutable std::mutex mu;
  Error end;
  TaskGroup tasks;
};

asio::awaitable<void> ReadHeader(std::shared_ptr<State> s, platform::net::ConnPtr stream) {
  auto conn = co_await proxyproto::ReadConn(stream, s->options.Header);
  if (!conn) {
    // ReadConn has closed the stream; the listener goes on with the others.
    s->options.Logger.Warn().Err(conn.error()).Str("remote_addr", stream->RemoteAddr().String()).Msg(
        "tunnel stream without a valid PROXY header closed");
  } else {
    platform::net::ConnPtr c = *conn;
    auto [ec] = co_await s->ready.async_send(boost::system::error_code(), c, kAwait);
    if (ec) c->Close();
  }
  // Runs on both paths: a slot not given back would be lost to Pump for good.
  s->slots.try_receive([](boost::system::error_code) {});
}

asio::awaitable<void> Pump(std::shared_ptr<State> s) {
  for (;;) {
    // Taken before Accept, so streams over the limit stay with inner. With a Backlog of 1, the
    // second send waits until the first stream's ReadHeader frees its slot.
    auto [ec] = co_await s->slots.async_send(boost::system::error_code(), kAwait);
    if (ec) co_return;
    auto stream = co_await s->inner->Accept();
    if (!stream) {
      s->Finish(stream.error());
      co_return;
    }
    s->tasks.Spawn((*stream)->Executor(), ReadHeader(s, *stream));
  }
}

class HeaderListener final : public platform::net::Listener {
 public:
  explicit HeaderListener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // The tasks hold State themselves, so dropping s_ alone would not end them.
  ~HeaderListener() override { Close(); }

  asio::awaitable<Result<platform::net::ConnPtr>> Accept() override {
    auto [ec, conn] = co_await s_->ready.async_receive(kAwait);
    if (ec || !conn) co_return s_->End();
    co_return conn;
  }
  void Close() override {
    s_->inner->Close();
    s_->Finish(Error(platform::net::ErrClosed));
    s_->tasks.Cancel();
  }
  platform::net::Addr Address() const override { return s_->inner->Address(); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

platform::net::ListenerPtr NewHeaderListener(platform::net::ListenerPtr inner, asio::any_io_executor executor,
                                    HeaderListenerOptions options) {
  // With no capacity a send needs a waiting receiver, and slots never has one, so Pump would not
  // accept anything.
  if (options.Backlog == 0) options.Backlog = 1;
  auto s = std::make_shared<State>(std::move(inner), executor, std::move(options));
  s->tasks.Spawn(Pump(s));
  return std::make_shared<HeaderListener>(s);
}

}  // namespace brinmor::tunnel::client
