#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/prometheus/collector.h"
#include "platform/prometheus/metric.h"
#include "platform/prometheus/vec.h"

namespace brinmor::platform::prometheus {

// A value that only goes up. Updates are lock-free.
class Counter final : public Collector {
 public:
  explicit Counter(Opts opts);

  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // v must not be negative.
  void Add(double v);
  double Value() const;

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  friend class CounterVec;
  Counter() = default;

  Desc desc_;
  // Whole increments apart from fractions, so that Inc stays one integer add.
  std::atomic<uint64_t> ints_{0};
  std::atomic<double> fractions_{0};
};

// Counters by label values.
class CounterVec final : public Collector {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names);

  // The counter of these label values, in the order of the label names; made on first use.
  // The number of values must match the label names.
  template <class... V>
  Counter& WithLabelValues(const V&... values) {
    const std::array<std::string_view, sizeof...(V)> list{std::string_view(values)...};
    return With(list);
  }
  Counter& With(std::span<const std::string_view> values);
  // The same, failing instead when the number of values is wrong.
  Result<Counter*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
  internal::Children<Counter> children_;
};

// A counter whose value a function gives when it is collected.
class CounterFunc final : public Collector {
 public:
  CounterFunc(Opts opts, std::function<double()> value);
  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
  std::function<double()> value_;
};

std::shared_ptr<Counter> NewCounter(Opts opts);
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<CounterFunc> NewCounterFunc(Opts opts, std::function<double()> value);

}  // namespace brinmor::platform::prometheus
