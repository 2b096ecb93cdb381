/*
 * Checks metric and label names and builds the label lists that samples carry. Both MakeLabels
 * overloads go through one template, which pairs values with the desc's names by position and then
 * sorts by name, so ConstMetric and callers holding strings get the same order. The registry's
 * comparison of label sets depends on that order.
 */
#include "platform/prometheus/metric.h"

#include <algorithm>

#include "platform/base/check.h"

namespace brinmor::platform::prometheus {
namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

template <class S>
std::vector<LabelPair> Pair(const Desc& desc, std::span<const S> values) {
  // Pairing goes by index, so a longer value list would read past LabelNames and a shorter one
  // would lose labels.
  BRINMOR_CHECK(values.size() == desc.LabelNames.size(), "label value count does not match the label names");
  std::vector<LabelPair> labels;
  labels.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    labels.push_back(LabelPair{desc.LabelNames[i], std::string(values[i])});
  // Sorting must follow pairing: names {"b", "a"} with values {"1", "2"} become a="2", b="1".
  std::sort(labels.begin(), labels.end(), [](const LabelPair& a, const LabelPair& b) { return a.Name < b.Name; });
  return labels;
}

}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: return "untyped";
  }
  return "untyped";
}

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(NameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return NameChar(c) || c == ':'; });
}

bool ValidLabelName(std::string_view name) {
  // A single leading underscore passes, so "_a" is valid and "__a" is not.
  if (name.empty() || !NameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), NameChar);
}

std::vector<LabelPair> MakeLabels(const Desc& desc, std::span<const std::string_view> values) {
  return Pair(desc, values);
}

std::vector<LabelPair> MakeLabels(const Desc& desc, std::span<const std::string> values) {
  return Pair(desc, values);
}

Metric ConstMetric(const Desc& desc, double value, std::span<const std::string_view> label_values) {
  Metric m;
  m.Labels = MakeLabels(desc, label_values);
  m.Value = value;
  return m;
}

}  // namespace brinmor::platform::prometheus
