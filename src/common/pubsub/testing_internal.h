#pragma once

// For this package's tests and those of the packages built on it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

#include "common/pubsub/chan.h"
#include "platform/base/context.h"

namespace brinmor::common::pubsub {

// Lets the other tasks of this thread run until `n` operations wait on the channel, so that a
// test acts on a waiting sender or receiver instead of one that has not begun; false when ctx
// ends first.
template <class T>
asio::awaitable<bool> UntilWaiting(Context ctx, Chan<T> ch, size_t n) {
  auto executor = co_await asio::this_coro::executor;
  while (ch.Waiting() < n) {
    if (ctx.Done()) co_return false;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return true;
}

}  // namespace brinmor::common::pubsub
