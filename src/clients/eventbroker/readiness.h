#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::clients::eventbroker {

// The broker's readiness route: its URL's path without trailing slashes, then "/health/ready";
// scheme, host, query and fragment stay as they are.
Result<std::string> ReadinessURL(std::string_view broker_url);

}  // namespace brinmor::clients::eventbroker
