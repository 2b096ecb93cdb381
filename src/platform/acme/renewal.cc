/*
 * Decides when a certificate is due for renewal: DueForRenewal counts back from the expiry by the
 * window that RenewalWindow derives from the lifetime.
 */
#include "platform/acme/renewal.h"

#include <algorithm>

namespace brinmor::platform::acme {

Duration RenewalWindow(std::chrono::system_clock::time_point not_before,
                       std::chrono::system_clock::time_point not_after) {
  const Duration month = 30 * 24 * Hour;
  Duration lifetime = Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(not_after - not_before).count());
  // Dates that are equal or reversed give no usable lifetime, and a third of it would be zero or
  // negative.
  if (lifetime <= Duration()) return month;
  return std::min(month, Duration(lifetime.Nanoseconds() / 3));
}

bool DueForRenewal(std::chrono::system_clock::time_point not_before, std::chrono::system_clock::time_point not_after,
                   std::chrono::system_clock::time_point now) {
  Duration window = RenewalWindow(not_before, not_after);
  return now >= not_after - std::chrono::nanoseconds(window.Nanoseconds());
}

}  // namespace brinmor::platform::acme
