#pragma once

// The hand-over of message bytes from a connection's task to the session's Data, which runs on
// a blocking pool thread. Synchronous: a write ends only once the reader has taken every byte,
// so nothing is queued between them and the writer's buffer is lent, not copied.

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/base/result.h"
#include "platform/smtp/backend.h"

namespace brinmor::platform::smtp {

namespace asio = boost::asio;

class DataPipe : public Reader {
 public:
  // The writing side, on the connection's task. Fails with the reader's close error (or
  // ErrPipeClosed when it closed without one) once the reader has gone.
  asio::awaitable<Status> Write(Context ctx, std::span<const uint8_t> data);
  // No error: the reader sees net::ErrEOF after the bytes written; else it sees `err`.
  void CloseWrite(Error err = {});
  // The last bytes and the end at once, without waiting: the reader takes them and finds the
  // end with no more hand-over. The bytes must stay valid until the reader has closed.
  void WriteLast(std::span<const uint8_t> data);

  // The reading side, on a pool thread: blocks until bytes come or the writer closes.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Later writes fail with `err` (ErrPipeClosed when empty).
  void CloseRead(Error err);

 private:
  std::mutex mu_;
  std::condition_variable readable_;
  std::span<const uint8_t> pending_;
  std::shared_ptr<Event> taken_;  // set once pending_ is consumed or the reader closed
  bool write_closed_ = false;
  Error write_err_;
  bool read_closed_ = false;
  Error read_err_;
};

}  // namespace brinmor::platform::smtp
