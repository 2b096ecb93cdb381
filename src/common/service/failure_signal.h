#pragma once

// A fatal failure, delivered once.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/event.h"
#include "platform/base/result.h"

namespace brinmor::common::service {

namespace asio = boost::asio;

// The first Report is kept and later ones are dropped. An empty error stands for a failure
// without a cause. Safe to use from any thread.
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

}  // namespace brinmor::common::service
