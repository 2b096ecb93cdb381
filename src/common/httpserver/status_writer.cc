/*
 * Forwards each call to the wrapped response writer while keeping the first final status and the
 * number of body bytes written.
 */
#include "common/httpserver/status_writer.h"

namespace brinmor::common::httpserver {

// A 103 followed by a 200 records 200, while a 101 is recorded itself. Later statuses are passed
// on but not recorded.
void StatusWriter::WriteHeader(int status) {
  // Informational answers (but 101) come before the final status.
  if (status_ == 0 && !(status >= 100 && status < 200 && status != 101)) status_ = status;
  inner_.WriteHeader(status);
}

asio::awaitable<brinmor::Status> StatusWriter::Write(platform::net::Bytes data) {
  if (status_ == 0) status_ = 200;
  brinmor::Status st = co_await inner_.Write(data);
  // A write that fails adds nothing to the size.
  if (st) size_ += static_cast<int64_t>(data.size());
  co_return st;
}

asio::awaitable<brinmor::Status> StatusWriter::Flush() {
  if (status_ == 0) status_ = 200;
  co_return co_await inner_.Flush();
}

asio::awaitable<Result<platform::net::ConnPtr>> StatusWriter::Hijack() { return inner_.Hijack(); }

}  // namespace brinmor::common::httpserver
