#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/prometheus/collector.h"
#include "platform/prometheus/metric.h"

namespace brinmor::platform::prometheus {

// Register's answer for a collector whose families (names, help, types and label names) are
// those of a collector registered before: the error carries that one, to be used instead.
class AlreadyRegisteredError final : public ErrorDetail {
 public:
  AlreadyRegisteredError(CollectorPtr existing, CollectorPtr refused, std::string name)
      : Existing(std::move(existing)), Refused(std::move(refused)), Name(std::move(name)) {}
  std::string Message() const override;

  CollectorPtr Existing;  // the collector already registered with the same descriptors
  CollectorPtr Refused;  // the collector whose registration failed
  std::string Name;  // the first metric name of those descriptors
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Adds a collector. Fails with AlreadyRegisteredError (see above), or with a plain error
  // for an invalid name or label name, or a name taken by a collector of another shape.
  virtual Status Register(CollectorPtr collector) = 0;
};

// The families of a gathering and what went wrong in it; a failing source still contributes
// what it returned.
struct Gathered {
  std::vector<MetricFamily> Families;  // sorted by name, metrics sorted by label values
  brinmor::Error Error;  // every source's failure, joined when several; none when all succeeded
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual Gathered Gather() const = 0;
};

using GathererPtr = std::shared_ptr<const Gatherer>;

class Registry final : public Registerer, public Gatherer {
 public:
  Status Register(CollectorPtr collector) override;
  // Gathers every collector (outside the lock). Families without metrics are left out;
  // two metrics of one name with the same label values are an error (the first is kept).
  Gathered Gather() const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<CollectorPtr> collectors_;
  std::unordered_map<std::string, std::pair<Desc, CollectorPtr>> by_name_;
};

// Registers, and on failure aborts (for set-up code whose collectors cannot collide).
void MustRegister(Registerer& registerer, CollectorPtr collector);

// Registers the collector, or gives the one of the same shape registered before when that is
// a T as well.
template <class T>
Result<std::shared_ptr<T>> RegisterOrExisting(Registerer& registerer, std::shared_ptr<T> collector) {
  Status st = registerer.Register(collector);
  if (st) return collector;
  if (auto* already = st.error().template As<AlreadyRegisteredError>()) {
    if (auto existing = std::dynamic_pointer_cast<T>(already->Existing)) return existing;
  }
  return st.error();
}

// The process-wide registry.
const std::shared_ptr<Registry>& DefaultRegistry();

// Gathers several gatherers as one, without duplicates: the first family of a name gives the
// merged family's name, help and type, later ones of that name (and type) only add metrics;
// of metrics with the same name and labels the first is kept. Errors of the gatherers are
// joined; the families they returned are still used.
class MultiGatherer final : public Gatherer {
 public:
  explicit MultiGatherer(std::vector<GathererPtr> gatherers);
  Gathered Gather() const override;

 private:
  std::vector<GathererPtr> gatherers_;
};

}  // namespace brinmor::platform::prometheus
