#pragma once

#include <chrono>

#include "platform/base/duration.h"

namespace brinmor::platform::acme {

// The renewal window: 30 days, or a third of the lifetime when that is shorter, so that
// short-lived certificates are not reissued at every start and every check.
Duration RenewalWindow(std::chrono::system_clock::time_point not_before, std::chrono::system_clock::time_point not_after);

// Due when now is not before the expiry minus the window.
bool DueForRenewal(std::chrono::system_clock::time_point not_before, std::chrono::system_clock::time_point not_after,
                   std::chrono::system_clock::time_point now);

}  // namespace brinmor::platform::acme
