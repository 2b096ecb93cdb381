/*
 * Implements the counters: a single one, a family split by label values, and one read from a
 * callback. A Counter keeps whole amounts and the rest in two atomics that Value adds up.
 * CounterVec hands out children made on demand, and its Collect turns them into one family that
 * carries the vector's name and help.
 */
#include "platform/prometheus/counter.h"

#include "platform/base/check.h"
#include "platform/base/format.h"

namespace brinmor::platform::prometheus {

Counter::Counter(Opts opts) : desc_{std::move(opts.Name), std::move(opts.Help), MetricType::kCounter, {}} {}

void Counter::Add(double v) {
  // NaN fails this comparison as well.
  BRINMOR_CHECK(v >= 0, "a counter cannot decrease");
  // The limit is 2^64: converting a double that large to uint64_t is undefined, so it must be
  // ruled out before the cast. Add(3) goes to ints_ and Add(2.5) to fractions_, and Value then
  // gives 5.5.
  if (v < 18446744073709551616.0) {
    auto whole = static_cast<uint64_t>(v);
    if (static_cast<double>(whole) == v) {
      ints_.fetch_add(whole, std::memory_order_relaxed);
      return;
    }
  }
  // Takes amounts with a fraction, and whole ones of 2^64 or more.
  fractions_.fetch_add(v, std::memory_order_relaxed);
}

double Counter::Value() const {
  // Two separate loads, so a reader racing with updates may see one part newer than the other.
  return static_cast<double>(ints_.load(std::memory_order_relaxed)) + fractions_.load(std::memory_order_relaxed);
}

std::vector<Desc> Counter::Describe() const { return {desc_}; }

void Counter::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  m.Value = Value();
  out.push_back(MetricFamily{desc_.Name, desc_.Help, MetricType::kCounter, {std::move(m)}});
}

CounterVec::CounterVec(Opts opts, std::vector<std::string> label_names)
    : desc_{std::move(opts.Name), std::move(opts.Help), MetricType::kCounter, std::move(label_names)} {}

Counter& CounterVec::With(std::span<const std::string_view> values) {
  BRINMOR_CHECK(values.size() == desc_.LabelNames.size(), "label value count does not match the label names");
  // A child has an empty desc_, since the vector describes the family. Plain new is used because
  // the constructor is private and open to CounterVec as a friend, but not to std::make_unique.
  return children_.Get(values, [] { return std::unique_ptr<Counter>(new Counter()); });
}

Result<Counter*> CounterVec::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  // Checked here first, so that a wrong count returns an error and never reaches the check in
  // With.
  if (values.size() != desc_.LabelNames.size())
    return Errorf("inconsistent label cardinality: expected %d label values but got %d", desc_.LabelNames.size(),
                  values.size());
  return &With(values);
}

std::vector<Desc> CounterVec::Describe() const { return {desc_}; }

void CounterVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.Name, desc_.Help, MetricType::kCounter, {}};
  children_.ForEach([&](std::span<const std::string> values, const Counter& c) {
    Metric m;
    m.Labels = MakeLabels(desc_, values);
    m.Value = c.Value();
    family.Metrics.push_back(std::move(m));
  });
  // Appended even when there are no children yet, as a family without metrics.
  out.push_back(std::move(family));
}

CounterFunc::CounterFunc(Opts opts, std::function<double()> value)
    : desc_{std::move(opts.Name), std::move(opts.Help), MetricType::kCounter, {}}, value_(std::move(value)) {
  // Caught at construction, since calling an empty std::function would throw later, during a
  // collection.
  BRINMOR_CHECK(value_ != nullptr, "CounterFunc needs a function");
}

std::vector<Desc> CounterFunc::Describe() const { return {desc_}; }

void CounterFunc::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  // Runs on the collecting thread at each collection, so the function must bear concurrent calls
  // if collections overlap. Its result is passed on without a check that it did not fall.
  m.Value = value_();
  out.push_back(MetricFamily{desc_.Name, desc_.Help, MetricType::kCounter, {std::move(m)}});
}

std::shared_ptr<Counter> NewCounter(Opts opts) { return std::make_shared<Counter>(std::move(opts)); }
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(opts), std::move(label_names));
}
std::shared_ptr<CounterFunc> NewCounterFunc(Opts opts, std::function<double()> value) {
  return std::make_shared<CounterFunc>(std::move(opts), std::move(value));
}

}  // namespace brinmor::platform::prometheus
