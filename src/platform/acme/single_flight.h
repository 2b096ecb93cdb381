#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/result.h"

namespace brinmor::platform::acme {

namespace asio = boost::asio;

// Concurrent calls with one key share one execution and its result: the first caller runs the
// work, later callers wait for it. A caller whose context ends stops waiting; the work goes on
// for the others. Safe across threads and event loops.
template <class T>
class SingleFlight {
 public:
  using Work = std::function<asio::awaitable<Result<T>>()>;

  asio::awaitable<Result<T>> Do(Context ctx, std::string key, Work work);

  // Calls under way, for tests.
  size_t InFlight() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  struct Call {
    Event Done;  // set once Result holds the work's outcome
    std::optional<brinmor::Result<T>> Result;  // empty while the work runs; read by every waiter after Done
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

template <class T>
asio::awaitable<Result<T>> SingleFlight<T>::Do(Context ctx, std::string key, Work work) {
  std::shared_ptr<Call> call;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = calls_[key];
    if (!slot) {
      slot = std::make_shared<Call>();
      leader = true;
    }
    call = slot;
  }
  if (!leader) {
    if (Status st = co_await call->Done.Wait(ctx); !st.has_value()) co_return st.error();
    co_return *call->Result;
  }
  Result<T> result = co_await work();
  {
    std::lock_guard lock(mu_);
    call->Result = result;
    calls_.erase(key);
  }
  call->Done.Set();
  co_return result;
}

}  // namespace brinmor::platform::acme
