#pragma once

// The contract of both roles' long-lived services, and the two abilities a service may add: a
// failure while it runs, and an answer to the liveness route.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "common/service/failure_signal.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::common::service {

namespace asio = boost::asio;

class Service {
 public:
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fixed at construction: the manager keys, orders and budgets services by it.
  const std::string& Name() const { return name_; }
  // Returns once the service runs; long-running work goes on in the service's own tasks.
  virtual asio::awaitable<Status> Start(Context ctx) = 0;
  // The context's deadline is the stop budget.
  virtual asio::awaitable<Status> Stop(Context ctx) = 0;
  // No error when ready, else why not.
  virtual asio::awaitable<Status> Health(Context ctx) = 0;

 protected:
  explicit Service(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
};

using ServicePtr = std::shared_ptr<Service>;

// A service that may fail after it has started.
class Failer {
 public:
  virtual ~Failer() = default;
  // The same signal on every call; null for a service that turns out never to fail.
  virtual std::shared_ptr<FailureSignal> Failed() = 0;
};

// A service that answers the liveness route.
class Liveness {
 public:
  virtual ~Liveness() = default;
  virtual asio::awaitable<Status> Live(Context ctx) = 0;
};

}  // namespace brinmor::common::service
