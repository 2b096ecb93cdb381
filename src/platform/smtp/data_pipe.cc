/*
 * Passes one lent span at a time from a coroutine to a blocking thread, with all state under one
 * mutex. Write publishes the span in pending_ and awaits an event; Read copies bytes out and sets
 * the event once the span is used up, and CloseRead sets it early. Only one Write may be in
 * progress, as a second would replace the pending span.
 */
#include "platform/smtp/data_pipe.h"

#include <cstring>

#include "platform/net/conn.h"
#include "platform/smtp/errors.h"

namespace brinmor::platform::smtp {

asio::awaitable<Status> DataPipe::Write(Context ctx, std::span<const uint8_t> data) {
  if (data.empty()) co_return Ok();
  std::shared_ptr<Event> taken;
  {
    std::lock_guard lock(mu_);
    if (read_closed_) co_return read_err_;
    if (write_closed_) co_return Error(ErrPipeClosed);
    pending_ = data;
    taken_ = taken = std::make_shared<Event>();
  }
  readable_.notify_one();
  Status waited = co_await taken->Wait(ctx);
  std::lock_guard lock(mu_);
  if (!waited) {
    // The bytes are the caller's: the reader must not see them once this returns.
    pending_ = {};
    taken_.reset();
    co_return waited.error();
  }
  // Bytes left over mean that CloseRead set the event: with 6 written and 2 read, 4 remain and the
  // write fails. A close after the last byte was taken still counts as success.
  if (!pending_.empty()) {
    pending_ = {};
    co_return read_err_;
  }
  co_return Ok();
}

void DataPipe::CloseWrite(Error err) {
  {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    write_err_ = std::move(err);
  }
  readable_.notify_all();
}

void DataPipe::WriteLast(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    if (!read_closed_) pending_ = data;
  }
  readable_.notify_all();
}

Result<size_t> DataPipe::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return read_closed_ || !pending_.empty() || write_closed_; });
  if (read_closed_) return std::unexpected(Error(ErrPipeClosed));
  // Checked before the writer's end, because WriteLast sets both at once and its bytes must come
  // out before EOF.
  if (!pending_.empty()) {
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    if (pending_.empty() && taken_) {
      taken_->Set();
      taken_.reset();
    }
    return n;
  }
  if (write_err_) return std::unexpected(write_err_);
  return std::unexpected(Error(net::ErrEOF));
}

void DataPipe::CloseRead(Error err) {
  {
    std::lock_guard lock(mu_);
    if (read_closed_) return;
    read_closed_ = true;
    read_err_ = err ? std::move(err) : Error(ErrPipeClosed);
    if (taken_) {
      taken_->Set();
      taken_.reset();
    }
  }
  // A reader still waiting gives up too.
  readable_.notify_all();
}

}  // namespace brinmor::platform::smtp
