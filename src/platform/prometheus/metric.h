#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinmor::platform::prometheus {

enum class MetricType : uint8_t { kCounter, kGauge, kHistogram, kUntyped };

// "counter", "gauge", "histogram", "untyped": the words of the TYPE line.
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string Name;  // a valid label name; never "le" in a histogram
  std::string Value;  // any UTF-8 text; escaped when written out
  bool operator==(const LabelPair&) const = default;
};

// A histogram bucket: the observations at or below upper_bound, counted with all lower buckets.
struct Bucket {
  double UpperBound = 0;
  uint64_t CumulativeCount = 0;
  bool operator==(const Bucket&) const = default;
};

// One sample set of a family: its labels (sorted by name) and its value, or for a histogram
// its count, sum and buckets (without the +Inf bucket, which is `count`).
struct Metric {
  std::vector<LabelPair> Labels;
  double Value = 0;
  uint64_t Count = 0;
  double Sum = 0;
  std::vector<Bucket> Buckets;
};

// What a gatherer returns: the metrics of one name.
struct MetricFamily {
  std::string Name;  // the family's metric name; histograms add _bucket, _sum, _count
  std::string Help;  // the HELP line's text; no HELP line when empty
  MetricType Type = MetricType::kUntyped;  // the TYPE line's word (TypeName)
  std::vector<Metric> Metrics;  // one per label set, sorted by their labels
};

// What a collector exports under one name: the fixed part of a family.
struct Desc {
  std::string Name;  // checked by ValidMetricName when registered
  std::string Help;  // the family's HELP text
  MetricType Type = MetricType::kUntyped;  // the family's TYPE
  std::vector<std::string> LabelNames;  // in the order label values are given
  bool operator==(const Desc&) const = default;
};

// The options every metric is made with.
struct Opts {
  std::string Name;  // the full metric name, checked by ValidMetricName
  std::string Help;  // becomes the HELP line; may be empty
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__".
bool ValidLabelName(std::string_view name);

// Pairs label values with the desc's names, sorted by name. The number of values must match.
std::vector<LabelPair> MakeLabels(const Desc& desc, std::span<const std::string_view> values);
std::vector<LabelPair> MakeLabels(const Desc& desc, std::span<const std::string> values);

// A sample of a counter, gauge or untyped family with fixed values, for collectors that read
// their figures when they are collected.
Metric ConstMetric(const Desc& desc, double value, std::span<const std::string_view> label_values = {});

}  // namespace brinmor::platform::prometheus
