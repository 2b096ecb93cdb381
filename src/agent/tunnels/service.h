#pragma once
// The contract of the agent's long-lived services (operations, management, acme-dns, exec, plugin,
// tunnel), held by kind in the agent's service registry.
#include <boost/asio/awaitable.hpp>

#include "common/pubsub/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::agent::tunnels {

namespace asio = boost::asio;

class Service {
 public:
  virtual ~Service() = default;
  // Returns once the service runs; long work goes on in the service's own tasks.
  virtual asio::awaitable<Status> Start(Context ctx) = 0;
  // Releases everything within the context's deadline.
  virtual asio::awaitable<Status> Stop(Context ctx) = 0;
};

// Optional: a service that reports its health. No error means healthy.
class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual asio::awaitable<Status> Health(Context ctx) = 0;
};

// Optional: a service that can stop working on its own while it runs; it delivers that error on
// the channel it hands out.
class Failer {
 public:
  virtual ~Failer() = default;
  virtual common::pubsub::Chan<Error> Failed() = 0;
};

}  // namespace brinmor::agent::tunnels
