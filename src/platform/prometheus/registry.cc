#include "platform/prometheus/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/check.h"
#include "platform/base/format.h"

namespace brinmor::platform::prometheus {
namespace {

Status ValidateDesc(const Desc& d) {
  if (!ValidMetricName(d.name)) return Errorf("descriptor %q is invalid: %q is not a valid metric name", d.name, d.name);
  std::set<std::string_view> seen;
  for (const std::string& l : d.label_names) {
    if (!ValidLabelName(l)) return Errorf("descriptor %q is invalid: %q is not a valid label name", d.name, l);
    if (d.type == MetricType::kHistogram && l == "le")
      return Errorf("descriptor %q is invalid: \"le\" is reserved for histogram buckets", d.name);
    if (!seen.insert(l).second) return Errorf("descriptor %q is invalid: duplicate label name %q", d.name, l);
  }
  return Ok();
}

bool LabelsLess(const Metric& a, const Metric& b) {
  return std::lexicographical_compare(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                                      [](const LabelPair& x, const LabelPair& y) {
                                        if (x.name != y.name) return x.name < y.name;
                                        return x.value < y.value;
                                      });
}

std::string LabelsText(const Metric& m) {
  std::string s = "{";
  for (const LabelPair& l : m.labels) {
    if (s.size() > 1) s += ',';
    s += l.name + "=" + Quote(l.value);
  }
  return s + "}";
}

// The identity of a metric across gatherers: family name and label pairs, unambiguously.
std::string MetricKey(const std::string& family, const Metric& m) {
  std::string key = family;
  for (const LabelPair& l : m.labels) {
    key += '\0';
    key += l.name;
    key += '\0';
    key += l.value;
  }
  return key;
}

}  // namespace

std::string AlreadyRegisteredError::Message() const {
  return Sprintf("a collector named %q is already registered", name);
}

Status Registry::Register(CollectorPtr collector) {
  BRINMOR_CHECK(collector != nullptr, "Register needs a collector");
  std::vector<Desc> descs = collector->Describe();
  std::set<std::string_view> names;
  for (const Desc& d : descs) {
    BRINMOR_TRY(ValidateDesc(d));
    if (!names.insert(d.name).second) return Errorf("collector describes %q twice", d.name);
  }

  std::unique_lock lock(mu_);
  CollectorPtr owner;
  size_t found = 0;
  for (const Desc& d : descs) {
    auto it = by_name_.find(d.name);
    if (it == by_name_.end()) continue;
    if (!(it->second.first == d))
      return Errorf("a collector named %q is already registered with other help, type or label names", d.name);
    if (owner && owner != it->second.second) return Errorf("a collector named %q is already registered", d.name);
    owner = it->second.second;
    ++found;
  }
  if (found > 0) {
    if (found == descs.size() && owner->Describe().size() == descs.size())
      return Error::Make<AlreadyRegisteredError>(owner, collector, descs.front().name);
    return Errorf("a collector named %q is already registered", descs.front().name);
  }
  for (const Desc& d : descs) by_name_.emplace(d.name, std::make_pair(d, collector));
  collectors_.push_back(std::move(collector));
  return Ok();
}

namespace {

// The family of `merged` that f's samples join: a new one with f's name, help and type for a
// name not seen yet; nullptr when the family seen before has another type.
MetricFamily* FamilyFor(std::map<std::string, MetricFamily>& merged, MetricFamily& f) {
  auto [it, fresh] = merged.try_emplace(f.name);
  MetricFamily& into = it->second;
  if (fresh) {
    into.name = f.name;
    into.help = std::move(f.help);
    into.type = f.type;
  } else if (into.type != f.type) {
    return nullptr;
  }
  return &into;
}

}  // namespace

Gathered Registry::Gather() const {
  std::vector<CollectorPtr> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> collected;
  for (const CollectorPtr& c : collectors) c->Collect(collected);

  std::vector<Error> errors;
  std::map<std::string, MetricFamily> merged;
  for (MetricFamily& f : collected) {
    MetricFamily* into = FamilyFor(merged, f);
    if (into == nullptr) {
      errors.push_back(Errorf("collected metric family %q has inconsistent types", f.name));
      continue;
    }
    for (Metric& m : f.metrics) into->metrics.push_back(std::move(m));
  }

  Gathered out;
  for (auto& [name, family] : merged) {
    if (family.metrics.empty()) continue;
    std::stable_sort(family.metrics.begin(), family.metrics.end(), LabelsLess);
    std::vector<Metric> unique;
    unique.reserve(family.metrics.size());
    for (Metric& m : family.metrics) {
      if (!unique.empty() && !LabelsLess(unique.back(), m)) {
        errors.push_back(Errorf("collected metric %q %s was collected before with the same name and label values", name,
                                LabelsText(m)));
        continue;
      }
      unique.push_back(std::move(m));
    }
    family.metrics = std::move(unique);
    out.families.push_back(std::move(family));
  }
  out.error = errors.size() == 1 ? errors.front() : Join(std::move(errors));
  return out;
}

void MustRegister(Registerer& registerer, CollectorPtr collector) {
  Status st = registerer.Register(std::move(collector));
  BRINMOR_CHECK(st.has_value(), st ? std::string_view() : std::string_view(st.error().Message()));
}

const std::shared_ptr<Registry>& DefaultRegistry() {
  static const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  return registry;
}

MultiGatherer::MultiGatherer(std::vector<GathererPtr> gatherers) : gatherers_(std::move(gatherers)) {}

Gathered MultiGatherer::Gather() const {
  std::vector<Error> errors;
  std::map<std::string, MetricFamily> merged;
  std::set<std::string> seen;
  for (const GathererPtr& g : gatherers_) {
    Gathered got = g->Gather();
    if (got.error) errors.push_back(got.error);
    for (MetricFamily& f : got.families) {
      MetricFamily* into = FamilyFor(merged, f);
      // Samples of another kind cannot be written under this family's type.
      if (into == nullptr) continue;
      for (Metric& m : f.metrics) {
        if (seen.insert(MetricKey(f.name, m)).second) into->metrics.push_back(std::move(m));
      }
    }
  }
  Gathered out;
  for (auto& [name, family] : merged) {
    if (family.metrics.empty()) continue;
    std::stable_sort(family.metrics.begin(), family.metrics.end(), LabelsLess);
    out.families.push_back(std::move(family));
  }
  out.error = errors.size() == 1 ? errors.front() : Join(std::move(errors));
  return out;
}

}  // namespace brinmor::platform::prometheus
