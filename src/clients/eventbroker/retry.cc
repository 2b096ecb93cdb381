/*
 * Repeats an asynchronous operation until it succeeds, its attempts run out or a wait between
 * attempts fails. The short overload supplies the real sleep and the process logger; the long one
 * holds the loop and asks Backoff for each wait.
 */
#include "clients/eventbroker/retry.h"

#include <utility>

#include "platform/base/format.h"
#include "platform/base/task_group.h"

namespace brinmor::clients::eventbroker {

namespace {

asio::awaitable<Status> DefaultSleep(Context ctx, Duration d) { return Sleep(std::move(ctx), d); }

}  // namespace

Duration Backoff(const Config& config, int64_t attempt) {
  Duration d = config.RetryBackoff;
  // Doubling stops once the cap is reached, so a high attempt number can't keep growing the
  // duration. With a 100 ms base and a 1 s cap, attempt 4 waits 800 ms, and attempt 5 reaches 1600
  // ms and is cut to 1 s.
  for (int64_t i = 1; i < attempt && d < config.MaxRetryBackoff; ++i) d = d + d;
  return d < config.MaxRetryBackoff ? d : config.MaxRetryBackoff;
}

asio::awaitable<Status> RetryWithBackoff(Context ctx, Config config, Operation op) {
  return RetryWithBackoff(std::move(ctx), std::move(config), std::move(op), DefaultSleep,
                          platform::log::Default());
}

asio::awaitable<Status> RetryWithBackoff(Context ctx, Config config, Operation op, SleepFunc sleep,
                                         platform::log::Logger logger) {
  Error last;
  for (int64_t attempt = 0; attempt <= config.RetryAttempts; ++attempt) {
    if (attempt > 0) {
      Duration backoff = Backoff(config, attempt);
      logger.Debug().Int("attempt", attempt).Dur("backoff", backoff).Msg("Retrying after backoff");
      Status slept = co_await sleep(ctx, backoff);
      if (!slept) {
        // The context's own error takes precedence; the sleep's error is returned only when the
        // context hasn't ended.
        Error ended = ctx.Err();
        co_return ended ? ended : slept.error();
      }
    }
    Status st = co_await op();
    if (st) co_return Ok();
    last = st.error();
    logger.Debug().Err(last).Int("attempt", attempt).Int("max_attempts", config.RetryAttempts).Msg("Attempt failed");
  }
  co_return Errorf("all retry attempts failed, last error: %w", last);
}

}  // namespace brinmor::clients::eventbroker
