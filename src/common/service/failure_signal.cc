/*
 * Keeps the first reported error under a lock and hands it to waiters and to callbacks, whether
 * they registered before or after the report.
 */
#include "common/service/failure_signal.h"

namespace brinmor::common::service {

void FailureSignal::Report(Error err) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = std::move(err);
    callbacks.swap(callbacks_);
  }
  reported_.Set();
  // failure_ is written once and never changed, so it can be read here without the lock.
  for (auto& cb : callbacks) cb(*failure_);
}

std::optional<Error> FailureSignal::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void FailureSignal::OnFailure(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback(*failure_);
}

asio::awaitable<Status> FailureSignal::Wait(Context ctx) const { return reported_.Wait(std::move(ctx)); }

}  // namespace brinmor::common::service
