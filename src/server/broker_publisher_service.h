#pragma once

// The event broker's publisher as one of the server's services, so that the service manager
// flushes what it buffers at the stop and reports the broker's readiness.

#include <memory>

#include "common/service/service.h"
#include "server/events/event_publisher.h"

namespace brinmor::server {

// The service "broker-publisher": starting does nothing, stopping closes the publisher within
// 5 s (or the stop's own deadline when sooner), its health is the broker's readiness.
common::service::ServicePtr NewBrokerPublisherService(std::shared_ptr<server::events::EventBrokerPublisher> publisher);

}  // namespace brinmor::server
