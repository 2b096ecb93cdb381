#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::common::cli {

// Checks that a name can be used as one folder name on every platform.
Status ValidateName(std::string_view name);
// The organisation name first ("invalid orgName: ..."), then the application name.
Status ValidateOrgAndAppName(std::string_view org, std::string_view app);

}  // namespace brinmor::common::cli
