/*
 * Implements the gauges: a single value, a family split by label values, and one read from a
 * callback. Each Collect appends exactly one family to the caller's list and leaves what is
 * already there. A GaugeVec creates its children on first use and reads them all when collected,
 * while a GaugeFunc stores no value and asks its function each time.
 */
#include "platform/prometheus/gauge.h"

#include "platform/base/check.h"
#include "platform/base/format.h"

namespace brinmor::platform::prometheus {

Gauge::Gauge(Opts opts) : desc_{std::move(opts.Name), std::move(opts.Help), MetricType::kGauge, {}} {}

std::vector<Desc> Gauge::Describe() const { return {desc_}; }

void Gauge::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  // One relaxed load: the metric holds the gauge's value at this moment, and later updates do not
  // change it.
  m.Value = Value();
  out.push_back(MetricFamily{desc_.Name, desc_.Help, MetricType::kGauge, {std::move(m)}});
}

GaugeVec::GaugeVec(Opts opts, std::vector<std::string> label_names)
    : desc_{std::move(opts.Name), std::move(opts.Help), MetricType::kGauge, std::move(label_names)} {}

Gauge& GaugeVec::With(std::span<const std::string_view> values) {
  BRINMOR_CHECK(values.size() == desc_.LabelNames.size(), "label value count does not match the label names");
  // The factory makes a gauge that starts at 0 and has no name of its own; Collect takes name and
  // help from the vector. The private constructor is reachable here through friendship, which
  // std::make_unique would not have.
  return children_.Get(values, [] { return std::unique_ptr<Gauge>(new Gauge()); });
}

Result<Gauge*> GaugeVec::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != desc_.LabelNames.size())
    return Errorf("inconsistent label cardinality: expected %d label values but got %d", desc_.LabelNames.size(),
                  values.size());
  // The count is already known to match, so With's own check holds. The pointer refers to the
  // vector's child and is not the caller's to delete.
  return &With(values);
}

std::vector<Desc> GaugeVec::Describe() const { return {desc_}; }

void GaugeVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{desc_.Name, desc_.Help, MetricType::kGauge, {}};
  // The children are read one after another, so with updates going on the family is no snapshot of
  // a single instant.
  children_.ForEach([&](std::span<const std::string> values, const Gauge& g) {
    Metric m;
    m.Labels = MakeLabels(desc_, values);
    m.Value = g.Value();
    family.Metrics.push_back(std::move(m));
  });
  out.push_back(std::move(family));
}

GaugeFunc::GaugeFunc(Opts opts, std::function<double()> value)
    : desc_{std::move(opts.Name), std::move(opts.Help), MetricType::kGauge, {}}, value_(std::move(value)) {
  // Refuses an empty function now, rather than letting Collect throw when it calls it.
  BRINMOR_CHECK(value_ != nullptr, "GaugeFunc needs a function");
}

std::vector<Desc> GaugeFunc::Describe() const { return {desc_}; }

void GaugeFunc::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  // Called outside any lock of this class, so the function itself must guard whatever state it
  // reads.
  m.Value = value_();
  out.push_back(MetricFamily{desc_.Name, desc_.Help, MetricType::kGauge, {std::move(m)}});
}

std::shared_ptr<Gauge> NewGauge(Opts opts) { return std::make_shared<Gauge>(std::move(opts)); }
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(std::move(opts), std::move(label_names));
}
std::shared_ptr<GaugeFunc> NewGaugeFunc(Opts opts, std::function<double()> value) {
  return std::make_shared<GaugeFunc>(std::move(opts), std::move(value));
}

}  // namespace brinmor::platform::prometheus
