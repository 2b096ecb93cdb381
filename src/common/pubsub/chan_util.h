#pragma once

// Channel utilities. Each starts one task in the caller's group; the tasks end when their inputs
// are closed (or the group is stopped), and then close their outputs. Values that do not fit into
// an output are dropped: silently, or counted by ApplyChanWithMetrics.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/pubsub/chan.h"
#include "common/pubsub/event.h"
#include "platform/base/check.h"
#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::common::pubsub {

struct DropMetrics {
  std::atomic<uint64_t> DroppedCount{0};  // results of the apply function that the full output refused
  std::atomic<uint64_t> FilteredCount{0};  // events whose apply function failed, so nothing was sent

  void IncrementDropped() { DroppedCount.fetch_add(1, std::memory_order_relaxed); }
  void IncrementFiltered() { FilteredCount.fetch_add(1, std::memory_order_relaxed); }
};

namespace detail {

using Keep = std::function<bool(const Event&)>;
using ApplyFunc = std::function<Result<Event>(const Event&)>;

void SpawnMerge(TaskGroup& tasks, std::vector<std::shared_ptr<ChanCore>> inputs, std::shared_ptr<ChanCore> output,
                Keep keep);
void SpawnFilter(TaskGroup& tasks, std::shared_ptr<ChanCore> input, std::shared_ptr<ChanCore> output, Keep keep);
void SpawnApply(TaskGroup& tasks, std::shared_ptr<ChanCore> input, std::shared_ptr<ChanCore> output, ApplyFunc fn,
                std::shared_ptr<DropMetrics> metrics);

// The value of an event whose dynamic type is exactly T (for T = Event: a non-empty event).
template <class T>
const T* ValueOf(const Event& event) {
  if constexpr (std::is_same_v<T, Event>) return event.Empty() ? nullptr : &event;
  else return event.As<T>();
}

}  // namespace detail

// One channel with the values of all inputs. Its capacity is the sum of the inputs' capacities
// (an unbuffered input counts 1); it closes when every input has closed, at once when there are
// none.
template <class T>
Chan<T> Merge(TaskGroup& tasks, const std::vector<Chan<T>>& inputs) {
  size_t capacity = 0;
  std::vector<std::shared_ptr<detail::ChanCore>> cores;
  for (const Chan<T>& input : inputs) {
    BRINMOR_CHECK(static_cast<bool>(input), "Merge of a channel handle that names no channel");
    capacity += std::max<size_t>(input.Capacity(), 1);
    cores.push_back(input.Core());
  }
  Chan<T> output = Chan<T>::Make(capacity);
  detail::SpawnMerge(tasks, std::move(cores), output.Core(),
                     [](const Event& event) { return detail::ValueOf<T>(event) != nullptr; });
  return output;
}

// The values of exact type T for which pred holds; the output has the input's capacity.
template <class T>
Chan<T> FilterChan(TaskGroup& tasks, const Chan<Event>& input, std::function<bool(const T&)> pred) {
  Chan<T> output = Chan<T>::Make(input.Capacity());
  detail::SpawnFilter(tasks, input.Core(), output.Core(), [pred = std::move(pred)](const Event& event) {
    const T* value = detail::ValueOf<T>(event);
    return value != nullptr && pred(*value);
  });
  return output;
}

// The values of exact type T.
template <class T>
Chan<T> CastChan(TaskGroup& tasks, const Chan<Event>& input) {
  return FilterChan<T>(tasks, input, [](const T&) { return true; });
}

// fn applied to every value: an error counts as filtered, a result that does not fit into the
// output (of the input's capacity) as dropped. A missing metrics is made fresh; the metrics in use
// are returned with the output.
template <class T, class R>
std::pair<Chan<R>, std::shared_ptr<DropMetrics>> ApplyChanWithMetrics(TaskGroup& tasks, const Chan<T>& input,
                                                                      std::function<Result<R>(const T&)> fn,
                                                                      std::shared_ptr<DropMetrics> metrics) {
  if (!metrics) metrics = std::make_shared<DropMetrics>();
  Chan<R> output = Chan<R>::Make(input.Capacity());
  detail::SpawnApply(
      tasks, input.Core(), output.Core(),
      [fn = std::move(fn)](const Event& event) -> Result<Event> {
        Result<R> result = fn(detail::Unwrap<T>(event));
        if (!result) return result.error();
        return detail::Wrap<R>(std::move(*result));
      },
      metrics);
  return {std::move(output), std::move(metrics)};
}

template <class T, class R>
std::pair<Chan<R>, std::shared_ptr<DropMetrics>> ApplyChan(TaskGroup& tasks, const Chan<T>& input,
                                                           std::function<Result<R>(const T&)> fn) {
  return ApplyChanWithMetrics<T, R>(tasks, input, std::move(fn), nullptr);
}

}  // namespace brinmor::common::pubsub
