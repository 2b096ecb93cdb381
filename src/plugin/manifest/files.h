#pragma once

// File-system failures as this package reports them, and whole-file reads.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::plugin::manifest {

// Wrapped by the error of a file operation on a path that does not exist, so that callers can
// tell a missing file (a platform left out of a release, an unsigned release) from other
// failures.
inline constexpr Sentinel ErrFileMissing{"file is missing"};

// "op path: reason" for a failed system call, wrapping ErrFileMissing for ENOENT.
Error PathError(std::string_view op, std::string_view path, int errno_value);

// The whole content of a regular file (or of what a symbolic link at path leads to).
Result<std::string> ReadFile(const std::string& path);

}  // namespace brinmor::plugin::manifest
