#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace brinmor::common::util::internal {

// A failed system call on a path, in the form "open /a/b: No such file or directory".
Error PathError(std::string_view op, std::string_view path, int errno_value);

}  // namespace brinmor::common::util::internal
