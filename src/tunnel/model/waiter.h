#pragma once

// Waiting for a search to find what it looks for: a waiter calls a fetch operation until the
// answer is acceptable or it gives up. How often and how long is the waiter's own.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::tunnel::model {

namespace asio = boost::asio;

template <class T>
class Waiter {
 public:
  using Fetch = std::function<asio::awaitable<Result<T>>()>;
  virtual ~Waiter() = default;
  // The answer the waiter accepts, or why it gave up.
  virtual asio::awaitable<Result<T>> WaitForResponse(Context ctx, Fetch fetch) = 0;
};

// Fetches once, then again after each PollTime, at most MaxPoll more times, until a fetch answers
// and WaitFunc (when set) accepts the answer. Giving up: "timeout waiting for response: %w" around
// the last fetch error, else the context's error; "timeout waiting for response" with neither.
template <class T>
class DefaultWaiter final : public Waiter<T> {
 public:
  Duration PollTime = Second;  // between fetches
  int MaxPoll = 0;             // fetches after the first; 0: the first alone
  std::function<bool(const T&)> WaitFunc;  // whether an answer will do; empty: any answer

  asio::awaitable<Result<T>> WaitForResponse(Context ctx, typename Waiter<T>::Fetch fetch) override {
    Error last;
    for (int attempt = 0;; ++attempt) {
      Result<T> got = co_await fetch();
      if (got.has_value()) {
        if (!WaitFunc || WaitFunc(*got)) co_return got;
        last = Error();
      } else {
        last = got.error();
      }
      if (attempt >= MaxPoll) break;
      Status slept = co_await Sleep(ctx, PollTime);
      if (!slept.has_value()) {
        if (!last) last = slept.error();
        break;
      }
    }
    if (!last && ctx.Err()) last = ctx.Err();
    if (last) co_return Errorf("timeout waiting for response: %w", last);
    co_return Error("timeout waiting for response");
  }
};

// A search for one answer, repeated as the waiter decides: the waiter's answer.
template <class T>
asio::awaitable<Result<T>> SearchOneWithWaiter(Context ctx, std::shared_ptr<Waiter<T>> waiter,
                                               typename Waiter<T>::Fetch fetch) {
  Result<T> got = co_await waiter->WaitForResponse(ctx, std::move(fetch));
  co_return got;
}

}  // namespace brinmor::tunnel::model
