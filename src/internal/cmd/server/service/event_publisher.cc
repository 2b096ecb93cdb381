/*
 * Delivers events to several publishers and counts each delivery by its result.
 * MultiEventPublisher posts to its publishers in turn and joins their failures, while
 * InstrumentedPublisher wraps a single one and returns its status unchanged. Both single out
 * ErrSkippedPostEvent: it means a sink had nothing to do, which is not a failure.
 */
#include "internal/cmd/server/service/event_publisher.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace brinmor::internal::cmd::server::service {

namespace prometheus = platform::prometheus;

namespace {

Result<std::shared_ptr<prometheus::CounterVec>> registerCounterVec(prometheus::Registerer& registerer,
                                                                   std::shared_ptr<prometheus::CounterVec> vec) {
  return prometheus::RegisterOrExisting(registerer, std::move(vec));
}

}  // namespace

MultiEventPublisher::MultiEventPublisher(std::vector<EventPublisherPtr> publishers)
    : publishers_(std::move(publishers)) {}

asio::awaitable<Status> MultiEventPublisher::PostSimpleEvent(Context ctx, sdk::event::Type type,
                                                             nlohmann::ordered_json payload) {
  std::vector<Error> errors;
  for (size_t i = 0; i < publishers_.size(); ++i) {
    // Context, type and payload are copied for each call because the next publisher needs them
    // too. One failure does not stop the loop.
    Status st = co_await publishers_[i]->PostSimpleEvent(ctx, type, payload);
    if (st || st.error().Is(ErrSkippedPostEvent)) continue;
    // The index names the failing sink: if the second of three fails, the text begins with
    // "publisher[1]".
    errors.push_back(Errorf("publisher[%d]: %w", i, st.error()));
  }
  Error joined = Join(std::move(errors));
  // With no errors collected, the joined error tests false and the post counts as a success, also
  // when every publisher skipped or the list is empty.
  if (joined) co_return std::unexpected(joined);
  co_return Status{};
}

std::unique_ptr<MultiEventPublisher> NewMultiEventPublisher(std::vector<EventPublisherPtr> publishers) {
  return std::make_unique<MultiEventPublisher>(std::move(publishers));
}

Result<EventMetrics> NewEventMetrics(prometheus::Registerer& registerer) {
  auto vec = prometheus::NewCounterVec(
      {"brinmor_event_publish_total",
       "Delivery attempts to each sink by result: published, failed, or skipped when the sink is not configured."},
      {"sink", "result"});
  auto registered = registerCounterVec(registerer, std::move(vec));
  if (!registered) return std::unexpected(Errorf("failed to register event metrics: %w", registered.error()));
  return EventMetrics(std::move(*registered));
}

std::unique_ptr<InstrumentedPublisher> EventMetrics::Instrument(std::string sink, EventPublisherPtr next) const {
  // The wrappers share one counter; the sink label keeps their counts apart.
  return std::make_unique<InstrumentedPublisher>(std::move(sink), std::move(next), publishes_);
}

InstrumentedPublisher::InstrumentedPublisher(std::string sink, EventPublisherPtr next,
                                             std::shared_ptr<prometheus::CounterVec> publishes)
    : sink_(std::move(sink)), next_(std::move(next)), publishes_(std::move(publishes)) {}

asio::awaitable<Status> InstrumentedPublisher::PostSimpleEvent(Context ctx, sdk::event::Type type,
                                                               nlohmann::ordered_json payload) {
  Status st = co_await next_->PostSimpleEvent(std::move(ctx), std::move(type), std::move(payload));
  const char* result = "published";
  // The result is chosen after the post has ended, so an attempt is counted once, as published,
  // skipped or failed.
  if (!st) result = st.error().Is(ErrSkippedPostEvent) ? "skipped" : "failed";
  publishes_->WithLabelValues(sink_, result).Inc();
  co_return st;
}

}  // namespace brinmor::internal::cmd::server::service
