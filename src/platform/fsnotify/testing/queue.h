#pragma once

#include <string>

namespace brinmor::platform::fsnotify::testing {

// Makes more attribute changes than the kernel keeps queued for one notifier, on the two existing
// files in turn (equal successive events would be merged into one). Call it without yielding, so
// that no watcher reads in between: every watcher of their folder then loses events.
void OverflowKernelQueue(const std::string& file_a, const std::string& file_b);

}  // namespace brinmor::platform::fsnotify::testing
