/*
 * Polls a condition with a sleep between evaluations until it is true, fails, runs out of tries or
 * the context ends. The overload for a plain function wraps it as a coroutine and hands it to the
 * other, which holds the loop.
 */
#include "common/util/wait.h"

#include "platform/base/task_group.h"

namespace brinmor::common::util::internal {

namespace {
asio::awaitable<Result<bool>> EvaluateNow(std::function<Result<bool>()>* condition) { co_return (*condition)(); }
}  // namespace

asio::awaitable<Status> WaitUntil(Context ctx, Duration interval, unsigned tries,
                                  std::function<Result<bool>()> condition) {
  // Capturing by reference works because this coroutine's frame holds condition until the awaited
  // loop has finished.
  std::function<asio::awaitable<Result<bool>>()> awaited = [&condition] { return EvaluateNow(&condition); };
  Status waited = co_await WaitUntil(std::move(ctx), interval, tries, std::move(awaited));
  co_return std::move(waited);
}

asio::awaitable<Status> WaitUntil(Context ctx, Duration interval, unsigned tries,
                                  std::function<asio::awaitable<Result<bool>>()> condition) {
  const unsigned attempts = tries == 0 ? 1 : tries;
  Result<bool> done = co_await condition();
  if (!done.has_value()) co_return Errorf("condition failed with error: %w", done.error());
  if (*done) co_return Ok();
  // Starts at 2 because the first evaluation ran above: 3 tries mean two sleeps.
  for (unsigned k = 2; k <= attempts; ++k) {
    // Sleep stops its timer on every way out, also when the context ends first.
    Status slept = co_await Sleep(ctx, interval);
    if (!slept.has_value()) {
      // The context's own error is preferred, so callers can tell a deadline from a cancellation.
      Error cause = ctx.Err() ? ctx.Err() : slept.error();
      co_return Errorf("waiting canceled: %w", cause);
    }
    done = co_await condition();
    if (!done.has_value()) co_return Errorf("condition failed with error on try %d: %w", k, done.error());
    if (*done) co_return Ok();
  }
  co_return Errorf("condition not met after %d tries", attempts);
}

}  // namespace brinmor::common::util::internal
