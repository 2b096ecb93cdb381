#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "clients/eventbroker/config.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::clients::eventbroker {

namespace asio = boost::asio;

using Operation = std::function<asio::awaitable<Status>()>;
// Waits for the duration, failing with the context's error when it ends first.
using SleepFunc = std::function<asio::awaitable<Status>(Context, Duration)>;

// Runs op up to 1 + RetryAttempts times, waiting min(MaxRetryBackoff, 2^(n-1) x RetryBackoff)
// before attempt n, with no randomisation. The first attempt runs even when ctx has ended; a
// wait cut short by ctx returns ctx's error at once. Logs at debug level on the process logger.
asio::awaitable<Status> RetryWithBackoff(Context ctx, Config config, Operation op);
// The same with another way of waiting and another logger.
asio::awaitable<Status> RetryWithBackoff(Context ctx, Config config, Operation op, SleepFunc sleep,
                                         platform::log::Logger logger);

// The wait before attempt n (n >= 1).
Duration Backoff(const Config& config, int64_t attempt);

}  // namespace brinmor::clients::eventbroker
