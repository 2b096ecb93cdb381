#pragma once

#include <string>

#include "platform/base/result.h"

namespace brinmor::common::util {

// The user's home folder: $HOME when set and not empty, else the sixth field of the user's entry
// as `getent passwd <uid>` prints it, else the output of `sh -c "cd && pwd"`. Found once per
// process; later calls return the first answer (also a failure).
Result<std::string> HomeDir();

namespace internal {
// The lookup behind HomeDir, done afresh on every call.
Result<std::string> FindHomeDir();
}  // namespace internal

}  // namespace brinmor::common::util
