/*
 * Floods an inotify queue by changing file modes, reading the queue's size from the kernel so that
 * the count fits the machine.
 */
#include "platform/fsnotify/testing/queue.h"

#include <sys/stat.h>

#include <fstream>

namespace brinmor::platform::fsnotify::testing {

void OverflowKernelQueue(const std::string& file_a, const std::string& file_b) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // Makes limit + 1 changes, one more than fits; each file's mode flips between 0600 and 0644 on
  // its turns.
  for (int i = 0; i <= limit; ++i) ::chmod((i % 2 ? file_a : file_b).c_str(), i % 4 < 2 ? 0600 : 0644);
}

}  // namespace brinmor::platform::fsnotify::testing
