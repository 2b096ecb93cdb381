#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace brinmor::testing {

namespace asio = boost::asio;

// How long RunCoroutine lets a coroutine run unless told otherwise.
inline constexpr Duration kRunLimit = 20 * Second;

// A context that ends after limit: the bound of a test's waits, so that a fault fails the test
// instead of hanging it.
inline Context Bounded(Duration limit = 10 * Second) { return WithTimeout(Background(), limit).first; }

// The limit of the RunCoroutine in progress on this thread; zero outside one.
Duration CurrentRunLimit();

// Runs a coroutine to its end on a fresh io_context (one thread). When it has not ended after
// `limit`, the test fails instead of hanging, and the io_context is torn down.
// Exceptions thrown by the coroutine are rethrown here.
bool RunErased(asio::awaitable<void> task, Duration limit);

template <class T>
asio::awaitable<void> StoreResult(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T RunCoroutine(asio::awaitable<T> task, Duration limit = kRunLimit) {
  if constexpr (std::is_void_v<T>) {
    RunErased(std::move(task), limit);
  } else {
    std::optional<T> out;
    if (!RunErased(StoreResult(std::move(task), &out), limit) || !out) {
      if constexpr (std::is_default_constructible_v<T>) return T{};
      else std::abort();
    }
    return std::move(*out);
  }
}

}  // namespace brinmor::testing
