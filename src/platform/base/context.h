#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace brinmor {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A typed key of a context value, compared by identity:
//   inline constexpr ContextKey<Logger> kLoggerKey{"logger"};
template <class T>
struct ContextKey {
  const char* Name;  // for messages only: keys compare by address
};

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Carries cancellation, a deadline and request-scoped values. Cheap to copy; every copy sees the
// same cancellation. Every operation that may wait takes a Context first, by value: a reference parameter of a
// coroutine dangles once the awaitable is stored or spawned.
class Context {
 public:
  // The same as Background().
  Context();

  // "context canceled" or "context deadline exceeded" once done; no error before.
  Error Err() const;
  bool Done() const;
  std::optional<TimePoint> Deadline() const;
  // The time left until the deadline, if there is one (zero or less when it has passed).
  std::optional<Duration> Remaining() const;

  // A callback registration; the callback is removed when the registration is destroyed. A
  // callback already running on another thread is waited for, so what it uses may be freed
  // once Release returns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Release();

   private:
    friend class Context;
    std::weak_ptr<internal::CancelState> state_;
    uint64_t id_ = 0;
  };

  // Calls fn once when the context is done: at once, on this thread, when it already is; else
  // on the thread that cancels it (or the deadline thread). fn must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value stored under key by this context or an ancestor, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend Context WithValueErased(Context, const void*, std::shared_ptr<const void>);
  friend std::pair<Context, std::function<void()>> WithCancelState(Context, std::optional<TimePoint>);
  const void* FindValue(const void* key) const;
  std::shared_ptr<const internal::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(Context parent);
std::pair<Context, CancelFunc> WithDeadline(Context parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(Context parent, Duration timeout);

Context WithValueErased(Context parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(Context parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace brinmor
