#pragma once

#include <memory>
#include <vector>

#include "platform/prometheus/metric.h"

namespace brinmor::platform::prometheus {

// Something a registry gathers metrics from. Describe names the families it exports (fixed
// for its life; a registry refuses a second collector of a name); Collect appends their
// current metrics. Both may be called from any thread, concurrently with the updates.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

using CollectorPtr = std::shared_ptr<Collector>;

}  // namespace brinmor::platform::prometheus
