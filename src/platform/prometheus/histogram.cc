/*
 * Implements histograms with fixed bucket bounds, single or split by label values. Bounds checks
 * and normalizes the bounds once, and they are then shared unchanged between a vector and its
 * children. Observe adds to exactly one bucket counter and to the sum; Snapshot turns these
 * separate counts into the cumulative ones that are exported.
 */
#include "platform/prometheus/histogram.h"

#include <algorithm>
#include <cmath>

#include "platform/base/check.h"
#include "platform/base/format.h"

namespace brinmor::platform::prometheus {
namespace {

// Empty input means the defaults, and a final +Inf is dropped because the counters always have one
// extra slot for it: {1, 5, +Inf} becomes {1, 5}, with three counters. Given only +Inf, the list
// ends up empty and that extra slot takes everything.
std::shared_ptr<const std::vector<double>> Bounds(std::vector<double> buckets) {
  if (buckets.empty()) buckets = DefBuckets();
  if (std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (size_t i = 0; i < buckets.size(); ++i) {
    // A lone NaN would get past the order check, which skips the first bound.
    BRINMOR_CHECK(!std::isnan(buckets[i]), "histogram bucket bound is NaN");
    BRINMOR_CHECK(i == 0 || buckets[i - 1] < buckets[i], "histogram buckets must be strictly increasing");
  }
  return std::make_shared<const std::vector<double>>(std::move(buckets));
}

}  // namespace

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> LinearBuckets(double start, double width, int count) {
  BRINMOR_CHECK(count >= 1, "LinearBuckets needs a positive count");
  std::vector<double> b(static_cast<size_t>(count));
  // Multiplies each time instead of adding width repeatedly, so rounding errors do not pile up.
  // LinearBuckets(1, 2, 3) gives 1, 3, 5.
  for (int i = 0; i < count; ++i) b[static_cast<size_t>(i)] = start + width * i;
  return b;
}

// ExponentialBuckets(1, 2, 4) gives 1, 2, 4, 8. The conditions on start and factor make the bounds
// grow, as Bounds demands.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  BRINMOR_CHECK(count >= 1 && start > 0 && factor > 1, "ExponentialBuckets needs count >= 1, start > 0, factor > 1");
  std::vector<double> b(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    b[static_cast<size_t>(i)] = start;
    start *= factor;
  }
  return b;
}

Histogram::Histogram(HistogramOpts opts) : Histogram(Bounds(std::move(opts.Buckets))) {
  // Set in the body because a delegating constructor can initialize no members itself. Only
  // Buckets has been moved from by then, so Name and Help are still intact.
  desc_ = Desc{std::move(opts.Name), std::move(opts.Help), MetricType::kHistogram, {}};
}

// Relies on bounds_ being declared before counts_, as the array size is read from it.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  // Runs up to and including size(), which is the +Inf slot.
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Bounds are inclusive: with {1, 5}, 5 goes to slot 1 and 5.1 to slot 2, the +Inf slot. NaN needs
// its own case, since every comparison with it is false and lower_bound would return slot 0.
void Histogram::Observe(double v) {
  const std::vector<double>& b = *bounds_;
  // The first bound at or above v; NaN lands in the +Inf bucket.
  size_t i = std::isnan(v) ? b.size() : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // One NaN observation makes the sum NaN for good, while the counts stay usable.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Slots holding 2, 3 and 1 give buckets 2 and 5 and a Count of 6. The +Inf bucket is not listed in
// Buckets; its value is Count. As Count comes from the same loads, it is never below a bucket,
// even during updates.
Metric Histogram::Snapshot() const {
  Metric m;
  const std::vector<double>& b = *bounds_;
  m.Buckets.reserve(b.size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.Buckets.push_back(Bucket{b[i], cumulative});
  }
  cumulative += counts_[b.size()].load(std::memory_order_relaxed);
  m.Count = cumulative;
  m.Sum = sum_.load(std::memory_order_relaxed);
  return m;
}

std::vector<Desc> Histogram::Describe() const { return {desc_}; }

void Histogram::Collect(std::vector<MetricFamily>& out) const {
  out.push_back(MetricFamily{desc_.Name, desc_.Help, MetricType::kHistogram, {Snapshot()}});
}

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> label_names)
    : desc_{std::move(opts.Name), std::move(opts.Help), MetricType::kHistogram, std::move(label_names)},
      bounds_(Bounds(std::move(opts.Buckets))) {}

Histogram& HistogramVec::With(std::span<const std::string_view> values) {
  BRINMOR_CHECK(values.size() == desc_.LabelNames.size(), "label value count does not match the label names");
  // The child shares the bounds already checked by the constructor instead of copying or checking
  // them again.
  return children_.Get(values, [this] { return std::unique_ptr<Histogram>(new Histogram(bounds_)); });
}

Result<Histogram*> HistogramVec::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != desc_.LabelNames.size())
    return Errorf("inconsistent label cardinality: expected %d label values but got %d", desc_.LabelNames.size(),
                  values.size());
  // Both lookups go through With, so they yield the same child for the same values.
  return &With(values);
}

std::vector<Desc> HistogramVec::Describe() const { return {desc_}; }

void HistogramVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.Name, desc_.Help, MetricType::kHistogram, {}};
  children_.ForEach([&](std::span<const std::string> values, const Histogram& h) {
    Metric m = h.Snapshot();
    // Snapshot leaves the labels empty because a child does not know its own; they come from the
    // key it is stored under.
    m.Labels = MakeLabels(desc_, values);
    family.Metrics.push_back(std::move(m));
  });
  out.push_back(std::move(family));
}

std::shared_ptr<Histogram> NewHistogram(HistogramOpts opts) { return std::make_shared<Histogram>(std::move(opts)); }
std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts, std::vector<std::string> label_names) {
  return std::make_shared<HistogramVec>(std::move(opts), std::move(label_names));
}

}  // namespace brinmor::platform::prometheus
