#include "pubsub/chan.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <vector>

namespace brinmor::pubsub::detail {

namespace {

using RawChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// Channels need an execution context for their service, but complete every operation on the
// awaiting coroutine's executor. This one is never run and lives until the process ends.
asio::any_io_executor ChannelExecutor() {
  static asio::io_context* context = new asio::io_context(1);
  return context->get_executor();
}

bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Ends the channel operation in progress when its context ends or the awaiting coroutine is
// cancelled (a task group's stop). Lives in the coroutine's frame around one operation; Finish is
// called once the operation has completed.
class OperationCanceller {
 public:
  OperationCanceller(Context ctx, const asio::any_io_executor& executor, asio::cancellation_slot parent,
                     std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>())
      : signal_(std::move(signal)), parent_(parent) {
    if (parent_.is_connected()) {
      parent_.assign([signal = signal_](asio::cancellation_type type) { signal->emit(type); });
    }
    on_done_ = ctx.OnDone([signal = signal_, executor] {
      asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
    });
  }
  OperationCanceller(const OperationCanceller&) = delete;
  OperationCanceller& operator=(const OperationCanceller&) = delete;
  // Without Finish (a frame destroyed while suspended, as when its io_context goes away) the
  // parent's slot is left alone: its owner may be gone already.
  ~OperationCanceller() {
    on_done_.Release();
    // A posted emit that arrives after the operation ended finds no handler.
    signal_->slot().clear();
  }

  asio::cancellation_slot Slot() { return signal_->slot(); }
  void Finish() {
    if (parent_.is_connected()) parent_.clear();
  }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  asio::cancellation_slot parent_;
  Context::Registration on_done_;
};

// Counts an operation as waiting for its scope.
class WaitCount {
 public:
  explicit WaitCount(std::atomic<size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~WaitCount() { count_.fetch_sub(1); }
  WaitCount(const WaitCount&) = delete;
  WaitCount& operator=(const WaitCount&) = delete;

 private:
  std::atomic<size_t>& count_;
};

}  // namespace

// A Send past its check of `closing`: how Close reaches it. Between that check and the start of
// its wait a sender holds its strand, so an emit posted there arrives once it waits.
struct SenderInFlight {
  asio::any_io_executor executor;
  std::shared_ptr<asio::cancellation_signal> signal;
};

// Asio's channel forgets its buffered values when it is closed and must never be closed while a
// sender waits (a waiting sender that is cancelled after the close is taken for a receiver).
// So Close only marks the channel as closing and cancels the senders in flight; the channel
// itself is closed once it is drained and no sender is in flight.
struct ChanCore::State {
  explicit State(size_t capacity) : capacity(capacity), channel(ChannelExecutor(), capacity) {}

  // Requires mu. Closes the asio channel once nothing is left to hand out.
  void CloseIfDrained() {
    if (closing && !closed && senders == 0 && !channel.ready()) {
      channel.close();
      closed = true;
    }
  }

  // Requires no lock. Asio's channel (Boost 1.81) leaves a buffered channel unable to buffer once
  // its last waiting receiver is cancelled (its send state becomes "block"): TrySend then fails
  // and Send waits for a receiver, until the next receiver waits. With nothing buffered, no
  // sender in flight and no one else waiting there is nothing to lose, so a reset puts the state
  // back; a receiver that begins to wait meanwhile is woken by it and looks again.
  void RepairAfterCancelledReceive() {
    std::lock_guard lock(mu);
    if (capacity > 0 && !closing && senders == 0 && waiting.load() == 0 && !channel.ready()) channel.reset();
  }

  const size_t capacity;
  mutable std::mutex mu;
  bool closing = false;  // Close was called
  bool closed = false;   // the asio channel is closed
  size_t senders = 0;    // Send calls past their check of `closing`
  std::atomic<size_t> waiting{0};  // operations between the start and the end of their wait
  std::vector<SenderInFlight> in_flight;  // those senders
  RawChannel channel;
};

ChanCore::ChanCore(size_t capacity) : state_(std::make_unique<State>(capacity)) {}
ChanCore::~ChanCore() = default;

size_t ChanCore::Capacity() const { return state_->capacity; }

bool ChanCore::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closing;
}

size_t ChanCore::Waiting() const { return state_->waiting.load(); }

bool ChanCore::TrySend(Event event) {
  std::lock_guard lock(state_->mu);
  if (state_->closing) return false;
  return state_->channel.try_send(boost::system::error_code(), std::move(event));
}

asio::awaitable<Status> ChanCore::Send(Context ctx, Event event) {
  State& s = *state_;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::cancellation_signal> signal;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) co_return ErrChanClosed;
    if (s.channel.try_send(boost::system::error_code(), event)) co_return Ok();
    ++s.senders;
    // A Close from another thread may land before the wait below has begun, when cancelling the
    // channel's waiters would miss this one: it posts to this signal instead.
    signal = std::make_shared<asio::cancellation_signal>();
    s.in_flight.push_back({executor, signal});
  }
  auto in_flight_done = [&s, &signal] {
    std::lock_guard lock(s.mu);
    --s.senders;
    std::erase_if(s.in_flight, [&signal](const SenderInFlight& f) { return f.signal == signal; });
    s.CloseIfDrained();
  };
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (Cancelled(cs)) {
    in_flight_done();
    co_return ErrCanceled;
  }
  if (Error err = ctx.Err()) {
    in_flight_done();
    co_return err;
  }
  boost::system::error_code ec;
  {
    OperationCanceller canceller(ctx, executor, cs.slot(), signal);
    WaitCount counted(s.waiting);
    std::tuple<boost::system::error_code> result = co_await s.channel.async_send(
        boost::system::error_code(), std::move(event),
        asio::bind_cancellation_slot(canceller.Slot(), asio::as_tuple(asio::use_awaitable)));
    canceller.Finish();
    ec = std::get<0>(result);
  }
  in_flight_done();
  if (!ec) co_return Ok();
  {
    std::lock_guard lock(s.mu);
    if (s.closing) co_return ErrChanClosed;
  }
  if (Error err = ctx.Err()) co_return err;
  if (ec == asio::experimental::error::channel_closed) co_return ErrChanClosed;
  co_return ErrCanceled;
}

std::optional<Event> ChanCore::TryReceive() {
  std::optional<Event> out;
  state_->channel.try_receive([&out](boost::system::error_code ec, Event event) {
    if (!ec) out = std::move(event);
  });
  if (out) {
    std::lock_guard lock(state_->mu);
    state_->CloseIfDrained();
  }
  return out;
}

asio::awaitable<Result<Event>> ChanCore::Receive(Context ctx) {
  State& s = *state_;
  for (;;) {
    if (std::optional<Event> ready = TryReceive()) co_return std::move(*ready);
    {
      std::lock_guard lock(s.mu);
      if (s.closing && !s.channel.ready()) co_return ErrChanClosed;
    }
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return ErrCanceled;
    if (Error err = ctx.Err()) co_return err;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::tuple<boost::system::error_code, Event> result;
    {
      OperationCanceller canceller(ctx, executor, cs.slot());
      WaitCount counted(s.waiting);
      result = co_await s.channel.async_receive(
          asio::bind_cancellation_slot(canceller.Slot(), asio::as_tuple(asio::use_awaitable)));
      canceller.Finish();
    }
    auto& [ec, event] = result;
    if (!ec) {
      std::lock_guard lock(s.mu);
      s.CloseIfDrained();
      co_return std::move(event);
    }
    if (ec != asio::experimental::error::channel_closed) s.RepairAfterCancelledReceive();
    if (ec == asio::experimental::error::channel_closed) co_return ErrChanClosed;
    if (Error err = ctx.Err()) co_return err;
    if (Cancelled(cs)) co_return ErrCanceled;
    // Cancelled by Close clearing out waiting senders at the moment this receive began: look again.
  }
}

void ChanCore::Close() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closing) return;
  s.closing = true;
  // Waiting operations are all senders or all receivers. Receivers wait only while nothing can be
  // received, so when something can, any waiting operations are senders: fail them.
  if (s.senders > 0 && s.channel.ready()) s.channel.cancel();
  // Senders that have not begun to wait yet, and those that wait: each ends when its post arrives.
  for (const SenderInFlight& sender : s.in_flight) {
    asio::post(sender.executor, [signal = sender.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  s.CloseIfDrained();
}

}  // namespace brinmor::pubsub::detail
