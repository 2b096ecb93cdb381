/*
 * Writes records unchanged to a descriptor, looping until every byte is out or a call fails.
 */
#include "platform/log/fd_writer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace brinmor::platform::log {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status FdWriter::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  return WriteAll(fd_, record);
}

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

}  // namespace brinmor::platform::log
