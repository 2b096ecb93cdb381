#pragma once

#include <array>
#include <atomic>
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

// A value that goes up and down. Updates are lock-free.
class Gauge final : public Collector {
 public:
  explicit Gauge(Opts opts);

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  friend class GaugeVec;
  Gauge() = default;

  Desc desc_;
  std::atomic<double> value_{0};
};

// Gauges by label values.
class GaugeVec final : public Collector {
 public:
  GaugeVec(Opts opts, std::vector<std::string> label_names);

  // The gauge of these label values, in the order of the label names; made on first use.
  template <class... V>
  Gauge& WithLabelValues(const V&... values) {
    const std::array<std::string_view, sizeof...(V)> list{std::string_view(values)...};
    return With(list);
  }
  Gauge& With(std::span<const std::string_view> values);
  Result<Gauge*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
  internal::Children<Gauge> children_;
};

// A gauge whose value a function gives when it is collected.
class GaugeFunc final : public Collector {
 public:
  GaugeFunc(Opts opts, std::function<double()> value);
  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
  std::function<double()> value_;
};

std::shared_ptr<Gauge> NewGauge(Opts opts);
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<GaugeFunc> NewGaugeFunc(Opts opts, std::function<double()> value);

}  // namespace brinmor::platform::prometheus
