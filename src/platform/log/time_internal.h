#pragma once

// Calendar time for the log's own time texts (record times, backup names).

#include <time.h>

#include <chrono>

namespace brinmor::platform::log::internal {

// A time point as calendar time with the rest of its second in units of Unit.
struct BrokenTime {
  // The whole second, in local time or UTC.
  struct tm Calendar {};
  // The rest of the second, from 0 to one second less one unit.
  long long Fraction = 0;
};

// Breaks t down, counted in whole units of Unit (cut towards the epoch) and then floored to its
// second, so that a time before the epoch keeps a fraction from 0 up.
template <class Unit>
BrokenTime BreakDown(std::chrono::system_clock::time_point t, bool local) {
  constexpr long long kPerSecond = Unit::period::den / Unit::period::num;
  long long units = std::chrono::duration_cast<Unit>(t.time_since_epoch()).count();
  long long secs = units / kPerSecond;
  BrokenTime out;
  out.Fraction = units % kPerSecond;
  if (out.Fraction < 0) {
    out.Fraction += kPerSecond;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  if (local)
    localtime_r(&tt, &out.Calendar);
  else
    gmtime_r(&tt, &out.Calendar);
  return out;
}

}  // namespace brinmor::platform::log::internal
