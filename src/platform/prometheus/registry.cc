/*
 * Registers collectors, gathers their families and merges the results of several gatherers.
 * Register validates the descriptors, then checks them against by_name_ and adds the collector
 * under the exclusive lock; Gather copies the collector list under the shared lock and collects
 * from the copy. Registry and MultiGatherer both merge through FamilyFor into a map ordered by
 * name and sort with LabelsLess, which relies on labels already sorted by name. They differ on
 * conflicts: Registry reports repeated samples and mismatched types as errors, while MultiGatherer
 * drops them silently.
 */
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
  if (!ValidMetricName(d.Name)) return Errorf("descriptor %q is invalid: %q is not a valid metric name", d.Name, d.Name);
  std::set<std::string_view> seen;
  for (const std::string& l : d.LabelNames) {
    if (!ValidLabelName(l)) return Errorf("descriptor %q is invalid: %q is not a valid label name", d.Name, l);
    if (d.Type == MetricType::kHistogram && l == "le")
      return Errorf("descriptor %q is invalid: \"le\" is reserved for histogram buckets", d.Name);
    if (!seen.insert(l).second) return Errorf("descriptor %q is invalid: duplicate label name %q", d.Name, l);
  }
  return Ok();
}

// Values compare as strings, so "10" sorts before "9", and a label list that is a prefix of
// another sorts first. Two metrics where neither is less have identical labels.
bool LabelsLess(const Metric& a, const Metric& b) {
  return std::lexicographical_compare(a.Labels.begin(), a.Labels.end(), b.Labels.begin(), b.Labels.end(),
                                      [](const LabelPair& x, const LabelPair& y) {
                                        if (x.Name != y.Name) return x.Name < y.Name;
                                        return x.Value < y.Value;
                                      });
}

std::string LabelsText(const Metric& m) {
  std::string s = "{";
  for (const LabelPair& l : m.Labels) {
    if (s.size() > 1) s += ',';
    s += l.Name + "=" + Quote(l.Value);
  }
  return s + "}";
}

// The identity of a metric across gatherers: family name and label pairs, unambiguously.
std::string MetricKey(const std::string& family, const Metric& m) {
  // NUL bytes keep name and value boundaries visible: a="1,b=2", b="" and a="1", b="2" give
  // different keys although their text looks alike.
  std::string key = family;
  for (const LabelPair& l : m.Labels) {
    key += '\0';
    key += l.Name;
    key += '\0';
    key += l.Value;
  }
  return key;
}

}  // namespace

std::string AlreadyRegisteredError::Message() const {
  return Sprintf("a collector named %q is already registered", Name);
}

Status Registry::Register(CollectorPtr collector) {
  BRINMOR_CHECK(collector != nullptr, "Register needs a collector");
  std::vector<Desc> descs = collector->Describe();
  std::set<std::string_view> names;
  for (const Desc& d : descs) {
    BRINMOR_TRY(ValidateDesc(d));
    if (!names.insert(d.Name).second) return Errorf("collector describes %q twice", d.Name);
  }

  // Lookup and insertion share one exclusive lock, so two threads cannot both find a name free.
  // Nothing is stored until every descriptor has passed, which means a refused collector leaves no
  // trace.
  std::unique_lock lock(mu_);
  CollectorPtr owner;
  size_t found = 0;
  for (const Desc& d : descs) {
    auto it = by_name_.find(d.Name);
    if (it == by_name_.end()) continue;
    if (!(it->second.first == d))
      return Errorf("a collector named %q is already registered with other help, type or label names", d.Name);
    // Names spread over two registered collectors have no single existing collector to offer, so
    // this is a plain error.
    if (owner && owner != it->second.second) return Errorf("a collector named %q is already registered", d.Name);
    owner = it->second.second;
    ++found;
  }
  if (found > 0) {
    // The shapes match only if the owner has no further descriptors: against an owner of A and B,
    // a collector of just A has found == 1 and descs.size() == 1, but the owner describes 2.
    if (found == descs.size() && owner->Describe().size() == descs.size())
      return Error::Make<AlreadyRegisteredError>(owner, collector, descs.front().Name);
    return Errorf("a collector named %q is already registered", descs.front().Name);
  }
  for (const Desc& d : descs) by_name_.emplace(d.Name, std::make_pair(d, collector));
  collectors_.push_back(std::move(collector));
  return Ok();
}

namespace {

// The family of `merged` that f's samples join: a new one with f's name, help and type for a
// name not seen yet; nullptr when the family seen before has another type.
MetricFamily* FamilyFor(std::map<std::string, MetricFamily>& merged, MetricFamily& f) {
  auto [it, fresh] = merged.try_emplace(f.Name);
  MetricFamily& into = it->second;
  if (fresh) {
    // The name is copied, not moved, because callers still read f.Name for error messages and
    // metric keys. The returned pointer stays valid while more families are added, since std::map
    // does not relocate its elements.
    into.Name = f.Name;
    into.Help = std::move(f.Help);
    into.Type = f.Type;
  } else if (into.Type != f.Type) {
    return nullptr;
  }
  return &into;
}

}  // namespace

Gathered Registry::Gather() const {
  std::vector<CollectorPtr> collectors;
  {
    std::shared_lock lock(mu_);
    // The copied shared pointers keep the collectors alive while Collect runs without the lock, so
    // slow collectors do not hold up Register.
    collectors = collectors_;
  }
  std::vector<MetricFamily> collected;
  for (const CollectorPtr& c : collectors) c->Collect(collected);

  std::vector<Error> errors;
  std::map<std::string, MetricFamily> merged;
  for (MetricFamily& f : collected) {
    MetricFamily* into = FamilyFor(merged, f);
    if (into == nullptr) {
      errors.push_back(Errorf("collected metric family %q has inconsistent types", f.Name));
      continue;
    }
    for (Metric& m : f.Metrics) into->Metrics.push_back(std::move(m));
  }

  Gathered out;
  for (auto& [name, family] : merged) {
    if (family.Metrics.empty()) continue;
    // Stability matters here: among samples with equal labels the one collected first stays in
    // front, and that is the one kept below.
    std::stable_sort(family.Metrics.begin(), family.Metrics.end(), LabelsLess);
    std::vector<Metric> unique;
    unique.reserve(family.Metrics.size());
    for (Metric& m : family.Metrics) {
      // After sorting, the last kept metric is never greater than m, so "not less" means equal
      // labels.
      if (!unique.empty() && !LabelsLess(unique.back(), m)) {
        errors.push_back(Errorf("collected metric %q %s was collected before with the same name and label values", name,
                                LabelsText(m)));
        continue;
      }
      unique.push_back(std::move(m));
    }
    family.Metrics = std::move(unique);
    out.Families.push_back(std::move(family));
  }
  // A lone error is passed on as it is, without joining.
  out.Error = errors.size() == 1 ? errors.front() : Join(std::move(errors));
  return out;
}

void MustRegister(Registerer& registerer, CollectorPtr collector) {
  Status st = registerer.Register(std::move(collector));
  BRINMOR_CHECK(st.has_value(), st ? std::string_view() : std::string_view(st.error().Message()));
}

const std::shared_ptr<Registry>& DefaultRegistry() {
  // The local static is built on the first call, and the language makes that initialization
  // thread-safe.
  static const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  return registry;
}

MultiGatherer::MultiGatherer(std::vector<GathererPtr> gatherers) : gatherers_(std::move(gatherers)) {}

Gathered MultiGatherer::Gather() const {
  std::vector<Error> errors;
  std::map<std::string, MetricFamily> merged;
  // Shared by all gatherers, so the order of gatherers_ decides which of two equal samples
  // survives. Repeats within one gatherer are dropped as well.
  std::set<std::string> seen;
  for (const GathererPtr& g : gatherers_) {
    Gathered got = g->Gather();
    if (got.Error) errors.push_back(got.Error);
    for (MetricFamily& f : got.Families) {
      MetricFamily* into = FamilyFor(merged, f);
      // Samples of another kind cannot be written under this family's type.
      if (into == nullptr) continue;
      for (Metric& m : f.Metrics) {
        // The key is built before m is moved from.
        if (seen.insert(MetricKey(f.Name, m)).second) into->Metrics.push_back(std::move(m));
      }
    }
  }
  Gathered out;
  for (auto& [name, family] : merged) {
    if (family.Metrics.empty()) continue;
    std::stable_sort(family.Metrics.begin(), family.Metrics.end(), LabelsLess);
    out.Families.push_back(std::move(family));
  }
  out.Error = errors.size() == 1 ? errors.front() : Join(std::move(errors));
  return out;
}

}  // namespace brinmor::platform::prometheus
