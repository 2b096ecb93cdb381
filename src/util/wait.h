#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"
#include "platform/base/result.h"

namespace brinmor::util {

namespace asio = boost::asio;

namespace internal {
// Evaluates condition at once and then after each interval, up to `tries` evaluations in all
// (at least one), until it answers true. No wait follows the last evaluation.
asio::awaitable<Status> waitUntil(Context ctx, Duration interval, unsigned tries,
                                  std::function<Result<bool>()> condition);
}  // namespace internal

// Polls fetch until it gives a non-null handle (a pointer, shared_ptr or optional) without an
// error, and returns that handle. A fetch error only counts as "not yet"; the caller sees
// "failed to get result: %w" around the loop's error. Run it on the caller's strand.
template <class P>
  requires std::is_constructible_v<bool, const P&>
asio::awaitable<Result<P>> WaitForReturn(Context ctx, Duration interval, unsigned tries,
                                         std::function<Result<P>()> fetch) {
  std::optional<P> kept;
  std::function<Result<bool>()> condition = [&kept, &fetch]() -> Result<bool> {
    Result<P> r = fetch();
    if (!r.has_value()) return false;
    kept.emplace(std::move(*r));
    return static_cast<bool>(*kept);
  };
  Status waited = co_await internal::waitUntil(std::move(ctx), interval, tries, std::move(condition));
  if (!waited.has_value()) co_return Errorf("failed to get result: %w", waited.error());
  co_return std::move(*kept);
}

}  // namespace brinmor::util
