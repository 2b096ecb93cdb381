#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/log/logger.h"

namespace brinmor::platform::log {

// Writes records as they are (JSON lines) to a file descriptor it does not own (1 for standard
// output, 2 for standard error). Records are serialised by a lock so lines never interleave.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view record) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// Writes all of `data` to `fd`, retrying short writes and interrupted calls.
Status WriteAll(int fd, std::string_view data);

std::shared_ptr<Writer> NewFdWriter(int fd);

}  // namespace brinmor::platform::log
