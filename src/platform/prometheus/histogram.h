#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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

// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10: request latencies in seconds.
std::vector<double> DefBuckets();
// count bounds: start, start+width, ...
std::vector<double> LinearBuckets(double start, double width, int count);
// count bounds: start, start*factor, ...
std::vector<double> ExponentialBuckets(double start, double factor, int count);

struct HistogramOpts {
  std::string Name;  // the family name; the samples add _bucket, _sum and _count
  std::string Help;  // the HELP line's text; may be empty
  // Upper bounds, strictly increasing; a last +Inf may be given and is implied anyway.
  // Empty: DefBuckets().
  std::vector<double> Buckets;
};

// Counts observations into buckets and sums them. Observe is lock-free.
class Histogram final : public Collector {
 public:
  explicit Histogram(HistogramOpts opts);

  void Observe(double v);
  // The count, sum and cumulative buckets now. Observations that race with it may be in the
  // count and not yet in the sum.
  Metric Snapshot() const;

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  friend class HistogramVec;
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  Desc desc_;
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then the +Inf bucket
  std::atomic<double> sum_{0};
};

// Histograms by label values; every child has the same buckets.
class HistogramVec final : public Collector {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> label_names);

  template <class... V>
  Histogram& WithLabelValues(const V&... values) {
    const std::array<std::string_view, sizeof...(V)> list{std::string_view(values)...};
    return With(list);
  }
  Histogram& With(std::span<const std::string_view> values);
  Result<Histogram*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  std::vector<Desc> Describe() const override;
  void Collect(std::vector<MetricFamily>& out) const override;

 private:
  Desc desc_;
  std::shared_ptr<const std::vector<double>> bounds_;
  internal::Children<Histogram> children_;
};

std::shared_ptr<Histogram> NewHistogram(HistogramOpts opts);
std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts, std::vector<std::string> label_names);

}  // namespace brinmor::platform::prometheus
