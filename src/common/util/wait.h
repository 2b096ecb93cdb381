#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/base/result.h"

namespace brinmor::common::util {

namespace asio = boost::asio;

namespace internal {
// Evaluates condition at once and then after each interval, up to `tries` evaluations in all
// (at least one), until it answers true. No wait follows the last evaluation.
asio::awaitable<Status> WaitUntil(Context ctx, Duration interval, unsigned tries,
                                  std::function<asio::awaitable<Result<bool>>()> condition);
asio::awaitable<Status> WaitUntil(Context ctx, Duration interval, unsigned tries,
                                  std::function<Result<bool>()> condition);

template <class P>
asio::awaitable<Result<bool>> FetchInto(std::function<asio::awaitable<Result<P>>()>* fetch, std::optional<P>* kept) {
  Result<P> r = co_await (*fetch)();
  if (!r.has_value()) co_return false;
  kept->emplace(std::move(*r));
  co_return static_cast<bool>(**kept);
}

template <class P>
asio::awaitable<Result<P>> FetchNow(std::function<Result<P>()>* fetch) {
  co_return (*fetch)();
}
}  // namespace internal

// Polls fetch until it gives a non-null handle (a pointer, shared_ptr or optional) without an
// error, and returns that handle. A fetch error only counts as "not yet"; the caller sees
// "failed to get result: %w" around the loop's error. This form is for a fetch that has to wait,
// such as one that runs on the blocking pool.
template <class P>
  requires std::is_constructible_v<bool, const P&>
asio::awaitable<Result<P>> WaitForReturn(Context ctx, Duration interval, unsigned tries,
                                         std::function<asio::awaitable<Result<P>>()> fetch) {
  std::optional<P> kept;
  std::function<asio::awaitable<Result<bool>>()> condition = [&kept, &fetch] {
    return internal::FetchInto<P>(&fetch, &kept);
  };
  Status waited = co_await internal::WaitUntil(std::move(ctx), interval, tries, std::move(condition));
  if (!waited.has_value()) co_return Errorf("failed to get result: %w", waited.error());
  co_return std::move(*kept);
}

// The same for a fetch that answers at once. Run it on the caller's strand.
template <class P>
  requires std::is_constructible_v<bool, const P&>
asio::awaitable<Result<P>> WaitForReturn(Context ctx, Duration interval, unsigned tries,
                                         std::function<Result<P>()> fetch) {
  std::function<asio::awaitable<Result<P>>()> awaited = [&fetch] { return internal::FetchNow<P>(&fetch); };
  Result<P> got = co_await WaitForReturn<P>(std::move(ctx), interval, tries, std::move(awaited));
  co_return std::move(got);
}

}  // namespace brinmor::common::util
