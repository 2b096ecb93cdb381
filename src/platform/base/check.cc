/*
 * Reports a failed check on stderr, then aborts.
 */
#include "platform/base/check.h"

#include <cstdio>
#include <cstdlib>

namespace brinmor::internal {

void CheckFailed(const char* condition, const char* file, int line, std::string_view message) {
  // The precision bounds the read, as a string_view need not end in a null.
  std::fprintf(stderr, "%s:%d: check failed: %s%s%.*s\n", file, line, condition,
               message.empty() ? "" : ": ", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace brinmor::internal
