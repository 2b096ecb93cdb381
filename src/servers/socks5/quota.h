#pragma once

// The daily connection quota of one served listener: per principal, a window of 24 hours from
// its first connection in which at most `connections-per-day` connections are admitted; the one
// after them suspends the principal.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "servers/socks5/config.h"

namespace brinmor::servers::socks5 {

// Both quota refusals wrap it.
inline constexpr Sentinel ErrQuotaExceeded{"connection quota exceeded"};
// A connection without a principal under a quota (returned bare).
inline constexpr Sentinel ErrNoPrincipal{"connection has no principal"};

namespace internal {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

// The time in the RFC 3339 form with seconds and the zone offset ("Z" for UTC), local zone.
std::string FormatTime(WallTime t);

struct PrincipalUsage {
  WallTime WindowStart;  // the principal's first connection of the current 24 hours
  int64_t Count = 0;     // connections tried in that window; none are counted while suspended
  WallTime SuspendedUntil;  // the zero time: not suspended

  bool Expired(WallTime now) const;
};

class Quota {
 public:
  Quota(QuotaConfig config, WallClock now);

  struct Admission {
    bool Suspended = false;  // this request is the one that suspended the principal
    Error Err;               // empty: admitted
  };
  // Counts one connection of the principal, or refuses it. Safe from any thread.
  Admission Admit(const std::string& principal);

  const QuotaConfig& Settings() const { return config_; }
  // Records kept (for the sweep's tests).
  size_t size() const;

 private:
  void Sweep(WallTime now);

  const QuotaConfig config_;
  const WallClock now_;
  mutable std::mutex mu_;
  std::map<std::string, PrincipalUsage> usage_;
  WallTime lastSweep_{};
};

}  // namespace internal

}  // namespace brinmor::servers::socks5
