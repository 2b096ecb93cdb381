#pragma once

// The server's long-lived services: started in registration order (rolled back on a failure),
// stopped in reverse, asked for readiness and liveness, and watched for a fatal failure. The
// draining flag makes readiness fail while the server is about to stop.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/log/logger.h"

namespace brinmor::server::tunnels {

namespace asio = boost::asio;

inline constexpr Sentinel ErrShuttingDown{"shutting down"};

class Service {
 public:
  virtual ~Service() = default;
  // No error when ready, else why not.
  virtual asio::awaitable<Status> Health(Context ctx) = 0;
  virtual std::string Name() const = 0;
  // Returns once the service runs; long-running work goes on in the service's own tasks.
  virtual asio::awaitable<Status> Start(Context ctx) = 0;
  // The context's deadline is the stop budget.
  virtual asio::awaitable<Status> Stop(Context ctx) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// A fatal failure, delivered once: the first Report is kept and later ones are dropped. An
// empty error stands for a failure without a cause. Safe to use from any thread.
class FailureSignal {
 public:
  using Callback = std::function<void(const Error&)>;

  void Report(Error err);
  // The kept failure, once there is one.
  std::optional<Error> Failure() const;
  // Calls the callback with the failure once there is one (at once when there already is);
  // callbacks run on the reporting thread, outside the lock.
  void OnFailure(Callback callback);
  // Ends once there is a failure (read it with Failure), or fails with the context's error when
  // the context ends first.
  asio::awaitable<Status> Wait(Context ctx) const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> failure_;
  std::vector<Callback> callbacks_;
  Event reported_;
};

// A service that may fail after it has started.
class Failer {
 public:
  virtual ~Failer() = default;
  virtual std::shared_ptr<FailureSignal> Failed() = 0;
};

// A service that answers the liveness route.
class Liveness {
 public:
  virtual ~Liveness() = default;
  virtual asio::awaitable<Status> Live(Context ctx) = 0;
};

class Manager {
 public:
  explicit Manager(platform::log::Logger logger);

  Status Register(ServicePtr service);
  // The first start failure, after the services started before it were stopped again.
  asio::awaitable<Status> StartAll(Context ctx);
  // Every service is asked to stop, last registered first; the failures come back joined.
  asio::awaitable<Status> StopAll(Context ctx);
  void SetDraining();
  // What is not ready, by name; "server" holds ErrShuttingDown once draining.
  asio::awaitable<std::map<std::string, Error>> HealthCheck(Context ctx);
  asio::awaitable<Status> LiveCheck(Context ctx);
  // Yields the first failure any service reports until the context ends; later ones are
  // dropped.
  std::shared_ptr<FailureSignal> Failures(Context ctx);
  // Polls readiness every 100 ms until every service is ready or the time-out passes.
  asio::awaitable<Status> WaitReady(Context ctx, Duration timeout);
  std::vector<std::string> Names() const;

 private:
  std::vector<ServicePtr> Snapshot() const;

  platform::log::Logger logger_;
  mutable std::shared_mutex mu_;
  std::vector<ServicePtr> services_;
  std::atomic<bool> draining_{false};
};

std::unique_ptr<Manager> NewServiceManager(platform::log::Logger logger);

}  // namespace brinmor::server::tunnels
