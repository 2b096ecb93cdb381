#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::platform::acme {

// The ASCII form of a host name (IDNA 2008 with the UTS #46 mapping, through libidn2), in lower
// case and without a final dot. A name with no ASCII form is an error.
Result<std::string> ToASCII(std::string_view name);

}  // namespace brinmor::platform::acme
