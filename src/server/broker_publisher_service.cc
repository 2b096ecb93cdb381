/*
 * Adapts the event publisher to the service interface, so that its life ends with the server's
 * stop. Starting has nothing to do because the publisher is handed in ready made; stopping and
 * health are passed on to it, and their status is returned unchanged.
 */
#include "server/broker_publisher_service.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "platform/base/duration.h"

namespace brinmor::server {
namespace {

namespace asio = boost::asio;

constexpr Duration kBrokerPublisherStopBudget = 5 * Second;

class BrokerPublisherService final : public common::service::Service {
 public:
  explicit BrokerPublisherService(std::shared_ptr<server::events::EventBrokerPublisher> publisher)
      : Service("broker-publisher"), publisher_(std::move(publisher)) {}
  asio::awaitable<Status> Start(Context) override { co_return Ok(); }
  asio::awaitable<Status> Stop(Context ctx) override {
    // The close runs under the derived context, so a broker that does not answer cannot use up the
    // whole stop.
    auto [bounded, cancel] = WithTimeout(std::move(ctx), kBrokerPublisherStopBudget);
    Status st = co_await publisher_->Close(bounded);
    // The result is held in st so that the timeout is released before returning, whether the close
    // succeeded or failed.
    cancel();
    co_return st;
  }
  asio::awaitable<Status> Health(Context ctx) override {
    Status st = co_await publisher_->Health(std::move(ctx));
    co_return st;
  }

 private:
  // Shared ownership keeps the publisher alive as long as the service, even if the creator lets go
  // of it.
  const std::shared_ptr<server::events::EventBrokerPublisher> publisher_;
};

}  // namespace

common::service::ServicePtr NewBrokerPublisherService(std::shared_ptr<server::events::EventBrokerPublisher> publisher) {
  return std::make_shared<BrokerPublisherService>(std::move(publisher));
}

}  // namespace brinmor::server
