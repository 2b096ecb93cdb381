#pragma once

#include <string_view>

namespace brinmor::internal {
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line,
                              std::string_view message = {});
}  // namespace brinmor::internal

// Aborts the process on a programming error (a missing required option, a broken invariant).
// Never used for failures that outside input can cause: those are returned as errors.
#define BRINMOR_CHECK(cond, ...)                                                      \
  do {                                                                                \
    if (!(cond)) [[unlikely]]                                                         \
      ::brinmor::internal::CheckFailed(#cond, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
