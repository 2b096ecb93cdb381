#pragma once

// The buffering publisher of the event broker: events wait in memory and leave in the
// background, one request per topic per flush, as CloudEvents over HTTP, with retries and a
// circuit breaker that spares a failing broker.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clients/eventbroker/event.h"
#include "clients/eventbroker/metrics.h"
#include "clients/eventbroker/publisher_config.h"
#include "clients/eventbroker/retry.h"
#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"
#include "platform/log/logger.h"

namespace brinmor::clients::eventbroker::publisher {

namespace asio = boost::asio;

// What the client takes from its surroundings; every member has a default.
struct Options {
  // Breaker times; the system clock when null.
  clients::eventbroker::WallClock Now;
  // Waits between retries; the real sleep when null.
  clients::eventbroker::SleepFunc Sleep;
  // The process logger when unset.
  std::optional<platform::log::Logger> Logger;
};

class Client {
 public:
  struct State;
  Client(asio::any_io_executor executor, std::shared_ptr<State> state);
  // Ends the flush task without a final flush (Close flushes).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An empty topic sends to the broker's plain events route. Non-blocking: buffers and returns
  // at once, whatever the breaker says. Blocking: buffers when there is room, else sends this
  // event now. Fails after Close. Safe from any thread.
  asio::awaitable<Status> Publish(Context ctx, std::string topic, clients::eventbroker::Event event);
  // Sends now, in requests of at most MaxBatchSize events, in order; stops at the first failure.
  asio::awaitable<Status> PublishBatch(Context ctx, std::string topic, std::vector<clients::eventbroker::Event> events);
  // Takes events from the channel until it is closed (success) or ctx ends, each for topic: into
  // the buffer when there is room, else sent now, and a failure to send ends it. Refused at once
  // when the client is closed or its breaker open.
  asio::awaitable<Status> PublishChan(Context ctx, std::string topic,
                                      common::pubsub::Chan<clients::eventbroker::Event> events);
  // The broker's readiness, unless the client is closed or its breaker open.
  asio::awaitable<Status> Health(Context ctx);
  // Stops the flush task, then flushes what is left within ctx: "failed to flush buffer during
  // close: %w" when some of it could not be delivered. A second call does nothing.
  asio::awaitable<Status> Close(Context ctx);
  clients::eventbroker::EventMetrics GetMetrics() const;

 private:
  std::shared_ptr<State> state_;
  TaskGroup tasks_;
};

// Checks the settings, resolves the HTTP client and starts the flush task on executor.
Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor executor, Config config);
Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor executor, Config config, Options options);

// The route events for `topic` are posted to: the broker URL's path without trailing "/", then
// "/events" and, for a topic, "/" and the topic escaped as one segment.
Result<std::string> PublishURL(const std::string& broker_url, const std::string& topic);

}  // namespace brinmor::clients::eventbroker::publisher
