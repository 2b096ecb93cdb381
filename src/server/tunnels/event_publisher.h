#pragma once

// Publishing the server's tunnel events: the interface the tunnel hosts and route managers post
// through, a fan-out over several publishers and a decorator that counts every attempt.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/service/service.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/prometheus/collector.h"
#include "platform/prometheus/counter.h"
#include "platform/prometheus/registry.h"
#include "tunnel/model/type.h"

namespace brinmor::clients::eventbroker::publisher {
class Client;
}  // namespace brinmor::clients::eventbroker::publisher

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

// A publisher with no sink configured returns it; callers treat it as no failure.
inline constexpr Sentinel ErrSkippedPostEvent{"skipped post event"};

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // Posts one event whose data is `payload`. Called concurrently from many threads.
  virtual asio::awaitable<Status> PostSimpleEvent(Context ctx, tunnel::model::Type type,
                                                  nlohmann::ordered_json payload) = 0;
};

using EventPublisherPtr = std::shared_ptr<EventPublisher>;

// Posts every event to each of its publishers in order, whatever the earlier ones answered.
class MultiEventPublisher final : public EventPublisher {
 public:
  explicit MultiEventPublisher(std::vector<EventPublisherPtr> publishers);
  // The failures other than ErrSkippedPostEvent, each as "publisher[i]: ...", joined.
  asio::awaitable<Status> PostSimpleEvent(Context ctx, tunnel::model::Type type,
                                          nlohmann::ordered_json payload) override;

 private:
  const std::vector<EventPublisherPtr> publishers_;
};

std::unique_ptr<MultiEventPublisher> NewMultiEventPublisher(std::vector<EventPublisherPtr> publishers);

class InstrumentedPublisher;

// brinmor_event_publish_total by sink and result.
class EventMetrics {
 public:
  // A publisher that counts each post of `next` under the label `sink`.
  std::unique_ptr<InstrumentedPublisher> Instrument(std::string sink, EventPublisherPtr next) const;

 private:
  friend Result<EventMetrics> NewEventMetrics(platform::prometheus::Registerer& registerer);
  explicit EventMetrics(std::shared_ptr<platform::prometheus::CounterVec> publishes)
      : publishes_(std::move(publishes)) {}

  std::shared_ptr<platform::prometheus::CounterVec> publishes_;
};

// Registers the counter vector; when the registry already holds one of the same shape, that one
// is used, so two instances on one registry count into the same series.
Result<EventMetrics> NewEventMetrics(platform::prometheus::Registerer& registerer);

// Counts each post of the wrapped publisher as "published", "skipped" (ErrSkippedPostEvent) or
// "failed", and returns its result unchanged.
class InstrumentedPublisher final : public EventPublisher {
 public:
  InstrumentedPublisher(std::string sink, EventPublisherPtr next,
                        std::shared_ptr<platform::prometheus::CounterVec> publishes);
  asio::awaitable<Status> PostSimpleEvent(Context ctx, tunnel::model::Type type,
                                          nlohmann::ordered_json payload) override;

 private:
  const std::string sink_;
  const EventPublisherPtr next_;
  const std::shared_ptr<platform::prometheus::CounterVec> publishes_;
};

inline constexpr char kDefaultEventSource[] = "brinmor";
inline constexpr char kDefaultLifecycleTopic[] = "brinmor.tunnel.lifecycle";
inline constexpr char kDefaultUpdatesTopic[] = "brinmor.tunnel.updates";

// Hands every event to the event broker's buffering client: "TunnelUpdates" to the updates
// topic, everything else to the lifecycle topic. Posting never waits for the broker; delivery
// failures show in the client's counters and health, not in PostSimpleEvent.
class EventBrokerPublisher final : public EventPublisher {
 public:
  EventBrokerPublisher(std::shared_ptr<clients::eventbroker::publisher::Client> client, std::string source,
                       std::string lifecycle_topic, std::string updates_topic);
  ~EventBrokerPublisher() override;

  // Fails only once the publisher is closed.
  asio::awaitable<Status> PostSimpleEvent(Context ctx, tunnel::model::Type type,
                                          nlohmann::ordered_json payload) override;
  // Flushes what is buffered within ctx and stops the client.
  asio::awaitable<Status> Close(Context ctx);
  asio::awaitable<Status> Health(Context ctx);
  // brinmor_event_broker_buffered, _published_total, _publish_errors_total and _dropped_total,
  // read from the client at each scrape; the caller registers them.
  std::vector<platform::prometheus::CollectorPtr> Collectors() const;

 private:
  const std::shared_ptr<clients::eventbroker::publisher::Client> client_;
  const std::string source_;
  const std::string lifecycleTopic_;
  const std::string updatesTopic_;
};

// Empty source and topics take their defaults. The client runs its flush task on executor and
// talks through http_client.
Result<std::unique_ptr<EventBrokerPublisher>> NewEventBrokerPublisher(
    asio::any_io_executor executor, std::string url, std::string source, std::string lifecycle_topic,
    std::string updates_topic, std::shared_ptr<platform::http::Client> http_client);

// The publisher as the service "broker-publisher": starting does nothing, stopping closes it
// within 5 s (or the stop's own deadline when sooner), its health is the broker's readiness.
common::service::ServicePtr NewBrokerPublisherService(std::shared_ptr<EventBrokerPublisher> publisher);

}  // namespace brinmor::server::tunnels
