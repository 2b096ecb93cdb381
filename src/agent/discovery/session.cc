/*
 * Attempts run strictly one after another: the context is checked before each, and a pause that
 * reports failure ends the loop at once.
 */
#include "agent/discovery/session.h"

#include "platform/base/task_group.h"

namespace brinmor::agent::discovery {

asio::awaitable<void> RunSessionWithRetry(Context ctx, Duration retry_interval, WatchFunc watch) {
  const Duration pause = retry_interval.IsZero() ? kDefaultRetryInterval : retry_interval;
  while (!ctx.Done()) {
    co_await watch(ctx);
    Status slept = co_await Sleep(ctx, pause);
    if (!slept) co_return;
  }
}

}  // namespace brinmor::agent::discovery
