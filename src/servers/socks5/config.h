#pragma once

// The settings of the server type "socks5": which destinations its clients may reach, and an
// optional daily connection quota per principal.

#include <cstdint>
#include <vector>

#include "common/config/collector.h"
#include "platform/base/duration.h"
#include "platform/record/record.h"

namespace brinmor::servers::socks5 {

// The `quota` section.
struct QuotaConfig {
  // Connections one principal may open in the 24 hours from its first; 0 or less: no quota.
  int64_t ConnectionsPerDay = 0;
  // How long a principal that went over is refused, from the connection that went over; zero:
  // until its window ends.
  Duration SuspendFor;

  bool Enabled() const { return ConnectionsPerDay > 0; }
  void Validate(const common::config::Collector& c) const;

  static const platform::record::Record<QuotaConfig>& Fields();
};

// The `config` block of a tunnel whose type is "socks5". No defaults beyond the zero values.
struct Config {
  std::vector<int> AllowedPorts;  // empty: every port
  bool BlockPrivateDestinations = false;  // refuse loopback, private and special-purpose addresses
  QuotaConfig Quota;  // connections per principal and day; off unless connections-per-day is set

  // The quota checks, under the path `quota`; the other keys are not checked.
  void Validate(const common::config::Collector& c) const;

  static const platform::record::Record<Config>& Fields();
};

}  // namespace brinmor::servers::socks5
