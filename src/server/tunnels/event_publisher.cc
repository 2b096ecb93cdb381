/*
 * Delivers tunnel events to one or more sinks. MultiEventPublisher hands an event to its
 * publishers in turn, InstrumentedPublisher wraps one publisher and counts its outcomes, and
 * EventBrokerPublisher turns type and payload into a broker event and picks the topic.
 * ErrSkippedPostEvent is a third outcome beside success and failure: it is counted as skipped, and
 * MultiEventPublisher does not report it. BrokerPublisherService ties the broker publisher to the
 * service lifecycle and closes its client on Stop.
 */
#include "server/tunnels/event_publisher.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "clients/eventbroker/event.h"
#include "clients/eventbroker/publisher_client.h"
#include "platform/base/format.h"
#include "platform/prometheus/gauge.h"

namespace brinmor::server::tunnels {

namespace prometheus = platform::prometheus;

namespace {

Result<std::shared_ptr<prometheus::CounterVec>> RegisterCounterVec(prometheus::Registerer& registerer,
                                                                   std::shared_ptr<prometheus::CounterVec> vec) {
  return prometheus::RegisterOrExisting(registerer, std::move(vec));
}

}  // namespace

MultiEventPublisher::MultiEventPublisher(std::vector<EventPublisherPtr> publishers)
    : publishers_(std::move(publishers)) {}

// A failing publisher does not keep the event from the others: each gets its own copy, and the
// errors are gathered for the end. The calls are awaited one after another, so a slow publisher
// delays those behind it.
asio::awaitable<Status> MultiEventPublisher::PostSimpleEvent(Context ctx, tunnel::model::Type type,
                                                             nlohmann::ordered_json payload) {
  std::vector<Error> errors;
  for (size_t i = 0; i < publishers_.size(); ++i) {
    Status st = co_await publishers_[i]->PostSimpleEvent(ctx, type, payload);
    // A skip counts as success here, so the result is success even when every publisher skips.
    if (st || st.error().Is(ErrSkippedPostEvent)) continue;
    // The index counts from 0: when only the second publisher fails, the error carries
    // "publisher[1]: ".
    errors.push_back(Errorf("publisher[%d]: %w", i, st.error()));
  }
  // With no failures, or with no publishers, joined is empty and the call succeeds.
  Error joined = Join(std::move(errors));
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
  auto registered = RegisterCounterVec(registerer, std::move(vec));
  if (!registered) return std::unexpected(Errorf("failed to register event metrics: %w", registered.error()));
  // Keeps the vector that registration handed back and not the one made above, as the two need not
  // be the same.
  return EventMetrics(std::move(*registered));
}

// Publishers made from one EventMetrics share its vector; the sink label is what keeps their
// counts apart.
std::unique_ptr<InstrumentedPublisher> EventMetrics::Instrument(std::string sink, EventPublisherPtr next) const {
  return std::make_unique<InstrumentedPublisher>(std::move(sink), std::move(next), publishes_);
}

InstrumentedPublisher::InstrumentedPublisher(std::string sink, EventPublisherPtr next,
                                             std::shared_ptr<prometheus::CounterVec> publishes)
    : sink_(std::move(sink)), next_(std::move(next)), publishes_(std::move(publishes)) {}

asio::awaitable<Status> InstrumentedPublisher::PostSimpleEvent(Context ctx, tunnel::model::Type type,
                                                               nlohmann::ordered_json payload) {
  Status st = co_await next_->PostSimpleEvent(std::move(ctx), std::move(type), std::move(payload));
  const char* result = "published";
  // The status is false for a skip as well as for a failure, so the error has to be looked at to
  // tell them apart.
  if (!st) result = st.error().Is(ErrSkippedPostEvent) ? "skipped" : "failed";
  // Counted once per call, after the wrapped publisher has answered. The values must follow the
  // order in which the labels were declared, sink and then result. The status is returned
  // unchanged, so a caller can still recognise a skip.
  publishes_->WithLabelValues(sink_, result).Inc();
  co_return st;
}

namespace publisher = clients::eventbroker::publisher;

EventBrokerPublisher::EventBrokerPublisher(std::shared_ptr<publisher::Client> client, std::string source,
                                           std::string lifecycle_topic, std::string updates_topic)
    : client_(std::move(client)),
      source_(std::move(source)),
      lifecycleTopic_(std::move(lifecycle_topic)),
      updatesTopic_(std::move(updates_topic)) {}

EventBrokerPublisher::~EventBrokerPublisher() = default;

Result<std::unique_ptr<EventBrokerPublisher>> NewEventBrokerPublisher(
    asio::any_io_executor executor, std::string url, std::string source, std::string lifecycle_topic,
    std::string updates_topic, std::shared_ptr<platform::http::Client> http_client) {
  publisher::Config config = publisher::DefaultConfig();
  config.Broker.BrokerURL = std::move(url);
  config.Broker.HTTPClient = std::move(http_client);
  config.NonBlocking = true;
  auto client = publisher::NewClient(std::move(executor), std::move(config));
  if (!client) return Errorf("failed to create eventbroker publisher: %w", client.error());
  // Empty strings stand for "not set" and get the defaults. The constructor does not do this, so
  // code that calls it directly has to supply the source and both topics.
  if (source.empty()) source = kDefaultEventSource;
  if (lifecycle_topic.empty()) lifecycle_topic = kDefaultLifecycleTopic;
  if (updates_topic.empty()) updates_topic = kDefaultUpdatesTopic;
  // The client is owned through a shared_ptr because the callbacks made by Collectors hold on to
  // it too.
  return std::make_unique<EventBrokerPublisher>(std::shared_ptr<publisher::Client>(std::move(*client)),
                                                std::move(source), std::move(lifecycle_topic),
                                                std::move(updates_topic));
}

asio::awaitable<Status> EventBrokerPublisher::PostSimpleEvent(Context ctx, tunnel::model::Type type,
                                                              nlohmann::ordered_json payload) {
  clients::eventbroker::Event event;
  // ID and time are made anew for each call, so a caller that posts the same payload again sends a
  // separate event.
  event.ID = clients::eventbroker::GenerateEventID();
  event.Source = source_;
  event.Time = std::chrono::system_clock::now();
  event.Data = std::move(payload);
  // The topic must be chosen before the next line moves type away. Only kTunnelUpdates goes to the
  // updates topic; other types go to the lifecycle topic. The reference points into this object,
  // so the publisher has to outlive the awaited call.
  const std::string& topic = type == tunnel::model::kTunnelUpdates ? updatesTopic_ : lifecycleTopic_;
  event.Type = std::move(type);
  Status st = co_await client_->Publish(std::move(ctx), topic, std::move(event));
  co_return st;
}

asio::awaitable<Status> EventBrokerPublisher::Close(Context ctx) {
  Status st = co_await client_->Close(std::move(ctx));
  co_return st;
}

asio::awaitable<Status> EventBrokerPublisher::Health(Context ctx) {
  Status st = co_await client_->Health(std::move(ctx));
  co_return st;
}

// The callbacks capture the client and not this, so they can still be called after the publisher
// is destroyed. Each one calls GetMetrics for itself when its value is collected, so the four
// values of one collection may come from slightly different moments.
std::vector<prometheus::CollectorPtr> EventBrokerPublisher::Collectors() const {
  std::shared_ptr<publisher::Client> client = client_;
  return {
      prometheus::NewGaugeFunc({"brinmor_event_broker_buffered", "Events waiting in the eventbroker client's buffer."},
                               [client] { return static_cast<double>(client->GetMetrics().Buffered); }),
      prometheus::NewCounterFunc(
          {"brinmor_event_broker_published_total", "Events the eventbroker client has delivered."},
          [client] { return static_cast<double>(client->GetMetrics().Published); }),
      prometheus::NewCounterFunc(
          {"brinmor_event_broker_publish_errors_total", "Publish attempts the eventbroker client failed."},
          [client] { return static_cast<double>(client->GetMetrics().PublishErrors); }),
      prometheus::NewCounterFunc({"brinmor_event_broker_dropped_total",
                                  "Events the eventbroker client gave up on: evicted from a full buffer, or unable to "
                                  "be put back after a failed flush."},
                                 [client] { return static_cast<double>(client->GetMetrics().Dropped); }),
  };
}

namespace {

// The time Stop gives the client to close. It is passed on as a context timeout, so it limits
// Close only as far as Close heeds its context.
constexpr Duration kBrokerPublisherStopBudget = 5 * Second;

// Start has nothing to do, because the publisher is complete once constructed; Stop and Health are
// passed on to it.
class BrokerPublisherService final : public common::service::Service {
 public:
  explicit BrokerPublisherService(std::shared_ptr<EventBrokerPublisher> publisher)
      : Service("broker-publisher"), publisher_(std::move(publisher)) {}
  asio::awaitable<Status> Start(Context) override { co_return Ok(); }
  asio::awaitable<Status> Stop(Context ctx) override {
    auto [bounded, cancel] = WithTimeout(std::move(ctx), kBrokerPublisherStopBudget);
    Status st = co_await publisher_->Close(bounded);
    // Called only after Close has returned, as cancelling sooner would end the context that Close
    // is working under. It releases the timeout without waiting for it to run out.
    cancel();
    co_return st;
  }
  asio::awaitable<Status> Health(Context ctx) override {
    Status st = co_await publisher_->Health(std::move(ctx));
    co_return st;
  }

 private:
  // Shared ownership keeps the publisher alive for Stop and Health even if other holders have let
  // go.
  const std::shared_ptr<EventBrokerPublisher> publisher_;
};

}  // namespace

// The publisher must not be null: Stop and Health dereference it without a check.
common::service::ServicePtr NewBrokerPublisherService(std::shared_ptr<EventBrokerPublisher> publisher) {
  return std::make_shared<BrokerPublisherService>(std::move(publisher));
}

}  // namespace brinmor::server::tunnels
